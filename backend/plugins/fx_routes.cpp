/*
 * Answers requests about the effect rack: reading, setting and verifying a slot's parameters,
 * migrating and pruning routing, and restoring a saved rack. Each handler takes the request's
 * JSON, calls the shared rack from get_fx_rack() and builds a JSON reply. Handlers that take a
 * slot check the index before they touch the rack. Rack errors are sorted into 400 and 500 only in
 * the parameter handlers; the routing and restore handlers let exceptions pass to their caller.
 * The handlers become reachable once the install function has bound them by name.
 */
#include "plugins/fx_routes.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "app/app_routes.hpp"
#include "app/http_core.hpp"
#include "common/errors.hpp"
#include "plugins/fx_rack.hpp"

namespace qm::plugins {

namespace {

// Accepts JSON integers only, so 1.0 and "1" are refused like an index out of range.
int checked_slot_index(const Json& value) {
  if (!value.is_number_integer()) throw http::HttpError(400, "Invalid slot_index");
  const auto index = value.get<std::int64_t>();
  // The range is checked at 64 bits, before the cast: 4294967296 would otherwise narrow to 0 and
  // address the first slot.
  if (index < 0 || index >= MAX_SLOTS) throw http::HttpError(400, "Invalid slot_index");
  return static_cast<int>(index);
}

Json fx_get_parameters(const Json& query) {
  const int index = checked_slot_index(query.at("slot_index"));
  FXRack& rack = get_fx_rack();
  // Copied out of a temporary snapshot, so the loaded flag and the plug-in name in the reply come
  // from the same moment.
  const Json slot_state = rack.to_dict()["slots"][index];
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

Json fx_set_parameter(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  FXRack& rack = get_fx_rack();
  Json result;
  try {
    result = rack.set_parameter(index, body.at("name").get<std::string>(), body.at("value"));
  } catch (const qm::KeyError& e) {
    // Errors of these three kinds are answered 400 with their own text; anything else becomes a
    // 500 with a prefix.
    throw http::HttpError(400, e.what());
  } catch (const qm::ValueError& e) {
    throw http::HttpError(400, e.what());
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Could not set parameter: ") + e.what());
  }
  Json out{{"success", true}};
  if (result.is_object())
    for (auto& [key, value] : result.items()) out[key] = value;
  // Written after the merge, so a key of the same name in the rack's result cannot replace the
  // generation.
  out["editorGeneration"] = rack.editor_generation.load();
  return out;
}

Json fx_verify_parameters(const Json& body) {
  const int index = checked_slot_index(body.at("slot_index"));
  // Stays unset when the request's names are not an array, which the rack can tell apart from an
  // empty list.
  std::optional<std::vector<std::string>> names;
  if (const Json& n = body.at("names"); n.is_array()) names = n.get<std::vector<std::string>>();
  Json results;
  try {
    results = get_fx_rack().verify_parameters(index, names);
  } catch (const qm::RuntimeError& e) {
    throw http::HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Verification failed: ") + e.what());
  }
  std::vector<std::string> verified, no_effect;
  for (auto& [name, status] : results.items()) {
    // Any other status appears in "results" alone, so the two lists need not cover each name.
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

Json fx_migrate_routing(const Json& body) {
  for (const auto& warning : body.at("warnings"))
    std::cout << "[FXRack] routing migration WARNING: " << warning.get<std::string>() << std::endl;
  // The list is rebuilt with just these four fields, before the rack is called, so an entry that
  // cannot be read leaves the routing unchanged.
  Json updates = Json::array();
  for (const auto& entry : body.at("updates"))
    updates.push_back(Json{{"slot_index", entry.at("slot_index")},
                           {"type", entry.at("type")},
                           {"group_id", entry.at("group_id")},
                           {"reason", entry.at("reason")}});
  FXRack& rack = get_fx_rack();
  std::vector<int> changed = rack.apply_routing_migration(updates, body.at("version"));
  return Json{{"success", true},
              {"changed_slots", changed},
              {"version", rack.fx_routing_version.load()},
              {"warnings", body.at("warnings")},
              {"rack", rack.to_dict()}};
}

Json fx_prune_routing(const Json& body) {
  FXRack& rack = get_fx_rack();
  std::vector<int> changed = rack.prune_routing(body.at("group_ids"));
  return Json{{"success", true}, {"changed_slots", changed}, {"rack", rack.to_dict()}};
}

Json fx_restore(const Json& body) {
  FXRack& rack = get_fx_rack();
  std::vector<std::string> errors = rack.restore(body.at("rack_state"));
  // Success stays true when some slots failed; the caller learns of them from "errors".
  return Json{{"success", true}, {"rack", rack.to_dict()}, {"errors", errors}};
}

}  // namespace

void install_fx_parameter_routes() {
  static std::once_flag once;
  // Later calls do nothing. If a binding throws, the flag stays unset and the next call runs the
  // whole list again.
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

}  // namespace qm::plugins
