// The engine service as a real child: command lines in, reply lines read back
// as the backend's clients read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"

#include "engine/protocol.hpp"
#include "engine/stereo_file.hpp"
#include "engine_support.hpp"
#include "platform/vst3/state_blob.hpp"
#include "qm_engine_program.hpp"
#include "tests/tools/child_process.hpp"

#include "tests/common/temp_dir.hpp"
#include "tests/common/tool_output.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Runs the engine program in service mode and reads its replies in order. The constructor does not
// consume the greeting, so a test must call reply() once before its first ask(), or each answer is
// paired with the wrong command.
class Service {
 public:
  explicit Service(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{QM_ENGINE_PROGRAM, "--service"};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<HostProcess>(argv);
  }
  // The next reply; empty lines between replies are skipped.
  Json reply(int timeout_ms = 60000) {
    // The timeout applies to each line read, so an empty line starts the wait afresh. When no line
    // comes, the loop ends and the throw fails the test instead of returning an empty value.
    while (auto line = process_->line(timeout_ms)) {
      if (line->empty()) continue;
      return parse_json(*line);
    }
    throw std::runtime_error("no reply");
  }
  // Takes whatever reply comes next, which is the right one just when no earlier reply is left
  // unread. Commands meant to overlap go through process().send() instead.
  Json ask(const std::string& line) {
    process_->send(line);
    return reply();
  }
  HostProcess& process() { return *process_; }

 private:
  std::unique_ptr<HostProcess> process_;
};

struct Scratch {
  std::string path(const std::string& name) const { return (root / name).string(); }
  // Must stay above root: members are initialised in declaration order and root takes its value
  // from this one.
  qm::test::TempDir scratch{"qm-service"};
  fs::path root = scratch.path();
};

std::string sh(const std::string& command) { return qm::test::tool_output(command); }

