// The shared export steps: the dithered writer, the loop-crossfade bake, the
// export of regions with baked loops, the FX bake with its drum-kit variant
// and warnings, and the discard of a partial export.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "tests/common/ended_runs.hpp"
#include "tests/common/sound_formats.hpp"
#include "api/export/frame/export_steps.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/record_fields.hpp"

namespace qm::api {
namespace {

namespace ep = qm::app::export_progress;

// A whole sound file read back for comparison. libsndfile's int reads scale each integer sample up
// to 32 bits, so a 16-bit sample of 5 arrives as 5 << 16; tests shift right by 16 to get the
// stored value back.
struct Pcm {
  std::vector<int> data;  // 32-bit full-scale words, interleaved
  // Zeroed by the braces, which sf_open needs: when opening for reading it expects the format
  // field to be 0 and fills in the rest itself.
  SF_INFO info{};
};

// Reads a file through libsndfile directly, so the writers under test are not checked by the
// project's own loader. A file that does not open records a failure and gives an empty result,
// which the callers' size checks then catch. EXPECT is used because ASSERT cannot return from a
// function that yields a value.
Pcm read_pcm(const fs::path& path) {
  Pcm p;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &p.info);
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return p;
  p.data.resize(static_cast<std::size_t>(p.info.frames * p.info.channels));
  // The call counts frames, not single values, so the buffer has to hold frames times channels: 3
  // stereo frames need 6 ints.
  sf_readf_int(f, p.data.data(), p.info.frames);
  sf_close(f);
  return p;
}

// Wraps one channel as a one-dimensional array. The shape is taken before the samples are moved
// out; the other way round it would read the size of an emptied vector.
model::SampleArray<double> mono(std::vector<double> samples) {
  model::SampleArray<double> a;
  a.shape = {samples.size()};
  a.data = std::move(samples);
  return a;
}

// Amplitude `amp` is the peak, on which the expected levels of the FX tests rest. At 44100 Hz a
// 441 Hz tone repeats every 100 frames, and a 220 Hz one about every 200, so even a cut of 1000
// frames still holds full peaks.
std::vector<double> sine(std::size_t n, double hz, double amp, double rate = 44100.0) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
  return out;
}

// Gives each test a folder of its own and puts back the process-wide state that tests change: the
// FX rack and the export progress. Tests put their sources below src and their output beside it.
class ExportSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_export_steps_");
    // Process id and test name together keep parallel runs and different tests apart.
    dir_ = fs::temp_directory_path() / ("qm_export_steps_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by an earlier run may already have this name;
    // stale files in it could satisfy an existence check.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    // Just src is registered as a root, not the folder above it. The refusal test depends on that:
    // its file lies in a sibling folder and has to count as outside.
    app::register_session_root((dir_ / "src").string());
  }
  void TearDown() override {
    // The rack outlives the test that set it, and the tests for an empty rack expect none. Reset
    // here, it is also cleared when an ASSERT has left a test early.
    set_fx_rack(nullptr);
    // The cancel test starts a pass that ends in an exception, so nothing in the test itself
    // closes it; left open, it would carry over into the next test.
    ep::finish();
    fs::remove_all(dir_);
  }

  // A 16-bit source of `frames` frames (channels x frames sine).
  fs::path source(const std::string& name, std::size_t frames = 44100, std::size_t channels = 1,
                  const std::string& subtype = "PCM_16", double amp = 0.5) {
    AudioBuffer<double> audio(channels, frames);
    for (std::size_t c = 0; c < channels; ++c) {
      // Each channel gets its own pitch, 220 Hz then 440 Hz, so that swapped or merged channels
      // would show in a comparison.
      const auto s = sine(frames, 220.0 * static_cast<double>(c + 1), amp);
      std::copy(s.begin(), s.end(), audio.channel(c).begin());
    }
    const fs::path p = dir_ / "src" / name;
    model::write_audio(p, audio, 44100, subtype);
    return p;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Dithered writer

TEST_F(ExportSteps, AudioOnTheTargetGridIsWrittenBitForBitWithoutDither) {
  // Each value is a whole number of 16-bit steps of 1/32768, so there is nothing to round. The
  // exception is 1.0, which would be 32768, one step past the largest 16-bit value, and is held at
  // 32767; -1.0 fits as -32768.
  std::vector<double> grid{0.0, 1.0 / 32768, -5.0 / 32768, 1.0, -1.0, 12345.0 / 32768};
  const fs::path p = dir_ / "grid.wav";
  // A null answer means that no dither was added and there is nothing to report. The fractional
  // rate checks that 44100.9 is cut to 44100 and not rounded up.
  EXPECT_TRUE(write_wav_dithered(p, mono(grid), 44100.9, "PCM_16", Json::array()).is_null());
  const Pcm back = read_pcm(p);
  EXPECT_EQ(back.info.samplerate, 44100);
  const std::vector<int> expected{0, 1, -5, 32767, -32768, 12345};
  ASSERT_EQ(back.data.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(back.data[i] >> 16, expected[i]) << i;
}

// Dither is noise, yet the same audio has to give the same bytes at each export, so that files can
// be compared and repeated. The test writes every case twice and then checks that noise was really
// added.
TEST_F(ExportSteps, OffGridAudioIsDitheredDeterministicallyForEveryIntegerDepth) {
  const std::vector<double> audio = sine(4000, 441.0, 0.3);
  const struct {
    const char* subtype;
    int bits;
    // Whether the writer answers with a report object, which of these depths just the 16-bit one
    // does. The lower-case pcm_24 row also shows that the subtype is accepted in either case.
    bool report;
  } cases[] = {{"PCM_16", 16, true}, {"pcm_24", 24, false}, {"PCM_32", 32, false}, {"PCM_U8", 8, false}};
  for (const auto& c : cases) {
    const fs::path a = dir_ / (std::string(c.subtype) + "_a.wav");
    const fs::path b = dir_ / (std::string(c.subtype) + "_b.wav");
    const Json regions = Json::array({Json{{"pitch_keycenter", 60}, {"lokey", 48}, {"hikey", 72}}});
    const Json report = write_wav_dithered(a, mono(audio), 44100, c.subtype, regions);
    write_wav_dithered(b, mono(audio), 44100, c.subtype, regions);
    EXPECT_EQ(report.is_object(), c.report) << c.subtype << report.dump();
    EXPECT_EQ(qm::read_file(a), qm::read_file(b)) << c.subtype << ": the same audio gave different files";
    EXPECT_EQ(model::sound_file_info(a).subtype, qm::to_upper(c.subtype));
    // Unsigned 8-bit samples come back centred on zero through the int read, so the same signed
    // comparison serves all four depths.
    const Pcm back = read_pcm(a);
    // One step of the target depth with full scale at 1.0: 2^(1-16) = 1/32768 for 16 bits, 2^(1-8)
    // = 1/128 for 8 bits.
    const double lsb = std::ldexp(1.0, 1 - c.bits);
    bool any_off_plain_rounding = false;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const double got = back.data[i] / 2147483648.0;
      // Dither may move a sample off its nearest step, but by no more than two steps; the extra
      // 0.01 leaves room for floating-point error.
      ASSERT_NEAR(got, audio[i], 2.01 * lsb) << c.subtype << " frame " << i;
      // Both values lie on the grid, so they are equal or at least one whole step apart. Half a
      // step is therefore a clean divide that small arithmetic errors cannot cross. One such
      // sample proves that the result is not plain rounding.
      if (std::fabs(got - std::nearbyint(audio[i] / lsb) * lsb) > lsb / 2) any_off_plain_rounding = true;
    }
    // The 32-bit row is left out here and checked for closeness, repeatability and subtype alone.
    if (c.bits <= 24) {
      EXPECT_TRUE(any_off_plain_rounding) << c.subtype << ": no dither was added";
    }
  }
}

TEST_F(ExportSteps, FloatTargetsKeepTheSamplesAndIntegerTargetsRefuseNonFiniteOnes) {
  const fs::path f = dir_ / "float.wav";
  // 1.5 and -2.0 lie beyond full scale and must survive unclipped in a float file. All three
  // values are exact in 32-bit float, so they can be compared exactly after reading. The regions
  // may be null.
  EXPECT_TRUE(write_wav_dithered(f, mono({0.25, 1.5, -2.0}), 48000, "FLOAT", nullptr).is_null());
  const auto [audio, rate] = model::load_audio_as_channel_first(f);
  EXPECT_EQ(rate, 48000);
  EXPECT_DOUBLE_EQ(audio.at(0, 1), 1.5);
  EXPECT_DOUBLE_EQ(audio.at(0, 2), -2.0);

  for (const char* subtype : {"PCM_16", "PCM_24", "PCM_32", "PCM_U8"}) {
    const fs::path p = dir_ / (std::string("nan_") + subtype + ".wav");
    // NaN and infinity have no integer value, so the writer throws instead of storing an arbitrary
    // sample. The bad value sits in the middle here and at the end in the next call, so a check of
    // the first sample alone would not pass.
    EXPECT_THROW(write_wav_dithered(p, mono({0.1, NAN, 0.2}), 44100, subtype, nullptr), qm::ValueError) << subtype;
    EXPECT_THROW(write_wav_dithered(p, mono({0.1, INFINITY}), 44100, subtype, nullptr), qm::ValueError) << subtype;
  }

  // The name ends in .wav while the last argument asks for AIFF: the argument decides the
  // container, not the extension.
  const fs::path aiff = dir_ / "named.wav";
  model::SampleArray<double> stereo;
  // Two dimensions mean frames by channels, with the data interleaved: 3 frames of 2 channels take
  // 6 values. Swapped, the file would come out with 3 channels and 2 frames.
  stereo.shape = {3, 2};
  stereo.data = {0.0, 0.5, -0.5, 0.25, 0.125, 0.0};
  write_wav_dithered(aiff, stereo, 44100, "PCM_24", nullptr, false, "AIFF");
  const auto info = model::sound_file_info(aiff);
  EXPECT_EQ(info.format, "AIFF");
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 3);
}

