/*
 * Packs numbers, identifiers and names into little-endian SoundFont records, and walks the chunks
 * of a finished bank to get its pdta sub-chunks back. The writers append to the caller's string,
 * and the integer ones share one range check and one byte loop. The readers rest on one walker
 * that hands sub-chunk views to a callback: the lookup stops it at the first hit, the map builder
 * lets it run on. read_sf2_hydra repeats that walk with pread and returns a small image for the
 * same readers, so both walks must step and cut alike.
 */
#include "formats/sf2/sf2_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"

namespace qm::formats::sf2 {

namespace {

// Low byte first: 0x1234 in 2 bytes goes out as 34 12. Negative values arrive in two's complement,
// so -2 in one byte becomes FE.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Runs before the field is packed, so a refused value adds no bytes of its own to the output.
void check_range(std::int64_t value, std::int64_t lo, std::int64_t hi, std::string_view field) {
  if (value < lo || value > hi)
    throw PackError(std::string(field) + " field requires " + std::to_string(lo) +
                    " <= number <= " + std::to_string(hi) + ", got " + std::to_string(value));
}

// Calls `visit` for every sub-chunk of every "LIST pdta", in file order;
// stops early when `visit` returns false.
void walk_pdta(std::string_view data, const std::function<bool(std::string_view, std::string_view)>& visit) {
  // Skips the 12-byte RIFF header (id, size, form type) without checking it.
  std::size_t pos = 12;
  // 12 bytes cover the chunk header and a list type, so neither get_u32 nor the type comparison
  // can run past the end.
  while (pos + 12 <= data.size()) {
    const std::string_view id = data.substr(pos, 4);
    const std::uint64_t size = get_u32(data, pos + 4);
    if (id == "LIST" && data.substr(pos + 8, 4) == "pdta") {
      // The stored size counts from after the 8-byte header and so includes the list type. A list
      // at 12 with size 50 ends at 70, and its body is the 46 bytes from 24. A size under 4 gives
      // an empty body.
      const std::uint64_t body_end = std::min<std::uint64_t>(data.size(), pos + 8 + size);
      const std::string_view body = body_end > pos + 12 ? data.substr(pos + 12, body_end - (pos + 12))
                                                        : std::string_view();
      std::size_t sub = 0;
      while (sub + 8 <= body.size()) {
        const std::uint64_t sub_size = get_u32(body, sub + 4);
        const std::size_t from = sub + 8;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(sub_size, body.size() - from));
        if (!visit(body.substr(sub, 4), body.substr(from, len))) return;
        // An odd body is followed by a pad byte: size 5 steps 8 + 5 + 1 = 14. The cap puts an
        // oversized step just past the end, which ends the loop.
        sub += static_cast<std::size_t>(std::min<std::uint64_t>(8 + sub_size + (sub_size & 1), body.size() + 1));
      }
    }
    pos += static_cast<std::size_t>(std::min<std::uint64_t>(8 + size + (size & 1), data.size() + 1));
  }
}

}  // namespace

void put_u8(std::string& out, std::int64_t value) {
  check_range(value, 0, 0xFF, "unsigned 8-bit");
  put_le(out, static_cast<std::uint64_t>(value), 1);
}
void put_i8(std::string& out, std::int64_t value) {
  check_range(value, -128, 127, "signed 8-bit");
  put_le(out, static_cast<std::uint64_t>(value), 1);
}
void put_u16(std::string& out, std::int64_t value) {
  check_range(value, 0, 0xFFFF, "unsigned 16-bit");
  put_le(out, static_cast<std::uint64_t>(value), 2);
}
void put_i16(std::string& out, std::int64_t value) {
  check_range(value, -32768, 32767, "signed 16-bit");
  put_le(out, static_cast<std::uint64_t>(value), 2);
}
void put_u32(std::string& out, std::int64_t value) {
  check_range(value, 0, 0xFFFFFFFFLL, "unsigned 32-bit");
  put_le(out, static_cast<std::uint64_t>(value), 4);
}
void put_id(std::string& out, std::string_view id) {
  if (id.size() != 4) throw PackError("chunk identifier must be 4 bytes: " + std::string(id));
  out.append(id);
}
void put_name20(std::string& out, std::string_view name) {
  // A name of 20 bytes or more fills the field and leaves no closing NUL, so a reader has to stop
  // at the field's end too.
  const std::string_view cut = name.substr(0, 20);
  out.append(cut);
  out.append(20 - cut.size(), '\0');
}

