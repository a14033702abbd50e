#pragma once
// Four small sample routes: saving a WAV capture sent as base64, naming a
// sample's pitch, tilting region volumes per octave, and a pitch-shifted copy.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

struct CaptureSaveRequest {
  std::string output_dir;
  std::string project_name = "Instrument";
  std::string filename;
  std::int64_t sample_rate = 48000;
  std::int64_t channels = 2;
  std::string wav_base64;
  Json region = Json::object();

  static CaptureSaveRequest from_json(const Json& payload);
};

// {"status", "sample_path", "sfz_path": null, "region"}: the bytes stored as
// they came, under a new name in the project folder (never over a file).
Json save_instrument_capture(const CaptureSaveRequest& request);

// The file name a capture is stored under: last "/" component, runs of
// \ / * ? : " < > | as "_", spaces, dots and "_" trimmed, ".wav" added unless
// present in any case; "Instrument_capture.wav" when nothing is left.
std::string capture_file_name(std::string_view filename);

// {"success": true, "pitch_midi", "nearest_midi", "note_name"} (with
// "warnings" where the note is at the search range's edge, the sound has no
// clear pitch, or the root-key detector hears another note or cannot
// confirm it) or {"success": false, "error": "Pitch could not be detected."}.
Json process_pitch_detect(const std::string& path);

struct LevelingRequest {
  Json regions = Json::array();  // full region records, defaults filled in
  std::int64_t anchor_note = 60;
  double tilt_db = 0.0;

  static LevelingRequest from_json(const Json& payload);
  // The same from a payload the route was handed: its regions are moved.
  static LevelingRequest take_json(Json& payload);
};

// Each region's volume plus tilt_db per octave from the anchor note, rounded
// to 2 decimals; regions without a reachable file come back unchanged:
// {"status": "success", "regions": [...]}, each region its full record. Every
// region is checked before the answer starts, so a refusal is answered as
// such; the answer is then written a record at a time, each request record
// let go once its answer record is out, so a bank's records are never held
// twice, nor the answer's text whole (it is some three times the body).
http::Response process_leveling(LevelingRequest&& request);

struct SynthesisRequest {
  std::string sample_path;
  double semitones = 0.0;
  bool preserve_formants = true;
  std::string output_dir;
  std::optional<std::string> project_name;

  static SynthesisRequest from_json(const Json& payload);
};

// A pitch-shifted copy in <output>/Samples under a new name, its smpl root
// the source's moved by the shift and the fraction left as its tuning.
Json process_synthesis(const SynthesisRequest& request);

// Binds the four handlers to their rows; call once before the server starts.
void install_capture_pitch_synthesis_routes();

}  // namespace qm::api
