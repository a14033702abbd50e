/*
 * Decides which names an export may use in a folder that already holds files. Project files are
 * read as text with bounded size, split into lines and searched for single "key = value" entries,
 * which tell who wrote a project and which samples it lists. Sample names are compared as
 * model::name_key forms, so callers must look them up by the same key. Reading failures come back
 * as false or nullopt rather than as exceptions, and the exporter takes these as a reason to keep
 * the existing file and pick another name.
 */
#include "formats/nord/nsmpproj_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::nord {

namespace {

namespace fs = std::filesystem;

// Up to `limit` bytes of a regular file of at most the claim size limit;
// nullopt for anything else (a FIFO is never waited on).
std::optional<std::string> read_project_bytes(const std::string& path, std::size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once; the type and size are then checked on the
  // open descriptor, so they describe the very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_CLAIMED_PROJECT_BYTES)
    return std::nullopt;
  std::string out;
  out.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have shrunk since fstat, so the text is cut to the bytes that really arrived.
  out.resize(got);
  return out;
}

// Decoded text (invalid bytes as U+FFFD) with CR LF and lone CR as LF.
std::string project_text(const std::string& raw) {
  const std::string valid = is_valid_utf8(raw) ? raw : utf8_sanitize(raw, "\xEF\xBF\xBD");
  std::string text;
  text.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\r') {
      text += '\n';
      if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
    } else {
      text += valid[i];
    }
  }
  return text;
}

// The value of a "<key> = value" line (white space anywhere around the key
// and the "="), or nullopt when the line is no such entry.
std::optional<std::string> entry_value(std::string_view line, std::string_view key) {
  const std::string rest = lstrip(line);
  if (rest.compare(0, key.size(), key) != 0) return std::nullopt;
  // What follows the key must be "=" after white space, so a longer key that merely begins with
  // this one is turned down: for key "m_fullName", the line "m_fullName2 = a" leaves "2 = a" and
  // gives nullopt.
  const std::string after = lstrip(std::string_view(rest).substr(key.size()));
  if (after.empty() || after.front() != '=') return std::nullopt;
  return strip(std::string_view(after).substr(1));
}

// Text ending in a line feed gives one last empty line, and empty text gives a single empty line.
// The views point into `text`, so `f` must copy whatever it keeps.
template <typename F>
void for_each_line(const std::string& text, F&& f) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nl = text.find('\n', from);
    f(std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the text is lowered, so `suffix` must be given in lower case.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Turns the instrument name into a file name without extension. Each suffix is tried once, in this
// order: "Pad.audio.nsmpproj" becomes "Pad", while "Pad.nsmpproj.audio" keeps its ".nsmpproj".
// Runs of unusable characters then become one "_", so "A:/B" gives "A_B".
std::string project_stem(const Json& instrument_name) {
  std::string text;
  if (instrument_name.is_string()) text = instrument_name.get<std::string>();
  else if (truthy(instrument_name)) text = value_text(instrument_name);
  text = strip(text);
  for (std::string_view suffix : {std::string_view(".nsmpproj"), std::string_view(".audio")}) {
    if (ends_with_ascii_nocase(text, suffix)) text.resize(text.size() - suffix.size());
  }
  std::string cleaned;
  bool in_run = false;
  for (char c : text) {
    const bool bad = (static_cast<unsigned char>(c) < 0x20) ||
                     std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    if (bad) {
      if (!in_run) cleaned += '_';
      in_run = true;
    } else {
      cleaned += c;
      in_run = false;
    }
  }
  // Trimming comes after the replacement, so underscores made from bad characters at either end go
  // too: "/Pad/" becomes "_Pad_" and then "Pad". A name with nothing else left gets the fixed
  // fallback.
  const auto first = cleaned.find_first_not_of(" ._");
  if (first == std::string::npos) return "Quillmere_Export";
  const auto last = cleaned.find_last_not_of(" ._");
  return cleaned.substr(first, last - first + 1);
}

bool written_by_quillmere(const std::string& project_path) {
  // 4 096 characters take at most four bytes each; one more byte tells
  // whether a final CR is half of a CR LF.
  constexpr std::size_t CHARS = 4096;
  const auto raw = read_project_bytes(project_path, CHARS * 4 + 1);
  if (!raw) return false;
  std::string text = project_text(*raw);
  // Keep the first 4 096 characters only.
  std::size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < CHARS) {
    const auto b = static_cast<unsigned char>(text[cut]);
    // The text is valid UTF-8 by now, so the lead byte alone gives the length of each character
    // and the cut never splits one.
    cut += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    ++chars;
  }
  text.resize(std::min(cut, text.size()));
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    if (const auto value = entry_value(line, "m_createdByProdName"); value && *value == PRODUCT_NAME) found = true;
  });
  return found;
}

