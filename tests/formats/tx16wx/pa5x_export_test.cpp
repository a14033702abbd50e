// The Pa5X checks: which WAV files pass as they are, the audio preparation
// (channels, rate, 16 bits), loop acceptance, the per-sample record and the
// preflight over a whole set.
#include "formats/tx16wx/pa5x_export.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// A short sine written by libsndfile itself, so the container is exactly the
// one asked for (sox picks the extensible header on its own).
void write_file(const fs::path& path, int format, int rate, int channels, int frames = 64) {
  // The struct starts zeroed because libsndfile reads it on open. The three fields set below are
  // the ones the caller has to supply when writing, and the library fills in the rest.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT_NE returns from this helper only, so it needs a void function and a failed open doesn't
  // end the calling test. It does keep a null handle from reaching the write below.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr) << " " << path;
  // Samples are interleaved, so 64 stereo frames need 128 values. The sine runs over the
  // interleaved index, which makes neighbouring channels differ, and its peak of 0.25 stays well
  // below full scale.
  std::vector<double> data(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.25 * std::sin(0.1 * static_cast<double>(i));
  // This call counts frames, not single values: passing data.size() for a stereo file would read
  // past the end of the buffer. The close that follows completes the header, so it must come
  // before any check opens the path.
  sf_writef_double(f, data.data(), frames);
  sf_close(f);
}

// Rates related to 44100 by a whole factor give 44100, and those related to 48000 give 48000.
// 37800 fits neither family and falls to 44100, as does zero, while a negative rate is still
// matched by its size: -96000 gives 48000.
TEST(Pa5xFormat, OutputRateTable) {
  const struct {
    double in;
    int out;
  } cases[] = {{44100, 44100}, {48000, 48000}, {22050, 44100},  {88200, 44100},  {176400, 44100},
               {96000, 48000}, {32000, 48000}, {16000, 48000},  {8000, 48000},   {192000, 48000},
               {37800, 44100}, {0, 44100},     {-96000, 48000}, {44100.9, 44100}};
  for (const auto& c : cases) EXPECT_EQ(txprog_output_rate(c.in), c.out) << c.in;
}

// Each row is written to disk and judged twice, first in the strict default mode and then with the
// second argument true, which also lets float and 8-bit PCM through. A compressed or non-RIFF file
// fails in both modes.
TEST(Pa5xFormat, WavHeaderChecks) {
  ScratchDir dir("pa5x-format");
  // This ending belongs to the strict mode's encoding messages. Under the wider mode the ULAW row
  // has its own text without it, since that mode wouldn't help such a file.
  const std::string compat = " (float/32-bit/compressed WAV needs Maximum Compatibility Mode)";
  // The container message is the same in both modes, so its mention of the compatibility mode
  // appears even when the second argument is true.
  const std::string container = " is not plain RIFF/WAVE (RF64/WAVE64/compressed needs Maximum Compatibility Mode)";
  const struct {
    const char* name;
    int format, rate, channels;
    std::optional<std::string> strict, any;  // nullopt: accepted
    // Rate-only means that conversion would be enough to make the file pass. fhi.wav shows why
    // there are two flags: in strict mode its float encoding fails as well, so the answer is
    // false, while in the wider mode 22050 Hz is the one remaining objection and it is true.
    bool only_rate_strict, only_rate_any;
  } cases[] = {
      {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, std::nullopt, std::nullopt, false, false},
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, std::nullopt, std::nullopt, false, false},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, "FLOAT is not 16 or 24-bit PCM" + compat, std::nullopt,
       false, false},
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44100, 1, "PCM_U8 is not 16 or 24-bit PCM" + compat, std::nullopt,
       false, false},
      {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 44100, 1, "ULAW is not 16 or 24-bit PCM" + compat,
       "ULAW is not uncompressed integer or float PCM", false, false},
      {"ext.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 44100, 2, "format WAVEX" + container, "format WAVEX" + container,
       false, false},
      {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2, "format AIFF" + container, "format AIFF" + container,
       false, false},
      {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, "format FLAC" + container, "format FLAC" + container,
       false, false},
      {"w64.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 44100, 2, "format W64" + container, "format W64" + container, false,
       false},
      {"hi.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 96000, 2, "96000Hz is not 44.1kHz or 48kHz",
       "96000Hz is not 44.1kHz or 48kHz", true, true},
      // The rate is judged before the channels, but only a rate alone may be converted.
      {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 96000, 6, "96000Hz is not 44.1kHz or 48kHz",
       "96000Hz is not 44.1kHz or 48kHz", false, false},
      {"quad.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 4, "4 channels is not mono or stereo",
       "4 channels is not mono or stereo", false, false},
      {"fhi.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, 1, "FLOAT is not 16 or 24-bit PCM" + compat,
       "22050Hz is not 44.1kHz or 48kHz", false, true},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    write_file(p, c.format, c.rate, c.channels);
    const auto strict = validate_wav_format_default(p);
    // The two halves of the result must agree: an accepted file carries no reason and a refused
    // one always has its text. Both are compared so that neither can drift from the other.
    EXPECT_EQ(strict.first, !c.strict.has_value()) << c.name;
    EXPECT_EQ(strict.second, c.strict) << c.name;
    const auto any = validate_wav_format_default(p, true);
    EXPECT_EQ(any.first, !c.any.has_value()) << c.name;
    EXPECT_EQ(any.second, c.any) << c.name;
    EXPECT_EQ(wav_needs_only_rate_conversion(p), c.only_rate_strict) << c.name;
    EXPECT_EQ(wav_needs_only_rate_conversion(p, true), c.only_rate_any) << c.name;
  }

  // A file that can't be opened is reported through the same pair and doesn't throw. Just the
  // opening words and the closing bracket are pinned, because the text between them is the
  // reader's own error message.
  const auto missing = validate_wav_format_default(dir / "gone.wav");
  EXPECT_FALSE(missing.first);
  ASSERT_TRUE(missing.second.has_value());
  EXPECT_EQ(missing.second->rfind("could not read WAV header (", 0), 0u) << *missing.second;
  EXPECT_EQ(missing.second->back(), ')');
  scratch::spit(dir / "junk.wav", "not a sound file at all");
  EXPECT_FALSE(validate_wav_format_default(dir / "junk.wav").first);
  // An unreadable file must not count as needing only a new rate, or a caller would go on to
  // convert something that can't be read.
  EXPECT_FALSE(wav_needs_only_rate_conversion(dir / "gone.wav"));
}

