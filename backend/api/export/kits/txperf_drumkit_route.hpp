#pragma once
// POST /api/project/export-txperf-drumkit: the front-end's drum layers built
// into a TX16Wx drum model, validated, and written as one performance
// bundle folder with effects rendered into temporary copies of the samples.
#include "common/value.hpp"

namespace qm::api {

// The handler, on the bound ExportTxperfDrumKitPayload (inside the
// "TXPERF DRUM KIT" export pass). HttpError 400/409 for refusals, 500
// otherwise.
Json export_project_txperf_drumkit(const Json& payload);
// The same on a payload handed over: its layers and regions are taken, not
// copied.
Json export_project_txperf_drumkit(Json&& payload);

// Binds the handler to its route.
void install_txperf_drumkit_route();

}  // namespace qm::api
