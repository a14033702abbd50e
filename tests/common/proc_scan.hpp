#pragma once
// Processes read from /proc: those whose command line holds every given
// piece, the children and family of one, its state.
// A process may end while its command line is read (ESRCH): it is gone, so
// it is skipped, never an error of the test.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace qm::test {

// A file of /proc/<pid>/, whole; empty when the process is gone.
inline std::string read_proc_file(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) text.clear();
  return text;
}

inline std::vector<pid_t> processes_with_arguments(const std::vector<std::string>& pieces) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_proc_file(e.path() / "cmdline");
    if (cmd.empty()) continue;
    bool all = true;
    for (const auto& p : pieces) all = all && cmd.find(p) != std::string::npos;
    if (all) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

// The running children of `parent` (no zombies).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") kids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return kids;
}

// `root` and every running process below it, parents first.
inline std::vector<pid_t> process_family(pid_t root) {
  std::vector<pid_t> family = {root};
  for (std::size_t i = 0; i < family.size(); ++i)
    for (pid_t child : children_of(family[i])) family.push_back(child);
  return family;
}

// The state letter of `pid` ('?' once it is gone).
inline char process_state(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace qm::test