// The estimate is frames times channels times bytes per value, with two bytes by default: 44100 *
// 2 * 2 = 176400. Negative frame counts give 0 and zero channels count as one, so 100 frames give
// 200. The third argument replaces the width: 100 * 2 * 3 = 600.
TEST(Pa5xFormat, PcmEstimateAndLimitSetting) {
  EXPECT_EQ(estimate_pcm_bytes(44100, 2), 176400);
  EXPECT_EQ(estimate_pcm_bytes(-5, 2), 0);
  EXPECT_EQ(estimate_pcm_bytes(100, 0), 200);
  EXPECT_EQ(estimate_pcm_bytes(100, 2, 3), 600);

  // An absent setting reads as 0.0, the same value that an unreadable one yields, and the
  // preflight treats a limit of 0 as disabled.
  EXPECT_EQ(parse_pa5x_pcm_limit(std::nullopt), 0.0);
  EXPECT_EQ(parse_pa5x_pcm_limit("512"), 512.0);
  EXPECT_EQ(parse_pa5x_pcm_limit(" 512.5 "), 512.5);
  EXPECT_EQ(parse_pa5x_pcm_limit(""), 0.0) << "an unreadable setting means no limit";
  EXPECT_EQ(parse_pa5x_pcm_limit("lots"), 0.0);
}

// ---------------------------------------------------------------------------
// Audio preparation

model::SampleArray<double> frames_of(std::size_t frames, std::size_t channels, double value) {
  // One channel gives a rank-1 array and more channels give rank 2 with interleaved data. Callers
  // therefore exercise both layouts that the preparation code has to accept.
  model::SampleArray<double> a;
  a.shape = channels == 1 ? std::vector<std::size_t>{frames} : std::vector<std::size_t>{frames, channels};
  a.data.assign(frames * channels, value);
  return a;
}