TEST(ServiceProtocol, JsonEscapeBase64AndTheFloatWav) {
  // Quotes, backslashes, tabs and line breaks get their short escapes, another control byte such
  // as 0x01 becomes a question mark, and the two bytes of a UTF-8 letter pass unchanged.
  EXPECT_EQ(protocol::json_escape("a\"b\\c\td\ne\rf\x01g\xc3\xa9"), "a\\\"b\\\\c\\td\\ne\\rf?g\xc3\xa9");
  // One, two and three bytes cover double, single and no padding. The last case needs its explicit
  // length, since a plain literal would end at the zero byte; it also yields a slash, which lies
  // outside the letters and digits.
  struct Case {
    std::string bytes, text;
  } cases[] = {{"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""}, {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::base64_encode(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(protocol::base64_decode(c.text, back));
    EXPECT_EQ(back, c.bytes);
  }
  std::string out;
  // The decoder is lenient about absent padding but refuses blanks and line ends, even a trailing
  // one.
  EXPECT_TRUE(protocol::base64_decode("YQ", out));  // missing padding
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(protocol::base64_decode("YW Jj", out));
  EXPECT_FALSE(protocol::base64_decode("YWJj\n", out));

  Scratch dir;
  std::string error;
  ASSERT_TRUE(protocol::write_float_wav(dir.path("empty.wav"), {}, error, 48000.0));
  // With no samples the file is just its 58-byte header. The instrument render test adds its audio
  // bytes to the same 58.
  EXPECT_EQ(fs::file_size(dir.path("empty.wav")), 58u);
  EXPECT_NE(sh("sndfile-info " + dir.path("empty.wav")).find("WAVE_FORMAT_IEEE_FLOAT"), std::string::npos);
  // The first two rates lie one step outside the accepted range. NaN needs its own case because
  // every ordered comparison with it is false, so a check for "too low or too high" alone would
  // let it through.
  for (double rate : {7999.0, 384001.0, std::nan("")}) {
    EXPECT_FALSE(protocol::write_float_wav(dir.path("bad.wav"), {0.0f, 0.0f}, error, rate));
    EXPECT_EQ(error, "Invalid WAV write request.");
  }
  // Samples are interleaved stereo, so an odd count cannot form whole frames.
  EXPECT_FALSE(protocol::write_float_wav(dir.path("odd.wav"), {0.0f}, error, 48000.0));
  EXPECT_FALSE(protocol::write_float_wav(dir.path("no/such/folder.wav"), {0.0f, 0.0f}, error, 48000.0));
  EXPECT_EQ(error, "Cannot create output WAV.");
  // A target that cannot be replaced keeps what it was; nothing else is left.
  fs::create_directories(dir.path("taken.wav"));
  // A directory stands at the target path, so the finished temporary cannot be moved over it. The
  // write must then fail and also clear its temporary away, which the entry count at the end
  // confirms.
  EXPECT_FALSE(protocol::write_float_wav(dir.path("taken.wav"), {0.0f, 0.0f}, error, 48000.0));
  EXPECT_EQ(error, "WAV write failed.");
  EXPECT_TRUE(fs::is_directory(dir.path("taken.wav")));
  EXPECT_FALSE(fs::exists(dir.path("bad.wav")));
  // A sample that is no number is never written as one of ours: the whole
  // render is refused and nothing is left.
  std::vector<float> tone(2 * 4800, 0.25f);
  for (const float bad : {INFINITY, NAN}) {
    // Each round overwrites the same sample, so there is one bad value at a time, matching the
    // count of 1 in the message.
    tone[3] = bad;
    EXPECT_FALSE(protocol::write_float_wav(dir.path("tone.wav"), tone, error, 44100.0));
    EXPECT_EQ(error, "The render holds 1 sample(s) that are not numbers (NaN or infinity); nothing was written.");
    EXPECT_FALSE(fs::exists(dir.path("tone.wav")));
  }
  tone[3] = 0.25f;
  ASSERT_TRUE(protocol::write_float_wav(dir.path("tone.wav"), tone, error, 44100.0));
  // soxi counts samples per channel: 9600 floats in two channels make 4800.
  EXPECT_EQ(sh("soxi -V1 -s " + dir.path("tone.wav")), "4800\n");
  EXPECT_EQ(sh("soxi -V1 -r " + dir.path("tone.wav")), "44100\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.root)) ++entries;
  // A temporary left by any of the refused or failed writes would raise this count above three.
  EXPECT_EQ(entries, 3u);  // empty.wav, taken.wav, tone.wav
}

// A float WAV write killed half-way leaves a locked temporary; the next
// write into that folder sweeps it (and the ".qmtmp-" leftovers of earlier
// versions) once it is a minute old, sparing temporaries still being written.
TEST(ServiceProtocol, AKilledFloatWavWriteIsSweptByTheNextWrite) {
  Scratch dir;
  // The child must leave through _exit on every path; returning would run the rest of the test
  // program a second time. Codes 2 and 3 mean that the write ended or failed instead of hanging.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      // The callback writes four bytes and then sleeps for good, so the write never gets as far as
      // giving the file its final name.
      atomic_write_fd(dir.root / "killed.wav", [](int fd) {
        if (::write(fd, "RIFF", 4) != 4) ::_exit(3);
        for (;;) ::pause();
      });
    } catch (...) {
    }
    ::_exit(2);
  }
  // Lists what is in the folder apart from the finished next.wav. Sorting is needed because
  // directory order is unspecified and the result is compared with a fixed list.
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.root))
      if (e.path().filename() != "next.wav") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Waits up to 5 seconds for the child's temporary to appear. Killing the child earlier could
  // leave nothing to sweep.
  for (int i = 0; i < 500 && temporaries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child has been reaped its descriptors are closed, and with them its lock is gone, so
  // the next write can see the temporary as abandoned.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::vector<std::string> killed = temporaries();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_TRUE(is_atomic_temporary_name(killed[0])) << killed[0];

  // Sets access and modification time two minutes back, past the one-minute limit, so the test
  // need not wait.
  auto make_old = [&](const std::string& name) {
    const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ::utimensat(AT_FDCWD, dir.path(name).c_str(), old, 0);
  };
  make_old(killed[0]);
  // The stream is a temporary object that closes at the end of this statement. It has to be closed
  // before the file is made old, as a later flush would renew the modification time.
  std::ofstream(dir.path("legacy.wav.qmtmp-4242")) << "RIFF";
  make_old("legacy.wav.qmtmp-4242");
  std::ofstream(dir.path("fresh.wav.qmtmp-4243")) << "RIFF";
  // A writer still at work holds its lock, however old the file looks.
  const std::string busy = ".busy.wav.tmp-0123456789ab";
  std::ofstream(dir.path(busy)) << "RIFF";
  make_old(busy);
  // A flock belongs to the open file description, not to the process. The write below opens the
  // file anew and therefore meets this lock although it runs in the same process.
  const int busy_fd = ::open(dir.path(busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy_fd, 0);
  ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);

  std::string error;
  ASSERT_TRUE(protocol::write_float_wav(dir.path("next.wav"), {0.5f, -0.5f}, error, 48000.0)) << error;
  // The killed and legacy files are old and unlocked, so they go. The busy one is spared by its
  // lock and the fresh one by its age. The leading dot sorts first.
  EXPECT_EQ(temporaries(), (std::vector<std::string>{busy, "fresh.wav.qmtmp-4243"}));
  ::close(busy_fd);
}

