/*
 * Refuses plug-in editor windows with a specific reason and runs work that other threads queue for
 * the main thread. Posts and wakes go into one process-wide queue guarded by a mutex, and an
 * eventfd signalled after each push ends the wait of pump_native_ui. The pump waits at most about
 * one interval, clears the signal, then takes and runs events one at a time in posting order.
 */
#include "platform/vst3/native_ui.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "pluginterfaces/gui/iplugview.h"

namespace qm::vst3 {

using namespace Steinberg;

bool refuse_vst3_editor(Vst::IEditController* controller, std::string& error) {
  if (!controller) {
    error = "VST3 has no editor controller.";
    return false;
  }
  // owned takes over the reference createView returns, so the view is released on each path out.
  IPtr<IPlugView> view = owned(controller->createView(Vst::ViewType::kEditor));
  if (!view) {
    error = "This VST3 does not provide an editor.";
    return false;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    error = "The plug-in editor needs a display, and none is available.";
    return false;
  }
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) {
    error = "This VST3 editor does not support X11 window hosting.";
    return false;
  }
  error = "Plug-in editor windows are not available on this platform.";
  return false;
}

bool open_vst3_editor(Vst::IEditController* controller, const std::string& /*title*/, std::string& error) {
  return refuse_vst3_editor(controller, error);
}

void close_vst3_editor(Vst::IEditController* /*controller*/) {}

int ui_pump_interval_from(const char* text) {
  if (!text) return DEFAULT_UI_PUMP_MS;
  long value = 0;
  bool digits = false;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    // Stops growing once past the cap, so a long digit string cannot overflow; "16ms" gives 16,
    // while "1000" ends up at the default.
    if (value < 100000) value = value * 10 + (*p - '0');
  }
  if (!digits || value <= 0 || value >= 1000) return DEFAULT_UI_PUMP_MS;
  return static_cast<int>(value);
}

int ui_pump_interval_ms() {
  // The static keeps the first result, so later changes to the environment have no effect.
  static const int interval = ui_pump_interval_from(std::getenv("QM_UI_PUMP_MS"));
  return interval;
}

namespace {

// The main thread's queue; an empty function is a wake. The eventfd counts
// as readable while anything is queued.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> events;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  void signal() {
    const std::uint64_t one = 1;
    if (fd >= 0) {
      ssize_t n;
      do n = ::write(fd, &one, sizeof one);
      while (n < 0 && errno == EINTR);
    }
  }
  void consume_signal() {
    std::uint64_t count = 0;
    if (fd >= 0) {
      ssize_t n;
      do n = ::read(fd, &count, sizeof count);
      while (n < 0 && errno == EINTR);
    }
  }
};

UiQueue& ui_queue() {
  static UiQueue queue;
  return queue;
}

void post(std::function<void()> event) {
  auto& q = ui_queue();
  {
    std::lock_guard lock(q.mutex);
    q.events.push_back(std::move(event));
  }
  q.signal();
}

}  // namespace

void post_native_ui_event(std::function<void()> event) {
  if (event) post(std::move(event));
}

void wake_native_ui() { post(nullptr); }

std::size_t pump_native_ui() {
  auto& q = ui_queue();
  const int interval = ui_pump_interval_ms();
  bool ready;
  {
    std::lock_guard lock(q.mutex);
    ready = !q.events.empty();
  }
  if (!ready && q.fd >= 0) {
    pollfd p{q.fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, interval);
    while (r < 0 && errno == EINTR);
  } else if (!ready) {
    ::usleep(static_cast<useconds_t>(interval) * 1000);
  }
  // Clearing before draining matters: an event posted after this leaves the eventfd readable, so
  // its wake-up is not lost. The descriptor is non-blocking, so after a timed-out wait the read
  // returns at once with nothing to consume.
  q.consume_signal();
  std::size_t taken = 0;
  while (taken < UI_PUMP_BATCH) {
    std::function<void()> event;
    {
      std::lock_guard lock(q.mutex);
      if (q.events.empty()) break;
      event = std::move(q.events.front());
      q.events.pop_front();
    }
    ++taken;
    // Runs outside the lock, so an event may itself post or wake without deadlocking. What it
    // posts can still be taken by this pump, up to the batch limit.
    if (event) event();
  }
  // Whatever is left must not make the next pump wait.
  bool left;
  {
    std::lock_guard lock(q.mutex);
    left = !q.events.empty();
  }
  if (left) q.signal();
  return taken;
}

std::size_t pending_native_ui_events() {
  auto& q = ui_queue();
  std::lock_guard lock(q.mutex);
  return q.events.size();
}

bool enter_native_ui_apartment() { return false; }
void leave_native_ui_apartment() {}

}  // namespace qm::vst3
