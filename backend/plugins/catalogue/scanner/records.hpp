#pragma once
// The plug-in record of the scan and the small rules every step shares:
// required keys, the name key and the stem of a file name.
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::plugins {

// One record per loadable plug-in; keys in the order the walk creates them:
// name, path, type, manufacturer, then the keys of later steps.
using PluginRecord = Json;
using PluginList = std::vector<PluginRecord>;

inline constexpr std::string_view OTHER_UNKNOWN = "Other / Unknown";
inline constexpr std::string_view PLUGIN_CLASS_MARKER = "|class=";

// The text of a required key; KeyError naming the key when it is missing.
// A value that is not text is shown in its text form.
std::string required_text(const PluginRecord& record, std::string_view key);
// The text of `key`, or "" when missing or null.
std::string text_or_empty(const PluginRecord& record, std::string_view key);
// The name lower-cased, then trimmed: equal keys are one product.
std::string name_key(const std::string& name);
// A file or folder name less its last extension; leading dots are no extension.
std::string strip_extension(std::string_view name);
// The text after the last "/".
std::string last_path_component(std::string_view path);
// Whether `text` ends with `suffix`.
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace qm::plugins
