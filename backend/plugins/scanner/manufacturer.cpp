#include "plugins/scanner/manufacturer.hpp"

#include "common/text.hpp"
#include "plugins/scanner/records.hpp"

namespace qm::plugins {

// Makers are named once the metadata readers exist; until then every
// plug-in is listed under the fallback.
std::string get_plugin_manufacturer(const std::string&) { return std::string(OTHER_UNKNOWN); }

std::string normalise_manufacturer(const std::string& raw) {
  std::string clean = strip(raw);
  return clean.empty() ? std::string(OTHER_UNKNOWN) : clean;
}

std::optional<std::string> mfg_from_directory_structure(const std::string&) { return std::nullopt; }

}  // namespace qm::plugins
