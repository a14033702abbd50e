#include "platform/macos/mac_background.hpp"

// This build targets Linux, where there is no Dock, no application object and
// no window restoration to switch off: the object runtime and AppKit cannot be
// located, so both operations answer false and change nothing.
namespace qm::macos {

bool hide_from_dock(long /*policy*/) { return false; }

bool suppress_state_restoration() { return false; }

}  // namespace qm::macos