// ---------------------------------------------------------------------------
// Loop-crossfade bake

TEST_F(ExportSteps, CrossfadeIsBakedOnlyWhenAskedForOnALoopTheBankPlays) {
  const fs::path src = source("Piano C4.wav");
  const Json loop{{"loop_mode", "loop_continuous"}, {"loop_start", 10000}, {"loop_end", 30000}};
  // Lays extra fields over a copy of the base loop. A null passed here replaces the base value,
  // which is how the rows without a loop mode or loop end are made.
  auto with = [&](Json extra) {
    Json r = loop;
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // The rows also fix which crossfade field counts. A readable frame count settles it, even 0,
  // which means no crossfade although 30 ms were sent; a frame count that cannot be read is passed
  // over and the milliseconds apply.
  const struct {
    const char* what;
    Json region;
    bool baked;
  } cases[] = {
      {"milliseconds", with({{"loop_crossfade_ms", 30}}), true},
      {"frames, snake case", with({{"loop_crossfade_samples", 256}}), true},
      {"percent as text", with({{"loop_crossfade", "50"}}), true},
      {"frames 0 decides over ms", with({{"loopCrossfadeSamples", 0}, {"loop_crossfade_ms", 30}}), false},
      {"unreadable frames fall to ms", with({{"loopCrossfadeSamples", "many"}, {"loop_crossfade_ms", 30}}), true},
      {"loop off in capitals", with({{"loop_mode", "LOOP_OFF"}, {"loop_crossfade_ms", 30}}), false},
      {"one shot mixed case", with({{"loop_mode", "One_Shot"}, {"loop_crossfade_ms", 30}}), false},
      {"no loop mode: the bank plays no loop", with({{"loop_mode", nullptr}, {"loop_crossfade_ms", 30}}), false},
      {"no loop end", with({{"loop_end", nullptr}, {"loop_crossfade_ms", 30}}), false},
      {"already processed", with({{"loopProcessedFile", true}, {"loop_crossfade_ms", 30}}), false},
      {"no crossfade asked", loop, false},
  };
  for (const auto& c : cases) {
    // The index counts from zero and the file name from one, so index 0 gives "_1_xf".
    const fs::path got = bake_loop_crossfade_if_needed(c.region, src, 0, dir_ / "bake");
    if (c.baked) {
      EXPECT_EQ(got, dir_ / "bake" / "Samples_xfade" / "Piano C4_1_xf.wav") << c.what;
      EXPECT_EQ(model::sound_file_info(got).format, "WAV") << c.what;
      // The baked rows share one output name. Without this removal a later row could pass on the
      // file an earlier one left behind.
      fs::remove(got);
    } else {
      // When there is nothing to bake the source path itself comes back, so callers can use the
      // result without asking which case it was.
      EXPECT_EQ(got, src) << c.what;
    }
  }
}

TEST_F(ExportSteps, BakedFileDiffersFromItsSourceOnlyInTheCrossfadeWindow) {
  const fs::path src = source("tone.wav", 44100, 2);
  // Loop end 30000 and 512 crossfade frames make frames 29488 to 29999 the window that may change:
  // the blend lies just before the loop end.
  const Json region{{"loop_mode", "loop_continuous"},
                    {"loop_start", 10000},
                    {"loop_end", 30000},
                    {"loopCrossfadeSamples", 512},
                    {"pitch_keycenter", 60}};
  const Pcm a = read_pcm(src);
  // The index counts interleaved samples of a stereo file, so half of it is the frame: samples
  // 58976 to 59999 are inside.
  auto in_window = [](std::size_t i) { return i / 2 >= 30000 - 512 && i / 2 < 30000; };

  // Lossless: bit for bit outside the window.
  LoopBakeOptions lossless;
  // Without a reduction there is no dither, so this pass can demand exact equality outside the
  // window; the 16-bit pass further down can demand just closeness.
  lossless.lossless = true;
  const std::vector<double> plain = model::load_audio_as_channel_first(src).first.interleaved();
  const std::vector<double> exact =
      model::load_audio_as_channel_first(bake_loop_crossfade_if_needed(region, src, 4, dir_ / "exact", lossless))
          .first.interleaved();
  ASSERT_EQ(plain.size(), exact.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == exact[i]) continue;
    ++changed;
    ASSERT_TRUE(in_window(i)) << "frame " << i / 2 << " changed outside the window";
  }
  // The window holds 512 frames of 2 channels, 1024 values. Some may blend to what they were, so
  // about half of them changing is enough.
  EXPECT_GT(changed, 500u) << "the seam was not blended";

  // The source's own 16 bits: outside the window only the dither of the
  // reduction remains, inside it the blend.
  const fs::path baked = bake_loop_crossfade_if_needed(region, src, 4, dir_ / "bake");
  // Index 4 gives number 5. The lossless bake above has the same file name, and its separate
  // folder keeps the two apart.
  EXPECT_EQ(baked.filename(), "tone_5_xf.wav");
  EXPECT_EQ(model::sound_file_info(baked).subtype, "PCM_16");
  const Pcm b = read_pcm(baked);
  ASSERT_EQ(a.data.size(), b.data.size());
  // The largest difference on each side of the window border, in 16-bit steps.
  int outside = 0, inside = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const int diff = std::abs((a.data[i] >> 16) - (b.data[i] >> 16));
    (in_window(i) ? inside : outside) = std::max(in_window(i) ? inside : outside, diff);
  }
  EXPECT_LE(outside, 32) << "more than the shaped dither changed outside the window";
  // More than 1000 steps, about 3 percent of full scale, is far above the 32 allowed to dither, so
  // it can come from the blend alone.
  EXPECT_GT(inside, 1000);
}

