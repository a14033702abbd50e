#pragma once
// Medeli keyboard files by path (POST /api/medeli/load): a voice (.voi) as
// one instrument whose layers follow the voice's layer numbers, or a drum kit
// (.kit) with one layer and one drum-key assignment per MIDI key. The reader
// keeps the extracted WAV files in its own content-addressed sample store.
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated MedeliLoadPayload, read once.
struct MedeliLoadRequest {
  std::string medeli_path;  // used exactly as sent
  static MedeliLoadRequest from_json(const Json& payload);
};

// The kit's grouping: mode "drums", the one DRUM_KIT instrument (a layer and
// an assignment per key, ascending) and the file-declared drum-kit verdict.
// Sets every region's layerIndex to its key's layer.
Json medeli_kit_payload(const std::string& name, Json& regions);

// 404 "MEDELI file not found: <path>"; 422 "Not a MEDELI .voi or .kit:
// <file name>" for another extension; the file's folder allowed; 422 "Not
// a readable MEDELI file: <error>" for malformed content, 500 "Failed to
// read MEDELI file: <error>" for any other failure of the reader; 422 when
// it gave no region; else the editor's reply.
Json load_medeli_endpoint(const MedeliLoadRequest& request);

void install_medeli_routes();

}  // namespace qm::api
