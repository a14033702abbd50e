/*
 * Answers the front-end's effect rack requests by calling the process's one rack and wrapping the
 * outcome in JSON. Handlers that address a slot check its index first, and most finish by reading
 * a report back from the rack, so the answer shows what was stored and not what was asked for.
 * Where rack exceptions are caught, known kinds become status 400 with their text and unexpected
 * ones become 500. The handlers keep no state; two install functions bind them to their names,
 * each at most once per process.
 */
#include "plugins/fx_rack/fx_routes.hpp"

#include <pthread.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_rack_persist.hpp"
#include "common/log.hpp"

namespace qm::plugins {

namespace {

// Refuses anything but a whole number, so 2.0 fails as well as "2". The range is tested on 64 bits
// before narrowing; otherwise 4294967296 would turn into slot 0.
int checked_slot_index(const Json& value) {
  if (!value.is_number_integer()) throw http::HttpError(400, "Invalid slot_index");
  const auto index = value.get<std::int64_t>();
  if (index < 0 || index >= MAX_SLOTS) throw http::HttpError(400, "Invalid slot_index");
  return static_cast<int>(index);
}

Json fx_get_parameters(const Json& query) {
  const int index = checked_slot_index(query.at("slot_index"));
  FXRack& rack = get_fx_rack();
  // Copied out on purpose: the report is a temporary, and a reference into it would dangle after
  // this line.
  const Json slot_state = rack.to_dict()["slots"][index];
  // Asked first so that an empty slot gets a 400; inside the block below, the same problem would
  // come out as a 500.
  if (!slot_state.value("loaded", false)) throw http::HttpError(400, "No FX plugin loaded in this slot.");
  Json parameters;
  try {
    parameters = rack.describe_parameters(index);
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Could not read parameters: ") + e.what());
  }
  return Json{{"success", true},
              {"slot_index", query.at("slot_index")},
              {"plugin_name", slot_state["plugin_name"]},
              {"parameters", std::move(parameters)}};
}

// Known rack errors such as a bad name or value are the request's fault and give 400. The general
// handler has to stay last, or it would catch them first.
Json fx_set_parameter(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  Json result;
  try {
    result = rack.set_parameter(index, body.at("name").get<std::string>(), body.at("value"));
  } catch (const qm::KeyError& e) {
    throw http::HttpError(400, e.what());
  } catch (const qm::ValueError& e) {
    throw http::HttpError(400, e.what());
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Could not set parameter: ") + e.what());
  }
  Json out{{"success", true}};
  // The rack's own fields are laid over the answer, so one called "success" would replace the
  // value set above. The generation is written afterwards and cannot be replaced.
  if (result.is_object())
    for (auto& [key, value] : result.items()) out[key] = value;
  out["editorGeneration"] = rack.editor_generation.load();
  return out;
}

Json fx_verify_parameters(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  std::optional<std::vector<std::string>> names;
  // Anything but a list leaves the names unset, which the rack can tell apart from an empty list.
  if (const Json& n = body.at("names"); n.is_array()) names = n.get<std::vector<std::string>>();
  Json results;
  try {
    results = get_fx_rack().verify_parameters(index, names);
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Verification failed: ") + e.what());
  }
  // Picks two statuses out of the results for convenience; a parameter with another status appears
  // only under "results". Both lists hold copies of the names, so moving the results into the
  // answer does not disturb them.
  std::vector<std::string> verified, no_effect;
  for (auto& [name, status] : results.items()) {
    if (status == "verified") verified.push_back(name);
    if (status == "no_effect") no_effect.push_back(name);
  }
  // Byte order of UTF-8 is code point order.
  std::sort(verified.begin(), verified.end());
  std::sort(no_effect.begin(), no_effect.end());
  return Json{{"success", true},
              {"slot_index", body.at("slot_index")},
              {"results", std::move(results)},
              {"verified", verified},
              {"no_effect", no_effect}};
}

// The warnings come with the request: they are logged before the rack is changed and handed back
// unchanged in the answer. The version and the report are read after the migration.
Json fx_migrate_routing(const Json& body) {
  for (const auto& warning : body.at("warnings"))
    qm::log_raw("[FXRack] routing migration WARNING: " + warning.get<std::string>());
  // The bound updates hold exactly the four fields the rack reads (their
  // defaults filled in), so they are applied where they lie: a copy of a
  // long list cost several times the request.
  FXRack& rack = get_fx_rack();
  std::vector<int> changed = rack.apply_routing_migration(body.at("updates"), body.at("version"));
  return Json{{"success", true},
              {"changed_slots", changed},
              {"version", rack.fx_routing_version.load()},
              {"warnings", body.at("warnings")},
              {"rack", rack.to_dict()}};
}

// The report is taken after pruning, so it already shows the new routing of the changed slots.
Json fx_prune_routing(const Json& body) {
  FXRack& rack = get_fx_rack();
  std::vector<int> changed = rack.prune_routing(body.at("group_ids"));
  return Json{{"success", true}, {"changed_slots", changed}, {"rack", rack.to_dict()}};
}

// "success" and "errors" are judged separately. A plug-in that loads but rejects its saved
// settings gives success with one error text, because only the loaded flag of each named slot
// counts.
Json fx_restore(const Json& body) {
  FXRack& rack = get_fx_rack();
  const Json& saved = body.at("rack_state");
  std::vector<std::string> errors = rack.restore(saved);
  Json report = rack.to_dict();
  // Success means every slot the saved rack names holds its plug-in again.
  bool all_loaded = true;
  // With no saved slots there is nothing that could be missing, and success stays true.
  const Json* saved_slots = saved.is_object() && saved.contains("slots") ? &saved["slots"] : nullptr;
  if (saved_slots && saved_slots->is_array())
    for (std::size_t i = 0; i < std::min<std::size_t>(saved_slots->size(), MAX_SLOTS); ++i)
      if (truthy(model::entry((*saved_slots)[i], "plugin_path")))
        all_loaded = all_loaded && report["slots"][i]["loaded"].get<bool>();
  return Json{{"success", all_loaded}, {"rack", std::move(report)}, {"errors", errors}};
}

// --- rack and slot routes

void say(const std::string& line) { qm::log_raw(line); }

// The fallback covers both a failed query and a thread that was never named.
std::string thread_name() {
  char name[64] = {0};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "thread";
  return name;
}

Json fx_get_rack() { return get_fx_rack().to_dict(); }

// Checks come in order of cost: index, Audio Unit path, path policy, and only then the load
// itself. A path that is not text counts as empty. Each failure after the "enter" line is logged
// with its reason before it is answered.
Json fx_load_slot(const Json& body) {
  const Json& index_value = body.at("slot_index");
  const std::int64_t index = index_value.get<std::int64_t>();
  if (index < 0 || index >= MAX_SLOTS)
    throw http::HttpError(400, "slot_index must be 0\u2013" + std::to_string(MAX_SLOTS - 1));
  const int slot_index = static_cast<int>(index);
  FXRack& rack = get_fx_rack();
  const Json& path_value = body.at("plugin_path");
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
  // Refused before the rack is touched, so the slot keeps its present effect, as the message says.
  if (_is_audio_unit_path(path))
    throw http::HttpError(400, "Audio Unit effects need the native FX host of the app; the rack was left unchanged.");
  say("[FX LOAD] enter");
  say("[FX LOAD] slot=" + std::to_string(slot_index));
  say("[FX LOAD] path='" + path + "'");
  say("[FX LOAD] thread=" + thread_name());
  say("[FX LOAD] reset=False");
  // Returns the error for the caller to throw. The reason goes to the log and the detail to the
  // client; the two may differ, as for a missing file.
  auto fail = [](int status, const std::string& reason, const std::string& detail) -> http::HttpError {
    say("[FX LOAD] failed reason=" + reason);
    return http::HttpError(status, detail);
  };
  // A request may name any file: only an installed plug-in inside the
  // plug-in folders is loaded (a missing one keeps its own answer below).
  if (qm::exists_follow(app::split_plugin_class(path).first)) {
    if (auto reason = restore_refusal(Json(path), false)) {
      const std::string detail = "The plug-in was not loaded: " + *reason;
      throw fail(400, detail, detail);
    }
  }
  try {
    rack.load_slot(slot_index, path);
  } catch (const qm::FileNotFoundError& e) {
    throw fail(400, e.what(), "Plugin file not found: " + path);
  } catch (const qm::ValueError& e) {
    throw fail(400, e.what(), e.what());
  } catch (const qm::RuntimeError& e) {
    const std::string text = e.what();
    const std::string lower = qm::to_lower(text);
    // Recognised by its wording, in lower case: a text with "Main thread" or "reset=False"
    // matches. Rewording those errors where they are thrown would change the answer given here.
    // The log still gets the original text.
    if (lower.find("main thread") != std::string::npos || lower.find("reset=false") != std::string::npos)
      throw fail(400, text, "Failed to load plugin: main-thread reload required");
    throw fail(400, text, text);
  } catch (const std::exception& e) {
    const std::string type = qm::error_type_name(e);
    // An unexpected exception also goes to the error stream with its type, and is answered with
    // 500 instead of 400.
    qm::log_raw("[FX LOAD] " + type + ": " + e.what(), qm::LogStream::Err);
    throw fail(500, e.what(), "Plugin load crashed (" + type + "): " + e.what());
  }
  const Json slot = rack.slot_dict(slot_index);
  // The name may be null in the report, and reading it as text unchecked would throw after a load
  // that worked.
  say("[FX LOAD] done slot=" + std::to_string(slot_index) + " plugin='" +
      (slot["plugin_name"].is_string() ? slot["plugin_name"].get<std::string>() : std::string()) + "'");
  return Json{{"success", true}, {"slot", slot}};
}

Json fx_remove_slot(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  get_fx_rack().remove_slot(index);
  return Json{{"success", true}};
}

// The flag is set first and the slot read afterwards, so the answer carries the new value.
Json fx_bypass_slot(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  rack.set_bypass(index, body.at("bypass").get<bool>());
  return Json{{"success", true}, {"slot", rack.slot_dict(index)}};
}

Json fx_enable_slot(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  rack.set_enabled(index, body.at("enabled").get<bool>());
  return Json{{"success", true}, {"slot", rack.slot_dict(index)}};
}

// An exception becomes an HTTP error, while a window that failed to open is a normal answer with
// success false. A window that was already open counts as success: the rack says opened false and
// already_open true, but gives no "error".
Json fx_open_editor(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  Json opened;
  try {
    opened = rack.open_editor(index);
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, "FX editor failed (" + qm::error_type_name(e) + "): " + e.what());
  }
  // An editor that could not open is no success, though nothing else failed.
  const Json* failed = find_key(opened, "error");
  Json out{{"success", failed == nullptr}};
  // Passes on all the rack said, such as "raised" or "host", next to the success flag.
  for (auto& [key, value] : opened.items()) out[key] = value;
  out["slot"] = rack.slot_dict(index);
  return out;
}

// A partial update: a setting that is missing or null in the request keeps its present value.
Json fx_set_global(const Json& body) {
  FXRack& rack = get_fx_rack();
  // Returns a pointer into the request body, or null when the key is absent or holds null, so
  // false and 0 still count as given.
  auto given = [&body](const char* key) -> const Json* {
    const Json* v = find_key(body, key);
    return v && !v->is_null() ? v : nullptr;
  };
  if (const Json* v = given("enabled")) rack.enabled = v->get<bool>();
  if (const Json* v = given("bypass_all")) rack.bypass_all = v->get<bool>();
  // The same limits as in a restore, applied before narrowing to int: 45000 becomes 30000 and -5
  // becomes 0.
  if (const Json* v = given("tail_ms"))
    rack.tail_ms = static_cast<int>(std::clamp<std::int64_t>(v->get<std::int64_t>(), 0, RESTORE_TAIL_MS_MAX));
  if (const Json* v = given("export_with_fx")) rack.export_with_fx = v->get<bool>();
  // Both gains share one range: 20 becomes 12 and -60 becomes -48. The key is compared by its text
  // through a string view, as comparing the bare pointers would not be reliable.
  for (const char* key : {"output_gain_db", "input_gain_db"}) {
    const Json* v = given(key);
    if (!v) continue;
    const double gain = std::max(-48.0, std::min(12.0, v->get<double>()));
    (std::string_view(key) == "output_gain_db" ? rack.output_gain_db : rack.input_gain_db) = gain;
  }
  return Json{{"success", true}, {"rack", rack.to_dict()}};
}

// The request says "group_id" where the rack's routing says "groupId", so the record is built
// anew. With neither field given, it is type "all" with a null group, and the slot serves all
// sounds.
Json fx_set_routing(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  const Json* type = find_key(body, "type");
  const Json* group = find_key(body, "group_id");
  Json routing{{"type", type ? *type : Json("all")}, {"groupId", group ? *group : Json()}};
  // The answer returns what the rack stored, which need not equal what was sent.
  Json stored = rack.set_routing(index, routing);
  return Json{{"success", true}, {"routing", stored}, {"rack", rack.to_dict()}};
}

}  // namespace

