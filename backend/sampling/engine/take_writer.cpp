/*
 * Takes one finished take through loop analysis, a closing fade, naming, checks and the WAV write,
 * and returns its region record with the write time. A sustained take outside one-shot goes to one
 * of two loop searches, which fill a shared LoopDecision and may replace the take's audio with a
 * crossfaded copy. The loop must be settled before the fade, which reads the loop end, and the
 * audio must be final before it is checked and described. An exception in the search itself only
 * costs the loop, while later errors throw. The claimed entry point wraps the plain one and gives
 * the reserved file name back on any failure.
 */
#include "sampling/engine/take_writer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "analysis/loop_layout.hpp"
#include "analysis/loop_quality.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "model/record_fields.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/take_edges.hpp"

namespace qm::sampling {

namespace {

void err_line(const std::string& line) { log_raw(line, LogStream::Err); }

// The crossfaded array back in the take's channel-first layout.
AudioBuffer<float> to_channel_first(const analysis::RestoredArray& restored, std::size_t channels, std::size_t frames) {
  AudioBuffer<float> out(channels, frames);
  const auto& shape = restored.shape;
  // Channel-first is tested first, so an array with as many frames as channels is read as
  // channel-first.
  if (shape.size() == 2 && shape[0] == channels && shape[1] == frames) {
    std::copy(restored.samples.begin(), restored.samples.end(), out.data());
  } else if (shape.size() == 2 && shape[0] == frames && shape[1] == channels) {
    // Interleaved input holds frame f of channel c at f * channels + c: in stereo, frame 3 of the
    // second channel is sample 7.
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c) out.at(c, f) = restored.samples[f * channels + c];
  } else if (shape.size() == 1 && channels == 1 && shape[0] == frames) {
    std::copy(restored.samples.begin(), restored.samples.end(), out.data());
  } else {
    // Both callers assign the result only after this returns, so a throw here leaves the take with
    // its audio from before the crossfade.
    throw ValueError("loop crossfade returned audio of shape " + model::shape_text(shape) + " for a take of " +
                     std::to_string(channels) + " channel(s) and " + std::to_string(frames) + " frames");
  }
  return out;
}

// The largest absolute sample in the last n frames over all channels. n must not exceed the frame
// count: frames - n is unsigned and would wrap, so the caller tests the length first. A NaN sample
// leaves the peak as it was, since std::max keeps its first argument when the comparison is false.
double tail_peak(const AudioBuffer<float>& audio, std::size_t n) {
  double peak = 0.0;
  const std::size_t frames = audio.frames();
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    auto ch = audio.channel(c);
    for (std::size_t f = frames - n; f < frames; ++f) peak = std::max(peak, std::fabs(static_cast<double>(ch[f])));
  }
  return peak;
}

