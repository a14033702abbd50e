#include "formats/nord/nsmpproj_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/read_buffer.hpp"
#include "common/text.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::nord {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t NPOS = std::string_view::npos;

// The code point at byte `i` and its length. A byte that starts no valid
// sequence counts as one character of its own, so an ASCII byte is always
// a character boundary, valid text or not.
std::pair<char32_t, std::size_t> code_point_at(std::string_view t, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > t.size()) return {0xFFFD, 1};
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(t[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0xFFFD, 1};
  return {cp, len};
}

// White space and digit values of the ASCII characters, taken from the
// Unicode tables once: the scanners meet almost nothing else, and a table
// look-up spares decoding each byte and two calls per character.
struct AsciiClasses {
  bool space[128];
  signed char digit[128];
  AsciiClasses() {
    for (char32_t c = 0; c < 128; ++c) {
      space[c] = is_space(c);
      digit[c] = static_cast<signed char>(decimal_digit_value(c));
    }
  }
};

const AsciiClasses& ascii_classes() {
  static const AsciiClasses classes;
  return classes;
}

// The first `word` in [from, limit): a search never looks past the text it
// may match in, so a zone that lacks an entry costs only its own text.
std::size_t find_within(std::string_view t, std::string_view word, std::size_t from, std::size_t limit) {
  if (from >= limit || limit - from < word.size()) return NPOS;
  const void* at = ::memmem(t.data() + from, limit - from, word.data(), word.size());
  return at == nullptr ? NPOS : static_cast<std::size_t>(static_cast<const char*>(at) - t.data());
}

// Where the block heads start. Every head ends with its "{", so one pass
// over the braces finds each head at exactly the places a search for it
// would, instead of one pass over the whole text per head.
class BlockHeads {
 public:
  enum Kind { AUDIO_FILE, COMMON_ZONE, COMMON_STROKE, MAP_ZONE, INSTRUMENT, KINDS };
  static constexpr std::string_view WORDS[KINDS] = {"audio_file {", "common_zone {", "common_stroke {", "map_zone {",
                                                    "instrument {"};

  BlockHeads() = default;
  explicit BlockHeads(std::string_view t) { add(t, 0); }

  // The heads whose "{" lies in t[from, t.size()); the text before `from`
  // is final, since a head reaches back from its brace. Called on each piece
  // as it comes in, this finds what one call on the whole text finds.
  void add(std::string_view t, std::size_t from) {
    if (from >= t.size()) return;
    for (const char* at = static_cast<const char*>(std::memchr(t.data() + from, '{', t.size() - from));
         at != nullptr;) {
      const auto brace = static_cast<std::size_t>(at - t.data());
      // Every head ends in a letter and " {": most braces fail that test
      // before any head is compared whole.
      for (int k = 0; brace >= 2 && t[brace - 1] == ' ' && k < KINDS; ++k) {
        const std::string_view word = WORDS[k];
        if (brace + 1 >= word.size() && t[brace - 2] == word[word.size() - 3] &&
            t.compare(brace + 1 - word.size(), word.size(), word) == 0)
          starts_[k].push_back(brace + 1 - word.size());
      }
      at = brace + 1 < t.size() ? static_cast<const char*>(std::memchr(at + 1, '{', t.size() - brace - 1)) : nullptr;
    }
  }
  // The first head of `kind` that starts at or after `from` and ends by
  // `limit`; NPOS when there is none.
  std::size_t find(Kind kind, std::size_t from, std::size_t limit) const {
    const auto& v = starts_[kind];
    const auto it = std::lower_bound(v.begin(), v.end(), from);
    if (it == v.end() || *it + WORDS[kind].size() > limit) return NPOS;
    return *it;
  }

 private:
  std::vector<std::size_t> starts_[KINDS];
};

