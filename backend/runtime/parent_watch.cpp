#include "runtime/parent_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace qm::runtime
