/*
 * Turns the rack into JSON and back. One report goes to the front-end; the persisted record adds
 * each plug-in's state and parameters. Restoring works in two halves: the record is checked and
 * plug-in instances are created without the render lock, then the lock is taken and the slots are
 * refilled one by one. A saved plug-in that cannot be brought back leaves its record in the slot,
 * and the next save writes that record out again, so the two directions depend on each other.
 */
#include "plugins/fx_rack/fx_rack_persist.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/plugin_load_util.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

// A listed folder is added only when it is not in the result yet, while the standard folders are
// appended unchecked.
std::vector<std::string> _known_plugin_roots() {
  const ScannerSettings& s = scanner_settings();
  std::vector<std::string> roots = get_custom_search_paths(s);
  // Listed folders that are gone too: what was inside one is missing.
  for (std::string& listed : listed_search_paths(s))
    if (std::find(roots.begin(), roots.end(), listed) == roots.end()) roots.push_back(std::move(listed));
  for (const auto* list : {&s.search_dirs_vst3, &s.search_dirs_vst2, &s.search_dirs_au})
    roots.insert(roots.end(), list->begin(), list->end());
  return roots;
}

// The plug-in, data and temporary folders are handed over as callables, so the policy asks for
// them itself.
std::optional<std::string> restore_refusal(const Json& path, bool allow_audio_unit) {
  app::SavedPluginPathSources sources{_known_plugin_roots, [] { return runtime::app_data_root(); },
                                      [] { return qm::system_temp_dir(); }};
  return app::saved_plugin_path_refusal(path, allow_audio_unit, sources);
}

Json FXRack::to_dict() {
  Json out = Json::object();
  out["enabled"] = enabled.load();
  out["bypass_all"] = bypass_all.load();
  out["tail_ms"] = tail_ms.load();
  out["export_with_fx"] = export_with_fx.load();
  out["output_gain_db"] = output_gain_db.load();
  out["input_gain_db"] = input_gain_db.load();
  out["fxRoutingVersion"] = fx_routing_version.load();
  // Reported but not persisted: it counts editors closed in this process, and restore leaves it as
  // it is.
  out["editorGeneration"] = editor_generation.load();
  Json list = Json::array();
  {
    std::lock_guard state(state_mutex_);
    for (auto& s : slots) list.push_back(s->to_dict());
  }
  out["slots"] = std::move(list);
  return out;
}