// The scanners below realise these patterns (Python syntax) with exactly
// their matching, left to right without overlap, in linear time:
//   audio_file \{\s*m_id = (\d+)\s*m_fullName = ([^\n]*)\s*m_sampleRate = (\d+)
//   common_zone \{\s*m_zoneId = (\d+).*?common_stroke \{\s*m_globalID = \d+\s*m_fileID = (\d+)
//     .*?m_begin = ([\d.]+)\s*m_end = ([\d.]+).*?m_loopEnabled = (\d+).*?m_loopStart = ([\d.]+)   (dot-all)
//   map_zone \{\s*m_zoneId = (\d+)\s*m_rootKey = (\d+)\s*m_isEnabled = (\d+)\s*m_btmNote = (-?\d+)\s*m_topNote = (-?\d+)
//   instrument \{\s*m_id = \d+\s*m_type = \d+\s*m_name = ([^\n]*)
// \s is Unicode white space and \d a decimal digit of any script. A common
// zone is matched within its own text only, up to the next "common_zone {".
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit, const BlockHeads& heads)
      : t_(text), limit_(limit), heads_(heads), ascii_(ascii_classes()) {}

  std::size_t space(std::size_t i) const {
    while (i < limit_) {
      if (const auto b = static_cast<unsigned char>(t_[i]); b < 0x80) {
        if (!ascii_.space[b]) break;
        ++i;
        continue;
      }
      const auto [cp, len] = code_point_at(t_, i);
      if (!is_space(cp)) break;
      i += len;
    }
    return i;
  }
  std::size_t literal(std::size_t i, std::string_view word) const {
    if (i == NPOS || i + word.size() > limit_ || t_.compare(i, word.size(), word) != 0) return NPOS;
    return i + word.size();
  }
  // A run of decimal digits (and points when `dots`), appended to `ascii`
  // as ASCII; NPOS when the run is empty.
  std::size_t run(std::size_t i, std::string* ascii, bool dots) const {
    if (i == NPOS) return NPOS;
    const std::size_t from = i;
    while (i < limit_) {
      if (const auto b = static_cast<unsigned char>(t_[i]); b < 0x80) {
        if (b == '.' && dots) {
          if (ascii) *ascii += '.';
        } else if (const int d = ascii_.digit[b]; d >= 0) {
          if (ascii) *ascii += static_cast<char>('0' + d);
        } else {
          break;
        }
        ++i;
        continue;
      }
      const auto [cp, len] = code_point_at(t_, i);
      if (cp == '.' && dots) {
        if (ascii) *ascii += '.';
      } else if (const int d = decimal_digit_value(cp); d >= 0) {
        if (ascii) *ascii += static_cast<char>('0' + d);
      } else {
        break;
      }
      i += len;
    }
    return i == from ? NPOS : i;
  }
  // "\s*key = " followed by a digit run.
  std::size_t entry(std::size_t i, std::string_view key, std::string* ascii, bool dots = false) const {
    if (i == NPOS) return NPOS;
    return run(literal(space(i), key), ascii, dots);
  }
  std::size_t find(std::string_view word, std::size_t from) const { return find_within(t_, word, from, limit_); }
  std::size_t find(BlockHeads::Kind head, std::size_t from) const { return heads_.find(head, from, limit_); }
  std::size_t line_end(std::size_t i) const {
    const std::size_t nl = t_.find('\n', i);
    return nl == NPOS || nl > limit_ ? limit_ : nl;
  }
  std::string_view slice(std::size_t from, std::size_t to) const { return t_.substr(from, to - from); }

 private:
  std::string_view t_;
  std::size_t limit_;
  const BlockHeads& heads_;
  const AsciiClasses& ascii_;
};

// Captured text as UTF-8, an invalid sequence as U+FFFD. The scanners read
// an invalid byte as a character that is neither white space nor a digit,
// as they would read its replacement, so only captures need mending.
std::string valid_text(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : utf8_sanitize(text, "\xEF\xBF\xBD");
}

