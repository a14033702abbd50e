#pragma once
// POST /api/nki/load and the Kontakt branch of GET /api/project/load: the
// Kontakt reader over a file on the local disk, its folders allowed and an
// unusable result refused with the reader's reason.
#include "common/value.hpp"

namespace qm::api {

// 404 when nothing exists at nki_path, 500 when the reader cannot read it,
// 422 from the result guard; else the reader's result with map modes.
Json load_nki_endpoint(const Json& payload);

void install_kontakt_routes();

}  // namespace qm::api
