// The best-loop search end to end: its answers, records, reports and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "analysis/best_loop.hpp"
#include "common/errors.hpp"
#include "../loop_xfade_support.hpp"

namespace qm::analysis {
namespace {

using namespace xfade_testing;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One search's answer together with what it printed to stdout while running.
struct Outcome {
  Json result;
  std::string log;
};

// Runs one search over mono audio with stdout captured, so that tests can check the printed
// reports beside the answer.
Outcome search(const std::vector<float>& x, const Json& rate, const BestLoopOptions& o = {}) {
  ::testing::internal::CaptureStdout();
  Outcome out;
  try {
    out.result = find_best_loop(ArrayView::vector<float>(x), rate, o);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture has to end before the exception leaves: GoogleTest allows one stdout capture at
    // a time, and the EXPECT_THROW tests go on to start another.
    throw;
  }
  out.log = ::testing::internal::GetCapturedStdout();
  return out;
}

// Keeps the record's own order, so comparing with an expected list pins the layout as well as the
// names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The block of keys that tells which range and modes a search worked with. Answers given before a
// range is settled lack it.
const std::vector<std::string> CONTEXT_KEYS{
    "effective_search_start", "effective_search_end", "auto_min_loop_samples", "auto_decay_class",
    "auto_min_fraction",      "search_mode",          "quality_mode"};
// The whole answer when the input checks or the sustain detection fail, and the first four keys of
// several longer failures.
const std::vector<std::string> FAILURE_KEYS{"success", "warnings", "loop_start", "loop_end"};

// 220.5 Hz has a period of exactly 200 frames at 44.1 kHz, but 661.3 Hz makes about 2.9991 cycles
// in that time. The mix is therefore clearly periodic without repeating exactly, so loop positions
// differ slightly in quality.
std::vector<float> two_partials(std::size_t n, double rate = 44100.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 220.5 * t) +
                              0.2 * std::sin(2.0 * std::numbers::pi * 661.3 * t + 0.3));
  }
  return x;
}

// Two seconds of a 220 Hz tone plus noise. Tests that use it differ only in the amplitude they
// pass, from 0.1, which loops well, to 2.0, four times the tone's own amplitude.
std::vector<float> noisy_tone(double noise_amp) {
  std::vector<float> x = tone(88200, 220.0, 44100.0, 0.5);
  const std::vector<float> z = noise(x.size(), 9, noise_amp);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += z[i];
  return x;
}

// Takes the bounds as Json so that tests can also pass null, fractions and strings, which the
// search itself has to interpret.
BestLoopOptions manual_range(Json start, Json end) {
  BestLoopOptions o;
  o.search_mode = "manual";
  o.search_start_sample = std::move(start);
  o.search_end_sample = std::move(end);
  return o;
}

// ---------------------------------------------------------------------------
TEST(FindBestLoop, InputChecksAnswerFourKeyFailures) {
  // The expected warning doubles as a switch: nullptr marks audio that must get past the input
  // checks, whatever the search then makes of it.
  struct Case {
    const char* name;
    std::vector<float> audio;
    const char* warning;  // nullptr: passes the input checks
  };
  // The bad sample sits in a long and in a short take, to show which check wins when both apply:
  // the length check does, so nan_short is reported as too short.
  std::vector<float> nan_long = tone(9000, 220, 44100), nan_short = tone(8000, 220, 44100),
                     inf_long = tone(9000, 220, 44100);
  nan_long[4000] = static_cast<float>(NaN);
  nan_short[4000] = static_cast<float>(NaN);
  inf_long[10] = std::numeric_limits<float>::infinity();
  // The cases close in on each limit from both sides: 8819 frames fail and 8820 (0.2 s) pass, and
  // a peak of 5e-6 counts as silence while 2e-5 does not.
  const Case cases[] = {
      {"8819 frames", tone(8819, 220, 44100), "Audio is silent or too short to loop."},
      {"8820 frames", tone(8820, 220, 44100), nullptr},
      {"peak 5e-6", tone(20000, 220, 44100, 5e-6), "Audio is silent or too short to loop."},
      {"peak 2e-5", tone(20000, 220, 44100, 2e-5), nullptr},
      {"NaN sample", nan_long, "Audio contains invalid samples."},
      {"NaN in short audio", nan_short, "Audio is silent or too short to loop."},
      {"infinite sample", inf_long, "Audio contains invalid samples."},
  };
  for (const Case& c : cases) {
    const Json r = search(c.audio, 44100).result;
    if (c.warning == nullptr) {
      // Success is not required here, only that the silence warning is absent. The empty() test
      // keeps [0] from reading an empty array.
      EXPECT_NE(r["warnings"].empty() ? std::string() : r["warnings"][0].get<std::string>(),
                "Audio is silent or too short to loop.")
          << c.name;
      continue;
    }
    EXPECT_EQ(keys_of(r), FAILURE_KEYS) << c.name;
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_EQ(r["warnings"], Json::array({c.warning})) << c.name;
    EXPECT_TRUE(r["loop_start"].is_null() && r["loop_end"].is_null()) << c.name;
  }
}

