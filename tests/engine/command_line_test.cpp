// The engine program run as a real process: probes, device modes, the
// self-test, output options and the usage text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/project_version.hpp"
#include "engine/command_line.hpp"
#include "engine_support.hpp"
#include "qm_engine_program.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::rt {
namespace {

using test::run_program;
using ::testing::HasSubstr;

// Runs the engine binary as a child process and compares its exit status, stdout and stderr with
// fixed text. The tests call engine(), which puts the program path before the arguments and hands
// the environment overrides to run_program. Status 0 goes with an answer on stdout, 1 with a
// chosen mode that could not deliver, and 64 with a command line that was refused. QM_TEST_RATE
// takes the place of the output device's rate, so the block, decode and failure tests can run
// without a device.
const std::string PROGRAM = QM_ENGINE_PROGRAM;
// The refusal rows compare stderr exactly, so the newline printed after the usage text is part of
// the expected string.
const std::string USAGE = std::string(USAGE_TEXT) + "\n";

// The arguments are taken by value, so inserting the program path leaves the caller's table as it
// was. For example {"--probe", "a.vst3"} runs as {PROGRAM, "--probe", "a.vst3"}.
test::ProgramRun engine(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), PROGRAM);
  return run_program(args, env);
}

TEST(CommandLineTest, ListClassesPrintsOneLinePerAudioClass) {
  const auto run = engine({"--list-classes", QM_TEST_MULTI_BUNDLE});
  EXPECT_EQ(run.status, 0) << run.err;
  // Each line holds the class id, the name and the subcategories, separated by tabs. The synth
  // comes first, an order that tests of the default class choice rely on.
  EXPECT_EQ(run.out, "51A1C0DE7E575A019A1B2C3D00000001\tQM Test Synth\tInstrument|Synth\n"
                     "51A1C0DE7E575A029A1B2C3D00000001\tQM Test FX\tFx|Delay\n");
  // Probes never start the audio layer, whose start-up would talk on stderr.
  EXPECT_EQ(run.err, "");
}

