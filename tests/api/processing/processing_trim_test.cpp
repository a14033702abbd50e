// The smart trim: the inside-silence cut on buffers, the edge fades, and
// POST /api/process/trim over HTTP on files made by sox, read back with
// libsndfile, soxi and sndfile-info.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "api/loops/edge_fades.hpp"
#include "api/processing/trim.hpp"
#include "common/files.hpp"
#include "model/sample_metadata.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::read_wave;
using test::run;
using test::soxi;

// Tone, digital silence, tone; every channel the same sine at 0.5.
AudioBuffer<double> tone_gap_tone(double sr, std::size_t tone, std::size_t gap, std::size_t channels = 2) {
  // Only the tone frames are written below; the gap relies on the buffer starting at zero. The
  // sine runs on the frame index of the whole buffer, so the second tone continues the phase as if
  // the gap had not interrupted it.
  AudioBuffer<double> b(channels, 2 * tone + gap);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < b.frames(); ++f)
      if (f < tone || f >= tone + gap) b.at(c, f) = 0.5 * std::sin(2 * M_PI * 440.0 * double(f) / sr);
  return b;
}

TEST(InternalSilence, CutsLongQuietRunsKeepingMarginsAndJoinsThem) {
  // In each case tone and gap are whole numbers of windows, so the quiet run found is exactly the
  // gap. At 48 kHz that is 200 windows of tone and 100 of silence.
  struct Case {
    double sr;
    std::size_t tone, gap, pad, xfade;
  } cases[] = {
      {48000, 48000, 24000, 240, 240},  // win 240, 4 windows of 20 ms
      {44100, 22000, 11000, 220, 220},  // win 220
      {8000, 3200, 640, 40, 40},        // the 64-frame window floor; pad and fade stay at 5 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sr);
    const AudioBuffer<double> in = tone_gap_tone(c.sr, c.tone, c.gap);
    // A margin of `pad` frames stays on each side of the cut. Smoothing then overlaps the two
    // sides by `xfade` frames, which shortens the result: at 48 kHz 96000 + 480 - 240 = 96240
    // frames, and 96480 without smoothing.
    const std::size_t kept_gap = 2 * c.pad;
    auto smooth = remove_internal_silence(in, c.sr, -60.0, 20.0, true);
    auto plain = remove_internal_silence(in, c.sr, -60.0, 20.0, false);
    // The result is empty when nothing was cut, so both must be checked before they are
    // dereferenced.
    ASSERT_TRUE(smooth && plain);
    EXPECT_EQ(smooth->frames(), 2 * c.tone + kept_gap - c.xfade);
    EXPECT_EQ(plain->frames(), 2 * c.tone + kept_gap);
    EXPECT_EQ(smooth->channels(), 2u);
    // The tones come through untouched; the join lies in the silence.
    for (std::size_t f = 0; f < c.tone; f += 7) {
      // The input is double and the output float, so the expected value is narrowed first and can
      // then be compared exactly. The smoothed buffer is read from its end, because the cut shifts
      // the second tone but leaves its distance from the end alone.
      EXPECT_EQ(plain->at(1, f), static_cast<float>(in.at(1, f)));
      EXPECT_EQ(smooth->at(0, smooth->frames() - 1 - f), static_cast<float>(in.at(0, in.frames() - 1 - f)));
    }
    // The crossfade mixes silence with silence, so what is left of the gap, 240 frames at 48 kHz,
    // must be exact zeros. Any other value would mean that the fade reached into a tone.
    for (std::size_t f = c.tone; f < c.tone + kept_gap - c.xfade; ++f) ASSERT_EQ(smooth->at(0, f), 0.0f);
  }
}

TEST(InternalSilence, LeavesTheInputAloneWhenThereIsNothingToCut) {
  // 700 frames hold two whole windows of 240, too few to look for a run at all.
  const AudioBuffer<double> short_one = tone_gap_tone(48000, 300, 100);  // 700 frames: fewer than 3 windows
  EXPECT_FALSE(remove_internal_silence(short_one, 48000, -60.0, 20.0, true));
  // Three windows are 15 ms, short of the 20 ms asked for, so the gap stays. No result is given
  // rather than a copy of the input, which lets the caller tell "nothing cut" apart.
  const AudioBuffer<double> short_gaps = tone_gap_tone(48000, 4800, 3 * 240);  // 3 quiet windows, 4 needed
  EXPECT_FALSE(remove_internal_silence(short_gaps, 48000, -60.0, 20.0, true));
  // A constant level has no quiet window. This also passes float samples, where the other cases
  // use double.
  AudioBuffer<float> loud(1, 4800, 0.25f);
  EXPECT_FALSE(remove_internal_silence(loud, 48000, -60.0, 20.0, false));
}