// The flag makes repeated calls harmless: the names are bound on the first call and later ones do
// nothing.
void install_fx_parameter_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    using app::bind_json_route_handler;
    bind_json_route_handler("fx_get_parameters", [](const Json& q, http::Request&) { return fx_get_parameters(q); });
    bind_json_route_handler("fx_set_parameter", [](const Json& p, http::Request&) { return fx_set_parameter(p); });
    bind_json_route_handler("fx_verify_parameters",
                            [](const Json& p, http::Request&) { return fx_verify_parameters(p); });
    bind_json_route_handler("fx_migrate_routing", [](const Json& p, http::Request&) { return fx_migrate_routing(p); });
    bind_json_route_handler("fx_prune_routing", [](const Json& p, http::Request&) { return fx_prune_routing(p); });
    bind_json_route_handler("fx_restore", [](const Json& p, http::Request&) { return fx_restore(p); });
  });
}

// Has a flag of its own, so the two install functions can be called in either order or one without
// the other.
void install_fx_rack_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    using app::bind_json_route_handler;
    bind_json_route_handler("fx_get_rack", [](const Json&, http::Request&) { return fx_get_rack(); });
    bind_json_route_handler("fx_load_slot", [](const Json& p, http::Request&) { return fx_load_slot(p); });
    bind_json_route_handler("fx_remove_slot", [](const Json& p, http::Request&) { return fx_remove_slot(p); });
    bind_json_route_handler("fx_bypass_slot", [](const Json& p, http::Request&) { return fx_bypass_slot(p); });
    bind_json_route_handler("fx_enable_slot", [](const Json& p, http::Request&) { return fx_enable_slot(p); });
    bind_json_route_handler("fx_open_editor", [](const Json& p, http::Request&) { return fx_open_editor(p); });
    bind_json_route_handler("fx_set_global", [](const Json& p, http::Request&) { return fx_set_global(p); });
    bind_json_route_handler("fx_set_routing", [](const Json& p, http::Request&) { return fx_set_routing(p); });
  });
}

}  // namespace qm::plugins