// Full scale is 32768, so 1.0 lands one step above the largest 16-bit value and is clipped to
// 32767, while 0.5 is exactly 16384. Both values sit on the 16-bit grid, so nothing needs
// dithering and the report's dither entry is null.
TEST(Pa5xSanitize, MonoOnTheGridAtTheTargetRateIsOnlyClipped) {
  model::SampleArray<double> mono;
  mono.shape = {2};
  mono.data = {1.0, 0.5};
  Json reports = Json::array();
  const Pa5xAudio out = sanitize_audio_for_pa5x(mono, 44100.0, 0, 0, &reports);
  // The output is rank 2 even for rank-1 input, so code reading the result can rely on a channel
  // dimension.
  EXPECT_EQ(out.pcm16.shape, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(out.pcm16.data, (std::vector<std::int16_t>{32767, 16384}));
  EXPECT_EQ(out.sample_rate, 44100.0);
  EXPECT_EQ(out.warnings, std::vector<std::string>{"1 sample value(s) clipped at 16-bit full scale"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0]["dither"].is_null());

  // The reports array is appended to, not replaced, so one array can collect a whole export. The
  // same input also gives the same samples again.
  const Pa5xAudio again = sanitize_audio_for_pa5x(mono, 44100.0, 0, 0, &reports);
  EXPECT_EQ(reports.size(), 2u) << "one report per call";
  EXPECT_EQ(again.pcm16.data, out.pcm16.data);
}

// The target here is 44100 even for 48000 Hz input, unlike the table of txprog_output_rate. Halves
// round to even: 5 frames at 88200 make 2.5 and become 2, while 7 make 3.5 and become 4. An empty
// input stays empty.
TEST(Pa5xSanitize, RateConversionLengthsAndWarnings) {
  const struct {
    std::size_t frames;
    double rate;
    std::size_t want;
  } cases[] = {{48000, 48000, 44100}, {22050, 22050, 44100}, {3, 88200, 2}, {5, 88200, 2}, {7, 88200, 4},
               {11, 88200, 6},        {2, 96000, 1},         {0, 48000, 0}, {1, 48000, 1}};
  for (const auto& c : cases) {
    // A quarter of full scale stays on the 16-bit grid through interpolation.
    const Pa5xAudio out = sanitize_audio_for_pa5x(frames_of(c.frames, 2, 0.25), c.rate);
    EXPECT_EQ(out.pcm16.frames(), c.want) << c.frames << " @ " << c.rate;
    EXPECT_EQ(out.sample_rate, 44100.0);
    // Stops the test before the index below could read an empty list. Even the row with no frames
    // must announce its change of rate.
    ASSERT_FALSE(out.warnings.empty());
    // The rate message comes first. Later entries are left unchecked here, so further warnings
    // after it don't fail the row.
    EXPECT_EQ(out.warnings[0], "resampled " + std::to_string(static_cast<int>(c.rate)) + "Hz -> 44100Hz");
  }
}

TEST(Pa5xSanitize, UpsamplingInterpolatesBetweenTheEnds) {
  // 0 and 0.375 at 22050 Hz: two frames become four at positions 0, 1/3, 2/3, 1.
  model::SampleArray<double> ramp;
  ramp.shape = {2};
  ramp.data = {0.0, 0.375};
  const Pa5xAudio out = sanitize_audio_for_pa5x(ramp, 22050.0);
  ASSERT_EQ(out.pcm16.frames(), 4u);
  EXPECT_EQ(out.pcm16.data.front(), 0);
  // 0.375 * 32768 = 12288 exactly. The two inner values are a third and two thirds of that, 4096
  // and 8192, and get a tolerance of two steps because a third has no exact binary form.
  EXPECT_EQ(out.pcm16.data.back(), 12288) << "the last source frame lands on the last output frame";
  EXPECT_NEAR(out.pcm16.data[1], 4096, 2);
  EXPECT_NEAR(out.pcm16.data[2], 8192, 2);
}

TEST(Pa5xSanitize, DownsamplingKeepsAConstantAtItsLevelToBothEnds) {
  // The filter's edges repeat the first and last frames, so nothing pulls
  // the ends of a constant down (zeros outside would leave 0.91 of it at
  // 48 kHz, 0.71 at 96 kHz).
  for (const double rate : {48000.0, 96000.0}) {
    // Both lengths last a tenth of a second, so each rate must produce the same 4410 output
    // frames.
    const std::size_t frames = rate == 48000.0 ? 4800 : 9600;
    const Pa5xAudio out = sanitize_audio_for_pa5x(frames_of(frames, 1, 0.5), rate);
    ASSERT_EQ(out.pcm16.frames(), 4410u) << rate;
    double sum = 0.0;
    // Shaped dither moves single values by a few steps; the level itself holds.
    for (std::size_t f = 0; f < 4410; ++f) {
      ASSERT_NEAR(out.pcm16.data[f], 16384, 40) << rate << " frame " << f;
      sum += out.pcm16.data[f];
    }
    // The expected level is 0.5 * 32768 = 16384. Averaging over all frames cancels the dither, so
    // this bound can be far tighter than the 40 steps allowed to a single value.
    EXPECT_NEAR(sum / 4410.0, 16384.0, 1.0) << rate;
    double edge = 0.0;
    // Adds the first 32 and the last 32 frames, 64 values in total. A sag at either end could hide
    // in the average over the whole output but not in this one. The bound is wider than above
    // because fewer values leave more dither noise.
    for (std::size_t f = 0; f < 32; ++f) edge += out.pcm16.data[f] + out.pcm16.data[4409 - f];
    EXPECT_NEAR(edge / 64.0, 16384.0, 4.0) << rate;
  }
}

#include "pa5x_resample_reference.inc"

// Feeds a computed pattern through pa5x_resample and compares the doubles before any 16-bit
// reduction, so no dither blurs the match. The pattern runs from -0.5 to 0.5: frame 1 of channel 1
// gives (37 + 11) % 101 = 48, hence -0.02. The stored tables depend on this formula, so the two
// have to change together.
void expect_reference(const double* input_rate, std::size_t frames, std::size_t channels, std::size_t out_frames,
                      const double* want, std::size_t count) {
  model::SampleArray<double> in;
  in.shape = {frames, channels};
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      in.data.push_back(static_cast<double>((f * 37 + c * 11) % 101) / 100.0 - 0.5);
  const model::SampleArray<double> got = pa5x_resample(in, *input_rate);
  // The shape is compared at rank 2 even when there is a single channel. This and the size check
  // are assertions because the loop below indexes got and want up to count.
  ASSERT_EQ(got.shape, (std::vector<std::size_t>{out_frames, channels}));
  ASSERT_EQ(got.data.size(), count);
  // Stops at the first value that differs, so one wrong coefficient doesn't print a failure for
  // every entry of the table.
  for (std::size_t i = 0; i < count; ++i) ASSERT_NEAR(got.data[i], want[i], 1e-12) << *input_rate << " value " << i;
}

TEST(Pa5xResample, MatchesTheReference) {
  // The count is taken with std::size from the table itself, so a regenerated table of another
  // length can't be read past its end.
  expect_reference(&kStereo96kRate, kStereo96kFrames, kStereo96kChannels, kStereo96kOutFrames, kStereo96k,
                   std::size(kStereo96k));
  expect_reference(&kMono48kRate, kMono48kFrames, kMono48kChannels, kMono48kOutFrames, kMono48k, std::size(kMono48k));
  expect_reference(&kMono22kRate, kMono22kFrames, kMono22kChannels, kMono22kOutFrames, kMono22k, std::size(kMono22k));
}

TEST(Pa5xResample, LengthsAndUnchangedCases) {
  // N / sr first, then times 44100, halves to even: at 88.2 kHz 3 -> 2, 5 -> 2, 7 -> 4, 11 -> 6.
  for (const auto& [n, want] : std::vector<std::pair<std::size_t, std::size_t>>{{3, 2}, {5, 2}, {7, 4}, {11, 6}}) {
    EXPECT_EQ(pa5x_resample(frames_of(n, 1, 0.25), 88200.0).frames(), want) << n;
  }
  const model::SampleArray<double> same = frames_of(10, 2, 0.3);
  // Input already at 44100 Hz comes back bit for bit. The value 0.3 lies off the 16-bit grid, so
  // an exact comparison would also expose any rounding.
  EXPECT_EQ(pa5x_resample(same, 44100.0).data, same.data);
  // One frame at 96000 Hz works out to about 0.46 output frames, which would round to none. A
  // sound that isn't empty still keeps one frame.
  EXPECT_EQ(pa5x_resample(frames_of(1, 1, 0.3), 96000.0).frames(), 1u);
  model::SampleArray<double> mono;
  mono.shape = {300};
  mono.data.assign(300, 0.5);
  const model::SampleArray<double> out = pa5x_resample(mono, 96000.0);
  // The resampler keeps the rank it was given; the step to a {frames, 1} shape belongs to
  // sanitize_audio_for_pa5x.
  EXPECT_EQ(out.rank(), 1u);
  for (const double v : out.data) ASSERT_NEAR(v, 0.5, 1e-12);
}

// Each channel has its own level, so the result shows that the first two are kept as they are and
// not mixed with the others. The added 1e-7 is far smaller than a 16-bit step and puts the values
// off the grid, which brings in the dither.
TEST(Pa5xSanitize, ExtraChannelsAreDroppedAndOffGridAudioIsDithered) {
  model::SampleArray<double> six = frames_of(100, 6, 0.0);
  for (std::size_t f = 0; f < 100; ++f) {
    for (std::size_t c = 0; c < 6; ++c) six.data[f * 6 + c] = 0.01 * static_cast<double>(c + 1) + 1e-7;
  }
  const Pa5xAudio out = sanitize_audio_for_pa5x(six, 44100.0);
  EXPECT_EQ(out.pcm16.shape, (std::vector<std::size_t>{100, 2}));
  // The order follows the processing: channels first, then bit depth. There is no rate message
  // between them because the input is already at 44100 Hz.
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_EQ(out.warnings[0], "source has 6 channels \u2014 kept only the first 2 (mono/stereo only)");
  EXPECT_EQ(out.warnings[1].rfind("reduced to 16-bit with dither ", 0), 0u) << out.warnings[1];
  // 0.01 * 32768 is about 327.7 and 0.02 * 32768 about 655.4, so the nearest steps are 328 and
  // 655. Dither may move a value by a few steps, hence the tolerance.
  EXPECT_NEAR(out.pcm16.data[0], 328, 3);
  EXPECT_NEAR(out.pcm16.data[1], 655, 3);

  model::SampleArray<double> bad = frames_of(4, 1, 0.0);
  // NaN has no 16-bit value, so one bad frame refuses the whole buffer with a ValueError.
  bad.data[2] = std::nan("");
  EXPECT_THROW(sanitize_audio_for_pa5x(bad, 44100.0), qm::ValueError);
}

// ---------------------------------------------------------------------------
// Loops and sample records

TEST(Pa5xLoopCheck, AcceptsOrDisablesWithTheReason) {
  const std::optional<std::int64_t> none;
  // A null start means no loop was asked for, so it is off without a warning. Numeric text is
  // trimmed and parsed, and fractions are cut: 100.9 becomes 100. The end is exclusive, so
  // 0..10000 fits 10000 frames and 0..32 is exactly the shortest length allowed.
  const struct {
    Json start, end;
    std::int64_t frames;
    bool ok;
    std::optional<std::int64_t> s, e;
    std::optional<std::string> warning;
  } cases[] = {
      {nullptr, 5000, 10000, false, none, none, std::nullopt},
      {"100", " 5000 ", 10000, true, 100, 5000, std::nullopt},
      {100.9, 5000.2, 10000, true, 100, 5000, std::nullopt},
      {"abc", 5000, 10000, false, none, none, "loop points not numeric \u2014 loop disabled"},
      {Json::array(), 5000, 10000, false, none, none, "loop points not numeric \u2014 loop disabled"},
      {-10, 20000, 10000, false, none, none, "loop_start -10 < 0 \u2014 loop disabled"},
      {0, 10000, 10000, true, 0, 10000, std::nullopt},
      {0, 10001, 10000, false, none, none, "loop_end 10001 > frame_count 10000 \u2014 loop disabled"},
      {500, 500, 10000, false, none, none, "loop_start 500 >= loop_end 500 \u2014 loop disabled"},
      {0, 31, 10000, false, none, none, "loop length 31 frames < minimum 32 \u2014 loop disabled"},
      {0, 32, 10000, true, 0, 32, std::nullopt},
  };
  for (const auto& c : cases) {
    // The checks run in a fixed order and the first failure gives the reason: -10..20000 breaks
    // both bounds, yet only the start is named. A refused loop returns neither point, so a caller
    // can't pick up half of one.
    const Pa5xLoop got = validate_and_clamp_loop(c.start, c.end, c.frames);
    EXPECT_EQ(got.ok, c.ok) << c.start.dump() << ".." << c.end.dump();
    EXPECT_EQ(got.start, c.s) << c.start.dump();
    EXPECT_EQ(got.end, c.e) << c.end.dump();
    EXPECT_EQ(got.warning, c.warning) << c.start.dump() << ".." << c.end.dump();
  }
}

// Builds a complete record with no loop and no warnings, and leaves to the caller just the three
// values that the derived fields depend on.
Pa5xSampleFields fields(std::int64_t frames, std::int64_t channels, std::optional<double> duration) {
  Pa5xSampleFields f;
  f.sample_id = "pool-7";
  f.sample_name = "Piano_C4";
  f.source_path = "/src/p.wav";
  f.final_export_path = "/out/Piano_C4.wav";
  f.sample_rate = 44100;
  f.bit_depth = "16";
  f.pcm_format = "PCM_16";
  f.channels = channels;
  f.frame_count = frames;
  f.duration = duration;
  // Deliberately unrelated to the audio length: estimated_pcm_bytes must come from frames and
  // channels, not from the size of the file on disk.
  f.file_size_bytes = 1234;
  f.loop_start = nullptr;
  f.loop_end = nullptr;
  f.sample_start = 0;
  return f;
}

TEST(Pa5xSampleEntry, KeysMusicalFieldsAndEstimate) {
  // The duration has five decimals so that rounding to four is visible: 1.23456 becomes 1.2346.
  Pa5xSampleFields f = fields(44100, 2, 1.23456);
  f.warnings = {"first", "second"};
  const Json full = build_pa5x_sample_entry(f, Json{{"pitch_keycenter", 60},
                                                    {"lokey", 36},
                                                    {"hikey", 72},
                                                    {"lovel", 1},
                                                    {"hivel", 90},
                                                    {"layerName", "Legato Down"},
                                                    {"seq_position", 3}});
  // Keys are gathered in iteration order and compared as a list, so moving a field fails here as
  // much as dropping one does.
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "sample_id",           "sample_name",    "source_path",       "final_export_path",     "sample_rate",
          "bit_depth",           "pcm_format",     "channels",          "frame_count",           "duration_sec",
          "file_size_bytes",     "loop_start",     "loop_end",          "sample_start",          "root_key",
          "key_range",           "velocity_range", "articulation_type", "articulation_category", "round_robin_index",
          "estimated_pcm_bytes", "warnings"}));
  EXPECT_EQ(full["duration_sec"], 1.2346);
  EXPECT_EQ(full["key_range"], Json::array({36, 72}));
  EXPECT_EQ(full["velocity_range"], Json::array({1, 90}));
  // The layer name supplies both fields: lower case with an underscore for the type, and the
  // broader family for the category.
  EXPECT_EQ(full["articulation_type"], "legato_down");
  EXPECT_EQ(full["articulation_category"], "Legato");
  EXPECT_EQ(full["round_robin_index"], 3);
  EXPECT_EQ(full["estimated_pcm_bytes"], 176400);
  EXPECT_EQ(full["warnings"], Json::array({"first", "second"}));

  // With no musical fields the keys are still present. Ranges become pairs of nulls, the
  // articulation falls back to sustain and the round robin to 1, so a reader of the record never
  // has to test for a missing key.
  const Json bare = build_pa5x_sample_entry(fields(44100, 0, std::nullopt), Json::object());
  EXPECT_TRUE(bare["root_key"].is_null());
  EXPECT_EQ(bare["key_range"], Json::array({nullptr, nullptr}));
  EXPECT_EQ(bare["velocity_range"], Json::array({nullptr, nullptr}));
  EXPECT_TRUE(bare["duration_sec"].is_null());
  EXPECT_EQ(bare["articulation_type"], "sustain");
  EXPECT_EQ(bare["articulation_category"], "Sustain");
  EXPECT_EQ(bare["round_robin_index"], 1);
  EXPECT_EQ(bare["estimated_pcm_bytes"], 88200) << "no channels count as one";
  EXPECT_EQ(bare["warnings"], Json::array());
}

