// The take writer: loop search and capture decisions, the deferred end fade,
// file names and the stereo check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "common/errors.hpp"
#include "engine_support.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/engine/name_reservation.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;

// Also the frame count of a one-second take, which the loop and fade positions below are worked
// out from.
constexpr std::int64_t RATE = 44100;

// A sine plus its octave, identical in every channel. The sum stays below 0.5, so a full-scale
// sample can only come from a test that puts it there. The strict periodicity gives the loop
// search matching points to find.
AudioBuffer<float> steady_tone(double seconds, double hz = 220.0, std::size_t channels = 2) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  AudioBuffer<float> a(channels, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / RATE;
    const float v = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * hz * t) +
                                       0.1 * std::sin(4.0 * std::numbers::pi * hz * t));
    for (std::size_t c = 0; c < channels; ++c) a.at(c, f) = v;
  }
  return a;
}

// Uses the real loop engine but a smart_auto_loop that reports itself unavailable; tests of the
// capture path put their own function in its place. Loop search is not switched on here, so each
// test that needs it sets the flag itself.
TakeRunContext context(const fs::path& samples) {
  TakeRunContext ctx;
  ctx.sample_rate = RATE;
  ctx.samples_absolute_dir = samples;
  ctx.total_steps = 1;
  ctx.loop_engine = run_loop_engine();
  ctx.smart_auto_loop = smart_auto_loop_unavailable;
  return ctx;
}

// Note 57 is A3 at 220 Hz, the default pitch of steady_tone, so label, note and audio agree. The
// suffix "rel" makes it a release take on layer 1. An empty `reserved` leaves the writer to build
// the name from the job's output_filename and the suffix, as in "A_rel.wav".
TakeInputs take_of(AudioBuffer<float> audio, const std::string& suffix, const std::string& reserved) {
  TakeInputs t;
  t.part_suffix = suffix;
  t.audio_part = std::move(audio);
  t.layer_idx = suffix == "rel" ? 1 : 0;
  t.layer_name = suffix == "rel" ? "release" : "note_on";
  t.job = {{"lo_key", 57},  {"hi_key", 57},       {"lo_vel", 0},
           {"hi_vel", 127}, {"group", "default"}, {"output_filename", "A.wav"}};
  t.note = 57;
  t.velocity = 127;
  t.label_name = "A3";
  t.adsr = {{"ampeg_attack", 0.0}, {"ampeg_decay", 2.0}, {"ampeg_sustain", 100.0}, {"ampeg_release", 0.5}};
  t.reserved_filename = reserved;
  return t;
}

// Plain "Search" stores the loop and leaves the crossfade to the player as a percentage, while
// "Search + XFade" renders it into the audio.
TEST(TakeWriter, AutomaticSearchModes) {
  ScratchDir dir;
  auto ctx = context(dir.path());
  ctx.loop_search_enabled = true;
  ctx.auto_loop_mode = "Search";
  ctx.loop_crossfade_pct = 20.0;
  const auto a = analyze_loop_and_write(take_of(steady_tone(2.0), "on", ""), ctx);
  const Json& r = a.info;
  ASSERT_EQ(r["loop_mode"], "loop_forward") << r.dump();
  const auto ls = r["loop_start"].get<std::int64_t>();
  const auto le = r["loop_end"].get<std::int64_t>();
  // The search keeps to 40 % to 90 % of the take: with 88200 frames that is 35280 to 79380, with
  // one frame of slack for rounding.
  EXPECT_GE(ls, static_cast<std::int64_t>(0.4 * 2.0 * RATE) - 1);
  EXPECT_LE(le, static_cast<std::int64_t>(0.9 * 2.0 * RATE) + 1);
  EXPECT_EQ(r["loop_crossfade"], 20.0);
  EXPECT_TRUE(r["loopProcessedFile"].is_null());
  EXPECT_EQ(r["loopCreatedBy"], "sampling-master-auto-find");
  // The crossfade is the requested share of the loop, capped at half the loop and at the frames
  // available before its start. A loop from 40000 to 60000 gives min(4000, 10000, 40000) = 4000.
  EXPECT_EQ(r["loopCrossfadeSamples"], std::min({(le - ls) * 20 / 100, (le - ls) / 2, ls}));
  // The sampler chunk carries the same loop.
  const auto smpl = model::read_wav_sampler_metadata(r["absolute_path"].get<std::string>());
  ASSERT_TRUE(smpl.has_value());
  EXPECT_EQ((*smpl)["loop_start"], ls);
  EXPECT_EQ((*smpl)["loop_end"], le);
  EXPECT_EQ((*smpl)["pitch_keycenter"], 57);

  ctx.auto_loop_mode = "Search + XFade";
  const auto b = analyze_loop_and_write(take_of(steady_tone(2.0), "on", "B.wav"), ctx);
  // Once the crossfade is in the file the percentage must be null and the processed flag true; the
  // region builder leaves out loop_crossfade for such a record, so the fade is not applied twice.
  EXPECT_TRUE(b.info["loop_crossfade"].is_null());
  EXPECT_EQ(b.info["loopProcessedFile"], true);
  EXPECT_EQ(b.info["fileName"], "B.wav");
}