TEST(ServiceStartUp, ReadyLineAndStartFailures) {
  Service service;
  // The ready line comes unasked, before any command is sent.
  Json ready = service.reply();
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["pluginLoaded"], false);
  EXPECT_EQ(ready["sampleLoaded"], false);
  EXPECT_EQ(ready["slots"].size(), 8u);
  EXPECT_EQ(ready["slotMove"], true);
  // Looks at the raw bytes because reply() skips empty lines and would hide a missing one.
  EXPECT_EQ(service.process().raw_output().substr(0, 2), "\n{");  // every reply after an empty line
  // End of input is a normal way to finish: no further output and exit code 0.
  service.process().close_stdin();
  EXPECT_EQ(service.process().rest_of_output(), "");
  EXPECT_EQ(service.process().wait(), 0);

  Service missing({"--plugin", "/nonexistent/Missing.vst3"});
  EXPECT_EQ(missing.reply(), Json({{"type", "error"}, {"code", "plugin-load-failed"}}));
  // A plug-in that cannot be loaded at start-up ends the service: the error is the sole reply, no
  // ready line follows and the exit code is 1.
  EXPECT_EQ(missing.process().rest_of_output(), "");
  EXPECT_EQ(missing.process().wait(), 1);

  Service with_plugin({"--plugin", QM_TEST_FX_BUNDLE, "--rate", "384000"});
  EXPECT_EQ(with_plugin.reply()["pluginLoaded"], true);
}