// Accepts a loop only when the search reports success with enough confidence, and otherwise marks
// the take for review. The results go into `loop`, and an accepted crossfade is rendered into
// `take.audio_part`.
void kontakt_loop_capture(TakeInputs& take, const TakeRunContext& ctx, LoopDecision& loop) {
  const Json& settings = ctx.kontakt_loop_capture;
  const std::string& label = take.label_name;
  if (ctx.perf_callback) ctx.perf_callback("Analyzing Kontakt loop " + label + "...");
  err_line("[KONTAKT LOOP CAPTURE] analyzing file=" + label + " samples=" + std::to_string(take.audio_part.frames()));
  try {
    // Settings are read inside the try, so a value that throws here ends as a loop to review and
    // the take is still written.
    const double analyze_after_s = strict_real(value_default(settings, "analyze_after_s", 2.0));
    const double total_s = static_cast<double>(take.audio_part.frames()) / static_cast<double>(ctx.sample_rate);
    // The start delay as a percentage of the take: 2 s into an 8 s take gives 25. In a 2 s take it
    // would be 100 and is held to 85, which keeps the start below the search end of 95. An empty
    // take gets 40, which avoids dividing by zero.
    const double search_start_pct = total_s > 0.0 ? std::max(0.0, std::min(85.0, analyze_after_s / total_s * 100.0))
                                                  : 40.0;
    const Json threshold_value = value_default(settings, "quality_threshold", "Medium");
    const std::string quality_threshold = threshold_value.is_string() ? threshold_value.get<std::string>()
                                                                      : value_text(threshold_value);
    // Only the exact text "High" selects the stricter mode and the 0.75 threshold; any other
    // value, the default "Medium" included, searches as "Balanced" and needs 0.5.
    const bool high = quality_threshold == "High";
    Json overrides = Json::object();
    overrides["min_loop_ms"] = strict_real(value_default(settings, "min_loop_ms", 300));
    overrides["max_loop_ms"] = strict_real(value_default(settings, "max_loop_ms", 3000));
    overrides["search_start_pct"] = search_start_pct;
    overrides["search_end_pct"] = 95.0;
    overrides["quality_mode"] = high ? "High" : "Balanced";
    const Json result = ctx.smart_auto_loop(take.audio_part, ctx.sample_rate, auto_loop_options(overrides));

    const double confidence = strict_real(value_default(result, "confidence", 0.0));
    const double threshold = high ? 0.75 : 0.5;
    // Stored before the threshold test, so a rejected loop still carries its score.
    loop.loop_quality_score = confidence;
    err_line(fmt::format(
        "[KONTAKT LOOP CAPTURE] result=success={} confidence={:.3f} loop_start={} loop_end={} quality={}",
        value_text(model::entry(result, "success")), confidence, value_text(model::entry(result, "loop_start")),
        value_text(model::entry(result, "loop_end")), value_text(model::entry(result, "quality_label"))));
    const Json* success = find_key(result, "success");
    // The threshold itself passes: 0.5 is accepted in the balanced mode, while 0.74 is turned down
    // under "High".
    if (success && truthy(*success) && confidence >= threshold) {
      const Json* ls = find_key(result, "loop_start");
      const Json* le = find_key(result, "loop_end");
      // Both keys are checked and converted before either is stored, so a result lacking one
      // leaves no half-set loop behind.
      if (!ls || !le) throw KeyError(!ls ? "'loop_start'" : "'loop_end'");
      const std::int64_t loop_start = strict_int(*ls);
      const std::int64_t loop_end = strict_int(*le);
      loop.loop_start = loop_start;
      loop.loop_end = loop_end;
      const auto metrics = analysis::loop_quality_metrics(analysis::ArrayView::channel_first(take.audio_part),
                                                          static_cast<double>(loop_start),
                                                          static_cast<double>(loop_end));
      const double seam_before = metrics.peak_jump_before;
      const double seam_after = seam_before;
      err_line("[LOOP SEAM] originalStart=" + std::to_string(loop_start));
      err_line("[LOOP SEAM] originalEnd=" + std::to_string(loop_end));
      err_line("[LOOP SEAM] correctedStart=" + std::to_string(loop_start));
      err_line("[LOOP SEAM] correctedEnd=" + std::to_string(loop_end));
      err_line(fmt::format("[LOOP SEAM] jumpBefore={:.6f}", seam_before));
      err_line(fmt::format("[LOOP SEAM] jumpAfter={:.6f}", seam_after));
      loop.loop_seam_score = seam_after;
      loop.loop_mode = "loop_forward";
      loop.loop_enabled_flag = true;
      loop.loop_created_by = "kontakt-loop-capture";
      loop.loop_status = "good";
      const std::int64_t xfade = strict_int(value_default(result, "crossfade_length", 0));
      loop.loop_crossfade_samples = xfade;
      // A length of 0 (the default) or 1 leaves nothing to blend, so the engine is not called and
      // the samples stay as they are.
      if (xfade > 1) {
        Json options = Json::object();
        options["xfade_len"] = xfade;
        options["sample_rate"] = ctx.sample_rate;
        options["curve_type"] = value_default(result, "crossfade_type", "Equal Power");
        options["curve_amount"] = value_default(result, "effective_curve_amount", 1.0);
        options["filter_active"] = truthy(value_default(result, "effective_filter_active", false));
        options["filter_frequency"] = value_default(result, "effective_filter_frequency", 20000.0);
        options["smooth_envelope"] = true;
        const auto faded = ctx.loop_engine.apply_loop_crossfade(analysis::ArrayView::channel_first(take.audio_part),
                                                                loop_start, loop_end, options);
        // The new buffer has the same channel and frame counts, so the loop points still index the
        // same frames.
        take.audio_part = to_channel_first(faded, take.audio_part.channels(), take.audio_part.frames());
      }
      loop.loop_processed_file = true;
      err_line("[LOOP SEAM] crossfadeSamples=" + std::to_string(xfade));
      err_line("[LOOP SEAM] processedFile=True");
      if (ctx.perf_callback) {
        const Json& q = model::entry(result, "quality_label");
        ctx.perf_callback("Loop found: " + (q.is_null() ? std::string("Good") : value_text(q)) + " (" + label + ")");
      }
    } else {
      loop.loop_enabled_flag = false;
      loop.loop_created_by = "kontakt-loop-capture";
      loop.loop_status = "needs_review";
      if (ctx.perf_callback) ctx.perf_callback("Loop needs review (" + label + ")");
    }
  } catch (const std::exception& e) {
    err_line("Kontakt loop capture failed for " + label + ": " + e.what());
    loop.loop_enabled_flag = false;
    loop.loop_created_by = "kontakt-loop-capture";
    loop.loop_status = "needs_review";
    if (ctx.perf_callback) ctx.perf_callback("Loop needs review (" + label + ")");
  }
}

