/*
 * Takes one sample file through a fixed series of edits in memory, then writes the result to a
 * newly claimed name or over the source. A parsed request has its path resolved first; the
 * pipeline then cuts the region, strips quiet edges, removes quiet stretches inside, and
 * normalises and fades as asked. Two facts travel with the audio to the write: how many frames
 * left the head, and whether anything inside was cut. They decide how loops, cue points and the
 * time reference are carried over, so a new step that drops frames must keep them true.
 */
#include "api/processing/trim.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "api/loops/edge_fades.hpp"
#include "api/processing/processing_common.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/sampling_prims_loop.hpp"
#include "sampling/engine/trim_silence.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

using Segment = std::pair<std::size_t, std::size_t>;

// Loudness per 5 ms window of the rectified channel mean, as RMS.
template <typename T>
std::vector<bool> loud_windows(const AudioBuffer<T>& audio, std::size_t win, std::size_t n_win, double thr) {
  const std::size_t channels = audio.channels();
  std::vector<bool> loud(n_win);
  for (std::size_t i = 0; i < n_win; ++i) {
    double sum = 0.0;
    for (std::size_t k = i * win; k < (i + 1) * win; ++k) {
      // Absolute values are averaged, so channels in opposite phase add up instead of cancelling
      // to false silence.
      double m = 0.0;
      for (std::size_t c = 0; c < channels; ++c) m += std::fabs(static_cast<double>(audio.channel(c)[k]));
      m /= static_cast<double>(channels);
      sum += m * m;
    }
    loud[i] = std::sqrt(sum / static_cast<double>(win)) >= thr;
  }
  return loud;
}

// Turns the loud flags into half-open frame ranges to keep. With windows and pad of 240 frames, a
// gap of at least 4 windows and windows 10 to 19 quiet, the cut runs from 10 * 240 + 240 = 2640 to
// 20 * 240 - 240 = 4560, leaving 0 to 2640 and 4560 to n. A long quiet run at either end is
// shortened the same way, down to its pad.
std::vector<Segment> kept_segments(const std::vector<bool>& loud, std::size_t n, std::size_t win,
                                   std::size_t min_gap_wins, std::size_t pad) {
  std::vector<Segment> segments;
  std::size_t seg_start = 0, i = 0;
  const std::size_t n_win = loud.size();
  while (i < n_win) {
    if (loud[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n_win && !loud[j]) ++j;
    if (j - i >= min_gap_wins) {
      const std::size_t cut_a = std::min(n, i * win + pad);
      // Signed arithmetic, held at cut_a: in a run shorter than two pads the end would otherwise
      // land before the start and the ranges would overlap.
      const std::size_t cut_b = std::max<std::int64_t>(
          static_cast<std::int64_t>(cut_a), static_cast<std::int64_t>(j * win) - static_cast<std::int64_t>(pad));
      if (cut_a > seg_start) segments.emplace_back(seg_start, cut_a);
      seg_start = cut_b;
    }
    i = j;
  }
  // Frames after the last whole window were never measured; they stay with this last range.
  if (seg_start < n) segments.emplace_back(seg_start, n);
  return segments;
}

// Lays the ranges end to end, each overlapping the one before by up to xfade frames. Ranges of
// 2640 and 5440 frames with xfade 240 give 2640 + 5440 - 240 = 7840. With xfade 0 they simply
// abut.
template <typename T>
AudioBuffer<float> joined(const AudioBuffer<T>& audio, const std::vector<Segment>& segments, std::size_t xfade) {
  // The length first, so the result is filled in place.
  std::vector<std::size_t> overlap(segments.size(), 0);
  std::size_t total = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::size_t len = segments[s].second - segments[s].first;
    // Bounded by what is already laid down and by the range itself, so a very short range cannot
    // make the write position below go under zero.
    if (s > 0) overlap[s] = std::min({xfade, total, len});
    total += len - overlap[s];
  }
  const std::size_t channels = audio.channels();
  AudioBuffer<float> out(channels, total);
  std::size_t written = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const auto [a, b] = segments[s];
    const std::size_t f = overlap[s];
    std::vector<float> cos_t(f), sin_t(f);
    const float end = static_cast<float>(M_PI / 2);
    for (std::size_t k = 0; k < f; ++k) {
      // A one-frame overlap has no slope: the angle 0 keeps the earlier range's frame and avoids
      // dividing by zero.
      float t = f == 1 ? 0.0f : static_cast<float>(end * static_cast<double>(k) / static_cast<double>(f - 1));
      // Pins the last step to the exact quarter turn, whatever the rounding of the division.
      if (k + 1 == f && f > 1) t = end;
      cos_t[k] = std::cos(t);
      sin_t[k] = std::sin(t);
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const auto src = audio.channel(c);
      auto row = out.channel(c);
      // Where frame a of the source lands in the output; the first f frames mix with what is
      // there, the rest are plain copies.
      const std::size_t base = written - f;
      for (std::size_t k = 0; k < f; ++k)
        row[base + k] = row[base + k] * cos_t[k] + static_cast<float>(src[a + k]) * sin_t[k];
      for (std::size_t k = a + f; k < b; ++k) row[base + (k - a)] = static_cast<float>(src[k]);
    }
    written += (b - a) - f;
  }
  return out;
}