TEST_F(ExportSteps, FloatSourcesBakeToTheAskedSubtypeAndFailuresAnswer422) {
  const fs::path src = source("pad.wav", 44100, 1, "FLOAT");
  const Json region{
      {"loop_mode", "loop_continuous"}, {"loop_start", 1000}, {"loop_end", 20000}, {"loop_crossfade_ms", 20}};
  // The asked subtype applies as long as lossless is off: the float source comes out as 24-bit.
  LoopBakeOptions to24{"GIG EXPORT", false, false, std::string("PCM_24")};
  EXPECT_EQ(model::sound_file_info(bake_loop_crossfade_if_needed(region, src, 0, dir_ / "a", to24)).subtype, "PCM_24");
  // With lossless on, the asked PCM_24 gives way and the float source stays float.
  LoopBakeOptions lossless{"GIG EXPORT", true, false, std::string("PCM_24")};
  EXPECT_EQ(model::sound_file_info(bake_loop_crossfade_if_needed(region, src, 0, dir_ / "b", lossless)).subtype,
            "FLOAT");

  try {
    // A source that is gone must raise an error and not be handed back as if no bake were needed,
    // since the region asks for a crossfade.
    bake_loop_crossfade_if_needed(region, dir_ / "src" / "gone.wav", 0, dir_ / "c");
    FAIL() << "a missing source was baked";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 422);
    // Just the start of the message is fixed, with the file's name; the cause after the colon
    // comes from below and may differ by platform.
    EXPECT_EQ(e.detail().get<std::string>().rfind("Loop crossfade could not be baked for gone.wav: ", 0), 0u)
        << e.detail();
  }
}

