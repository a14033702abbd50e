#pragma once
// Bringing the window of another process to the front (System Events through
// osascript on macOS, with a 2 s limit). Elsewhere there is no such service
// and the answer is false at once.
namespace qm::macos {

// True when the request ran within its limit (whatever its own outcome).
bool raise_process_window(int pid);

}  // namespace qm::macos
