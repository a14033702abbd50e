/*
 * Reads text out of the scan's JSON records and cuts names and paths by plain string rules,
 * without touching the file system.
 */
#include "plugins/catalogue/scanner/records.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace qm::plugins {

// A key that is present but null does not throw: its text form is returned, where text_or_empty
// gives "".
std::string required_text(const PluginRecord& record, std::string_view key) {
  const Json* value = find_key(record, key);
  if (value == nullptr) throw KeyError(quoted(key));
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

std::string text_or_empty(const PluginRecord& record, std::string_view key) {
  const Json* value = find_key(record, key);
  if (value == nullptr || value->is_null()) return "";
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

std::string name_key(const std::string& name) { return strip(to_lower(name)); }

std::string strip_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  // ".hidden" and "..x" have no extension: nothing but dots before the dot.
  if (name.find_first_not_of('.') >= dot) return std::string(name);
  // Cuts at the last dot alone: "Synth.v2.vst3" becomes "Synth.v2".
  return std::string(name.substr(0, dot));
}

std::string last_path_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The size test comes first because the subtraction would wrap for a suffix longer than the text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace qm::plugins