// Every container and sample format libsndfile writes is a source a bank
// may hold: each bakes into a WAV of at least its depth (an AIFF's signed
// bytes answered 422 with a WAV made in a format WAV does not allow).
TEST_F(ExportSteps, EverySourceFormatBakesIntoAWavOfAtLeastItsDepth) {
  const Json region{
      {"loop_mode", "loop_continuous"}, {"loop_start", 1000}, {"loop_end", 20000}, {"loopCrossfadeSamples", 256}};
  AudioBuffer<double> audio(1, 22050);
  const auto s = sine(22050, 220.0, 0.5);
  std::copy(s.begin(), s.end(), audio.channel(0).begin());
  int baked = 0;
  for (const test::SoundFormat& f : test::every_written_sound_format()) {
    const std::optional<std::string> format = model::sndfile_format_name(f.code);
    const std::optional<std::string> subtype = model::sndfile_subtype_name(f.code);
    // Codes without a name for container or subtype cannot be passed to the writer by name, so
    // they are left out.
    if (!format || !subtype) continue;
    const std::string row = *format + " " + *subtype;
    const fs::path src = dir_ / "src" / ("tone_" + *format + "_" + *subtype + "." + f.extension);
    try {
      model::write_audio_as(src, audio, 44100, *format, *subtype);
      if (model::sound_file_info(src).frames < 20000) continue;  // a codec that pads or drops is no loop source
    } catch (const std::exception&) {
      continue;  // this libsndfile cannot make it (an encoder left out)
    }
    fs::path out;
    try {
      out = bake_loop_crossfade_if_needed(region, src, 0, dir_ / ("bake_" + *format + "_" + *subtype));
    } catch (const http::HttpError& e) {
      // The failure is recorded and the loop goes on, so one run lists every format that does not
      // bake.
      ADD_FAILURE() << row << ": " << e.detail();
      continue;
    }
    ++baked;
    const model::SoundFileInfo info = model::sound_file_info(out);
    EXPECT_EQ(info.format, "WAV") << row;
    const std::optional<int> in_bits = model::subtype_bits(*subtype);
    const std::optional<int> out_bits = model::subtype_bits(info.subtype);
    // Some subtypes have no fixed number of bits; for those just the WAV container is checked.
    if (in_bits) {
      // A float result counts as deep enough whatever its width; an integer one needs at least the
      // source's bits, so a 24-bit source must not end as 16-bit.
      EXPECT_TRUE(model::is_float_subtype(info.subtype) || (out_bits && *out_bits >= *in_bits))
          << row << " baked as " << info.subtype;
    }
  }
  // Formats are skipped silently above, so without this check a run that skipped every one of them
  // would pass.
  EXPECT_GT(baked, 0) << "libsndfile listed no format it writes";
}

// ---------------------------------------------------------------------------
// Regions with baked loops

TEST_F(ExportSteps, RegionsWithoutAFileAreDroppedAndTheOthersPointAtTheFileToExport) {
  const fs::path kick = source("kick.wav");
  const fs::path pad = source("pad.wav");
  // In turn: a path that is gone, with no sample name to fall back on; a path that is gone but
  // whose sample is found in the base folder; an empty record; a loop to bake that already names
  // its source; and a name that leads to no file.
  const Json regions = Json::array({
      Json{{"waveName", "Kick"}, {"absolute_path", (dir_ / "src" / "nope.wav").string()}},
      Json{{"absolute_path", (dir_ / "src" / "nope.wav").string()}, {"sample", "kick.wav"}}, Json::object(),
      Json{{"sample", "pad.wav"},
           {"export_source_path", "/kept.wav"},
           {"loop_mode", "loop_continuous"},
           {"loop_start", 1000},
           {"loop_end", 30000},
           {"loop_crossfade_ms", 10}},
      Json{{"sample", "src"}},  // a folder is no sample
  });
  std::vector<std::string> dropped;
  BakedLoopExportOptions options;
  // Relative sample names are resolved against this folder; the last call of this test leaves it
  // out and finds nothing.
  options.base_dir = dir_ / "src";
  const Json out = export_regions_with_baked_loops(regions, dir_ / "tmp", options, &dropped);
  // A dropped region is reported by its waveName, by its sample, or failing both by its place
  // counted from one: the empty record at index 2 becomes "region 3".
  EXPECT_EQ(dropped, (std::vector<std::string>{"Kick", "region 3", "src"}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["absolute_path"], kick.string());
  EXPECT_EQ(out[0]["export_source_path"], kick.string());
  EXPECT_FALSE(out[0].contains("loopProcessedFile"));
  // The number follows the place in the list that was sent, not in the result: pad was at index 3,
  // so its file is pad_4 although it is now the second region.
  EXPECT_EQ(out[1]["absolute_path"], (dir_ / "tmp" / "Samples_xfade" / "pad_4_xf.wav").string());
  // A source path that came with the region is kept and not replaced by the file found here.
  EXPECT_EQ(out[1]["export_source_path"], "/kept.wav");
  EXPECT_EQ(out[1]["loopProcessedFile"], true);
  EXPECT_FALSE(regions[1].contains("export_source_path")) << "the caller's record changed";

  // Handed over, the records get the same fields where they lie, in the
  // same order, and the left-out ones close up; a region that is no record
  // is left out as its copy is.
  Json handed = regions;
  // A bare number at index 5. It has no fields to take a name from, so it is reported as "region
  // 6".
  handed.push_back(7);
  std::vector<std::string> handed_dropped;
  const Json taken = export_regions_with_baked_loops(std::move(handed), dir_ / "tmp", options, &handed_dropped);
  EXPECT_EQ(handed_dropped, (std::vector<std::string>{"Kick", "region 3", "src", "region 6"}));
  // Comparing the text checks the order of the fields as well as their values. Both runs bake into
  // the same folder, so the paths agree too.
  EXPECT_EQ(taken.dump(), out.dump());
  // A null list counts as an empty one, so callers get an array either way.
  EXPECT_EQ(export_regions_with_baked_loops(Json(nullptr), dir_ / "tmp", options), Json::array());

  // For a writer that never reads where a sound was found, the records are
  // the same but for the source they were not sent with.
  BakedLoopExportOptions unnamed = options;
  unnamed.names_sources = false;
  for (const bool hand_over : {false, true}) {
    SCOPED_TRACE(hand_over);
    Json expected = out;
    // Just the first region loses the field: the second was sent with "/kept.wav", and turning the
    // naming off does not remove what the caller sent.
    expected[0].erase("export_source_path");
    // The temporary copy picks the overload that takes the list over, and leaves the shared
    // regions whole for the next round.
    const Json plain = hand_over ? export_regions_with_baked_loops(Json(regions), dir_ / "tmp", unnamed)
                                 : export_regions_with_baked_loops(regions, dir_ / "tmp", unnamed);
    EXPECT_EQ(plain.dump(), expected.dump());
  }

  // Where the sound was found is named on every region, on a baked one
  // only (for a writer that reads the others' file to export in its place),
  // or on none.
  const Json two = Json::array({Json{{"sample", "kick.wav"}}, Json{{"sample", "pad.wav"},
                                                                   {"loop_mode", "loop_continuous"},
                                                                   {"loop_start", 1000},
                                                                   {"loop_end", 30000},
                                                                   {"loop_crossfade_ms", 10}}});
  struct Naming {
    bool names;
    bool baked_only;
    // The export_source_path expected on each of the two regions, null where none may be named.
    // The first region is exported as it lies, the second is baked.
    Json sources;
  };
  for (const Naming& n : {Naming{true, false, Json::array({kick.string(), pad.string()})},
                          Naming{true, true, Json::array({nullptr, pad.string()})},
                          Naming{false, false, Json::array({nullptr, nullptr})}}) {
    BakedLoopExportOptions naming = options;
    naming.names_sources = n.names;
    naming.names_baked_sources_only = n.baked_only;
    for (const bool hand_over : {false, true}) {
      SCOPED_TRACE(std::to_string(n.names) + std::to_string(n.baked_only) + std::to_string(hand_over));
      const Json got = hand_over ? export_regions_with_baked_loops(Json(two), dir_ / "tmp", naming)
                                 : export_regions_with_baked_loops(two, dir_ / "tmp", naming);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0]["absolute_path"], kick.string());
      EXPECT_EQ(got[1]["absolute_path"], (dir_ / "tmp" / "Samples_xfade" / "pad_2_xf.wav").string());
      for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(model::entry(got[i], "export_source_path"), n.sources[i]) << i;
    }
  }

  // Relative names are never looked up in the working folder.
  std::vector<std::string> none;
  // With default options there is no base folder. The absolute paths sent do not exist and the
  // names are relative, so all five regions are dropped, kick.wav among them.
  EXPECT_TRUE(export_regions_with_baked_loops(regions, dir_ / "tmp", {}, &none).empty());
}

