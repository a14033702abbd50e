#pragma once
// The thread that owns hosted plug-in instances. VST3 wants every call of an
// edit controller on the thread that created it (plug-ins that check it end
// the process otherwise), so each instance hosted in this process is
// created, called and destroyed on one plug-in thread (the rack's, which
// owns the rack's instances and runs its renders, or one of the instance's
// own), and the request threads hand it their work and wait for the outcome.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "plugins/fx_rack/fx_hosting_library.hpp"

namespace qm::plugins {

class PluginThread {
 public:
  PluginThread();
  // Runs what was handed over, then ends and joins the thread; a thread
  // stuck in a plug-in that never answered is left to end on its own.
  ~PluginThread();
  PluginThread(const PluginThread&) = delete;
  PluginThread& operator=(const PluginThread&) = delete;

  bool on_thread() const;
  // A task outlived its caller's time-out: the thread may never answer again.
  bool given_up() const;

  // Runs `func` on the thread and answers its result; its failure is
  // rethrown here. On the thread itself it runs at once. With a time-out, a
  // task that has not ended by then throws RuntimeError `timeout_message`
  // (it still runs; the thread is then given up at destruction).
  template <class F>
  auto run(F&& func, std::optional<std::chrono::milliseconds> timeout = std::nullopt, const char* timeout_message = "")
      -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_thread()) return func();
    if (!timeout) {
      // The caller waits for it in any case: the function and its result
      // stay in the caller's frame, and nothing is allocated.
      if constexpr (std::is_void_v<R>) {
        run_waiting(&call_in_place<F>, const_cast<void*>(static_cast<const void*>(std::addressof(func))));
        return;
      } else {
        std::optional<R> out;
        auto produce = [&] { out.emplace(func()); };
        run_waiting(&call_in_place<decltype(produce)>, &produce);
        return std::move(*out);
      }
    }
    // The task holds the function and its result: one that outlives its
    // time-out still has them.
    auto f = std::make_shared<std::decay_t<F>>(std::forward<F>(func));
    if constexpr (std::is_void_v<R>) {
      run_task([f] { (*f)(); }, timeout, timeout_message);
    } else {
      auto out = std::make_shared<std::optional<R>>();
      run_task([f, out] { out->emplace((*f)()); }, timeout, timeout_message);
      return std::move(**out);
    }
  }

  struct State;

 private:
  template <class G>
  static void call_in_place(void* g) {
    (*static_cast<std::remove_reference_t<G>*>(g))();  // G keeps the caller's const
  }
  // Hands `call(context)` over and waits for it, with no time-out: through
  // the thread's one-place mailbox when it is free (no allocation, no lock
  // unless a side sleeps), else as a queued task.
  void run_waiting(void (*call)(void*), void* context);
  void run_task(std::function<void()> task, std::optional<std::chrono::milliseconds> timeout,
                const char* timeout_message);
  std::shared_ptr<State> state_;
};

inline constexpr const char* PLUGIN_LOAD_TIMEOUT_MESSAGE = "FX plugin load timed out waiting for its plug-in thread.";

// Loads `path` with `load` on `thread` and answers the instance bound to it:
// every later call of the instance, of its parameters and its destruction
// run on that thread. The load waits at most `timeout`.
std::unique_ptr<HostedPlugin> load_on_thread(std::shared_ptr<PluginThread> thread, const PluginLoadFn& load,
                                             const std::string& path,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qm::plugins
