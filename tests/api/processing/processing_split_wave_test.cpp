// Slice detection and cutting on signals made in memory, and
// POST /api/process/split-wave over HTTP on recordings made by sox.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "api/processing/split_wave.hpp"
#include "model/audio_io.hpp"
#include "processing_support.hpp"
#include "tests/common/file_size_limit.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;
using test::soxi;

constexpr int SR = 48000;

// Notes of `note_s` seconds (a 440 Hz sine at 0.5) after gaps of `gap_s`,
// `count` times, then `end_gap_s` of silence; one row per channel.
AudioBuffer<double> notes(int count, double note_s, double gap_s, double end_gap_s, int channels = 1,
                          double offset = 0.0) {
  std::vector<double> x;
  for (int k = 0; k < count; ++k) {
    x.resize(x.size() + static_cast<std::size_t>(gap_s * SR), 0.0);
    for (int i = 0; i < static_cast<int>(note_s * SR); ++i)
      x.push_back(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / SR));
  }
  x.resize(x.size() + static_cast<std::size_t>(end_gap_s * SR), 0.0);
  AudioBuffer<double> b(static_cast<std::size_t>(channels), x.size());
  for (int c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < x.size(); ++i) b.at(static_cast<std::size_t>(c), i) = x[i] + offset;
  return b;
}

