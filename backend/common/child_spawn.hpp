#pragma once
// The one place where our children are forked and started: the start-up
// that posix_spawn would do, plus the parent-death signal, which it cannot
// set.
#include <sys/types.h>

#include <string>

namespace qm {

// What the child does between fork and exec, laid out before the fork: in a
// process with other threads the child may call async-signal-safe functions
// only. Every other descriptor is closed, every signal gets its default
// handling and none is blocked when the program starts.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // the descriptors that become 0, 1 and 2
  bool search_path = false;
  bool own_group = false;
  int death_signal = 0;
};

// Starts `plan` on the fork thread (argv[0] looked up on PATH when
// `search_path`): forked and exec'd with a death signal, through posix_spawn
// without one, which does not copy this process; the child's pid, or OSError with the errno of the step that
// failed (ENOENT: no such program), the failed child reaped.
pid_t spawn_child(ChildPlan plan, const std::string& program);

// A pipe whose two ends close on exec (a child gets only the ends put in
// place for it); OSError when none can be made.
void make_cloexec_pipe(int fds[2]);

}  // namespace qm
