/*
 * Turns path text into other path text and asks the system what a path names. The lexical
 * functions split on "/" and rebuild without reading the disk, so a ".." is cancelled by name even
 * where a symbolic link would lead elsewhere. The home and temporary folder lookups choose a
 * candidate first and pass it through real_path last. The file tests make a fresh system call each
 * time, so an answer describes only that moment. Nothing is cached here, and failed lookups come
 * back as a fallback, an empty value or false.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Stops at one character, so "/" survives while "/home/u//" becomes "/home/u".
std::string strip_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // The working directory can be unreadable, for instance when it was removed; "/" keeps abs_path
  // absolute even then.
  return ec ? std::string("/") : cwd.string();
}

// A NUL would cut the text short at the system call and test another file.
bool examinable(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

}  // namespace

std::string resolve_path_segments(std::string_view path, std::string_view prefix) {
  const bool rooted = !prefix.empty();
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The bound is inclusive so that an empty path or a trailing "/" still ends through one last
  // empty segment, which is skipped.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A kept ".." must not be taken back by the next one, or "../.." would shrink to nothing.
      // Without a prefix "a/../../b" gives "../b"; with the prefix "/" it gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(seg);
    }
    pos = next + 1;
  }
  // The prefix is copied as it stands and no separator follows it, so it has to bring its own
  // trailing "/".
  std::string out(prefix);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out;
}

std::string posix_normpath(std::string_view path) {
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  // The leading slashes stay in the text passed on, where they are only empty segments; the prefix
  // alone decides how many come out.
  const std::string out = resolve_path_segments(path, lead == 2 ? "//" : (lead > 0 ? "/" : ""));
  return out.empty() ? "." : out;
}

std::string abs_path(std::string_view path) {
  fs::path p(path.empty() ? current_dir() : std::string(path));
  if (p.is_relative()) p = fs::path(current_dir()) / p;
  // Normalising can leave a separator at the end: "/a/b/.." becomes "/a/", which is then cut to
  // "/a".
  std::string out = strip_trailing_separators(p.lexically_normal().string());
  return out.empty() ? std::string("/") : out;
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so three characters from index 1 give "bob"; "~/x" gives an
  // empty name, meaning the current user.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* env_home = std::getenv("HOME");
    // HOME wins over the password database even when it is set but empty; the empty text then
    // becomes "/" below.
    if (env_home != nullptr) {
      home = env_home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    } else {
      return std::string(path);
    }
  } else {
    const passwd* pw = getpwnam(std::string(user).c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return std::string(path);
    home = pw->pw_dir;
  }
  home = strip_trailing_separators(home);
  if (home.empty()) home = "/";
  if (slash == std::string_view::npos) return home;
  std::string rest(path.substr(slash));
  // The rest still starts with its "/", so a home of "/" is left out to avoid "//x".
  return home == "/" ? rest : home + rest;
}

std::string home_folder() {
  std::string home = expand_user("~");
  // An unchanged "~" is how expand_user reports that it found no home.
  if (home.empty() || home == "~") return {};
  return real_path(home);
}

std::string account_home_folder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no size, hence the fixed fallback. The strings of
  // the entry point into this buffer, so it must outlive the use of pw_dir.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account is reported as success with a null result, so both are tested; a home that
  // is not absolute counts as none.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return real_path(found->pw_dir);
}

std::string system_temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return real_path(ec ? std::string("/tmp") : tmp.string());
}

std::string path_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty()) return std::string(b);
  std::string out(a);
  // An empty second part therefore leaves a trailing separator: "a" and "" give "a/".
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string path_join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    // Joins from left to right, so a later absolute part discards what came before: "a", "/b", "c"
    // give "/b/c".
    out = first ? std::string(part) : path_join(out, part);
    first = false;
  }
  return out;
}

std::string last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A path that ends in "/" has an empty last component.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parent_folder(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string head(path.substr(0, slash + 1));
  // Keep a lone root, drop the separator otherwise (the platform's dirname).
  std::size_t keep = head.find_last_not_of('/');
  // "/a" gives "/", "a//b" gives "a", and a head made only of slashes is returned whole.
  return keep == std::string::npos ? head : head.substr(0, keep + 1);
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

bool is_within(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  // The component lists lose the leading "/", so without this test "a/b" would count as lying
  // below "/a".
  if ((path.front() == '/') != (root.front() == '/')) return false;
  auto p = path_components(path);
  auto r = path_components(root);
  if (r.size() > p.size()) return false;
  // Whole names are compared, so "/ab" is not within "/a", and the root "/" has no components and
  // holds every absolute path. A ".." is an ordinary name here, so both paths need to be
  // normalised beforehand for the answer to describe real places.
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool is_same_or_ancestor(std::string_view path, std::string_view folder) { return is_within(folder, path); }

bool exists_follow(std::string_view path) {
  struct stat st {};
  return examinable(path) && ::stat(std::string(path).c_str(), &st) == 0;
}

bool is_regular_file_follow(std::string_view path) {
  struct stat st {};
  return examinable(path) && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> non_regular_file_kind(std::string_view path) {
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  // Any stat failure ends here too, including a folder that may not be searched, so nullopt does
  // not prove that the file exists or can be opened.
  if (::stat(std::string(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return std::string("a named pipe");
  if (S_ISDIR(st.st_mode)) return std::string("a folder");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::string("a device");
  if (S_ISSOCK(st.st_mode)) return std::string("a socket");
  return std::string("not a file");
}

std::optional<std::string> non_regular_file_refusal(std::string_view path) {
  const std::optional<std::string> kind = non_regular_file_kind(path);
  if (!kind) return std::nullopt;
  return std::string(path) + " is " + *kind + ", not a regular file";
}

bool is_directory_follow(std::string_view path) {
  struct stat st {};
  return examinable(path) && ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(std::string_view path) {
  struct stat st {};
  // lstat looks at the link itself, but a trailing "/" makes the system follow it, so "link/" to a
  // folder answers false.
  return examinable(path) && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace qm
