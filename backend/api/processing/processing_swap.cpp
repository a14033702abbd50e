/*
 * Each distinct path of a request passes through swap_one, which reads the source and writes its
 * exchanged sides to a newly claimed file in the samples folder. The loop and swap_one share the
 * arrays of records and warnings, and a list of the targets claimed so far. That list is the way
 * back: an exception from any entry ends the loop, and the targets on it are removed before the
 * error goes on. A file that is not stereo is no such error and only leaves a skip record.
 */
#include "api/processing/processing_swap.hpp"

#include <filesystem>
#include <unordered_set>

#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/clip_meter.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// Lets the 404 text name the file without the folders the client sent: "kits/a.wav" gives "a.wav",
// and text without a slash comes back whole.
std::string last_component(const std::string& text) {
  const auto slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Runs while an exception is being handled, so it uses the remove that reports through an error
// code: one file that will not go neither stops the rest nor replaces the error on its way to the
// client.
void remove_written(const std::vector<std::string>& written) {
  for (const std::string& path : written) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// Needs a buffer of at least two channels, which swap_one has checked. The result is a separate
// buffer, so neither side is overwritten before it has been copied.
AudioBuffer<double> swapped_sides(const AudioBuffer<double>& audio) {
  AudioBuffer<double> out(2, audio.frames());
  const auto left = audio.channel(0), right = audio.channel(1);
  std::copy(right.begin(), right.end(), out.channel(0).begin());
  std::copy(left.begin(), left.end(), out.channel(1).begin());
  return out;
}

// One entry: a skip record, or a swap record once its output is written.
// The claimed target joins `written` before the write, so a write that
// fails part-way is removed with the rest.
void swap_one(const std::string& text, const std::string& samples_dir, Json& swapped, Json& skipped,
              std::vector<std::string>& written, Json& warnings) {
  const std::string real = app::safe_resolve_path(text);
  if (!fs::is_regular_file(real)) throw http::HttpError(404, "Wave not found: " + last_component(text));
  // Read ahead of the samples, so a file that is not stereo is skipped without being decoded and
  // before a name is claimed for it.
  const model::SoundFileInfo info = model::sound_file_info(real);
  if (info.channels != 2) {
    skipped.push_back(Json{{"path", text}, {"reason", "not stereo"}});
    return;
  }
  auto [audio, rate] = model::load_audio_as_channel_first(real);
  const PathParts parts = split_sample_path(real);
  const std::string ext = parts.ext.empty() ? std::string(".wav") : to_lower(parts.ext);
  // A source "Pad C3.WAV" asks for the stem "Pad_C3__swapLR" with the extension ".wav".
  const std::string target = claim_asset_path(samples_dir, clean_swap_stem(parts.stem) + "__swapLR", ext);
  written.push_back(target);
  // Root key, tune and loop are the file's, whichever side is which.
  const KeptChunks keep{real, true};
  const std::int64_t held = write_sample_file(target, swapped_sides(audio), rate, info.format, info.subtype,
                                              read_sample_settings(real), &keep);
  if (held > 0) warnings.push_back(held_full_scale_warning(fs::path(target).filename().string(), held));
  swapped.push_back(Json{{"source_path", text},
                         {"file_path", target},
                         {"name", fs::path(target).filename().string()},
                         {"sample_rate", rate},
                         {"channels", 2},
                         {"output_frames", static_cast<std::int64_t>(audio.frames())}});
}

}  // namespace

std::string clean_swap_stem(std::string_view stem) { return clean_output_stem(stem, "wave"); }

SwapStereoRequest SwapStereoRequest::from_json(const Json& payload) {
  SwapStereoRequest r;
  // The one required member: at() throws when it is missing. The other two may be absent or null,
  // and without paths the answer is a success with empty lists.
  r.output_dir = payload.at("output_dir").get<std::string>();
  if (const auto it = payload.find("project_name"); it != payload.end() && !it->is_null())
    r.project_name = it->get<std::string>();
  if (const auto it = payload.find("paths"); it != payload.end() && !it->is_null())
    r.paths = it->get<std::vector<std::string>>();
  return r;
}

Json process_swap_stereo_sides(const SwapStereoRequest& request) {
  const std::string workspace = app::get_project_workspace_path(
      request.output_dir, request.project_name ? std::optional<std::string_view>(*request.project_name) : std::nullopt);
  const std::string samples_dir = app::get_project_samples_dir(workspace);
  fs::create_directories(samples_dir);

  Json swapped = Json::array(), skipped = Json::array(), warnings = Json::array();
  std::vector<std::string> written;
  std::unordered_set<std::string> seen;
  try {
    for (const std::string& text : request.paths) {
      // Compared as sent, not as resolved: "a.wav" twice gives one output, while "a.wav" and
      // "./a.wav" count as two entries.
      if (!seen.insert(text).second) continue;
      swap_one(text, samples_dir, swapped, skipped, written, warnings);
    }
  } catch (const http::HttpError&) {
    // Caught ahead of the wider clause, so the status and text chosen where it was thrown reach
    // the client without the "Swap L/R failed" prefix.
    remove_written(written);
    throw;
  } catch (const std::exception& e) {
    remove_written(written);
    // A file that is no audio or cannot be read is the request's.
    throw http::HttpError(qm::file_fault(e) ? 400 : http::fault_status(e), std::string("Swap L/R failed: ") + e.what());
  }
  Json answer{{"status", "success"}, {"swapped", std::move(swapped)}, {"skipped", std::move(skipped)}};
  // The member is there only when some output has a warning, so a reader must allow for its
  // absence.
  if (!warnings.empty()) answer["warnings"] = std::move(warnings);
  return answer;
}

}  // namespace qm::api
