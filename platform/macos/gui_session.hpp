#pragma once
// What a worker that opens a plug-in editor needs of the desktop session: a
// hidden root window of the GUI toolkit, pumped before the editor opens, and
// bringing a process to the front. Off macOS neither exists: both throw with
// the reason, and their callers treat that as a non-fatal failure.
#include <chrono>

namespace qm::macos {

// The toolkit's root window, created withdrawn and never shown.
class HiddenRootWindow {
 public:
  // Throws RuntimeError when the toolkit cannot create a window.
  HiddenRootWindow();
  // One pass of the toolkit's event loop.
  void update();
};

// Has System Events make the process with `pid` the frontmost application
// within `timeout`. Throws on failure or time-out.
void make_process_frontmost(long pid, std::chrono::milliseconds timeout);

}  // namespace qm::macos