TEST(FindBestLoop, InputBlocksComeFirstEvenOnFailure) {
  // 100 frames are far too short to loop, so the answer is a failure; both input blocks must be in
  // the log all the same.
  const std::string log = search(tone(100, 220, 44100), 44100).log;
  const auto engine = log.find("[LOOP ENGINE INPUT]\n"), min_input = log.find("[ENGINE MIN LOOP INPUT]\n");
  ASSERT_NE(engine, std::string::npos);
  ASSERT_NE(min_input, std::string::npos);
  EXPECT_LT(engine, min_input);
  // Options left unset print as None, and a rate passed as an integer prints without a decimal
  // point.
  EXPECT_NE(log.find("[ENGINE MIN LOOP INPUT]\nmin_loop_ms=None\nmin_loop_samples=None\nmin_length_pct=10\n"
                     "sample_rate=44100\n"),
            std::string::npos);
  // The rate's Json type shows in the report: the same value as a double prints as 44100.0.
  EXPECT_NE(search(tone(100, 220, 44100), 44100.0).log.find("sample_rate=44100.0\n"), std::string::npos);
  // A numeric string is not converted for the rate, although the range bounds do accept one.
  EXPECT_THROW(search(tone(100, 220, 44100), "44100"), TypeError);
}

TEST(FindBestLoop, InvalidSampleRatesAreRefusedBeforeAnyWork) {
  // A loopable tone: with a sound rate this succeeds, so a refusal can only
  // come from the rate.
  const std::vector<float> audio = tone(44100, 220, 44100);
  // Integer and floating zero, a negative rate, NaN and both infinities all raise ValueError
  // instead of returning a failure record.
  for (const Json& rate : {Json(0), Json(-44100), Json(0.0), Json(NaN), Json(std::numeric_limits<double>::infinity()),
                           Json(-std::numeric_limits<double>::infinity())}) {
    EXPECT_THROW(search(audio, rate), ValueError) << rate.dump();
  }
}

TEST(FindBestLoop, OptionsFromAKeywordRecord) {
  // Keys that are absent keep their defaults, such as 20 for search_start_pct. A key that is not
  // an option, here min_loop, raises TypeError rather than being dropped.
  const BestLoopOptions o = BestLoopOptions::from_json({{"quality_mode", "Deep"}, {"min_loop_ms", 250}});
  EXPECT_EQ(o.quality_mode, "Deep");
  EXPECT_EQ(o.min_loop_ms, 250);
  EXPECT_EQ(o.search_start_pct, 20);
  EXPECT_THROW(BestLoopOptions::from_json({{"min_loop", 250}}), TypeError);
}

// ---------------------------------------------------------------------------
TEST(FindBestLoop, ExplicitRangeIsClampedToTheAudio) {
  const std::vector<float> x = two_partials(60000);
  // Both bounds lie outside the 60000 frames and come back as 0 and 60000.
  BestLoopOptions o = manual_range(-100, 1000000);
  o.min_loop_samples = 70000;  // longer than the range: the answer carries the context
  const Json r = search(x, 44100, o).result;
  // Unlike the four-key failures, this one comes after the range is settled, so it carries the
  // context block, and debug_data shows the two lengths that clashed.
  EXPECT_EQ(keys_of(r),
            concat(concat({"success", "warnings", "loop_start", "loop_end", "confidence", "score"}, CONTEXT_KEYS),
                   {"debug_data"}));
  EXPECT_EQ(r["effective_search_start"], 0);
  EXPECT_EQ(r["effective_search_end"], 60000);
  EXPECT_EQ(r["search_mode"], "manual");
  // The automatic minimum stays null because the caller set one explicitly.
  EXPECT_TRUE(r["auto_min_loop_samples"].is_null());
  EXPECT_EQ(r["debug_data"],
            (Json{{"min_loop_ms", nullptr}, {"requested_min_samples", 70000}, {"available_samples", 60000}}));
  // A fractional bound is cut, not rounded: 1000.9 becomes 1000. A string has to hold a whole
  // number, so "2000" works and "2000.5" raises ValueError.
  o.search_start_sample = 1000.9;
  EXPECT_EQ(search(x, 44100, o).result["effective_search_start"], 1000);
  o.search_start_sample = "2000";
  EXPECT_EQ(search(x, 44100, o).result["effective_search_start"], 2000);
  o.search_start_sample = "2000.5";
  EXPECT_THROW(search(x, 44100, o), ValueError);
}