std::int64_t to_int(const std::string& ascii) {
  std::int64_t value = 0;
  for (char c : ascii) {
    if (value > (INT64_MAX - (c - '0')) / 10) throw ValueError("integer too large for 64 bits: " + quoted(ascii));
    value = value * 10 + (c - '0');
  }
  return value;
}

std::int64_t to_signed(const std::string& ascii) {
  if (!ascii.empty() && ascii[0] == '-') return -to_int(ascii.substr(1));
  return to_int(ascii);
}

double to_float(const std::string& ascii) {
  std::size_t dots = 0;
  for (char c : ascii) dots += c == '.';
  if (dots > 1 || ascii.size() == dots) throw ValueError("could not convert string to float: " + quoted(ascii));
  return std::strtod(ascii.c_str(), nullptr);
}

// A signed digit run: "-" only when digits follow.
std::size_t signed_run(const Scanner& s, std::size_t i, std::string* ascii) {
  if (i == NPOS) return NPOS;
  if (const std::size_t after = s.literal(i, "-"); after != NPOS) {
    std::string digits = "-";
    if (const std::size_t end = s.run(after, &digits, false); end != NPOS) {
      *ascii += digits;
      return end;
    }
  }
  return s.run(i, ascii, false);
}

// What the scanners capture, held as plain values: a project holds
// thousands of each, and only parse_text needs them as JSON.
struct AudioFile {
  std::string filename;
  std::int64_t sample_rate = 0;
  Json to_json() const {
    Json out = Json::object();
    out["filename"] = filename;
    out["sample_rate"] = sample_rate;
    return out;
  }
};

struct CommonZone {
  std::int64_t file_id = 0;
  double sample_begin = 0, sample_end = 0;
  bool loop_enabled = false;
  double loop_start = 0;
  Json to_json() const {
    Json out = Json::object();
    out["file_id"] = file_id;
    out["sample_begin"] = sample_begin;
    out["sample_end"] = sample_end;
    out["loop_enabled"] = loop_enabled;
    out["loop_start"] = loop_start;
    return out;
  }
};

struct MapZone {
  std::int64_t zone_id = 0, root = 0;
  bool enabled = false;
  std::int64_t bottom = 0, top = 0;
  Json to_json() const { return Json::array({zone_id, root, enabled, bottom, top}); }
};

// Records by id in first-seen order, a later one replacing an earlier one in
// its place; looked up by hash, since a project holds thousands of them.
template <typename Record>
class KeyedRecords {
 public:
  void set(std::int64_t key, Record value) {
    const auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, std::move(value));
    else items_[it->second].second = std::move(value);
  }
  const Record* find(std::int64_t key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  Json to_json() const {
    Json out = Json::object();
    auto& pairs = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    pairs.reserve(items_.size());
    for (const auto& [key, value] : items_) pairs.emplace_back(std::to_string(key), value.to_json());
    return out;
  }

 private:
  std::vector<std::pair<std::int64_t, Record>> items_;
  std::unordered_map<std::int64_t, std::size_t> index_;
};

struct Parsed {
  KeyedRecords<AudioFile> audio_files;
  KeyedRecords<CommonZone> common_by_zone;
  std::vector<MapZone> map_zones;
  Json instrument_name;
};

