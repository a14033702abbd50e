// Text rules for stored sample locations, and the search roots.
#include <sys/stat.h>

#include <unordered_set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_resolver.hpp"

namespace qm::formats::exs24 {

namespace {

// Absent and blank texts both come out as the empty string, so the callers below test for that one
// case only.
std::string trimmed(std::optional<std::string_view> raw) { return raw ? qm::strip(*raw) : std::string(); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool windows_separator(char c) { return c == '\\' || c == '/'; }

// The loop runs one step past the last character so that the end of the text closes the last name
// as a separator would. Doubled, leading and trailing separators give empty names, which are
// dropped: with "/" as separator, "a//./b/" gives "a" and "b".
std::vector<std::string> split_names(std::string_view text, bool (*is_separator)(char)) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      const auto name = text.substr(start, i - start);
      if (!name.empty() && name != ".") out.emplace_back(name);
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool is_windows_drive_form(std::string_view text) {
  return text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && windows_separator(text[2]);
}

bool is_windows_network_form(std::string_view text) { return text.substr(0, 2) == "\\\\"; }

std::string join_original_path(std::optional<std::string_view> file_path, std::optional<std::string_view> file_name) {
  const std::string path = trimmed(file_path), name = trimmed(file_name);
  if (path.empty()) return name;
  if (name.empty()) return path;
  // A stored path may already end in the file name: "Disk:Kits:a.wav" with "a.wav" comes back
  // unchanged. The comparison is exact, case included.
  for (char sep : {'\\', '/', ':'}) {
    if (path.back() == sep) return path + name;
    const auto last = path.rfind(sep);
    if (last != std::string::npos && std::string_view(path).substr(last + 1) == name) return path;
  }
  // Reached only when the path neither ends in a separator nor already holds the name. The path's
  // own style picks the separator: "Disk:Kits" and "a.wav" give "Disk:Kits:a.wav", while a path
  // with both ":" and "/" is joined with "/".
  char sep = '/';
  if (is_windows_drive_form(path) || is_windows_network_form(path) || path.find('\\') != std::string::npos) {
    sep = '\\';
  } else if (path.find(':') != std::string::npos && path.find('/') == std::string::npos) {
    sep = ':';
  }
  return path + sep + name;
}

std::string classify_original_path(std::optional<std::string_view> raw) {
  const std::string text = trimmed(raw);
  if (text.empty()) return "relative";
  // The order of the tests matters: "C:/Kits/a.wav" also holds a colon and would pass for "hfs" if
  // the drive form were not tested first. Likewise the leading "/" is tested before the colon,
  // which a POSIX name may contain.
  if (is_windows_drive_form(text) || is_windows_network_form(text) || text.find('\\') != std::string::npos) {
    return "windows";
  }
  if (text.front() == '/') return "posix";
  if (text.find(':') != std::string::npos) return "hfs";
  return "relative";
}

std::vector<std::string> path_components(std::optional<std::string_view> raw, std::string_view kind) {
  const std::string text = trimmed(raw);
  if (text.empty()) return {};
  if (kind == "windows") {
    std::string_view rest = text;
    if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
      rest.remove_prefix(2);
    } else if (rest.size() >= 2 && windows_separator(rest[0]) && windows_separator(rest[1])) {
      rest.remove_prefix(2);
      // The server name and the share name, either of which may be missing.
      for (int part = 0; part < 2 && !rest.empty(); ++part) {
        std::size_t i = 0;
        while (i < rest.size() && !windows_separator(rest[i])) ++i;
        rest.remove_prefix(i);
        // Steps over the separator after the server so that the second pass starts on the share
        // name; otherwise that pass would stop at once and the share would count as a folder.
        // "\\srv\share\Kits\a.wav" gives "Kits" and "a.wav".
        if (part == 0 && !rest.empty()) rest.remove_prefix(1);
      }
    }
    return split_names(rest, windows_separator);
  }
  if (kind == "hfs") return split_names(text, [](char c) { return c == ':'; });
  // "posix" and "relative" are split alike, so the result no longer tells whether the text began
  // with "/".
  return split_names(text, [](char c) { return c == '/'; });
}

std::vector<std::string> hfs_absolute_candidates(std::optional<std::string_view> raw, const ResolverPaths& paths) {
  const auto components = path_components(raw, "hfs");
  // The first component is the volume, so at least one more is needed to name something on it.
  if (components.size() < 2) return {};
  const std::string tail = join(components, 1, "/");
  // Plain text: a volume name that begins with "/" must not replace the
  // volumes folder, as a platform join would have it.
  std::string volumes = paths.volumes;
  while (volumes.size() > 1 && volumes.back() == '/') volumes.pop_back();
  // "Disk:Kits:a.wav" gives "/Kits/a.wav" and, with the default volumes folder,
  // "/Volumes/Disk/Kits/a.wav". Neither is looked up here.
  return {"/" + tail, (volumes == "/" ? "" : volumes) + "/" + components[0] + "/" + tail};
}

// The text is only trimmed, its separators stay as stored. "Kits\a.wav" is classified as "windows"
// too, but has no drive or server and gives nothing here.
std::optional<std::string> windows_absolute_candidate(std::optional<std::string_view> raw) {
  std::string text = trimmed(raw);
  if (text.empty()) return std::nullopt;
  if (is_windows_drive_form(text) || is_windows_network_form(text)) return text;
  return std::nullopt;
}

std::vector<std::string> unique_paths(const std::vector<std::optional<std::string>>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    if (!path) continue;
    if (seen.insert(real_path(*path)).second) out.push_back(*path);
  }
  return out;
}

std::string FolderRealPaths::operator()(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos || slash == 0) return real_path(path);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  // Such an ending is not a plain name: "/a/b/.." cannot be resolved by adding its last part to
  // the resolved "/a/b".
  if (name.empty() || name == "." || name == "..") return real_path(path);
  struct stat st {};
  // Only a link takes the whole walk; like real_path, a name that cannot be
  // examined is kept as it is.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return real_path(path);
  std::string folder = path.substr(0, slash);
  std::string out;
  {
    std::lock_guard lock(mutex_);
    if (auto it = folders_.find(folder); it != folders_.end()) out = it->second;
  }
  // An empty text means the memo had no entry for this folder.
  if (out.empty()) {
    // Walked outside the lock: two helpers may walk one folder at once, and
    // both find the same answer.
    out = real_path(folder);
    std::lock_guard lock(mutex_);
    folders_.emplace(std::move(folder), out);
  }
  // The root folder already ends in its slash; a second one would make "//a.wav", a different text
  // from "/a.wav" in the comparisons.
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

std::vector<ResolvedPath> dedupe_resolved(const std::vector<std::string>& paths, FolderRealPaths* folders) {
  std::vector<ResolvedPath> out;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    std::string resolved = folders != nullptr ? (*folders)(path) : real_path(path);
    // The set takes a copy, so the resolved form can still be moved into the result afterwards.
    if (seen.insert(resolved).second) out.push_back({path, std::move(resolved)});
  }
  return out;
}