TEST(FindBestLoop, EmptyOrInvertedExplicitRange) {
  const std::vector<float> x = two_partials(60000);
  // An empty range, an inverted one, and one that is in order but lies wholly past the 60000
  // frames, so that clamping leaves nothing of it.
  const std::pair<Json, Json> ranges[] = {{5000, 5000}, {6000, 5000}, {70000, 80000}};
  for (const char* mode : {"manual", "block"}) {
    for (const auto& [start, end] : ranges) {
      BestLoopOptions o = manual_range(start, end);
      o.search_mode = mode;
      const Json r = search(x, 44100, o).result;
      // No context block here: the answer is the four failure keys plus a fixed confidence of 0
      // and a score of 1. Lower scores are better, so 1 does not read as a good loop.
      EXPECT_EQ(keys_of(r), concat(FAILURE_KEYS, {"confidence", "score"})) << mode;
      EXPECT_EQ(r["warnings"], Json::array({"Search range is empty or inverted."}));
      EXPECT_EQ(r["confidence"], 0.0);
      EXPECT_EQ(r["score"], 1.0);
    }
  }
}

TEST(FindBestLoop, SustainDetectionByMode) {
  // A lone click in silence: loud enough to pass the input checks, too quiet
  // for any sustain.
  std::vector<float> click(44100, 0.0f);
  // The peak of 1e-4 lies above the 2e-5 that the input checks are known to let through, so the
  // failure below comes from the sustain detection.
  click[20000] = 1e-4f;
  const Json no_sustain = search(click, 44100).result;
  EXPECT_EQ(keys_of(no_sustain), FAILURE_KEYS);
  EXPECT_EQ(no_sustain["warnings"], Json::array({"No stable sustain area exists."}));
  // The same bounds are given to "auto" and to "manual": the first still fails for want of a
  // sustain, the second searches them.
  BestLoopOptions automatic = manual_range(1000, 40000);
  automatic.search_mode = "auto";
  EXPECT_EQ(search(click, 44100, automatic).result["warnings"][0], "No stable sustain area exists.");
  // With both bounds in manual mode the explicit range is searched anyway.
  const Json manual = search(click, 44100, manual_range(1000, 40000)).result;
  EXPECT_EQ(manual["effective_search_start"], 1000);
  EXPECT_EQ(manual["effective_search_end"], 40000);

  // "auto" ignores a complete explicit range and the percentage bounds.
  const std::vector<float> x = two_partials(88200);
  BestLoopOptions with_bounds = manual_range(30000, 50000);
  // The mode's case and the spaces around it must not matter; the answer reports plain "auto".
  with_bounds.search_mode = " AUTO ";
  with_bounds.search_start_pct = 50;
  // Longer than the whole 88200-frame take, so both searches stop at the length check, whose
  // answer still reports the effective range compared below.
  with_bounds.min_loop_samples = 200000;
  BestLoopOptions plain;
  plain.search_mode = "auto";
  plain.min_loop_samples = 200000;
  const Json a = search(x, 44100, with_bounds).result, b = search(x, 44100, plain).result;
  EXPECT_EQ(a["effective_search_start"], b["effective_search_start"]);
  EXPECT_EQ(a["effective_search_end"], b["effective_search_end"]);
  EXPECT_EQ(a["search_mode"], "auto");
  EXPECT_EQ(a["auto_decay_class"], "reference_auto");
  EXPECT_EQ(a["auto_min_fraction"], 0.05);
  // One bound only: "smart" becomes "legacy" and the detector's sustain is used.
  BestLoopOptions one = manual_range(30000, nullptr);
  one.search_mode = "smart";
  one.min_loop_samples = 200000;
  one.quality_mode = "high-quality";
  const Json legacy = search(x, 44100, one).result;
  EXPECT_EQ(legacy["search_mode"], "legacy");
  EXPECT_EQ(legacy["quality_mode"], "Deep");
  EXPECT_NE(legacy["effective_search_start"], 30000);
}