Json FXRack::to_persist() {
  Json list = Json::array();
  {
    // Held so a load or restore cannot swap the instance out while its
    // state is read; renders never take it.
    std::lock_guard state(state_mutex_);
    for (auto& s : slots) {
      // A loaded plug-in wins over a held record. Without one, the held record is written
      // unchanged, so a plug-in missing today is still in the project after a save.
      if (!s->plugin && s->held_record) {
        list.push_back(*s->held_record);
        continue;
      }
      // The slot's report is the base; the three keys added below are ones restore reads back, and
      // each is null where the slot has nothing to give.
      Json entry = s->to_dict();
      auto state_b64 = s->get_state_b64();
      entry["state"] = state_b64 ? Json(*state_b64) : Json();
      auto native = s->get_native_state_b64();
      entry["native_state"] = native ? Json(*native) : Json();
      auto params = s->parameter_snapshot();
      entry["parameters"] = params ? *params : Json();
      list.push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out["enabled"] = enabled.load();
  out["bypass_all"] = bypass_all.load();
  out["tail_ms"] = tail_ms.load();
  out["export_with_fx"] = export_with_fx.load();
  out["output_gain_db"] = output_gain_db.load();
  out["input_gain_db"] = input_gain_db.load();
  out["fxRoutingVersion"] = fx_routing_version.load();
  out["slots"] = std::move(list);
  return out;
}

namespace {

// Reads a gain in dB and keeps it between -48 and 12: a saved 20 becomes 12, and -60 becomes -48.
// A missing value or one that is no number gives 0 dB, so a bad gain never fails the restore.
double restored_gain(const Json& record, std::string_view key) {
  const Json* v = find_key(record, key);
  if (!truthy(v)) return 0.0;
  try {
    double g = strict_real(*v);
    if (std::isnan(g)) return 0.0;  // a NaN gain would turn every render into NaN
    // A NaN would pass through this min and max unchanged, because every comparison with it is
    // false; the test before it is what stops it.
    return std::max(std::min(g, 12.0), -48.0);
  } catch (const qm::Error&) {
    return 0.0;
  }
}

std::string name_of(const Json& path) { return path.is_string() ? qm::last_component(path.get<std::string>()) : "?"; }

// What the unlocked half found out about one saved slot.
struct PreparedSlot {
  // Points into the record given to restore, so it is valid only during that call.
  const Json* entry = nullptr;
  std::unique_ptr<HostedPlugin> instance;
  std::string path;
  std::vector<std::string> errors;
};

}  // namespace

// Problems of the record's shape are thrown before any slot changes; problems of a single plug-in
// are collected as texts, in slot order, and the other slots carry on.
std::vector<std::string> FXRack::restore(const Json& data) {
  if (!data.is_object()) throw qm::TypeError("the saved FX rack is not a key/value record");
  const Json* slots_value = find_key(data, "slots");
  // A named object, because the reference below needs something that lives as long as it does. A
  // record without "slots" thus counts as an empty list.
  Json no_slots = Json::array();
  const Json& saved_slots = slots_value ? *slots_value : no_slots;
  if (!saved_slots.is_array()) throw qm::TypeError("the saved FX rack's slots are not a list");
  // Entries beyond the rack's size are ignored. With fewer entries, say three, both loops stop
  // there and the later slots keep what they hold.
  const std::size_t count = std::min<std::size_t>(saved_slots.size(), MAX_SLOTS);
  for (std::size_t i = 0; i < count; ++i)
    if (!saved_slots[i].is_object())
      throw qm::TypeError("slot entry " + std::to_string(i) + " of the saved FX rack is not a key/value record");
  // Read before anything changes, so a bad length leaves the rack as it was.
  const std::int64_t saved_tail = data.contains("tail_ms") ? strict_int(data["tail_ms"]) : 3000;

  // Plug-in instances are created, each on its own thread, before the rack
  // lock is taken: renders go on meanwhile.
  std::vector<PreparedSlot> prepared(count);
  for (std::size_t i = 0; i < count; ++i) {
    PreparedSlot& p = prepared[i];
    p.entry = &saved_slots[i];
    const Json& path = model::entry(*p.entry, "plugin_path");
    // No path is no problem to report: the slot is simply emptied in the locked half.
    if (!truthy(path)) continue;
    const std::string label = "Slot " + std::to_string(i);
    if (auto reason = restore_refusal(path, false)) {
      p.errors.push_back(label + " (" + name_of(path) + "): not loaded, " + *reason + ": '" + value_text(path) + "'");
      std::cerr << "[FX RESTORE] slot " << i << " refused: " << *reason << " path=" << value_repr(path) << std::endl;
      continue;
    }
    p.path = path.get<std::string>();
    // A class path names one class of a bundle: the bundle is what must exist.
    if (!qm::exists_follow(app::split_plugin_class(p.path).first)) {
      p.errors.push_back(label + ": plugin file missing at '" + p.path + "'");
      p.path.clear();
      continue;
    }
    // A qm::Error becomes this slot's problem. Any other exception leaves restore here, before the
    // locked half has begun.
    try {
      refuse_unhostable_format(p.path);
      p.instance = slots[i]->prepare_load(p.path);
    } catch (const qm::Error& e) {
      p.errors.push_back(label + " (" + name_of(path) + "): " + e.what());
      p.path.clear();
    }
  }

  std::vector<std::string> errors;
  {
    std::lock_guard lock(_lock);
    // A missing key means on, while a key that is present but null or false means off.
    enabled = truthy(find_key(data, "enabled")) || !data.contains("enabled");
    bypass_all = truthy(find_key(data, "bypass_all"));
    // Clamped like the global setting: a stored huge length would make
    // every tail render allocate that many frames.
    tail_ms = static_cast<int>(std::clamp<std::int64_t>(saved_tail, 0, RESTORE_TAIL_MS_MAX));
    export_with_fx = true;
    output_gain_db = restored_gain(data, "output_gain_db");
    input_gain_db = restored_gain(data, "input_gain_db");
    // A record with no version, or an unreadable one, counts as version 1, so it is not mistaken
    // for the current schema 2.
    int version = 1;
    if (const Json* v = find_key(data, "fxRoutingVersion")) {
      try {
        version = static_cast<int>(strict_int(*v));
      } catch (const qm::Error&) {
        version = 1;
      }
    }
    fx_routing_version = version;

    for (std::size_t i = 0; i < count; ++i) {
      PreparedSlot& p = prepared[i];
      FXSlot& s = *slots[i];
      const Json& entry = *p.entry;
      std::vector<std::string> slot_errors = std::move(p.errors);
      {
        // Held from emptying the slot until its routing is set, so a chain query or a save sees
        // the slot before or after the change and not halfway.
        std::lock_guard state(state_mutex_);
        // Runs for every saved entry, also when no instance was prepared: the old plug-in goes
        // even if its replacement failed.
        s.remove();
        if (p.instance) {
          s.commit_load(p.path, std::move(p.instance));
          try {
            const Json& state_b64 = model::entry(entry, "state");
            // The state goes in first and the single parameter values on top of it. If the state
            // throws, the parameters are skipped, and the plug-in stays loaded with the problem
            // noted.
            if (truthy(state_b64) && state_b64.is_string()) s.set_state_b64(state_b64.get<std::string>());
            s.apply_parameter_snapshot(model::entry(entry, "parameters"));
          } catch (const qm::Error& e) {
            slot_errors.push_back("Slot " + std::to_string(i) + " (" + qm::last_component(p.path) + "): " + e.what());
          }
        }
        s.bypass = truthy(find_key(entry, "bypass"));
        s.enabled = truthy(find_key(entry, "enabled")) || !entry.contains("enabled");
        s.set_routing(model::entry(entry, "routing"));
      }
      const Json& native_state = model::entry(entry, "native_state");
      // Needs a loaded plug-in. The native host is started only when the entry says the slot had
      // one; otherwise the state is just kept with the slot.
      if (truthy(native_state) && native_state.is_string() && s.plugin) {
        auto state_path = s.set_native_state_b64(native_state.get<std::string>());
        if (state_path && truthy(find_key(entry, "native_host"))) {
          try {
            s.enable_native_host(*state_path);
          } catch (const qm::Error& e) {
            slot_errors.push_back("Slot " + std::to_string(i) +
                                  ": saved settings could not be reattached to the native plugin host (" + e.what() +
                                  ")");
          }
        }
      }
      // A saved plug-in that did not come back keeps its record (the one
      // the vetting withheld, when it did), so that no save drops it.
      if (!s.plugin) {
        const Json& withheld = model::entry(entry, WITHHELD_SLOT_KEY);
        // Taken again because to_persist reads the held record under this mutex.
        std::lock_guard state(state_mutex_);
        if (withheld.is_object()) s.held_record = withheld;
        else if (truthy(model::entry(entry, "plugin_path"))) s.held_record = entry;
      }
      errors.insert(errors.end(), slot_errors.begin(), slot_errors.end());
    }
  }
  // After the render lock is released, and for all slots, including those the record did not name.
  for (int i = 0; i < MAX_SLOTS; ++i) run_after_load_hook(i);
  return errors;
}

}  // namespace qm::plugins
