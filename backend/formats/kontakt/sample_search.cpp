/*
 * Supplies the places and names for finding samples. sample_search_roots lists existing folders in
 * order of preference, and walk_tree visits a tree while its two callbacks decide how deep to go
 * and when to stop. find_candidate_wavs uses that walk to map lower-case file names to paths.
 * extract_sample_strings works on raw bytes instead: one scan for 8-bit text and one for UTF-16LE
 * collect whatever looks like a sample name. Its names keep their case, so they must be lowered
 * before they are looked up in the map.
 */
#include "formats/kontakt/sample_search.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "model/decode_probe.hpp"

namespace qm::formats::kontakt {

namespace {

// Narrower than the region model's audio extensions on purpose: this map
// only serves the last-resort name match of raw-scanned references.
constexpr std::array<std::string_view, 5> CANDIDATE_EXTS = {".wav", ".aif", ".aiff", ".ncw", ".flac"};

// A std::string can hold a NUL, but system calls stop reading there and would test a shorter path
// than the one given.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_folder(const std::string& path) { return !has_nul(path) && is_directory_follow(path); }

bool allowed_8bit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '\\' || c == '/' || c == ' ' || c == '.' || c == '(' || c == ')';
}

char lower_ascii(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Length of the extension that follows the dot at `dot` (tried in the
// order wav, ncw, aiff, aif), 0 for none. `at(i)` gives the i-th character
// after the dot, or -1 past the data.
template <typename At>
std::size_t extension_after(const At& at, bool allow_aiff) {
  // "aiff" stands before "aif", since the shorter one would match first and cut the last letter
  // off.
  static constexpr std::array<std::string_view, 4> exts = {"wav", "ncw", "aiff", "aif"};
  for (std::string_view ext : exts) {
    if (ext == "aiff" && !allow_aiff) continue;
    bool ok = true;
    for (std::size_t i = 0; i < ext.size() && ok; ++i) {
      const int c = at(i);
      ok = c >= 0 && lower_ascii(static_cast<unsigned char>(c)) == ext[i];
    }
    if (ok) return ext.size();
  }
  return 0;
}

// Leftmost, longest runs of allowed bytes ending in ".<ext>". Each run is
// scanned once for its last usable dot; what follows the match in the same
// run holds no later usable dot, so the whole pass stays linear.
void scan_8bit(std::string_view data, std::vector<std::string>& out) {
  const std::size_t n = data.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (!allowed_8bit(static_cast<unsigned char>(data[pos]))) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::size_t end = start;
    while (end < n && allowed_8bit(static_cast<unsigned char>(data[end]))) ++end;
    std::size_t best_end = 0;
    // Starts one past the run's first byte, so a name needs at least one character before its dot.
    // The last usable dot wins: "a.wav b.wav" is one run and comes out as one name, blank
    // included.
    for (std::size_t p = start + 1; p < end; ++p) {
      if (data[p] != '.') continue;
      const std::size_t len = extension_after(
          [&](std::size_t i) {
            return p + 1 + i < end ? static_cast<int>(static_cast<unsigned char>(data[p + 1 + i])) : -1;
          },
          true);
      if (len != 0) best_end = p + 1 + len;
    }
    if (best_end == 0) {
      pos = end;
      continue;
    }
    std::string name(data.substr(start, best_end - start));
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back(std::move(name));
    // Continues right behind the match, not at the end of the run, so the leftover bytes are
    // scanned as a run of their own.
    pos = best_end;
  }
}

// A unit is two bytes: a printable ASCII byte and a zero. Other UTF-16 characters, such as
// accented letters, end a run.
bool is_unit(std::string_view data, std::size_t at) {
  if (at + 1 >= data.size()) return false;
  const auto c = static_cast<unsigned char>(data[at]);
  return c >= 0x20 && c <= 0x7E && data[at + 1] == '\0';
}

// Three or more printable UTF-16LE units, then ".wav", ".ncw" or ".aif" as
// units, backing off to the last such dot of the run. Runs of the two byte
// parities never share a byte (a unit's high byte is 0, its low byte is
// not), so skipping a run that holds no name skips nothing that could.
void scan_utf16(std::string_view data, std::vector<std::string>& out) {
  const std::size_t n = data.size();
  std::size_t pos = 0;
  while (pos < n) {
    // Advances by one byte, not two, because the text may begin at an odd offset.
    if (!is_unit(data, pos)) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::size_t units = 0;
    while (is_unit(data, start + 2 * units)) ++units;
    std::size_t best_units = 0;
    // Indices count units, not bytes. In "Kick.wav" the dot is unit 4, so best_units becomes 4 + 1
    // + 3 = 8 and the scan moves on by 16 bytes.
    for (std::size_t j = 3; j < units; ++j) {
      if (data[start + 2 * j] != '.') continue;
      const std::size_t len = extension_after(
          [&](std::size_t i) {
            const std::size_t u = j + 1 + i;
            return u < units ? static_cast<int>(static_cast<unsigned char>(data[start + 2 * u])) : -1;
          },
          false);
      if (len != 0) best_units = j + 1 + len;
    }
    if (best_units == 0) {
      pos = start + 2 * units;
      continue;
    }
    std::string name;
    name.reserve(best_units);
    for (std::size_t u = 0; u < best_units; ++u) {
      const char c = data[start + 2 * u];
      name.push_back(c == '\\' ? '/' : c);
    }
    out.push_back(std::move(name));
    pos = start + 2 * best_units;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A link to a folder has its own kind so that walk_tree can pass over it: it is neither entered
// nor reported as a file, which keeps a link to a parent folder from looping the walk.
enum class EntryKind { file, folder, folder_link };

EntryKind classify(const std::string& folder, const dirent* entry) {
  const std::string path = path_join(folder, entry->d_name);
  unsigned char type = entry->d_type;
  // Some file systems leave the entry type unknown, and the entry must then be examined itself.
  // lstat is used because stat would follow a link and hide that it is one. An entry that cannot
  // be examined counts as a file.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }
  if (type == DT_DIR) return EntryKind::folder;
  // A link whose target is missing or is no folder is treated as a file.
  if (type == DT_LNK) return is_directory_follow(path) ? EntryKind::folder_link : EntryKind::file;
  return EntryKind::file;
}

}  // namespace

namespace detail {

std::string lower_extension(std::string_view file_name) { return model::path_extension(file_name); }

std::size_t slash_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Returns false only when on_file asked to stop; an empty, unreadable or missing top counts as a
// finished walk. For each folder that opens, on_folder is called once before its entries, and the
// files of a folder are reported before its subfolders are opened.
bool walk_tree(const std::string& top, const std::function<FolderAction(const std::string& folder)>& on_folder,
               const std::function<bool(const std::string& folder, const std::string& name)>& on_file) {
  if (top.empty() || has_nul(top)) return true;
  // An explicit stack keeps the order of a recursive top-down walk.
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    // The handle lives for one turn of the loop, so a single folder is open at a time however deep
    // the tree is. A folder that cannot be opened is passed over without a call to on_folder.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) continue;
    const FolderAction action = on_folder(folder);
    if (action == FolderAction::skip) continue;
    std::vector<std::string> subfolders;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const EntryKind kind = classify(folder, entry);
      if (kind == EntryKind::file) {
        if (!on_file(folder, std::string(name))) return false;
      } else if (kind == EntryKind::folder && action == FolderAction::enter) {
        // Copies the name, because the entry's memory may be reused by the next readdir.
        subfolders.emplace_back(name);
      }
    }
    // The stack hands out the last item first, so pushing in reverse visits the subfolders in the
    // order they were listed. That order comes from the file system and is not sorted.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(path_join(folder, *it));
  }
  return true;
}

}  // namespace detail

// The order of the result is the order of preference, since the resolver takes the first hit: the
// instrument's own folder, folders named after it, the usual sibling names, the same around the
// parent, and last the extraction folder.
std::vector<std::string> sample_search_roots(const std::string& nki_path,
                                             const std::optional<std::string>& extract_dir) {
  const std::string parent_of_file = parent_folder(abs_path(nki_path));
  const std::string nki_dir = parent_of_file.empty() ? std::string(".") : parent_of_file;
  const std::size_t slash = nki_path.rfind('/');
  const std::string base = model::path_stem(slash == std::string::npos ? nki_path : nki_path.substr(slash + 1));
  const std::string parent = parent_folder(nki_dir);

  std::vector<std::string> candidates{nki_dir, path_join(nki_dir, base), path_join(nki_dir, base + "_Samples"),
                                      path_join(nki_dir, base + " Samples")};
  for (std::string_view name : SAMPLE_SIBLING_DIRS) candidates.push_back(path_join(nki_dir, name));
  // At the top of the file system there may be no separate parent; the test avoids adding the same
  // folders again.
  if (!parent.empty() && parent != nki_dir) {
    candidates.push_back(parent);
    for (std::string_view name : SAMPLE_SIBLING_DIRS) candidates.push_back(path_join(parent, name));
  }
  if (extract_dir && !extract_dir->empty()) {
    candidates.push_back(*extract_dir);
    candidates.push_back(path_join(*extract_dir, "Samples"));
  }

  std::vector<std::string> roots;
  for (const std::string& candidate : candidates) {
    if (has_nul(candidate)) continue;
    std::string absolute = abs_path(candidate);
    // Compared as absolute paths, so that two spellings of one folder give one root. The first
    // position is kept.
    if (std::find(roots.begin(), roots.end(), absolute) != roots.end()) continue;
    if (is_folder(absolute)) roots.push_back(std::move(absolute));
  }
  return roots;
}

// The folders overlap on purpose: walking the parent reaches the instrument's folder again.
// Listing the nearer folder first gives its files precedence when names collide.
Json find_candidate_wavs(const std::string& nki_dir, const std::optional<std::string>& extract_dir) {
  const std::string parent = parent_folder(nki_dir);
  std::vector<std::string> folders{nki_dir, path_join(nki_dir, "Samples"), path_join(nki_dir, "Sample"), parent,
                                   parent.empty() ? std::string() : path_join(parent, "Samples")};
  if (extract_dir && !extract_dir->empty()) {
    folders.push_back(*extract_dir);
    folders.push_back(path_join(*extract_dir, "Samples"));
  }

  Json found = Json::object();
  std::unordered_set<std::string> visited;
  std::int64_t file_count = 0;
  for (const std::string& folder : folders) {
    if (folder.empty() || has_nul(folder) || !exists_follow(folder)) continue;
    const std::string top = abs_path(folder);
    const std::size_t base_depth = detail::slash_count(top);
    const bool finished = detail::walk_tree(
        top,
        [&](const std::string& dir) {
          // The visited set spans all the starting folders and holds real paths, so a folder
          // reached twice, also through a link, neither repeats its files nor uses up the limit
          // again.
          if (!visited.insert(real_path(dir)).second) return detail::FolderAction::skip;
          return detail::slash_count(dir) - base_depth >= static_cast<std::size_t>(INDEX_DEPTH_LIMIT)
                     ? detail::FolderAction::files_only
                     : detail::FolderAction::enter;
        },
        [&](const std::string& dir, const std::string& name) {
          // Counts every file, whatever its extension, so the limit bounds the work of the walk.
          // When it is exceeded the map found so far is returned with no sign that it is partial.
          if (++file_count > INDEX_FILE_LIMIT) return false;
          const std::string ext = detail::lower_extension(name);
          if (std::find(CANDIDATE_EXTS.begin(), CANDIDATE_EXTS.end(), ext) == CANDIDATE_EXTS.end()) return true;
          std::string key = to_lower(name);
          // The first file with a name stays; "Kick.WAV" in a later folder does not replace
          // "kick.wav".
          if (!found.contains(key)) found[key] = path_join(dir, name);
          return true;
        });
    if (!finished) break;
  }
  return found;
}

// Both scans can run over the same bytes without finding a name twice in one place: the zero bytes
// of UTF-16 text break it into 8-bit runs of one character, too short for a name. All 8-bit names
// come before the UTF-16 ones.
std::vector<std::string> extract_sample_strings(std::string_view data) {
  std::vector<std::string> raw;
  scan_8bit(data, raw);
  scan_utf16(data, raw);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& match : raw) {
    const std::string trimmed = strip(match);
    const std::size_t slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty()) continue;
    // Compares without case but keeps the first spelling. The folder part is already gone, so
    // "A/Kick.wav" and "B/kick.wav" leave one entry, "Kick.wav".
    if (!seen.insert(to_lower(name)).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qm::formats::kontakt