// stderr is matched as a substring, and an empty string is found in any text, so rows with an
// empty err fix only the status and stdout.
TEST(CommandLineTest, ProbesAnswerOnStdoutAndFailOnStderr) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a substring
  };
  const std::string nonaudio = QM_TEST_NONAUDIO_BUNDLE;
  // The two ids differ in a single digit (5A01 against 5A02), so a row that picked the wrong class
  // shows up in its name, subcategories or error.
  const std::string SYNTH_ID = "51A1C0DE7E575A019A1B2C3D00000001", FX_ID = "51A1C0DE7E575A029A1B2C3D00000001";
  // The wording depends on the mode: for the same non-audio bundle --subcategories adds the number
  // of classes, while --probe and --list-classes do not. --probe accepts the multi-class bundle as
  // a whole because one effect class is enough, but refuses it once the selector names the synth.
  const Case cases[] = {
      {{"--subcategories", QM_TEST_MULTI_BUNDLE}, 0, "Instrument|Synth\nFx|Delay\n", ""},
      {{"--probe", QM_TEST_FX_BUNDLE}, 0, "VST3 audio effect is loadable\n", ""},
      {{"--subcategories", nonaudio}, 1, "", "The VST3 bundle contains no audio-effect class (3 classes).\n"},
      {{"--list-classes", nonaudio}, 1, "", "The VST3 bundle contains no audio-effect class.\n"},
      {{"--probe", nonaudio}, 1, "", "The VST3 bundle contains no audio-effect class.\n"},
      {{"--list-classes", "/no/such/bundle.vst3"}, 1, "", "/no/such/bundle.vst3"},
      {{"--subcategories", QM_TEST_NOFACTORY_BUNDLE}, 1, "", "qm-test-nofactory"},
      // A class path names one class of the bundle in every mode.
      {{"--probe", std::string(QM_TEST_MULTI_BUNDLE) + "|class=" + FX_ID}, 0, "VST3 audio effect is loadable\n", ""},
      {{"--probe", std::string(QM_TEST_MULTI_BUNDLE) + "|class=" + SYNTH_ID},
       1,
       "",
       "The VST3 class QM Test Synth is an instrument, not an audio effect.\n"},
      {{"--probe", std::string(QM_TEST_MULTI_BUNDLE)}, 0, "VST3 audio effect is loadable\n", ""},
      {{"--probe", QM_TEST_SYNTH_BUNDLE},
       1,
       "",
       "The VST3 bundle contains only instrument classes, no audio-effect class.\n"},
      {{"--subcategories", std::string(QM_TEST_MULTI_BUNDLE) + "|class=" + FX_ID}, 0, "Fx|Delay\n", ""},
      {{"--list-classes", std::string(QM_TEST_MULTI_BUNDLE) + "|class=" + SYNTH_ID},
       0,
       SYNTH_ID + "\tQM Test Synth\tInstrument|Synth\n",
       ""},
      {{"--probe", std::string(QM_TEST_FX_BUNDLE) + "|class=" + SYNTH_ID},
       1,
       "",
       "The VST3 bundle has no audio class " + SYNTH_ID + ".\n"},
  };
  for (const auto& c : cases) {
    const auto run = engine(c.args);
    // The trace reads two arguments, so each row of this table needs a mode and a path.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// Wrong argument counts, unknown modes and bad option values end with 64. The rows with 0 and 1
// mark the other side of that border: there the line was accepted and the mode itself gave the
// status.
TEST(CommandLineTest, UsageAndRefusedOptionsExit64) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The ASIO rows hold for a build without ASIO support. The rate 7999 lies one below the lowest
  // accepted value, 8000. With "--rate abc --bogus x" the message is about the rate, so the first
  // bad option decides what is reported.
  const Case cases[] = {
      {{}, 64, "", USAGE},
      {{"--probe"}, 64, "", USAGE},
      {{"--probe", "a.vst3", "b.vst3"}, 64, "", USAGE},
      {{"--self-test", "extra"}, 64, "", USAGE},
      {{"--no-such-mode"}, 64, "", USAGE},
      {{"--list-asio-drivers", "x"}, 64, "", USAGE},
      {{"--output"}, 64, "", USAGE},  // last argument: not an option
      {{"--output", "CoreAudio:Built-in", "--device-rate"},
       64,
       "",
       "--output CoreAudio:Built-in: unknown backend, or this build has no ASIO support\n"},
      {{"--self-test", "--output", "asio"},
       64,
       "",
       "--output asio: unknown backend, or this build has no ASIO support\n"},
      {{"--asio-dll", "/x.dll", "--self-test"}, 64, "", "--asio-dll: this build has no ASIO support\n"},
      {{"--list-asio-drivers"}, 1, "(no ASIO drivers, or this build has no ASIO support)\n", ""},
      {{"--self-test"}, 0, "self-test passed\n", ""},
      {{"--instrument-release-test", "x.vst3", "loud"},
       1,
       "",
       "usage: --instrument-release-test <plugin> [noteoff|panic]\n"},
      {{"--service", "--rate"}, 64, "", "Usage: --service [--plugin path] [--sample path] [--rate hz]\n"},
      {{"--service", "--volume", "3"}, 64, "", "Usage: --service [--plugin path] [--sample path] [--rate hz]\n"},
      {{"--service", "--rate", "7999"}, 64, "", "--rate must be between 8000 and 384000\n"},
      {{"--service", "--rate", "abc", "--bogus", "x"}, 64, "", "--rate must be between 8000 and 384000\n"},
      {{"--split-test", "a.vst3", "/no/such/file.wav"}, 1, "", "Cannot open audio file.\n"},
  };
  for (const auto& c : cases) {
    const auto run = engine(c.args);
    // The arguments are joined in a loop because the first row has none, and indexing args[0]
    // would read past its end.
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // Here an empty err demands an empty stderr, unlike in the probe table. Only failures of a
    // mode that carry a message are matched loosely, which leaves room for other output around it.
    if (c.status == 64 || c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
}

// Help and the version answer on stdout with status 0; neither opens the
// audio layer, whose start-up would talk on stderr.
TEST(CommandLineTest, HelpAndVersionAnswerWithoutOpeningAnything) {
  // The help holds more than the usage text, among it the environment variable QM_TEST_RATE, so
  // stdout is searched and not compared whole.
  for (const char* flag : {"--help", "-h"}) {
    const auto run = engine({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_THAT(run.out, HasSubstr(USAGE_TEXT)) << flag;
    EXPECT_THAT(run.out, HasSubstr("QM_TEST_RATE")) << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
  const auto version = engine({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillmere-realtime-fx " + std::string(project_version()) + "\n");
  EXPECT_EQ(version.err, "");
  // Beside a mistyped word or a mode they are no question: the line is
  // refused with the usage, before the audio layer opens.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--verison", "--version"},
                                                                                    {"--version", "--bogus"},
                                                                                    {"--probe", "a.vst3", "--version"},
                                                                                    {"--bogus", "--help"}}) {
    const auto run = engine(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(USAGE_TEXT));
  }
}

TEST(CommandLineTest, InstantiateReportsTheDeviceRateOrTheTestRate) {
  REQUIRE_JACK();
  // Without an override the rate comes from the output device, so the expected 48000 needs a JACK
  // server running at that rate.
  auto run = engine({"--instantiate", QM_TEST_FX_BUNDLE});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Native stereo processor initialized at sampleRate=48000\n");
  // The variable wins over the device: the same command now reports 44100.
  run = engine({"--instantiate", QM_TEST_FX_BUNDLE}, {{"QM_TEST_RATE", "44100"}});
  EXPECT_EQ(run.out, "Native stereo processor initialized at sampleRate=44100\n");
  run = engine({"--device-rate"}, {{"QM_TEST_RATE", "96000"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "PortAudio default output sampleRate=96000\n");
  run = engine({"--device-rate"}, {{"QM_TEST_RATE", "7000"}});  // out of range: the device's rate
  EXPECT_EQ(run.out, "PortAudio default output sampleRate=48000\n");
}

// Both plug-ins fail on their bus layout and not on a missing file. The fixed rate keeps the
// device out of it, so this test needs no JACK server.
TEST(CommandLineTest, InstantiateFailuresPrintTheLoaderText) {
  const std::map<std::string, std::string> env = {{"QM_TEST_RATE", "48000"}};
  auto run = engine({"--instantiate", QM_TEST_SYNTH_BUNDLE}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("VST3 does not expose a stereo audio input and output.\n"));
  run = engine({"--instantiate", test::case_class(QM_CASE_SIX_OUT_ID)}, env);
  EXPECT_EQ(run.status, 1);
  // The substring stops after the channel counts, because the message goes on with the plug-in's
  // answer to the arrangement request.
  EXPECT_THAT(run.err, HasSubstr("This VST3 effect's main bus is not stereo (input 2 ch, output 6 ch"));
}

TEST(CommandLineTest, BlockAndDecodeModesRunWithoutADevice) {
  const std::map<std::string, std::string> env = {{"QM_TEST_RATE", "48000"}};
  auto run = engine({"--process-test", QM_TEST_FX_BUNDLE}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "VST3 audio block processed\n");
  // The override says 44100 but the answer says 48000, so this mode does not follow QM_TEST_RATE.
  // The peak 0.393701 is 0.5 * 100 / 127, the test synth's level for a note of velocity 100.
  run = engine({"--instrument-process-test", QM_TEST_SYNTH_BUNDLE}, {{"QM_TEST_RATE", "44100"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Native instrument processed MIDI at sampleRate=48000 peak=0.393701\n");
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::string flac = "/tmp/qm-engine-decode-" + std::to_string(::getpid()) + ".flac";
  // One second of mono at 44100 Hz holds 44100 frames. The decode below must report 48000 frames,
  // which shows that the audio is resampled to the engine's rate.
  ASSERT_EQ(run_program({"/usr/bin/sox", "-n", "-r", "44100", "-c", "1", flac, "synth", "1", "sine", "440"}).status, 0);
  run = engine({"--decode-test", flac}, env);
  ::unlink(flac.c_str());
  // The file is already removed here, so a failed check leaves nothing behind in /tmp.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Audio decoded: frames=48000 sampleRate=48000\n");
  run = engine({"--decode-test", "/no/such/file.flac"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Cannot open audio file.\n"));
}

}  // namespace
}  // namespace qm::rt
