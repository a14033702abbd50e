#include "api/processing/processing_normalize.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "api/processing/processing_common.hpp"
#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/dither.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/sampling_prims_loop.hpp"

namespace qm::api {

namespace {

struct NormalizeOutput {
  std::string path;
  std::string format;    // container of the file written
  bool claimed = false;  // an empty file of ours holds the name until written
};

// In place the file keeps its container; a copy takes the container its name
// says, which is the source's own unless the source had no extension.
NormalizeOutput choose_output(const std::string& source, const std::string& source_format, bool copy_on_write) {
  if (!copy_on_write) return {source, source_format, false};
  PathParts parts = split_sample_path(source);
  if (parts.ext.empty()) return {claim_asset_path(parts.folder, parts.stem + "_normalized", ".wav"), "WAV", true};
  return {claim_asset_path(parts.folder, parts.stem + "_normalized", parts.ext), source_format, true};
}

// A target whose peak the file's storage cannot hold: one that rounds every
// sample of an integer file to zero (half a step or less at its depth), or
// that no float holds at all, would write silence or infinities and call it
// a normalised sample.
void refuse_silencing_target(double target_db, const std::string& subtype, const std::string& name) {
  const double level = std::pow(10.0, target_db / 20.0);
  const std::optional<int> bits = model::subtype_bits(subtype);
  const double quietest = bits                  ? std::ldexp(0.5, -(*bits - 1))
                          : subtype == "DOUBLE" ? std::numeric_limits<double>::denorm_min()
                                                : static_cast<double>(std::numeric_limits<float>::denorm_min());
  const double loudest = subtype == "DOUBLE" ? std::numeric_limits<double>::max()
                                             : static_cast<double>(std::numeric_limits<float>::max());
  const auto db = [](double v) { return fixed_trimmed(20.0 * std::log10(v), 2); };
  if (!std::isfinite(target_db) || level <= quietest || !(level <= loudest)) {
    const std::string storage = bits ? std::to_string(*bits) + "-bit " + name : name;
    throw FieldValueError("target_db", "target_db " + fixed_trimmed(target_db, 2) + " dBFS cannot be held by " +
                                           storage + ": it must lie above " + db(quietest) + " dBFS (a lower peak " +
                                           "silences the file) and at most " + db(loudest) + " dBFS.");
  }
}

Json normalize_file(const std::string& source, const NormalizeRequest& request) {
  const std::string name = std::filesystem::path(source).filename().string();
  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(source);
  } catch (const model::SoundFileError& e) {
    // A text file or anything else under an audio name: the user's file.
    throw http::HttpError(400, "Cannot normalise " + name + ": " + e.what());
  }
  auto [audio, sample_rate] = model::load_audio_as_channel_first(source);
  // A float file holding NaN or infinity has no peak to measure: scaling it
  // would write the same broken audio back and call that a success.
  const double* samples = audio.data();
  const std::size_t count = audio.channels() * audio.frames();
  if (std::any_of(samples, samples + count, [](double v) { return !std::isfinite(v); }))
    throw http::HttpError(422, "Cannot normalise " + name + ": it holds NaN or infinite samples.");
  const double peak = audio.channels() * audio.frames() > 0 ? model::peak_amplitude(audio) : 0.0;
  if (peak > 0.0) {
    const double level = 20.0 * std::log10(peak);
    if (std::fabs(level - request.target_db) <= NORMALIZE_TOLERANCE_DB)
      return Json{{"status", "already_normalized"}, {"peak_db", round_to(level, 2)}};
  }
  if (peak > 0.0) refuse_silencing_target(request.target_db, info.subtype, name);
  const AudioBuffer<double> scaled = sampling::normalize_audio(audio, request.target_db);
  // A target above full scale is the user's to ask, but integer storage
  // clips what lies above it: the answer says how much.
  const std::int64_t clipped = clipped_at(scaled, info.subtype);
  // Normalising moves no frame, so the sample's mapping and loop stay valid.
  const std::optional<Json> settings = read_sample_settings(source);

  const NormalizeOutput out = choose_output(source, info.format, request.copy_on_write);
  std::int64_t held = 0;
  try {
    // A copy of the rate: clang 14 lets no lambda capture a structured binding.
    const auto write = [&, rate = sample_rate] {
      const KeptChunks keep{source, true};
      held = write_sample_file(out.path, scaled, rate, out.format, info.subtype, settings, &keep);
    };
    // In place the previous audio stays behind for the revert route.
    if (request.copy_on_write) write();
    else rewrite_keeping_backup(out.path, write);
  } catch (...) {
    if (out.claimed) {
      std::error_code ec;
      std::filesystem::remove(out.path, ec);
    }
    throw;
  }
  Json answer{{"status", "success"}, {"processed_path", out.path}, {"original_path", request.sample_path}};
  if (clipped > 0) {
    const double would_be = model::peak_amplitude(scaled);
    answer["clipped"] = clipped;
    answer["pre_clip_peak_db"] = round_to(20.0 * std::log10(would_be), 2);
    answer["warnings"] = Json::array({clipping_warning(name, clipped, would_be, info.subtype)});
  }
  if (held > 0) {
    if (!answer.contains("warnings")) answer["warnings"] = Json::array();
    answer["warnings"].push_back(held_full_scale_warning(std::filesystem::path(out.path).filename().string(), held));
  }
  return answer;
}

}  // namespace

NormalizeRequest NormalizeRequest::from_json(const Json& payload) {
  NormalizeRequest r;
  r.sample_path = payload.at("sample_path").get<std::string>();
  r.target_db = payload.value("target_db", -0.1);
  r.copy_on_write = payload.value("copy_on_write", true);
  return r;
}

Json process_normalize(const NormalizeRequest& request) {
  const std::string source = app::require_processing_sample_path(request.sample_path, app::SampleUse::Beside);
  try {
    return normalize_file(source, request);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
}

}  // namespace qm::api
