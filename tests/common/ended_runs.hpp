#pragma once
// The folders a killed test run left in the temporary folder. A test names
// its scratch folder "<prefix><pid>_<rest>" and removes it when it ends; a
// run ended by a timeout or an interrupt cannot, and the next run of the
// same tests takes such folders away, once, before it makes its own. A
// folder whose process still runs (a run beside this one) is left alone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace qm::test {

inline void sweep_ended_runs(const std::string& prefix) {
  static std::mutex lock;
  static std::set<std::string> swept;
  const std::lock_guard held(lock);
  if (!swept.insert(prefix).second) return;
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t cut = rest.find('_');
    if (cut == 0 || cut == std::string::npos || cut > 9) continue;
    if (rest.find_first_not_of("0123456789") != cut) continue;
    const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, cut)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

}  // namespace qm::test