TEST(FindBestLoop, MinimumLongerThanAvailable) {
  const std::vector<float> x = two_partials(120000);
  // The range holds 100 samples, or 2.3 ms. Ten percent of it would be 10 samples, but the default
  // minimum does not go below 128, hence the 2.9 ms in the message.
  const Outcome small = search(x, 44100, manual_range(1000, 1100));
  EXPECT_EQ(
      small.result["warnings"][0],
      "Requested Min Loop Length is longer than the available loop search range. requested=2.9ms, available=2.3ms");
  EXPECT_NE(small.log.find("- respected=false\n"), std::string::npos);
  BestLoopOptions o = manual_range(0, 100000);
  // The range itself is long enough here: 1000 ms is 44100 samples out of 100000. The failure
  // comes from the maximum, and the message quotes its 500 ms as what is available.
  o.min_loop_ms = 1000;
  o.max_loop_ms = 500;
  const Outcome over = search(x, 44100, o);
  EXPECT_EQ(over.result["warnings"][0],
            "Requested Min Loop Length is longer than the Max Loop Length. requested=1000.0ms, available=500.0ms");
  // debug_data repeats the option as the caller gave it, in milliseconds, not in samples.
  EXPECT_EQ(over.result["debug_data"]["min_loop_ms"], 1000);
  EXPECT_NE(over.log.find("[MIN LOOP LENGTH] ui_min_loop_ms=1000 sample_rate=44100 requested_min_samples=44100 "
                          "available_samples=100000 available_ms=2267.6\n"),
            std::string::npos);
  o.min_loop_ms = nullptr;
  // A negative maximum does not mean "no limit": even the default minimum is longer than it.
  // Position 0 in the check means the warning starts with this text.
  o.max_loop_ms = -1;
  EXPECT_EQ(search(x, 44100, o)
                .result["warnings"][0]
                .get<std::string>()
                .find("Requested Min Loop Length is longer than the Max Loop Length."),
            0u);
}

TEST(FindBestLoop, NoCandidateAnswers) {
  // A sustain held above zero by a DC offset has no rising zero crossing.
  std::vector<float> dc(88200);
  // The wave swings between 0.3 and 0.9, so it is loud and periodic but never reaches zero.
  for (std::size_t i = 0; i < dc.size(); ++i)
    dc[i] = static_cast<float>(0.6 + 0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 44100.0));
  BestLoopOptions manual;
  manual.search_mode = "manual";
  const Json r = search(dc, 44100, manual).result;
  // The range was settled before the candidates ran out, so the context block is present, without
  // a score or debug_data.
  EXPECT_EQ(keys_of(r), concat(FAILURE_KEYS, CONTEXT_KEYS));
  EXPECT_EQ(r["warnings"], Json::array({"No positive-crossing loop candidate exists in the current range."}));
  // A range exactly min_len long leaves no pair of grid anchors.
  BestLoopOptions grid = manual_range(10000, 20000);
  // With zero crossings off, the anchors come from a grid, and the warning speaks of loop
  // candidates in general, not of positive crossings.
  grid.zero_crossing = false;
  grid.min_loop_samples = 10000;
  EXPECT_EQ(search(two_partials(88200), 44100, grid).result["warnings"],
            Json::array({"No loop candidate exists in the current range."}));
  // In automatic mode the anchors fall back to mean-level crossings.
  BestLoopOptions automatic;
  automatic.search_mode = "auto";
  // The same audio that failed in manual mode now succeeds, with a warning that tells the caller
  // which kind of anchor was used.
  const Json fallback = search(dc, 44100, automatic).result;
  EXPECT_EQ(fallback["success"], true);
  EXPECT_EQ(fallback["warnings"][0],
            "DC-biased sustain: loop anchors use mean-level crossings, not absolute zero crossings.");
}

