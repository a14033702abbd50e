// Editor windows of the rack's slots: an effect with an installed Audio Unit
// build is edited in a native host, which then renders the slot; any other
// in an FX editor worker that hands the edited state back when it closes.
#include <chrono>
#include <iostream>

#include "common/errors.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/native_host_client.hpp"
#include "common/log.hpp"

namespace qm::plugins {

namespace {

void say(const std::string& line) { qm::log_raw(line); }

std::string prefix(int slot_index) { return "[FXRack] slot " + std::to_string(slot_index) + ": "; }

// How long the open waits for the editor worker to show whether its window
// could open: a plug-in is loaded first, which may take a while.
constexpr std::chrono::milliseconds EDITOR_OUTCOME_WAIT{5000};

}  // namespace

// Picks one of three ways to answer: raise a window that is already open, edit in a native host,
// or start an editor worker. An index out of range and an empty slot end in an exception; a worker
// window that fails to open comes back as a normal answer with "error" in it.
Json FXRack::open_editor(int slot_index) {
  check_index(slot_index);
  FXSlot& s = *slots[static_cast<std::size_t>(slot_index)];
  if (!s.plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  if (s.editor_open()) {
    const bool raised = s.raise_editor();
    return Json{{"opened", false}, {"already_open", true}, {"raised", raised}};
  }
  if (s.native_audio_unit()) return open_native_editor(slot_index, s);

  // Asked only on the worker path, since an effect edited in its native host has already returned
  // above.
  if (editor_crashed_before(s.plugin_path))
    throw qm::RuntimeError("'" + s.plugin_name.value_or("") +
                           "' crashes when its editor is hosted here (it does the same in every plugin host in this "
                           "app, on both Apple Silicon and Rosetta). Adjust it in its own standalone editor \u2014 it "
                           "still loads and processes audio here normally. Restart the app to try again.");
  s.set_editor_error(std::nullopt);
  std::optional<std::string> state;
  {
    // The render lock covers reading the state and nothing more. The spawn below can wait up to
    // five seconds, and holding the lock through it would stall renders and a closing editor's
    // callback, which takes the same lock.
    std::lock_guard lock(_lock);
    state = s.get_state_b64();
  }
  // The callback owns a share of the gate, not of the rack, so it can fire after the rack is gone:
  // it then finds a null rack pointer and does nothing.
  const std::optional<std::string> failure = s.spawn_editor(
      state,
      [gate = callback_gate_, slot_index](const std::optional<std::string>& new_state) {
        std::lock_guard lock(gate->mutex);
        if (gate->rack) gate->rack->_on_editor_closed(slot_index, new_state);
      },
      EDITOR_OUTCOME_WAIT);
  // The window did not open: said here, with the slot's editor_error; the
  // loaded effect is untouched and goes on processing.
  if (failure) return Json{{"opened", false}, {"already_open", false}, {"error", *failure}};
  return Json{{"opened", true}, {"already_open", false}};
}

// The host is started without any rack lock, attached under both, and only then asked to show its
// window. A host left from an earlier opening is used again.
Json FXRack::open_native_editor(int slot_index, FXSlot& s) {
  const std::string state_path = s.native_editor_state_path();
  s.set_editor_error(std::nullopt);
  if (!s.has_native_host()) {
    std::pair<std::string, std::shared_ptr<NativeHostClient>> prepared;
    try {
      prepared = s.prepare_native_host(state_path);
    } catch (const std::exception& e) {
      throw qm::RuntimeError(std::string("Could not start the plugin host: ") + e.what());
    }
    if (prepared.second) {
      try {
        // Render lock first, then state mutex, the same order as in restore; taking them the other
        // way round could deadlock.
        std::lock_guard lock(_lock);
        std::lock_guard state(state_mutex_);
        s.commit_native_host(prepared.first, prepared.second);
      } catch (const std::exception& e) {
        // A host that was started but not attached has no slot to end it, so it is stopped here. A
        // failure to stop is swallowed so the attach error is the one reported.
        try {
          prepared.second->stop();
        } catch (const std::exception&) {
        }
        throw qm::RuntimeError(std::string("Could not attach the plugin host: ") + e.what());
      }
    }
  }
  std::shared_ptr<NativeHostClient> host = s.native_host_client();
  if (!host) throw qm::RuntimeError("Could not start the plugin host: no host is attached");
  // A failed snapshot is only logged; the editor still opens.
  try {
    host->save_state(state_path);
  } catch (const std::exception& e) {
    say(prefix(slot_index) + "could not snapshot the live state before opening the editor: " + e.what());
  }
  host->_qm_state_path = state_path;
  {
    // Marked open before the window is requested, because the close callback may come from another
    // thread at once. Marking afterwards could overwrite its "closed" and leave the slot open for
    // good.
    std::lock_guard lock(_lock);
    s.set_editor_open(true);
    s.set_editor_host(host);
  }
  try {
    host->open_editor(state_path, [gate = callback_gate_, slot_index](const std::optional<std::string>& failure,
                                                                      const std::optional<std::string>&) {
      std::lock_guard lock(gate->mutex);
      if (gate->rack) gate->rack->_native_editor_closed(slot_index, failure);
    });
  } catch (const std::exception& e) {
    {
      // Takes back the two marks set above, so the next attempt is not answered with
      // "already_open".
      std::lock_guard lock(_lock);
      s.set_editor_open(false);
      s.set_editor_host(nullptr);
    }
    throw qm::RuntimeError(std::string("Could not open the plugin editor: ") + e.what());
  }
  return Json{{"opened", true}, {"already_open", false}, {"host", "native"}};
}

// Called with the gate mutex held and takes the render lock inside it. The generation rises after
// a failure too, and a close without failure clears the slot's earlier error.
void FXRack::_native_editor_closed(int slot_index, const std::optional<std::string>& failure) {
  FXSlot& s = *slots[static_cast<std::size_t>(slot_index)];
  {
    std::lock_guard lock(_lock);
    s.set_editor_open(false);
    s.set_editor_host(nullptr);
    s.set_editor_error(failure);
    ++editor_generation;
  }
  if (failure && !failure->empty()) say(prefix(slot_index) + "native editor failed: " + *failure);
  else say(prefix(slot_index) + "native editor closed, settings applied");
  // Done after the render lock's block has ended, and only for a slot that no longer has its
  // native host.
  if (!s.has_native_host()) host_natively_if_silent(slot_index);
}

// A missing or empty state leaves the plug-in's settings alone, but the generation still rises, so
// it counts closed editors and not changed settings.
void FXRack::_on_editor_closed(int slot_index, const std::optional<std::string>& state_b64) {
  check_index(slot_index);
  FXSlot& s = *slots[static_cast<std::size_t>(slot_index)];
  std::lock_guard lock(_lock);
  if (state_b64 && !state_b64->empty()) s.set_state_b64(state_b64);
  ++editor_generation;
}

bool FXRack::any_editor_open() {
  for (auto& s : slots)
    if (s->editor_open()) return true;
  return false;
}

}  // namespace qm::plugins
