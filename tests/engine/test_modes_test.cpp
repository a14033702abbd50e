// The engine program's diagnostic modes run as real processes: instrument
// blocks and release, retriggering, voice stealing, group-routed onsets, and
// (under a JACK server) the device modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_support.hpp"
#include "qm_engine_program.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::rt {
namespace {

using test::run_program;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Starts the engine program once per check and judges it from outside, by exit status, printed
// text and any file it writes. The engine helper builds the command line, SoxFile supplies input
// audio, and number_after picks measured values out of the output. The offline modes get the
// sample rate from this map, while the device modes are started without it and need a JACK server.
const std::map<std::string, std::string> AT_48K = {{"QM_TEST_RATE", "48000"}};

// Callers pass only the mode and its arguments; the program's path is put in front here. A
// caller's own env replaces the default map, so it must hold the rate itself if it wants one.
test::ProgramRun engine(std::vector<std::string> args, std::map<std::string, std::string> env = AT_48K) {
  args.insert(args.begin(), QM_ENGINE_PROGRAM);
  return run_program(args, env, 120);
}

// Reads the number straight after the first occurrence of key, stopping where the digits end. A
// missing key fails the test at once, so the -1 cannot slip through a "less than" check unnoticed.
double number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << key << " not in " << text;
    return -1;
  }
  return std::atof(text.c_str() + at + key.size());
}

// A sox-made file in a private temporary folder, removed with the object.
struct SoxFile {
  std::string path;
  // The effects follow the output path because sox reads its arguments in that order. Each word is
  // its own argument, so no shell quoting is involved.
  explicit SoxFile(const std::string& name, const std::vector<std::string>& effects) {
    path = "/tmp/qm-engine-modes-" + std::to_string(::getpid()) + "-" + name;
    std::vector<std::string> args{"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", path};
    args.insert(args.end(), effects.begin(), effects.end());
    EXPECT_EQ(run_program(args).status, 0);
  }
  ~SoxFile() { ::unlink(path.c_str()); }
};

TEST(EngineModesTest, InstrumentThroughTheEngineAndItsRelease) {
  auto run = engine({"--instrument-engine-test", QM_TEST_SYNTH_BUNDLE});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NEAR(number_after(run.out, "peak="), 0.394, 0.002);
  EXPECT_THAT(run.out, HasSubstr(" processErrors=0\n"));

  for (const char* word : {"panic", "noteoff"}) {
    SCOPED_TRACE(word);
    run = engine({"--instrument-release-test", QM_TEST_SYNTH_BUNDLE, word});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(std::string("mode=") + word + " "));
    EXPECT_NEAR(number_after(run.out, "heldPeak="), 0.394, 0.002);
    // The note was held at a peak near 0.394, so this bound requires the sound to have really died
    // away.
    EXPECT_LT(number_after(run.out, "tailPeak="), 0.0001);
  }
  // With no word given, the mode falls back to noteoff.
  run = engine({"--instrument-release-test", QM_TEST_SYNTH_BUNDLE});
  EXPECT_THAT(run.out, HasSubstr("mode=noteoff "));

  // An effect bundle is no instrument: the run fails and prints no result line.
  run = engine({"--instrument-engine-test", QM_TEST_FX_BUNDLE});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

