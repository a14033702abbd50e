#include "platform/macos/gui_session.hpp"

#include "common/errors.hpp"

// This build targets Linux: there is no window server for the toolkit and no
// System Events to ask, so both fail at once with the reason.
namespace qm::macos {

HiddenRootWindow::HiddenRootWindow() { throw RuntimeError("no GUI toolkit window server on this platform"); }

void HiddenRootWindow::update() {}

void make_process_frontmost(long /*pid*/, std::chrono::milliseconds /*timeout*/) {
  throw FileNotFoundError("osascript is not available on this platform", 2);
}

}  // namespace qm::macos