// The end is clamped before the start, so a reversed or out-of-range pair gives an empty buffer
// and the unsigned difference cannot wrap.
AudioBuffer<double> frames_between(const AudioBuffer<double>& audio, std::size_t start, std::size_t end) {
  end = std::min(end, audio.frames());
  start = std::min(start, end);
  AudioBuffer<double> out(audio.channels(), end - start);
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto src = audio.channel(c);
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(start), src.begin() + static_cast<std::ptrdiff_t>(end),
              out.channel(c).begin());
  }
  return out;
}

// The inner cut and the edge fades return floats, while the pipeline carries doubles between its
// steps.
template <typename T>
AudioBuffer<double> as_double(const AudioBuffer<T>& audio) {
  AudioBuffer<double> out(audio.channels(), audio.frames());
  for (std::size_t c = 0; c < audio.channels(); ++c)
    std::copy(audio.channel(c).begin(), audio.channel(c).end(), out.channel(c).begin());
  return out;
}

// The model keeps a ratio within 0 to 1.
std::int64_t ratio_frame(double ratio, std::int64_t length) {
  // Ties go to the even frame: 0.5 of 5 frames is 2, 0.5 of 7 is 4. A ratio of 1.0 gives the
  // length itself, valid as an end but refused as a start.
  return static_cast<std::int64_t>(round_half_even(ratio * static_cast<double>(length)));
}

