#pragma once
// Holds SIGPIPE off the calling thread for a write to a pipe or socket whose
// reader may have gone. The write then fails with EPIPE instead of killing
// the process, and the process-wide disposition, which is not ours to
// change behind the program's back, stays as it is. A SIGPIPE that a write
// raised while held is taken off the pending set before the old mask comes
// back; one that was pending before the hold is left for its owner.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace qm {

class SigpipeHold {
 public:
  SigpipeHold() noexcept {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeHold() {
    const int saved_errno = errno;
    sigset_t now;
    sigemptyset(&now);
    if (!was_pending_ && ::sigpending(&now) == 0 && sigismember(&now, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    errno = saved_errno;
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace qm
