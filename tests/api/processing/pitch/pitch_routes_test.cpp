// POST /api/audio/detect-root-key and /api/audio/measure-fine-tune over HTTP
// on sample files made by sox inside an allowed folder.
#include <gtest/gtest.h>

#include <cmath>

#include "api/processing/pitch_routes.hpp"
#include "../processing_support.hpp"
#include "common/text.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;

// Equal temperament with note 69 at 440 Hz. The note may be fractional, and a hundredth of it is
// one cent: 57.15 is 15 cents above note 57 (220 Hz), about 221.9 Hz.
double midi_hz(double m) { return 440.0 * std::pow(2.0, (m - 69.0) / 12.0); }

// Writes 1.2 seconds at 44100 Hz, so 52920 frames. The sample ranges and loop points in the tests
// below have to stay under that count.
fs::path make_tone(const fs::path& path, double freq, int channels = 1) {
  char f[32];
  // Six decimals keep the rounding of the frequency far below a cent, so the detune the tests
  // expect comes from the note number alone.
  std::snprintf(f, sizeof f, "%.6f", freq);
  run("sox -D -R -n -r 44100 -c " + std::to_string(channels) + " -b 24 " + q(path) + " synth 1.2 sawtooth " + f +
      " vol 0.5");
  return path;
}

class PitchRoutes : public ::testing::Test {
 protected:
  // gtest calls this once, before the first fixture object exists, so the routes are installed
  // before any server member is constructed.
  static void SetUpTestSuite() { install_pitch_routes(); }
  // gtest builds a new fixture for each test, so each one has its own server object.
  ProcessingServer server;
};

