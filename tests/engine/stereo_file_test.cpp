// Stereo audio files: files made by sox decode at the engine rate with the
// frame counts sox's own very-high-quality conversion gives; written files
// read back with soxi and libsndfile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/stereo_file.hpp"

namespace qm::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks loading and saving of stereo audio against independent tools. A test has sox make a file
// in its own folder, passes it to the loader, and compares rate, frame count and peaks with what
// sox reports; saved files go the other way, through soxi and read_wav. Samples travel as
// interleaved left/right floats, so a frame count is half the vector's size. Refusals are checked
// by their exact error text and by what they leave untouched, in the caller's vector and on disk.
class StereoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("qm-engine-audio-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot end the test run.
    fs::remove_all(dir_, ec);
  }
  // Runs a shell command line (sox, soxi) and answers its standard output.
  static std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = ::pclose(pipe);
    // A command that exits with an error fails the test here, but its output is still returned and
    // the test goes on.
    EXPECT_EQ(status, 0) << command;
    return out;
  }
  // sox wants format options before the output path and effects after it, so sox_args carries
  // both, split at the first '|'. "-r 48000 -c 1 -b 16|synth 0.1 sine 440" puts the first part
  // ahead of the path and the synth part behind it. The '|' is required: without it the whole text
  // would land on both sides.
  std::string make(const std::string& name, const std::string& sox_args) {
    const std::string path = (dir_ / name).string();
    shell("sox -n " + sox_args.substr(0, sox_args.find('|')) + " '" + path + "' " +
          sox_args.substr(sox_args.find('|') + 1) + " 2>&1");
    return path;
  }
  long long sox_frames_at(const std::string& path, int rate) {
    // Raw mono 32-bit floats have no header and take four bytes a frame, so the byte count divided
    // by 4 is the frame count: 24000 frames arrive as 96000 bytes.
    const std::string out =
        shell("sox '" + path + "' -r " + std::to_string(rate) + " -t f32 -c 1 - rate -v 2>/dev/null | wc -c");
    return std::stoll(out) / 4;
  }
  fs::path dir_;
};