TEST(InternalSilence, MeasuresTheRectifiedChannelMean) {
  // Opposite signs in the two channels still count as loud (rectified first),
  // and a mono buffer is cut exactly like the same channel in stereo.
  AudioBuffer<double> anti = tone_gap_tone(48000, 4800, 4800);
  // A plain mean of the two channels would now be zero in every frame and make the tones look
  // silent. Taking absolute values first keeps them loud.
  for (std::size_t f = 0; f < anti.frames(); ++f) anti.at(1, f) = -anti.at(0, f);
  const auto stereo = remove_internal_silence(anti, 48000, -20.0, 20.0, false);
  const auto mono = remove_internal_silence(tone_gap_tone(48000, 4800, 4800, 1), 48000, -20.0, 20.0, false);
  ASSERT_TRUE(stereo && mono);
  EXPECT_EQ(stereo->frames(), mono->frames());
  // From the gap of 4800 frames, 4320 go and 240 stay on each side.
  EXPECT_EQ(stereo->frames(), 2u * 4800 + 480);
}

TEST(EdgeFades, LengthsAndEnds) {
  // The default fades are 2 ms in and 10 ms out, rounded down to frames: 88 and 441 at 44.1 kHz,
  // 96 and 480 at 48 kHz. Neither may take more than half the buffer, so 100 frames give 50 and
  // 50, and 8 frames give 4 and 4.
  struct Case {
    double sr;
    std::size_t frames, fade_in, fade_out;
  } cases[] = {{44100, 2000, 88, 441}, {48000, 2000, 96, 480}, {48000, 100, 50, 50}, {44100, 8, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    // With a constant 0.5 as input, each output sample shows the gain directly: 0.5 is full gain
    // and 0 is silence.
    AudioBuffer<double> in(2, c.frames, 0.5);
    const AudioBuffer<float> out = apply_edge_fades(in, c.sr);
    EXPECT_EQ(out.at(0, 0), 0.0f);
    EXPECT_EQ(out.at(1, c.frames - 1), 0.0f);
    EXPECT_EQ(out.at(0, c.fade_in - 1), 0.5f) << "the fade-in ends on full gain";
    EXPECT_EQ(out.at(1, c.frames - c.fade_out), 0.5f) << "the fade-out starts on full gain";
    // In the two short cases the fades meet in the middle, so there is no frame between them to
    // check.
    if (c.fade_in < c.frames - c.fade_out) {
      EXPECT_EQ(out.at(0, c.fade_in), 0.5f);
    }
    EXPECT_LT(out.at(0, c.fade_in / 2), 0.5f);
    EXPECT_EQ(out.at(0, 1), out.at(1, 1)) << "both channels get the same gains";
    EXPECT_EQ(in.at(0, 0), 0.5) << "the input is untouched";
  }
  // Seven frames are one below the least length that is faded. The value 1000 comes back as
  // 1000.0, so integer samples are converted to float without being scaled to the range of -1 to
  // 1.
  AudioBuffer<std::int16_t> tiny(1, 7, 1000);
  const AudioBuffer<float> seven = apply_edge_fades(tiny, 48000);
  EXPECT_EQ(seven.at(0, 0), 1000.0f) << "fewer than 8 frames: no fades, the integer scale kept";
  AudioBuffer<double> one_frame(1, 100, 0.5);
  // At 1000 Hz a fade of 1 ms is a single frame. A fade-in starts from zero gain, so its one frame
  // is silent; a fade-out starts from full gain, so its one frame is unchanged.
  const AudioBuffer<float> ones = apply_edge_fades(one_frame, 1000, 1.0, 1.0);
  EXPECT_EQ(ones.at(0, 0), 0.0f);
  EXPECT_EQ(ones.at(0, 99), 0.5f) << "a one-frame fade-out keeps the last frame";
  // A length of zero or below switches that fade off, so both end frames keep their level.
  const AudioBuffer<float> none = apply_edge_fades(one_frame, 48000, 0.0, -5.0);
  EXPECT_EQ(none.at(0, 0), 0.5f);
  EXPECT_EQ(none.at(0, 99), 0.5f);
}

class SmartTrim : public ::testing::Test {
 protected:
  ProcessingServer server;
  fs::path dir() const { return server.work(); }
  ProcessingServer::Reply trim(Json body) const { return server.post("/api/process/trim", body); }

  // Tone, 0.5 s of silence, tone at `rate`; `channels` the same sine.
  fs::path tone_silence_tone(const std::string& name, int rate = 48000, int channels = 2,
                             const std::string& format = "-b 16") const {
    // The parts are named after the target, joined and then removed, because several tests compare
    // the whole folder listing. At 48 kHz the result has 48000 + 24000 + 48000 = 120000 frames,
    // and unlike the buffer above, both tones start at the same phase.
    const std::string r = std::to_string(rate), c = std::to_string(channels);
    const fs::path tone = dir() / ("tone_" + name + ".wav"), gap = dir() / ("gap_" + name + ".wav");
    run("sox -D -n -r " + r + " -c " + c + " " + format + " " + q(tone) + " synth 1 sine 440 vol 0.5");
    run("sox -D -n -r " + r + " -c " + c + " " + format + " " + q(gap) + " trim 0 0.5");
    const fs::path out = dir() / name;
    run("sox -D " + q(tone) + " " + q(gap) + " " + q(tone) + " " + format + " " + q(out));
    fs::remove(tone);
    fs::remove(gap);
    return out;
  }
  // `extra` is appended after the volume effect, so "vol 0.0005" scales the tone once more and
  // "pad 0.3 0" puts silence ahead of it.
  fs::path sine(const std::string& name, const std::string& length, const std::string& format = "-b 16",
                const std::string& extra = "") const {
    const fs::path out = dir() / name;
    run("sox -D -n -r 48000 -c 1 " + format + " " + q(out) + " synth " + length + " sine 440 vol 0.5 " + extra);
    return out;
  }
};

TEST_F(SmartTrim, RemovesInsideSilenceIntoANewFileBesideTheSource) {
  const fs::path src = tone_silence_tone("tst.wav");
  auto reply = trim({{"sample_path", src.string()}, {"trim_anywhere", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path out = dir() / "tst_smart_trim.wav";
  // The new length is 96000 frames of tone plus two 240-frame margins less the 240-frame
  // crossfade. cut_start_applied is true although no point was sent: the region cut is on by
  // default and then spans the whole file, 0 to 120000.
  EXPECT_EQ(reply.body, (Json{{"status", "success"},
                              {"processed_path", out.string()},
                              {"original_path", src.string()},
                              {"trimmed_samples", 120000 - 96240},
                              {"trimmed_head", 0},
                              {"cut_start_applied", true},
                              {"cut_start_samples", 0},
                              {"cut_end_samples", 120000},
                              {"new_length", 96240},
                              {"sample_rate", 48000},
                              {"channels", 2}}));
  EXPECT_EQ(soxi(out, "-s"), "96240");
  EXPECT_EQ(soxi(out, "-b"), "16");
  const test::Wave w = read_wave(out);
  // The edge fades bring the first and the last sample to exactly zero.
  EXPECT_EQ(w.ch[0].front(), 0.0);
  EXPECT_EQ(w.ch[1].back(), 0.0);
  const test::Wave s = read_wave(src);
  // The range starts after the fade-in of 96 frames and stops before the gap at 48000, so these
  // samples must equal the source bit for bit, with no gain or dither applied.
  for (std::size_t f = 1000; f < 47000; f += 101) ASSERT_EQ(w.ch[0][f], s.ch[0][f]) << f;
  EXPECT_EQ(soxi(src, "-s"), "120000") << "the source stays";

  // 44.1 kHz without smoothing: a plain splice, the 220-frame margins kept.
  const fs::path cd = tone_silence_tone("cd.wav", 44100, 1);
  auto plain = trim({{"sample_path", cd.string()}, {"trim_anywhere", true}, {"smooth", false}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(soxi(plain.body["processed_path"].get<std::string>(), "-s"),
            std::to_string(plain.body["new_length"].get<std::int64_t>()));
  // Quiet windows 201..299 of 220 frames (the tones end and start inside
  // windows 200 and 300): [44440, 65780) goes.
  EXPECT_EQ(plain.body["new_length"], 110250 - (65780 - 44440));
}

TEST_F(SmartTrim, SilenceAndNothingToDoWriteNothing) {
  // The level is 0.5 * 0.0005 = 0.00025, some 8 steps of 16 bits: quiet, but not digital silence.
  // Normalising first must not lift it over the threshold.
  const fs::path quiet = sine("quiet.wav", "0.2", "-b 16", "vol 0.0005");
  const fs::path empty = dir() / "empty.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(empty) + " trim 0 0");
  const fs::path full = sine("full.wav", "0.2");
  struct Case {
    const char* what;
    Json body;
    std::string status;
  } cases[] = {
      {"below the threshold", {{"sample_path", quiet.string()}, {"normalize_before", true}}, "all_silence"},
      {"no frames", {{"sample_path", empty.string()}}, "all_silence"},
      {"in place, nothing to cut", {{"sample_path", full.string()}, {"copy_on_write", false}}, "noop"},
      {"asked to skip", {{"sample_path", full.string()}, {"skip_when_unchanged", true}}, "noop"},
  };
  // The listing and the bytes are taken before the loop, so a file left by any of the cases would
  // show, as would a rewrite of the source.
  const auto before = test::file_names_in(dir());
  const std::string bytes = read_file(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = trim(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // With nothing written the answer is the status alone, without paths or lengths.
    EXPECT_EQ(reply.body, (Json{{"status", c.status}}));
  }
  EXPECT_EQ(test::file_names_in(dir()), before);
  EXPECT_EQ(read_file(full), bytes) << "a noop in place leaves the file alone";

  // With nothing to trim, copy on write still writes by default; in place
  // with normalising the source is rewritten at -1 dBFS.
  auto copy = trim({{"sample_path", full.string()}});
  // The same file gave "noop" above when skip_when_unchanged was set; without it an untrimmed copy
  // is still a success.
  EXPECT_EQ(copy.body["status"], "success");
  auto norm = trim({{"sample_path", full.string()}, {"copy_on_write", false}, {"normalize_after", true}});
  ASSERT_EQ(norm.body["status"], "success") << norm.body;
  EXPECT_EQ(norm.body["processed_path"], full.string());
  // -1 dBFS is a peak of 10^(-1/20), about 0.891. The tolerance covers the rounding to 16 bits.
  EXPECT_NEAR(test::sox_peak(full), std::pow(10.0, -1.0 / 20), 2e-4);
}

TEST_F(SmartTrim, RegionPointsAreRoundedAndImpossibleOnesRefused) {
  const auto frames_file = [&](const std::string& name, int frames) {
    const fs::path p = dir() / name;
    run("sox -D -n -r 48000 -c 1 -b 16 " + q(p) + " synth " + std::to_string(frames) + "s sine 440 vol 0.5");
    return p;
  };
  // The odd lengths put a ratio of 0.5 halfway between two frames: 500.5 becomes 500 and 501.5
  // becomes 502, so halves go to the even frame.
  const fs::path odd1 = frames_file("n1001.wav", 1001), odd3 = frames_file("n1003.wav", 1003);
  const fs::path long5 = frames_file("n5000.wav", 5000);
  // `end` is exclusive. A start of 4999 in 5000 frames is the last one allowed and leaves one
  // frame; a null point counts as absent. Where both a point and a ratio are given the ratio wins:
  // a start of 100 with a ratio of 0.1 gives 500.
  struct Case {
    fs::path file;
    Json points;
    std::int64_t start, end;
  } cases[] = {
      {odd1, {{"start_point_ratio", 0.5}}, 500, 1001},
      {odd3, {{"start_point_ratio", 0.5}, {"end_point_ratio", 1.0}}, 502, 1003},
      {long5, {{"start_point", 4999}}, 4999, 5000},
      {long5, {{"start_point", nullptr}, {"end_point", 4000}}, 0, 4000},
      {long5, {{"start_point", 100}, {"start_point_ratio", 0.1}, {"end_point_ratio", 0.2}}, 500, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points.dump());
    Json body = c.points;
    body["sample_path"] = c.file.string();
    // The tail trim and smoothing are switched off so that the length of the result depends on the
    // region points alone.
    body["trim_end"] = false;
    body["smooth"] = false;
    auto reply = trim(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["cut_start_samples"], c.start);
    EXPECT_EQ(reply.body["cut_end_samples"], c.end);
    EXPECT_EQ(reply.body["trimmed_head"], c.start);
    EXPECT_EQ(reply.body["new_length"], c.end - c.start);
    EXPECT_EQ(soxi(reply.body["processed_path"].get<std::string>(), "-s"), std::to_string(c.end - c.start));
  }
  // A position the file does not have was taken to its nearest frame and
  // left a take of one frame, answered as success; edited in place, the
  // source itself became that frame. Each is refused at its field, the
  // source as it was and nothing new beside it.
  const fs::path src = frames_file("kept.wav", 5000);
  // The file has 5000 frames, so a start must be at most 4999 and an end at most 5000. A start
  // ratio of 1.0 is refused because it means frame 5000. When both ends lie in the file but in the
  // wrong order, the end is the field named.
  struct Refusal {
    Json points;
    const char* field;
  } refusals[] = {
      {{{"start_point", 1000000000}}, "start_point"},
      {{{"start_point", 5000}}, "start_point"},
      {{{"start_point", -100}}, "start_point"},
      {{{"end_point", -5}}, "end_point"},
      {{{"end_point", 5001}}, "end_point"},
      {{{"start_point", 300}, {"end_point", 200}}, "end_point"},
      {{{"start_point_ratio", 2.0}}, "start_point_ratio"},
      {{{"start_point_ratio", 1.0}}, "start_point_ratio"},
      {{{"end_point_ratio", -1.0}}, "end_point_ratio"},
      {{{"start_point_ratio", 0.5}, {"end_point_ratio", 0.25}}, "end_point_ratio"},
  };
  const auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes_of(src);
  const auto names = test::file_names_in(dir());
  for (const Refusal& r : refusals) {
    // Both ways of writing are tried, since an edit in place could damage the source and a copy
    // could leave a new file behind.
    for (const bool copy : {true, false}) {
      SCOPED_TRACE(r.points.dump() + (copy ? " as a copy" : " in place"));
      Json body = r.points;
      body["sample_path"] = src.string();
      body["copy_on_write"] = copy;
      auto reply = trim(body);
      ASSERT_EQ(reply.status, 422) << reply.body;
      // The location is a list of "body" and the field, so a client can mark the input that was
      // wrong.
      EXPECT_EQ(reply.body["detail"][0]["loc"], (Json{"body", r.field})) << reply.body;
      EXPECT_EQ(bytes_of(src), before);
      EXPECT_EQ(test::file_names_in(dir()), names);
    }
  }
}

TEST_F(SmartTrim, LeadingSilenceTrimWithoutARegionCut) {
  const fs::path src = sine("lead.wav", "0.5", "-b 16", "pad 0.3 0");
  const test::Wave w = read_wave(src);
  // The first sample above 0.001, which is -60 dB, is looked up in the file itself, so the check
  // does not rest on how sox starts its sine. It lies just after the 14400 padded frames.
  std::size_t first = 0;
  while (std::fabs(w.ch[0][first]) <= 0.001) ++first;
  auto reply = trim(
      {{"sample_path", src.string()}, {"cut_from_start_point", false}, {"start_point", 5000}, {"end_point", 9000}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The trim keeps 100 frames ahead of the first loud sample, so that the attack is not clipped.
  EXPECT_EQ(reply.body["trimmed_head"], static_cast<std::int64_t>(first - 100));
  EXPECT_EQ(reply.body["cut_start_applied"], false);
  // With the region cut off, the points 5000 and 9000 are ignored, and the cut reported is the
  // whole file.
  EXPECT_EQ(reply.body["cut_start_samples"], 0);
  EXPECT_EQ(reply.body["cut_end_samples"], static_cast<std::int64_t>(w.frames()));
}

TEST_F(SmartTrim, NamesFollowTheSuffixRules) {
  const fs::path kick = sine("kick.wav", "0.1");
  // The cases run in order and each depends on the files before it. A source already ending in
  // "_smart_trim_2" counts on to 3 instead of getting a second suffix. A custom suffix is cleaned
  // and numbered from "__01". "***" cleans to nothing and falls back to the default words, still
  // with "__01", while "smart trim" cleans to the default suffix itself and joins its count at 4.
  struct Case {
    fs::path source;
    Json suffix;
    std::string name;
  } cases[] = {
      {kick, nullptr, "kick_smart_trim.wav"},
      {kick, nullptr, "kick_smart_trim_2.wav"},
      {dir() / "kick_smart_trim_2.wav", nullptr, "kick_smart_trim_3.wav"},
      {kick, "Bright Hit!", "kick_Bright_Hit__01.wav"},
      {kick, "***", "kick_smart_trim__01.wav"},
      {kick, "smart trim", "kick_smart_trim_4.wav"},
      {dir() / "kick_smart_trim.wav", "x", "kick_smart_trim_x__01.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = trim({{"sample_path", c.source.string()}, {"output_suffix", c.suffix}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["processed_path"], (dir() / c.name).string());
    EXPECT_TRUE(fs::is_regular_file(dir() / c.name));
  }
  // No extension: a ".wav" name, the source's own container.
  const fs::path take = dir() / "take";
  // sox normally takes the format from the extension; there is none here, so the type must be
  // given.
  run("sox -D -n -r 48000 -c 1 -b 24 -t aiff " + q(take) + " synth 0.1 sine 440 vol 0.5");
  auto reply = trim({{"sample_path", take.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["processed_path"], (dir() / "take_smart_trim.wav").string());
  // The name and the content differ on purpose: the ".wav" is only a name, and the audio stays in
  // the container of the source.
  EXPECT_EQ(soxi(dir() / "take_smart_trim.wav", "-t"), "aiff");
}

TEST_F(SmartTrim, KeepsFormatRootAndAStillValidLoop) {
  const fs::path aiff = sine("pad.aiff", "0.2", "-b 24");
  auto a = trim({{"sample_path", aiff.string()}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(soxi(a.body["processed_path"].get<std::string>(), "-t"), "aiff");
  EXPECT_EQ(soxi(a.body["processed_path"].get<std::string>(), "-b"), "24");

  const fs::path looped = tone_silence_tone("looped.wav", 48000, 1, "-b 24");
  // The loop lies wholly in the first tone, which ends at frame 48000, so a cut of the first 1000
  // frames moves it without touching its audio.
  model::WavSamplerOptions loop;
  loop.loop_start = 20000;
  loop.loop_end = 30000;
  loop.loop_mode = "loop_forward";
  // Without the embedded note and loop the checks below would say nothing about the trim, so the
  // test stops here if this fails.
  ASSERT_TRUE(model::embed_wav_sampler_metadata(looped, 64, loop));
  auto moved = trim({{"sample_path", looped.string()}, {"start_point", 1000}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string info = run("sndfile-info " + q(moved.body["processed_path"].get<std::string>()));
  EXPECT_NE(info.find("Midi Note    : 64"), std::string::npos) << info;
  // Removing 1000 frames at the head moves the start from 20000 to 19000. The end of 30000 moves
  // to 29000 and is shown as 28999, the last frame inside the loop.
  EXPECT_NE(info.find("Start : 19000"), std::string::npos) << info;
  EXPECT_NE(info.find("End : 28999"), std::string::npos) << info;

  // Silence removed inside: the loop would point at other audio, so only the
  // root stays.
  auto cut = trim({{"sample_path", looped.string()}, {"trim_anywhere", true}, {"output_suffix", "cut"}});
  ASSERT_EQ(cut.status, 200) << cut.body;
  const std::string cut_info = run("sndfile-info " + q(cut.body["processed_path"].get<std::string>()));
  EXPECT_NE(cut_info.find("Midi Note    : 64"), std::string::npos) << cut_info;
  // The root note and the loop are kept independently: the note above must still be there while
  // the loop count is zero.
  EXPECT_NE(cut_info.find("Loop Count   : 0"), std::string::npos) << cut_info;
}

TEST_F(SmartTrim, PathRefusalsPassAndUnreadableFilesFail) {
  const fs::path outside = server.root() / "outside.wav";
  // This is real audio, so only its place can be the reason for the refusal.
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(outside) + " synth 0.1 sine 440");
  auto refused = trim({{"sample_path", outside.string()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Path is outside allowed directories.");
  const fs::path junk = dir() / "junk.wav";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // server reads the complete text.
  std::ofstream(junk) << "RIFF....WAVEjunk";
  const auto before = test::file_names_in(dir());
  // A malformed file is the request's, whatever the library's words.
  auto broken = trim({{"sample_path", junk.string()}, {"copy_on_write", false}});
  EXPECT_EQ(broken.status, 400);
  // The request asked for an edit in place, so the source must keep its bytes after the failure,
  // and no temporary file may stay beside it.
  EXPECT_EQ(read_file(junk), "RIFF....WAVEjunk");
  EXPECT_EQ(test::file_names_in(dir()), before);
}

}  // namespace
}  // namespace qm::api