// Half-open: start is the first frame kept, end is one past the last.
struct Region {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The frames the request keeps. A position the file does not have is
// refused at its field, before anything is written: taken to the nearest
// frame it would leave one frame of the take, answered as success.
Region region_of(const TrimRequest& r, std::int64_t original_len) {
  Region region{0, original_len};
  const char* start_field = r.start_point_ratio ? "start_point_ratio" : "start_point";
  // A ratio wins over a frame number when both are given, and the error names whichever field was
  // used.
  region.start = r.start_point_ratio ? ratio_frame(*r.start_point_ratio, original_len) : r.start_point.value_or(0);
  if (region.start < 0 || region.start >= original_len) {
    throw FieldValueError(start_field, std::string(start_field) + " lies outside the sample: the start frame " +
                                           std::to_string(region.start) + " must be between 0 and " +
                                           std::to_string(original_len - 1) + ".");
  }
  const char* end_field = r.end_point_ratio ? "end_point_ratio" : "end_point";
  if (r.end_point_ratio) region.end = ratio_frame(*r.end_point_ratio, original_len);
  else if (r.end_point) region.end = *r.end_point;
  // At least one frame must remain: with start 400 in 1000 frames, the end may be 401 to 1000.
  if (region.end <= region.start || region.end > original_len) {
    throw FieldValueError(end_field, std::string(end_field) + " lies outside the kept audio: the end frame " +
                                         std::to_string(region.end) + " must be between " +
                                         std::to_string(region.start + 1) + " and " + std::to_string(original_len) +
                                         ".");
  }
  return region;
}

// Runs every step on an already resolved path. Both early answers, "all_silence" and "noop",
// return before any file is claimed or written.
Json trim_resolved(const TrimRequest& r, const std::string& real) {
  const model::SoundFileInfo info = model::sound_file_info(real);
  auto [data, sr] = model::load_audio_as_channel_first(real);
  const auto original_len = static_cast<std::int64_t>(data.frames());
  const double peak = data.empty() ? 0.0 : model::peak_amplitude(data);
  // Measured on the whole file as decoded, before normalising and before the region is checked.
  // The default -60 dB is an amplitude of 0.001.
  if (peak < std::pow(10.0, r.threshold_db / 20.0)) return Json{{"status", "all_silence"}};
  // Changes the levels the silence searches below compare with threshold_db.
  if (r.normalize_before) data = sampling::normalize_audio(data, -1.0);

  // One decoded copy at a time: a long take is hundreds of megabytes.
  AudioBuffer<double> trimmed;
  std::int64_t head_removed = 0;
  Region region{0, original_len};
  if (r.cut_from_start_point) {
    region = region_of(r, original_len);
    trimmed = frames_between(data, static_cast<std::size_t>(region.start), static_cast<std::size_t>(region.end));
    head_removed = region.start;
    // Lets the full take go before later steps make further copies.
    data = {};
  } else {
    trimmed = std::move(data);
  }
  // A region cut fixes the start itself, so trim_start acts only when cut_from_start_point is off;
  // trim_end applies either way.
  if (r.trim_start && !r.cut_from_start_point) {
    const auto before = static_cast<std::int64_t>(trimmed.frames());
    trimmed = sampling::trim_start_silence(trimmed, r.threshold_db, sr);
    head_removed += before - static_cast<std::int64_t>(trimmed.frames());
  }
  if (r.trim_end) trimmed = sampling::trim_end_silence(trimmed, r.threshold_db, sr);
  bool inside_cut = false;
  if (r.trim_anywhere) {
    if (auto cut = remove_internal_silence(trimmed, sr, r.threshold_db, r.min_silence_ms, r.smooth)) {
      // Emptied first, so the old doubles are not held while the floats are widened.
      trimmed = {};
      trimmed = as_double(*cut);
      inside_cut = true;
    }
  }
  const auto new_len = static_cast<std::int64_t>(trimmed.frames());
  const std::int64_t removed = original_len - new_len;
  // Less than 1 ms removed counts as unchanged: at 48 kHz, 47 frames are a noop and 48 are not.
  // Fades alone do not cause a write here, but either normalising does. A copy is still made for
  // an unchanged take unless skip_when_unchanged is set.
  if ((!r.copy_on_write || r.skip_when_unchanged) &&
      removed < std::max<std::int64_t>(1, static_cast<std::int64_t>(sr * 0.001)) && !r.normalize_before &&
      !r.normalize_after)
    return Json{{"status", "noop"}};
  if (r.normalize_after && !trimmed.empty()) trimmed = sampling::normalize_audio(trimmed, -1.0);
  // Fades come after normalising, so they shape the final levels.
  if (r.smooth) {
    const AudioBuffer<float> faded = apply_edge_fades(trimmed, sr, 2.0, 10.0);
    trimmed = {};
    trimmed = as_double(faded);
  }

  // Gathered from the source before the write, because an in-place trim replaces that file.
  const std::optional<Json> settings = carried_settings(real, head_removed, new_len, inside_cut);
  Json warnings = dropped_sampler_data(fs::path(real).filename().string(), read_sample_settings(real), settings);
  // Cue points and the broadcast time reference move with the head cut; a
  // cut inside leaves no frame where it was.
  const KeptChunks keep{real, !inside_cut, false, head_removed};
  if (auto lost = dropped_cues_warning(fs::path(real).filename().string(), keep, new_len))
    warnings.push_back(std::move(*lost));
  std::string target = real;
  std::int64_t held = 0;
  if (r.copy_on_write) {
    const PathParts parts = split_sample_path(real);
    target = claim_trim_output(parts.folder, parts.stem, parts.ext.empty() ? ".wav" : parts.ext, r.output_suffix);
    try {
      held = write_sample_file(target, trimmed, sr, info.format, info.subtype, settings, &keep);
    } catch (...) {
      // The claim already created the file, so a failed write must remove it. The error code keeps
      // a failed removal from replacing the exception being rethrown.
      std::error_code ec;
      fs::remove(target, ec);
      throw;
    }
  } else {
    // The untrimmed take stays behind for the revert route.
    // A copy of the rate: clang 14 lets no lambda capture a structured binding.
    rewrite_keeping_backup(target, [&, rate = sr] {
      held = write_sample_file(target, trimmed, rate, info.format, info.subtype, settings, &keep);
    });
  }
  // trimmed_samples counts every frame lost, trimmed_head only those at the front: keeping 1000 to
  // 40000 of 48000 frames, with no silence found, gives 9000 and 1000.
  Json answer{{"status", "success"},
              {"processed_path", target},
              {"original_path", r.sample_path},
              {"trimmed_samples", removed},
              {"trimmed_head", head_removed},
              {"cut_start_applied", r.cut_from_start_point},
              {"cut_start_samples", r.cut_from_start_point ? region.start : 0},
              {"cut_end_samples", r.cut_from_start_point ? region.end : original_len},
              {"new_length", new_len},
              {"sample_rate", sr},
              {"channels", static_cast<std::int64_t>(info.channels)}};
  if (held > 0) warnings.push_back(held_full_scale_warning(fs::path(target).filename().string(), held));
  if (!warnings.empty()) answer["warnings"] = warnings;
  return answer;
}

}  // namespace