void scan_audio_files(std::string_view text, const BlockHeads& heads, KeyedRecords<AudioFile>& out) {
  const Scanner s(text, text.size(), heads);
  // Per line, the answers of the backtracking rest-of-line group do not
  // depend on where the group starts: cache them for the line.
  std::size_t cached_line = NPOS, cached_full = NPOS, cached_last = NPOS;
  std::string cached_rate_full, cached_rate_last;
  constexpr std::string_view RATE = "m_sampleRate = ";
  std::size_t pos = 0;
  while ((pos = s.find(BlockHeads::AUDIO_FILE, pos)) != NPOS) {
    std::string id;
    std::size_t i = s.entry(pos + 12, "m_id = ", &id);
    i = i == NPOS ? NPOS : s.literal(s.space(i), "m_fullName = ");
    if (i == NPOS) {
      ++pos;
      continue;
    }
    const std::size_t eol = s.line_end(i);
    if (eol != cached_line) {
      cached_line = eol;
      cached_rate_full.clear();
      cached_rate_last.clear();
      cached_full = s.run(s.literal(s.space(eol), RATE), &cached_rate_full, false);
      // The last "m_sampleRate = <digit>" of the line, wherever the group starts.
      std::size_t line_start = eol == 0 ? NPOS : text.rfind('\n', eol - 1);
      line_start = line_start == NPOS ? 0 : line_start + 1;
      const std::string_view line = text.substr(line_start, eol - line_start);
      cached_last = NPOS;
      for (std::size_t at = find_within(line, RATE, 0, line.size()); at != NPOS;
           at = find_within(line, RATE, at + 1, line.size())) {
        std::string digits;
        if (s.run(line_start + at + RATE.size(), &digits, false) != NPOS) {
          cached_last = line_start + at;
          cached_rate_last = std::move(digits);
        }
      }
    }
    std::size_t name_end = NPOS, end = NPOS;
    std::string rate;
    if (cached_full != NPOS) {
      name_end = eol;
      end = cached_full;
      rate = cached_rate_full;
    } else if (cached_last != NPOS && cached_last >= i) {
      name_end = cached_last;
      end = s.run(cached_last + RATE.size(), nullptr, false);
      rate = cached_rate_last;
    }
    if (end == NPOS) {
      ++pos;
      continue;
    }
    AudioFile record;
    record.filename = strip(valid_text(s.slice(i, name_end)));
    record.sample_rate = to_int(rate);
    out.set(to_int(id), std::move(record));
    pos = end;
  }
}

void scan_common_zones(std::string_view text, const BlockHeads& heads, KeyedRecords<CommonZone>& out) {
  constexpr std::string_view HEAD = "common_zone {";
  std::size_t pos = heads.find(BlockHeads::COMMON_ZONE, 0, text.size());
  while (pos != NPOS) {
    const std::size_t next_head = heads.find(BlockHeads::COMMON_ZONE, pos + 1, text.size());
    const Scanner s(text, next_head == NPOS ? text.size() : next_head, heads);
    std::string zone_id, file_id, begin, end_text, loop_flag, loop_start;
    std::size_t i = s.entry(pos + HEAD.size(), "m_zoneId = ", &zone_id);
    // Each lazy gap takes the first place where its part matches: whether
    // the rest then matches only gets less likely further on.
    std::size_t stroke = i == NPOS ? NPOS : s.find(BlockHeads::COMMON_STROKE, i);
    std::size_t after = NPOS;
    for (; stroke != NPOS; stroke = s.find(BlockHeads::COMMON_STROKE, stroke + 1)) {
      file_id.clear();
      after = s.entry(s.entry(stroke + 15, "m_globalID = ", nullptr), "m_fileID = ", &file_id);
      if (after != NPOS) break;
    }
    std::size_t at = after == NPOS ? NPOS : s.find("m_begin = ", after);
    after = NPOS;
    for (; at != NPOS; at = s.find("m_begin = ", at + 1)) {
      begin.clear();
      end_text.clear();
      after = s.entry(s.run(at + 10, &begin, true), "m_end = ", &end_text, true);
      if (after != NPOS) break;
    }
    at = after == NPOS ? NPOS : s.find("m_loopEnabled = ", after);
    after = NPOS;
    for (; at != NPOS; at = s.find("m_loopEnabled = ", at + 1)) {
      loop_flag.clear();
      if ((after = s.run(at + 16, &loop_flag, false)) != NPOS) break;
    }
    at = after == NPOS ? NPOS : s.find("m_loopStart = ", after);
    after = NPOS;
    for (; at != NPOS; at = s.find("m_loopStart = ", at + 1)) {
      loop_start.clear();
      if ((after = s.run(at + 14, &loop_start, true)) != NPOS) break;
    }
    if (after != NPOS) {
      CommonZone record;
      record.file_id = to_int(file_id);
      record.sample_begin = to_float(begin);
      record.sample_end = to_float(end_text);
      record.loop_enabled = loop_flag == "1";
      record.loop_start = to_float(loop_start);
      out.set(to_int(zone_id), record);
    }
    pos = next_head;
  }
}

