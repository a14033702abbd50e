/*
 * Keeps the blacklist and the category overrides in the shared registry maps and mirrors them to
 * disk. A setter edits the map in memory, writes the file, and puts the old member back if the
 * write throws; the loaders fill the maps from disk and turn unusable input into an empty map. Two
 * locks are used: reg.lock guards the maps for short spans, while reg.write_lock spans a whole
 * file write. Where both are held, write_lock is taken first, because the snapshot callbacks take
 * reg.lock inside the write.
 */
#include "plugins/catalogue/registry/registry_files.hpp"

#include <filesystem>
#include <mutex>

#include "app/storage/allowed_roots.hpp"
#include "app/app_state.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// A missing file, malformed JSON and a top level that is not an object (such as []) all give
// nullopt, so a loader can go on to its fallback.
std::optional<Json> read_object(const std::string& path) {
  try {
    Json value = parse_json(read_file(path));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// `map` with `key` set to `value` (or removed) at position `index`.
Json placed(const Json& map, const std::string& key, const std::optional<Json>& value, std::size_t index) {
  Json out = Json::object();
  std::size_t i = 0;
  // Without a value nothing is left to insert, and the loop just copies every member but the key.
  bool done = !value.has_value();
  for (const auto& [k, v] : map.items()) {
    // The key's present entry is skipped uncounted, so index refers to the map without it. With
    // {a, c}, key b and index 1, a is copied, then b goes in ahead of c.
    if (k == key) continue;
    if (!done && i == index) {
      out[key] = *value;
      done = true;
    }
    out[k] = v;
    ++i;
  }
  // Reached with a value still waiting when index lies at or past the end; the member is then
  // appended.
  if (!done) out[key] = *value;
  return out;
}

// Changes one member of a registry map and writes the map; undoes the change
// when the write fails (unless another change of that member came since).
void change_and_save(Json app::PluginRegistryState::*member, const std::string& key, const std::optional<Json>& value,
                     const std::string& file) {
  auto& reg = app::plugin_registry();
  std::optional<Json> old;
  std::size_t old_index = 0;
  {
    // This scope ends before the write starts, since the snapshot callback below takes the same
    // lock.
    std::lock_guard lock(reg.lock);
    Json& map = reg.*member;
    std::size_t i = 0;
    for (const auto& [k, v] : map.items()) {
      if (k == key) {
        old = v;
        // The position is kept along with the value so that an undo restores the order of the
        // entries too.
        old_index = i;
        break;
      }
      ++i;
    }
    if (value) {
      map[key] = *value;
    } else {
      map.erase(key);
    }
  }
  try {
    write_plugin_state_json(
        file,
        [&] {
          std::lock_guard lock(reg.lock);
          return reg.*member;
        },
        2);
  } catch (...) {
    std::lock_guard lock(reg.lock);
    Json& map = reg.*member;
    const Json* now = find_key(map, key);
    // After a set, the entry must still equal the value written here; after a removal, it must
    // still be absent. Otherwise a later change owns the member, and it is left alone.
    const bool unchanged = value ? (now != nullptr && *now == *value) : now == nullptr;
    // When there was no entry before, old is empty and placed() removes the key again.
    if (unchanged) map = placed(map, key, old, old ? old_index : 0);
    throw;
  }
}

}  // namespace

std::pair<std::string, std::string> blacklist_files() { return app::state_file(BLACKLIST_FILE_NAME); }
std::string category_overrides_file() { return app::state_file(CATEGORY_OVERRIDES_FILE_NAME).first; }

void write_plugin_state_json(const std::string& path, const std::function<Json()>& snapshot, int indent) {
  auto& reg = app::plugin_registry();
  // Enter without holding reg.lock: the snapshot callbacks used here lock it themselves.
  std::lock_guard lock(reg.write_lock);
  JsonFormat format = json_format(JsonStyle::File);
  format.indent = indent;
  const std::string text = to_json_text(snapshot(), format);
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) throw OSError(os_error_message(ec.value(), target.parent_path()), ec.value());
  atomic_write(target, text);
}

void load_blacklist() {
  auto [current, legacy] = blacklist_files();
  // A backend killed while it replaced a registry file or the scan cache
  // left its temporary in the application-data folder.
  sweep_stale_temporaries(fs::path(current).parent_path());
  Json loaded = Json::object();
  bool from_legacy = false;
  // The legacy file is consulted also when the current one exists but cannot be used, not just
  // when it is missing.
  if (auto value = read_object(current)) {
    loaded = std::move(*value);
  } else if (auto old = read_object(legacy)) {
    loaded = std::move(*old);
    from_legacy = true;
  }
  // A hand-edited entry that is not a record would break every listing.
  Json kept = Json::object();
  std::size_t dropped = 0;
  for (const auto& [path, entry] : loaded.items()) {
    if (entry.is_object()) {
      kept[path] = entry;
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    log_line("BLACKLIST", "dropped " + std::to_string(dropped) + " blacklist entries that are not records");
  }
  {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    reg.blacklist = std::move(kept);
  }
  // The copy comes after the map is filled and its lock released, because save_blacklist writes
  // the map itself. Dropped entries therefore do not reach the new file, and a failed copy leaves
  // the loaded map in use.
  if (from_legacy) {
    try {
      save_blacklist();
    } catch (const std::exception& e) {
      log_line("BLACKLIST", std::string("could not copy the legacy blacklist: ") + e.what());
    }
  }
}

void load_category_overrides() {
  Json kept = Json::object();
  if (auto value = read_object(category_overrides_file())) {
    for (const auto& [path, category] : value->items()) {
      // Any other value is skipped without a log line.
      if (category == "instrument" || category == "effect") kept[path] = category;
    }
  }
  auto& reg = app::plugin_registry();
  std::lock_guard lock(reg.lock);
  reg.category_overrides = std::move(kept);
}

void save_blacklist() {
  write_plugin_state_json(
      blacklist_files().first, [] { return blacklist_snapshot(); }, 2);
}

void set_blacklist_entry(const std::string& path, const std::optional<Json>& entry) {
  change_and_save(&app::PluginRegistryState::blacklist, path, entry, blacklist_files().first);
}

// Pass "instrument" or "effect": the text is stored unchecked, and load_category_overrides keeps
// no other value at the next start.
void set_category_override(const std::string& path, const std::optional<std::string>& category) {
  std::optional<Json> value;
  if (category) value = Json(*category);
  change_and_save(&app::PluginRegistryState::category_overrides, path, value, category_overrides_file());
}

Json blacklist_snapshot() {
  auto& reg = app::plugin_registry();
  std::lock_guard lock(reg.lock);
  return reg.blacklist;
}

Json category_overrides_snapshot() {
  auto& reg = app::plugin_registry();
  std::lock_guard lock(reg.lock);
  return reg.category_overrides;
}

}  // namespace qm::plugins