// A frame route's regions, bound from its request body, are given the room
// the walk adds to them: the walk then writes into each record where it
// lies. Grown there instead, every record of a whole bank was copied into
// new memory on the request's thread, while the old copies were freed in
// the arenas of the threads that bound them, which kept them. The routes
// whose frames add nothing to a region hold no room in theirs. A region
// whose file is exported as it lies keeps its own path text, where the walk
// made it again for every record.
TEST_F(ExportSteps, RegionsBoundFromABodyTakeWhatTheWalkAddsInTheirOwnRoom) {
  const fs::path pad = source("pad.wav");
  std::string regions;
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) regions += ", ";
    // Sent with a null or two, as a client sends them, and one a bake makes.
    regions +=
        R"({"sample": "pad.wav", "absolute_path": )" + Json(pad.string()).dump() +
        R"(, "pitch_keycenter": 60, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127, "sf2PresetZoneIndex": null, "tune": null)" +
        (i == 7 ? R"(, "loop_mode": "loop_continuous", "loop_start": 1000, "loop_end": 30000,
                             "loop_crossfade_ms": 10})"
                : "}");
  }
  const struct {
    const char* model;
    // Free places expected in each bound record beyond the fields it holds; 0 for routes that add
    // none.
    std::size_t room;
  } cases[] = {{"ExportEXS24Payload", app::EXPORT_REGION_ADDED_FIELDS},
               {"ExportGIGPayload", app::EXPORT_REGION_ADDED_FIELDS},
               {"ExportTxProgPayload", 0},
               {"ExportWavePayload", 0}};
  for (const auto& [model, room] : cases) {
    SCOPED_TRACE(model);
    http::Request req;
    req.method = "POST";
    // The list goes through a request body because the room is given while binding; regions built
    // directly in the test would not have it.
    req.body = std::make_shared<http::MemoryBody>(R"({"regions": [)" + regions + "]}");
    Json payload = app::bind_request_body(model, req);
    Json& list = payload["regions"];
    ASSERT_EQ(list.size(), 2000u);
    std::vector<const void*> storage, paths;
    for (const Json& region : list) {
      // The record is viewed as the vector beneath it, since just the vector tells its capacity
      // and the address of its members.
      const auto& members = static_cast<const Json::object_t::Container&>(region.get_ref<const Json::object_t&>());
      // Exact equality: less room would make the walk move the record, and more would be wasted on
      // each of 2000 regions.
      EXPECT_EQ(members.capacity(), members.size() + room);
      // The addresses are noted before the walk. If a record later has the same member address, it
      // was not grown into new memory.
      storage.push_back(members.data());
      paths.push_back(region.at("absolute_path").get_ref<const std::string&>().data());
    }
    if (room == 0) continue;
    BakedLoopExportOptions options;
    // The list is moved in, because just the handed-over form works on the records where they lie;
    // a copy would have new addresses from the start.
    const Json out = export_regions_with_baked_loops(std::move(list), dir_ / ("tmp_" + std::string(model)), options);
    ASSERT_EQ(out.size(), 2000u);
    // Every source exists, so no region is dropped and index i means the same record before and
    // after.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& members = static_cast<const Json::object_t::Container&>(out[i].get_ref<const Json::object_t&>());
      // This comes before region 7 is skipped on purpose: the baked record also gains
      // loopProcessedFile, and must fit that in its room as well.
      ASSERT_EQ(members.data(), storage[i]) << "region " << i << " was moved to grow";
      EXPECT_EQ(out[i]["export_source_path"], pad.string());
      if (i == 7) continue;  // baked: it points at the baked file
      EXPECT_EQ(out[i].at("absolute_path"), pad.string());
      EXPECT_EQ(out[i].at("absolute_path").get_ref<const std::string&>().data(), paths[i])
          << "region " << i << "'s path was made again";
    }
    EXPECT_EQ(out[7]["loopProcessedFile"], true);
  }
}

TEST_F(ExportSteps, SourcesOutsideTheRootsAreRefusedAndACancelStopsAtTheNextRegion) {
  fs::create_directories(dir_ / "elsewhere");
  AudioBuffer<double> a(1, 100);
  model::write_audio(dir_ / "elsewhere" / "x.wav", a, 44100, "PCM_16");
  try {
    // The file exists, so the refusal is about its place. A file that is merely missing would be
    // dropped from the list without an error.
    export_regions_with_baked_loops(Json::array({Json{{"absolute_path", (dir_ / "elsewhere" / "x.wav").string()}}}),
                                    dir_ / "tmp");
    FAIL() << "a source outside the roots was accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "Path is outside allowed directories.");
  }

  const fs::path s = source("s.wav", 1000);
  const Json regions = Json::array(
      {Json{{"absolute_path", s.string()}}, Json{{"absolute_path", s.string()}}, Json{{"absolute_path", s.string()}}});
  ep::start("GIG", 3);
  // The cancel is asked for before the walk begins, so the walk has to notice it by itself and
  // throw; without that check it would return three regions.
  ASSERT_TRUE(ep::request_cancel());
  BakedLoopExportOptions options;
  options.log_tag = "GIG EXPORT";
  EXPECT_THROW(export_regions_with_baked_loops(regions, dir_ / "tmp", options), app::ExportCancelled);
  const Json snap = ep::snapshot();
  EXPECT_EQ(snap["current"], 3);
  // The label is the log_tag of the options, not the "GIG" the pass was started with.
  EXPECT_EQ(snap["label"], "GIG EXPORT");
}

