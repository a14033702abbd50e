#include "runtime/parent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qm::runtime {

bool process_is_gone(pid_t pid) {
  if (::kill(pid, 0) == 0) return false;
  return errno == ESRCH;
}

bool parent_is_gone(pid_t initial_ppid) {
  pid_t current = ::getppid();
  // Handed to init, or to another parent (a subreaper): the backend has gone.
  if (current == 1 || current != initial_ppid) return true;
  return process_is_gone(current);
}

void wait_until_parent_gone(pid_t initial_ppid, const std::function<bool(pid_t)>& gone) {
  bool waited_on_exit = false;
  while (!gone(initial_ppid)) {
#ifdef SYS_pidfd_open
    // Once only: a parent that exited but is reported alive (a zombie not
    // yet reaped) would make its descriptor ready at once, every time.
    if (!waited_on_exit) {
      waited_on_exit = true;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, initial_ppid, 0));
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        continue;
      }
    }
#endif
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qm::runtime
