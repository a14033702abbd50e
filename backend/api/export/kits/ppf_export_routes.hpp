#pragma once
// The Yamaha PPF export routes: the instrument as a voice pack of one voice
// (POST /api/project/export-ppf), the user's drum template installed once
// (POST /api/export/ppf-drum-template), and the drum layers as a pack of
// one DRUM_KIT voice (POST /api/project/export-ppf-drumkit).
#include <filesystem>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The handlers, on their bound request records. The two exports run inside
// their export passes ("PPF", "PPF DRUM KIT"); the installation has none.
// HttpError 400/409/422 for refusals, 500 for other failures.
Json export_project_ppf(const Json& payload);
// The same on a request it is handed: its region records become the
// voice's own instead of being copied.
Json export_project_ppf(Json&& payload);
Json install_ppf_drum_template(const Json& payload);
Json export_project_ppf_drumkit(const Json& payload);
// The same on a payload the route was handed: once the frame's checks are
// done the kit's records are taken from it, not copied.
Json export_project_ppf_drumkit(Json&& payload);

// Binds the three handlers to their routes.
void install_ppf_export_routes();

// A pack a request names, resolved (links followed), when it exists and lies
// inside an allowed root; nullopt otherwise. A pack's voice data goes into
// what the export writes, so a pack outside them is never read.
std::optional<std::filesystem::path> pack_inside_allowed_roots(const std::string& path);

}  // namespace qm::api