// Flags loud windows, derives the ranges to keep from them, then joins those.
template <typename T>
std::optional<AudioBuffer<float>> remove_internal_silence(const AudioBuffer<T>& audio, double sr, double threshold_db,
                                                          double min_silence_ms, bool smooth) {
  const std::size_t n = audio.frames();
  // At least 64 frames, so low rates get longer windows: at 8 kHz, 5 ms would be 40 frames, and 64
  // are used.
  const auto win = static_cast<std::size_t>(std::max<std::int64_t>(64, static_cast<std::int64_t>(sr * 0.005)));
  const std::size_t n_win = n / win;
  if (n_win < 3 || audio.channels() == 0) return std::nullopt;
  const double thr = std::pow(10.0, threshold_db / 20.0);
  // Rounded down to whole windows: at 48 kHz, 23 ms is 1104 / 240 = 4.6, taken as 4.
  const auto min_gap_wins = static_cast<std::size_t>(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(min_silence_ms / 1000.0 * sr / static_cast<double>(win))));
  const auto pad = static_cast<std::size_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(0.005 * sr)));
  const std::size_t xfade =
      smooth ? static_cast<std::size_t>(std::max<std::int64_t>(8, static_cast<std::int64_t>(0.005 * sr))) : 0;
  const std::vector<Segment> segments = kept_segments(loud_windows(audio, win, n_win, thr), n, win, min_gap_wins, pad);
  // One range means nothing was left out, so the caller keeps its own buffer.
  if (segments.size() <= 1) return std::nullopt;
  return joined(audio, segments, xfade);
}

// The template's body is here and not in the header, so other sources can link only to the sample
// types instantiated below.
template std::optional<AudioBuffer<float>> remove_internal_silence(const AudioBuffer<float>&, double, double, double,
                                                                   bool);
template std::optional<AudioBuffer<float>> remove_internal_silence(const AudioBuffer<double>&, double, double, double,
                                                                   bool);