// Searches between the run's start and end percentages, then either renders the crossfade into the
// samples or leaves them alone and records the percentage.
void automatic_loop_search(TakeInputs& take, const TakeRunContext& ctx, LoopDecision& loop) {
  try {
    const auto [l_start, l_end] = auto_find_loop(ctx.loop_engine, analysis::ArrayView::channel_first(take.audio_part),
                                                 static_cast<double>(ctx.sample_rate), ctx.auto_loop_start_pct,
                                                 ctx.auto_loop_end_pct, 20);
    loop.loop_start = l_start;
    loop.loop_end = l_end;
    loop.loop_mode = "loop_forward";
    const std::int64_t loop_len = l_end - l_start;
    const double pct = strict_real(ctx.loop_crossfade_pct);
    const auto by_pct = static_cast<std::int64_t>(std::trunc(static_cast<double>(loop_len) * pct / 100.0));
    // The shortest of the percentage share, half the loop and the frames before the loop start,
    // never below 0. For a loop from 10000 to 50000 at 10 percent it is 4000; had a loop of that
    // length started at 1500, it would be 1500. This count goes into the decision, while the
    // engine is handed the percentage.
    const std::int64_t xfade =
        std::max<std::int64_t>(0, std::min({by_pct, floor_div(loop_len, std::int64_t{2}), l_start}));
    if (ctx.auto_loop_mode.is_string() && ctx.auto_loop_mode.get<std::string>() == "Search + XFade") {
      Json options = Json::object();
      options["xfade_pct"] = ctx.loop_crossfade_pct;
      options["sample_rate"] = ctx.sample_rate;
      options["curve_type"] = "Equal Power";
      options["smooth_envelope"] = true;
      const auto faded = ctx.loop_engine.apply_loop_crossfade(analysis::ArrayView::channel_first(take.audio_part),
                                                              l_start, l_end, options);
      take.audio_part = to_channel_first(faded, take.audio_part.channels(), take.audio_part.frames());
      loop.loop_processed_file = true;
    } else {
      loop.loop_crossfade_value = pct;
    }
    loop.loop_crossfade_samples = xfade;
    loop.loop_enabled_flag = true;
    loop.loop_created_by = "sampling-master-auto-find";
  } catch (const std::exception& e) {
    err_line("Loop detection failed for " + take.label_name + ": " + e.what());
    // Start and end may already be stored when the crossfade throws. Resetting the whole decision
    // keeps them from reaching the fade test and the writer as if the loop were good.
    loop = LoopDecision{};
  }
}

}  // namespace

