// Edit mode: the unit's editor window until it closes or its owner goes away;
// then the state is saved and one reply written.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "auhost/tool.hpp"

namespace qm::auhost {
namespace {

using Clock = std::chrono::steady_clock;

// Polls from a detached thread, because the caller is about to block in loading a unit and cannot
// check for itself. When a parent process dies the child gets a new parent, so a getppid() result
// that differs from the recorded owner means the owner has gone; at a 500 ms interval this is
// noticed about half a second later at most.
void start_owner_watch(pid_t owner) {
  std::thread([owner] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (::getppid() != owner) {
        std::fprintf(stderr, "[host] owner %d is gone during load \u2014 exiting\n", static_cast<int>(owner));
        // _exit() runs no exit handlers and flushes no stdio buffers, so the message has to be
        // pushed out first.
        std::fflush(stderr);
        ::_exit(0);
      }
    }
  }).detach();
}

}  // namespace

int verb_edit(const au::Registry& registry, const au::ViewFactories& views) {
  start_owner_watch(::getppid());
  // End of input without a line becomes empty text, which config_from_text turns into an empty
  // object, so load_unit decides whether the request is usable.
  Json config = config_from_text(read_input_line().value_or(""));
  LoadedUnit loaded = load_unit(config, registry);
  au::Unit& unit = *loaded.unit;
  if (unit.initialize() != au::NO_ERR) throw Fatal("AudioUnitInitialize failed");
  // The result is ignored on purpose of flow: with no state file, or one that cannot be parsed,
  // the editor opens on the unit as it was initialized.
  restore_state(unit, config_string(config, "statePath"));

  auto description = unit.cocoa_view();
  if (!description || description->class_names.empty()) throw Fatal("this Audio Unit exposes no Cocoa editor");
  if (!views.has_bundle(description->bundle_location)) throw Fatal("cannot load the plugin's view bundle");
  const std::string& class_name = description->class_names.front();
  auto factory = views.find(description->bundle_location, class_name);
  if (!factory) throw Fatal("view class " + class_name + " not found");
  std::unique_ptr<au::View> view = factory(unit, 1000.0, 700.0);
  if (!view) throw Fatal("the plugin returned no editor view");

  double width = view->width();
  double height = view->height();
  // One small side replaces both, so a view of 40x400 gets a 1000x700 window. Only the window size
  // changes here; the view itself is not resized.
  if (width < 50.0 || height < 50.0) {
    std::fprintf(stderr, "[host] view reported %.0fx%.0f \u2014 using 1000x700 instead\n", width, height);
    width = 1000.0;
    height = 700.0;
  }
  std::fprintf(stderr, "[host] editor view %.0fx%.0f\n", width, height);
  au::Window window(width, height, loaded.plugin.value("name", std::string()));
  window.show();
  view->attached(window);
  std::fprintf(stderr, "[host] editor open \u2014 close the window to save state\n");
  std::fflush(stderr);

  std::atomic<bool> running{true};
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  // The callback only clears the flag; closing the window, releasing the view and saving all
  // happen after the loop. It refers to locals of this function by reference.
  window.on_will_close([&] {
    std::fprintf(stderr, "[host] window close notification at %.1fs\n", elapsed());
    std::fflush(stderr);
    running = false;
  });
  const pid_t owner = ::getppid();
  double last_alive = 0.0;
  while (running) {
    if (::getppid() != owner) {
      std::fprintf(stderr, "[host] owner %d is gone \u2014 closing the editor\n", static_cast<int>(owner));
      std::fflush(stderr);
      running = false;
      break;
    }
    window.wait_event(std::chrono::milliseconds(50));
    // The flag is tested again because the close notification can arrive during wait_event. With
    // waits of up to 50 ms, the status line appears roughly every two seconds.
    if (running && elapsed() - last_alive >= 2.0) {
      last_alive = elapsed();
      std::fprintf(stderr, "[host] %.0fs alive \u2014 visible=%d key=%d miniaturized=%d\n", last_alive,
                   window.visible() ? 1 : 0, window.key() ? 1 : 0, window.miniaturized() ? 1 : 0);
      std::fflush(stderr);
    }
  }
  // The view was built from the unit, so it is released while the unit still exists. The state is
  // then read before uninitialize().
  window.close();
  view.reset();

  // Stays an empty object when no save path was given or the unit yields no state; neither case is
  // an error.
  Json state = Json::object();
  const std::string save_path = config_string(config, "saveStatePath");
  if (!save_path.empty()) {
    std::optional<std::size_t> bytes;
    try {
      bytes = save_state(unit, save_path);
    } catch (const std::exception&) {
      throw Fatal("cannot write state: " + save_path);
    }
    if (bytes) {
      state["savedBytes"] = *bytes;
      state["savedTo"] = save_path;
    }
  }
  unit.uninitialize();
  loaded.unit.reset();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["plugin"] = loaded.plugin;
  reply["editor"] = "closed";
  reply["state"] = std::move(state);
  write_reply(reply);
  return 0;
}

}  // namespace qm::auhost