// ---------------------------------------------------------------------------
// Preflight

Json entry(const std::string& id, const std::string& name, std::int64_t bytes,
           const std::string& category = "Sustain") {
  // Holds the fields the preflight needs. The warnings key is left out on purpose: it is optional,
  // whereas a missing category or byte estimate raises a KeyError.
  return Json{
      {"sample_id", id}, {"sample_name", name}, {"articulation_category", category}, {"estimated_pcm_bytes", bytes}};
}

// Splits at newlines, and a final newline adds no empty item: "a\nb\n" gives two lines. That lets
// callers take back() as the last line really printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl - from));
    // Without this break, npos + 1 would wrap round to 0 and the loop would start over for ever on
    // text that lacks a final newline.
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

TEST(Pa5xPreflight, EmptySetPassesWithItsFixedLines) {
  // GoogleTest allows one stdout capture at a time, so each CaptureStdout must be matched by a
  // GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  const Json report = run_pa5x_preflight(Json::array(), 0);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[PA5X PREFLIGHT] ===== per-sample diagnostics =====", "[PA5X PREFLIGHT] totalSampleCount=0",
                       "[PA5X PREFLIGHT] totalPCMBytes=0", "[PA5X PREFLIGHT] totalPCMMB=0.00",
                       "[PA5X PREFLIGHT] PA5X_SAFE_PCM_LIMIT_MB=disabled",
                       "[PA5X PREFLIGHT] top20LargestSamples:", "[PA5X PREFLIGHT] result=OK"}));
  // The whole object is compared, so the report has to hold every key even for an empty set, with
  // null as the reason and empty containers instead of absent ones.
  EXPECT_EQ(report, (Json{{"ok", true},
                          {"reason", nullptr},
                          {"total_bytes", 0},
                          {"total_mb", 0.0},
                          {"limit_mb", 0},
                          {"per_category_mb", Json::object()},
                          {"duplicate_names", Json::object()},
                          {"top_largest", Json::array()}}));
}

