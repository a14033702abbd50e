#include "common/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm {

namespace {

// Children are forked on one thread that lives as long as the process. The
// parent-death signal is tied to the thread that forked, not to the process:
// a child forked on a request thread, which retires once idle, would get it
// as soon as that thread ended. The thread keeps every signal blocked, so no
// handler of ours runs in a child before its program starts.
struct ForkThread {
  pid_t owner = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::packaged_task<pid_t()>> tasks;
  // The thread of the process this one was forked from (which does not run
  // here), kept reachable rather than freed under a lock it may hold.
  ForkThread* inherited = nullptr;

  void run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !tasks.empty(); });
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  pid_t submit(std::function<pid_t()> fork_once) {
    std::packaged_task<pid_t()> task(std::move(fork_once));
    auto forked = task.get_future();
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
    return forked.get();
  }
};

// The fork thread of this process, started on first use; a process forked
// without exec (a test's child) starts its own.
ForkThread& fork_thread() {
  static std::mutex install_mu;
  static ForkThread* current = nullptr;
  std::lock_guard lock(install_mu);
  const pid_t self = ::getpid();
  if (current == nullptr || current->owner != self) {
    auto fresh = std::make_unique<ForkThread>();
    fresh->owner = self;
    fresh->inherited = current;
    std::thread(&ForkThread::run, fresh.get()).detach();  // throws std::system_error when it cannot start
    current = fresh.release();
  }
  return *current;
}

void close_descriptors(unsigned low, unsigned high) {
  if (low > high) return;
  if (::syscall(SYS_close_range, low, high, 0) == 0) return;
  rlimit limit{};
  const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<unsigned>(limit.rlim_cur)
                           : 65536u;
  for (unsigned fd = low; fd <= high && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The child's way out before its program starts: the errno to the parent.
[[noreturn]] void fail_child(int report_fd, int err) noexcept {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan, pid_t parent, int report_fd) noexcept {
  const auto fail = [report_fd](int err) { fail_child(report_fd, err); };
  for (int target = 0; target < 3; ++target) {
    const int source = plan.stdio[target];
    if (source == target) {
      // Already in place: it only has to survive the exec.
      const int flags = ::fcntl(source, F_GETFD);
      if (flags < 0 || ::fcntl(source, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
    } else if (::dup2(source, target) < 0) {
      fail(errno);
    }
  }
  // Descriptors that some library opened without O_CLOEXEC stay with us.
  const auto report = static_cast<unsigned>(report_fd);
  close_descriptors(3, report - 1);
  close_descriptors(report + 1, ~0u);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  // Default handling of every signal, even those this process ignores; the
  // ones the system keeps for itself refuse and stay as they are.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &fallback, nullptr);
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(errno);
    // A parent that died before the line above sends nothing: we have been
    // handed to another process already, and go.
    if (::getppid() != parent) ::_exit(127);
  }
  // Everything was blocked since the fork (the fork thread's mask): a death
  // signal that came meanwhile is delivered here, with its default action.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.search_path) {
    ::execvpe(plan.argv[0], plan.argv, plan.envp);
  } else {
    ::execve(plan.argv[0], plan.argv, plan.envp);
  }
  fail_child(report_fd, errno);
}

// A child without a parent-death signal needs nothing posix_spawn cannot
// do, and posix_spawn starts it without copying this process: the child
// shares our memory until its program starts. A fork copies every mapping
// of a large process (a live worker with its plug-in and audio server) and
// holds its memory map meanwhile, which stalls every other thread that maps
// memory or takes a page fault: a batch starting eight shards lost 10-20 ms
// that way before it could stop its stream. The pid, or -errno.
pid_t spawn_without_copy(const ChildPlan& plan) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return -rc;
  if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -rc;
  }
  int rc = 0;
  // A descriptor already in place is kept across the exec (a dup2 onto
  // itself clears its close-on-exec flag).
  for (int target = 0; target < 3 && rc == 0; ++target)
    rc = posix_spawn_file_actions_adddup2(&actions, plan.stdio[target], target);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && plan.cwd != nullptr) rc = posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);
  // Default handling of every signal, even those this process ignores, and
  // none blocked once the program starts.
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // The C library's own signals (between the kernel's first real-time signal
  // and the first one it hands out) are left out of a filled set, and its
  // spawn would start the child with them ignored: they are added by hand,
  // so that they too are at their default, as after a fork.
  constexpr int word_bits = 8 * sizeof(unsigned long);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
    defaults.__val[(sig - 1) / word_bits] |= 1UL << ((sig - 1) % word_bits);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (plan.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && plan.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0)
    rc = plan.search_path ? ::posix_spawnp(&pid, plan.argv[0], &actions, &attr, plan.argv, plan.envp)
                          : ::posix_spawn(&pid, plan.argv[0], &actions, &attr, plan.argv, plan.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc != 0 ? -rc : pid;
}

}  // namespace

void make_cloexec_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(os_error_message(errno, "pipe"), errno);
}

pid_t spawn_child(ChildPlan plan, const std::string& program) {
  if (plan.death_signal == 0) {
    // On the fork thread all the same, whose signals are all blocked.
    const pid_t pid = fork_thread().submit([&plan]() -> pid_t { return spawn_without_copy(plan); });
    if (pid < 0) throw_os_error(-pid, program);
    return pid;
  }
  int report[2] = {-1, -1};
  make_cloexec_pipe(report);
  if (report[1] < 3) {
    // Kept clear of the three descriptors the child puts in place.
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(report[1]);
    report[1] = moved;
    if (moved < 0) {
      ::close(report[0]);
      throw OSError(os_error_message(err, "fcntl"), err);
    }
  }
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  try {
    pid = fork_thread().submit([&plan, parent, report_fd = report[1]]() -> pid_t {
      const pid_t forked = ::fork();
      if (forked == 0) run_child(plan, parent, report_fd);
      return forked < 0 ? -errno : forked;
    });
  } catch (...) {
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw_os_error(-pid, program);
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw_os_error(err, program);
  }
  return pid;
}

}  // namespace qm
