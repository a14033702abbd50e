/*
 * Answers two JSON requests about one sample file: which root key it sounds, and how far its
 * tuning lies from a key. The payload becomes a request struct, load_sample checks and decodes the
 * file, check_span holds the given positions against its length, and run_analysis calls the
 * analysis, whose record tagged labels with the region id. Positions can be checked only after the
 * load, since the frame count comes from the decoded audio. The audio is loaded anew for each
 * request, and the one static object is the flag guarding the route binding.
 */
#include "api/processing/pitch_routes.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_root_key.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"

namespace qm::api {

namespace {

// A missing key and an explicit null both come back as nullopt. A value that is present goes
// through get, so one of the wrong kind is not passed off as absent.
template <typename T>
std::optional<T> optional_field(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

struct LoadedAudio {
  AudioBuffer<double> audio;
  int sample_rate = 0;
};

// The file must exist, be a regular file and lie inside the allowed roots
// before anything reads it.
LoadedAudio load_sample(const std::string& path) {
  std::error_code ec;
  // With an error code given, exists returns false instead of throwing when the path cannot be
  // examined, so that case is answered 404 as well.
  if (path.empty() || !std::filesystem::exists(path, ec)) throw http::HttpError(404, "Audio file not found: " + path);
  const std::string real = app::safe_resolve_path(path);
  app::require_openable_file(real);
  try {
    auto [audio, rate] = model::load_audio_as_channel_first(real);
    // The move is needed: audio is a structured binding, which a return does not move by itself,
    // so the whole buffer would be copied.
    return {std::move(audio), rate};
  } catch (const std::exception& e) {
    // A file the reader refuses or cannot read is the request's fault.
    throw http::HttpError(http::step_failure(e).status(), std::string("Failed to load audio: ") + e.what());
  }
}

// A frame position of the request that lies outside the file is the named
// field's mistake; a range inside it that ends where or before it starts is
// the analysis's own refusal.
void check_frame(const char* field, const std::optional<std::int64_t>& value, std::int64_t highest) {
  // Both bounds are inclusive, and an unset position passes.
  if (value && (*value < 0 || *value > highest))
    throw FieldValueError(field, std::string(field) + " " + std::to_string(*value) +
                                     " lies outside the sample: it must be between 0 and " + std::to_string(highest) +
                                     ".");
}
// An end may equal the frame count, while a start must name an existing frame. With 48000 frames,
// a start may be 0 to 47999 and an end 0 to 48000. In an empty file the start's highest is -1, so
// any given start is refused.
void check_span(const char* start_field, const std::optional<std::int64_t>& start, const char* end_field,
                const std::optional<std::int64_t>& end, std::int64_t frames) {
  check_frame(start_field, start, frames - 1);
  check_frame(end_field, end, frames);
}

// Any standard exception from the analysis is logged and answered as a 500 with the prefix in
// front. The span checks therefore run before this call, in their own try, or a bad position would
// be answered 500 too.
template <typename Analyse>
Json run_analysis(const char* prefix, Analyse&& analyse) {
  try {
    return analyse();
  } catch (const std::exception& e) {
    log_line("PITCH", std::string(prefix) + e.what(), LogStream::Err);
    throw http::HttpError(500, std::string(prefix) + e.what());
  }
}

// An absent or empty id adds no key to the record.
Json tagged(Json record, const std::optional<std::string>& region_id) {
  if (region_id && !region_id->empty()) record["regionId"] = *region_id;
  return record;
}

}  // namespace

DetectRootKeyRequest DetectRootKeyRequest::from_json(const Json& payload) {
  DetectRootKeyRequest r;
  r.sample_path = payload.at("samplePath").get<std::string>();
  r.sample_start = optional_field<std::int64_t>(payload, "sampleStart");
  r.sample_end = optional_field<std::int64_t>(payload, "sampleEnd");
  r.region_id = optional_field<std::string>(payload, "regionId");
  r.allow_uncertain = optional_field<bool>(payload, "allowUncertain").value_or(false);
  r.fmin = optional_field<double>(payload, "fmin");
  r.fmax = optional_field<double>(payload, "fmax");
  r.quality = optional_field<std::string>(payload, "quality").value_or("");
  // Absent, null and empty quality all end up as "high".
  if (r.quality.empty()) r.quality = "high";
  return r;
}

MeasureFineTuneRequest MeasureFineTuneRequest::from_json(const Json& payload) {
  MeasureFineTuneRequest r;
  r.sample_path = payload.at("samplePath").get<std::string>();
  // Stays unset when the request names no key, and is handed to the analysis that way.
  r.root_key = optional_field<double>(payload, "rootKey");
  r.sample_start = optional_field<std::int64_t>(payload, "sampleStart");
  r.sample_end = optional_field<std::int64_t>(payload, "sampleEnd");
  r.loop_start = optional_field<std::int64_t>(payload, "loopStart");
  r.loop_end = optional_field<std::int64_t>(payload, "loopEnd");
  r.region_id = optional_field<std::string>(payload, "regionId");
  return r;
}

Json detect_root_key_endpoint(const DetectRootKeyRequest& request) {
  const LoadedAudio loaded = load_sample(request.sample_path);
  try {
    check_span("sampleStart", request.sample_start, "sampleEnd", request.sample_end,
               static_cast<std::int64_t>(loaded.audio.frames()));
  } catch (const FieldValueError& e) {
    throw http::step_failure(e);
  }
  analysis::RootKeyOptions options;
  options.start = request.sample_start;
  options.end = request.sample_end;
  options.allow_uncertain = request.allow_uncertain;
  options.fmin = request.fmin;
  options.fmax = request.fmax;
  options.quality = request.quality;
  return tagged(run_analysis("Pitch detection error: ",
                             [&] { return analysis::detect_root_key(loaded.audio, loaded.sample_rate, options); }),
                request.region_id);
}

Json measure_fine_tune_endpoint(const MeasureFineTuneRequest& request) {
  const LoadedAudio loaded = load_sample(request.sample_path);
  try {
    const auto frames = static_cast<std::int64_t>(loaded.audio.frames());
    check_span("sampleStart", request.sample_start, "sampleEnd", request.sample_end, frames);
    // Loop positions count from the start of the file, not from sampleStart, and a loop outside
    // the sampleStart to sampleEnd range passes here.
    check_span("loopStart", request.loop_start, "loopEnd", request.loop_end, frames);
  } catch (const FieldValueError& e) {
    throw http::step_failure(e);
  }
  analysis::FineTuneOptions options;
  options.start = request.sample_start;
  options.end = request.sample_end;
  options.loop_start = request.loop_start;
  options.loop_end = request.loop_end;
  return tagged(run_analysis("Fine tune measurement error: ",
                             [&] {
                               return analysis::measure_fine_tune(loaded.audio, loaded.sample_rate, request.root_key,
                                                                  options);
                             }),
                request.region_id);
}

// A repeated call binds nothing. If a binding throws, call_once leaves the flag unset and the next
// call runs both again.
void install_pitch_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("detect_root_key_endpoint", [](const Json& payload, http::Request&) {
      return detect_root_key_endpoint(DetectRootKeyRequest::from_json(payload));
    });
    app::bind_json_route_handler("measure_fine_tune_endpoint", [](const Json& payload, http::Request&) {
      return measure_fine_tune_endpoint(MeasureFineTuneRequest::from_json(payload));
    });
  });
}

}  // namespace qm::api
