#include "formats/sfz/sfz_includes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::formats::sfz {

namespace {

// Real definitions have short names; a bound keeps the longest-name search
// at each "$" cheap whatever a hostile document defines.
constexpr std::size_t MAX_DEFINE_NAME = 128;
// A document with thousands of broken lines still answers a short list.
constexpr std::size_t MAX_WARNINGS = 50;

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "#define" or "#include" followed by white space (or nothing, or the
// quote of an include's file): the name of the directive `text` begins
// with, else empty.
std::string_view directive_of(std::string_view text) {
  for (std::string_view name : {std::string_view("#define"), std::string_view("#include")}) {
    if (!starts_with(text, name)) continue;
    if (text.size() == name.size() || is_blank(text[name.size()])) return name;
    if (name == "#include" && text[name.size()] == '"') return name;
  }
  return {};
}

// "//" at the start or after white space ends the text, as on opcode lines.
std::string_view without_trailing_comment(std::string_view text) {
  for (std::size_t at = text.find("//"); at != std::string_view::npos; at = text.find("//", at + 1)) {
    if (at == 0 || is_blank(text[at - 1])) return text.substr(0, at);
  }
  return text;
}

// Where a directive begins in a stripped line: at its start or after white
// space, before any "//" comment; npos when there is none. A "#" inside a
// value ("sample=a#1.wav") begins none.
std::size_t directive_start(std::string_view line) {
  const std::string_view searched = without_trailing_comment(line);
  for (std::size_t at = searched.find('#'); at != std::string_view::npos; at = searched.find('#', at + 1)) {
    if (at != 0 && !is_blank(searched[at - 1])) continue;
    if (!directive_of(searched.substr(at)).empty()) return at;
  }
  return std::string_view::npos;
}

// A name from the document as a warning shows it: a hostile line must not
// make the reply as long as itself. Cut on a character boundary.
std::string shown(std::string_view text) {
  constexpr std::size_t LONGEST = 200;
  if (text.size() <= LONGEST) return std::string(text);
  std::size_t cut = LONGEST;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// What the file being read is: where its own includes are looked for first,
// how warnings name it, and how deep it lies.
struct Frame {
  std::string folder;
  std::string display;
  int depth = 0;
  std::size_t file = 0;  // its index in the document's list of files
};

class Expander {
 public:
  Expander(const std::string& top, const SfzIncludeRefusal& refusal, const SfzIncludeLimits& limits)
      : top_(top),
        top_folder_(parent_folder(top)),
        top_real_folder_(real_path(top_folder_)),
        refusal_(refusal),
        limits_(limits) {}

  SfzExpandedDocument run() {
    std::string text;
    if (const std::optional<int> error = read_bounded(top_, text)) {
      if (*error == EFBIG) throw SfzDocumentTooLarge("SFZ document " + top_ + " is larger than " + megabytes() + " MB");
      if (*error == EINVAL) throw OSError("Cannot read " + top_ + ": not a regular file");
      throw_os_error(*error, top_);
    }
    stack_.push_back(real_path(top_));
    texts_.emplace(stack_.back(), text);
    process(text, Frame{top_folder_, last_component(top_), 0, file_index(last_component(top_))});
    if (dropped_warnings_ > 0)
      result_.warnings.push_back("... and " + std::to_string(dropped_warnings_) +
                                 " more problems with #include and #define lines");
    return std::move(result_);
  }

 private:
  std::string megabytes() const { return std::to_string(limits_.max_bytes >> 20); }

  void warn(std::string text) {
    if (result_.warnings.size() < MAX_WARNINGS) result_.warnings.push_back(std::move(text));
    else ++dropped_warnings_;
  }

  void charge(std::size_t bytes) {
    produced_ += bytes;
    if (produced_ > limits_.max_bytes)
      throw SfzDocumentTooLarge("SFZ document " + top_ + " grows past " + megabytes() +
                                " MB of text through its #include and #define lines");
  }

  // The whole of a regular file, within what is left of the read budget:
  // nullopt when read, else the errno (EFBIG past the budget, EISDIR for a
  // folder, EINVAL for anything else that is not a regular file). A FIFO or
  // device never blocks the load.
  std::optional<int> read_bounded(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    std::optional<int> error;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (static_cast<std::size_t>(st.st_size) > limits_.max_bytes - read_) error = EFBIG;
    if (!error) {
      const std::size_t allowed = limits_.max_bytes - read_;
      out.clear();
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same budget.
        if (out.size() + static_cast<std::size_t>(n) > allowed) {
          error = EFBIG;
          break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
      }
      if (!error) read_ += out.size();
    }
    ::close(fd);
    return error;
  }

  std::size_t file_index(const std::string& display) {
    const auto [at, added] = file_indexes_.emplace(display, result_.files.size());
    if (added) result_.files.push_back(display);
    return at->second;
  }

  void process(std::string_view raw, const Frame& frame) {
    // Scanning is charged each time a file is used: includes that produce
    // nothing, nested many times over, still end within the budget.
    scanned_ += raw.size() + 1;
    if (scanned_ > limits_.max_bytes) budget_exceeded();
    if (starts_with(raw, "\xEF\xBB\xBF")) raw.remove_prefix(3);
    const std::string text = utf8_sanitize(raw, "\xEF\xBF\xBD");
    std::size_t from = 0;
    std::size_t number = 0;
    while (from < text.size()) {
      std::size_t end = text.find_first_of("\r\n", from);
      if (end == std::string::npos) end = text.size();
      line(std::string_view(text).substr(from, end - from), frame, ++number);
      from = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    }
  }

  // A line beginning "#" that is no directive is a comment, whatever follows.
  void line(std::string_view raw, const Frame& frame, std::size_t number) {
    const std::string stripped = strip(raw);
    const bool comment = !stripped.empty() && stripped[0] == '#' && directive_of(stripped).empty();
    const std::size_t at = comment ? std::string::npos : directive_start(stripped);
    if (at == std::string::npos) return emit(with_values(raw), frame, number);
    // The headers and opcodes before the directive are a line of their own,
    // read before the included text, as a player reads them.
    if (at > 0) emit(with_values(rstrip(std::string_view(stripped).substr(0, at))), frame, number);
    const std::string_view from_directive = std::string_view(stripped).substr(at);
    const std::string_view directive = directive_of(from_directive);
    const std::string_view rest = from_directive.substr(directive.size());
    const std::string after = strip(directive == "#define" ? define(rest, frame) : include(rest, frame));
    if (!after.empty() && !starts_with(after, "//")) line(after, frame, number);
  }

  std::string with_values(std::string_view text) const {
    return defines_.empty() || text.find('$') == std::string_view::npos ? std::string(text) : substitute(text);
  }

  void emit(std::string text, const Frame& frame, std::size_t number) {
    charge(text.size() + 1);
    result_.text += text;
    result_.text += '\n';
    std::vector<SfzLineOrigin>& runs = result_.origins;
    const std::size_t index = result_.lines++;
    if (runs.empty() || runs.back().file != frame.file || runs.back().line + (index - runs.back().first) != number)
      runs.push_back(SfzLineOrigin{index, frame.file, number});
  }

  // Every "$NAME" replaced by its value, the longest defined name first; an
  // unknown one is left as it stands, for the opcode that reads it to name.
  // The prefixes after a "$" are hashed as they grow, so the search costs
  // one lookup per character however many names are defined.
  std::string substitute(std::string_view text) const {
    std::string out;
    std::vector<std::size_t> hits;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t dollar = text.find('$', at);
      out.append(text.substr(at, dollar == std::string_view::npos ? std::string_view::npos : dollar - at));
      if (dollar == std::string_view::npos) break;
      hits.clear();
      std::uint64_t hash = HASH_START;
      for (std::size_t k = 1; k <= longest_ && dollar + k < text.size() && is_name_char(text[dollar + k]); ++k) {
        hash = hash_step(hash, text[dollar + k]);
        if (name_hashes_.count(hash) != 0) hits.push_back(k);
      }
      std::size_t used = 0;
      for (auto k = hits.rbegin(); k != hits.rend() && used == 0; ++k) {
        auto hit = defines_.find(text.substr(dollar + 1, *k));
        if (hit == defines_.end()) continue;
        if (out.size() + hit->second.size() > limits_.max_bytes - produced_) budget_exceeded();
        out += hit->second;
        used = *k;
      }
      if (used == 0) out += '$';
      at = dollar + 1 + used;
    }
    return out;
  }

  static constexpr std::uint64_t HASH_START = 14695981039346656037ull;
  static std::uint64_t hash_step(std::uint64_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  static std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = HASH_START;
    for (const char c : name) hash = hash_step(hash, c);
    return hash;
  }

  [[noreturn]] void budget_exceeded() const {
    throw SfzDocumentTooLarge("SFZ document " + top_ + " grows past " + megabytes() +
                              " MB of text through its #include and #define lines");
  }

  // A definition takes its name and one value, the next word, as players
  // read it: a region written "<region> #define $KEY 21 lokey=21 #include
  // "map.txt"" goes on with its opcodes and include. Answers the text that
  // follows the value on its line.
  std::string define(std::string_view rest, const Frame& frame) {
    const std::string body = strip(rest);
    std::size_t name_end = 1;
    while (name_end < body.size() && is_name_char(body[name_end])) ++name_end;
    const bool well_formed = body.size() > 1 && body[0] == '$' && name_end > 1 &&
                             (name_end == body.size() || is_blank(body[name_end]));
    if (!well_formed || name_end - 1 > MAX_DEFINE_NAME) {
      const std::string shown_body = strip(without_trailing_comment(body));
      warn("#define in " + frame.display + " ignored: " + quoted(shown("#define " + shown_body)) +
           " is not \"#define $NAME value\"" +
           (well_formed ? " with a name of at most " + std::to_string(MAX_DEFINE_NAME) + " characters" : ""));
      return {};
    }
    std::size_t value_start = name_end;
    while (value_start < body.size() && is_blank(body[value_start])) ++value_start;
    std::size_t value_end = value_start;
    if (!starts_with(std::string_view(body).substr(value_start), "//"))
      while (value_end < body.size() && !is_blank(body[value_end])) ++value_end;
    std::string name = body.substr(1, name_end - 1);
    std::string value = substitute(std::string_view(body).substr(value_start, value_end - value_start));
    charge(value.size() + name.size());
    if (defines_.find(name) == defines_.end()) {
      name_hashes_.insert(name_hash(name));
      longest_ = std::max(longest_, name.size());
    }
    defines_[std::move(name)] = std::move(value);
    return body.substr(value_end);
  }

  // The file an include names and the text after its closing quote (empty
  // for a name without quotes, which runs to the end of the line).
  static std::pair<std::string, std::string> include_target(std::string_view rest) {
    const std::string arg = strip(rest);
    if (!arg.empty() && arg[0] == '"') {
      const std::size_t close = arg.find('"', 1);
      if (close == std::string::npos) return {strip(std::string_view(arg).substr(1)), {}};
      return {strip(std::string_view(arg).substr(1, close - 1)), arg.substr(close + 1)};
    }
    return {strip(without_trailing_comment(arg)), {}};
  }

  // Where an include's name leads from a folder, asked of the file system
  // once: a map included thousands of times costs one search.
  struct Located {
    std::string found;
    std::string real;
  };
  const std::optional<Located>& located(const std::string& target, const Frame& frame) {
    std::string key = frame.folder;
    key += '\0';
    key += target;
    auto at = located_.find(key);
    if (at == located_.end()) {
      std::optional<Located> place;
      if (std::optional<std::string> found = locate(target, frame)) place = Located{*found, real_path(*found)};
      at = located_.emplace(std::move(key), std::move(place)).first;
    }
    return at->second;
  }

  std::optional<std::string> locate(const std::string& target, const Frame& frame) const {
    if (target.front() == '/') return exists_follow(target) ? std::optional<std::string>(target) : std::nullopt;
    for (const std::string& folder : {frame.folder, top_folder_}) {
      const std::string candidate = folder.empty() ? target : path_join(folder, target);
      if (exists_follow(candidate)) return candidate;
    }
    return std::nullopt;
  }

  // Reads the file the include names in its place, or warns why not; answers
  // the text that follows the include on its line.
  std::string include(std::string_view rest, const Frame& frame) {
    auto [named_target, after] = include_target(rest);
    std::string target = with_values(named_target);
    std::replace(target.begin(), target.end(), '\\', '/');
    const std::string named = "#include " + quoted(shown(target)) + " in " + frame.display;
    if (target.empty()) return warned(after, "#include in " + frame.display + " names no file");
    const std::optional<Located>& place = located(target, frame);
    if (!place) return warned(after, named + " was not found; its regions are missing");
    const std::string& real = place->real;
    const std::string* const found = &place->found;
    if (std::find(stack_.begin(), stack_.end(), real) != stack_.end())
      return refused(after, named + " refused: it includes a file that is already being read (an include cycle)", real,
                     *found);
    if (frame.depth + 1 > limits_.max_depth)
      return refused(after,
                     named + " refused: includes nest deeper than " + std::to_string(limits_.max_depth) + " files",
                     real, *found);
    auto cached = texts_.find(real);
    if (cached == texts_.end()) {
      if (files_ >= limits_.max_files)
        return refused(after,
                       named + " refused: the document includes more than " + std::to_string(limits_.max_files) +
                           " distinct files",
                       real, *found);
      if (refusal_) {
        if (std::optional<std::string> why = refusal_(real)) return warned(after, named + " refused: " + *why);
      }
      std::string read;
      if (const std::optional<int> error = read_bounded(*found, read)) {
        if (*error == EFBIG) budget_exceeded();
        if (*error == EINVAL || *error == EISDIR) return warned(after, named + " refused: not a regular file");
        return warned(after, named + " cannot be read: " + std::strerror(*error));
      }
      ++files_;
      cached = texts_.emplace(real, std::move(read)).first;
    }
    // References to a map's elements stay valid as it grows, so the text
    // outlives the nested reads that add to it.
    const std::string& text = cached->second;
    stack_.push_back(real);
    const std::string display =
        is_within(real, top_real_folder_) ? real.substr(std::min(real.size(), top_real_folder_.size() + 1)) : real;
    process(text, Frame{parent_folder(*found), display, frame.depth + 1, file_index(display)});
    stack_.pop_back();
    return after;
  }

  std::string warned(std::string& after, std::string text) {
    warn(std::move(text));
    return std::move(after);
  }

  // A refusal by a bound or a cycle names the regions it cost, from the
  // refused file's own text (its includes are not followed). A file not
  // read yet is read to count only while the budgets allow: past that the
  // warning says its regions were not counted.
  std::string refused(std::string& after, std::string text, const std::string& real, const std::string& found) {
    std::optional<std::size_t> regions;
    if (const auto cached = texts_.find(real); cached != texts_.end()) {
      regions = regions_in(cached->second);
    } else if (counted_reads_ < static_cast<std::size_t>(std::max(limits_.max_files, 0))) {
      ++counted_reads_;
      std::string read;
      if (!read_bounded(found, read)) regions = regions_in(read);
    }
    if (!regions) {
      text += "; its regions were not counted";
    } else if (*regions > 0) {
      result_.refused_regions += *regions;
      text += *regions == 1 ? std::string("; the 1 region it holds is not read")
                            : "; the " + std::to_string(*regions) + " regions it holds are not read";
    }
    return warned(after, std::move(text));
  }

  static std::size_t regions_in(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("<region>"); at != std::string_view::npos; at = text.find("<region>", at + 8))
      ++count;
    return count;
  }

  const std::string top_;
  const std::string top_folder_;
  const std::string top_real_folder_;  // where warnings name files from
  const SfzIncludeRefusal& refusal_;
  const SfzIncludeLimits limits_;
  SfzExpandedDocument result_;
  std::vector<std::string> stack_;  // real paths of the files being read, outermost first
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> defines_;
  std::unordered_set<std::uint64_t> name_hashes_;              // of the defined names
  std::unordered_map<std::string, std::size_t> file_indexes_;  // display name -> index in files
  std::size_t longest_ = 0;
  std::size_t read_ = 0;
  std::size_t produced_ = 0;
  std::size_t scanned_ = 0;
  std::size_t counted_reads_ = 0;  // files read only to count what a refusal cost
  // Every file read, by real path, each read once however often included.
  std::unordered_map<std::string, std::string> texts_;
  std::unordered_map<std::string, std::optional<Located>> located_;  // folder NUL name -> place
  std::size_t dropped_warnings_ = 0;
  int files_ = 0;
};

}  // namespace

