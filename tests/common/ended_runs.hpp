#pragma once
// The folders and files a killed test run left in the temporary folder. A
// test names its scratch "<prefix><pid>", alone or followed by anything that
// does not start with a digit ("<prefix><pid>_<test>", "<prefix><pid>-XXXXXX",
// "<prefix><pid>x<n>.log"), and removes it when it ends; a run ended by a
// timeout or an interrupt cannot, and the next run of the same tests takes
// such leftovers away, once, before it makes its own. One whose process
// still runs (a run beside this one) is left alone. A run killed while a
// small file system was mounted in its scratch (the full-disk tests) leaves
// the mount too: it is let go first, or the folder could never be removed.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qm::test {

// umount2's lazy detach (MNT_DETACH), called by its number: <sys/mount.h>
// also defines BLOCK_SIZE, a name the formats' headers use for their own.
inline void detach_mount(const std::string& at) {
  constexpr long kDetach = 2;
  ::syscall(SYS_umount2, at.c_str(), kDetach);
}

// The mount points at or below `folder`, deepest first. /proc/self/mounts
// writes a space, tab, newline or backslash in a path as an octal escape.
inline std::vector<std::string> mounts_below(const std::filesystem::path& folder) {
  const std::string root = folder.lexically_normal().string();
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mounts");
  for (std::string line; std::getline(table, line);) {
    const std::size_t from = line.find(' ');
    if (from == std::string::npos) continue;
    const std::size_t to = line.find(' ', from + 1);
    const std::string raw = line.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
    std::string at;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const bool octal = raw[i] == '\\' && i + 3 < raw.size() &&
                         std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     raw.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                     [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        at += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        at += raw[i];
      }
    }
    if (at == root || (at.size() > root.size() && at.compare(0, root.size(), root) == 0 && at[root.size()] == '/'))
      found.push_back(at);
  }
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

inline void sweep_ended_runs(const std::string& prefix, const std::filesystem::path& parent = {}) {
  static std::mutex lock;
  static std::set<std::string> swept;
  std::error_code ec;
  const std::filesystem::path folder = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return;
  const std::lock_guard held(lock);
  if (!swept.insert((folder / prefix).string()).second) return;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t cut = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (cut == 0 || cut > 9) continue;
    const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, cut)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    for (const std::string& at : mounts_below(it->path())) detach_mount(at);
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

}  // namespace qm::test
