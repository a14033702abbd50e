#pragma once
// The import routes of the development-only formats (Corvane map/pack pairs,
// Roland EXZ and RD expansions, NSMP3). Their readers are not part of this
// build: the gated routes answer 404 "Not found" and an RD expansion load
// fails with the readers' refusal, with nothing written.
#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

// POST /api/corvane/load (CorvaneLoadPayload).
Json load_corvane_endpoint(const Json& payload);
// POST /api/roland/tones (RolandTonesPayload).
Json roland_tones_endpoint(const Json& payload);
// POST /api/roland/load (RolandLoadPayload); also the project loader's
// branch for .exz and .bin files.
Json load_roland_endpoint(const Json& payload);
// POST /api/roland/load-upload: the expansion as the raw body, with
// X-Filename, X-Session-Id, X-Output-Dir and X-Tone-Index.
Json load_roland_upload_endpoint(http::Request& request);
// POST /api/nsmp3/load (Nsmp3LoadPayload); also the project loader's
// branch for .nsmp3 files.
Json load_nsmp3_endpoint(const Json& payload);
// POST /api/nsmp3/load-upload: the file as the raw body, with X-Filename,
// X-Session-Id and X-Output-Dir.
Json load_nsmp3_upload_endpoint(http::Request& request);

void install_dev_import_routes();

}  // namespace qm::api
