/*
 * Answers a split request: finds the slices of a recording and either just lists them or also
 * writes each to a Slices folder beside the source. process_split_wave checks the path and the
 * first note, then hands split_file the written list, which gathers the claimed paths as the work
 * goes on. If the split throws a standard exception, the files on that list are deleted before the
 * error goes out. The reply holds one record per slice, with nulls where no file or region was
 * made.
 */
#include "api/processing/split_wave_route.hpp"

#include <filesystem>

#include "api/processing/processing_common.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// A name that is blank once stripped would give slices called " 1.wav", so a fixed word takes its
// place.
std::string source_stem(const std::string& path) {
  const std::string stem = strip(app::split_extension(app::last_component(path)).first);
  return stem.empty() ? std::string("sample") : stem;
}

// The slice must lie inside the recording, since subspan does no check; split_find_slices holds
// each end to the frame count.
AudioBuffer<double> frames_of_slice(const AudioBuffer<double>& recording, const Slice& slice) {
  const auto count = static_cast<std::size_t>(slice.end - slice.start);
  AudioBuffer<double> out(recording.channels(), count);
  for (std::size_t c = 0; c < recording.channels(); ++c) {
    const auto src = recording.channel(c).subspan(static_cast<std::size_t>(slice.start), count);
    std::copy(src.begin(), src.end(), out.channel(c).begin());
  }
  return out;
}

// "<stem> <k>.wav" or the first free "<stem> <k>_<m>.wav", m from 2,
// created empty so that no other split takes it before the write.
std::string claim_slice_path(const fs::path& out_dir, const std::string& name) {
  NumberedNames rule;
  rule.sep = "_";
  rule.bare_first = true;
  rule.first_number = 2;
  rule.reserve = true;
  // Cuts the four characters of ".wav", so the name must carry that ending.
  const std::string stem = name.substr(0, name.size() - 4);
  return numbered_unique_path(out_dir, stem, ".wav", rule).string();
}

// The region sits on a single key at velocities 1 to 127. Its end is the frame count of the slice
// file, not a position in the parent recording.
Json region_record(const std::string& path, std::int64_t note, const std::string& parent, std::int64_t frames) {
  return Json{{"sample", fs::path(path).filename().string()},
              {"absolute_path", path},
              {"samplePath", path},
              {"lokey", note},
              {"hikey", note},
              {"pitch_keycenter", note},
              {"lovel", 1},
              {"hivel", 127},
              {"seq_position", 1},
              {"seq_length", 1},
              {"source", "split-wave"},
              {"parent_sample_path", parent},
              {"start", 0},
              {"end", frames}};
}