// A failed search is not an error of the take: the reason goes to stderr and the file is written
// with loop_off. Release takes skip the search even with loop_search_enabled still true.
TEST(TakeWriter, FailedSearchAndReleaseTakesKeepNoLoop) {
  ScratchDir dir;
  auto ctx = context(dir.path());
  ctx.loop_search_enabled = true;
  ctx.auto_loop_mode = "Search";
  // gtest allows one stderr capture at a time, so each one must be read back before the next
  // begins.
  testing::internal::CaptureStderr();
  const auto silent = analyze_loop_and_write(take_of(AudioBuffer<float>(2, RATE, 0.0f), "on", "S.wav"), ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Loop detection failed for A3: "), std::string::npos);
  EXPECT_EQ(silent.info["loop_mode"], "loop_off");
  EXPECT_TRUE(silent.info["loopCreatedBy"].is_null());

  int progress = 0;
  ctx.progress_callback = [&progress](std::int64_t, std::int64_t, const std::string&, std::int64_t, double) {
    ++progress;
  };
  const auto rel = analyze_loop_and_write(take_of(steady_tone(1.0), "rel", ""), ctx);
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(rel.info["fileName"], "A_rel.wav");  // the fallback name
  EXPECT_EQ(rel.info["loop_mode"], "loop_off");
  EXPECT_TRUE(rel.info["loop_crossfade"].is_null());
  // Not faded here: the run fades release takes before handing them over.
  const auto [audio, rate] = model::load_audio_as_channel_first(rel.info["absolute_path"].get<std::string>());
  // The tone ends on a whole number of periods, so its last frames are small but not zero: three
  // frames from the end it is about 0.056, well above the limit, where a finished fade would be
  // near zero.
  EXPECT_GT(std::fabs(audio.at(0, audio.frames() - 3)), 1e-3);
}

// The end fade waits until the loop is known, because fading frames inside or close behind the
// loop would make the level dip on each pass.
TEST(TakeWriter, DeferredFadeSkippedWhenLoopReachesTheEnd) {
  ScratchDir dir;
  auto ctx = context(dir.path());
  ctx.loop_search_enabled = true;
  ctx.kontakt_loop_capture = {{"enabled", true}};
  const std::int64_t frames = RATE;
  // The capture finds a loop ending 480 frames before the end: no fade.
  ctx.smart_auto_loop = [frames](const AudioBuffer<float>&, std::int64_t, const Json&) {
    return Json{{"success", true},          {"confidence", 0.5},        {"loop_start", 1000},
                {"loop_end", frames - 480}, {"quality_label", nullptr}, {"crossfade_length", 1}};
  };
  std::vector<std::string> perf;
  ctx.perf_callback = [&perf](const std::string& m) { perf.push_back(m); };
  testing::internal::CaptureStderr();
  const auto kept = analyze_loop_and_write(take_of(steady_tone(1.0), "on", "K.wav"), ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept.info["loopStatus"], "good");
  EXPECT_EQ(kept.info["loopEnabled"], true);
  EXPECT_EQ(kept.info["loopProcessedFile"], true);  // even without a baked crossfade
  EXPECT_EQ(kept.info["loopCrossfadeSamples"], 1);
  EXPECT_EQ(kept.info["loopQualityScore"], 0.5);
  EXPECT_NE(err.find("[LOOP SEAM] processedFile=True"), std::string::npos);
  EXPECT_NE(err.find("confidence=0.500 loop_start=1000"), std::string::npos);
  // The null quality_label does not reach the user: the message still reads "Good". The order of
  // the two messages is checked as well.
  EXPECT_EQ(perf, (std::vector<std::string>{"Analyzing Kontakt loop A3...", "Loop found: Good (A3)"}));
  auto [audio, rate] = model::load_audio_as_channel_first(kept.info["absolute_path"].get<std::string>());
  EXPECT_GT(std::fabs(audio.at(0, audio.frames() - 10)) + std::fabs(audio.at(0, audio.frames() - 20)), 1e-3);

  // A loop ending 2400 frames or more before the end lets the fade through.
  ctx.smart_auto_loop = [frames](const AudioBuffer<float>&, std::int64_t, const Json&) {
    return Json{{"success", true}, {"confidence", 0.9}, {"loop_start", 1000}, {"loop_end", frames - 2400}};
  };
  testing::internal::CaptureStderr();
  const auto faded = analyze_loop_and_write(take_of(steady_tone(1.0), "on", "F.wav"), ctx);
  testing::internal::GetCapturedStderr();
  // Reuses the variables bound above, which is why that binding is not const.
  std::tie(audio, rate) = model::load_audio_as_channel_first(faded.info["absolute_path"].get<std::string>());
  // The fade must end on exactly zero; unfaded, the last sample of this tone would be about 0.019.
  EXPECT_EQ(audio.at(0, audio.frames() - 1), 0.0f);
}

// The default limit is inclusive at 0.5: 0.4999 needs review and 0.5 is good. "High" asks for
// more, refusing 0.7 and accepting 0.75. The setting is case-sensitive, so "high" counts as
// Balanced and 0.5 passes.
TEST(TakeWriter, CaptureThresholdsAndReview) {
  ScratchDir dir;
  auto ctx = context(dir.path());
  ctx.loop_search_enabled = true;
  struct Case {
    Json settings;
    double confidence;
    const char* status;
    std::string quality_mode;
  };
  const Case cases[] = {{{{"enabled", true}}, 0.4999, "needs_review", "Balanced"},
                        {{{"enabled", true}, {"quality_threshold", "high"}}, 0.5, "good", "Balanced"},
                        {{{"enabled", true}, {"quality_threshold", "High"}}, 0.7, "needs_review", "High"},
                        {{{"enabled", true}, {"quality_threshold", "High"}}, 0.75, "good", "High"}};
  for (const auto& c : cases) {
    ctx.kontakt_loop_capture = c.settings;
    Json seen;
    // Holds references to `seen` and `c` of this iteration, so it has to be replaced before
    // another take is analysed after they are gone. The next pass, or the assignment after the
    // loop, does that.
    ctx.smart_auto_loop = [&](const AudioBuffer<float>&, std::int64_t, const Json& options) {
      seen = options;
      return Json{{"success", true}, {"confidence", c.confidence}, {"loop_start", 2000}, {"loop_end", 30000}};
    };
    testing::internal::CaptureStderr();
    const auto out = analyze_loop_and_write(take_of(steady_tone(1.0), "on", ""), ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.info["loopStatus"], c.status) << c.settings.dump() << c.confidence;
    // The score is recorded for rejected loops too, so a reviewer can see how close the capture
    // came.
    EXPECT_EQ(out.info["loopQualityScore"], c.confidence);
    EXPECT_EQ(seen["quality_mode"], c.quality_mode);
    // A 1.0 s take with analyze_after_s 2.0 starts its search at 85 %.
    EXPECT_EQ(seen["search_start_pct"], 85.0);
    EXPECT_EQ(seen["search_end_pct"], 95.0);
    EXPECT_EQ(seen["min_loop_ms"], 300.0);
    EXPECT_EQ(seen["preferred_loop_ms"], 800.0);
    if (std::string(c.status) == "needs_review") {
      // The proposed 2000 to 30000 loop must not leak into the record when it was not accepted.
      EXPECT_TRUE(out.info["loop_start"].is_null());
    }
  }
  // The service unavailable: the take still gets written, marked for review.
  ctx.smart_auto_loop = smart_auto_loop_unavailable;
  testing::internal::CaptureStderr();
  // An error from the search service is reported on stderr and does not propagate, so one failed
  // search cannot cost the recorded audio.
  const auto out = analyze_loop_and_write(take_of(steady_tone(1.0), "on", ""), ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kontakt loop capture failed for A3: loop search service unavailable"), std::string::npos);
  EXPECT_EQ(out.info["loopStatus"], "needs_review");
  EXPECT_EQ(out.info["loopEnabled"], false);
}

// Reserving a name puts a file on disk at once. If the take then fails, the claimed variant of the
// writer must remove that file, or an invalid sample would remain under a valid name.
TEST(TakeWriter, StereoCheckAndClaimedFileDiscardedOnFailure) {
  ScratchDir dir;
  auto ctx = context(dir.path());
  ctx.channel_mode = "Stereo";
  const auto names = reserve_sample_names(dir.path(), "M.wav");
  // Without this check the later test for absence could pass just because no file was ever
  // created.
  ASSERT_TRUE(fs::exists(dir.path() / names[0]));
  try {
    (void)analyze_loop_and_write_claimed(take_of(steady_tone(0.2, 220.0, 1), "on", names[0]), ctx);
    ADD_FAILURE() << "a one-channel take of a stereo run must fail";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "WAV expected stereo but prepared channels != 2 (prepared: 1)");
  }
  EXPECT_FALSE(fs::exists(dir.path() / names[0]));
  // "Auto" writes the one channel.
  ctx.channel_mode = "Auto";
  const auto ok = analyze_loop_and_write(take_of(steady_tone(0.2, 220.0, 1), "on", "M2.wav"), ctx);
  EXPECT_EQ(ok.info["channels_str"], "Mono");
  EXPECT_GE(ok.elapsed, 0.0);
}

// A take holding samples that are no number is refused by name and leaves
// nothing under its claimed name; one holding full scale as DC is written
// and named with the wording every writer of audio uses; a take that only
// touches full scale once is named by nothing.
TEST(TakeWriter, NamesFullScaleDcAndRefusesSamplesThatAreNoNumber) {
  ScratchDir dir;
  const auto ctx = context(dir.path());
  // `refusal` is matched as a prefix of the error text and `warning` as the whole text. With both
  // null the take must be written and carry no "warnings" key at all.
  struct Case {
    const char* what;
    std::function<void(AudioBuffer<float>&)> spoil;
    const char* refusal;  // the failure's text, or none when written
    const char* warning;  // the written take's warning, or none
  } cases[] = {
      {"a NaN", [](AudioBuffer<float>& a) { a.at(1, 100) = std::nanf(""); }, "D0.wav: 1 sample(s) are not numbers",
       nullptr},
      {"an infinity and a NaN",
       [](AudioBuffer<float>& a) {
         a.at(0, 5) = INFINITY;
         a.at(0, 6) = std::nanf("");
       },
       "D1.wav: 2 sample(s) are not numbers (NaN or infinity); nothing was written", nullptr},
      {"full scale held for 50 frames",
       [](AudioBuffer<float>& a) {
         // Fifty frames are reported as 49 because a sample counts as held only when it follows
         // another at full scale. The same rule gives no count for the single touch in the next
         // row.
         for (std::size_t f = 1000; f < 1050; ++f) a.at(0, f) = 1.0f;
       },
       nullptr, "D2.wav: 49 sample(s) held at full scale (DC)"},
      {"full scale touched once", [](AudioBuffer<float>& a) { a.at(0, 1000) = -1.0f; }, nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected texts contain D0, D1 and D2, so the rows must keep their order.
    const std::string name = "D" + std::to_string(n++) + ".wav";
    const auto names = reserve_sample_names(dir.path(), name);
    // 0.2 s is 8820 frames, so every index the rows write to lies inside the buffer. A fresh tone
    // per row keeps one row's damage out of the next.
    AudioBuffer<float> audio = steady_tone(0.2);
    c.spoil(audio);
    if (c.refusal) {
      try {
        (void)analyze_loop_and_write_claimed(take_of(std::move(audio), "rel", names[0]), ctx);
        ADD_FAILURE() << "a take with samples that are no number is refused";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      }
      // The refusal must also give up the claimed name, just as the failed stereo check does.
      EXPECT_FALSE(fs::exists(dir.path() / names[0]));
      continue;
    }
    const auto out = analyze_loop_and_write_claimed(take_of(std::move(audio), "rel", names[0]), ctx);
    EXPECT_TRUE(fs::exists(dir.path() / names[0]));
    if (c.warning) EXPECT_EQ(out.info["warnings"], Json::array({c.warning})) << out.info.dump();
    else EXPECT_FALSE(out.info.contains("warnings")) << out.info.dump();
  }
}

}  // namespace
}  // namespace qm::sampling