// ---------------------------------------------------------------------------
// FX bake

// Gains and a pass-through effect on group "g1" that halves the level and
// appends a tail of silence.
class TestRack : public ExportFxRack {
 public:
  // At their defaults both gains are 0 dB and there is no effect, so a test raises just the part
  // it is about. chain_gain is a plain factor, not decibels: 0.5 halves the level.
  double out_db = 0.0, in_db = 0.0, chain_gain = 0.5;
  // Whether the rack reports any effect at all. has_fx answers for "g1" without looking at it, so
  // a test of the chain has to set it.
  bool fx = false;
  bool export_with_fx() const override { return true; }
  bool has_any_fx() const override { return fx; }
  double output_gain_db() const override { return out_db; }
  double input_gain_db() const override { return in_db; }
  // 10 ms are 441 frames at 44100 Hz, the extra length the chain test expects.
  double tail_ms() const override { return 10.0; }
  bool has_fx(const Json& group) const override { return group == "g1"; }
  AudioBuffer<double> process(const AudioBuffer<double>& audio, double, const Json&) override {
    AudioBuffer<double> out = audio;
    for (std::size_t c = 0; c < out.channels(); ++c)
      for (double& v : out.channel(c)) v *= chain_gain;
    return out;
  }
  AudioBuffer<double> process_with_tail(const AudioBuffer<double>& audio, double rate, const Json& group,
                                        double tail_ms) override {
    AudioBuffer<double> head = process(audio, rate, group);
    // Whole frames, with the fraction cut off: 10.0 * 44100 / 1000 = 441.
    const auto tail = static_cast<std::size_t>(tail_ms * rate / 1000.0);
    AudioBuffer<double> out(head.channels(), head.frames() + tail);
    for (std::size_t c = 0; c < head.channels(); ++c)
      std::copy(head.channel(c).begin(), head.channel(c).end(), out.channel(c).begin());
    return out;
  }
};

double file_peak(const fs::path& p) { return model::peak_amplitude(model::load_audio_as_channel_first(p).first); }

TEST_F(ExportSteps, EmptyRackHandsBackTheRegionsUntouched) {
  const fs::path s = source("a.wav", 2000);
  const Json regions = Json::array({Json{{"absolute_path", s.string()}, {"sampleStart", 10}}});
  // No rack is set here. The regions must come back equal, trim included, and not even the output
  // folder may be made.
  const FxBakeResult r = bake_fx_for_export(regions, dir_ / "fx");
  EXPECT_EQ(r.regions, regions);
  EXPECT_EQ(
      r.report,
      (Json{{"baked", 0}, {"reused", 0}, {"skipped", Json::array()}, {"warnings", Json::array()}, {"applied", false}}));
  EXPECT_FALSE(fs::exists(dir_ / "fx"));
}

TEST_F(ExportSteps, TheBakeWhenAppliedCopiesNoRegionForAnEmptyRackAndBakesLikeTheBakeOtherwise) {
  const fs::path s = source("a.wav", 2000);
  const Json regions = Json::array({Json{{"absolute_path", s.string()}}});
  const FxBakeResult idle = bake_fx_when_applied(regions, dir_ / "fx");
  // With nothing to apply the list comes back empty, not as a copy of the input. A caller
  // therefore has to look at "applied" in the report before using the regions, or it would export
  // none.
  EXPECT_EQ(idle.regions, Json::array());
  EXPECT_EQ(idle.report, bake_fx_for_export(regions, dir_ / "fx").report);
  EXPECT_FALSE(fs::exists(dir_ / "fx"));

  auto rack = std::make_shared<TestRack>();
  // A gain alone is enough to need a bake; the rack still reports no effects.
  rack->out_db = -6.0;
  set_fx_rack(rack);
  const FxBakeResult baked = bake_fx_when_applied(regions, dir_ / "fx");
  EXPECT_EQ(baked.report["applied"], true);
  ASSERT_EQ(baked.regions.size(), 1u);
  EXPECT_EQ(baked.regions[0]["fxBaked"], true);
  EXPECT_NEAR(file_peak(fs::path(baked.regions[0]["absolute_path"].get<std::string>())),
              0.5 * std::pow(10.0, -6.0 / 20), 0.002);
}

