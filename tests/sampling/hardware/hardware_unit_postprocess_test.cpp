// Take processing of hardware captures on takes made here: levels, onset,
// head alignment, finishing, the region record with its WAV, and the run's
// instrument files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/hardware/capture_postprocess.hpp"
#include "sampling/hardware/hardware_note.hpp"
#include "sampling/engine/name_reservation.hpp"

#include "tests/common/temp_dir.hpp"
#include "tests/sampling/engine/capture_record_keys.hpp"
#include "tests/sampling/engine/low_note_take.hpp"
#include "tests/sampling/engine/spoiled_takes.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
constexpr double SR = 48000.0;

AudioBuffer<float> constant(std::size_t channels, std::size_t frames, float value) {
  return AudioBuffer<float>(channels, frames, value);
}

// Stereo: uniform noise of peak `noise` everywhere, plus a 440 Hz tone of
// peak `tone` from frame `tone_at` on.
AudioBuffer<float> noisy_take(std::size_t frames, float noise, std::int64_t tone_at, float tone) {
  AudioBuffer<float> b(2, frames);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-noise, noise);
  for (std::size_t c = 0; c < 2; ++c) {
    auto row = b.channel(c);
    for (std::size_t f = 0; f < frames; ++f) {
      row[f] = u(rng);
      if (tone_at >= 0 && static_cast<std::int64_t>(f) >= tone_at)
        row[f] += tone * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(f - tone_at) / SR));
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Levels and onset

TEST(CaptureLevels, PeakAndNoiseFloor) {
  EXPECT_EQ(peak_db_of(AudioBuffer<float>(2, 0)), -90.0);
  EXPECT_EQ(estimate_noise_floor(AudioBuffer<float>(2, 0), SR), -90.0);
  EXPECT_EQ(peak_db_of(constant(2, 100, 0.0f)), -90.0);
  EXPECT_EQ(estimate_noise_floor(constant(2, 100, 0.0f), SR), -90.0);
  EXPECT_NEAR(peak_db_of(constant(1, 10, -0.5f)), 20 * std::log10(0.5), 1e-6);
  // Shorter than one window: the RMS of the whole envelope.
  EXPECT_NEAR(estimate_noise_floor(constant(1, 20, 0.25f), SR), 20 * std::log10(0.25), 1e-6);
  // 2.5 windows of 48 frames: the half window is left out and the 95th
  // percentile lies between the two window levels.
  AudioBuffer<float> b(1, 120);
  for (std::size_t f = 0; f < 120; ++f) b.at(0, f) = f < 48 ? 0.1f : f < 96 ? 0.2f : 1.0f;
  EXPECT_NEAR(estimate_noise_floor(b, SR), 20 * std::log10(0.1 + 0.95 * 0.1), 1e-5);
  // The envelope takes the louder channel of each frame.
  AudioBuffer<float> two(2, 3);
  two.at(0, 0) = -0.5f;
  two.at(1, 1) = 0.25f;
  EXPECT_EQ(_mono_view(two), (std::vector<float>{0.5f, 0.25f, 0.0f}));
}