// ---------------------------------------------------------------------------
TEST(FindBestLoop, SuccessRecordLayoutAndInvariants) {
  // No bounds are given, so manual mode searches a detected sustain; the checks below read it back
  // from the answer instead of assuming frame numbers.
  const std::vector<float> x = two_partials(88200);
  BestLoopOptions o;
  o.search_mode = "manual";
  const Outcome out = search(x, 44100, o);
  const Json& r = out.result;
  ASSERT_EQ(r["success"], true) << r.dump();
  // The full success layout: 22 keys, the 7 context keys, then 7 more. Order counts, so a new key
  // has to be entered here at its exact place.
  const std::vector<std::string> expected_keys =
      concat(concat({"success",
                     "loop_start",
                     "loop_end",
                     "loop_length",
                     "crossfade_length",
                     "crossfade_ms",
                     "crossfade_type",
                     "effective_crossfade_samples",
                     "effective_crossfade_ms",
                     "effective_crossfade_type",
                     "effective_curve_amount",
                     "effective_filter_active",
                     "effective_filter_frequency",
                     "crossfade_auto",
                     "crossfade_curve_amount",
                     "crossfade_filter_active",
                     "crossfade_filter_frequency",
                     "quality_label",
                     "score",
                     "confidence",
                     "sustain_start",
                     "sustain_end"},
                    CONTEXT_KEYS),
             {"curve_amount", "filter_active", "filter_frequency", "attack_end", "zero_crossing_adjusted", "warnings",
              "debug_data"});
  EXPECT_EQ(keys_of(r), expected_keys);
  EXPECT_EQ(keys_of(r["debug_data"]),
            (std::vector<std::string>{"candidate_count", "scored_count", "fallback_tier", "period", "modulation_period",
                                      "quality_metrics", "rms_diff", "phase_correlation", "stereo_penalty",
                                      "processing_time_ms", "analysis_sample_rate", "analysis_scale",
                                      "auto_decay_class", "auto_min_fraction", "input"}));
  const std::int64_t s = r["loop_start"], e = r["loop_end"], xf = r["crossfade_length"];
  EXPECT_EQ(r["loop_length"], e - s);
  EXPECT_GE(s, r["sustain_start"].get<std::int64_t>());
  EXPECT_LE(e, r["sustain_end"].get<std::int64_t>());
  const std::int64_t range = r["sustain_end"].get<std::int64_t>() - r["sustain_start"].get<std::int64_t>();
  // The default minimum is 10 percent of the range but at least 128 frames, and the longest loop
  // is about half the range. A sustain of 60000 frames would allow 6000 to 30001.
  EXPECT_GE(e - s, std::max<std::int64_t>(128, range / 10));
  EXPECT_LE(e - s, range / 2 + 1);
  // The crossfade may take at most 15 percent of the loop, rounded down: 1500 frames for a loop of
  // 10000.
  EXPECT_LE(xf, (e - s) * 15 / 100);
  // The effective value is the unrounded quotient, so it can be compared exactly; crossfade_ms is
  // rounded.
  EXPECT_EQ(r["effective_crossfade_ms"], static_cast<double>(xf) * 1000.0 / 44100.0);
  EXPECT_EQ(r["zero_crossing_adjusted"], false);
  EXPECT_EQ(r["effective_filter_frequency"], 20000.0);
  EXPECT_TRUE(r["crossfade_ms"].is_number_float());
  EXPECT_EQ(r["debug_data"]["input"]["layout"], "mono_1d");
  EXPECT_EQ(r["debug_data"]["analysis_scale"], 6);
  // A crossfaded loop that the search offers is click-free by its own metrics.
  const Json& q = r["debug_data"]["quality_metrics"];
  EXPECT_LE(q["peak_jump_after"].get<double>(), 0.04);
  EXPECT_LE(q["fade_entry_jump_after"].get<double>(), 0.04);
  // Reports after the scoring, in their order.
  const auto quality = out.log.find("[LOOP QUALITY]\n- score: "), length = out.log.find("[MIN LOOP LENGTH]\n"),
             range_debug = out.log.find("[MIN LOOP RANGE DEBUG]\n");
  ASSERT_NE(quality, std::string::npos);
  EXPECT_LT(quality, length);
  EXPECT_LT(length, range_debug);
  EXPECT_NE(out.log.find("- respected=true\n"), std::string::npos);
  // The find starts at the range report, so the earlier "- respected=true" cannot satisfy it. If
  // that report were missing, range_debug would be npos and this check would fail.
  EXPECT_NE(out.log.find("respected=true\n", range_debug), std::string::npos);
}

TEST(FindBestLoop, EveryQualityModeFindsTheTonesLoopWithinItsBudget) {
  const std::vector<float> x = two_partials(88200);
  // Each mode is paired with the most candidates it may gather. The test bounds the number
  // gathered, not the number scored.
  const std::pair<const char*, std::int64_t> modes[] = {{"Fast", 800}, {"Balanced", 1800}, {"Deep", 3600}};
  for (const auto& [mode, budget] : modes) {
    BestLoopOptions o;
    o.search_mode = "block";
    o.quality_mode = mode;
    const Json r = search(x, 44100, o).result;
    // Stops the test on failure, because a failed answer need not have the fields read next.
    ASSERT_EQ(r["success"], true) << mode;
    EXPECT_EQ(r["quality_mode"], mode);
    EXPECT_LE(r["debug_data"]["candidate_count"].get<std::int64_t>(), budget) << mode;
    EXPECT_NE(r["quality_label"], "Needs Review");
  }
}