void scan_map_zones(std::string_view text, const BlockHeads& heads, std::vector<MapZone>& out) {
  const Scanner s(text, text.size(), heads);
  std::size_t pos = 0;
  while ((pos = s.find(BlockHeads::MAP_ZONE, pos)) != NPOS) {
    std::string zone_id, root, enabled, bottom, top;
    std::size_t i = s.entry(pos + 10, "m_zoneId = ", &zone_id);
    i = s.entry(i, "m_rootKey = ", &root);
    i = s.entry(i, "m_isEnabled = ", &enabled);
    i = i == NPOS ? NPOS : signed_run(s, s.literal(s.space(i), "m_btmNote = "), &bottom);
    i = i == NPOS ? NPOS : signed_run(s, s.literal(s.space(i), "m_topNote = "), &top);
    if (i == NPOS) {
      ++pos;
      continue;
    }
    MapZone zone;
    zone.zone_id = to_int(zone_id);
    zone.root = to_int(root);
    zone.enabled = enabled == "1";
    zone.bottom = to_signed(bottom);
    zone.top = to_signed(top);
    out.push_back(zone);
    pos = i;
  }
}

Json scan_instrument_name(std::string_view text, const BlockHeads& heads) {
  const Scanner s(text, text.size(), heads);
  for (std::size_t pos = 0; (pos = s.find(BlockHeads::INSTRUMENT, pos)) != NPOS; ++pos) {
    std::size_t i = s.entry(pos + 12, "m_id = ", nullptr);
    i = s.entry(i, "m_type = ", nullptr);
    i = i == NPOS ? NPOS : s.literal(s.space(i), "m_name = ");
    if (i != NPOS) return strip(valid_text(s.slice(i, s.line_end(i))));
  }
  return nullptr;
}

// The bytes text[from, to) with CR LF and lone CR made LF, written back
// from `at` (at <= from: the text only shrinks). `after_cr` carries a CR
// that ended the previous piece, whose LF is then the first byte here.
// Returns where the written text ends.
std::size_t fold_line_ends(char* text, std::size_t at, std::size_t from, std::size_t to, bool& after_cr) {
  std::size_t out = at, i = from;
  if (after_cr && i < to) {
    if (text[i] == '\n') ++i;
    after_cr = false;
  }
  while (i < to) {
    const void* cr = std::memchr(text + i, '\r', to - i);
    const std::size_t stop = cr == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(cr) - text);
    if (out != i) std::memmove(text + out, text + i, stop - i);
    out += stop - i;
    if (stop == to) break;
    text[out++] = '\n';
    i = stop + 1;
    if (i == to) after_cr = true;
    else if (text[i] == '\n') ++i;
  }
  return out;
}

