/*
 * Loads a KMP or KSC file whole and turns it into zones or a list of names. parse_kmp passes the
 * bytes from read_small_file through read_chunks, takes the name from the first source that yields
 * one, and walks the RLP1 records in order, because each zone's low key follows from the record
 * before. parse_ksc decodes its text before it looks for line breaks. Whether the names lead to
 * existing files is not checked here.
 */
#include "formats/korg/korg_parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/korg/korg_files.hpp"

namespace qm::formats::korg {

namespace {

std::uint32_t be32(std::string_view data, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// The whole of a small regular file: FIFOs and devices are refused at once,
// a file over the limit before it is read.
std::string read_small_file(const std::string& path, const char* kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  std::string data;
  try {
    // Asked again of the open descriptor: the path may name another file since stat, and the size
    // used below must be that of the file being read.
    if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
    auto too_large = [&](std::size_t n) {
      return KorgKmpImportError(path + ": too large for a " + kind + " file (" + std::to_string(n) + " bytes)");
    };
    if (st.st_size > MAX_KMP_BYTES) throw too_large(static_cast<std::size_t>(st.st_size));
    // The extra byte leaves room for the read that reports the end: 100 bytes fill 100 of 101, and
    // the next read returns 0 without a resize. A full buffer means the file grew, and the limit
    // is then applied again.
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      if (got == data.size()) {
        if (data.size() > static_cast<std::size_t>(MAX_KMP_BYTES)) throw too_large(data.size());
        data.resize(data.size() + 65536);
      }
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return data;
}

// Each byte becomes the code point of the same number, so no input can fail: 0xE9 turns into
// U+00E9, two bytes in UTF-8.
std::string latin1(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += utf8_encode(static_cast<char32_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string up_to_zero(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

// The name's extension starts at its last dot, unless only dots stand before it.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return name;
  return name.substr(0, dot);
}

// The line breaks of Python's str.splitlines. They are matched on decoded code points, since a
// byte 0x85 can also be part of a longer UTF-8 sequence.
bool ksc_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

}  // namespace

std::string tag_literal(std::string_view tag) {
  const bool single = tag.find('\'') != std::string_view::npos;
  const bool dbl = tag.find('"') != std::string_view::npos;
  // Double quotes only when the tag holds a single quote and no double one: IT'S gives b"IT'S".
  const char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char c : tag) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      static const char* HEX = "0123456789abcdef";
      out += "\\x";
      out += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += HEX[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::map<std::string, std::string> read_chunks(std::string_view data) {
  std::map<std::string, std::string> chunks;
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    const std::string_view tag = data.substr(pos, 4);
    if (std::any_of(tag.begin(), tag.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b < 32 || b > 126;
        }))
      break;
    const std::uint64_t size = be32(data, pos + 4);
    // The 64-bit sum cannot wrap, and the test keeps substr from silently returning a shorter
    // payload.
    if (pos + 8 + size > data.size()) throw KorgKmpImportError("Chunk " + tag_literal(tag) + " overruns the file");
    chunks[std::string(tag)] = std::string(data.substr(pos + 8, size));
    pos += 8 + size;
  }
  return chunks;
}

KmpMultisample parse_kmp(const std::string& path) {
  const std::string data = read_small_file(path, ".KMP");
  const auto chunks = read_chunks(data);
  const auto rlp1 = chunks.find("RLP1");
  if (rlp1 == chunks.end()) throw KorgKmpImportError(path + ": no RLP1 zone list (not a recognized .KMP)");

  KmpMultisample ms;
  // NAME is read as UTF-8, then the first 16 bytes of MSP1 as Latin-1, then the file name without
  // extension; a name that is blank after stripping counts as absent.
  if (auto name = chunks.find("NAME"); name != chunks.end())
    ms.name = strip(utf8_sanitize(up_to_zero(name->second), "\xEF\xBF\xBD"));
  if (ms.name.empty()) {
    if (auto header = chunks.find("MSP1"); header != chunks.end())
      ms.name = strip(latin1(up_to_zero(std::string_view(header->second).substr(0, 16))));
  }
  if (ms.name.empty()) {
    const auto slash = path.rfind('/');
    ms.name = stem_of(slash == std::string::npos ? path : path.substr(slash + 1));
  }

  const std::string& records = rlp1->second;
  // An empty RLP1 passes and gives a multisample without zones.
  if (records.size() % RLP1_RECORD_BYTES != 0)
    throw KorgKmpImportError(path + ": RLP1 length " + std::to_string(records.size()) + " is not a multiple of " +
                             std::to_string(RLP1_RECORD_BYTES));
  std::int64_t low = 0;
  for (std::size_t at = 0; at < records.size(); at += RLP1_RECORD_BYTES) {
    const auto root = static_cast<std::int64_t>(static_cast<unsigned char>(records[at]));
    const auto top = static_cast<std::int64_t>(static_cast<unsigned char>(records[at + 1]));
    // A signed byte: 0xCE is -50 cents.
    const auto tune = static_cast<std::int64_t>(static_cast<std::int8_t>(records[at + 2]));
    std::string raw = records.substr(at + 6, 12);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    std::string name;
    for (char c : raw) name += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    // Only the top key is stored. Tops of 40, 59 and 127 give 0-40, 41-59 and 60-127; a top below
    // low, such as 30 after 40, gives the single key 41.
    const std::int64_t high = std::max(low, std::min<std::int64_t>(127, top));
    // A skipped record adds no zone but still moves low on, so its keys stay empty instead of
    // falling to the next zone.
    if (!name.empty() && name != "SKIPPEDSAMPL") ms.zones.push_back({root, name, low, high, tune});
    low = std::min<std::int64_t>(127, high + 1);
  }
  return ms;
}

std::vector<std::string> parse_ksc(const std::string& path) {
  const std::string raw = read_small_file(path, ".KSC");
  const std::string text = is_valid_utf8(raw) ? raw : utf8_sanitize(raw, "\xEF\xBF\xBD");
  const std::u32string chars = utf8_decode(text);
  std::vector<std::string> entries;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    const std::u32string_view line = std::u32string_view(chars).substr(from, to - from);
    const std::string stripped = strip(utf8_encode(line));
    // The # counts only in the first column of the unstripped line. Testing for blank first keeps
    // front() from an empty line.
    if (stripped.empty() || line.front() == U'#') return;
    entries.push_back(stripped);
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!ksc_line_break(chars[i])) continue;
    take(i);
    if (chars[i] == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    from = i + 1;
  }
  if (from < chars.size()) take(chars.size());
  return entries;
}

}  // namespace qm::formats::korg
