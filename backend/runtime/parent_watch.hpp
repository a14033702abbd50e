#pragma once
// Long-lived workers watch the backend that started them: a worker that
// outlives its backend would hold plug-ins, audio devices and MIDI ports for
// nobody. Cheap and non-blocking, meant to be polled about once a second.
#include <sys/types.h>

namespace qm::runtime {

// True when the process that started us is gone: our parent id is now 1 or
// differs from `initial_ppid`, or the parent no longer exists. A parent that
// lives but may not be signalled counts as alive.
bool parent_is_gone(pid_t initial_ppid);

// The signal-0 probe on its own: true only when the system reports that no
// such process exists; any other failure (permission denied, ...) is false.
bool process_is_gone(pid_t pid);

}  // namespace qm::runtime
