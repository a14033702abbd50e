#pragma once
// The folders and files a killed test run left in the temporary folder. A
// test names its scratch "<prefix><pid>", alone or followed by anything that
// does not start with a digit ("<prefix><pid>_<test>", "<prefix><pid>-XXXXXX",
// "<prefix><pid>x<n>.log"), and removes it when it ends; a run ended by a
// timeout or an interrupt cannot, and the next run of the same tests takes
// such leftovers away, once, before it makes its own. One whose process
// still runs (a run beside this one) is left alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace qm::test {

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
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

}  // namespace qm::test