TEST(Pa5xPreflight, SizeLimitAndDuplicates) {
  const std::int64_t mb = 1048576;
  const std::string advice =
      " Reduce round-robins/velocity layers, or raise the limit if you've confirmed the actual sample-RAM "
      "capacity of the target instrument.";
  const struct {
    // The limit stays a Json value because its number type shows in the message: 512 prints as
    // "512 MB" and 512.0 as "512.0 MB".
    Json entries;
    Json limit;
    std::optional<std::string> reason;
  } cases[] = {
      {Json::array({entry("a", "A", 600 * mb)}), 512,
       "Estimated PCM size 600.0 MB exceeds PA5X_SAFE_PCM_LIMIT_MB (512 MB)." + advice},
      {Json::array({entry("a", "A", 600 * mb)}), 512.0,
       "Estimated PCM size 600.0 MB exceeds PA5X_SAFE_PCM_LIMIT_MB (512.0 MB)." + advice},
      {Json::array({entry("a", "A", 300 * mb), entry("b", "B", 212 * mb)}), 512, std::nullopt},  // equal passes
      {Json::array({entry("a", "A", 600 * mb)}), -1, std::nullopt},
      {Json::array({entry("a", "A", 600 * mb)}), 0, std::nullopt},
      {Json::array({entry("a", "Piano C4", 10), entry("b", "Piano C4", 600 * mb)}), 512,
       "Duplicate exported sample names (would collide on the tone generator): ['Piano C4']"},
      {Json::array({entry("a", "Kick", 10), entry("b", "kick", 10)}), 0, std::nullopt},
  };
  // A total equal to the limit passes, as 300 + 212 = 512 shows, and zero or a negative limit
  // switches the size check off. When a set has duplicate names and is also too large, the
  // duplicates are the reason given. Names are compared with case, so Kick and kick can stand
  // together.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const Json report = run_pa5x_preflight(c.entries, c.limit);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report["ok"], !c.reason.has_value()) << c.entries.dump();
    EXPECT_EQ(report["reason"], c.reason ? Json(*c.reason) : Json(nullptr)) << c.entries.dump();
    EXPECT_EQ(report["limit_mb"], c.limit);
    const std::string last = c.reason ? "[PA5X PREFLIGHT] result=FAIL: " + *c.reason : "[PA5X PREFLIGHT] result=OK";
    // The verdict is the last line printed and repeats the report's reason word for word, so the
    // log and the returned object can't disagree.
    EXPECT_EQ(lines_of(out).back(), last);
  }

  testing::internal::CaptureStdout();
  const Json dup = run_pa5x_preflight(Json::array({entry("a", "Piano C4", 10), entry("b", "Piano C4", 10)}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The listing maps each repeated name to its sample ids in record order, which is what someone
  // needs to find the colliding samples.
  EXPECT_NE(out.find("[PA5X PREFLIGHT] DUPLICATE NAMES: {'Piano C4': ['a', 'b']}\n"), std::string::npos) << out;
  EXPECT_EQ(dup["duplicate_names"], (Json{{"Piano C4", Json::array({"a", "b"})}}));
}

TEST(Pa5xPreflight, ListingOrderCategoriesAndLargest) {
  Json entries =
      Json::array({entry("x", "Small", 100, "Legato"), entry("y", "Big1", 300), entry("z", "Big2", 300, "Legato")});
  entries[0]["warnings"] = Json::array({"first", "second"});
  // The lines per sample come at the detail level only.
  testing::internal::CaptureStdout();
  (void)run_pa5x_preflight(entries, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("sample_id=x"), std::string::npos);
  // The detail level is global to the process. It is set back right after the run and ahead of the
  // assertions, because a failing ASSERT would leave the test early and let the setting spill into
  // later ones.
  qm::set_log_detail(true);
  testing::internal::CaptureStdout();
  const Json report = run_pa5x_preflight(entries, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  qm::set_log_detail(false);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[1], "[PA5X PREFLIGHT]   sample_id=x");
  EXPECT_EQ(lines[5], "[PA5X PREFLIGHT]   warnings=['first', 'second']");
  EXPECT_EQ(lines[6], "[PA5X PREFLIGHT]   ---");
  EXPECT_NE(out.find("[PA5X PREFLIGHT] PA5X_SAFE_PCM_LIMIT_MB=1\n"), std::string::npos);
  EXPECT_NE(out.find("[PA5X PREFLIGHT] category=Legato bytes=400 MB=0.00\n"), std::string::npos);
  EXPECT_NE(out.find("[PA5X PREFLIGHT]   Big1 \u2014 300 bytes (0.00 MB)\n"), std::string::npos);
  std::vector<std::string> categories;
  for (auto it = report["per_category_mb"].begin(); it != report["per_category_mb"].end(); ++it) {
    categories.push_back(it.key());
  }
  EXPECT_EQ(categories, (std::vector<std::string>{"Legato", "Sustain"}));
  // Largest first, and equal sizes keep their input order, so Big1 stands before Big2 at 300 bytes
  // each.
  EXPECT_EQ(report["top_largest"],
            (Json::array({Json{{"sample_name", "Big1"}, {"bytes", 300}}, Json{{"sample_name", "Big2"}, {"bytes", 300}},
                          Json{{"sample_name", "Small"}, {"bytes", 100}}})));
  EXPECT_EQ(report["total_bytes"], 700);

  testing::internal::CaptureStdout();
  // A list length of 0 still prints the heading but no entries, so the result line follows it
  // directly.
  const Json none = run_pa5x_preflight(entries, 0, 0);
  const std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(none["top_largest"], Json::array());
  EXPECT_NE(quiet.find("top20LargestSamples:\n[PA5X PREFLIGHT] result=OK"), std::string::npos) << quiet;

  Json broken = entries;
  // The first entry remains complete, so the failure comes part way through the records. The
  // capture must still be read after the throw, both to check the partial output and to release
  // stdout.
  broken[1].erase("articulation_category");
  testing::internal::CaptureStdout();
  EXPECT_THROW(run_pa5x_preflight(broken, 0), qm::KeyError);
  const std::string partial = testing::internal::GetCapturedStdout();
  EXPECT_EQ(partial.find("totalSampleCount"), std::string::npos) << "stops before the totals";
}

}  // namespace
// Records tallied one by one, as an export of thousands of waves makes
// them, answer and print what the check over the whole list does: the
// largest kept in size order with earlier records first among equals, a
// name met three times listed with its three ids.
TEST(Pa5xPreflight, TallyOfRecordsAsTheyCome) {
  Json entries = Json::array({entry("a", "Pad", 5), entry("b", "Bass", 9), entry("c", "Pad", 9, "Legato"),
                              entry("d", "Lead", 7), entry("e", "Pad", 9), entry("f", "Keys", 11)});
  // One list has an entry and the other is empty. Only the first counts, which is why
  // samplesWithWarnings is 1 further down.
  entries[3]["warnings"] = Json::array({"resampled"});
  entries[4]["warnings"] = Json::array();
  // By size the records run 11, 9, 9, 9, 7, 5. Lengths 2 and 3 cut inside the run of nines, where
  // a wrong tie order would show, while 0 keeps nothing and 20 exceeds the six records.
  for (const std::size_t top_n : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{20}}) {
    testing::internal::CaptureStdout();
    const Json whole = run_pa5x_preflight(entries, 0, top_n);
    const std::string whole_out = testing::internal::GetCapturedStdout();
    Pa5xPreflightTally tally(top_n);
    // Records are added before the capture starts, so the match with the whole-list output also
    // shows that finish prints all of it by itself.
    for (const Json& e : entries) tally.add(e);
    testing::internal::CaptureStdout();
    const Json tallied = tally.finish(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_out) << top_n;
    EXPECT_EQ(tallied, whole) << top_n;
  }
  Pa5xPreflightTally tally(3);
  for (const Json& e : entries) tally.add(e);
  testing::internal::CaptureStdout();
  const Json report = tally.finish(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report["top_largest"],
            (Json::array({Json{{"sample_name", "Keys"}, {"bytes", 11}}, Json{{"sample_name", "Bass"}, {"bytes", 9}},
                          Json{{"sample_name", "Pad"}, {"bytes", 9}}})));
  // Ids are listed in the order the records came, and the clash is found across categories: the
  // second Pad is Legato while the others are Sustain.
  EXPECT_EQ(report["duplicate_names"], (Json{{"Pad", Json::array({"a", "c", "e"})}}));
  EXPECT_EQ(report["total_bytes"], 50);
  EXPECT_NE(out.find("[PA5X PREFLIGHT] samplesWithWarnings=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[PA5X PREFLIGHT] totalSampleCount=6\n"), std::string::npos) << out;

  Json broken = entries[0];
  broken.erase("estimated_pcm_bytes");
  Pa5xPreflightTally refused;
  // A record lacking its byte estimate is refused as it is added, so the error points at that
  // record and doesn't wait for finish.
  EXPECT_THROW(refused.add(broken), qm::KeyError);
}

}  // namespace qm::formats::tx16wx
