/*
 * Reads numbers and text from an in-memory Roland file under strict bounds checks, turns stored
 * names into usable file names, and writes extracted files by way of a staging folder. Each read
 * first passes its offset and size through one range check and only then touches the bytes. An
 * extraction runs in order: enter creates the staging folder, files are written or noted there,
 * publish renames them into the destination, and leave deletes what remains. If publishing fails
 * midway, the files already moved are taken back and the replaced ones restored.
 */
#include "formats/roland/roland_binary_utils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::formats::roland {

namespace fs = std::filesystem;

namespace {

// Digits come out lowest first and are reversed at the end: 31 yields "f", then "1", and so "1f".
// The 128-bit input lets check_range print an end that does not fit 64 bits.
std::string hex_of(__int128 value) {
  if (value == 0) return "0";
  std::string digits;
  const bool negative = value < 0;
  unsigned __int128 v = negative ? static_cast<unsigned __int128>(-value) : static_cast<unsigned __int128>(value);
  while (v != 0) {
    digits.push_back("0123456789abcdef"[static_cast<int>(v % 16)]);
    v /= 16;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The sign is taken off first so that it does not count as a digit. For 1234567 a comma goes in
// where 6 and 3 digits remain, giving "1,234,567".
std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value);
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

// Throws when strict_int refuses the value; check_range and check_count turn that into errors that
// name the field.
std::int64_t whole(const Json& value) { return strict_int(value); }

// Byte size of an unpack format; ValueError for anything else.
std::size_t format_size(std::string_view fmt) {
  // The first character sets the byte order and is required. Fields are packed without alignment,
  // so "<BHI" takes 1 + 2 + 4 = 7 bytes.
  if (fmt.empty() || (fmt[0] != '<' && fmt[0] != '>')) throw ValueError("bad unpack format " + quoted(fmt));
  std::size_t size = 0;
  for (char code : fmt.substr(1)) {
    switch (code) {
      case 'B': size += 1; break;
      case 'H':
      case 'h': size += 2; break;
      case 'I': size += 4; break;
      default: throw ValueError("bad unpack format " + quoted(fmt));
    }
  }
  return size;
}

// Letters and numbers of every script count. Combining marks do not, so an accent stored as a
// separate code point becomes an underscore in safe_name.
bool word_character(char32_t cp) {
  if (cp == U'_') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

// These are the device names that Windows reserves whatever their case or extension.
bool reserved_stem(const std::string& stem) {
  static const std::array<std::string_view, 22> RESERVED = {"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                                            "com3", "com4", "com5", "com6", "com7", "com8",
                                                            "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5",
                                                            "lpt6", "lpt7", "lpt8", "lpt9"};
  const std::string lower = to_lower(stem);
  return std::find(RESERVED.begin(), RESERVED.end(), lower) != RESERVED.end();
}

fs::path lexical_absolute(const fs::path& path) {
  fs::path out = fs::absolute(path).lexically_normal();
  // A trailing slash leaves an empty file name, so "/a/b/" is cut to "/a/b". Otherwise parent_path
  // would answer "/a/b" itself, and the staging folder would be made inside the destination and
  // not beside it.
  if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

RolandFormatError inactive() { return RolandFormatError("Extraction used outside its context manager."); }

}  // namespace

// Answers the start and the end, not the length. An end equal to the limit is allowed, so an empty
// range at the very end passes.
std::pair<std::int64_t, std::int64_t> check_range(const Json& offset, const Json& size, std::int64_t limit,
                                                  std::string_view field) {
  std::int64_t start = 0, length = 0;
  try {
    start = whole(offset);
    length = whole(size);
  } catch (const std::exception&) {
    throw RolandBoundsError(std::string(field) + ": offset/size is not an integer.");
  }
  if (start < 0 || length < 0)
    throw RolandBoundsError(std::string(field) + ": negative offset/size (offset=" + std::to_string(start) +
                            ", size=" + std::to_string(length) + ").");
  // The sum is taken in 128 bits because two large 64-bit values could overflow and slip under the
  // limit. Offset 16 with size 8 against a limit of 20 fails as 0x10..0x18.
  const __int128 end = static_cast<__int128>(start) + length;
  if (end > limit)
    throw RolandBoundsError(std::string(field) + ": range 0x" + hex_of(start) + "..0x" + hex_of(end) + " exceeds the " +
                            std::to_string(limit) + "-byte limit.");
  return {start, static_cast<std::int64_t>(end)};
}

std::int64_t check_count(const Json& count, std::string_view field, std::int64_t maximum) {
  std::int64_t value = 0;
  try {
    value = whole(count);
  } catch (const std::exception&) {
    throw RolandFormatError(std::string(field) + ": record count is not an integer.");
  }
  if (value < 0)
    throw RolandFormatError(std::string(field) + ": negative record count (" + std::to_string(value) + ").");
  // Checking before any record is read keeps a damaged count from driving a huge loop or
  // allocation in the caller.
  if (value > maximum)
    throw RolandFormatError(std::string(field) + ": implausible record count (" + grouped(value) + "; limit " +
                            grouped(maximum) + ").");
  return value;
}

// Text ends at the first zero byte. Kept bytes become the Latin-1 code point of the same number;
// control bytes, the no-break space (A0) and the soft hyphen (AD) vanish. Spaces are trimmed after
// that, so "Pad", a space and a control byte come out as "Pad".
std::string decode_roland_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::u32string kept;
  for (unsigned char byte : raw) {
    if ((byte >= 0x20 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE) kept.push_back(byte);
  }
  const std::size_t first = kept.find_first_not_of(U' ');
  if (first == std::u32string::npos) return "";
  const std::size_t last = kept.find_last_not_of(U' ');
  return utf8_encode(std::u32string_view(kept).substr(first, last - first + 1));
}

// A null pointer is replaced by an empty string, so the read methods can use data_ without a
// check; every read of at least one byte is then refused.
BinaryReader::BinaryReader(std::shared_ptr<const std::string> data, std::string name)
    : data_(data ? std::move(data) : std::make_shared<const std::string>()), name_(std::move(name)) {}

BinaryReader::BinaryReader(std::string data, std::string name)
    : BinaryReader(std::make_shared<const std::string>(std::move(data)), std::move(name)) {}

std::pair<std::int64_t, std::int64_t> BinaryReader::range(const Json& offset, const Json& size,
                                                          std::string_view field) const {
  // The label is built only for a refusal: most reads are in range.
  if (offset.is_number_integer() && size.is_number_integer()) {
    const std::int64_t start = offset.get<std::int64_t>(), length = size.get<std::int64_t>();
    // Written as a subtraction so that nothing can overflow: with `length` known to be at most the
    // size, size minus length is never negative. Whatever fails here goes to check_range, which
    // converts other number forms or throws the detailed error.
    if (start >= 0 && length >= 0 && length <= this->size() && start <= this->size() - length)
      return {start, start + length};
  }
  return check_range(offset, size, this->size(), name_ + "." + std::string(field));
}

std::string BinaryReader::bytes_at(const Json& offset, const Json& size, std::string_view field) const {
  const auto [start, end] = range(offset, size, field);
  return data_->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Hands data_ along with the slice instead of copying the bytes, which spares large blocks the
// copy that bytes_at makes.
ByteView BinaryReader::view_at(const Json& offset, const Json& size, std::string_view field) const {
  const auto [start, end] = range(offset, size, field);
  return ByteView{data_, std::string_view(*data_).substr(static_cast<std::size_t>(start),
                                                         static_cast<std::size_t>(end - start))};
}

std::vector<std::int64_t> BinaryReader::unpack(std::string_view fmt, const Json& offset, std::string_view field) const {
  const std::size_t bytes = format_size(fmt);
  // One check covers the whole format, so the loop below reads through a bare pointer.
  const auto [start, end] = range(offset, static_cast<std::int64_t>(bytes), field);
  (void)end;
  const bool little = fmt[0] == '<';
  const auto* p = reinterpret_cast<const unsigned char*>(data_->data()) + start;
  std::vector<std::int64_t> values;
  for (char code : fmt.substr(1)) {
    const std::size_t width = code == 'B' ? 1 : code == 'I' ? 4 : 2;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // The shift is the byte's weight: bytes 34 12 give 0x1234 = 4660 with "<H" and 0x3412 =
      // 13330 with ">H".
      const std::size_t shift = little ? i : width - 1 - i;
      v |= static_cast<std::uint64_t>(p[i]) << (8 * shift);
    }
    p += width;
    // Only 'h' is signed, so FF FF is -1 as 'h' and 65535 as 'H'.
    values.push_back(code == 'h' ? static_cast<std::int64_t>(static_cast<std::int16_t>(v))
                                 : static_cast<std::int64_t>(v));
  }
  return values;
}

std::int64_t BinaryReader::u8(const Json& offset, std::string_view field) const {
  return unpack("<B", offset, field)[0];
}
std::int64_t BinaryReader::u16le(const Json& offset, std::string_view field) const {
  return unpack("<H", offset, field)[0];
}
std::int64_t BinaryReader::u16be(const Json& offset, std::string_view field) const {
  return unpack(">H", offset, field)[0];
}
std::int64_t BinaryReader::u32le(const Json& offset, std::string_view field) const {
  return unpack("<I", offset, field)[0];
}
std::int64_t BinaryReader::u32be(const Json& offset, std::string_view field) const {
  return unpack(">I", offset, field)[0];
}
std::int64_t BinaryReader::s16le(const Json& offset, std::string_view field) const {
  return unpack("<h", offset, field)[0];
}

std::string BinaryReader::text(const Json& offset, const Json& size, std::string_view field) const {
  // A size above the cap is cut without an error, and only the capped part has to lie inside the
  // data. A negative size survives the min and is refused by the range check.
  const std::int64_t n = std::min(whole(size), MAX_NAME_BYTES);
  return decode_roland_text(bytes_at(offset, n, field));
}

std::string safe_name(const Json& name, std::string_view fallback) {
  std::string text;
  if (truthy(name)) text = name.is_string() ? name.get<std::string>() : value_text(name);
  // Backslashes become slashes first, so that the last segment is found for either path style:
  // "C:\Kits\Kick.wav" leaves "Kick.wav".
  std::replace(text.begin(), text.end(), '\\', '/');
  text = strip(text);
  if (const std::size_t slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  std::u32string cleaned;
  for (char32_t cp : utf8_decode(text)) {
    const bool safe = word_character(cp) || is_space(cp) || cp == U'-' || cp == U'.';
    cleaned.push_back(safe ? cp : U'_');
  }
  // Outer dots and spaces are trimmed, so ".." has nothing left and gives the fallback, and a
  // leading dot cannot make a hidden file.
  const std::size_t first = cleaned.find_first_not_of(U" .");
  if (first == std::u32string::npos) return std::string(fallback);
  const std::size_t last = cleaned.find_last_not_of(U" .");
  std::string result = utf8_encode(std::u32string_view(cleaned).substr(first, last - first + 1));
  // The stem runs to the first dot, so "con.wav" becomes "_con.wav". This follows the trimming,
  // which may lay such a name bare, and precedes the cut to 120, so the underscore counts toward
  // it.
  if (reserved_stem(result.substr(0, result.find('.')))) result = "_" + result;
  return utf8_head(result, 120);
}

// Never throws for a bad note: null or a value that is no integer gives "C3", and numbers are
// clamped to 0..127.
std::string note_name(const Json& note) {
  static const std::array<const char*, 12> NAMES = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  std::int64_t n = 0;
  try {
    if (note.is_null()) return "C3";
    n = strict_int(note);
  } catch (const std::exception&) {
    return "C3";
  }
  n = std::clamp<std::int64_t>(n, 0, 127);
  // Octaves start at -1: note 0 is "C-1", 60 is "C4" and 127 is "G9".
  return std::string(NAMES[static_cast<std::size_t>(n % 12)]) + std::to_string(n / 12 - 1);
}

std::string file_note_name(const Json& note) {
  std::string name = note_name(note);
  std::replace(name.begin(), name.end(), '#', 's');
  return name;
}

// Both paths are resolved before they are compared. The directory itself counts as inside.
bool is_inside(const fs::path& directory, const fs::path& candidate) {
  const std::string dir = real_path(directory.string());
  const std::string cand = real_path(candidate.string());
  if (cand == dir) return true;
  // The root already ends in a slash, so the separator test below would look one character too
  // far.
  if (dir == "/") return !cand.empty() && cand[0] == '/';
  // The slash after the prefix is what keeps "/a/bc" from counting as inside "/a/b".
  return cand.size() > dir.size() && cand.compare(0, dir.size(), dir) == 0 && cand[dir.size()] == '/';
}

AtomicExtraction::AtomicExtraction(fs::path dest_dir, std::string prefix)
    : dest_dir_(lexical_absolute(dest_dir)), prefix_(std::move(prefix)) {}

AtomicExtraction::~AtomicExtraction() { leave(); }

void AtomicExtraction::enter() {
  fs::create_directories(dest_dir_);
  // The staging folder is a sibling of the destination, because rename cannot cross file systems
  // and publish relies on it. mkdtemp replaces the six X characters in place.
  std::string pattern = (dest_dir_.parent_path() / (prefix_ + "XXXXXX")).string();
  // mkdtemp creates exclusively, owner-only.
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
  tmp_dir_ = pattern;
}

// Runs from the destructor too, so errors are swallowed and a second call does nothing more.
// Replaced originals are deleted here, which makes a publish final; staged files that were not
// published are lost with the staging folder.
void AtomicExtraction::leave() noexcept {
  std::error_code ec;
  if (!replaced_dir_.empty()) fs::remove_all(replaced_dir_, ec);
  replaced_dir_.clear();
  if (tmp_dir_.empty()) return;
  fs::remove_all(tmp_dir_, ec);
  tmp_dir_.clear();
}

void AtomicExtraction::require_active() const {
  if (tmp_dir_.empty()) throw inactive();
}

// Gives a staging path with its parent folders made, but does not stage it: a caller that writes
// the file itself must report it through note_written, or publish will pass it over.
fs::path AtomicExtraction::path_for(std::string_view rel_path) {
  require_active();
  std::string text(rel_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path target = tmp_dir_;
  bool any = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(from, slash - from);
    from = slash + 1;
    // Empty and dot parts are dropped, not refused: "../Kits/Kick.wav" lands at "Kits/Kick.wav".
    if (part.empty() || part == "." || part == "..") continue;
    target /= safe_name(Json(part));
    any = true;
  }
  if (!any) throw RolandFormatError("Refusing to write an empty path (" + quoted(rel_path) + ").");
  if (!is_inside(tmp_dir_, target))
    throw RolandFormatError("Refusing to write outside the import directory: " + quoted(rel_path));
  // A file's folder can collide with a file staged before ("a", then "a/b").
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw_os_error(ec.value(), target.parent_path());
  return target;
}

// Keeps the names exactly as given, where path_for rewrites them. A backslash is an ordinary
// character here, and ".." is refused instead of skipped.
fs::path AtomicExtraction::exact_path_for(std::string_view rel_path) {
  require_active();
  fs::path target = tmp_dir_;
  bool any = false;
  std::size_t from = 0;
  while (from <= rel_path.size()) {
    std::size_t slash = rel_path.find('/', from);
    if (slash == std::string_view::npos) slash = rel_path.size();
    const std::string_view part = rel_path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    // A zero byte would end the path early in the system calls, so the file made would differ from
    // the name checked.
    if (part == ".." || part.find('\0') != std::string_view::npos)
      throw RolandFormatError("Refusing to write outside the import directory: " + quoted(rel_path));
    target /= std::string(part);
    any = true;
  }
  if (!any) throw RolandFormatError("Refusing to write an empty path (" + quoted(rel_path) + ").");
  if (!is_inside(tmp_dir_, target))
    throw RolandFormatError("Refusing to write outside the import directory: " + quoted(rel_path));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw_os_error(ec.value(), target.parent_path());
  return target;
}

fs::path AtomicExtraction::write(std::string_view rel_path, std::string_view payload) {
  const fs::path target = path_for(rel_path);
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the payload
  // cannot land in the link's target.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, target);
  std::size_t done = 0;
  while (done < payload.size()) {
    // write may take only part of the payload or be interrupted by a signal, so the loop goes on
    // from `done` until all is out.
    const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      throw_os_error(code, target);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close. The file is staged after this point, so one that
  // failed is never published.
  if (::close(fd) != 0) throw_os_error(errno, target);
  stage(target);
  return target;
}

void AtomicExtraction::note_written(const fs::path& abs_path) {
  if (tmp_dir_.empty() || !is_inside(tmp_dir_, abs_path))
    throw RolandFormatError(abs_path.string() + " is not inside the staging directory.");
  stage(abs_path);
}

void AtomicExtraction::stage(const fs::path& abs_path) {
  const fs::path rel = lexical_absolute(abs_path).lexically_relative(tmp_dir_);
  // Writing a path twice keeps a single entry at its first position. A second entry would make
  // publish rename a source that has already gone.
  if (std::find(staged_.begin(), staged_.end(), rel) == staged_.end()) staged_.push_back(rel);
}

// Moves the files in staging order and answers their final paths in that order. On failure it
// undoes its moves and rethrows. Call leave only afterwards, since the replaced originals are
// still held for the rollback.
std::vector<fs::path> AtomicExtraction::publish() {
  require_active();
  struct Move {
    fs::path src, dst, backup;
  };
  std::vector<Move> moved;
  std::vector<fs::path> made_dirs;  // folders this publish created, outermost first
  std::vector<fs::path> result;
  try {
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      const fs::path& rel = staged_[i];
      Move move{tmp_dir_ / rel, dest_dir_ / rel, {}};
      // Checked again here because the destination is a different tree, where an existing link
      // could lead elsewhere.
      if (!is_inside(dest_dir_, move.dst))
        throw RolandFormatError("Refusing to publish outside the import directory: " + rel.string());
      std::vector<fs::path> missing;
      // Walks upward before anything is created, so only folders that are new get recorded. For
      // a/b/k.wav with neither folder present it finds a/b, then a; the reversed insert below
      // stores a first.
      for (fs::path p = move.dst.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path())
        missing.push_back(p);
      fs::create_directories(move.dst.parent_path());
      made_dirs.insert(made_dirs.end(), missing.rbegin(), missing.rend());
      // A file already there is set aside, so a failure can put it back.
      struct stat st {};
      // lstat looks at a link itself, so a link is set aside and its target left alone. A
      // directory is not set aside; renaming a file onto it fails and starts the rollback.
      if (::lstat(move.dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (replaced_dir_.empty()) {
          std::string pattern = (tmp_dir_.parent_path() / (prefix_ + "XXXXXX")).string();
          if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
          replaced_dir_ = pattern;
        }
        // Named by index, since files from different folders may share a name.
        move.backup = replaced_dir_ / std::to_string(i);
        if (::rename(move.dst.c_str(), move.backup.c_str()) != 0) throw_os_error(errno, move.dst);
      }
      if (::rename(move.src.c_str(), move.dst.c_str()) != 0) {
        const int code = errno;
        // This file is not in `moved` yet, so the rollback below would miss its backup; it has to
        // be put back here.
        if (!move.backup.empty()) ::rename(move.backup.c_str(), move.dst.c_str());
        throw_os_error(code, move.src);
      }
      moved.push_back(move);
      result.push_back(move.dst);
    }
  } catch (...) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      // Undone newest first. A file that cannot return to staging is deleted, which frees its
      // place for the backup.
      if (::rename(it->dst.c_str(), it->src.c_str()) != 0) ::unlink(it->dst.c_str());
      if (!it->backup.empty()) ::rename(it->backup.c_str(), it->dst.c_str());
    }
    // Innermost folders go first, as a parent can be removed only once it is empty.
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only when empty
    }
    throw;
  }
  published_ = true;
  return result;
}

}  // namespace qm::formats::roland