TEST_F(StereoFileTest, SoxFilesDecodeAtTheTargetRate) {
  struct Case {
    std::string name;
    std::string sox;  // "<format options>|<effects>"
    double source_rate;
    float left_peak, right_peak;
  };
  // Unequal left and right peaks, as in deep.aiff, would expose swapped channels. The 0.9 level on
  // channels three and four of quad.wav would push the peaks far past 0.1 and 0.2 if they were
  // mixed in.
  const Case cases[] = {
      {"mono.wav", "-r 44100 -c 1 -b 16|synth 0.5 sine 440 vol 0.5", 44100, 0.5f, 0.5f},  // both sides
      {"deep.aiff", "-r 48000 -c 2 -b 24|synth 0.5 sine 440 sine 880 remix 1v0.5 2v0.25", 48000, 0.5f, 0.25f},
      {"lossless.flac", "-r 44100 -c 2 -b 16|synth 0.3 sine 300 vol 0.4", 44100, 0.4f, 0.4f},
      {"high.caf", "-r 96000 -c 2 -b 24|synth 0.25 sine 1000 vol 0.3", 96000, 0.3f, 0.3f},
      // Four channels keep the first two.
      {"quad.wav", "-r 48000 -c 4 -b 16|synth 0.2 sine 440 sine 440 sine 440 sine 440 remix 1v0.1 2v0.2 3v0.9 4v0.9",
       48000, 0.1f, 0.2f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make(c.name, c.sox);
    std::vector<float> audio;
    std::string error;
    double source = 0;
    ASSERT_TRUE(load_stereo(path, 48000.0, audio, error, &source)) << error;
    // The reported source rate is the file's own, 44100 for mono.wav, even though the samples
    // arrive at 48000.
    EXPECT_EQ(source, c.source_rate);
    ASSERT_EQ(audio.size() % 2, 0u);
    const long long expected = sox_frames_at(path, 48000);
    // Resamplers may differ by a frame or so at the ends, so two frames of slack are allowed: half
    // a second of mono.wav should give about 24000.
    EXPECT_NEAR(static_cast<double>(audio.size() / 2), static_cast<double>(expected), 2.0);
    float lp = 0, rp = 0;
    for (std::size_t i = 0; i < audio.size(); i += 2) {
      lp = std::max(lp, std::fabs(audio[i]));
      rp = std::max(rp, std::fabs(audio[i + 1]));
    }
    EXPECT_NEAR(lp, c.left_peak, 0.02);
    EXPECT_NEAR(rp, c.right_peak, 0.02);
  }
}

TEST_F(StereoFileTest, RatesAndLengthsAreBounded) {
  const std::string path = make("short.wav", "-r 48000 -c 1 -b 16|synth 0.1 sine 440");
  // The two floats are a marker: finding them still there after a refusal shows the vector was not
  // cleared.
  std::vector<float> audio{1.0f, 2.0f};
  std::string error;
  // The first two rates lie just outside the accepted range of 8000 to 384000. NaN compares false
  // with everything, so a plain "below or above" test would let it through.
  for (double rate : {7999.0, 384001.0, std::nan(""), -48000.0}) {
    EXPECT_FALSE(load_stereo(path, rate, audio, error)) << rate;
    EXPECT_EQ(error, "Invalid target sample rate.");
    EXPECT_EQ(audio.size(), 2u);  // untouched before decoding starts
  }
  // Both ends of the range are themselves accepted: 0.1 s gives about 800 frames at 8000 and 38400
  // at 384000.
  for (double rate : {8000.0, 384000.0}) {
    ASSERT_TRUE(load_stereo(path, rate, audio, error)) << rate << ": " << error;
    EXPECT_NEAR(static_cast<double>(audio.size() / 2), rate * 0.1, 2.0) << rate;
  }
  // A 48 kHz file at 96 kHz: about twice the frames.
  double source = 0;
  ASSERT_TRUE(load_stereo(path, 96000.0, audio, error, &source)) << error;
  EXPECT_EQ(source, 48000.0);
  EXPECT_NEAR(static_cast<double>(audio.size() / 2), 9600.0, 2.0);
}

TEST_F(StereoFileTest, TheTenMinuteLimitHoldsAtTheTargetRate) {
  // Silence compresses well in FLAC: 601 s and 600 s at a low rate keep the
  // fixture small while the limit is the same rule.
  const std::string over = make("over.flac", "-r 8000 -c 1 -b 16|trim 0 601");
  const std::string exact = make("exact.flac", "-r 8000 -c 1 -b 16|trim 0 600");
  std::vector<float> audio;
  std::string error;
  EXPECT_FALSE(load_stereo(over, 8000.0, audio, error));
  EXPECT_EQ(error, "Audio file is too long for isolated QA.");
  ASSERT_TRUE(load_stereo(exact, 8000.0, audio, error)) << error;
  // Exactly 600 s is still allowed. The mono file comes back as two channels, so 4800000 frames
  // make 9600000 floats.
  EXPECT_EQ(audio.size(), 2u * 8000 * 600);
  // The same file is just as long at another target rate.
  EXPECT_FALSE(load_stereo(over, 16000.0, audio, error));
}

TEST_F(StereoFileTest, AFileThatHidesItsLengthStillMeetsTheLimit) {
  // FLAC written through a pipe carries no total length: only the frames as
  // they arrive can show that it is too long.
  const std::string over = (dir_ / "unsized-over.flac").string();
  const std::string exact = (dir_ / "unsized-exact.flac").string();
  // sox cannot seek back in a pipe to fill in the length once it is known; cat keeps the output a
  // pipe instead of a file.
  shell("sox -n -r 8000 -c 1 -b 16 -t flac - trim 0 601 2>/dev/null | cat > '" + over + "'");
  shell("sox -n -r 8000 -c 1 -b 16 -t flac - trim 0 600 2>/dev/null | cat > '" + exact + "'");
  std::vector<float> audio;
  std::string error;
  EXPECT_FALSE(load_stereo(over, 8000.0, audio, error));
  EXPECT_EQ(error, "Audio file is too long for isolated QA.");
  // Frames decoded before the limit was reached are not handed back.
  EXPECT_TRUE(audio.empty());
  ASSERT_TRUE(load_stereo(exact, 8000.0, audio, error)) << error;
  EXPECT_EQ(audio.size(), 2u * 8000 * 600);
}

TEST_F(StereoFileTest, UnreadableInputsFailWithTheirSentence) {
  // The name promises audio but the content is text, so opening has to fail on what the file
  // holds.
  std::ofstream(dir_ / "text.wav") << "this is not audio";
  // Trimming to nothing leaves a valid header with no frames: the file opens, and the failure
  // comes later, with its own sentence.
  const std::string empty_wav = make("empty.wav", "-r 48000 -c 2 -b 16|trim 0 0");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "Cannot create audio file URL."},
      {(dir_ / "missing.wav").string(), "Cannot open audio file."},
      {(dir_ / "text.wav").string(), "Cannot open audio file."},
      {dir_.string(), "Cannot open audio file."},
      {empty_wav, "Audio file has no decoded frames."},
  };
  for (const auto& c : cases) {
    std::vector<float> audio;
    std::string error;
    EXPECT_FALSE(load_stereo(c.path, 48000.0, audio, error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  // Starts at a value the loader should not leave, so the 1.0 below shows that the ratio is set on
  // failure too.
  double ratio = 0.0;
  std::vector<float> audio;
  std::string error;
  EXPECT_FALSE(load_stereo_for_voice((dir_ / "missing.wav").string(), 48000.0, audio, error, ratio));
  EXPECT_EQ(ratio, 1.0);
}

TEST_F(StereoFileTest, VoiceLoadsArriveAtTheRequestedRate) {
  const std::string path = make("voice.wav", "-r 44100 -c 1 -b 16|synth 0.5 sine 220");
  std::vector<float> audio;
  std::string error;
  double ratio = 0.0;
  ASSERT_TRUE(load_stereo_for_voice(path, 48000.0, audio, error, ratio)) << error;
  // The file is at 44100, yet the ratio is 1: the samples themselves were converted, 22050 frames
  // becoming about 24000, so no rate change is left for playback.
  EXPECT_EQ(ratio, 1.0);
  EXPECT_NEAR(static_cast<double>(audio.size() / 2), 24000.0, 2.0);
}

struct WavFacts {
  int rate = 0, channels = 0, format = 0;
  long long frames = 0;
  std::vector<int> samples;  // interleaved, 32-bit container of the 24-bit values
};

// A file that cannot be opened gives all-zero facts and no samples, so a comparison against a real
// rate or size then fails.
WavFacts read_wav(const std::string& path) {
  WavFacts facts;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return facts;
  facts.rate = info.samplerate;
  facts.channels = info.channels;
  facts.format = info.format;
  facts.frames = info.frames;
  facts.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  // Counts frames, not single values, hence the buffer of frames times channels. libsndfile puts a
  // 24-bit value in the top bits of the int, so callers shift right by 8 to get it back.
  sf_readf_int(f, facts.samples.data(), info.frames);
  sf_close(f);
  return facts;
}

TEST_F(StereoFileTest, WritesTwentyFourBitStereoThatSoxReads) {
  const std::string path = (dir_ / "out.wav").string();
  std::vector<float> audio(2 * 4800, 0.0f);
  audio[0] = 0.5f;
  audio[1] = -0.25f;
  std::string error;
  ASSERT_TRUE(save_stereo_24(path, 48000.0, 48000.0, audio, error)) << error;
  EXPECT_EQ(shell("soxi -r '" + path + "'"), "48000\n");
  EXPECT_EQ(shell("soxi -c '" + path + "'"), "2\n");
  EXPECT_EQ(shell("soxi -b '" + path + "'"), "24\n");
  EXPECT_EQ(shell("soxi -s '" + path + "'"), "4800\n");
  const auto facts = read_wav(path);
  EXPECT_EQ(facts.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // Full scale is 8388608, so 0.5 is stored as 4194304 and -0.25 as -2097152.
  EXPECT_EQ(facts.samples[0] >> 8, 4194304);
  EXPECT_EQ(facts.samples[1] >> 8, -2097152);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StereoFileTest, SamplesRoundToNearestAndClip) {
  const std::string path = (dir_ / "edges.wav").string();
  // One step of a 24-bit sample; multiples of it place inputs exactly on, or just beside, a
  // rounding boundary.
  const float lsb = 1.0f / 8388608.0f;
  const std::vector<float> audio = {1.0f, -1.0f, 2.0f,      -2.0f,      0.4f * lsb, 0.6f * lsb,  -0.6f * lsb,
                                    0.0f, -0.0f, 0.999999f, 1.5f * lsb, 2.5f * lsb, -1.5f * lsb, -2.5f * lsb};
  std::string error;
  ASSERT_TRUE(save_stereo_24(path, 48000.0, 48000.0, audio, error)) << error;
  const auto facts = read_wav(path);
  std::vector<int> values;
  for (int s : facts.samples) values.push_back(s >> 8);
  // The positive end is one step short of full scale, so 1.0 and 2.0 both give 8388607, while -1.0
  // fits exactly as -8388608.
  EXPECT_THAT(values, ::testing::ElementsAre(8388607, -8388608, 8388607, -8388608, 0, 1, -1, 0, 0,
                                             static_cast<int>(std::nearbyint(0.999999 * 8388608.0)),
                                             // halves go to the even neighbour
                                             2, 2, -2, -2));
  // A sample that is no number has no nearest value: the render is refused
  // whole, and the file written before stays as it was.
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    // A fresh copy each round keeps the count in the message at one bad sample.
    std::vector<float> spoiled = audio;
    spoiled[8] = bad;
    EXPECT_FALSE(save_stereo_24(path, 48000.0, 48000.0, spoiled, error));
    EXPECT_EQ(error, "The render holds 1 sample(s) that are not numbers (NaN or infinity); nothing was written.");
    EXPECT_EQ(read_wav(path).samples.size(), audio.size());
  }
}

TEST_F(StereoFileTest, WritingConvertsTheRateAndRefusesBadRequests) {
  const std::string path = (dir_ / "half.wav").string();
  // 9600 frames at 96000 last 0.1 s, which is 4800 frames at 48000. The file's rate comes before
  // the data's rate in the call.
  std::vector<float> audio(2 * 9600, 0.1f);
  std::string error;
  ASSERT_TRUE(save_stereo_24(path, 48000.0, 96000.0, audio, error)) << error;
  EXPECT_EQ(shell("soxi -r '" + path + "'"), "48000\n");
  EXPECT_NEAR(std::stod(shell("soxi -s '" + path + "'")), 4800.0, 2.0);

  const std::string none = (dir_ / "none.wav").string();
  // Empty audio is a valid request and gives a readable WAV with no frames.
  ASSERT_TRUE(save_stereo_24(none, 44100.0, 44100.0, {}, error)) << error;
  EXPECT_EQ(shell("soxi -s '" + none + "'"), "0\n");

  struct Case {
    std::string path;
    double file_rate, data_rate;
    std::size_t floats;
    std::string error;
  };
  // Each row spoils one thing in an otherwise good request. Three floats are not whole stereo
  // frames, and a missing folder is refused, not created.
  const Case cases[] = {
      {path, 48000.0, 48000.0, 3, "Invalid WAV write request."},
      {path, 7999.0, 48000.0, 2, "Invalid WAV write request."},
      {path, 48000.0, 7999.0, 2, "Invalid WAV write request."},
      {path, INFINITY, 48000.0, 2, "Invalid WAV write request."},
      {"", 48000.0, 48000.0, 2, "Cannot create output URL."},
      {(dir_ / "no-such-folder" / "x.wav").string(), 48000.0, 48000.0, 2, "Cannot create output WAV."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(save_stereo_24(c.path, c.file_rate, c.data_rate, std::vector<float>(c.floats, 0.0f), error));
    EXPECT_EQ(error, c.error) << c.path << " " << c.file_rate << " " << c.data_rate;
  }
  // A refused request leaves the earlier file as it was.
  EXPECT_EQ(shell("soxi -r '" + path + "'"), "48000\n");
}

TEST_F(StereoFileTest, AFailedWriteLeavesWhatWasThereAndNoDebris) {
  // The finished file cannot replace a folder of the same name: the write
  // fails at the last step, and the temporary goes with it.
  const fs::path target = dir_ / "taken.wav";
  // The entry inside makes the folder non-empty, and its survival shows that nothing under the
  // target was removed.
  fs::create_directories(target / "inside");
  std::string error;
  EXPECT_FALSE(save_stereo_24(target.string(), 48000.0, 48000.0, std::vector<float>(400, 0.5f), error));
  EXPECT_EQ(error, "WAV write failed.");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The iterator does not descend, so the one entry is the folder itself; a leftover temporary
  // file would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::audio
