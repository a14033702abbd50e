#pragma once
// The plug-in registry files: the blacklist and the category overrides,
// held in app_state's plugin_registry() maps, and the one writer through
// which every registry file is replaced.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::plugins {

inline constexpr std::string_view BLACKLIST_FILE_NAME = "plugin_blacklist.json";
inline constexpr std::string_view CATEGORY_OVERRIDES_FILE_NAME = "plugin_category_overrides.json";

// (application-data copy, legacy copy beside the program).
std::pair<std::string, std::string> blacklist_files();
std::string category_overrides_file();

// Replaces `path` atomically with the JSON object that `snapshot` answers,
// `indent` blanks per level, ASCII escapes, no final newline. `snapshot` is
// taken while the registry write lock is held, so the file of the write
// that finishes last holds the newest map. Creates the folder. Throws
// OSError; the file keeps its old content then.
void write_plugin_state_json(const std::string& path, const std::function<Json()>& snapshot, int indent);

// Start-up loads; they never fail. The blacklist load also removes the
// temporaries that a killed writer left in the application-data folder.
void load_blacklist();
void load_category_overrides();
// Writes the blacklist map; throws OSError.
void save_blacklist();

// Sets (or, with nullopt, removes) the entry of `path` and saves the map.
// When the file cannot be written the change is undone and OSError thrown.
void set_blacklist_entry(const std::string& path, const std::optional<Json>& entry);
void set_category_override(const std::string& path, const std::optional<std::string>& category);

// Copies of the maps, taken under the registry lock.
Json blacklist_snapshot();
Json category_overrides_snapshot();

}  // namespace qm::plugins