Json split_file(const std::string& source, const SplitWaveRequest& request, std::vector<std::string>& written) {
  const model::SoundFileInfo info = model::sound_file_info(source);
  auto [recording, sr] = model::load_audio_as_channel_first(source);
  if (recording.frames() == 0) return Json{{"slices", Json::array()}, {"count", 0}};
  // A sample that is no number spoils the level every slice is found by:
  // the recording is refused by name rather than answered with no slices.
  if (const std::int64_t bad = nonfinite_samples(recording); bad > 0)
    throw http::HttpError(422, nonfinite_refusal(app::last_component(source), bad));
  const std::vector<Slice> slices = split_find_slices(recording, sr, request.settings);

  const fs::path out_dir = fs::path(app::parent_folder(source)) / "Slices";
  const std::string stem = source_stem(source);
  // A slice keeps the speakers and the precision of its recording, and what
  // the recording's chunks say of the frames it holds: its cue points,
  // labels, broadcast time reference and sampler record, moved to the
  // slice's first frame; what lay outside it is named.
  const std::optional<Json> before = read_sample_settings(source);
  Json records = Json::array();
  Json warnings = Json::array();
  for (std::size_t k = 0; k < slices.size(); ++k) {
    const Slice& slice = slices[k];
    // Each slice goes one key higher until 127: from start note 126, three slices get 126, 127 and
    // 127.
    const std::int64_t note = std::clamp<std::int64_t>(request.start_note + static_cast<std::int64_t>(k), 0, 127);
    const std::string name = stem + " " + std::to_string(k + 1) + ".wav";
    // All three stay null in a preview; region and root_key also do when create_regions is off.
    Json file_path, region, root_key;
    if (!request.preview_only) {
      fs::create_directories(out_dir);
      const std::string path = claim_slice_path(out_dir, name);
      // Listed before the write, because claiming has already created the file and a failed write
      // must not leave it behind.
      written.push_back(path);
      const std::int64_t frames = slice.end - slice.start;
      const KeptChunks keep{source, true, false, slice.start};
      const std::optional<Json> settings = carried_settings(source, slice.start, frames, false);
      // The name on disk, which can be "Kick 1_2.wav" where the record's name field says "Kick
      // 1.wav".
      const std::string shown = fs::path(path).filename().string();
      for (Json& lost : dropped_sampler_data(shown, before, settings)) warnings.push_back(std::move(lost));
      if (auto lost = dropped_cues_warning(shown, keep, frames)) warnings.push_back(std::move(*lost));
      // The fades act on a copy of the slice, so the recording and the peak measured from it stay
      // as decoded.
      const std::int64_t held = write_sample_file(
          path, split_apply_fades(frames_of_slice(recording, slice), sr, request.fade_in_ms, request.fade_out_ms), sr,
          "WAV", info.subtype, settings, &keep);
      if (held > 0) warnings.push_back(held_full_scale_warning(shown, held));
      file_path = path;
      if (request.create_regions) {
        region = region_record(path, note, source, slice.end - slice.start);
        root_key = note;
      }
    }
    // Positions refer to the recording. The peak was measured before the fades, so the written
    // file may peak lower. 22050 frames at 44100 Hz give 500 ms.
    records.push_back(Json{{"file_path", file_path},
                           {"name", name},
                           {"start_sample", slice.start},
                           {"end_sample", slice.end},
                           {"duration_ms", static_cast<double>(slice.end - slice.start) / sr * 1000.0},
                           {"peak_db", round_to(app::db_from_linear(slice.peak), 2)},
                           {"rootKey", root_key},
                           {"region", region}});
  }
  // Taken before records is moved into the answer, after which its size would no longer tell.
  const std::size_t count = records.size();
  Json answer{{"slices", std::move(records)}, {"count", count}};
  if (!warnings.empty()) answer["warnings"] = std::move(warnings);
  return answer;
}

}  // namespace

// Only sample_path has no fallback. Those of the slice settings repeat the initialisers of
// SplitSettings, so a default changed there must be changed here too.
SplitWaveRequest SplitWaveRequest::from_json(const Json& payload) {
  SplitWaveRequest r;
  r.sample_path = payload.at("sample_path").get<std::string>();
  r.settings.trigger_db = payload.value("trigger_db", -30.0);
  r.settings.release_db = payload.value("release_db", -36.0);
  r.settings.min_trigger_ms = payload.value("min_trigger_ms", 5.0);
  r.settings.min_release_ms = payload.value("min_release_ms", 30.0);
  r.settings.keep_post_release = payload.value("keep_post_release", true);
  r.settings.tail_ms = payload.value("tail_ms", 100.0);
  r.fade_in_ms = payload.value("fade_in_ms", 1.0);
  r.fade_out_ms = payload.value("fade_out_ms", 8.0);
  r.settings.find_zero_crossing = payload.value("find_zero_crossing", true);
  r.settings.min_sample_length_ms = payload.value("min_sample_length_ms", 100.0);
  r.create_regions = payload.value("create_regions", true);
  r.start_note = payload.value("start_note", std::int64_t{60});
  r.preview_only = payload.value("preview_only", false);
  return r;
}

Json process_split_wave(const SplitWaveRequest& request) {
  // A preview only reads the source, while a real split writes beside it, so each asks the path
  // check for a different use.
  const std::string source = app::require_processing_sample_path(
      request.sample_path, request.preview_only ? app::SampleUse::Source : app::SampleUse::Beside);
  // The first slice's root key: a MIDI note, or the slices would all pile
  // up on the edge of the keyboard.
  if (request.start_note < 0 || request.start_note > 127)
    throw http::step_failure(FieldValueError("start_note", "start_note " + std::to_string(request.start_note) +
                                                               " is no MIDI note: it must be between 0 and 127."));
  std::vector<std::string> written;
  try {
    return split_file(source, request, written);
  } catch (const std::exception& e) {
    // A half-done split would leave slices the reply never lists.
    for (const std::string& path : written) {
      // With an error code, a failed remove is not thrown, so one stubborn file neither stops the
      // cleanup nor hides the first error. The Slices folder itself stays.
      std::error_code ec;
      fs::remove(path, ec);
    }
    // An HttpError keeps its own status, such as the 422 for non-finite samples; other exceptions
    // go through step_failure.
    if (const auto* http_error = dynamic_cast<const http::HttpError*>(&e)) throw *http_error;
    throw http::step_failure(e);
  }
}

}  // namespace qm::api
