#pragma once
// POST /api/project/export-sfz-drumkit: the front-end's drum layers built
// into a kit, validated, and written as one SFZ drum-kit bundle folder.
#include "common/value.hpp"

namespace qm::api {

// The handler, on the bound ExportSfzDrumKitPayload (inside the
// "SFZ DRUM KIT" export pass). HttpError 400 for refusals, 500 otherwise.
Json export_project_sfz_drumkit(const Json& payload);
// The same on a payload the route was handed: its layers and regions are
// taken, not copied.
Json export_project_sfz_drumkit(Json&& payload);

// Binds the handler to its route.
void install_sfz_drumkit_route();

}  // namespace qm::api
