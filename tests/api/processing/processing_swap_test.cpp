// POST /api/process/swap-stereo-sides over HTTP on files made by sox: the
// channels of the outputs measured by sox, their formats by soxi.
#include <gtest/gtest.h>

#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;
using test::sox_peak;
using test::soxi;

// Left: a sine at `amp`; right: silence (further channels: silence too).
fs::path make_left_sine(const fs::path& path, int channels = 2, const std::string& format = "-b 16", double amp = 0.5) {
  // For four channels this builds "1 0 0 0": output 1 takes input channel 1, and each 0 makes a
  // silent output channel.
  std::string remix = "1";
  for (int c = 1; c < channels; ++c) remix += " 0";
  // The first sox makes one mono tone of 0.2 s, 8820 frames at 44100 Hz, and the second spreads it
  // over the channels. -D turns dither off in both; with dither the silent channels would hold
  // noise and the exact 0.0 peak check would fail.
  run("sox -D -n -r 44100 -c 1 " + format + " -t wav - synth 0.2 sine 440 vol " + std::to_string(amp) +
      " | sox -D - -c " + std::to_string(channels) + " " + format + " " + q(path) + " remix " + remix);
  return path;
}

// A missing folder gives an empty list, so a caller cannot tell it from an empty one. The names
// are sorted because directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// gtest builds the fixture anew for each test, so each one starts with its own server and
// numbering of outputs starts again at 01.
class SwapStereo : public ::testing::Test {
 protected:
  ProcessingServer server;
  fs::path samples() const { return server.work() / "Samples"; }
  // The outputs go to the "Samples" folder under output_dir, which is why samples() is derived
  // from the same work folder.
  ProcessingServer::Reply swap(const std::vector<std::string>& paths) const {
    return server.post("/api/process/swap-stereo-sides", {{"output_dir", server.work().string()}, {"paths", paths}});
  }
};

TEST_F(SwapStereo, SwapsStereoFilesAndSkipsTheRest) {
  const fs::path src = server.work() / "src";
  fs::create_directories(src);
  const fs::path wav = make_left_sine(src / "Pad (Wide) L+R.WAV");
  const fs::path aiff = make_left_sine(src / "keys.AIFF", 2, "-b 24");
  const fs::path mono = make_left_sine(src / "mono.wav", 1);
  const fs::path quad = make_left_sine(src / "quad.wav", 4);
  const fs::path punct = make_left_sine(src / "(!).wav");
  const fs::path nfd = make_left_sine(src / "Cafe\xcc\x81.wav");  // "e" + combining acute
  // Files to skip are mixed in between stereo ones and wav is listed twice, so the checks below
  // also show that both result lists follow the order of the request.
  auto reply =
      swap({mono.string(), wav.string(), quad.string(), aiff.string(), wav.string(), punct.string(), nfd.string()});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["skipped"], (Json::array({{{"path", mono.string()}, {"reason", "not stereo"}},
                                                 {{"path", quad.string()}, {"reason", "not stereo"}}})));
  const Json& swapped = reply.body["swapped"];
  ASSERT_EQ(swapped.size(), 4u) << "the repeated text is swapped once";
  // Each run of other characters becomes one underscore: " (" , ") " and "+" in "Pad (Wide) L+R"
  // give "Pad_Wide_L_R". The ".WAV" ending comes out in lower case.
  const fs::path out = samples() / "Pad_Wide_L_R__swapLR__01.wav";
  EXPECT_EQ(swapped[0], (Json{{"source_path", wav.string()},
                              {"file_path", out.string()},
                              {"name", out.filename().string()},
                              {"sample_rate", 44100},
                              {"channels", 2},
                              {"output_frames", 8820}}));
  EXPECT_EQ(swapped[1]["name"], "keys__swapLR__01.aiff");
  // The stem "(!)" has no word character to keep, so the name falls back to "wave".
  EXPECT_EQ(swapped[2]["name"], "wave__swapLR__01.wav");
  EXPECT_EQ(swapped[3]["name"], "Cafe__swapLR__01.wav") << "a combining mark is no word character";

  // The sine moved to the right; the left is silent; the encoding is kept.
  for (const fs::path& f : {out, samples() / "keys__swapLR__01.aiff"}) {
    SCOPED_TRACE(f.filename().string());
    // Exact zero is right here, since a swap only moves samples and the source channel was digital
    // silence. The peak of the sine needs a tolerance because samples seldom land on its crest.
    EXPECT_EQ(sox_peak(f, 1), 0.0);
    EXPECT_NEAR(sox_peak(f, 2), 0.5, 1e-3);
  }
  EXPECT_EQ(soxi(out, "-b"), "16");
  EXPECT_EQ(soxi(samples() / "keys__swapLR__01.aiff", "-b"), "24");
  EXPECT_EQ(soxi(samples() / "keys__swapLR__01.aiff", "-t"), "aiff");
  EXPECT_NEAR(sox_peak(wav, 1), 0.5, 1e-3) << "the source is untouched";

  // The same file under another text is a second output.
  const std::string other = (src / "." / wav.filename()).string();
  // Repeats are found by comparing the text of the paths, so "src/./Pad..." counts as new here and
  // its output takes the next free number, 02.
  auto again = swap({other});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["swapped"][0]["name"], "Pad_Wide_L_R__swapLR__02.wav");
}

TEST_F(SwapStereo, AFailureLeavesNoOutput) {
  const fs::path a = make_left_sine(server.work() / "a.wav");
  const fs::path b = make_left_sine(server.work() / "b.wav");
  const fs::path broken = server.work() / "c.wav";
  // The text starts like a WAV header but holds no format or data. Listed last, it fails after two
  // good files, whose outputs must not stay behind.
  run("printf 'RIFF....WAVEjunk' > " + q(broken));
  // A file that is no audio is the request's.
  auto unreadable = swap({a.string(), b.string(), broken.string()});
  EXPECT_EQ(unreadable.status, 400);
  // rfind with position 0 can match only at the start, so this is a "starts with" check; the rest
  // of the message is left open.
  EXPECT_EQ(unreadable.body["detail"].get<std::string>().rfind("Swap L/R failed: ", 0), 0u) << unreadable.body;
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});

  const fs::path outside = server.root() / "outside.wav";
  // The copy is valid audio, so its place outside the work folder is the one reason for refusing
  // it.
  fs::copy_file(a, outside);
  auto refused = swap({a.string(), outside.string()});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Path is outside allowed directories.");
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});

  fs::create_directory(server.work() / "kit");
  // The folder lies inside the allowed area, so it passes the path check and is answered as a
  // missing wave, 404 and not 400, with just its last name in the message.
  auto folder = swap({a.string(), (server.work() / "kit").string()});
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body["detail"], "Wave not found: kit");
  EXPECT_EQ(names_in(samples()), std::vector<std::string>{});
}

TEST_F(SwapStereo, AnEmptyListStillMakesTheSamplesFolder) {
  auto reply = swap({});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The whole body is compared, so both lists must be there as empty arrays, not left out or null.
  EXPECT_EQ(reply.body, (Json{{"status", "success"}, {"swapped", Json::array()}, {"skipped", Json::array()}}));
  EXPECT_TRUE(fs::is_directory(samples()));
}

}  // namespace
}  // namespace qm::api
