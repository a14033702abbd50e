#pragma once
// The processes whose command line holds every given piece, read from /proc.
// A process may end while its command line is read (ESRCH): it is gone, so
// it is skipped, never an error of the test.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

}  // namespace qm::test