TEST(EngineModesTest, RetriggerAndStealHaveNoCuts) {
  auto run = engine({"--retrigger-test", "none"});
  EXPECT_EQ(run.status, 0) << run.err;
  // MatchesRegex must match the whole output, so an extra or missing line fails as well.
  EXPECT_THAT(run.out, MatchesRegex("energy=[0-9.e+]+ peak=[0-9.]+ firstSoundBlock=1 skip=6 errors=0\n"
                                    "DRY notes=[0-9]+ max one-sample step=[0-9.e-]+ steps>0.05=0  CLEAN\n"));
  // 4 s at 48000 are 1500 blocks of 128 frames; notes at blocks 0, 33 and so on up to 1485 make
  // 46.
  EXPECT_EQ(number_after(run.out, "notes="), 46);  // every 33 blocks over 4 s

  // A gap in the notes, the effect in slot 0, and the render written out.
  const std::string wav = "/tmp/qm-engine-modes-" + std::to_string(::getpid()) + "-retrigger.wav";
  auto env = AT_48K;
  env["QM_TEST_GAP_AT"] = "1";
  env["QM_TEST_GAP_LEN"] = "0.5";
  env["QM_TEST_SECONDS"] = "2";
  env["QM_TEST_OUT"] = wav;
  run = engine({"--retrigger-test", QM_TEST_FX_BUNDLE}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("after a 0.5 s gap: sound resumed 1 blocks after the first note"));
  EXPECT_THAT(run.out, HasSubstr("WET notes="));
  // The closing zero-frame block is no process error of the effect.
  EXPECT_THAT(run.out, HasSubstr(" errors=0\n"));
  const auto info = run_program({"/usr/bin/soxi", "-s", wav});
  ::unlink(wav.c_str());
  // Evaluated left to right in integers: 96000 / 128 is 750 whole blocks, times 128 is 96000
  // frames.
  EXPECT_EQ(std::atol(info.out.c_str()), 2 * 48000 / 128 * 128);

  // 96 voices on a pool of 64 force at least 32 of them to take over a voice already in use.
  run = engine({"--steal-test", "x"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("voices started=96 pool=64 "));
  EXPECT_THAT(run.out, HasSubstr("NO CUT STEPS\n"));
}

TEST(EngineModesTest, SplitTestAlignsTheDryVoiceWithTheWetGroup) {
  // Silence, then a square wave at half scale: a sharp onset after the attack.
  SoxFile file("split.wav", {"synth", "0.3", "square", "100", "vol", "0.5", "pad", "0.01"});
  // The 0.01 s pad is 480 frames at 48000, which is the onset expected below.
  auto run = engine({"--split-test", QM_TEST_FX_BUNDLE, file.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("ALL GROUPS   wet voice   : onset=480 frames (10 ms), chainLatency=0\n"));
  EXPECT_THAT(run.out, HasSubstr("dry-vs-wet offset: 0 frames (0 ms)  ALIGNED\n"));

  // No effects at all; a bundle that fails in every run.
  run = engine({"--split-test", ",", file.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("ALIGNED"));
  // The bundles are a comma-separated list, and one that cannot load fails the whole run, with
  // nothing on standard output.
  run = engine({"--split-test", std::string(QM_TEST_FX_BUNDLE) + ",/no/such.vst3", file.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("load failed: "));
}

TEST(EngineModesTest, DeviceModesUnderJack) {
  REQUIRE_JACK();
  auto run = engine({"--tone-test", QM_TEST_FX_BUNDLE}, {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("PortAudio output started at sampleRate=48000; playing buffered test tone"));
  EXPECT_GT(number_after(run.out, "callbacks="), 0);
  EXPECT_THAT(run.out, HasSubstr(" errors=0 blockFrames=128 buffers=2 channels=1,1\n"));

  run = engine({"--hotswap-test", QM_TEST_FX_BUNDLE}, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("; device NEVER STOPPED; underruns=0 errors=0\n"));

  SoxFile file("wav-test.wav", {"synth", "0.5", "sine", "330", "vol", "0.3"});
  run = engine({"--wav-test", QM_TEST_FX_BUNDLE, file.path}, {});
  EXPECT_EQ(run.status, 0) << run.err;
  // Half a second at 48000 is 24000 frames.
  EXPECT_THAT(run.out, HasSubstr("WAV test started: frames=24000 sampleRate=48000\n"));
  EXPECT_THAT(run.out, HasSubstr(" errors=0\n"));
}

}  // namespace
}  // namespace qm::rt