void add_subchunk(std::string& out, std::string_view id, std::string_view body) {
  put_id(out, id);
  put_u32(out, static_cast<std::int64_t>(body.size()));
  out.append(body);
  if (body.size() % 2) out.push_back('\0');
}

std::string list_chunk(std::string_view type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 12);
  put_id(out, "LIST");
  // The extra 4 is the list type, which counts as payload. No pad byte is added here, so the body
  // should be of even length, as sub-chunks from add_subchunk are.
  put_u32(out, static_cast<std::int64_t>(body.size()) + 4);
  put_id(out, type);
  out.append(body);
  return out;
}

std::uint16_t get_u16(std::string_view data, std::size_t at) {
  if (at + 2 > data.size()) throw ValueError("record cut short: 2 bytes needed at offset " + std::to_string(at));
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1])
                                                                               << 8);
}

std::uint32_t get_u32(std::string_view data, std::size_t at) {
  if (at + 4 > data.size()) throw ValueError("record cut short: 4 bytes needed at offset " + std::to_string(at));
  std::uint32_t v = 0;
  // Starts at the highest byte, so 78 56 34 12 reads as 0x12345678. The unsigned cast keeps bytes
  // from 0x80 up from being sign-extended over the others.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

std::string sf2_pdta_chunk(std::string_view data, std::string_view id) {
  return std::string(sf2_pdta_chunk_view(data, id));
}

// The result points into `data` and lives no longer than those bytes. A sub-chunk with an empty
// body cannot be told by its length from a missing one.
std::string_view sf2_pdta_chunk_view(std::string_view data, std::string_view id) {
  std::string_view found;
  walk_pdta(data, [&](std::string_view sub_id, std::string_view body) {
    if (sub_id != id) return true;
    found = body;
    return false;
  });
  return found;
}

namespace {

// Appends to `out` and loops because pread may return fewer bytes than asked. Afterwards `out` has
// grown by exactly the bytes that were read.
void read_at(int fd, const std::filesystem::path& path, std::string& out, std::uint64_t offset, std::size_t length) {
  const std::size_t from = out.size();
  out.resize(from + length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + from + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    if (n == 0) break;  // the file shrank under us: keep what is there
    done += static_cast<std::size_t>(n);
  }
  out.resize(from + done);
}

}  // namespace

std::string read_sf2_hydra(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the file type is only known
  // after fstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  // Not a regular file (a FIFO or a device): the plain whole read decides.
  if (!S_ISREG(st.st_mode)) return read_file(path);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string out;
  read_at(fd, path, out, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 12)));
  // The same walk as walk_pdta, over the file instead of its bytes.
  std::uint64_t pos = 12;
  while (pos + 12 <= size) {
    std::string head;
    read_at(fd, path, head, pos, 12);
    // The size dates from fstat, so a file that shrank since can give a short header, on which
    // get_u32 could throw.
    if (head.size() < 12) break;
    const std::uint64_t chunk_size = get_u32(head, 4);
    if (std::string_view(head).substr(0, 4) == "LIST" && std::string_view(head).substr(8, 4) == "pdta") {
      const std::uint64_t body_end = std::min<std::uint64_t>(size, pos + 8 + chunk_size);
      const std::uint64_t body = body_end > pos + 12 ? body_end - (pos + 12) : 0;
      out.append("LIST");
      // The size is written anew from the cut body, so a list that ran past the end of the file
      // gets a matching header in `out`.
      put_u32(out, static_cast<std::int64_t>(body + 4));
      out.append("pdta");
      read_at(fd, path, out, pos + 12, static_cast<std::size_t>(body));
      if (body & 1) out.push_back('\0');  // so that the walk over `out` steps as over the file
    }
    // Other chunks cost one 12-byte read each; their bodies, sample data included, are stepped
    // over.
    pos += std::min<std::uint64_t>(8 + chunk_size + (chunk_size & 1), size + 1);
  }
  return out;
}

std::map<std::string, std::string> sf2_pdta_chunks(std::string_view data) {
  std::map<std::string, std::string> chunks;
  walk_pdta(data, [&](std::string_view sub_id, std::string_view body) {
    chunks[std::string(sub_id)] = std::string(body);
    return true;
  });
  return chunks;
}

// Each byte is judged alone, so a multi-byte UTF-8 character vanishes whole: "Café" gives "Caf".
std::string sf2_name_untrimmed(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\0') break;
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

std::string sf2_name(std::string_view raw) {
  std::string text = sf2_name_untrimmed(raw);
  // Spelled out instead of using isspace, whose answer depends on the locale.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); };
  std::size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  return text.substr(a, b - a);
}

}  // namespace qm::formats::sf2
