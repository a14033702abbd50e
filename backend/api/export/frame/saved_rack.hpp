#pragma once
// Restoring the effect rack saved with a project (an SFZ sidecar, a project
// package). A project may come from anywhere, so it can only name plug-ins
// the user already has: a slot whose plug-in is not in the scanned
// catalogue, is blacklisted, or lies inside the project's own folders is
// not loaded and is reported instead.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

// Why the plug-in at `path` may not be loaded from a saved project (in the
// words after "not loaded, "), or nothing when it may. Bound at start-up to
// the plug-in catalogue; until then every plug-in is refused.
using SavedPluginVetting = std::function<std::optional<std::string>(const std::string& path)>;
void set_saved_plugin_vetting(SavedPluginVetting vetting);

struct SavedRackResult {
  Json fx_rack;    // the rack's state after the restore
  Json fx_errors;  // texts of the slots that did not come back
};

// Restores `data` (when it is present and not empty) into the process-wide
// rack after vetting each slot's plug-in; a plug-in inside one of
// `project_folders` is refused too. A failing restore is answered as its
// error text alone. Throws only when the rack's state cannot be read.
SavedRackResult restore_saved_rack(const Json* data, const std::vector<std::string>& project_folders);

}  // namespace qm::api
