// POST /api/process/analyze-loudness over HTTP: figures against libebur128
// on files made by sox, keys, ranges and per-file errors.
#include <gtest/gtest.h>

#include <ebur128.h>

#include "model/audio_io.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;

// Two figures that need different settings for a mono file, so they cannot come from a single
// pass.
struct Reference {
  double integrated;
  double momentary_max;
};

// libebur128 read hop by hop at our window ends, a mono file as dual mono
// for the momentary figure.
Reference ebur128_of(const fs::path& file) {
  auto [audio, rate] = model::load_audio_as_channel_first(file);
  // Each call starts from a fresh state and feeds the whole file, so one setting cannot leak into
  // the other's figure.
  auto measure = [&, rate = rate](bool dual_mono) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(audio.channels()), static_cast<unsigned>(rate),
                                     EBUR128_MODE_M | EBUR128_MODE_I);
    // Dual mono counts the single channel twice, which raises the reading by about 3 dB. Files
    // with more channels are measured the same way in both passes.
    if (audio.channels() == 1 && dual_mono) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
    const std::vector<double> inter = audio.interleaved();
    // A hop is 10 ms and a window 400 ms: 441 and 17640 frames at 44100 Hz, 480 and 19200 at 48000
    // Hz.
    const std::size_t hop = static_cast<std::size_t>(rate / 100), window = static_cast<std::size_t>(rate * 2 / 5);
    double best = -HUGE_VAL;
    for (std::size_t at = 0; at < audio.frames(); at += hop) {
      // The last hop may be shorter than the others, so the file's tail is fed too.
      const std::size_t n = std::min(hop, audio.frames() - at);
      ebur128_add_frames_double(st, inter.data() + at * audio.channels(), n);
      double m = 0.0;
      // Nothing is read before a full window is in, which at 48 kHz is after 40 hops. In a file
      // shorter than 400 ms the best stays minus infinity.
      if (at + n >= window && ebur128_loudness_momentary(st, &m) == EBUR128_SUCCESS) best = std::max(best, m);
    }
    double integrated = 0.0;
    ebur128_loudness_global(st, &integrated);
    ebur128_destroy(&st);
    return Reference{integrated, best};
  };
  // The integrated figure comes from the plain pass and the momentary one from the dual mono pass.
  // Taking both from one pass would put a mono file's other figure about 3 dB off.
  return {measure(false).integrated, measure(true).momentary_max};
}