// All lines go to one service in table order, and the status check at the end relies on what they
// leave behind. Tempo 120 must survive the refused 29.9 and nan, and slot 0 stays bypassed by the
// line with the trailing x.
TEST(ServiceCommands, FastCommandsAndLineGrammar) {
  Service service;
  service.reply();
  // A carriage return is not stripped, so "status\r" is unknown, and so is a command that lacks
  // its arguments altogether. Extra text after complete arguments is ignored, as in "bypass-slot 0
  // 1 x". Request id 0 is invalid and doubles as the id reported when none could be read.
  struct Case {
    std::string line;
    Json reply;
  } cases[] = {
      {"", {{"type", "error"}, {"code", "unsupported-command"}}},
      {"status\r", {{"type", "error"}, {"code", "unsupported-command"}}},
      {"load-slot", {{"type", "error"}, {"code", "unsupported-command"}}},
      {"set-gain", {{"type", "error"}, {"code", "unsupported-command"}}},
      {"set-gain -6", {{"type", "gain"}, {"db", -6}}},
      {"set-gain -6.5 dB", {{"type", "gain"}, {"db", -6.5}}},
      {"set-gain loud", {{"type", "error"}, {"code", "gain-failed"}}},
      {"set-input-gain 3", {{"type", "input-gain"}, {"db", 3}}},
      {"set-tempo 120", {{"type", "tempo"}, {"tempo", 120}}},
      {"set-tempo 29.9", {{"type", "error"}, {"code", "tempo-failed"}}},
      {"set-tempo nan", {{"type", "error"}, {"code", "tempo-failed"}}},
      {"bypass 1", {{"type", "bypass"}, {"enabled", true}}},
      {"bypass 0", {{"type", "bypass"}, {"enabled", false}}},
      {"low-latency 1000001", {{"type", "error"}, {"code", "low-latency-failed"}}},
      {"low-latency -1", {{"type", "error"}, {"code", "low-latency-failed"}}},
      {"bypass-slot 8 1", {{"type", "error"}, {"code", "bypass-slot-failed"}}},
      {"bypass-slot 0 2", {{"type", "error"}, {"code", "bypass-slot-failed"}}},
      {"bypass-slot -1 0", {{"type", "error"}, {"code", "bypass-slot-failed"}}},
      {"bypass-slot 0 1 x", {{"type", "slot-bypass"}, {"slot", 0}, {"enabled", true}, {"latencyFrames", 0}}},
      {"set-effect-group x", {{"type", "effect-group-error"}}},
      {"set-slot-group 9 1", {{"type", "slot-group-error"}}},
      {"get-state 1 9", {{"type", "state-error"}, {"requestId", 0}, {"detail", "bad request"}}},
      {"set-state 0 1 AAAA", {{"type", "state-error"}, {"requestId", 0}, {"slot", 1}, {"detail", "bad request"}}},
      {"set-state 2 1 AAAA", {{"type", "state-error"}, {"requestId", 2}, {"slot", 1}, {"detail", "no effect in slot"}}},
      {"record-stop 3", {{"type", "record-error"}, {"requestId", 3}, {"detail", "not recording"}}},
      {"record-stop x", {{"type", "record-error"}, {"requestId", 0}, {"detail", "bad request"}}},
      {"unload-plugin 0", {{"type", "plugin-unload-error"}, {"requestId", 0}}},
      {"move-slot 0 1 2", {{"type", "slot-move-error"}, {"requestId", 0}, {"detail", "bad request"}}},
      {"move-slot 4 0 8", {{"type", "slot-move-error"}, {"requestId", 4}, {"detail", "bad slot"}}},
      {"open-editor 9", {{"type", "editor-error"}, {"slot", 9}, {"detail", "bad slot"}}},
      {"load-slot 0 2 /x.vst3", {{"type", "plugin-error"}, {"requestId", 0}, {"slot", 2}, {"detail", ""}}},
      {"render-file 5 0 out.wav", {{"type", "render-error"}, {"requestId", 5}, {"detail", "bad request"}}},
      {"render-file 5 31 out.wav\tin.wav", {{"type", "render-error"}, {"requestId", 5}, {"detail", "bad request"}}},
      {"render-file 6 0 out.wav\tin.wav", {{"type", "render-error"}, {"requestId", 6}, {"detail", "no effect loaded"}}},
  };
  // Whole objects are compared, so an unexpected extra field fails as surely as a wrong value.
  for (const auto& c : cases) EXPECT_EQ(service.ask(c.line), c.reply) << c.line;
  // The largest accepted value; the table has 1000001 refused.
  Json low = service.ask("low-latency 1000000");
  EXPECT_EQ(low["frames"], 1000000);
  Json status = service.ask("status");
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["tempo"], 120);
  EXPECT_EQ(status["slots"][0]["bypass"], true);
}

