#pragma once
// Long-lived workers watch the backend that started them: a worker that
// outlives its backend would hold plug-ins, audio devices and MIDI ports for
// nobody. Cheap and non-blocking, meant to be polled about once a second.
#include <sys/types.h>

#include <functional>

namespace qm::runtime {

// True when the process that started us is gone: our parent id is now 1 or
// differs from `initial_ppid`, or the parent no longer exists. A parent that
// lives but may not be signalled counts as alive.
bool parent_is_gone(pid_t initial_ppid);

// The signal-0 probe on its own: true only when the system reports that no
// such process exists; any other failure (permission denied, ...) is false.
bool process_is_gone(pid_t pid);

// Returns once `gone(initial_ppid)` holds. Where the system can report the
// parent's exit (a pidfd), the calling thread sleeps until then and costs
// nothing meanwhile; elsewhere it asks once a second.
void wait_until_parent_gone(pid_t initial_ppid, const std::function<bool(pid_t)>& gone);

}  // namespace qm::runtime
