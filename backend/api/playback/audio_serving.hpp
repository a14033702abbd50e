#pragma once
// GET /api/audio: the sample editor's player. A request for nothing but the
// file gets the file itself (streamed, with byte ranges); a request for a
// span, an auditioned loop crossfade or the FX rack's chain gets a WAV
// rendered in memory, and renders that involved the crossfade or the rack are
// also kept in the FX render cache.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/http_core.hpp"
#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::api {

// The query parameters of one request, as bound by the route table.
struct AudioRequest {
  std::string path;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> loop_start;
  std::optional<std::int64_t> loop_end;
  std::optional<std::int64_t> loop_crossfade_samples;
  std::optional<double> loop_crossfade;
  std::optional<double> loop_crossfade_ms;
  std::optional<std::string> crossfade_type = std::string("Equal Power");
  std::optional<std::string> loop_mode;
  bool apply_fx = false;
  std::optional<std::string> fx_group_id;
  std::optional<double> curve_amount = 1.0;
  std::optional<double> filter_frequency = 20000.0;
  std::optional<bool> loop_processed;

  static AudioRequest from_json(const Json& query);
};

// What the request asks of the audio, before the file is touched.
struct AudioDecisions {
  bool has_loop = false;
  std::string xfade_source;  // "samples", "milliseconds" or "percent"
  bool has_xfade = false;
  bool has_trim = false;
};
AudioDecisions decide_audio_request(const AudioRequest& request);

// The FX rack as the audio route sees it. The default answers "no effects";
// the backend binds the process's rack.
class AudioFxRack {
 public:
  virtual ~AudioFxRack() = default;
  virtual bool enabled() { return false; }
  virtual bool bypass_all() { return false; }
  virtual std::int64_t editor_generation() { return 0; }
  virtual bool has_fx(const std::optional<std::string>& /*group_id*/) { return false; }
  // "[...]" list of the active chain for the audit line.
  virtual std::string describe_chain(const std::optional<std::string>& /*group_id*/) { return "[]"; }
  // Channel-first in and out.
  virtual AudioBuffer<float> process(AudioBuffer<float> audio, int /*sample_rate*/,
                                     const std::optional<std::string>& /*group_id*/) {
    return audio;
  }
  // The rack's persistence record; may throw.
  virtual Json to_persist() { return Json::object(); }
};

// The rack of every request (fetched anew per request).
void set_audio_fx_rack_provider(std::function<AudioFxRack&()> provider);
AudioFxRack& audio_fx_rack();

// The route handler.
http::Response serve_audio_file(const AudioRequest& request);

// Media type of a file answer, by the file's real format: "audio/wav",
// "audio/flac", "audio/mpeg", "audio/ogg", "audio/mp4", "audio/aiff";
// "application/octet-stream" for anything else.
std::string audio_media_type(const std::string& path);

void install_audio_serving_route();

}  // namespace qm::api
