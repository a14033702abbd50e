#pragma once
// POST /api/fx/native-bake: one source file baked through a chain of engine
// effect slots; only the input gain comes from the FX rack.
#include "common/value.hpp"

namespace qm::api {

// The FX rack's input gain in dB that a bake applies to its source.
double fx_rack_input_gain_db();

// The handler: {"ok": true, "path": <baked file>}; HttpError 400 with the
// validation message, 502 "native FX bake failed: <message>".
Json fx_native_bake(const Json& payload);

// Binds the handler in the route table and lets the export path recognise
// bake results.
void install_fx_native_bake_route();

}  // namespace qm::api
