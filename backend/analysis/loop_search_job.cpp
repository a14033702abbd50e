/*
 * Turns one loosely typed JSON request into definite settings, runs find_best_loop on the loaded
 * sample and answers with the completed record. Control runs straight through run_auto_loop: the
 * mode is settled first, because it decides which request fields give the frame range, and the
 * range in turn can decide the minimum loop length. Bad settings are thrown before the search
 * starts, while a search that finds nothing is thrown only after its report is logged. The small
 * helpers above it fix how null, missing and non-numeric values are treated, and the rest of the
 * code leans on those rules.
 */
#include "analysis/loop_search_job.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "analysis/best_loop.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"

namespace qm::analysis {

namespace {

// Only an absent key throws. A key that is present with null comes back as null, and callers use
// that to mean "not given". The reference points at the located value, so it must not outlive the
// request.
const Json& field(const Json& request, std::string_view name) {
  const Json* value = find_key(request, name);
  if (value == nullptr) throw KeyError(quoted(name));
  return *value;
}

// The buffer size bounds the output, so an extremely long number is cut off instead of
// overrunning. fixed(1234.56, 1) gives "1234.6".
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

void say(const std::string& line) { log_raw(line); }

// The text of a request field for the mode and quality lookups: "" for
// null or an empty text, other values in their printed form.
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value_text(value);
}

// Numeric difference that keeps integers integral; null unless both are numbers.
Json difference(const Json& end, const Json& start) {
  if (end.is_number_integer() && start.is_number_integer()) return end.get<std::int64_t>() - start.get<std::int64_t>();
  if (end.is_number() && start.is_number()) return end.get<double>() - start.get<double>();
  return nullptr;
}

// Two integers are compared as 64-bit values, since a double cannot hold every integer beyond
// 2^53. When either side is null or no number the answer is false, which lets callers pass unset
// range ends without a check of their own.
bool greater(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() > b.get<std::int64_t>();
  return a.is_number() && b.is_number() && a.get<double>() > b.get<double>();
}

// A missing key and an explicit null both give the fallback; any other value has to pass
// strict_real.
double number_or(const Json& record, std::string_view key, double fallback) {
  const Json* v = find_key(record, key);
  if (v == nullptr || v->is_null()) return fallback;
  return strict_real(*v);
}

// `none` stands in for a list that is missing, not an array or empty, so each caller chooses its
// own wording for "nothing to report". Warnings "a" and "b" with separator ", " give "a, b".
std::string joined_warnings(const Json& result, std::string_view sep, std::string_view none) {
  const Json* w = find_key(result, "warnings");
  if (w == nullptr || !w->is_array() || w->empty()) return std::string(none);
  std::string out;
  for (std::size_t i = 0; i < w->size(); ++i) {
    if (i) out.append(sep);
    out.append(text_of((*w)[i]));
  }
  return out;
}

double normalised(const Json& value, double fallback, double lo, double hi) {
  double x = value.is_null() ? fallback : strict_real(value);
  // This test has to come before the clamp: NaN would pass through std::clamp unchanged, and
  // infinity would land on a bound. With the curve limits used below, 9 becomes 5.0 but infinity
  // becomes the fallback 1.0.
  if (!std::isfinite(x)) x = fallback;
  return std::clamp(x, lo, hi);
}

}  // namespace

// The first truthy value decides alone. An unknown quality_mode such as "medium" gives "Balanced"
// even when search_type says "fast", because search_type is looked at only when quality_mode is
// empty, null or otherwise falsy.
std::string resolve_quality_mode(const Json& quality_mode, const Json& search_type) {
  std::string key = truthy(quality_mode)  ? text_of(quality_mode)
                    : truthy(search_type) ? text_of(search_type)
                                          : "Balanced";
  key = to_lower(strip(key));
  if (key == "fast" || key == "loose") return "Fast";
  if (key == "best" || key == "deep" || key == "high quality" || key == "high-quality" || key == "strict")
    return "Deep";
  return "Balanced";
}