TEST(FindBestLoop, StereoLayoutsSearchAlike) {
  const std::size_t n = 88200;
  // The channels differ in frequency and level, so mixing up channels and frames would change the
  // signal that is searched.
  const std::vector<float> left = two_partials(n), right = tone(n, 441.0, 44100.0, 0.2);
  std::vector<float> planar(2 * n), interleaved(2 * n);
  // Both buffers hold the same samples: planar puts the right channel n places after the left,
  // interleaved alternates the two. For frame 3, right is at n + 3 and at 7.
  for (std::size_t i = 0; i < n; ++i) {
    planar[i] = left[i];
    planar[n + i] = right[i];
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
  BestLoopOptions o;
  o.search_mode = "manual";
  ::testing::internal::CaptureStdout();
  // Calls the search directly because the search() helper only builds one-dimensional views. The
  // shape alone, 2 by n or n by 2, tells the layouts apart.
  const Json a = find_best_loop(ArrayView::matrix(planar.data(), 2, n), 44100, o);
  const Json b = find_best_loop(ArrayView::matrix(interleaved.data(), n, 2), 44100, o);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(a["success"], true);
  EXPECT_EQ(a["loop_start"], b["loop_start"]);
  EXPECT_EQ(a["loop_end"], b["loop_end"]);
  EXPECT_EQ(a["debug_data"]["input"]["layout"], "channels_frames");
  EXPECT_EQ(b["debug_data"]["input"]["layout"], "frames_channels");
}

TEST(FindBestLoop, AnchorsBeforeFrameTwoAreNotCandidates) {
  // Rising crossings at frames 1, 1001, ..., 9001 of a 10000-frame range
  // starting at frame 0; lengths of 2000 to 5000 frames pair 26 anchors,
  // 4 of them starting at frame 1, which can never be scored.
  std::vector<float> x(88200);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (static_cast<double>(i) - 0.5) / 1000.0));
  // An explicit start of 0 keeps frame 1 inside the range; a detected sustain might begin later
  // and leave nothing to exclude.
  BestLoopOptions o = manual_range(0, 10000);
  o.min_loop_samples = 2000;
  const Json r = search(x, 44100, o).result;
  ASSERT_EQ(r["success"], true);
  // Ten anchors 1000 frames apart give 8 + 7 + 6 + 5 = 26 pairs at lengths of 2000, 3000, 4000 and
  // 5000. Without the 4 that start at frame 1, 22 remain.
  EXPECT_EQ(r["debug_data"]["candidate_count"], 22);
  EXPECT_GE(r["loop_start"].get<std::int64_t>(), 1001);
}

// ---------------------------------------------------------------------------
TEST(FindBestLoop, RejectionsCarryTheirReasons) {
  // Noise has no period and no correlation across the seam.
  const Json aperiodic = search(noise(88200, 3), 44100).result;
  // A rejection after the search adds the label, score and confidence to the failure keys, so a
  // caller can tell a poor loop from one that was never looked for.
  EXPECT_EQ(keys_of(aperiodic),
            concat(concat({"success", "warnings", "loop_start", "loop_end", "quality_label", "score", "confidence"},
                          CONTEXT_KEYS),
                   {"debug_data"}));
  // The first warning is the general verdict and the second its reason; the next search shares the
  // first and differs in the second.
  EXPECT_EQ(aperiodic["warnings"], Json::array({"No good loop found", "Audio has no periodic content to loop."}));
  EXPECT_EQ(aperiodic["quality_label"], "Bad Loop");
  EXPECT_EQ(aperiodic["confidence"], 0.0);
  // There are no quality_metrics in this list, unlike in the label rejection tested further down.
  EXPECT_EQ(keys_of(aperiodic["debug_data"]),
            (std::vector<std::string>{"candidate_count", "scored_count", "fallback_tier", "period", "modulation_period",
                                      "input"}));
  // A periodic tone buried in noise scores above the "Deep" limit of 0.7.
  BestLoopOptions deep = manual_range(10000, 80000);
  deep.quality_mode = "Deep";
  const Json above = search(noisy_tone(2.0), 44100, deep).result;
  EXPECT_EQ(above["warnings"],
            Json::array({"No good loop found", "Best loop candidate scored above the acceptance limit."}));
  EXPECT_GT(above["score"].get<double>(), 0.7);
  // A period was found, which separates this rejection from the aperiodic one above.
  EXPECT_FALSE(above["debug_data"]["period"].is_null());
}