std::vector<std::string> dedupe(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (auto& kept : dedupe_resolved(paths)) out.push_back(std::move(kept.path));
  return out;
}

namespace {

// The home form is expanded first, so only a root that is still not absolute, or is empty, needs
// the anchor. Whether the folder exists is not tested here.
std::string anchor_root(const std::string& root, const std::optional<std::string>& anchor) {
  std::string path = expand_user(root);
  if (path.empty() || path.front() != '/') {
    if (!anchor) throw ValueError("Relative search_root requires exs_path");
    path = path_join(*anchor, path);
  }
  return real_path(path);
}

}  // namespace

// The order of the result is the order of preference: the caller's roots, the instrument's folder,
// then the default subfolders, those beside the instrument first. For "/k/a.exs" and the root "/s"
// that is "/s", "/k", "/k/Samples" and so on, then "/s/Samples", as far as these folders exist.
std::vector<std::string> build_search_roots(const std::optional<std::string>& exs_path,
                                            const std::vector<std::string>& search_roots,
                                            bool include_default_subdirectories) {
  std::optional<std::string> anchor;
  // The instrument is resolved before its parent is taken, so a linked instrument is anchored
  // where the real file lies, not where the link is.
  if (exs_path) anchor = parent_folder(real_path(expand_user(*exs_path)));
  std::vector<std::string> explicit_roots;
  for (const auto& root : search_roots) explicit_roots.push_back(anchor_root(root, anchor));

  std::vector<std::string> ordered = explicit_roots;
  if (anchor) ordered.push_back(*anchor);
  if (include_default_subdirectories) {
    std::vector<std::string> bases;
    if (anchor) bases.push_back(*anchor);
    bases.insert(bases.end(), explicit_roots.begin(), explicit_roots.end());
    for (const auto& base : bases) {
      for (auto sub : DEFAULT_SUBDIRECTORIES) ordered.push_back(path_join(base, sub));
    }
  }
  std::vector<std::optional<std::string>> folders;
  for (const auto& path : ordered) {
    if (is_directory_follow(path)) folders.emplace_back(path);
  }
  // A folder reached twice, such as a caller's root that is also the instrument's folder, keeps
  // its earlier place.
  return unique_paths(folders);
}

}  // namespace qm::formats::exs24
