#pragma once
// Process-wide services of the FX rack: the main-thread task queue that
// carries in-process plug-in work from request threads to the main thread,
// the one-time binding of the hosting library, the memory of plug-ins whose
// editor process crashed, and the value forms the slots share.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/value.hpp"
#include "plugins/fx_rack/fx_hosting_library.hpp"

namespace qm::plugins {

inline constexpr int MAX_SLOTS = 8;
inline constexpr const char* ROUTING_ALL = "all";
inline constexpr const char* ROUTING_GROUP = "group";
inline constexpr const char* MAIN_THREAD_TIMEOUT_MESSAGE = "FX plugin load timed out waiting for main thread.";

// True on the process's main thread (the one the start function loops on).
bool on_process_main_thread();

// Runs `func` on the main thread and answers its result. On the main thread
// itself it runs at once. Elsewhere it queues the task, wakes the main loop
// and waits up to `timeout_s`: RuntimeError MAIN_THREAD_TIMEOUT_MESSAGE when
// the wait runs out (the task still runs later; its outcome is dropped); the
// task's own failure is rethrown unchanged.
std::any run_fx_on_main_thread_any(std::function<std::any()> func, double timeout_s = 60.0);

template <class F>
auto run_fx_on_main_thread(F&& func, double timeout_s = 60.0) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    run_fx_on_main_thread_any(
        [f = std::forward<F>(func)]() mutable -> std::any {
          f();
          return {};
        },
        timeout_s);
  } else {
    // std::any needs a copyable value: move-only results travel in a shared_ptr.
    std::any out = run_fx_on_main_thread_any(
        [f = std::forward<F>(func)]() mutable -> std::any { return std::make_shared<R>(f()); }, timeout_s);
    return std::move(*std::any_cast<std::shared_ptr<R>>(out));
  }
}

// Main thread only: clears the wake event, then runs at most `max_tasks`
// queued tasks in order without waiting for new ones. Answers how many ran.
int pump_fx_main_thread_tasks(int max_tasks = 8);

// Waits until the wake event is set (true) or the time-out passes (false).
// It does not clear the event; only the pump does.
bool wait_for_fx_main_thread_work(double timeout_s = 1.0);

// Sets the wake event (used by the main loop to cut its wait short on stop).
void wake_fx_main_thread();

// Binds the queue to the backend's main loop.
void install_fx_main_thread_hooks();

// The hosting library the loader binds; the plughost one unless replaced.
// Replacing it forgets the loader's earlier outcome.
void set_hosting_library(std::shared_ptr<FxHostingLibrary> library);

// The library's load operation, bound once per process; nullopt when the
// library is missing (remembered: later calls do not try again). Other
// failures of the attempt are thrown and the next call tries again.
std::optional<PluginLoadFn> hosting_library_loader();

// Plug-in paths whose editor process crashed.
void add_editor_crasher(const std::string& plugin_path);
bool editor_crashed_before(const std::optional<std::string>& plugin_path);
void clear_editor_crashers();

// {"type": "group", "groupId": <non-empty text>} or {"type": "all", "groupId": null}.
Json normalize_routing(const Json& data);

// A value JSON can carry: null, boolean, integer, finite float or text.
Json json_safe_param_value(const ParamValue& value);

}  // namespace qm::plugins