// The file's text with CR LF and lone CR read as LF, and where its block
// heads start; invalid UTF-8 stays until a capture is taken (valid_text).
// Each piece is folded and searched for heads as it comes in, while it is
// still in the cache, instead of three passes over tens of megabytes.
void read_project_text(const std::string& path, qm::ReadBuffer& raw, BlockHeads& heads) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  std::size_t got = 0, size = 0;
  bool after_cr = false;
  try {
    if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
    if (st.st_size > MAX_NSMPPROJ_BYTES)
      throw NsmpprojImportError(path + ": too large for a Nord project (" + std::to_string(st.st_size) + " bytes)");
    // One byte more than the file holds: the read that finds the end needs
    // no room of its own, so the buffer never grows (and is never copied).
    raw.grow(static_cast<std::size_t>(st.st_size) + 1, 0);
    for (;;) {
      if (size == raw.capacity()) {
        // A file that grew while it was read is still held to the limit.
        if (got > static_cast<std::size_t>(MAX_NSMPPROJ_BYTES))
          throw NsmpprojImportError(path + ": too large for a Nord project (" + std::to_string(got) + " bytes)");
        raw.grow(size + 65536, size);
      }
      const ssize_t n = ::read(fd, raw.data() + size, std::min(NSMPPROJ_READ_PIECE, raw.capacity() - size));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      const std::size_t folded = fold_line_ends(raw.data(), size, size, size + static_cast<std::size_t>(n), after_cr);
      heads.add(std::string_view(raw.data(), folded), size);
      size = folded;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  raw.set_size(size);
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One of the folders a sample is looked up in, held open: thousands of
// names are looked up relative to it without walking its path each time.
class Folder {
 public:
  explicit Folder(fs::path path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const fs::path& path() const { return path_; }
  // Whether `name` (relative) is a regular file in this folder, links followed.
  bool holds(const std::string& name) const {
    struct stat st {};
    return fd_ >= 0 && !name.empty() && ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }

 private:
  fs::path path_;
  int fd_;
};

std::vector<std::string> segments(const std::string& name) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = name.find('/', from);
    out.push_back(name.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

// A sample name never reaches past the project's folders on its own: a
// plain relative name is joined to each folder; an absolute one or one
// through ".." is read where it points only when the caller allows that
// place, else its last component is looked up in the folders.
std::optional<std::string> resolve_sample(const std::string& name, const Folder (&folders)[2],
                                          const NsmpprojReadOptions& options) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const auto parts = segments(name);
  bool climbs = false;
  for (const auto& part : parts) climbs = climbs || part == "..";
  const bool absolute = !name.empty() && name.front() == '/';
  if (!absolute && !climbs) {
    for (const auto& folder : folders)
      if (folder.holds(name)) return (folder.path() / name).string();
    return std::nullopt;
  }
  if (options.may_read_outside) {
    std::vector<fs::path> places;
    if (absolute) places.push_back(fs::path(name).lexically_normal());
    else
      for (const auto& folder : folders) places.push_back((folder.path() / name).lexically_normal());
    for (const auto& place : places)
      if (options.may_read_outside(place.string()) && regular_file(place)) return place.string();
  }
  const std::string& last = parts.back();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  for (const auto& folder : folders)
    if (folder.holds(last)) return (folder.path() / last).string();
  return std::nullopt;
}

Parsed parse(std::string_view text, const BlockHeads& heads) {
  Parsed parsed;
  scan_audio_files(text, heads, parsed.audio_files);
  scan_common_zones(text, heads, parsed.common_by_zone);
  scan_map_zones(text, heads, parsed.map_zones);
  parsed.instrument_name = scan_instrument_name(text, heads);
  return parsed;
}

// The zone count the project's "document" block declares, when it states
// one as a run of digits.
std::optional<std::int64_t> declared_zone_count(std::string_view text) {
  constexpr std::string_view HEAD = "document {", KEY = "m_zones.size = ";
  const std::size_t doc = text.find(HEAD);
  if (doc == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('}', doc);
  std::size_t at = text.find(KEY, doc);
  if (at == std::string_view::npos || (close != std::string_view::npos && at > close)) return std::nullopt;
  at += KEY.size();
  std::int64_t count = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 18; ++at, ++digits)
    count = count * 10 + (text[at] - '0');
  if (digits == 0) return std::nullopt;
  return count;
}

}  // namespace

Json parse_text(std::string_view text) {
  const Parsed parsed = parse(text, BlockHeads(text));
  Json result = Json::object();
  result["audio_files"] = parsed.audio_files.to_json();
  result["common_by_zone"] = parsed.common_by_zone.to_json();
  Json map_zones = Json::array();
  for (const MapZone& zone : parsed.map_zones) map_zones.push_back(zone.to_json());
  result["map_zones"] = std::move(map_zones);
  result["instrument_name"] = parsed.instrument_name;
  return result;
}

Json read_nsmpproj(const std::string& nsmpproj_path, const NsmpprojReadOptions& options) {
  qm::ReadBuffer buffer;
  BlockHeads heads;
  read_project_text(nsmpproj_path, buffer, heads);
  const Parsed parsed = parse(buffer.view(), heads);
  const std::vector<MapZone>& map_zones = parsed.map_zones;
  if (map_zones.empty()) throw NsmpprojImportError(nsmpproj_path + ": no map_zone entries found");
  // A project text cut short keeps the zones before the cut: what it lost is
  // said, never passed over.
  const std::optional<std::int64_t> declared_zones = declared_zone_count(buffer.view());

  const fs::path as_passed(nsmpproj_path);
  const std::string stem = as_passed.filename().stem().string();
  const fs::path folder = fs::absolute(as_passed).lexically_normal().parent_path();
  const Folder folders[2] = {Folder(folder), Folder(folder / (stem + " Samples"))};

  Json regions = Json::array();
  Json missing = Json::array();
  for (const MapZone& zone : map_zones) {
    if (!zone.enabled) continue;
    const std::int64_t zone_id = zone.zone_id;
    const CommonZone* common = parsed.common_by_zone.find(zone_id);
    const AudioFile* file = nullptr;
    if (common != nullptr) file = parsed.audio_files.find(common->file_id);
    if (file == nullptr) {
      missing.push_back("zone " + std::to_string(zone_id) + ": no matching common_zone/audio_file");
      continue;
    }
    const std::string& filename = file->filename;
    const auto found = resolve_sample(filename, folders, options);
    if (!found) {
      missing.push_back(filename);
      continue;
    }
    Json region = Json::object();
    region["id"] = "nsmpproj_rgn_" + std::to_string(regions.size() + 1);
    region["pitch_keycenter"] = zone.root;
    region["lokey"] = std::clamp<std::int64_t>(zone.bottom, 0, 127);
    region["hikey"] = std::clamp<std::int64_t>(zone.top, 0, 127);
    region["lovel"] = 1;
    region["hivel"] = 127;
    if (common->loop_enabled) {
      region["loop_mode"] = "loop_forward";
      region["loop_start"] = round_to_int(common->loop_start);
      region["loop_end"] = round_to_int(common->sample_end);
    } else {
      region["loop_mode"] = "loop_off";
    }
    model::NormalizeOptions normalize;
    normalize.original_reference = filename;
    normalize.resolved_path = *found;
    normalize.mapping_source = std::string(model::MAPPING_NATIVE);
    normalize.probe = [](const std::string& p) { return model::probe_audio(p); };
    regions.push_back(model::normalize_region(region, normalize));
  }

  const Json& name = parsed.instrument_name;
  const auto total = static_cast<std::int64_t>(map_zones.size());
  const auto resolved = static_cast<std::int64_t>(regions.size());
  Json result = Json::object();
  result["project_name"] = name.is_string() && !name.get_ref<const std::string&>().empty() ? name : Json(stem);
  result["regions"] = std::move(regions);
  result["zones_total"] = total;
  result["zones_resolved"] = resolved;
  result["missing_samples"] = std::move(missing);
  Json report = Json::object();
  report["instruments_found"] = 1;
  report["zones_seen"] = total;
  report["zones_skipped"] = total - resolved;
  if (declared_zones && *declared_zones > total) {
    report["warnings"] = Json::array({"The project declares " + std::to_string(*declared_zones) + " zones, but only " +
                                      std::to_string(total) +
                                      " are in its text: the file is cut short or damaged, and the missing zones "
                                      "are not imported."});
  }
  result["import_report"] = std::move(report);
  return result;
}

}  // namespace qm::formats::nord
