#pragma once
// Import by path: the front-end names a bank (SoundFont 2, GIG) on disk, the route extracts its
// samples into the private folder chosen by the bank's content and answers
// the regions, layers and instruments to load.
#include "app/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

// POST /api/sf2/load with a validated SF2LoadPayload. HttpError 404 for a
// path to nothing, 500 for a file that cannot be identified or parsed, 422
// for a bank without a playable region.
Json load_sf2_endpoint(const Json& payload);

// POST /api/gig/load with a validated GigLoadPayload: the same road, with
// the GIG reader, its texts and its reply keys ("format", "gig_path").
Json load_gig_endpoint(const Json& payload);

// POST /api/sf2/load-upload and /api/gig/load-upload: the bank as the raw
// request body (named by X-Filename), staged, read into the private folder
// of its digest, and the staged file removed on every way out.
Json load_sf2_upload_endpoint(http::Request& request);
Json load_gig_upload_endpoint(http::Request& request);

// Binds the import routes' handlers by name.
void install_import_routes();

}  // namespace qm::api