bool loop_capture_enabled(const Json& kontakt_loop_capture) {
  // Settings that are not an object, or are an empty one, count as off before the key is looked
  // up.
  return kontakt_loop_capture.is_object() && !kontakt_loop_capture.empty() &&
         truthy(find_key(kontakt_loop_capture, "enabled"));
}

// Owns its copy of the take, since the loop search and the fade rewrite the audio. It does not
// release a reserved file name when it throws; the claimed variant does that.
WriteOutcome analyze_loop_and_write(TakeInputs take, const TakeRunContext& ctx) {
  LoopDecision loop;
  const bool sustained = take.part_suffix == "on";
  const bool capture = loop_capture_enabled(ctx.kontakt_loop_capture);

  if (sustained && !ctx.one_shot) {
    // Capture takes precedence over the automatic search. The latter runs for every mode but the
    // string "None", so a mode that is not a string also searches.
    if (capture) {
      kontakt_loop_capture(take, ctx, loop);
    } else if (!(ctx.auto_loop_mode.is_string() && ctx.auto_loop_mode.get<std::string>() == "None")) {
      automatic_loop_search(take, ctx, loop);
    }
  }

  // Takes that were not loop-searched were faded by the run; a loop-searched
  // sustain is faded only now, and never when its loop reaches into the fade.
  if (sustained && ctx.loop_search_enabled) {
    const auto tail_n = static_cast<std::size_t>(std::trunc(0.05 * static_cast<double>(ctx.sample_rate)));
    const std::size_t frames = take.audio_part.frames();
    // The loop must end at or before the first faded frame. At 44100 Hz the fade is 2205 frames,
    // so in a take of 100000 a loop end of 97795 still allows it and 97796 does not. The signed
    // casts let a take shorter than the fade give a negative limit instead of wrapping.
    const bool fade_safe = loop.loop_end.is_null() ||
                           loop.loop_end.get<std::int64_t>() <=
                               static_cast<std::int64_t>(frames) - static_cast<std::int64_t>(tail_n);
    // The length test has to come before tail_peak, which relies on it.
    if (fade_safe && frames > tail_n && tail_peak(take.audio_part, tail_n) > AMBIENCE_ACTIVE_AMP)
      fade_out_in_place(take.audio_part, 0.05, static_cast<double>(ctx.sample_rate));
  }

  if (sustained && ctx.progress_callback)
    ctx.progress_callback(take.current_step, ctx.total_steps, take.label_name, take.velocity, take.peak_db);

  // The job must carry this key even when a reserved name is used in its place.
  const Json* output = find_key(take.job, "output_filename");
  if (!output) throw KeyError("'output_filename'");
  std::string filename;
  if (!take.reserved_filename.empty()) {
    filename = take.reserved_filename;
  } else {
    const std::string base = output->is_string() ? output->get<std::string>() : value_text(*output);
    auto [stem, ext] = split_stem_extension(base);
    // The suffix goes before the extension, so a release take does not share its sustain's name.
    filename = take.part_suffix == "rel" ? stem + "_rel" + ext : stem + ext;
  }
  // The name must stay a single component inside the samples folder, and reserved names are tested
  // too. The explicit length 4 is needed because the set contains a NUL, at which a plain literal
  // would end after the slash.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos)
    throw ValueError("unusable sample file name: " + qm::quoted(filename));
  const std::string relative_filepath = ctx.samples_relative_dir + "/" + filename;
  const std::filesystem::path absolute_filepath = ctx.samples_absolute_dir / filename;

  // A sample that is no number fails the take, named; full-scale DC is
  // written and named with the take, as it was recorded where that is known.
  const std::vector<std::string> finished_warnings = check_take_audio(take.audio_part, filename);
  const std::vector<std::string>& take_warnings = take.recorded_warnings ? *take.recorded_warnings : finished_warnings;

  const int expected = ctx.channel_mode == "Mono" ? 1 : ctx.channel_mode == "Stereo" ? 2 : 0;
  // Every take a run makes is written from its own rows; the interleaved
  // copy is made only for a layout the WAV preparation reads another way.
  const bool as_rows = writes_as_its_channels(take.audio_part);
  // Filled only when as_rows is false; each later use is guarded by that same flag.
  std::optional<WavAudio<float>> interleaved;
  int actual_ch = static_cast<int>(take.audio_part.channels());
  if (!as_rows)
    std::tie(interleaved.emplace(), actual_ch) = model::prepare_audio_for_wav_write(take.audio_part, expected);
  if (ctx.debug_audio) {
    const std::vector<std::size_t> shape =
        as_rows ? std::vector<std::size_t>{take.audio_part.frames(), take.audio_part.channels()} : interleaved->shape;
    err_line("[WAV WRITE:" + take.part_suffix + "] shape=" + model::shape_text(shape) +
             " ch=" + std::to_string(actual_ch) + " path=" + absolute_filepath.string());
  }
  // Under "Auto" this holds only when there are already two channels, so the throw below can fire
  // only for "Stereo". It comes before the write, so no file is written for such a take.
  const bool expected_stereo = ctx.channel_mode == "Stereo" || (ctx.channel_mode == "Auto" && actual_ch == 2);
  if (expected_stereo && actual_ch != 2)
    throw RuntimeError("WAV expected stereo but prepared channels != 2 (prepared: " + std::to_string(actual_ch) + ")");

  const RegionRunValues run{ctx.sample_rate, ctx.bit_depth, ctx.plugin_state_given, ctx.plugin_state_restored};
  const WrittenFile file{filename, relative_filepath, absolute_filepath.string(), actual_ch};
  // Built before the write, because the completion callback hands this record on.
  Json info = build_take_region_record(take, run, loop, file);
  note_take_warnings(info, take_warnings);

  const auto rate = static_cast<double>(ctx.sample_rate);
  std::function<void()> complete;
  // Captures the record by reference, so info must stay in place and unmoved for as long as the
  // callback can run.
  if (ctx.on_complete) complete = [&] { ctx.on_complete(info); };
  // Both branches differ only in the audio they pass; a change to the other arguments belongs in
  // both.
  const double write_elapsed =
      as_rows ? write_and_verify_wav(absolute_filepath, take.audio_part, rate, ctx.wav_subtype, Json(take.note),
                                     loop.loop_start, loop.loop_end, Json(loop.loop_mode), ctx.durable, complete)
              : write_and_verify_wav(absolute_filepath, *interleaved, rate, ctx.wav_subtype, Json(take.note),
                                     loop.loop_start, loop.loop_end, Json(loop.loop_mode), ctx.durable, complete);

  if (capture && sustained) {
    err_line("[KONTAKT LOOP CAPTURE] region loop saved=loopEnabled=" + value_text(info["loopEnabled"]) +
             " loop_start=" + value_text(info["loop_start"]) + " loop_end=" + value_text(info["loop_end"]) +
             " loop_mode=" + value_text(info["loop_mode"]) + " loopStatus=" + value_text(info["loopStatus"]) +
             " loopQualityScore=" + value_text(info["loopQualityScore"]));
  }
  if (ctx.on_written) ctx.on_written(info);
  // The record is moved out last, after the log line and on_written have read it.
  return {std::move(info), write_elapsed};
}

WriteOutcome analyze_loop_and_write_claimed(TakeInputs take, const TakeRunContext& ctx) {
  // Copied first, because the take is moved into the call and its own name cannot be relied on in
  // the handler.
  const std::string reserved = take.reserved_filename;
  try {
    return analyze_loop_and_write(std::move(take), ctx);
  } catch (...) {
    // Without a reserved name this call holds no claim, and the error just passes on.
    if (!reserved.empty()) {
      // A take that failed after its file went to the group (building its
      // region) is taken back from there: else its file would still come
      // to its name after the empty claim was gone.
      const std::filesystem::path target = ctx.samples_absolute_dir / reserved;
      // Withdrawal is tried first; the claim on disk is discarded here only when there is no
      // durable group or it reports that it withdrew nothing.
      if (!(ctx.durable && ctx.durable->withdraw(target))) discard_unwritten_reservation(target);
    }
    throw;
  }
}

}  // namespace qm::sampling