namespace {

// The run holding line `index`, or nullptr past the text or without origins.
const SfzLineOrigin* run_of(const SfzExpandedDocument& doc, std::size_t index) {
  if (index >= doc.lines) return nullptr;
  const auto after = std::upper_bound(doc.origins.begin(), doc.origins.end(), index,
                                      [](std::size_t i, const SfzLineOrigin& run) { return i < run.first; });
  if (after == doc.origins.begin()) return nullptr;
  const SfzLineOrigin& run = *std::prev(after);
  return run.file < doc.files.size() ? &run : nullptr;
}

}  // namespace

std::string SfzExpandedDocument::where(std::size_t index) const {
  const SfzLineOrigin* run = run_of(*this, index);
  if (run == nullptr) return "line " + std::to_string(index + 1);
  return files[run->file] + ":" + std::to_string(run->line + (index - run->first));
}

std::string SfzExpandedDocument::file_of(std::size_t index) const {
  const SfzLineOrigin* run = run_of(*this, index);
  return run == nullptr ? std::string() : files[run->file];
}

std::size_t SfzExpandedDocument::line_of(std::size_t index) const {
  if (index >= lines) return index + 1;
  const auto after = std::upper_bound(origins.begin(), origins.end(), index,
                                      [](std::size_t i, const SfzLineOrigin& run) { return i < run.first; });
  if (after == origins.begin()) return index + 1;
  const SfzLineOrigin& run = *std::prev(after);
  return run.line + (index - run.first);
}

SfzExpandedDocument read_sfz_document(const std::string& path, const SfzIncludeRefusal& refusal,
                                      const SfzIncludeLimits& limits) {
  return Expander(path, refusal, limits).run();
}

}  // namespace qm::formats::sfz