TEST(FindBestLoop, LabelRejectionListsTheGatheredWarnings) {
  // The noise is as strong as the tone here, yet the answer names the seam and the crossfade, not
  // the score limit that amplitude 2.0 ran into.
  BestLoopOptions o = manual_range(10000, 80000);
  o.quality_mode = "Deep";
  o.auto_xfade = false;
  o.max_xfade_ms = 0.0;  // no crossfade may hide the rough seam
  const Json review = search(noisy_tone(0.5), 44100, o).result;
  EXPECT_EQ(review["success"], false);
  EXPECT_EQ(review["quality_label"], "Needs Review");
  EXPECT_EQ(review["warnings"],
            Json::array({"No good loop found", "Loop may not be smooth \u2014 manual adjustment recommended.",
                         "Crossfade could not fit this loop length."}));
  // This rejection also reports the metrics and the searched range, which the other rejections'
  // debug_data leaves out.
  EXPECT_EQ(keys_of(review["debug_data"]),
            (std::vector<std::string>{"candidate_count", "scored_count", "fallback_tier", "period", "modulation_period",
                                      "quality_metrics", "effective_search_start", "effective_search_end",
                                      "auto_min_loop_samples", "input"}));
  // A rejected candidate still gets some confidence, but no more than 0.45; the fallback offered
  // below may reach 0.68.
  EXPECT_GT(review["confidence"].get<double>(), 0.0);
  EXPECT_LE(review["confidence"].get<double>(), 0.45);
  // The same material with a crossfade is offered, as a fallback.
  o.auto_xfade = true;
  o.max_xfade_ms = 500.0;
  const Json offered = search(noisy_tone(0.5), 44100, o).result;
  EXPECT_EQ(offered["success"], true);
  EXPECT_EQ(offered["quality_label"], "Acceptable with Xfade");
  EXPECT_EQ(offered["warnings"], Json::array({"Fallback loop candidate used."}));
  EXPECT_LE(offered["confidence"].get<double>(), 0.68);
}

TEST(FindBestLoop, AQuietTakeIsNotToldItsCrossfadeCouldNotFit) {
  // One take at full level and 40 dB down. The loud one gets a crossfade; the
  // quiet one's seam jumps fall under the fixed limits that call for one, and
  // the answer must say so instead of blaming the loop length.
  const std::string under_limits =
      "No crossfade applied: the seam's jumps are under the fixed limits that call for one (a quiet take may still "
      "click).";
  BestLoopOptions o = manual_range(10000, 80000);
  o.quality_mode = "Deep";
  std::vector<float> quiet = noisy_tone(0.1);
  // A factor of 0.01 is 40 dB down. Scaling the finished mix keeps the ratio of tone to noise, so
  // the two takes differ in level alone.
  for (float& v : quiet) v *= 0.01f;
  const Json loud = search(noisy_tone(0.1), 44100, o).result;
  const Json soft = search(quiet, 44100, o).result;
  ASSERT_EQ(loud["success"], true) << loud.dump();
  // The loud take shows that this seam does call for a crossfade at full level, and that one fits
  // the loop.
  EXPECT_GT(loud["crossfade_length"].get<std::int64_t>(), 0);
  EXPECT_EQ(loud["warnings"], Json::array());
  ASSERT_EQ(soft["success"], true) << soft.dump();
  EXPECT_EQ(soft["crossfade_length"], 0);
  // Zero crossfade frames can have two causes. Here the caps left room, so the warning has to name
  // the limits.
  EXPECT_EQ(soft["warnings"], Json::array({under_limits}));
  // A crossfade the caps leave no room for is still reported as not fitting.
  o.max_xfade_ms = 0.0;
  // Same quiet audio and the same zero length, but with a cap of 0 ms the other cause must be
  // reported, and it alone.
  const Json capped = search(quiet, 44100, o).result;
  EXPECT_EQ(capped["crossfade_length"], 0) << capped.dump();
  EXPECT_EQ(capped["warnings"], Json::array({"Crossfade could not fit this loop length."}));
}

TEST(FindBestLoop, AutomaticModeRejectionText) {
  BestLoopOptions o;
  o.search_mode = "auto";
  o.max_xfade_ms = 0.0;
  o.min_loop_ms = 100;  // keeps the static-synth shortcut out
  const Json r = search(noisy_tone(1.0), 44100, o).result;
  // The dump shows the whole record if this noise level should ever yield an acceptable loop.
  ASSERT_EQ(r["success"], false) << r.dump();
  // In automatic mode the first warning speaks of the detected sustain, where the manual searches
  // above say "No good loop found".
  EXPECT_EQ(r["warnings"][0], "No clean loop exists in the detected sustain.");
}