std::string claim_trim_output(const std::string& folder, std::string stem, const std::string& ext,
                              const std::optional<std::string>& output_suffix) {
  static const Regex unsafe("[^A-Za-z0-9_-]+");
  static const Regex earlier_trim("_smart_trim(_\\d+)?$");
  std::string suffix = output_suffix && !output_suffix->empty() ? *output_suffix : std::string("smart_trim");
  // Each run of other characters, path separators and dots included, becomes one underscore, and
  // outer underscores are then stripped: "my take!" ends as "my_take".
  suffix = unsafe.sub("_", suffix);
  const auto first = suffix.find_first_not_of('_');
  suffix = first == std::string::npos ? std::string() : suffix.substr(first, suffix.find_last_not_of('_') - first + 1);
  // Room for the "_2" a taken name gets: a name the file system cannot hold
  // is the request's suffix (or the sample's own name) being too long.
  app::refuse_overlong_file_name(stem + "_" + (suffix.empty() ? std::string("smart_trim") : suffix) + "_99" + ext,
                                 "output_suffix", 422);
  // An earlier trim's ending is dropped, so trimming "kick_smart_trim_2" again asks for
  // "kick_smart_trim" and endings do not pile up. Other suffixes leave the stem alone.
  if (suffix == "smart_trim") {
    stem = earlier_trim.sub("", stem, 1);
    return app::reserve_unique_path(folder, stem + "_smart_trim" + ext);
  }
  if (suffix.empty()) suffix = "smart_trim";
  return claim_asset_path(folder, stem + "_" + suffix, ext);
}

// Writes over the current values, so absent or null keys keep the defaults. The batch request
// reads its settings here too.
void TrimOptions::read(const Json& payload) {
  const auto flag = [&](const char* key, bool& out) {
    if (const auto it = payload.find(key); it != payload.end() && !it->is_null()) out = it->get<bool>();
  };
  const auto real = [&](const char* key, double& out) {
    if (const auto it = payload.find(key); it != payload.end() && !it->is_null()) out = it->get<double>();
  };
  real("threshold_db", threshold_db);
  flag("cut_from_start_point", cut_from_start_point);
  flag("trim_start", trim_start);
  flag("trim_end", trim_end);
  flag("trim_anywhere", trim_anywhere);
  real("min_silence_ms", min_silence_ms);
  flag("smooth", smooth);
  flag("normalize_before", normalize_before);
  flag("normalize_after", normalize_after);
  flag("skip_when_unchanged", skip_when_unchanged);
}

void TrimPoints::read(const Json& record) {
  // Null is stored as "no start", which the region check takes as frame 0; the batch still groups
  // null and 0 separately. For the other points null is ignored.
  if (const auto it = record.find("start_point"); it != record.end())
    start_point = it->is_null() ? std::nullopt : std::optional(it->get<std::int64_t>());
  if (const auto it = record.find("start_point_ratio"); it != record.end() && !it->is_null())
    start_point_ratio = it->get<double>();
  if (const auto it = record.find("end_point"); it != record.end() && !it->is_null())
    end_point = it->get<std::int64_t>();
  if (const auto it = record.find("end_point_ratio"); it != record.end() && !it->is_null())
    end_point_ratio = it->get<double>();
}

TrimRequest TrimRequest::from_json(const Json& payload) {
  TrimRequest r;
  r.sample_path = payload.at("sample_path").get<std::string>();
  if (const auto it = payload.find("copy_on_write"); it != payload.end() && !it->is_null())
    r.copy_on_write = it->get<bool>();
  if (const auto it = payload.find("output_suffix"); it != payload.end() && !it->is_null())
    r.output_suffix = it->get<std::string>();
  // Both bases have a read, so each call must name its base; an unqualified one would be
  // ambiguous.
  r.TrimOptions::read(payload);
  r.TrimPoints::read(payload);
  return r;
}

// Serves the single route and each group of a batch. The path check sits outside the try, so its
// refusals are not converted.
Json run_smart_trim(const TrimRequest& request) {
  const std::string real = app::require_processing_sample_path(request.sample_path, app::SampleUse::Beside);
  try {
    return trim_resolved(request, real);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
}

}  // namespace qm::api
