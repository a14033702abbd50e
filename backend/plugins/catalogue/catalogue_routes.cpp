/*
 * Answers the plug-in catalogue's requests: listing, rescanning, search folders, the blacklist,
 * category overrides and the default output folders. A list request takes the scan's records,
 * joins them with the stored overrides and blacklist in served_plugin_list, and then passes each
 * through blacklist_unhostable, which relies on the fields that join has written. The requests
 * that change something write to the stores, and the next list picks the change up from there.
 * install_catalogue_routes binds the handlers by name and hands the start-up code its loaders.
 */
#include "plugins/catalogue/catalogue_routes.hpp"

#include <map>
#include <mutex>
#include <set>

#include "app/app_assembly.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/documents.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/arch_cache.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "plugins/catalogue/scanner/host_marks.hpp"
#include "plugins/catalogue/scanner/scan_cache.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"

namespace qm::plugins {

namespace {

// Only an explicit boolean false counts; a record with no "supported" key, or with a value of
// another type, is treated as supported.
bool is_unsupported(const PluginRecord& p) {
  const Json* v = find_key(p, "supported");
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

bool is_kontakt_audio_unit(const PluginRecord& p) {
  return to_lower(text_or_empty(p, "name")).find("kontakt") != std::string::npos &&
         ends_with(to_lower(text_or_empty(p, "path")), ".component");
}

// A stored value is returned as it is, whatever its JSON type; only an absent or null one becomes
// "".
Json entry_text(const Json& entry, std::string_view key) {
  const Json* v = find_key(entry, key);
  if (v == nullptr || v->is_null()) return "";
  return *v;
}

// The served list, answered for both list routes; a failure is a 500 with
// its own message.
Json serve(bool rescan) {
  PluginList served;
  try {
    served = served_plugin_list(get_installed_plugins(rescan));
    for (auto& p : served) blacklist_unhostable(p);
  } catch (const http::HttpError&) {
    // Passed on untouched so that the error keeps its own status and is not rewrapped as a general
    // fault.
    throw;
  } catch (const std::exception& e) {
    throw http::fault_answer(e.what(), e);
  }
  Json answer = Json::object();
  answer["plugins"] = Json(served);
  // Counts all records served, including blacklisted ones and those that exist only in the
  // blacklist.
  if (rescan) answer["count"] = served.size();
  return answer;
}

std::string payload_text(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

PluginList served_plugin_list(PluginList scanned) {
  PluginList kept;
  for (auto& p : scanned) {
    if (!is_kontakt_audio_unit(p)) kept.push_back(std::move(p));
  }
  // The scan names a bundle of one class by its class; a VST2 build is named
  // by its file: the twin is found by either name.
  TwinIndex servable;
  for (const auto& p : kept) {
    if (!is_unsupported(p)) servable.add(p);
  }
  // Runs parallel to `kept` by position; a pair left empty means no servable twin was found, and
  // is served as an empty alternative_path and alternative_type. The strings are copies, so the
  // edits and push_backs below cannot disturb them.
  std::vector<std::pair<std::string, std::string>> twins(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!is_unsupported(kept[i])) continue;
    if (const PluginRecord* twin = servable.find(kept[i]))
      twins[i] = {required_text(*twin, "path"), required_text(*twin, "type")};
  }
  // Read once before the loop, so that all records are judged against the same overrides and
  // blacklist.
  const Json overrides = category_overrides_snapshot();
  const Json blacklist = blacklist_snapshot();
  std::set<std::string> scanned_paths;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    PluginRecord& p = kept[i];
    if (is_unsupported(p)) {
      p["alternative_path"] = twins[i].first;
      p["alternative_type"] = twins[i].second;
    }
    const std::string path = required_text(p, "path");
    scanned_paths.insert(path);
    const Json* override_value = find_key(overrides, path);
    const std::string override_text =
        override_value != nullptr && override_value->is_string() ? override_value->get<std::string>() : "";
    const Json* category = find_key(p, "category");
    // Must be taken before the override replaces "category", or the scan's own verdict would be
    // lost. With "effect" scanned and "instrument" overridden, category_auto is "effect" while
    // category_override and category are "instrument".
    p["category_auto"] = category != nullptr && truthy(*category) ? *category : Json("unknown");
    p["category_override"] = override_text;
    if (!override_text.empty()) p["category"] = override_text;
    const Json* entry = find_key(blacklist, path);
    // The presence of the path decides, so an entry with an empty error still blacklists the
    // plug-in.
    p["blacklisted"] = entry != nullptr;
    p["blacklist_error"] = entry != nullptr ? entry_text(*entry, "error") : Json("");
  }
  // Blacklist entries with no record in the list are added as minimal records, so that the user
  // can still see them and take them off the blacklist. They carry no "supported" field, so
  // blacklist_unhostable leaves them alone.
  for (const auto& [path, entry] : blacklist.items()) {
    if (scanned_paths.count(path) != 0) continue;
    Json orphan = Json::object();
    orphan["path"] = path;
    // The file name stands in only when the entry has no "name" key; a name stored as "" stays
    // empty.
    orphan["name"] = find_key(entry, "name") != nullptr ? entry_text(entry, "name") : Json(last_path_component(path));
    orphan["type"] = entry_text(entry, "type");
    orphan["manufacturer"] = entry_text(entry, "manufacturer");
    orphan["blacklisted"] = true;
    orphan["blacklist_error"] = entry_text(entry, "error");
    kept.push_back(std::move(orphan));
  }
  return kept;
}

// Marks the record in the answer only; the stored blacklist is not written. A record that is
// already blacklisted keeps its stored error and does not get "unhostable_format".
void blacklist_unhostable(PluginRecord& p) {
  const Json* blacklisted = find_key(p, "blacklisted");
  if (!is_unsupported(p) || (blacklisted != nullptr && *blacklisted == true)) return;
  p["blacklisted"] = true;
  std::string fmt = text_or_empty(p, "type");
  if (fmt.empty()) fmt = "this format";
  fmt = to_upper(fmt);
  const std::string twin = text_or_empty(p, "alternative_path");
  const std::string reason = text_or_empty(p, "unsupported_reason");
  std::string error;
  // For these two formats the general sentence below would not explain the refusal, so the scan's
  // own reason is preferred. A "vst2" record with a twin at /p/A.vst3 takes the other branch:
  // "VST2 cannot be hosted: ..." followed by "Use the VST3/AU build instead: /p/A.vst3".
  if ((fmt == "VST3" || fmt == "AU") && !reason.empty()) {
    error = reason;
  } else {
    error = fmt + " cannot be hosted: the audio engine loads VST3 and Audio Unit only.";
    if (!twin.empty()) error += " Use the VST3/AU build instead: " + twin;
  }
  p["blacklist_error"] = error;
  p["unhostable_format"] = true;
  p["unsupported_reason"] = reason.empty() ? error : reason;
}

Json list_plugins() { return serve(false); }

Json force_rescan() {
  invalidate_cache();
  {
    auto& reg = app::plugin_registry();
    // Held for this block only, so the lock is released before the rescan starts.
    std::lock_guard lock(reg.lock);
    reg.arch_cmd_cache = Json::object();
  }
  return serve(true);
}

// The list as stored, absent folders included, so that a caller that changes
// it and posts it back (the POST replaces the whole list) keeps a folder on a
// drive that is not mounted now; `folders` says which of them exist now.
Json get_plugin_paths() {
  Json paths = Json::array();
  Json folders = Json::array();
  for (const auto& folder : stored_search_paths()) {
    paths.push_back(folder.path);
    folders.push_back(Json{{"path", folder.path}, {"exists", folder.exists}});
  }
  return Json{{"paths", paths}, {"folders", folders}};
}

Json save_plugin_paths(const Json& payload) {
  const Json& paths = payload.at("paths");
  std::vector<std::string> list;
  for (const auto& p : paths) list.push_back(p.get<std::string>());
  // All folders are checked before anything is saved, so one refused folder leaves the stored list
  // as it was.
  for (const auto& p : list) {
    if (auto refusal = search_path_refusal(p)) throw http::HttpError(400, *refusal);
  }
  try {
    save_custom_search_paths(list);
  } catch (const std::exception& e) {
    throw http::fault_answer(std::string("Could not save plug-in search paths: ") + e.what(), e);
  }
  // Reached only after a successful save; the cached scan belongs to the previous folders.
  invalidate_cache();
  return Json{{"status", "success"}, {"paths", paths}};
}

Json get_default_output_dir() {
  Json tree = app::ensure_documents_tree();
  const std::string projects = tree.at("Projects").get<std::string>();
  Json answer = Json::object();
  answer["output_dir"] = projects;
  answer["projects_dir"] = projects;
  answer["output_files_dir"] = tree.at("Output");
  answer["drum_presets_dir"] = tree.at("DrumPresets");
  const std::string legacy = app::legacy_documents_root();
  // Compared after real_path, so that two spellings of the same folder do not report a separate
  // legacy one.
  if (!legacy.empty() && real_path(legacy) != real_path(projects)) answer["legacy_output_dir"] = legacy;
  return answer;
}

Json add_to_blacklist(const Json& payload) {
  Json entry = Json::object();
  // Only these four fields are stored; one that is absent or not a string is saved as "", and
  // other payload keys are dropped.
  for (const char* key : {"name", "type", "manufacturer", "error"}) entry[key] = payload_text(payload, key);
  try {
    set_blacklist_entry(payload_text(payload, "path"), entry);
  } catch (const OSError& e) {
    throw http::fault_answer(std::string("Could not save the plug-in blacklist: ") + e.what(), e);
  }
  return Json{{"status", "ok"}};
}

Json remove_from_blacklist(const Json& query) {
  try {
    // Passing nullopt in place of an entry removes the path from the blacklist.
    set_blacklist_entry(payload_text(query, "path"), std::nullopt);
  } catch (const OSError& e) {
    throw http::fault_answer(std::string("Could not save the plug-in blacklist: ") + e.what(), e);
  }
  return Json{{"status", "ok"}};
}

Json set_plugin_category(const Json& payload) {
  const std::string path = payload_text(payload, "path");
  const std::string category = payload_text(payload, "category");
  if (path.empty() || (category != "instrument" && category != "effect" && category != "auto")) {
    throw http::HttpError(400, "category must be instrument, effect or auto");
  }
  try {
    // "auto" is not stored as a category: it clears the override, and the list then shows the
    // scanned category again.
    set_category_override(path, category == "auto" ? std::nullopt : std::optional<std::string>(category));
  } catch (const OSError& e) {
    throw http::fault_answer(std::string("Could not save the category overrides: ") + e.what(), e);
  }
  return Json{{"status", "ok"}};
}

void install_catalogue_routes() {
  // Repeated calls bind nothing twice; if the first attempt throws, call_once lets a later call
  // try again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Starts from the services already set and replaces five of them, so that those set by other
    // modules survive.
    app::ModuleStartupServices services = app::module_startup_services();
    services.warm_plugin_scan = [] { get_installed_plugins(); };
    services.load_blacklist = load_blacklist;
    services.load_category_overrides = load_category_overrides;
    services.drop_failures_from_other_hosts = drop_failures_from_other_hosts;
    services.load_arch_disk_cache = load_arch_disk_cache;
    app::set_module_startup_services(std::move(services));

    using app::bind_json_route_handler;
    bind_json_route_handler("list_plugins", [](const Json&, http::Request&) { return list_plugins(); });
    bind_json_route_handler("force_rescan", [](const Json&, http::Request&) { return force_rescan(); });
    bind_json_route_handler("get_plugin_paths", [](const Json&, http::Request&) { return get_plugin_paths(); });
    bind_json_route_handler("get_default_output_dir",
                            [](const Json&, http::Request&) { return get_default_output_dir(); });
    bind_json_route_handler("save_plugin_paths", [](const Json& p, http::Request&) { return save_plugin_paths(p); });
    bind_json_route_handler("add_to_blacklist", [](const Json& p, http::Request&) { return add_to_blacklist(p); });
    bind_json_route_handler("remove_from_blacklist",
                            [](const Json& q, http::Request&) { return remove_from_blacklist(q); });
    bind_json_route_handler("set_plugin_category",
                            [](const Json& p, http::Request&) { return set_plugin_category(p); });
  });
}

}  // namespace qm::plugins