TEST_F(PitchRoutes, DetectsTheRootKeyOfAFile) {
  // 57.15 has to split into root key 57 and +15 cents. Two channels make the route cope with a
  // stereo file.
  const fs::path file = make_tone(server.work() / "a3.wav", midi_hz(57.15), 2);
  auto reply = server.post("/api/audio/detect-root-key", {{"samplePath", file.string()}, {"regionId", "r-7"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.body["success"].get<bool>());
  EXPECT_EQ(reply.body["rootKey"], 57);
  EXPECT_NEAR(reply.body["detuneCents"].get<double>(), 15.0, 3.0);
  // The last key of the object. This holds only while Json keeps insertion order: sorted by name,
  // "rootKey" and "success" would come after "regionId".
  EXPECT_EQ((--reply.body.end()).key(), "regionId");
  EXPECT_EQ(reply.body["regionId"], "r-7");

  // A range inside the file, "fast" quality, an unused current root key and
  // empty region id: still the same note, no regionId key.
  auto ranged = server.post("/api/audio/detect-root-key", {{"samplePath", file.string()},
                                                           {"sampleStart", 4410},
                                                           {"sampleEnd", 44100},
                                                           {"quality", "fast"},
                                                           {"currentRootKey", 12},
                                                           {"regionId", ""}});
  // The range 4410 to 44100 leaves 0.9 seconds of the tone, and the false current key 12 must not
  // pull the answer away from 57.
  ASSERT_EQ(ranged.status, 200) << ranged.body;
  EXPECT_EQ(ranged.body["rootKey"], 57);
  EXPECT_FALSE(ranged.body.contains("regionId"));

  // A refusal is an answer too, with status 200 and the region id.
  auto refused =
      server.post("/api/audio/detect-root-key",
                  {{"samplePath", file.string()}, {"sampleStart", 1000}, {"sampleEnd", 1000}, {"regionId", "x"}});
  // Start equal to end is already an empty range. The caller has to read the reason, because the
  // status does not tell a refusal from a result.
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body["reason"], "Invalid sample range (start >= end)");
  EXPECT_EQ(refused.body["regionId"], "x");
}

TEST_F(PitchRoutes, MeasuresTheFineTuneOfAFile) {
  // Note 59.88 is 12 cents flat of key 60. The measured detune is therefore about -12, while
  // fineTune is the correction with the opposite sign, +12.
  const fs::path file = make_tone(server.work() / "c4.wav", midi_hz(60.0 - 0.12));
  auto reply = server.post("/api/audio/measure-fine-tune",
                           {{"samplePath", file.string()}, {"rootKey", 60}, {"loopStart", 20000}, {"regionId", "r1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(reply.body["success"].get<bool>()) << reply.body;
  EXPECT_NEAR(reply.body["detuneCents"].get<double>(), -12.0, 2.0);
  EXPECT_EQ(reply.body["fineTune"], 12);
  EXPECT_EQ(reply.body["report"]["analysisSource"], "sustain") << "half a loop is no loop";
  EXPECT_EQ(reply.body["regionId"], "r1");

  // With both ends given, and both inside the 52920 frames, the same file is measured over its
  // loop instead.
  auto looped = server.post("/api/audio/measure-fine-tune",
                            {{"samplePath", file.string()}, {"rootKey", 60}, {"loopStart", 20000}, {"loopEnd", 40000}});
  EXPECT_EQ(looped.body["report"]["analysisSource"], "loop");

  // 128 is one above the highest MIDI note, 127. It counts as having no root key and is answered
  // with status 200, unlike an absent or null rootKey, which gives 422 in the next test.
  auto no_key = server.post("/api/audio/measure-fine-tune",
                            {{"samplePath", file.string()}, {"rootKey", 128}, {"regionId", "r2"}});
  ASSERT_EQ(no_key.status, 200);
  EXPECT_EQ(no_key.body["reason"], "Region has no root key");
  EXPECT_EQ(no_key.body["regionId"], "r2");
}

TEST_F(PitchRoutes, ErrorsOfPathsFilesAndBodies) {
  const fs::path file = make_tone(server.work() / "t.wav", 220.0);
  struct Case {
    const char* what;
    const char* route;
    Json body;
    int status;
    std::string detail;  // empty: not compared
  };
  // A copy of a good file, one level above the work folder, so that only its place can be the
  // cause of the refusal.
  const fs::path outside = server.root() / "outside.wav";
  fs::copy_file(file, outside);
  const fs::path missing = server.work() / "gone.wav";
  // The folder ends in .wav so that its name cannot give it away.
  const fs::path folder = server.work() / "folder.wav";
  fs::create_directory(folder);
  const fs::path junk = server.work() / "junk.wav";
  // The file exists and has an audio name, so the request gets as far as the decoder, whose own
  // message ends the expected detail.
  run("printf 'not audio' > " + q(junk));
  const std::vector<Case> cases = {
      {"empty path", "/api/audio/detect-root-key", {{"samplePath", ""}}, 404, "Audio file not found: "},
      {"missing file",
       "/api/audio/measure-fine-tune",
       {{"samplePath", missing.string()}, {"rootKey", 60}},
       404,
       "Audio file not found: " + missing.string()},
      {"outside the allowed roots",
       "/api/audio/detect-root-key",
       {{"samplePath", outside.string()}},
       400,
       "Path is outside allowed directories."},
      {"a folder",
       "/api/audio/detect-root-key",
       {{"samplePath", folder.string()}},
       400,
       folder.string() + " is a folder, not a regular file."},
      {"not audio",
       "/api/audio/measure-fine-tune",
       {{"samplePath", junk.string()}, {"rootKey", 60}},
       400,
       "Failed to load audio: Error opening " + qm::quoted(junk.string()) + ": Format not recognised."},
      {"no samplePath", "/api/audio/detect-root-key", Json::object(), 422, ""},
      {"no rootKey", "/api/audio/measure-fine-tune", {{"samplePath", file.string()}}, 422, ""},
      {"null rootKey", "/api/audio/measure-fine-tune", {{"samplePath", file.string()}, {"rootKey", nullptr}}, 422, ""},
      {"text currentRootKey",
       "/api/audio/detect-root-key",
       {{"samplePath", file.string()}, {"currentRootKey", "C4"}},
       422,
       ""},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.what);
    auto reply = server.post(c.route, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.body["detail"], c.detail);
    }
    if (c.status == 500) {
      EXPECT_EQ(reply.body["detail"].get<std::string>().rfind("Failed to load audio: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qm::api
