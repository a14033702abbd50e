// The bounded index of one search root and the matching rules over it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_set>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_resolver.hpp"

namespace qm::formats::exs24 {

namespace {

enum class EntryKind { Folder, FolderLink, Other };

EntryKind entry_kind(int dir_fd, const char* name, unsigned char d_type) {
  if (d_type == DT_REG) return EntryKind::Other;
  if (d_type == DT_DIR) return EntryKind::Folder;
  struct stat st {};
  // A dangling link or an entry that cannot be examined is not a folder.
  if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return EntryKind::Other;
  if (d_type == DT_LNK) return EntryKind::FolderLink;
  struct stat lst {};
  if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
  return S_ISLNK(lst.st_mode) ? EntryKind::FolderLink : EntryKind::Folder;
}

struct Listed {
  std::string name;
  EntryKind kind;
};

// The folder's entries sorted by exact name (UTF-8 byte order is code point
// order); nullopt when it cannot be listed.
std::optional<std::vector<Listed>> list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name, entry->d_type);
  }
  std::sort(names.begin(), names.end());
  std::vector<Listed> out;
  out.reserve(names.size());
  const int fd = ::dirfd(dir);
  for (const auto& [name, type] : names) out.push_back({name, entry_kind(fd, name.c_str(), type)});
  ::closedir(dir);
  return out;
}

}  // namespace

std::string name_key(std::string_view name) {
  // ASCII folds to its lower case; most names are ASCII.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return is_valid_utf8(name) ? casefold(name) : std::string(name);
}

qm::Json RootIndex::to_json() const {
  qm::Json names = qm::Json::object();
  for (const auto& [key, paths] : by_name) names[key] = paths;
  return qm::Json{{"by_name", std::move(names)}, {"truncated", truncated}};
}

RootIndex index_root(const std::string& root) {
  RootIndex index;
  struct Queued {
    std::string folder;
    std::int64_t depth;
    std::string key;  // the folder resolved
  };
  std::unordered_set<std::string> seen;
  std::deque<Queued> queue;
  queue.push_back({root, 0, real_path(root)});
  std::int64_t indexed = 0;
  while (!queue.empty()) {
    auto [folder, depth, key] = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert(key).second) continue;
    const auto entries = list_folder(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const std::string path = path_join(folder, entry.name);
      if (entry.kind == EntryKind::FolderLink) continue;
      if (entry.kind == EntryKind::Folder) {
        // Not a link, inside a resolved folder: its own resolved form is
        // the parent's plus its name, with no further look-ups.
        if (depth < MAX_INDEX_DEPTH) queue.push_back({path, depth + 1, path_join(key, entry.name)});
        continue;
      }
      if (indexed >= MAX_INDEXED_FILES_PER_ROOT) {
        index.truncated = true;
        return index;
      }
      const std::string key = name_key(entry.name);
      auto it = index.by_name.find(key);
      if (it == index.by_name.end()) {
        index.by_name.put(key, {path});
      } else {
        it->second.push_back(path);
      }
      ++indexed;
    }
  }
  return index;
}

std::vector<std::vector<std::string>> tails(const std::vector<std::string>& components) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < components.size(); ++i)
    out.emplace_back(components.begin() + static_cast<std::ptrdiff_t>(i), components.end());
  return out;
}

std::optional<std::string> existing(const std::string& path) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  return std::nullopt;
}

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Folders a thread learnt for the run it last served. Bounded: a folder not
// learnt is only looked up again.
constexpr std::size_t MAX_FOLDERS_LEARNT = 1024;
struct ThreadFolders {
  std::uint64_t run = 0;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> present;
};
thread_local ThreadFolders t_folders;
std::atomic<std::uint64_t> g_presence_runs{0};

ThreadFolders& folders_of(std::uint64_t run) {
  if (t_folders.run != run) {
    t_folders.present.clear();
    t_folders.run = run;
  }
  return t_folders;
}

// A folder that is not there: the ones above it are examined too, so that
// the candidates under its missing siblings find their answer as well.
void learn(ThreadFolders& known, std::string_view folder) {
  while (!folder.empty() && known.present.size() < MAX_FOLDERS_LEARNT) {
    if (known.present.find(folder) != known.present.end()) return;
    std::string name(folder);
    struct stat st {};
    // Whatever keeps the folder from being looked up (missing, not a folder,
    // a loop, no search right on the way) keeps every name below it too.
    const bool there = ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    known.present.emplace(std::move(name), there);
    if (there) return;
    const auto slash = folder.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return;
    folder = folder.substr(0, slash);
  }
}

}  // namespace

FolderPresence::FolderPresence() : run_(++g_presence_runs) {}

std::optional<std::string> FolderPresence::existing(const std::string& path) {
  if (path.empty()) return std::nullopt;
  ThreadFolders& known = folders_of(run_);
  const std::string_view text = path;
  // The nearest folder of the path that the run knows decides; one that is
  // there says nothing of the names below it.
  for (auto slash = text.rfind('/'); slash != std::string_view::npos && slash > 0; slash = text.rfind('/', slash - 1)) {
    const auto found = known.present.find(text.substr(0, slash));
    if (found == known.present.end()) continue;
    if (!found->second) return std::nullopt;
    break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? std::optional<std::string>(path) : std::nullopt;
  const auto slash = text.rfind('/');
  if (slash != std::string_view::npos && slash > 0) learn(known, text.substr(0, slash));
  return std::nullopt;
}

std::vector<std::string> match_under_root(const std::string& root, const std::vector<std::string>& tail,
                                          const RootIndex& index, FolderPresence* folders) {
  if (tail.empty()) return {};
  std::string joined = root;
  for (const auto& part : tail) joined = path_join(joined, part);
  if (auto found = folders != nullptr ? folders->existing(joined) : existing(joined)) return {*found};

  const auto candidates = index.by_name.find(name_key(tail.back()));
  if (candidates == index.by_name.end()) return {};
  const auto root_parts = qm::path_components(root);
  std::vector<std::string> wanted;
  for (const auto& part : tail) wanted.push_back(name_key(part));
  std::vector<std::string> out;
  for (const auto& candidate : candidates->second) {
    if (candidate.empty() || root.empty() || (candidate.front() == '/') != (root.front() == '/')) continue;
    const auto parts = qm::path_components(candidate);
    if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) continue;
    const std::size_t relative = parts.size() - root_parts.size();
    if (relative < wanted.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < wanted.size() && match; ++i) {
      match = name_key(parts[parts.size() - wanted.size() + i]) == wanted[i];
    }
    if (match) out.push_back(candidate);
  }
  return out;
}

bool resolved_is_within(const std::string& resolved, const std::vector<std::string>& resolved_roots) {
  for (const auto& root : resolved_roots) {
    if (is_within(resolved, root)) return true;
  }
  return false;
}

bool is_within_resolved_roots(const std::string& path, const std::vector<std::string>& resolved_roots) {
  return resolved_is_within(real_path(path), resolved_roots);
}

bool is_within_roots(const std::string& path, const std::vector<std::string>& roots) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const auto& root : roots) resolved.push_back(real_path(root));
  return is_within_resolved_roots(path, resolved);
}

}  // namespace qm::formats::exs24