TEST(CaptureLevels, OnsetTable) {
  // Silent until frame 1000, loud from there.
  AudioBuffer<float> step(1, 4800, 0.0f);
  for (std::size_t f = 1000; f < 4800; ++f) step.at(0, f) = 0.5f;
  struct Case {
    const char* what;
    const AudioBuffer<float>* take;
    OnsetOptions options;
    std::optional<std::int64_t> expected;
  };
  OnsetOptions base;
  OnsetOptions from_after = base;
  from_after.search_from_frame = 2000;  // already loud there: the walk goes back to 1000
  OnsetOptions short_span = base;
  short_span.search_ms = 0.5;  // under one 1 ms window
  OnsetOptions past_end = base;
  past_end.search_from_frame = 1e6;
  OnsetOptions negative = base;
  negative.search_from_frame = -50;
  OnsetOptions to_end = base;
  to_end.search_ms = std::nullopt;
  to_end.search_from_frame = 500;
  OnsetOptions high_floor = base;
  high_floor.noise_floor_db = -6.0;  // trigger at +6 dBFS: never reached
  const AudioBuffer<float> at_zero = constant(1, 480, 0.5f);
  const AudioBuffer<float> empty(1, 0);
  const std::vector<Case> cases = {
      {"first window reaching the trigger", &step, base, 1000},
      {"back-walk past the search start", &step, from_after, 992},  // within one 0.2 ms block
      {"span shorter than a window", &step, short_span, std::nullopt},
      {"start past the end", &step, past_end, std::nullopt},
      {"negative start", &step, negative, 1000},
      {"search to the end", &step, to_end, 1000},
      {"trigger above the take", &step, high_floor, std::nullopt},
      {"attack at frame 0", &at_zero, base, 0},
      {"no frames", &empty, base, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_onset_frame(*c.take, SR, c.options), c.expected) << c.what;

  // The trigger never lies below -70 dBFS: -65 dBFS counts, -75 does not.
  for (auto [level, found] : std::vector<std::pair<double, bool>>{{-65.0, true}, {-75.0, false}}) {
    AudioBuffer<float> soft(1, 960, 0.0f);
    for (std::size_t f = 480; f < 960; ++f) soft.at(0, f) = static_cast<float>(std::pow(10.0, level / 20.0));
    EXPECT_EQ(detect_onset_frame(soft, SR).has_value(), found) << level;
  }
}

// ---------------------------------------------------------------------------
// Head alignment

TEST(CaptureAlignment, ToneTwentyMillisecondsAfterTheNoteOn) {
  const std::int64_t note_on = 14400;  // 300 ms of pre-roll
  const std::int64_t tone_at = note_on + 960;
  const AudioBuffer<float> take = noisy_take(48000, 1e-4f, tone_at, 0.5f);
  const AudioBuffer<float> copy = take;
  AlignOptions o;
  o.note_on_frame = note_on;
  auto [aligned, record] = align_capture_head(take, SR, o);
  EXPECT_EQ(record["alignment"], "aligned");
  EXPECT_FALSE(record["silent"].get<bool>());
  const std::int64_t onset = record["onset_frame"];
  EXPECT_GE(onset, tone_at - 9);
  EXPECT_LE(onset, tone_at + 9);
  EXPECT_NEAR(record["latency_ms"].get<double>(), 20.0, 0.2);
  EXPECT_NEAR(record["noise_floor_db"].get<double>(), -80.0, 4.0);
  EXPECT_EQ(static_cast<std::int64_t>(aligned.frames()), 48000 - (onset - 144));
  EXPECT_EQ(aligned.at(1, 144), take.at(1, static_cast<std::size_t>(onset)));
  EXPECT_EQ(std::vector<std::string>({"alignment", "noise_floor_db", "onset_frame", "latency_ms", "silent"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(take.interleaved(), copy.interleaved());
}

TEST(CaptureAlignment, SilentAndFallbackTakes) {
  const AudioBuffer<float> noise = noisy_take(24000, 1e-4f, -1, 0.0f);
  AlignOptions o;
  o.note_on_frame = 14400;
  auto [same, silent] = align_capture_head(noise, SR, o);
  EXPECT_EQ(silent["alignment"], "silent");
  EXPECT_TRUE(silent["silent"].get<bool>());
  EXPECT_LT(silent["noise_floor_db"].get<double>(), -80.0);
  EXPECT_TRUE(silent["onset_frame"].is_null());
  EXPECT_EQ(same.interleaved(), noise.interleaved());

  auto [empty_out, empty_record] = align_capture_head(AudioBuffer<float>(2, 0), SR, o);
  EXPECT_EQ(empty_record["alignment"], "silent");
  EXPECT_EQ(empty_record["noise_floor_db"], -90.0);

  // The tone comes 700 ms after the note-on, past the 500 ms search span.
  const AudioBuffer<float> late = noisy_take(96000, 1e-4f, 14400 + 33600, 0.5f);
  auto [cut, fallback] = align_capture_head(late, SR, o);
  EXPECT_EQ(fallback["alignment"], "fallback");
  EXPECT_EQ(fallback["onset_frame"], 14400);
  EXPECT_EQ(fallback["latency_ms"], 0.0);
  EXPECT_EQ(cut.frames(), 96000u - 14256u);

  // A measured latency moves the fallback; a negative one counts as none.
  o.measured_latency_ms = 10.0;
  EXPECT_EQ(align_capture_head(late, SR, o).second["onset_frame"], 14400 + 480);
  o.measured_latency_ms = -10.0;
  EXPECT_EQ(align_capture_head(late, SR, o).second["onset_frame"], 14400);
}

TEST(CaptureAlignment, FadeInOnlyWhenTheFirstFrameSounds) {
  // Loud throughout, the floor taken from the first frame: nothing reaches
  // floor + 12 dB, so the cut follows the timing and lands in sound.
  const AudioBuffer<float> loud = constant(2, 4800, 0.5f);
  AlignOptions o;
  o.note_on_frame = 240;
  o.pre_roll_ms = 20;
  auto [faded, record] = align_capture_head(loud, SR, o);
  EXPECT_EQ(record["alignment"], "fallback");
  EXPECT_EQ(record["onset_frame"], 240);
  ASSERT_EQ(faded.frames(), 4800u - 96u);
  EXPECT_EQ(faded.at(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(faded.at(1, 47), 0.5f);
  EXPECT_NEAR(faded.at(1, 24), 0.5f * 24.0f / 47.0f, 1e-6);
  EXPECT_EQ(loud.at(0, 96), 0.5f);  // the input is untouched
  // A first frame at the -80 dBFS limit is left alone.
  AudioBuffer<float> quiet_start = constant(1, 4800, 0.5f);
  quiet_start.at(0, 0) = 1e-4f;
  EXPECT_EQ(align_capture_head(quiet_start, SR, {}).first.at(0, 0), 1e-4f);
}

TEST(CaptureAlignment, SoundBeforeTheNoteOnGivesANegativeLatency) {
  // Silent for 2 ms, a tone from frame 100 on; the note-on at 4000 searches
  // from 3520, where the tone sounds already, and the back-walk finds 100.
  AudioBuffer<float> early = noisy_take(9600, 0.0f, 100, 0.5f);
  AlignOptions o;
  o.note_on_frame = 4000;
  o.pre_roll_ms = 52;  // the floor from the first 96 frames
  auto [cut, record] = align_capture_head(early, SR, o);
  EXPECT_EQ(record["alignment"], "aligned");
  EXPECT_EQ(record["noise_floor_db"], -90.0);
  EXPECT_EQ(record["onset_frame"], 100);
  EXPECT_NEAR(record["latency_ms"].get<double>(), (100.0 - 4000.0) / 48.0, 1e-9);
  EXPECT_EQ(cut.frames(), 9600u);  // closer to the start than the lead-in: no cut
}

// ---------------------------------------------------------------------------
// Finishing

TEST(CaptureFinalize, GainChannelModesAndDc) {
  AudioBuffer<float> stereo(2, 100);
  for (std::size_t f = 0; f < 100; ++f) {
    stereo.at(0, f) = (f % 2 ? 0.2f : -0.2f);
    stereo.at(1, f) = (f % 2 ? -0.4f : 0.4f);
  }
  FinalizeOptions gain;
  gain.input_gain_db = 6.0;
  EXPECT_NEAR(finalize_capture_audio(stereo, SR, gain).at(0, 1), 0.2 * 1.9953, 1e-4);
  FinalizeOptions mono;
  mono.channel_mode = "Mono";
  const auto m = finalize_capture_audio(stereo, SR, mono);
  ASSERT_EQ(m.channels(), 1u);
  EXPECT_NEAR(m.at(0, 1), -0.1f, 1e-7);

  AudioBuffer<float> four(4, 10, 0.0f);
  for (std::size_t c = 0; c < 4; ++c) four.at(c, 1) = 0.1f * static_cast<float>(c + 1);
  struct Case {
    std::string mode;
    const AudioBuffer<float>* take;
    std::size_t channels;
  };
  AudioBuffer<float> one(1, 10, 0.0f);
  for (const auto& c : std::vector<Case>{{"Auto", &four, 2},
                                         {"Stereo", &four, 2},
                                         {"Odd", &four, 4},
                                         {"Stereo", &one, 2},
                                         {"Mono", &one, 1},
                                         {"Auto", &one, 1}}) {
    FinalizeOptions o;
    o.channel_mode = c.mode;
    EXPECT_EQ(finalize_capture_audio(*c.take, SR, o).channels(), c.channels) << c.mode;
  }

  // DC in one channel: both lose their own mean; below 1e-5 nothing moves.
  AudioBuffer<float> dc(2, 10, 0.0f);
  for (std::size_t f = 0; f < 10; ++f) {
    dc.at(0, f) = 0.01f;
    dc.at(1, f) = f == 0 ? 0.0001f : 0.0f;
  }
  const auto centred = finalize_capture_audio(dc, SR, {});
  EXPECT_NEAR(centred.at(0, 3), 0.0f, 1e-7);
  EXPECT_NEAR(centred.at(1, 3), -0.00001f, 1e-9);
  AudioBuffer<float> tiny(1, 10, 0.000005f);
  EXPECT_EQ(finalize_capture_audio(tiny, SR, {}).at(0, 4), 0.000005f);
  EXPECT_EQ(finalize_capture_audio(AudioBuffer<float>(2, 0), SR, {}).channels(), 2u);
}

// A low note's cycles bias the plain mean (C1 held a second moves it by
// about 1e-3); taking that out of the whole take put an offset into the
// silence after the note. After the removal every tail rests at zero, and a
// take with no offset at all comes back as it was recorded.
TEST(CaptureFinalize, TheSilentTailRestsAtZeroAfterTheDcRemoval) {
  for (const test::LowNoteCase& c : test::low_note_cases()) {
    const AudioBuffer<float> take = c.take();
    const std::string what = c.what();
    // The fixture holds the fault: the plain mean misses the offset by more
    // than the tail may keep.
    double sum = 0.0;
    for (const float v : take.channel(0)) sum += v;
    EXPECT_GT(std::fabs(sum / static_cast<double>(take.frames()) - c.dc[0]), 1e-5) << what;

    const AudioBuffer<float> done = finalize_capture_audio(take, SR, {});
    ASSERT_EQ(done.frames(), take.frames()) << what;
    for (const double mean : test::tail_means(done, 11025)) EXPECT_LT(std::fabs(mean), 1e-5) << what;
    if (c.no_offset()) {
      EXPECT_TRUE(std::equal(done.data(), done.data() + done.channels() * done.frames(), take.data())) << what;
    }
  }
  // Still sounding at its last frame: no rest to measure, the plain mean
  // comes out as before.
  const AudioBuffer<float> ringing = test::synth_like_take(24, 1.0, 1.0, {0.01});
  double sum = 0.0;
  for (const float v : ringing.channel(0)) sum += v;
  const float expected = static_cast<float>(ringing.at(0, 1000) - sum / static_cast<double>(ringing.frames()));
  EXPECT_EQ(finalize_capture_audio(ringing, SR, {}).at(0, 1000), expected);
}

// A low note still sounding at the take's end leaves no rest there to
// measure the offset by; the plain mean it biases left the lead-in, recorded
// before the note, off zero (-65 dBFS and more). The lead-in is the rest
// then, on each channel by its own offset.
TEST(CaptureFinalize, ALeadInRestsAtZeroWhenTheTakeEndsSounding) {
  const std::vector<double> dc = {0.01, -0.004};
  const AudioBuffer<float> note = test::synth_like_take(24, 1.0, 1.0, dc, 1e-5);
  const std::size_t lead = static_cast<std::size_t>(0.2 * SR);
  AudioBuffer<float> take(dc.size(), lead + note.frames());
  for (std::size_t c = 0; c < dc.size(); ++c) {
    for (std::size_t f = 0; f < lead; ++f) take.at(c, f) = static_cast<float>(dc[c]);
    std::copy(note.channel(c).begin(), note.channel(c).end(), take.channel(c).begin() + lead);
  }
  const AudioBuffer<float> done = finalize_capture_audio(take, SR, {});
  ASSERT_EQ(done.frames(), take.frames());
  for (std::size_t c = 0; c < dc.size(); ++c) {
    double sum = 0.0;
    for (std::size_t f = 0; f < lead; ++f) sum += done.at(c, f);
    EXPECT_LT(std::fabs(sum / static_cast<double>(lead)), 1e-5) << "channel " << c;
  }
}

TEST(CaptureFinalize, TailFadeOnlyOnASoundingTailLongerThanTheFade) {
  AudioBuffer<float> tone = noisy_take(4800, 0.0f, 0, 0.5f);
  const auto faded = finalize_capture_audio(tone, SR, {});
  EXPECT_EQ(faded.at(0, 4799), 0.0f);
  EXPECT_EQ(faded.at(1, 4799), 0.0f);
  EXPECT_EQ(faded.at(0, 2000), tone.at(0, 2000));
  const AudioBuffer<float> short_tone = noisy_take(2400, 0.0f, 0, 0.5f);  // exactly 50 ms
  EXPECT_EQ(finalize_capture_audio(short_tone, SR, {}).at(0, 2399), short_tone.at(0, 2399));
}

// ---------------------------------------------------------------------------
// Region record and WAV

struct Scratch {
  qm::test::TempDir scratch{"qm_capture"};
  fs::path dir = scratch.path();
  Scratch() { fs::create_directories(dir / "Samples"); }
  std::string samples() const { return (dir / "Samples").string(); }
  // Takes written to its "Samples" folder, named relative to it.
  CaptureRegionOptions options() const {
    CaptureRegionOptions o;
    o.samples_abs = samples();
    o.samples_rel = "Samples";
    return o;
  }
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(CaptureRegion, RecordKeysValuesAndTheWrittenFile) {
  Scratch s;
  const std::string samples = s.samples();
  const auto names = reserve_sample_names(samples, "Pad_C4.wav");
  AudioBuffer<float> take = noisy_take(4800, 0.0f, 0, 0.999f);
  take.at(0, 10) = 1.5f;  // an input gain pushed it over full scale
  CaptureRegionOptions o = s.options();
  o.root = 48;
  o.lo_key = 47;
  o.hi_key = 49;
  o.capture_velocity = 64;
  o.rr = 2;
  o.rr_count = 3;
  o.layer_name = "Soft Layer";
  o.extra = {
      {"captureMode", "replaced"}, {"alignment", "aligned"}, {"roundTripLatencyMs", 12.5}, {"noiseFloorDb", -90.0}};
  const Json r = build_capture_region(take, names.at(0), o);
  const std::vector<std::string> expected_keys =
      test::capture_record_keys({"alignment", "roundTripLatencyMs", "noiseFloorDb"});
  EXPECT_EQ(keys_of(r), expected_keys);
  EXPECT_EQ(r["id"], "Soft_Layer_48_64_rr2");
  EXPECT_EQ(r["sample"], "Samples/Pad_C4.wav");
  EXPECT_EQ(r["absolute_path"], samples + "/Pad_C4.wav");
  EXPECT_EQ(r["lokey"], 47);
  EXPECT_EQ(r["seq_length"], 3);
  EXPECT_TRUE(r["clipped"].get<bool>());
  EXPECT_EQ(r["channels"], 2);
  EXPECT_EQ(r["channels_str"], "Stereo");
  EXPECT_EQ(r["sampleRate"], 48000);
  EXPECT_EQ(r["captureMode"], "replaced");
  EXPECT_EQ(r["ampeg_release"], 0.5);
  EXPECT_EQ(r["fine_tune"], 0);
  EXPECT_TRUE(r["fine_tune"].is_number_integer());
  EXPECT_EQ(to_json_text(r["volume"], JsonStyle::Protocol), "0.0");

  const auto meta = model::read_wav_sampler_metadata(samples + "/Pad_C4.wav");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["pitch_keycenter"], 48);
  EXPECT_TRUE((*meta)["loop_start"].is_null());
  // Read back by libsndfile's own tool as well.
  std::string info;
  if (FILE* p = ::popen(("sndfile-info '" + samples + "/Pad_C4.wav' 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) info += buf;
    ::pclose(p);
  }
  EXPECT_THAT(info, ::testing::ContainsRegex("Sample Rate *: 48000"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Channels *: 2"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Format *: 0x00010003"));  // WAV, 24-bit PCM
  EXPECT_THAT(info, ::testing::ContainsRegex("Midi Note *: 48"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Loop Count *: 0"));
  const auto [audio, rate] = model::load_audio_as_channel_first(samples + "/Pad_C4.wav");
  EXPECT_EQ(rate, 48000);
  double peak = 0;
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (double v : audio.channel(c)) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 1.0);  // clamped, not wrapped
  EXPECT_GT(peak, 0.99);
  EXPECT_FALSE(fs::exists(samples + "/Pad_C4.wav.part"));
}

TEST(CaptureRegion, ChannelsPeakFloorAndSubtypes) {
  Scratch s;
  const std::string samples = s.samples();
  CaptureRegionOptions o = s.options();
  o.expected_channels = 1;
  o.wav_subtype = "PCM_16";
  const auto mono_name = reserve_sample_names(samples, "mono.wav").at(0);
  const Json mono = build_capture_region(constant(1, 480, 0.00001f), mono_name, o);
  EXPECT_EQ(mono["channels_str"], "Mono");
  EXPECT_EQ(mono["peak_db"], -90.0);  // at or below 1e-5 reads -90 here
  EXPECT_FALSE(mono["clipping"].get<bool>());
  EXPECT_EQ(mono["id"], "Sustain_60_100_rr1");
  const auto [audio, rate] = model::load_audio_as_channel_first(samples + "/mono.wav");
  EXPECT_EQ(audio.channels(), 1u);
  EXPECT_EQ(audio.frames(), 480u);
  // A take the WAV layout refuses writes nothing.
  const auto square = reserve_sample_names(samples, "square.wav").at(0);
  EXPECT_THROW(build_capture_region(constant(2, 2, 0.1f), square, o), qm::Error);
}

// A take holding a sample that is no number is refused by name before
// anything is written over its claim; one holding full scale as DC is
// written and named on its region.
TEST(CaptureRegion, RefusesSamplesThatAreNoNumberAndNamesFullScaleDc) {
  Scratch s;
  const std::string samples = s.samples();
  CaptureRegionOptions o = s.options();
  int n = 0;
  for (const test::SpoiledTake& c : test::spoiled_takes()) {
    SCOPED_TRACE(c.what);
    const std::string name = reserve_sample_names(samples, "T" + std::to_string(n++) + ".wav").at(0);
    AudioBuffer<float> take = noisy_take(400, 0.0f, 0, 0.5f);
    c.spoil(take);
    if (const auto refusal = c.refusal_for(name)) {
      try {
        (void)build_capture_region(take, name, o);
        ADD_FAILURE() << "a take with samples that are no number is refused";
      } catch (const qm::ValueError& e) {
        EXPECT_EQ(e.what(), *refusal);
      }
      // The claim is left as it was, empty, for the run to discard.
      EXPECT_EQ(fs::file_size(samples + "/" + name), 0u);
      continue;
    }
    const Json r = build_capture_region(take, name, o);
    EXPECT_GT(fs::file_size(samples + "/" + name), 0u);
    if (const auto warning = c.warning_for(name)) EXPECT_EQ(r["warnings"], Json::array({*warning})) << r.dump();
    else EXPECT_FALSE(r.contains("warnings")) << r.dump();
  }
}

// ---------------------------------------------------------------------------
// Instrument files

Json region(int key, int lovel, Json seq, const std::string& file) {
  return {{"sample", "Samples/" + file},
          {"pitch_keycenter", key},
          {"lokey", key},
          {"hikey", key},
          {"lovel", lovel},
          {"hivel", 127},
          {"seq_position", seq}};
}

TEST(CaptureProjectFiles, SidecarAndSfzText) {
  Scratch s;
  const std::vector<Json> regions = {region(64, 1, 1, "e.wav"), region(60, 1, 2, "c2.wav"), region(60, 1, 0, "c1.wav"),
                                     region(60, 1, nullptr, "c0.wav")};
  const std::string sfz = write_capture_project_files(s.dir.string(), "Pad", regions, 48000, "Auto");
  EXPECT_EQ(sfz, (s.dir / "Pad.sfz").string());
  std::ifstream in(sfz);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "// SFZ Instrument: Pad (hardware capture)");
  EXPECT_EQ(lines[1], "<group>");
  EXPECT_EQ(lines[2], "  ampeg_release=0.1");
  EXPECT_EQ(lines[3], "");
  // seq_position 0 and a missing one count as 1 and keep their take order.
  EXPECT_THAT(lines[4], ::testing::HasSubstr("sample=Samples/c1.wav"));
  EXPECT_THAT(lines[5], ::testing::HasSubstr("sample=Samples/c0.wav"));
  EXPECT_THAT(lines[6], ::testing::HasSubstr("sample=Samples/c2.wav"));
  EXPECT_THAT(lines[7], ::testing::HasSubstr("sample=Samples/e.wav"));

  std::ifstream j(s.dir / "autosampler.json");
  const std::string text((std::istreambuf_iterator<char>(j)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.back(), '}');
  const Json doc = Json::parse(text);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"project_name", "layers", "regions", "config"}));
  EXPECT_EQ(doc["regions"][0]["sample"], "Samples/e.wav");  // take order
  EXPECT_EQ(doc["config"], Json({{"mode", "hardware"}, {"sampleRate", 48000}, {"channels", "Auto"}}));
  EXPECT_EQ(capture_sidecar_text("Caf\u00e9", {{{"peak_db", -90.0}}}, 44100, "Mono"),
            "{\n  \"project_name\": \"Caf\\u00e9\",\n  \"layers\": [\n    \"Sustain\",\n    \"Legato Up\",\n"
            "    \"Legato Down\",\n    \"Note Off\"\n  ],\n  \"regions\": [\n    {\n      \"peak_db\": -90.0\n"
            "    }\n  ],\n  \"config\": {\n    \"mode\": \"hardware\",\n    \"sampleRate\": 44100,\n"
            "    \"channels\": \"Mono\"\n  }\n}");
  const std::string utf8 = capture_sfz_text("Caf\u00e9", {});
  EXPECT_EQ(utf8.substr(0, utf8.find('\n')), "// SFZ Instrument: Caf\u00e9 (hardware capture)");
}

TEST(CaptureProjectFiles, FailuresLeaveNoPartialFiles) {
  Scratch s;
  const std::vector<Json> regions = {region(60, 1, 1, "a.wav")};
  for (const std::string& bad : std::vector<std::string>{"../Pad", "a/b", "..", "", "a\nb"})
    EXPECT_THROW(write_capture_project_files(s.dir.string(), bad, regions, 48000, "Auto"), qm::ValueError) << bad;
  // The SFZ name is taken by a folder: the write fails and leaves no
  // temporary behind; the sidecar written before it stays.
  fs::create_directories(s.dir / "Pad.sfz" / "inside");
  EXPECT_THROW(write_capture_project_files(s.dir.string(), "Pad", regions, 48000, "Auto"), qm::Error);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(s.dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Samples", "autosampler.json", "Pad.sfz"}));
  EXPECT_TRUE(fs::is_directory(s.dir / "Pad.sfz" / "inside"));
  EXPECT_THROW(write_capture_project_files((s.dir / "missing").string(), "Pad", regions, 48000, "Auto"), qm::Error);
  EXPECT_FALSE(fs::exists(s.dir / "missing"));
}

// ---------------------------------------------------------------------------
// Measurement of a recorded take

TEST(NoteMeasurement, RawTakeLevels) {
  const AudioBuffer<float> take = noisy_take(24000, 1e-4f, 14400 + 480, 0.5f);
  const Json m = measure_take(take, 14400, SR, 300.0, {});
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"peak_db", "noise_floor_db", "onset_found", "measured_latency_ms",
                                                  "clipped", "silent", "frames", "audio_peak_after_release_db"}));
  EXPECT_TRUE(m["onset_found"].get<bool>());
  EXPECT_NEAR(m["measured_latency_ms"].get<double>(), 10.0, 0.2);
  EXPECT_NEAR(m["peak_db"].get<double>(), 20 * std::log10(0.5), 0.1);
  EXPECT_EQ(m["frames"], 24000);
  EXPECT_NEAR(m["audio_peak_after_release_db"].get<double>(), 20 * std::log10(0.5), 0.1);

  const Json quiet = measure_take(noisy_take(3000, 1e-4f, -1, 0.0f), 0, SR, 300.0, {});
  EXPECT_TRUE(quiet["silent"].get<bool>());
  EXPECT_FALSE(quiet["onset_found"].get<bool>());
  EXPECT_TRUE(quiet["measured_latency_ms"].is_null());
  EXPECT_FALSE(quiet["clipped"].get<bool>());
  const Json none = measure_take(AudioBuffer<float>(2, 0), 0, SR, 300.0, {});
  EXPECT_EQ(none["frames"], 0);
  EXPECT_EQ(none["audio_peak_after_release_db"], -90.0);

  for (auto [db, clipped] : std::vector<std::pair<double, bool>>{{-0.04, true}, {-0.06, false}}) {
    const Json c = measure_take(constant(1, 4800, static_cast<float>(std::pow(10.0, db / 20.0))), 0, SR, 300.0, {});
    EXPECT_EQ(c["clipped"].get<bool>(), clipped) << db;
  }
  // The tail covers the last 0.1 s only.
  AudioBuffer<float> decays = constant(1, 9600, 0.5f);
  for (std::size_t f = 4800; f < 9600; ++f) decays.at(0, f) = 0.01f;
  EXPECT_NEAR(_tail_level_db(decays, SR), -40.0, 1e-4);
}

TEST(NoteMeasurement, WaitEndsWhenTheFlagIsSet) {
  qm::Event flag;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag.set();
  });
  EXPECT_TRUE(_wait(10.0, &flag));
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(_wait(10.0, &flag));  // already set: at once
  EXPECT_FALSE(_wait(0.01, nullptr));
}

}  // namespace
}  // namespace qm::sampling