TEST_F(ExportSteps, OutputGainBakesTrimmedSharedFilesAndMovesLoopPointsWithTheTrim) {
  const fs::path s = source("a.wav", 4000, 2);
  auto rack = std::make_shared<TestRack>();
  rack->out_db = -6.0;
  set_fx_rack(rack);
  // sampleStart 100 is used before trimStart 500, so the cut is 1100 - 100 = 1000 frames. As the
  // loop is off, the region is cut while baking, unlike a looped one, which is rendered whole.
  const Json trimmed{{"absolute_path", s.string()}, {"sampleStart", 100}, {"trimStart", 500}, {"sampleEnd", 1100},
                     {"loop_mode", "loop_off"},     {"loop_start", 300},  {"loop_end", 900}};
  // The same source with another end is other audio, so it needs a file of its own; the two equal
  // regions before it share one.
  Json other_trim = trimmed;
  other_trim["sampleEnd"] = 1200;
  const Json regions = Json::array({Json{{"sample", "missing.wav"}}, trimmed, trimmed, other_trim});
  const FxBakeResult r = bake_fx_for_export(regions, dir_ / "fx", "SF2 EXPORT");
  EXPECT_EQ(r.report["applied"], true);
  EXPECT_EQ(r.report["baked"], 2);
  EXPECT_EQ(r.report["reused"], 1);
  EXPECT_EQ(r.report["output_gain_db"], -6.0);
  EXPECT_EQ(r.regions[0], regions[0]) << "a region without a file changed";
  const fs::path first = dir_ / "fx" / "a__fx0001.wav";
  EXPECT_EQ(r.regions[1]["absolute_path"], first.string());
  EXPECT_EQ(r.regions[2]["absolute_path"], first.string());
  // The number in the name is the region's index, not a count of bakes: index 2 reused the first
  // file, so index 3 makes 0003 as the second file.
  EXPECT_EQ(r.regions[3]["absolute_path"], (dir_ / "fx" / "a__fx0003.wav").string());
  EXPECT_EQ(r.regions[1]["fxBaked"], true);
  EXPECT_EQ(r.regions[1]["export_source_path"], s.string());
  // The cut is already in the file. Both start fields go to 0 and the end to null, or the writer
  // would cut the same frames a second time.
  EXPECT_EQ(r.regions[1]["sampleStart"], 0);
  EXPECT_EQ(r.regions[1]["trimStart"], 0);
  EXPECT_TRUE(r.regions[1]["sampleEnd"].is_null());
  // Loop points move with the 100 frames cut off the front: 300 becomes 200 and 900 becomes 800,
  // even though the loop is off.
  EXPECT_EQ(r.regions[1]["loop_start"], 200);
  EXPECT_EQ(r.regions[1]["loop_end"], 800);
  EXPECT_TRUE(fx_trim_baked_in(r.regions[1]));

  const auto info = model::sound_file_info(first);
  // Exactly the cut, without the 441 frames of tail: a gain leaves no tail to ring out.
  EXPECT_EQ(info.frames, 1000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.subtype, "PCM_24");
  // The source peaks at 0.5 and -6 dB is a factor of about 0.501, so about 0.251 is expected.
  EXPECT_NEAR(file_peak(first), 0.5 * std::pow(10.0, -6.0 / 20), 0.002);
}

TEST_F(ExportSteps, ChainRendersLoopedRegionsWholeAndOthersWithTheirTail) {
  const fs::path s = source("b.wav", 4000);
  auto rack = std::make_shared<TestRack>();
  rack->fx = true;
  set_fx_rack(rack);
  const Json looped{{"absolute_path", s.string()}, {"fx_group_id", "g1"}, {"loop_mode", "loop_continuous"},
                    {"loop_start", 1000},          {"loop_end", 3000},    {"sampleStart", 50}};
  // start and end are other names for the cut. It keeps 1000 frames, to which the effect adds its
  // tail.
  const Json one_shot{{"absolute_path", s.string()}, {"fx_group_id", "g1"}, {"start", 1000}, {"end", 2000}};
  const Json other_group{{"absolute_path", s.string()}, {"fx_group_id", "g2"}};
  // The last argument asks for float files; without it the bakes of the other tests come out as
  // 24-bit.
  const FxBakeResult r = bake_fx_for_export(Json::array({looped, one_shot, other_group}), dir_ / "fx", "X", true);
  EXPECT_EQ(r.report["baked"], 2);
  const fs::path whole = r.regions[0]["absolute_path"].get<std::string>();
  // All 4000 frames, with neither cut nor tail. The file still holds the frames before
  // sampleStart, so the trim and loop points stay valid and must not be moved.
  EXPECT_EQ(model::sound_file_info(whole).frames, 4000);
  EXPECT_EQ(model::sound_file_info(whole).subtype, "FLOAT");
  // The source peak of 0.5 times the chain's factor of 0.5.
  EXPECT_NEAR(file_peak(whole), 0.25, 0.001);
  EXPECT_EQ(r.regions[0]["sampleStart"], 50) << "a looped region keeps its trim";
  EXPECT_EQ(r.regions[0]["loop_start"], 1000);
  EXPECT_EQ(model::sound_file_info(r.regions[1]["absolute_path"].get<std::string>()).frames, 1000 + 441);
  EXPECT_EQ(r.regions[2], other_group) << "a group without effects at unity gain is exported as it is";
}

TEST_F(ExportSteps, ClippingIsLimitedWithAWarningAndFailedRegionsStayDry) {
  const fs::path s = source("loud.wav", 2000, 1, "PCM_16", 0.9);
  auto rack = std::make_shared<TestRack>();
  rack->out_db = 6.0;
  set_fx_rack(rack);
  // The file is there but its start cannot be read as a number, so the bake itself fails, which is
  // not the same as a region without a file.
  const Json bad{{"absolute_path", s.string()}, {"sampleStart", "soon"}};
  const FxBakeResult r = bake_fx_for_export(Json::array({Json{{"absolute_path", s.string()}}, bad}), dir_ / "fx");
  ASSERT_EQ(r.report["warnings"].size(), 3u) << r.report.dump();
  // The summary comes first, then the messages for each sample in the order of the regions.
  EXPECT_EQ(r.report["warnings"][0], "1 sample(s) could not be rendered through the FX chain and were exported DRY.");
  // A peak of 0.9 is 0.9 dB below full scale, so 6 dB of gain takes it 5.1 dB over.
  EXPECT_EQ(r.report["warnings"][1], "loud.wav: Output Gain would clip (5.1 dB over) — limited to full scale");
  EXPECT_EQ(r.report["warnings"][2].get<std::string>().rfind("loud.wav: FX bake failed (", 0), 0u);
  EXPECT_EQ(r.report["skipped"], Json::array({"loud.wav"}));
  // The failed region keeps pointing at its own source, so the export still has its sound, without
  // effects.
  EXPECT_EQ(r.regions[1], bad);
  EXPECT_NEAR(file_peak(r.regions[0]["absolute_path"].get<std::string>()), 1.0, 1e-3);

  // A chain that overshoots at unity gain is limited the same way.
  rack->out_db = 0.0;
  rack->fx = true;
  // 0.9 * 3 = 2.7, well over full scale with both gains at 0 dB. The warning has the same words
  // whether gain or chain caused the overshoot.
  rack->chain_gain = 3.0;
  const FxBakeResult hot =
      bake_fx_for_export(Json::array({Json{{"absolute_path", s.string()}, {"fx_group_id", "g1"}}}), dir_ / "fx2");
  ASSERT_EQ(hot.report["warnings"].size(), 1u);
  EXPECT_NE(hot.report["warnings"][0].get<std::string>().find("Output Gain would clip"), std::string::npos);
  EXPECT_LE(file_peak(hot.regions[0]["absolute_path"].get<std::string>()), 1.0);
}