// ---------------------------------------------------------------------------
TEST(FindBestLoop, StaticSynthShortcutAnswersSteadyTones) {
  // 441 Hz at 44.1 kHz repeats every 100 frames exactly, so a loop of whole periods closes without
  // error.
  const std::vector<float> x = tone(88200, 441.0, 44100.0, 0.5);
  BestLoopOptions o;
  o.search_mode = "auto";
  const Outcome out = search(x, 44100, o);
  const Json& r = out.result;
  ASSERT_EQ(r["success"], true);
  // The shortcut has its own debug_data with no candidate counts, because it does not gather or
  // score candidates as the full search does.
  EXPECT_EQ(keys_of(r["debug_data"]), (std::vector<std::string>{"auto_length_mode", "period", "modulation_period",
                                                                "quality_metrics", "processing_time_ms", "input"}));
  EXPECT_EQ(r["debug_data"]["auto_length_mode"], "static_synth");
  EXPECT_TRUE(r["debug_data"]["modulation_period"].is_null());
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_TRUE(r["quality_label"] == "Excellent" || r["quality_label"] == "Good");
  // The score is not measured but fixed by the label: 0.05 for "Excellent" and 0.12 for "Good".
  EXPECT_EQ(r["score"], r["quality_label"] == "Excellent" ? 0.05 : 0.12);
  // As many keys as the full search's success record has, 22 + 7 + 7, so callers need not handle a
  // shorter answer.
  EXPECT_EQ(keys_of(r).size(), 36u);
  const std::int64_t s = r["loop_start"], e = r["loop_end"];
  // A loop of whole 100-frame periods near 60 ms.
  EXPECT_GE(e - s, 1764);
  // The bounds are 40 ms and 80 ms; 60 ms would be 2646 frames, between 26 and 27 periods.
  EXPECT_LE(e - s, 3528);
  EXPECT_NE(out.log.find("[AUTO STATIC SYNTH]\n- period: "), std::string::npos);
  EXPECT_NE(out.log.find("- loop: " + std::to_string(s) + ".." + std::to_string(e) + " ("), std::string::npos);
  // The quality report belongs to the full search, so its absence shows that the shortcut answered
  // alone.
  EXPECT_EQ(out.log.find("[LOOP QUALITY]"), std::string::npos);

  // Not tried outside "auto", without an automatic crossfade, or with a
  // minimum the user asked for (even 0).
  std::vector<BestLoopOptions> declined(4, o);
  declined[0].search_mode = "manual";
  declined[1].auto_xfade = false;
  declined[2].min_loop_ms = 0;
  declined[3].min_loop_percent = 5;
  for (const BestLoopOptions& d : declined) {
    const Json full = search(x, 44100, d).result;
    // candidate_count is present only when the full search ran. Success is not checked, since only
    // the path taken matters here.
    EXPECT_TRUE(full["debug_data"].contains("candidate_count")) << full.dump();
  }
}

TEST(FindBestLoop, CrossfadeMillisecondsRoundedAndExact) {
  // A manual crossfade of 1000 frames at 44.1 kHz.
  BestLoopOptions o;
  o.search_mode = "manual";
  o.auto_xfade = false;
  // About 22.676 ms, which has to convert back to exactly 1000 frames; cutting a slightly low
  // product to 999 would fail the length check below.
  o.xfade_ms = 1000.0 * 1000.0 / 44100.0;
  const Json r = search(two_partials(88200), 44100, o).result;
  ASSERT_EQ(r["success"], true);
  ASSERT_EQ(r["crossfade_length"], 1000);
  // The same 1000 frames are reported twice: rounded to two decimals here, and at full double
  // precision in the effective value.
  EXPECT_EQ(r["crossfade_ms"], 22.68);
  EXPECT_EQ(r["effective_crossfade_ms"], 22.675736961451246);
  EXPECT_EQ(r["crossfade_auto"], false);
}

TEST(FindBestLoop, ConcurrentSearchesAnswerAsSequentialOnes) {
  // The takes differ in length and content, so state shared between running searches would
  // probably show up as one take's answer in another's place.
  const std::vector<std::vector<float>> takes{two_partials(88200), tone(88200, 441.0, 44100.0), noisy_tone(0.5),
                                              two_partials(60000)};
  BestLoopOptions automatic;
  automatic.search_mode = "auto";
  // concurrent gets its full size before any thread starts. Each thread then writes its own
  // element, and the vector never reallocates under them.
  std::vector<Json> sequential, concurrent(takes.size());
  ::testing::internal::CaptureStdout();
  // The reference answers are finished before the first thread starts. One capture spans both
  // phases, as threads calling search() would each try to open their own.
  for (const auto& x : takes) sequential.push_back(find_best_loop(ArrayView::vector<float>(x), 44100, automatic));
  std::vector<std::thread> threads;
  // The thread's lambda copies i, because the loop changes it while threads are running; the
  // vectors and options it refers to outlive the joins.
  for (std::size_t i = 0; i < takes.size(); ++i)
    threads.emplace_back(
        [&, i] { concurrent[i] = find_best_loop(ArrayView::vector<float>(takes[i]), 44100, automatic); });
  // No result may be read until every thread has ended.
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < takes.size(); ++i) {
    // Only positions and lengths are compared: whole records would also differ in
    // processing_time_ms, which depends on the run.
    EXPECT_EQ(concurrent[i]["loop_start"], sequential[i]["loop_start"]) << i;
    EXPECT_EQ(concurrent[i]["loop_end"], sequential[i]["loop_end"]) << i;
    EXPECT_EQ(concurrent[i]["crossfade_length"], sequential[i]["crossfade_length"]) << i;
  }
}

}  // namespace
}  // namespace qm::analysis