TEST(SplitWave, SlidingEnvelopeEqualsTheDirectSum) {
  std::mt19937 gen(5);
  std::normal_distribution<double> dist(0.0, 0.3);
  std::vector<double> x(20000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 9000 ? dist(gen) : (i < 15000 ? 0.0 : 1e-4 * dist(gen));
  for (std::int64_t win : {std::int64_t{336}, std::int64_t{1}, std::int64_t{7}}) {
    const auto fast = split_envelope(x, win), slow = split_envelope_direct(x, win);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
      ASSERT_NEAR(fast[i], slow[i], 1e-12 * std::max(slow[i], 1e-300) + (slow[i] == 0.0 ? 1e-300 : 0.0))
          << win << " at " << i;
  }
  // Shorter than a window: one value per window position.
  const std::vector<double> few(100, 0.5);
  EXPECT_EQ(split_envelope(few, 336), split_envelope_direct(few, 336));
  EXPECT_EQ(split_envelope(few, 336).size(), 336u);
}

TEST(SplitWave, DetectionStateMachine) {
  struct Case {
    const char* what;
    std::vector<double> env;
    std::vector<std::pair<std::int64_t, std::int64_t>> events;
  };
  // trigger 0.5, release 0.2, runs of 3 loud and 2 quiet frames, events of 3.
  const std::vector<Case> cases = {
      {"one note", {0, 1, 1, 1, 1, 0.1, 0.1, 0}, {{1, 5}}},
      {"equal to the thresholds counts", {0, 0.5, 0.5, 0.5, 0.2, 0.2, 0}, {{1, 4}}},
      {"two loud frames are not enough", {1, 1, 0, 1, 1, 0, 0, 0}, {}},
      {"a quiet frame between loud ones resets the release", {1, 1, 1, 0.1, 1, 0.1, 0.1}, {{0, 5}}},
      {"still sounding at the end", {0, 0, 1, 1, 1, 1, 1}, {{2, 7}}},
      // The frame that closes a run is not counted again: the next loud run
      // starts counting on the frame after.
      {"back to back", {1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0}, {{0, 3}, {5, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_detect(c.env, static_cast<std::int64_t>(c.env.size()), 0.5, 0.2, 3, 2, 3), c.events);
  }
  // Events shorter than the minimum length are dropped, also at the end.
  EXPECT_TRUE(split_detect(std::vector<double>{1, 1, 1, 1, 0, 0, 1, 1, 1, 1}, 10, 0.5, 0.2, 3, 2, 5).empty());
}

TEST(SplitWave, ZeroCrossingSearch) {
  struct Case {
    const char* what;
    std::vector<double> mono;
    std::int64_t index, lo, hi, expected;
  };
  const std::vector<Case> cases = {
      {"nearest crossing, last frame before it", {1, 1, 1, -1, -1, -1, -1, 1}, 5, 0, 8, 2},
      {"tie goes to the earlier", {1, -1, -1, -1, -1, 1, 1}, 2, 0, 7, 0},
      {"-0.0 is negative", {0.5, -0.0, -0.2, -0.3}, 3, 0, 4, 0},
      {"0.0 is not", {-0.5, 0.0, 0.2, 0.3}, 3, 0, 4, 0},
      {"no crossing: the quietest, earliest of equals", {3, 2, 1, 1, 2, 3}, 5, 0, 6, 2},
      {"frame e itself is not examined", {1, 1, 1, -1}, 0, 0, 4, 0},
      {"one frame to look at", {1, -1, 1, -1, 1, -1}, 7, 3, 5, 3},
      {"empty window: clamped", {1, -1, 1, -1, 1, -1}, 7, 3, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_zero_cross(c.mono, c.index, c.lo, c.hi), c.expected);
  }
  // Never more than 512 frames from the cut point.
  std::vector<double> far(3000, 1.0);
  far[2000] = -1.0;
  EXPECT_EQ(split_zero_cross(far, 1000, 0, 3000), 488) << "no crossing within reach: the first quietest";
}

// A trigger below every frame makes the whole recording one sound: the
// slices it gives, zero crossings sought or not, stay inside the recording
// and none is empty (a last one began where the recording ends and was read
// a frame past it).
TEST(SplitWave, SlicesOfATriggerBelowEveryFrameStayInsideTheRecording) {
  const AudioBuffer<double> tone = notes(1, 0.3, 0.0, 0.0);
  for (const bool zero_crossing : {true, false}) {
    SCOPED_TRACE(zero_crossing ? "zero crossings" : "plain");
    SplitSettings low;
    low.find_zero_crossing = zero_crossing;
    low.trigger_db = -9.2e18;
    low.release_db = -1.0;
    low.min_trigger_ms = 0.5;
    low.min_release_ms = 0.5;
    low.min_sample_length_ms = -1e308;
    low.keep_post_release = false;
    for (const Slice& s : split_find_slices(tone, SR, low)) {
      EXPECT_LT(s.start, s.end);
      EXPECT_LE(s.end, static_cast<std::int64_t>(tone.frames()));
    }
  }
}

TEST(SplitWave, FadesAndTheirLengths) {
  AudioBuffer<double> flat(2, 1000, 1.0);
  const AudioBuffer<double> faded = split_apply_fades(flat, SR, 1.0, 8.0);
  EXPECT_EQ(faded.at(0, 0), 0.0);
  EXPECT_EQ(faded.at(1, 47), 1.0) << "48 frames of fade-in";
  EXPECT_LT(faded.at(1, 46), 1.0);
  EXPECT_EQ(faded.at(0, 1000 - 384), 1.0) << "384 frames of fade-out";
  EXPECT_NEAR(faded.at(0, 999), 0.0, 1e-15);
  EXPECT_EQ(flat.at(0, 0), 1.0) << "the input is not changed";
  // Longer than the slice: shortened, both fades multiply.
  const AudioBuffer<double> tiny = split_apply_fades(AudioBuffer<double>(1, 10, 1.0), SR, 100.0, 100.0);
  EXPECT_EQ(tiny.at(0, 0), 0.0);
  EXPECT_NEAR(tiny.at(0, 5), std::sin(std::numbers::pi / 2.0 * 5 / 9) * std::cos(std::numbers::pi / 2.0 * 5 / 9),
              1e-15);
  // One frame is no fade.
  EXPECT_EQ(split_apply_fades(AudioBuffer<double>(1, 10, 1.0), 1000, 1.0, 1.0).at(0, 0), 1.0);
}

TEST(SplitWave, SlicesOfRecordings) {
  SplitSettings plain;
  plain.find_zero_crossing = false;
  const AudioBuffer<double> five = notes(5, 0.3, 0.5, 0.5);
  const std::vector<Slice> slices = split_find_slices(five, SR, plain);
  ASSERT_EQ(slices.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    const std::int64_t onset = static_cast<std::int64_t>((0.5 + 0.8 * k) * SR);
    // The 7 ms envelope reaches the trigger up to half a window early; the
    // pre-roll is 288 frames before that.
    EXPECT_LE(slices[k].start, onset - 288);
    EXPECT_GE(slices[k].start, onset - 288 - 168);
    EXPECT_NEAR(slices[k].peak, 0.5, 1e-3);
  }
  // With the default tail the slice runs 4800 frames past the release.
  const std::int64_t release_end = static_cast<std::int64_t>(0.8 * SR);
  EXPECT_NEAR(static_cast<double>(slices[0].end), release_end + 4800, 200);
  SplitSettings no_tail = plain;
  no_tail.keep_post_release = false;
  EXPECT_NEAR(static_cast<double>(split_find_slices(five, SR, no_tail)[0].end), release_end, 200);

  // A DC offset changes nothing; a constant recording has no slices.
  const std::vector<Slice> shifted = split_find_slices(notes(5, 0.3, 0.5, 0.5, 2, 0.2), SR, plain);
  ASSERT_EQ(shifted.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(shifted[k].start, slices[k].start);
    EXPECT_EQ(shifted[k].end, slices[k].end);
  }
  EXPECT_TRUE(split_find_slices(AudioBuffer<double>(2, 48000, 0.7), SR, plain).empty());
  // Clicks shorter than the trigger run find nothing.
  AudioBuffer<double> clicks(1, 48000, 0.0);
  for (std::size_t at : {10000u, 20000u, 30000u}) clicks.at(0, at) = 1.0;
  EXPECT_TRUE(split_find_slices(clicks, SR, plain).empty());
  // A note cut short by the end closes at the last frame.
  const AudioBuffer<double> cut = notes(1, 0.3, 0.5, 0.0);
  const std::vector<Slice> last = split_find_slices(cut, SR, plain);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].end, static_cast<std::int64_t>(cut.frames()));

  // Snapped cut points land on sign changes and never overlap.
  const std::vector<Slice> snapped = split_find_slices(five, SR, SplitSettings{});
  ASSERT_EQ(snapped.size(), 5u);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_GE(snapped[k].start, snapped[k - 1].end);
}

fs::path make_recording(const fs::path& path, const std::string& format = "-b 16") {
  const fs::path part = path.parent_path() / "part.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(part) + " synth 0.3 sine 440 vol 0.5 pad 0.5 0");
  run("sox -D " + q(part) + " " + q(part) + " " + q(part) + " " + q(part) + " " + q(part) + " -c 2 " + format + " " +
      q(path) + " pad 0 0.5");
  fs::remove(part);
  return path;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SplitWaveRoute, WritesOneFadedWavPerNote) {
  ProcessingServer server;
  const fs::path rec = make_recording(server.work() / "Rec.wav");
  auto preview = server.post("/api/process/split-wave", {{"sample_path", rec.string()}, {"preview_only", true}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body["count"], 5);
  EXPECT_TRUE(preview.body["slices"][0]["file_path"].is_null());
  EXPECT_TRUE(preview.body["slices"][0]["region"].is_null());
  EXPECT_FALSE(fs::exists(server.work() / "Slices")) << "a preview writes nothing";

  auto reply = server.post("/api/process/split-wave", {{"sample_path", rec.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.body["count"], 5);
  auto [source, rate] = model::load_audio_as_channel_first(rec);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const Json& s = reply.body["slices"][k];
    const std::string name = "Rec " + std::to_string(k + 1) + ".wav";
    const fs::path file = server.work() / "Slices" / name;
    EXPECT_EQ(s["name"], name);
    EXPECT_EQ(s["file_path"], file.string());
    EXPECT_EQ(s["rootKey"], 60 + k);
    const std::int64_t start = s["start_sample"], end = s["end_sample"];
    EXPECT_EQ(s["duration_ms"].get<double>(), static_cast<double>(end - start) / 48.0);
    EXPECT_EQ(s["region"], (Json{{"sample", name},
                                 {"absolute_path", file.string()},
                                 {"samplePath", file.string()},
                                 {"lokey", 60 + k},
                                 {"hikey", 60 + k},
                                 {"pitch_keycenter", 60 + k},
                                 {"lovel", 1},
                                 {"hivel", 127},
                                 {"seq_position", 1},
                                 {"seq_length", 1},
                                 {"source", "split-wave"},
                                 {"parent_sample_path", rec.string()},
                                 {"start", 0},
                                 {"end", end - start}}));
    EXPECT_EQ(soxi(file, "-s"), std::to_string(end - start));
    EXPECT_EQ(soxi(file, "-b"), "16");
    EXPECT_EQ(soxi(file, "-c"), "2");
    // Silent at the first frame; between the fades the recording's frames.
    auto [slice, slice_rate] = model::load_audio_as_channel_first(file);
    EXPECT_EQ(slice.at(0, 0), 0.0);
    for (std::int64_t i = 48; i < end - start - 384; i += 97)
      ASSERT_EQ(slice.at(1, static_cast<std::size_t>(i)), source.at(1, static_cast<std::size_t>(start + i))) << i;
  }
  EXPECT_NEAR(reply.body["slices"][0]["peak_db"].get<double>(), -6.02, 0.01);

  // A second run claims new names; the records keep the planned ones.
  auto again = server.post("/api/process/split-wave",
                           {{"sample_path", rec.string()}, {"create_regions", false}, {"start_note", 126}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["slices"][0]["name"], "Rec 1.wav");
  EXPECT_EQ(again.body["slices"][0]["file_path"], (server.work() / "Slices" / "Rec 1_2.wav").string());
  EXPECT_TRUE(again.body["slices"][2]["region"].is_null());
  EXPECT_EQ(names_in(server.work() / "Slices").size(), 10u);
}

TEST(SplitWaveRoute, EncodingsEmptyResultsAndFailures) {
  ProcessingServer server;
  struct Encoding {
    const char* file;
    const char* sox_format;
    const char* bits;
    const char* encoding;
  };
  for (const Encoding& e : std::vector<Encoding>{{"rec24.aiff", "-b 24", "24", "Signed Integer PCM"},
                                                 {"recf.wav", "-e floating-point -b 32", "32", "Floating Point PCM"}}) {
    SCOPED_TRACE(e.file);
    const fs::path rec = make_recording(server.work() / e.file, e.sox_format);
    auto reply = server.post("/api/process/split-wave", {{"sample_path", rec.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const fs::path first = reply.body["slices"][0]["file_path"].get<std::string>();
    EXPECT_EQ(first.extension(), ".wav");
    // soxi may warn first about the float header; the answer is the last line.
    auto answer = [&](const char* flag) {
      const std::string out = soxi(first, flag);
      return out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
    };
    EXPECT_EQ(answer("-t"), "wav");
    EXPECT_EQ(answer("-b"), e.bits);
    EXPECT_EQ(answer("-e"), e.encoding);
  }

  const fs::path quiet_dir = server.work() / "quiet";
  fs::create_directory(quiet_dir);
  const fs::path constant = quiet_dir / "dc.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(constant) + " synth 1 sine 0 vol 0.5 dcshift 0.3");
  auto none = server.post("/api/process/split-wave", {{"sample_path", constant.string()}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, (Json{{"slices", Json::array()}, {"count", 0}}));
  EXPECT_FALSE(fs::exists(quiet_dir / "Slices"));

  // A recording in a format WAV does not hold (Ogg Vorbis) is cut into
  // 24-bit WAV slices.
  const fs::path ogg_dir = server.work() / "ogg";
  fs::create_directory(ogg_dir);
  const fs::path ogg = make_recording(ogg_dir / "rec.ogg", "");
  auto from_ogg = server.post("/api/process/split-wave", {{"sample_path", ogg.string()}});
  ASSERT_EQ(from_ogg.status, 200) << from_ogg.body;
  ASSERT_EQ(names_in(ogg_dir / "Slices").size(), 5u);
  EXPECT_EQ(soxi(ogg_dir / "Slices" / "rec 1.wav", "-b"), "24");

  // A slice whose write fails half-way: no claimed name is left behind.
  const fs::path full_dir = server.work() / "full";
  fs::create_directory(full_dir);
  const fs::path big = make_recording(full_dir / "rec.wav");
  ProcessingServer::Reply failed;
  {
    qm::test::FileSizeLimit limit(2048);
    failed = server.post("/api/process/split-wave", {{"sample_path", big.string()}});
  }
  EXPECT_GE(failed.status, 400) << failed.body;
  EXPECT_EQ(names_in(full_dir / "Slices"), std::vector<std::string>{});

  auto missing = server.post("/api/process/split-wave", {{"sample_path", (server.work() / "nope.wav").string()}});
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace qm::api