TEST_F(ExportSteps, DrumLayersShareOneBakeAndGetTheirCopiesBack) {
  const fs::path s = source("d.wav", 1000);
  const Json r{{"absolute_path", s.string()}};
  // Besides two ordinary layers there is one without regions and one whose regions are no list;
  // neither may stop the bake.
  const Json layers =
      Json::array({Json{{"key", 36}, {"regions", Json::array({r, r})}}, Json{{"key", 37}},
                   Json{{"key", 38}, {"regions", Json::array({r, r, r})}}, Json{{"regions", 5}, {"name", "after"}}});
  const Json loose = Json::array({r});

  // With no rack set the layers come back just as they were, the odd one included.
  const DrumFxBakeResult plain = bake_fx_for_drum_export(layers, loose, dir_ / "fx");
  EXPECT_EQ(plain.layers, layers);
  EXPECT_EQ(plain.regions, loose);

  auto rack = std::make_shared<TestRack>();
  rack->in_db = -3.0;
  set_fx_rack(rack);
  const DrumFxBakeResult baked = bake_fx_for_drum_export(layers, loose, dir_ / "fx");
  EXPECT_EQ(baked.report["baked"], 1);
  // Layers and loose regions share one set of bakes: 2 + 3 + 1 = 6 equal regions make 1 file and 5
  // reuses.
  EXPECT_EQ(baked.report["reused"], 5);
  ASSERT_EQ(baked.layers.size(), 4u);
  EXPECT_EQ(baked.layers[0]["regions"].size(), 2u);
  // After a bake a layer without regions holds an empty list, so readers find the field on every
  // layer.
  EXPECT_EQ(baked.layers[1], (Json{{"key", 37}, {"regions", Json::array()}}));
  EXPECT_EQ(baked.layers[2]["regions"].size(), 3u);
  EXPECT_EQ(baked.layers[2]["key"], 38);
  // A layer's members keep their places, its regions where they were.
  EXPECT_EQ(baked.layers[3].dump(), R"({"regions":[],"name":"after"})");
  EXPECT_EQ(baked.layers[0].dump(),
            Json({{"key", 36}, {"regions", Json::array({baked.regions[0], baked.regions[0]})}}).dump());
  ASSERT_EQ(baked.regions.size(), 1u);
  EXPECT_EQ(baked.regions[0]["fxBaked"], true);
}

TEST_F(ExportSteps, FxWarningsFollowTheResultsOwn) {
  const Json report{{"skipped", Json::array({"a.wav"})}, {"warnings", Json::array({"w1", "dup"})}};
  Json result{{"warnings", Json::array({"dup", "own"})}};
  attach_fx_export_warnings(result, report);
  // The rack's warnings go after the result's own, and doubles are kept: "dup" stands in both
  // lists and so appears twice.
  EXPECT_EQ(result["warnings"], Json::array({"dup", "own", "w1", "dup"}));
  EXPECT_EQ(result["fx_dry_samples"], Json::array({"a.wav"}));

  Json only_clip = Json::object();
  attach_fx_export_warnings(only_clip, Json{{"warnings", Json::array({"clip"})}});
  // One warning is enough to add both fields; with no skipped samples the dry list is there but
  // empty.
  EXPECT_EQ(only_clip, (Json{{"warnings", Json::array({"clip"})}, {"fx_dry_samples", Json::array()}}));

  // Warnings that are no list give way to the rack's, in their place.
  Json odd{{"warnings", "none"}, {"path", "/x"}};
  attach_fx_export_warnings(odd, report);
  EXPECT_EQ(odd.dump(), R"({"warnings":["w1","dup"],"path":"/x","fx_dry_samples":["a.wav"]})");

  // A report that is null, empty, or has an empty warning list adds nothing at all, not even empty
  // fields.
  for (const Json& quiet : {Json(nullptr), Json{{"warnings", Json::array()}}, Json::object()}) {
    Json untouched{{"ok", true}};
    attach_fx_export_warnings(untouched, quiet);
    EXPECT_EQ(untouched, (Json{{"ok", true}}));
  }
  // An answer that is no record has nowhere to hold warnings, so it stays as it is.
  Json not_a_record = "bytes";
  attach_fx_export_warnings(not_a_record, report);
  EXPECT_EQ(not_a_record, "bytes");
}

// ---------------------------------------------------------------------------
// Discard of a partial export

TEST_F(ExportSteps, DiscardTakesBackOnlyWhatTheExportCreated) {
  const fs::path made = dir_ / "Samples";
  fs::create_directories(made);
  std::ofstream(made / "a.wav") << "a";
  std::ofstream(made / "b.wav") << "b";
  std::ofstream(dir_ / "prog.txp") << "p";
  // The list may hold a file twice, a file that is already gone and the folder itself; none of
  // these may stop the removal of the files after them.
  const std::vector<fs::path> written{made / "a.wav",    made / "b.wav", made / "a.wav",
                                      made / "gone.wav", made,           dir_ / "prog.txp"};
  // False says that the folder was not there before the export, so it goes too once it is empty.
  // prog.txp lies outside it and is removed because it is listed.
  discard_partial_hardware_export(&written, made, false);
  EXPECT_FALSE(fs::exists(made)) << "the export's own empty folder stayed";
  EXPECT_FALSE(fs::exists(dir_ / "prog.txp"));

  fs::create_directories(made);
  std::ofstream(made / "a.wav") << "a";
  // This file is not on the list passed below, so it counts as the user's. The folder then has to
  // stay as well, though it is marked as made by the export.
  std::ofstream(made / "user.wav") << "u";
  const std::vector<fs::path> one{made / "a.wav"};
  discard_partial_hardware_export(&one, made, false);
  EXPECT_FALSE(fs::exists(made / "a.wav"));
  EXPECT_TRUE(fs::exists(made / "user.wav"));

  // Empties the folder, so that in the next call just the flag can keep it.
  fs::remove(made / "user.wav");
  // A null list means that no files were noted, and is accepted. True says that the folder existed
  // before the export, so it stays even when empty.
  discard_partial_hardware_export(nullptr, made, true);
  EXPECT_TRUE(fs::is_directory(made)) << "a folder that existed before was removed";
}

}  // namespace
}  // namespace qm::api