TEST(ProcessingLoudness, FiguresAgreeWithLibebur128) {
  ProcessingServer server;
  const fs::path mono = server.work() / "tone.wav";
  // The long fade makes the loudest 400 ms differ clearly from the whole, so mixing up the two
  // figures would show.
  run("sox -D -n -r 44100 -c 1 -b 24 " + q(mono) + " synth 3 sawtooth 110 vol 0.4 fade t 0.05 -0 1");
  const fs::path stereo = server.work() / "noise.aiff";
  // A second of silence at each end must be gated out of the integrated loudness, or the figure
  // would fall well below the reference.
  run("sox -D -n -r 48000 -c 2 -b 24 " + q(stereo) + " synth 3 pinknoise vol 0.3 pad 1 1");
  auto reply = server.post("/api/process/analyze-loudness", {{"paths", {mono.string(), stereo.string()}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (const fs::path& f : {mono, stereo}) {
    SCOPED_TRACE(f.filename().string());
    // Results are keyed by the path string exactly as it was sent.
    const Json& r = reply.body["results"][f.string()];
    const Reference ref = ebur128_of(f);
    EXPECT_NEAR(r["lufs"].get<double>(), ref.integrated, 0.1);
    EXPECT_NEAR(r["loudness_db"].get<double>(), ref.momentary_max, 0.1);
    EXPECT_EQ(r["loudness_method"], "momentary-max-400ms");
  }
}

// Six paths and three items give seven results: the tone is listed twice under one key, and the
// last item reuses the missing path's key.
TEST(ProcessingLoudness, KeysRangesAndErrors) {
  ProcessingServer server;
  const fs::path tone = server.work() / "t.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(tone) + " synth 1 sine 1000 vol 0.5");
  const fs::path outside = server.root() / "outside.wav";
  fs::copy_file(tone, outside);
  const fs::path folder = server.work() / "folder";
  fs::create_directory(folder);
  const std::string missing = (server.work() / "missing.wav").string();
  const std::string missing_outside = (server.root() / "nothing.wav").string();
  const Json body{{"paths",
                   {tone.string(), missing, outside.string(), missing_outside, folder.string(), tone.string()}},
                  {"items",
                   {{{"key", "head"}, {"path", tone.string()}, {"sample_start", 0}, {"sample_end", 24000}},
                    {{"key", "reversed"}, {"path", tone.string()}, {"sample_start", 1000}, {"sample_end", 500}},
                    {{"key", missing}, {"path", tone.string()}, {"sample_start", 100}}}}};
  auto reply = server.post("/api/process/analyze-loudness", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& results = reply.body["results"];
  std::vector<std::string> keys;
  for (auto it = results.begin(); it != results.end(); ++it) keys.push_back(it.key());
  // The order is checked too. Paths come before items, and a key that appears again keeps its
  // first place.
  EXPECT_EQ(keys, (std::vector<std::string>{tone.string(), missing, outside.string(), missing_outside, folder.string(),
                                            "head", "reversed"}));
  EXPECT_EQ(results[tone.string()]["frame_count"], 48000);
  // The item under the missing path's key replaced its error in place.
  EXPECT_EQ(results[missing]["frame_count"], 47900);
  EXPECT_EQ(results[outside.string()], (Json{{"error", "Path is outside allowed directories."}}));
  EXPECT_EQ(results[missing_outside], (Json{{"error", "Path is outside allowed directories."}}))
      << "outside the roots, existence is not told";
  ASSERT_TRUE(results[folder.string()].contains("error"));
  // The wording for a folder is left open. It only must not claim that nothing is there.
  EXPECT_NE(results[folder.string()]["error"], "file not found");
  EXPECT_EQ(results["head"]["frame_count"], 24000);
  // 24000 frames at 48000 Hz are half a second.
  EXPECT_EQ(results["head"]["duration_sec"], 0.5);
  // An end before the start makes an empty range and not an error: no frames, no integrated
  // loudness, and the peak at its floor of -120 dB.
  EXPECT_EQ(results["reversed"]["frame_count"], 0);
  EXPECT_TRUE(results["reversed"]["lufs"].is_null());
  EXPECT_EQ(results["reversed"]["peak_db"], -120.0);

  auto gone = server.post("/api/process/analyze-loudness", {{"paths", {missing}}});
  EXPECT_EQ(gone.body["results"][missing], (Json{{"error", "file not found"}}));
  // A body with neither paths nor items is valid and gives an empty object.
  auto none = server.post("/api/process/analyze-loudness", Json::object());
  EXPECT_EQ(none.body, (Json{{"results", Json::object()}}));
}

// A file holding a sample that is no number has no loudness: its result
// says so, where its figures read as silence; its clean twin is measured.
TEST(ProcessingLoudness, ASampleThatIsNoNumberIsNamedNotSilence) {
  ProcessingServer server;
  std::vector<std::string> paths;
  // The first value makes the clean twin. At frame 24000 the tone has run 441 * 24000 / 48000 =
  // 220.5 cycles and crosses zero, so writing 0.0 there leaves it practically as it was.
  for (const float bad : {0.0f, std::nanf(""), HUGE_VALF}) {
    const fs::path path = server.work() / ("take" + std::to_string(paths.size()) + ".wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    // Float samples are needed because integer PCM cannot hold NaN or infinity.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> data(48000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5f * std::sin(2.0f * 3.14159265f * 441.0f * i / 48000.0f);
    data[24000] = bad;
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
    // Closing completes the header and flushes the data, so it has to come before the server reads
    // the file.
    sf_close(f);
    paths.push_back(path.string());
  }
  auto reply = server.post("/api/process/analyze-loudness", {{"paths", paths}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& results = reply.body["results"];
  // A sine of half amplitude has an RMS level near -9 dB, so the bound is loose for the clean file
  // but out of reach for silence.
  EXPECT_GT(results[paths[0]]["loudness_db"].get<double>(), -20.0) << results;
  for (const std::string& spoiled : {paths[1], paths[2]}) {
    SCOPED_TRACE(spoiled);
    // The figure must be absent and not merely low, so that a client cannot take the spoiled file
    // for a quiet one.
    EXPECT_FALSE(results[spoiled].contains("loudness_db")) << results[spoiled];
    const std::string error = results[spoiled].value("error", std::string());
    // One bad sample in 48000 is enough, and the message gives the count as well as the file's
    // name.
    EXPECT_NE(error.find("1 sample(s) are not numbers (NaN or infinity)"), std::string::npos) << results[spoiled];
    EXPECT_NE(error.find(fs::path(spoiled).filename().string()), std::string::npos) << results[spoiled];
  }
}

}  // namespace
}  // namespace qm::api
