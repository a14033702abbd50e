/*
 * Turns the program's arguments into one mode run and an exit status. run_command_line answers
 * help and version first, then sets the JACK variable without replacing a value already given, so
 * this is in place before a mode runs. take_output_options next strips the output options and
 * applies them to the process-wide backend choice, which is why they may stand before or after the
 * mode. What is left is matched by word count and first word. The small modes defined here write
 * their results to stdout and their errors to stderr, and a plug-in they load is released when
 * their local Effect goes out of scope.
 */
#include "engine/command_line.hpp"
#include "engine/service.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/project_version.hpp"
#include "engine/cli_support.hpp"
#include "engine/effect.hpp"
#include "engine/test_modes.hpp"
#include "engine/soft_clip.hpp"
#include "engine/stereo_file.hpp"
#include "platform/output/output.hpp"
#include "platform/vst3/probes.hpp"

namespace qm::rt {

// Goes to stderr when a line is refused and to stdout as the first part of the help, so it carries
// no newline at its end: out_line and err_line add one.
const char* const USAGE_TEXT =
    "Usage: quillmere-realtime-fx --self-test | --device-rate | --probe /path/to/effect.vst3 | --instantiate "
    "/path/to/effect.vst3 | --process-test /path/to/effect.vst3 | --instrument-process-test "
    "/path/to/instrument.vst3 | --instrument-engine-test /path/to/instrument.vst3 | --instrument-release-test "
    "/path/to/instrument.vst3 [noteoff|panic] | --tone-test /path/to/effect.vst3 | --service | --help | --version";

const char* const HELP_TEXT =
    "The real-time engine and VST3 host. --service serves the backend over stdin and stdout;\n"
    "the other modes test one plug-in or the audio output and exit.\n"
    "\n"
    "Options (before or after the mode): --output <backend[:device]>, --asio-dll <path>.\n"
    "\n"
    "Environment:\n"
    "  QM_TEST_RATE        the sample rate to run at when no device decides it\n"
    "  QM_TEST_WAV, QM_TEST_OUT, QM_TEST_SECONDS, QM_TEST_MAXFRAMES, QM_TEST_VELOCITY,\n"
    "  QM_TEST_ONESHOT     inputs and outputs of the test modes\n"
    "  JACK_NO_START_SERVER  set to 1 unless given: JACK is never started by the engine";

namespace {

using cli::err_line;
using cli::general;
using cli::load_prepared;
using cli::out_line;
using cli::rounded_rate;

int usage() {
  err_line(USAGE_TEXT);
  return EXIT_USAGE;
}

int probe(const std::string& bundle) {
  std::string error;
  if (!vst3::is_loadable_audio_effect(bundle, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  out_line("VST3 audio effect is loadable");
  return EXIT_OK;
}

// Shared by the modes that list something about a bundle; the caller passes the lister as a
// function pointer. On failure only the error is printed, even if some lines were gathered. A
// lister that succeeds with no lines prints nothing and still gives EXIT_OK.
int print_lines(bool (*list)(const std::string&, std::vector<std::string>&, std::string&), const std::string& bundle) {
  std::vector<std::string> lines;
  std::string error;
  if (!list(bundle, lines, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return EXIT_OK;
}

// Goes as far as load and prepare with blocks of up to 512 frames; no audio is processed, so a
// plug-in that fails only in its process call still passes here.
int instantiate(const std::string& bundle) {
  const double rate = initial_engine_sample_rate();
  vst3::Effect effect;
  if (!load_prepared(effect, bundle, rate, 512, plugin::Role::Fx)) return EXIT_FAILED;
  out_line("Native stereo processor initialized at sampleRate=" + rounded_rate(rate));
  return EXIT_OK;
}

int device_rate() {
  out_line(std::string(output_backend_name()) +
           " default output sampleRate=" + rounded_rate(initial_engine_sample_rate()));
  return EXIT_OK;
}

int self_test() {
  if (!run_self_test()) {
    err_line("self-test failed");
    return EXIT_FAILED;
  }
  out_line("self-test passed");
  return EXIT_OK;
}

int process_test(const std::string& bundle) {
  const double rate = initial_engine_sample_rate();
  vst3::Effect effect;
  if (!load_prepared(effect, bundle, rate, 512, plugin::Role::Fx)) return EXIT_FAILED;
  // Interleaved stereo: 1024 floats are 512 frames, the largest block the effect was prepared for.
  // More frames than that would be refused by process_stereo.
  std::vector<float> input(1024, 0.0f);
  std::vector<float> output(1024, 0.0f);
  // A single impulse on frame 0, in both channels. The output is not looked at afterwards: the
  // test passes when the plug-in accepts the block, whatever it plays.
  input[0] = input[1] = 0.25f;
  std::string error;
  if (!effect.process_stereo(input.data(), output.data(), 512, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  out_line("VST3 audio block processed");
  return EXIT_OK;
}

int instrument_process_test(const std::string& bundle) {
  // The rate is fixed here, so no output device is asked for one and the success line can name
  // 48000 as plain text.
  constexpr double RATE = 48000.0;
  constexpr int BLOCK = 128;
  vst3::Effect effect;
  if (!load_prepared(effect, bundle, RATE, BLOCK, plugin::Role::Instrument)) return EXIT_FAILED;
  std::vector<float> buffer(BLOCK * 2, 0.0f);
  const midi::Message note_on{0x90, 60, 100, 0};
  const midi::Message note_off{0x80, 60, 0, 0};
  float peak = 0.0f;
  // 375 calls of 128 frames are 48000 frames, one second at this rate, which leaves a slow attack
  // time to be heard. The note-on goes with the first call only; the later calls pass no messages
  // and let the note sound on.
  for (int call = 0; call < 375; ++call) {
    if (!effect.process_instrument_rt(buffer.data(), BLOCK, call == 0 ? &note_on : nullptr, call == 0 ? 1 : 0,
                                      nullptr)) {
      err_line("Native instrument process call failed.");
      return EXIT_FAILED;
    }
    for (float v : buffer) peak = std::max(peak, std::fabs(v));
  }
  // Checks only that the note-off is accepted; this block's output does not count towards the
  // peak.
  if (!effect.process_instrument_rt(buffer.data(), BLOCK, &note_off, 1, nullptr)) {
    err_line("Native instrument note-off failed.");
    return EXIT_FAILED;
  }
  out_line("Native instrument processed MIDI at sampleRate=48000 peak=" + general(peak));
  // The peak line is printed in either case, so a silent instrument shows its value and is told
  // apart from a failed one by the status: 2 here, 1 for a refused call.
  return peak <= 0.000001f ? EXIT_SILENT : EXIT_OK;
}

int decode_test(const std::string& file) {
  const double rate = initial_engine_sample_rate();
  std::vector<float> audio;
  std::string error;
  if (!audio::load_stereo(file, rate, audio, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  // The samples are interleaved stereo, so half their count is the number of frames.
  out_line("Audio decoded: frames=" + std::to_string(audio.size() / 2) + " sampleRate=" + rounded_rate(rate));
  return EXIT_OK;
}

// Takes "--output <value>" and "--asio-dll <path>" out of the list; false
// (after the refusal line) when one is refused.
bool take_output_options(std::vector<std::string>& args, int& status) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Index 0 is the program name and is never taken as an option. An option that is the last word
    // has no value and stays in the list as an ordinary word: "--self-test --output" then counts
    // three words, matches no mode and ends in the usage.
    const bool option = i > 0 && (a == "--output" || a == "--asio-dll") && i + 1 < args.size();
    if (!option) {
      kept.push_back(a);
      continue;
    }
    // Steps over the value so that it is not read as a word of its own, even when it looks like an
    // option.
    const std::string& value = args[++i];
    if (a == "--output") {
      // Only the first colon splits: "name:a:b" gives backend "name" and device "a:b". Without a
      // colon the whole value is the backend and the device is empty.
      const auto colon = value.find(':');
      const std::string backend = value.substr(0, colon);
      const std::string device = colon == std::string::npos ? std::string() : value.substr(colon + 1);
      // Options take effect as they are met, so those before a refused one have already been
      // applied when the function returns false.
      if (!set_output_backend(backend.c_str(), device.c_str())) {
        err_line("--output " + value + ": unknown backend, or this build has no ASIO support");
        status = EXIT_USAGE;
        return false;
      }
    } else if (!set_asio_dll_override(value.c_str())) {
      err_line("--asio-dll: this build has no ASIO support");
      status = EXIT_USAGE;
      return false;
    }
  }
  args = std::move(kept);
  return true;
}

}  // namespace

int run_command_line(const std::vector<std::string>& given) {
  // Asked for help or the version alone, the engine answers and opens
  // nothing; beside other words the line is parsed, and refused with the
  // usage for the word it does not know.
  switch (qm::info_flag(std::vector<std::string>(given.begin() + (given.empty() ? 0 : 1), given.end()))) {
    case qm::InfoFlag::Help: out_line(std::string(USAGE_TEXT) + "\n\n" + HELP_TEXT); return EXIT_OK;
    case qm::InfoFlag::Version: out_line("quillmere-realtime-fx " + std::string(qm::project_version())); return EXIT_OK;
    case qm::InfoFlag::None: break;
  }
  ::setenv("JACK_NO_START_SERVER", "1", 0);
  // Tested on the words as given, before the output options are removed. It must therefore stand
  // alone: with "--output x" beside it the count is four, and the line ends in the usage.
  if (given.size() == 2 && given[1] == "--list-asio-drivers") {
    const std::string block = list_asio_drivers();
    if (block.empty()) {
      out_line("(no ASIO drivers, or this build has no ASIO support)");
      return EXIT_FAILED;
    }
    // The block is written as it came, with no newline added.
    std::fputs(block.c_str(), stdout);
    std::fflush(stdout);
    return EXIT_OK;
  }
  std::vector<std::string> args = given;
  int status = EXIT_OK;
  if (!take_output_options(args, status)) return status;
  // The count includes the program name, so n == 3 below means a mode and one argument. Most modes
  // need their exact count: "--probe a b" has four words and falls through to the usage.
  const std::size_t n = args.size();
  if (n < 2) return usage();
  const std::string& mode = args[1];

  if (n == 3 && mode == "--probe") return probe(args[2]);
  if (n == 3 && mode == "--subcategories") return print_lines(&vst3::vst3_audio_subcategories, args[2]);
  if (n == 3 && mode == "--list-classes") return print_lines(&vst3::vst3_audio_classes, args[2]);
  if (n == 3 && mode == "--instantiate") return instantiate(args[2]);
  if (n == 3 && mode == "--process-test") return process_test(args[2]);
  if (n == 3 && mode == "--instrument-process-test") return instrument_process_test(args[2]);
  if (n == 3 && mode == "--instrument-engine-test") return instrument_engine_test(args[2]);
  // The release kind is optional and defaults to "noteoff"; words after it are ignored.
  if (n >= 3 && mode == "--instrument-release-test")
    return instrument_release_test(args[2], n >= 4 ? args[3] : "noteoff");
  if (n == 3 && mode == "--decode-test") return decode_test(args[2]);
  if (n == 3 && mode == "--tone-test") return tone_test(args[2]);
  if (n == 3 && mode == "--hotswap-test") return hotswap_test(args[2]);
  if (n == 3 && mode == "--retrigger-test") return retrigger_test(args[2]);
  if (n == 3 && mode == "--steal-test") return steal_test();
  if (n == 4 && mode == "--wav-test") return wav_test(args[2], args[3]);
  if (n == 2 && mode == "--self-test") return self_test();
  // Takes any number of further words and hands them on without the program name, the mode or the
  // output options already taken out.
  if (n >= 2 && mode == "--service") return run_service(std::vector<std::string>(args.begin() + 2, args.end()));
  if (n == 4 && mode == "--split-test") return split_test(args[2], args[3]);
  if (n == 2 && mode == "--device-rate") return device_rate();
  // Reached by an unknown mode and by a known one with the wrong number of words alike.
  return usage();
}

}  // namespace qm::rt
