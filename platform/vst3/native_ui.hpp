#pragma once
// Plug-in editor windows and the main thread's UI event pump.
//
// There is no window system binding here: an editor is refused after the
// checks every host makes (a controller, a view), with the reason a user can
// act on. The pump keeps the main thread's command loop shape: it waits on a
// main-thread event queue for at most the pump interval and runs what other
// threads posted there; a wake only ends the wait.
#include <cstddef>
#include <functional>
#include <string>

#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace qm::vst3 {

// The default and the accepted range of QM_UI_PUMP_MS.
inline constexpr int DEFAULT_UI_PUMP_MS = 2;
// Events one pump handles at most; the rest wait for the next pump.
inline constexpr std::size_t UI_PUMP_BATCH = 64;

// The checks before an editor window: a controller, then a view. Always false:
// "VST3 has no editor controller.", "This VST3 does not provide an editor.",
// "The plug-in editor needs a display, and none is available.", "This VST3
// editor does not support X11 window hosting." or "Plug-in editor windows are
// not available on this platform.".
bool refuse_vst3_editor(Steinberg::Vst::IEditController* controller, std::string& error);

// Shows a controller's editor: here, always refused (see refuse_vst3_editor);
// no view is kept.
bool open_vst3_editor(Steinberg::Vst::IEditController* controller, const std::string& title, std::string& error);
// Closes the editor window of `controller` (any, when null). No window is
// ever open here, so there is nothing to close.
void close_vst3_editor(Steinberg::Vst::IEditController* controller);

// Milliseconds from a QM_UI_PUMP_MS text: the decimal number at its start,
// used when above 0 and below 1000; anything else (and null) gives 2.
int ui_pump_interval_from(const char* text);
// The interval, read from QM_UI_PUMP_MS once at the first pump.
int ui_pump_interval_ms();

// Posts an event for the main thread; any thread may call it.
void post_native_ui_event(std::function<void()> event);
// Ends a waiting pump; the wake itself is never run. Any thread may call it.
void wake_native_ui();
// Main thread: waits up to the interval for an event, then runs at most
// UI_PUMP_BATCH queued events (wakes count, but do nothing). Returns how many
// were taken.
std::size_t pump_native_ui();
// Events still queued (for diagnostics and tests).
std::size_t pending_native_ui_events();

// Apartment hooks of platforms that need one; none here.
bool enter_native_ui_apartment();
void leave_native_ui_apartment();

}  // namespace qm::vst3
