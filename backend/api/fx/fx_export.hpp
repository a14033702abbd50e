#pragma once
// Project regions rendered through the FX rack into new WAV files with
// sampler metadata, in "Processed Samples" of the project's output folder.
#include "common/value.hpp"

namespace qm::api {

// The body of POST /api/fx/export-processed, validated by its model.
// HttpError 400 when no slot of the rack is live or the output folder is
// unusable; every failure of one region lands in the reply's `errors`.
Json fx_export_processed(const Json& payload);
// The same, taking the body over: its region records are let go of as soon
// as the few fields the render reads are taken from them.
Json fx_export_processed(Json&& payload);

void install_fx_export_route();

}  // namespace qm::api