Json run_auto_loop(const Json& request) {
  for (const char* line :
       {"[LOOP ENDPOINT]", "endpoint=/api/loop/search", "engine=loop_engine", "function=find_best_loop"})
    say(line);
  // Taken before the file is loaded, so the reported processing time covers loading as well as the
  // search. The steady clock is unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();

  const Json& path_value = field(request, "sample_path");
  if (!path_value.is_string()) throw TypeError("sample_path must be a text");
  const std::string sample_path = path_value.get<std::string>();
  auto [audio, sr] = model::load_audio_as_channel_first(sample_path);
  const std::int64_t audio_frames = static_cast<std::int64_t>(audio.frames());

  // For positions computed from percentages, which are pulled into the file without an error. With
  // 48000 frames, 120 percent gives 57600 and becomes 48000.
  auto clamp_frame = [audio_frames](const Json& position) -> std::int64_t {
    const std::int64_t rounded = round_to_int(strict_real(position));
    return std::clamp<std::int64_t>(rounded, 0, audio_frames);
  };
  // A position the request names is a place in this file: one past its
  // end would be searched as the end without a word.
  auto frame_of = [audio_frames](const Json& position, const char* field) -> std::int64_t {
    const std::int64_t rounded = round_to_int(strict_real(position));
    // A position equal to audio_frames is accepted, so a range can reach the very end of the
    // sample. With 1000 frames, 1000 passes and 1001 throws.
    if (rounded < 0 || rounded > audio_frames) {
      throw FieldValueError(field, std::string(field) + " " + std::to_string(rounded) +
                                       " lies outside the sample: it must be between 0 and " +
                                       std::to_string(audio_frames) + ".");
    }
    return rounded;
  };

  const Json& start_sample = field(request, "search_start_sample");
  const Json& end_sample = field(request, "search_end_sample");
  const Json& block_start = field(request, "loop_block_start");
  const Json& block_end = field(request, "loop_block_end");
  // A pair counts only when both ends are given; a lone start or end is treated as no range at
  // all.
  const bool explicit_range = !start_sample.is_null() && !end_sample.is_null();
  const bool block_range = !block_start.is_null() && !block_end.is_null();

  const std::string requested_mode = to_lower(strip(text_of(field(request, "search_mode"))));
  if (!requested_mode.empty() && requested_mode != "auto" && requested_mode != "manual" && requested_mode != "block")
    throw AutoLoopError(400, "search_mode must be one of: auto, manual, block.");
  // A named mode wins over whatever ranges are present. Without one, the search_* pair is
  // preferred to the block pair, so a request that gives both runs as "manual" and its block
  // fields go unused.
  const std::string mode = !requested_mode.empty() ? requested_mode
                           : explicit_range        ? "manual"
                           : block_range           ? "block"
                                                   : "auto";

  // Read in every mode, not just for a percentage range, because both values are also handed to
  // the search options.
  const double start_pct = strict_real(field(request, "search_start_pct"));
  const double end_pct = strict_real(field(request, "search_end_pct"));
  // Both stay unset in auto mode, which is how the later steps know that no frame range was
  // requested.
  std::optional<std::int64_t> range_start, range_end;
  if (mode == "block") {
    if (block_range) {
      range_start = frame_of(block_start, "loop_block_start");
      // A block request without a complete block pair may still name its range through the
      // search_* pair.
      range_end = frame_of(block_end, "loop_block_end");
    } else if (explicit_range) {
      range_start = frame_of(start_sample, "search_start_sample");
      range_end = frame_of(end_sample, "search_end_sample");
    } else {
      throw AutoLoopError(400, "Block search requires loop_block_start and loop_block_end.");
    }
  } else if (mode == "manual") {
    if (explicit_range) {
      range_start = frame_of(start_sample, "search_start_sample");
      range_end = frame_of(end_sample, "search_end_sample");
    } else {
      // With 48000 frames, 25 and 75 percent give frames 12000 and 36000.
      range_start = clamp_frame(static_cast<double>(audio_frames) * start_pct / 100.0);
      range_end = clamp_frame(static_cast<double>(audio_frames) * end_pct / 100.0);
    }
  }
  // Equal ends are refused too. Close percentages can meet after rounding: in a 100-frame sample,
  // 10 and 10.3 percent both become frame 10. Auto mode passes because neither end is set.
  if (range_start && range_end && *range_end <= *range_start)
    throw AutoLoopError(400, "Search range is empty or inverted.");
  const Json range_start_json = range_start ? Json(*range_start) : Json(nullptr);
  const Json range_end_json = range_end ? Json(*range_end) : Json(nullptr);

  const std::string quality = resolve_quality_mode(field(request, "quality_mode"), field(request, "search_type"));
  const double curve_amount = normalised(field(request, "curve_amount"), 1.0, 0.1, 5.0);
  const double filter_frequency = normalised(field(request, "filter_frequency"), 20000.0, 20.0, 20000.0);
  // The exact comparison works because 20000.0 is both the fallback and the upper clamp: null or
  // anything from 20000 up arrives as exactly that value and leaves the filter off, while 19999.5
  // turns it on.
  const bool filter_active = filter_frequency < 20000.0;

  const Json& min_loop_ms = field(request, "min_loop_ms");
  const Json& min_loop_samples = field(request, "min_loop_samples");
  const Json& min_loop_percent = field(request, "min_loop_percent");
  const Json& min_length_pct = field(request, "min_length_pct");
  say("[SERVER LOOP SEARCH PAYLOAD]");
  say("payload.min_loop_ms=" + value_text(min_loop_ms));
  say("payload.min_loop_samples=" + value_text(min_loop_samples));
  say("payload.min_loop_percent=" + value_text(min_loop_percent));
  say("payload.min_length_pct=" + value_text(min_length_pct));
  say("search_mode=" + mode);
  say("quality_mode=" + quality);
  say("sample_rate=" + std::to_string(sr));
  say("audio_frames=" + std::to_string(audio_frames));
  say("available_ms=" + fixed(static_cast<double>(audio_frames) * 1000.0 / sr, 1));

  Json engine_min_samples = nullptr;
  Json engine_min_ms = nullptr;
  // At most one of the two engine minimums is set, in the order samples, milliseconds, percent. A
  // percentage is converted only when a frame range is known: 50 percent of 12000 to 36000 gives
  // 12000 samples. In auto mode it stays unconverted and travels on only as
  // options.min_loop_percent.
  if (!min_loop_samples.is_null()) {
    engine_min_samples = min_loop_samples;
  } else if (!min_loop_ms.is_null()) {
    // Milliseconds are not converted here, so required_min stays null and the log after the search
    // relies on auto_min_loop_samples from the record.
    engine_min_ms = min_loop_ms;
  } else if (!min_loop_percent.is_null() && range_start && range_end && *range_end > *range_start) {
    engine_min_samples =
        round_to_int(static_cast<double>(*range_end - *range_start) * strict_real(min_loop_percent) / 100.0);
  }
  const Json& required_min = engine_min_samples;

  say("[MIN LOOP RANGE DEBUG]");
  say("search_start_sample=" + value_text(range_start_json));
  say("search_end_sample=" + value_text(range_end_json));
  say("search_range_len=" + value_text(difference(range_end_json, range_start_json)));
  say("min_loop_percent=" + value_text(min_loop_percent));
  say("required_min_loop_samples=" + value_text(required_min));
  // Nothing is chosen yet, so these lines are fixed text; the block of the same name after the
  // search carries the real values.
  for (const char* line : {"chosen_loop_start=None", "chosen_loop_end=None", "chosen_loop_len=None",
                           "chosen_loop_percent=None", "respected=pending"})
    say(line);
  say("required_min_loop_samples=" + value_text(required_min));

  BestLoopOptions options;
  options.search_start_pct = start_pct;
  options.search_end_pct = end_pct;
  options.search_mode = mode;
  options.min_loop_ms = engine_min_ms;
  options.min_loop_samples = engine_min_samples;
  options.min_loop_percent = min_loop_percent;
  options.max_loop_ms = value_default(request, "max_loop_ms", nullptr);
  options.preferred_loop_ms = field(request, "preferred_loop_ms");
  options.auto_xfade = field(request, "auto_xfade");
  options.xfade_ms = field(request, "xfade_ms");
  options.crossfade_type = field(request, "crossfade_type");
  const Json& zero_crossing = field(request, "zero_crossing");
  // Null means on; an explicit false is kept.
  options.zero_crossing = zero_crossing.is_null() ? Json(true) : zero_crossing;
  options.quality_mode = quality;
  options.min_length_pct = min_length_pct;
  options.search_start_sample = range_start_json;
  options.search_end_sample = range_end_json;
  options.curve_amount = curve_amount;
  options.filter_active = filter_active;
  options.filter_frequency = filter_frequency;
  Json result = find_best_loop(ArrayView::channel_first(audio), Json(sr), options);
  // Everything below looks values up by key, so an answer of another type ends here as a plain
  // runtime error, not as an AutoLoopError.
  if (!result.is_object()) throw RuntimeError("the loop search answered no record");

  // Values the search reported itself take precedence, and a key it set to null counts as
  // reported. Only absent keys are filled in.
  auto add_missing = [&result](const char* key, const Json& value) {
    if (!result.contains(key)) result[key] = value;
  };
  // Without a requested range, the effective range is taken from the sustain bounds the search
  // found, or null when it gave none.
  add_missing("effective_search_start",
              range_start ? range_start_json : value_default(result, "sustain_start", nullptr));
  add_missing("effective_search_end", range_end ? range_end_json : value_default(result, "sustain_end", nullptr));
  add_missing("auto_min_loop_samples", nullptr);
  add_missing("search_mode", mode);
  add_missing("quality_mode", quality);
  add_missing("curve_amount", curve_amount);
  add_missing("filter_frequency", filter_frequency);
  add_missing("filter_active", filter_active);

  const Json chosen_start = value_default(result, "loop_start", nullptr);
  const Json chosen_end = value_default(result, "loop_end", nullptr);
  // Frame positions must be integers here; difference alone would also accept fractional ones.
  const Json chosen_len = chosen_start.is_number_integer() && chosen_end.is_number_integer()
                              ? difference(chosen_end, chosen_start)
                              : Json(nullptr);
  const Json eff_start = result["effective_search_start"];
  const Json eff_end = result["effective_search_end"];
  // Null for an empty, inverted or unknown range, which in turn leaves chosen_percent null.
  const Json range_len = greater(eff_end, eff_start) ? difference(eff_end, eff_start) : Json(nullptr);
  const Json eff_required = !required_min.is_null() ? required_min
                                                    : value_default(result, "auto_min_loop_samples", nullptr);
  Json chosen_percent = nullptr;
  // A loop from 15000 to 30000 in the range 12000 to 36000 gives 15000 * 100 / 24000 = 62.5.
  if (!chosen_len.is_null() && !range_len.is_null() && range_len.get<double>() != 0.0)
    chosen_percent = chosen_len.get<double>() * 100.0 / range_len.get<double>();
  // Only logged, never enforced. It is also false when no loop was chosen or no required minimum
  // is known, so false alone does not mean that a loop came out too short.
  const bool respected = !chosen_len.is_null() && eff_required.is_number() &&
                         chosen_len.get<double>() >= eff_required.get<double>();
  say("[MIN LOOP RANGE DEBUG]");
  say("search_start_sample=" + value_text(eff_start));
  say("search_end_sample=" + value_text(eff_end));
  say("search_range_len=" + value_text(range_len));
  say("min_loop_percent=" + value_text(min_loop_percent));
  say("required_min_loop_samples=" + value_text(eff_required));
  say("chosen_loop_start=" + value_text(chosen_start));
  say("chosen_loop_end=" + value_text(chosen_end));
  say("chosen_loop_len=" + value_text(chosen_len));
  say("chosen_loop_percent=" + value_text(chosen_percent));
  say(std::string("respected=") + (respected ? "true" : "false"));

  const double elapsed_ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1000.0;

  // A record without this key is reported as an error of its own, so it is not mistaken for a
  // search that found no loop.
  if (!result.contains("success")) throw KeyError("'success'");
  const bool success = truthy(result["success"]);
  // The report is gathered here and written by a single call, with line breaks between entries and
  // none at the end.
  std::string e;
  auto line = [&e](const std::string& text) {
    if (!e.empty()) e.push_back('\n');
    e.append(text);
  };
  line("[LOOP SEARCH]");
  // Only the file name is reported, without its directory.
  line("- sample name: " + std::filesystem::path(sample_path).filename().string());
  line("- sample rate: " + std::to_string(sr));
  line("- channels: " + std::to_string(audio.channels()));
  line("- frame count: " + std::to_string(audio_frames));
  // These two lines are built once because both outcomes print them, at the same place in the
  // report.
  const std::string filter_line = "- filter frequency: " + value_text(Json(filter_frequency)) + " Hz";
  const std::string time_line = "- processing time ms: " + fixed(elapsed_ms, 1);
  if (success) {
    // Empty objects as defaults let the metric lookups below print null when the search supplied
    // no debug data.
    const Json debug = value_default(result, "debug_data", Json::object());
    const Json metrics = value_default(debug, "quality_metrics", Json::object());
    const Json sustain_start = value_default(result, "sustain_start", 0);
    const Json crossfade_length = value_default(result, "crossfade_length", 0);
    const Json crossfade_type = value_default(result, "crossfade_type", "Equal Power");
    const double score = number_or(result, "score", 0.0);
    line("- detected attack end: " + value_text(sustain_start));
    line("- stable zone start/end: " + value_text(sustain_start) + " - " +
         value_text(value_default(result, "sustain_end", 0)));
    line("- candidate count: " + value_text(value_default(debug, "candidate_count", 0)));
    line("- best score: " + fixed(score, 4));
    line("- loop_start: " + value_text(chosen_start));
    line("- loop_end: " + value_text(chosen_end));
    // loop_length counts samples: 15000 at a rate of 48000 gives 312.5 ms.
    line("- loop length ms: " + float_text(round_to(number_or(result, "loop_length", 0.0) / sr * 1000.0, 2)));
    const Json zc = value_default(result, "zero_crossing_adjusted", false);
    line(std::string("- zero crossing adjusted: ") + (truthy(zc) ? "true" : "false"));
    line("- xfade length samples/ms: " + value_text(crossfade_length) + " / " +
         value_text(value_default(result, "crossfade_ms", 0.0)) + " ms");
    line("- xfade curve: " + text_of(crossfade_type));
    line(filter_line);
    line(time_line);
    line("- rejected candidates summary: " + joined_warnings(result, ", ", "None"));
    line("[LOOP QUALITY]");
    line("- score: " + fixed(score, 6));
    line("- fallback tier: " + value_text(value_default(debug, "fallback_tier", nullptr)));
    line("- loop_start: " + value_text(chosen_start));
    line("- loop_end: " + value_text(chosen_end));
    line("- xfade_len: " + value_text(crossfade_length));
    line("- curve: " + text_of(crossfade_type));
    line("- peak jump before xfade: " + value_text(value_default(metrics, "peak_jump_before", nullptr)));
    line("- peak jump after xfade: " + value_text(value_default(metrics, "peak_jump_after", nullptr)));
    line("- rms difference before xfade: " + value_text(value_default(metrics, "rms_diff_before", nullptr)));
    line("- rms difference after xfade: " + value_text(value_default(metrics, "rms_diff_after", nullptr)));
  } else {
    // The same labels in the same order as the successful report, so both outcomes read alike. The
    // [LOOP QUALITY] section is left out.
    for (const char* fixed_line :
         {"- detected attack end: None", "- stable zone start/end: None", "- candidate count: 0", "- best score: None",
          "- loop_start: None", "- loop_end: None", "- loop length ms: None", "- zero crossing adjusted: false",
          "- xfade length samples/ms: None", "- xfade curve: None"})
      line(fixed_line);
    line(filter_line);
    line(time_line);
    line("- rejected candidates summary: " + joined_warnings(result, ", ", "No loop found"));
  }
  say(e);
  // Flushed before the throw below, so the report is out even when the call ends in an error.
  std::fflush(stdout);

  if (!success) {
    // Audio too short, silent or without a loop in its range is what the
    // user gave: 422 with the search's reasons. Only the search's own
    // inconsistency is ours.
    const Json* warnings = find_key(result, "warnings");
    // A missing warnings key becomes "Unknown error" with status 500. A list that is present but
    // empty gives an empty text with status 422.
    const std::string reasons = warnings == nullptr ? std::string("Unknown error") : joined_warnings(result, "|", "");
    // rfind with position 0 tests the start of the text, so only the first warning can mark an
    // internal error. "Internal error" as the second of two warnings still gives 422.
    throw AutoLoopError(reasons.rfind("Internal error", 0) == 0 || warnings == nullptr ? 500 : 422, reasons);
  }
  return result;
}

}  // namespace qm::analysis