TEST(ServiceCommands, SlotsStateAndRenders) {
  Scratch dir;
  // The path is the rest of the command line, so blanks inside it must survive without quoting.
  const fs::path blanks = dir.root / "folder with blanks";
  fs::create_directories(blanks);
  fs::copy(QM_TEST_FX_BUNDLE, blanks / "qm-test-fx.vst3", fs::copy_options::recursive);
  Service service;
  service.reply();

  // load-slot skips the extra blanks before the path, while load-plugin below takes everything
  // after a single blank.
  Json ready = service.ask("load-slot 7 3   " + (blanks / "qm-test-fx.vst3").string());
  EXPECT_EQ(ready["type"], "plugin-ready");
  EXPECT_EQ(ready["slot"], 3);
  EXPECT_FALSE(ready["instanceId"].get<std::string>().empty());
  Json two_blanks = service.ask("load-plugin 8  " + std::string(QM_TEST_FX_BUNDLE));
  EXPECT_EQ(two_blanks["type"], "plugin-error");  // the second blank stays in the path
  EXPECT_FALSE(two_blanks["detail"].get<std::string>().empty());
  // Moving a slot onto itself counts as success, not as a bad slot.
  EXPECT_EQ(service.ask("move-slot 4 3 3")["type"], "slot-moved");
  Json moved = service.ask("move-slot 5 3 0");
  EXPECT_EQ(moved["slots"][0]["loaded"], true);
  EXPECT_EQ(moved["slots"][3]["loaded"], false);

  // A state with Gain 2 and Mix 0 doubles the signal.
  std::string component(4 + 3 * 8, '\0');
  // The state is a 4-byte version followed directly by three doubles. It is copied piece by piece
  // because a struct of these members would normally have padding before the first double.
  const std::int32_t version = 1;
  const double values[3] = {1.0, 0.0, 0.0};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  const std::string blob = vst3::pack_state_blob(component, "");
  std::string error;
  EXPECT_EQ(service.ask("set-state 9 0 " + protocol::base64_encode(blob)),
            Json({{"type", "state-set"}, {"requestId", 9}, {"slot", 0}}));
  // Restoring a state keeps a bypassed chain bypassed.
  EXPECT_EQ(service.ask("bypass 1")["enabled"], true);
  // Restores the same state while the chain is bypassed. The status is asked afterwards, since the
  // state-set reply says nothing about bypass.
  EXPECT_EQ(service.ask("set-state 15 0 " + protocol::base64_encode(blob))["type"], "state-set");
  EXPECT_EQ(service.ask("status")["bypass"], true);
  EXPECT_EQ(service.ask("bypass 0")["enabled"], false);
  Json state = service.ask("get-state 10 0");
  std::string bytes, read_component, read_controller;
  ASSERT_TRUE(protocol::base64_decode(state["state"].get<std::string>(), bytes));
  // The field counts the decoded bytes, not the longer base64 text.
  EXPECT_EQ(state["bytes"], bytes.size());
  ASSERT_TRUE(vst3::unpack_state_blob(bytes, read_component, read_controller, error));
  // Byte for byte what was sent, so the state survives packing, base64, the plug-in and the way
  // back.
  EXPECT_EQ(read_component, component);

  const std::string in = dir.path("in.wav");
  const std::string out = dir.path("out.wav");
  sh("sox -r 44100 -n -r 44100 -c 1 -b 16 " + in + " synth 0.5 sine 440 vol 0.25");
  // A gain change while the render runs is answered first.
  service.process().send("render-file 11 2 " + out + "\t" + in);
  // Sent without waiting for the render's reply. The gain reply comes first although its command
  // came second, so a client must tell replies apart by type and id, not by order. 0 dB leaves the
  // level unchanged for the peak check below.
  service.process().send(std::string("set-gain 0"));
  EXPECT_EQ(service.reply()["type"], "gain");
  Json done = service.reply();
  ASSERT_EQ(done["type"], "render-done") << done;
  // Counted at 48 kHz, not at the file's 44.1 kHz: half a second of input gives 24000 frames and
  // the 2-second tail 96000.
  EXPECT_EQ(done["frames"], 24000 + 96000);
  EXPECT_EQ(done["sampleRate"], 44100);
  EXPECT_EQ(sh("soxi -V1 -r " + out), "44100\n");
  EXPECT_EQ(sh("soxi -V1 -b " + out), "24\n");
  std::vector<float> source, rendered;
  // Both files are loaded at their own rate, so loading adds no resampling that could shift the
  // peaks.
  ASSERT_TRUE(audio::load_stereo(in, 44100.0, source, error)) << error;
  ASSERT_TRUE(audio::load_stereo(out, 44100.0, rendered, error)) << error;
  // The source peaks near 0.25, so the doubled render should peak near 0.5. The margin leaves room
  // for the rate conversion in between.
  EXPECT_NEAR(peak_of(rendered), 2.0f * peak_of(source), 0.01f);

  // A failed render leaves nothing new behind.
  Json missing = service.ask("render-file 12 0 " + dir.path("never.wav") + "\t" + dir.path("missing.wav"));
  EXPECT_EQ(missing["type"], "render-error");
  EXPECT_FALSE(fs::exists(dir.path("never.wav")));

  // Audio Units go through the engine's Audio Unit layer, which has none here.
  EXPECT_EQ(service.ask("load-slot 16 1 " + std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component"),
            Json({{"type", "plugin-error"},
                  {"requestId", 16},
                  {"slot", 1},
                  {"detail", "Audio Unit plug-ins are not available on this platform"}}));
  EXPECT_EQ(service.ask("unload-slot 13 0"), Json({{"type", "plugin-unloaded"}, {"requestId", 13}, {"slot", 0}}));
  // Asking an emptied slot for its state gives an error with a readable detail, which also
  // confirms that the unload took effect.
  EXPECT_EQ(service.ask("get-state 14 0")["detail"], "No effect is loaded in that slot.");
}

TEST(ServiceCommands, NothingRunsAfterQuit) {
  Service service;
  service.reply();
  // All five lines go out in one send, so those after quit may already be waiting in the pipe when
  // it is handled. They must be dropped, not worked off.
  service.process().send(std::string("status\nquit\nset-gain -6\nstatus\nbypass 1"));
  EXPECT_EQ(service.reply()["type"], "status");
  EXPECT_EQ(service.process().rest_of_output(), "");
  EXPECT_EQ(service.process().wait(), 0);
}

// Several values sit just outside what MIDI allows: 128 for a note or controller value, 16384 for
// a 14-bit bend. A bare note-off is accepted and answered without a note, while a bare note-on is
// refused. "note-off 60abc" is read as 60.
TEST(ServiceInstrument, RefusalsWithoutAnInstrument) {
  Service service;
  service.reply();
  struct Case {
    std::string line;
    Json reply;
  } cases[] = {
      {"instrument-note-on 60 100", {{"type", "instrument-midi-error"}, {"code", "note-on-failed"}}},
      {"instrument-note-on 60 0", {{"type", "instrument-midi-error"}, {"code", "note-on-failed"}}},
      {"instrument-note-off 60", {{"type", "instrument-midi-error"}, {"code", "note-off-failed"}}},
      {"instrument-pitch-bend 16384", {{"type", "instrument-midi-error"}, {"code", "pitch-bend-failed"}}},
      {"instrument-control-change 7 128", {{"type", "instrument-midi-error"}, {"code", "control-change-failed"}}},
      {"note-off 128", {{"type", "error"}, {"code", "note-off-failed"}}},
      {"note-off -1", {{"type", "error"}, {"code", "note-off-failed"}}},
      {"note-off 60abc", {{"type", "note-off"}, {"note", 60}}},
      {"stop-voice 0 0.1", {{"type", "error"}, {"code", "voice-stop-failed"}}},
      {"stop-voice 5 11", {{"type", "error"}, {"code", "voice-stop-failed"}}},
      {"sample-bend x", {{"type", "error"}, {"code", "sample-bend-failed"}}},
      {"sample-bend 2", {{"type", "sample-bend"}, {"semitones", 2}}},
      {"all-notes-off", {{"type", "all-notes-off"}}},
      {"note-on", {{"type", "error"}, {"code", "note-on-failed"}}},
      {"note-off", {{"type", "note-off"}}},
      {"load-sample 3 /missing.wav", {{"type", "sample-error"}, {"requestId", 3}}},
      {"set-instrument-aux 2 -2", {{"type", "instrument-aux-error"}, {"requestId", 2}, {"detail", "bad request"}}},
      {"set-instrument-aux 2 128", {{"type", "instrument-aux-error"}, {"requestId", 2}, {"detail", "bad request"}}},
      {"unload-instrument 0", {{"type", "instrument-unload-error"}, {"requestId", 0}}},
      {"set-instrument-state 5 AAAA",
       {{"type", "instrument-state-error"}, {"requestId", 5}, {"detail", "bad request or no instrument"}}},
      {"prepare-instrument 0 1 1", {{"type", "instrument-prepare-error"}, {"requestId", 0}, {"detail", "bad request"}}},
      {"prepare-instrument 6 100001 1",
       {{"type", "instrument-prepare-error"}, {"requestId", 6}, {"detail", "bad request"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(service.ask(c.line), c.reply) << c.line;
}

TEST(ServiceInstrument, RendersNotesAndEventsToFloatWavs) {
  Scratch dir;
  Service service;
  service.reply();
  // The instrument has to be loaded before the malformed renders further down, so that their
  // refusal comes from the request and not from an empty instrument.
  Json ready = service.ask("load-instrument 1 " + std::string(QM_TEST_SYNTH_BUNDLE));
  ASSERT_EQ(ready["type"], "instrument-ready") << ready;
  EXPECT_EQ(ready["prepared"], true);
  EXPECT_EQ(ready["outputBuses"][0]["channels"], 2);

  const std::string note = dir.path("n69.wav");
  Json done = service.ask("render-instrument 2 69 100 1 0.5 " + note);
  ASSERT_EQ(done["type"], "instrument-render-done") << done;
  // The two durations add up: 1 + 0.5 seconds at 48 kHz are 72000 frames.
  EXPECT_EQ(done["frames"], 72000);
  EXPECT_EQ(done["liveControllers"], Json::object());
  // Each frame holds two 4-byte floats, 8 bytes, after the 58-byte header: 576058 bytes in all.
  EXPECT_EQ(fs::file_size(note), 58u + 72000u * 8u);
  EXPECT_NE(sh("sndfile-info " + note).find("WAVE_FORMAT_IEEE_FLOAT"), std::string::npos);
  std::vector<float> audio;
  std::string error;
  ASSERT_TRUE(audio::load_stereo(note, 48000.0, audio, error)) << error;
  const auto left = channel(audio, 0);
  // Note 69 is A at 440 Hz and 466.16 Hz is the semitone above. Requiring twenty times the level
  // there catches a wrong pitch, not just silence.
  EXPECT_GT(tone_level(left, 440.0, 48000.0), 20.0 * tone_level(left, 466.16, 48000.0));

  const std::string events = dir.path("e.wav");
  // After the request id come the length in seconds and the number of events, then time, status
  // and two data bytes for each event. Here 144 starts note 60 at 0 and 128 ends it at 0.5.
  Json ev = service.ask("render-instrument-events 4 1 2 0 144 60 100 0.5 128 60 0 " + events);
  ASSERT_EQ(ev["type"], "instrument-render-done") << ev;
  EXPECT_EQ(ev["frames"], 48000);

  // Numbers are read strictly here: "1:" and "+2" are refused, unlike the trailing text tolerated
  // by note-off. An event at 1.5 seconds lies outside a 1-second render, and status 240 is no
  // channel message.
  struct Case {
    std::string line;
  } bad[] = {
      {"render-instrument 9 60 100 2 1: " + dir.path("x.wav")},
      {"render-instrument 9 60 100 +2 1 " + dir.path("x.wav")},
      {"render-instrument 9 60 100 121 1 " + dir.path("x.wav")},
      {"render-instrument 0 60 100 2 1 " + dir.path("x.wav")},
      {"render-instrument-aux 9 60 100 2 1 " + dir.path("x.wav")},  // no TAB
      {"render-instrument-events 4 1 1 1.5 144 60 100 " + dir.path("x.wav")},
      {"render-instrument-events 4 1 1 0 240 60 100 " + dir.path("x.wav")},
      {"render-instrument-events 4 1 65 0 144 60 100 " + dir.path("x.wav")},
  };
  for (const auto& c : bad) {
    Json r = service.ask(c.line);
    EXPECT_EQ(r["type"], "instrument-render-error") << c.line;
    EXPECT_EQ(r["detail"], "bad request") << c.line;
  }
  // Every bad line names the same target, so one check shows that no refused request created it.
  EXPECT_FALSE(fs::exists(dir.path("x.wav")));

  Json state = service.ask("get-instrument-state 5");
  ASSERT_EQ(state["type"], "instrument-state") << state;
  // The state text goes back exactly as it was received, so a client can store it without decoding
  // it.
  EXPECT_EQ(service.ask("set-instrument-state 6 " + state["state"].get<std::string>()),
            Json({{"type", "instrument-state-set"}, {"requestId", 6}}));
  EXPECT_EQ(service.ask("unload-instrument 7"), Json({{"type", "instrument-unloaded"}, {"requestId", 7}}));
}

// Asked with a time bound, as REQUIRE_JACK asks: a server that stopped
// answering skips the case within a minute instead of holding it.
bool jack_server_running() { return std::system("JACK_NO_START_SERVER=1 timeout 60 jack_lsp >/dev/null 2>&1") == 0; }

TEST(ServiceLive, PlaysTheInstrumentLiveAndRecordsIt) {
  if (!jack_server_running()) GTEST_SKIP() << "needs the JACK dummy server";
  Scratch dir;
  Service service;
  service.reply();
  // Output has to run first, because live notes and recording depend on audio being processed in
  // real time.
  ASSERT_EQ(service.ask("start-output"), Json({{"type", "output-started"}, {"ok", true}}));
  ASSERT_EQ(service.ask("load-instrument 1 " + std::string(QM_TEST_SYNTH_BUNDLE))["type"], "instrument-ready");
  const std::string take = dir.path("take.wav");
  // Recording starts before the note, so the take includes its attack.
  EXPECT_EQ(service.ask("record-start 2 " + take), Json({{"type", "record-started"}, {"requestId", 2}}));
  EXPECT_EQ(service.ask("instrument-note-on 69 100"),
            Json({{"type", "instrument-note-on"}, {"note", 69}, {"velocity", 100}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(service.ask("instrument-note-off 69"), Json({{"type", "instrument-note-off"}, {"note", 69}}));
  Json done = service.ask("record-stop 3");
  ASSERT_EQ(done["type"], "record-done") << done;
  // 600 ms of playing would be about 28800 frames at 48 kHz. The bound is just a tenth of a
  // second, so a slow or uneven server does not fail the test.
  EXPECT_GT(done["frames"].get<std::uint64_t>(), 4800u);
  EXPECT_EQ(done["path"], take);
  // Live takes are 24-bit like the effect renders, whereas instrument renders are float.
  EXPECT_EQ(sh("soxi -V1 -b " + take), "24\n");
  std::vector<float> audio;
  std::string error;
  ASSERT_TRUE(audio::load_stereo(take, 48000.0, audio, error)) << error;
  // A take of the right length could still be silent; this shows that the note reached the
  // recording.
  EXPECT_GT(peak_of(audio), 0.1f);

  // Sample voices: decoded once, then started at once.
  const std::string sample = dir.path("voice one.wav");
  // The file name holds a blank on purpose. The shell needs quotes around it, but play-voice takes
  // the path unquoted as the rest of its line.
  sh("sox -r 44100 -n -r 44100 -c 1 '" + sample + "' synth 0.3 sine 220");
  EXPECT_EQ(service.ask("play-voice 5 60 100 60 0 0 0 0 0 0.05 " + sample),
            Json({{"type", "voice-ready"}, {"requestId", 5}}));
  // The optional "token 3" stands between the numbers and the path and gives the voice the handle
  // that stop-voice uses below.
  EXPECT_EQ(service.ask("play-voice 6 64 100 60 0 0 0 0 0 0.05 token 3 " + sample),
            Json({{"type", "voice-ready"}, {"requestId", 6}}));
  EXPECT_EQ(service.ask("stop-voice 3 0.1"), Json({{"type", "voice-stopped"}, {"voiceToken", 3}, {"ok", true}}));
  EXPECT_EQ(service.ask("play-voice 7 60 100 60 0 0 0 0 0 0.05 " + dir.path("none.wav")),
            Json({{"type", "voice-error"}, {"requestId", 7}, {"detail", "Cannot open audio file."}}));
  // With too few arguments the whole line is rejected and the reply carries id 0, not the 8 that
  // was sent.
  EXPECT_EQ(service.ask("play-voice 8 60"), Json({{"type", "voice-error"}, {"requestId", 0}}));
  // The service ends cleanly with voices and a cached sample still alive.
  service.process().send(std::string("quit"));
  // The wait is bounded to 30 seconds so that a hang on shutdown shows up as a failure.
  EXPECT_EQ(service.process().wait(30000), 0);
}

}  // namespace
}  // namespace qm::test