// An empty set means the project was read and lists no samples; nullopt means its claims are
// unknown. Callers must keep the two apart.
std::optional<std::set<std::string>> project_file_names(const std::string& project_path) {
  const auto raw = read_project_bytes(project_path, static_cast<std::size_t>(MAX_CLAIMED_PROJECT_BYTES));
  if (!raw) return std::nullopt;
  std::set<std::string> names;
  for_each_line(project_text(*raw), [&](std::string_view line) {
    if (const auto value = entry_value(line, "m_fullName"); value && !value->empty())
      names.insert(model::name_key(*value));
  });
  return names;
}

// First the names listed by the project about to be replaced, then those listed by the other
// projects in the folder. The exporter overwrites a differing sample only if the first set has its
// name and the second is known and lacks it.
std::pair<std::set<std::string>, std::optional<std::set<std::string>>> wav_claims(const std::string& dest_dir,
                                                                                  const std::string& project_path) {
  std::set<std::string> own;
  if (regular_file(project_path)) {
    if (auto names = project_file_names(project_path)) own = std::move(*names);
  }
  std::set<std::string> others;
  std::error_code ec;
  // Normalised so that "out/./a.nsmpproj" and "out/a.nsmpproj" compare equal; otherwise the
  // project being replaced would count as another one and block its own samples.
  const fs::path own_path = fs::absolute(project_path, ec).lexically_normal();
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(dest_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : entries) {
    if (!ends_with_ascii_nocase(name, ".nsmpproj")) continue;
    const std::string path = (fs::path(dest_dir) / name).string();
    if (!regular_file(path)) continue;
    if (fs::absolute(path, ec).lexically_normal() == own_path) continue;
    const auto names = project_file_names(path);
    // One project that can't be read may list any sample, so the claims of the others are given up
    // as a whole.
    if (!names) return {std::move(own), std::nullopt};
    others.insert(names->begin(), names->end());
  }
  return {std::move(own), std::move(others)};
}

bool names_its_own_file(const Json& region, std::string_view name) {
  const std::string wanted = model::name_key(name);
  for (std::string_view key : model::SOURCE_PATH_KEYS) {
    const Json* value = find_key(region, key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string& path = value->get_ref<const std::string&>();
    // A path with a NUL would be cut short by c_str(), and a different file would be tested.
    if (path.empty() || path.find('\0') != std::string::npos || !regular_file(path)) continue;
    if (model::name_key(last_component(path)) == wanted) return true;
  }
  return false;
}

// Two empty files are equal; a file that can't be opened or read, or isn't regular, equals
// nothing.
bool same_bytes(const std::string& source, const std::string& target) {
  UniqueFd a(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  UniqueFd b(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!a.valid() || !b.valid()) return false;
  struct stat sa {
  }, sb{};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  // A read may return fewer bytes than asked for, so the buffer is filled up to its end or the end
  // of the file. Without this, chunks of equal files could differ in length and be taken for a
  // difference.
  auto fill = [](int fd, std::vector<char>& buf) -> ssize_t {
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  for (;;) {
    const ssize_t na = fill(a.get(), ba);
    const ssize_t nb = fill(b.get(), bb);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

}  // namespace qm::formats::nord
