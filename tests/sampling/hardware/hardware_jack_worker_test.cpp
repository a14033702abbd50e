// The hardware worker as a process of its own, against qm-hwsynth on the
// JACK server: its command line, list-ports, panic, test-note, the answer to
// a broken payload, a signal during a note, and the capture mode's start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "hardware_support.hpp"
#include "sampling/hardware/hardware_worker.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::HwSynth;
using testing::keys_of;
using testing::one_shot;
using testing::panic_bytes;
using testing::Worker;
using testing::WorkerRun;

TEST(HardwareWorkerProcess, CommandLine) {
  // Status 2 marks a refused command line: a missing or unknown mode, a stray argument, or an
  // option without its value. Both spellings, "--mode x" and "--mode=x", are accepted.
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--mode"}, 2},
      {{"--mode", "Capture"}, 2},
      {{"--mode", "list-ports", "extra"}, 2},
      {{"--mode=list-ports", "--bogus"}, 2},
      {{"--qm-runtime"}, 2},
      {{"--help"}, 0},
      {{"--qm-runtime=abc", "--mode=list-ports"}, 0},
      {{"--mode", "list-ports", "--qm-runtime", "abc"}, 0},
  };
  for (const auto& c : cases) {
    const WorkerRun r = one_shot(c.args, "");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    // A refused command line must also leave the output empty, so a caller never takes a usage
    // error for an answer.
    if (c.status == 2) {
      EXPECT_TRUE(r.lines.empty()) << shown;
      EXPECT_TRUE(r.text.empty()) << shown;
    }
  }
}

TEST(HardwareWorkerProcess, ListPortsAnswersWithoutReadingInput) {
  REQUIRE_JACK();
  HwSynth synth;
  // A mode that waited for the end of input would hang here until the bound in finish, as nothing
  // closes the pipe.
  Worker w({"--mode", "list-ports"});  // standard input stays open
  const WorkerRun r = w.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(keys_of(r.lines[0]), (std::vector<std::string>{"available", "reason", "outputs", "inputs"}));
  EXPECT_TRUE(r.lines[0]["available"].get<bool>());
  bool listed = false;
  // Other clients may have ports on the same server, so the synth's port is searched for instead
  // of comparing the whole list.
  for (const auto& port : r.lines[0]["outputs"]) listed = listed || port["name"] == synth.midi_in();
  EXPECT_TRUE(listed) << r.lines[0].dump();
}

TEST(HardwareWorkerProcess, PanicMode) {
  REQUIRE_JACK();
  HwSynth synth;
  // With no channel settings the panic covers all 16 channels, five messages each, which makes the
  // 80 events awaited below.
  const WorkerRun all = one_shot({"--mode", "panic"}, Json({{"midi_port_name", synth.midi_in()}}).dump());
  EXPECT_EQ(all.status, 0);
  ASSERT_EQ(all.lines.size(), 1u);
  EXPECT_EQ(all.lines[0], Json({{"ok", true}}));
  EXPECT_EQ(bytes_of(synth.wait_events(80)), panic_bytes(0, 15));

  // Channel 3 in the payload is 1-based and becomes 2 in the status bytes. The synth keeps its
  // earlier events, so the wait is for 80 + 5 and the comparison skips the first 80.
  const WorkerRun one =
      one_shot({"--mode", "panic"},
               Json({{"midi_port_name", synth.midi_in()}, {"midi_channel", 3}, {"all_channels", false}}).dump());
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(bytes_of(synth.wait_events(85), 80), panic_bytes(2, 2));

  const WorkerRun none = one_shot({"--mode", "panic"}, "");
  EXPECT_EQ(none.status, 1);
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_FALSE(none.lines[0]["ok"].get<bool>());
  EXPECT_EQ(none.lines[0]["error"].get<std::string>().rfind("MIDI output port None not found. Available: ", 0), 0u);

  // Cut off in the middle of the JSON. The answer carries both "success" and "ok", the keys by
  // which the test-note and panic answers report their outcome.
  const WorkerRun broken = one_shot({"--mode", "test-note"}, "{\"note\": ");
  EXPECT_EQ(broken.status, 1);
  ASSERT_EQ(broken.lines.size(), 1u);
  EXPECT_EQ(keys_of(broken.lines[0]), (std::vector<std::string>{"success", "ok", "error"}));
  EXPECT_EQ(broken.lines[0]["error"].get<std::string>().rfind("Invalid payload: ", 0), 0u);
}

TEST(HardwareWorkerProcess, TestNoteMeasuresTheInstrument) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "20", "--release-ms", "50"});
  const WorkerRun r = one_shot({"--mode", "test-note"},
                               Json({{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}}).dump());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  const Json& m = r.lines[0];
  EXPECT_EQ(keys_of(m),
            (std::vector<std::string>{"peak_db", "noise_floor_db", "onset_found", "measured_latency_ms", "clipped",
                                      "silent", "frames", "audio_peak_after_release_db", "success", "sample_rate_used",
                                      "device_default_sample_rate", "device_name", "midi_port_name"}));
  EXPECT_TRUE(m["success"].get<bool>());
  EXPECT_TRUE(m["onset_found"].get<bool>());
  // The note leaves through JACK's MIDI at a period's edge, the capture
  // starts at another: on a loaded machine either can slip a period, so the
  // measure is the synth's delay within two periods either way.
  const double period_ms = 256.0 / 48.0;
  // Two periods are about 10.7 ms, so the range runs from about 8.8 to 30.7 ms.
  EXPECT_GE(m["measured_latency_ms"].get<double>(), 20.0 - 2 * period_ms - 0.5);
  EXPECT_LE(m["measured_latency_ms"].get<double>(), 20.0 + 2 * period_ms);
  EXPECT_NEAR(m["peak_db"].get<double>(), 20 * std::log10(0.5 * 100 / 127.0), 0.2);
  EXPECT_EQ(m["sample_rate_used"], 48000);
  EXPECT_EQ(m["device_name"], synth.name());
  EXPECT_EQ(m["midi_port_name"], synth.midi_in());
  // The resets, the note, then one panic.
  std::vector<std::vector<int>> expected = {{0xB0, 64, 0}, {0xB0, 66, 0},   {0xB0, 67, 0}, {0xD0, 0},
                                            {0xE0, 0, 64}, {0x90, 60, 100}, {0x80, 60, 0}};
  for (auto& p : panic_bytes(0, 15)) expected.push_back(p);
  // The payload names no note or velocity, so 60 and 100 here are the worker's defaults. In all 5
  // resets, 2 note messages and 80 panic messages are compared, in order.
  EXPECT_EQ(bytes_of(synth.wait_events(expected.size())), expected);

  // An empty payload names neither device, and the error is about the audio input, so that one is
  // reported first.
  const WorkerRun empty = one_shot({"--mode", "test-note"}, "");
  EXPECT_EQ(empty.status, 1);
  ASSERT_EQ(empty.lines.size(), 1u);
  EXPECT_EQ(empty.lines[0]["success"], false);
  EXPECT_EQ(empty.lines[0]["error"].get<std::string>().rfind("Audio input device None not found. Available: ", 0), 0u);
}

TEST(HardwareWorkerProcess, SignalDuringANoteSilencesTheInstrument) {
  REQUIRE_JACK();
  // Each signal gets a fresh synth and worker, so the event counts start from zero both times.
  for (int sig : {SIGTERM, SIGINT}) {
    HwSynth synth({"--delay-ms", "0"});
    Worker w({"--mode", "test-note"});
    // Five seconds of note leave ample time for the signal to land while it still sounds.
    w.proc().send_line(
        Json({{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}, {"duration_ms", 5000}}).dump());
    w.proc().close_stdin();
    // Wait for the note-on (after the five resets) before the signal.
    const auto seen = synth.wait_events(6, std::chrono::seconds(10));
    ASSERT_EQ(seen.size(), 6u);
    if (sig == SIGTERM) w.proc().terminate();
    else ::kill(w.proc().pid(), SIGINT);
    const WorkerRun r = w.finish(std::chrono::seconds(10));
    // An interrupted test note ends with status 0 and prints no answer, so a caller has to treat
    // empty output as a cancelled run.
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(r.lines.empty()) << sig << ": " << (r.lines.empty() ? std::string() : r.lines[0].dump());
    std::vector<std::vector<int>> tail = {{0x80, 60, 0}};
    for (auto& p : panic_bytes(0, 15)) tail.push_back(p);
    // Skips the five resets and the note-on seen before the signal. What follows must be the
    // note-off first, then the full panic.
    EXPECT_EQ(bytes_of(synth.wait_events(6 + tail.size()), 6), tail) << sig;
  }
}

TEST(HardwareWorkerProcess, ParentGoneSilencesTheInstrument) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "0"});
  // Named after the synth, whose name keeps it apart from other files in the shared temporary
  // directory.
  const fs::path cfg = fs::temp_directory_path() / (synth.name() + ".json");
  {
    std::ofstream(cfg) << Json({{"midi_port_name", synth.midi_in()},
                                {"input_device_name", synth.name()},
                                {"duration_ms", 60000}})
                              .dump();
  }
  // The worker's parent is a shell that reports the worker's pid; once the
  // shell is killed the worker is ours to reap, and it must notice.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // In the script $0 is the backend and $1 the payload file. The worker runs in the background,
  // its pid is echoed from $!, and the wait keeps the shell alive as its parent. The explicit
  // redirection matters, because a shell may give a background job an empty standard input.
  Worker shell({},
               {"/bin/sh", "-c", "\"$0\" --qm-worker hardware_capture --mode test-note <\"$1\" & echo \"pid $!\"; wait",
                QM_BACKEND_EXE, cfg.string()});
  const auto seen = synth.wait_events(6, std::chrono::seconds(10));
  ASSERT_EQ(seen.size(), 6u);
  pid_t worker = -1;
  for (const auto& line : shell.text())
    if (line.rfind("pid ", 0) == 0) worker = static_cast<pid_t>(std::stol(line.substr(4)));
  ASSERT_GT(worker, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // Only the shell is killed. The worker gets no signal from here and passes to this process,
  // which was made the subreaper above.
  shell.proc().kill();
  int wstatus = 0;
  pid_t reaped = 0;
  // Until the shell is gone the worker is not ours yet (ECHILD).
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    // Without blocking, the call gives the pid once the worker has ended, 0 while it runs, and -1
    // with ECHILD before it is handed over. Any other error ends the loop.
    reaped = ::waitpid(worker, &wstatus, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno != ECHILD)) break;
    // Turns the -1 of ECHILD back into 0, so that running out of time always reaches the kill
    // below.
    reaped = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (reaped == 0) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, &wstatus, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The clean-up comes before the assertions, since a failing ASSERT leaves the test at once.
  // After a timeout reaped is still 0, so the next line fails although the worker was collected.
  fs::remove(cfg);
  ASSERT_EQ(reaped, worker);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  // Its note lasts a minute: ending well before that, it noticed the
  // parent (about a second's poll), however loaded the machine is.
  EXPECT_LT(seconds, 20.0);
  std::vector<std::vector<int>> tail = {{0x80, 60, 0}};
  for (auto& p : panic_bytes(0, 15)) tail.push_back(p);
  EXPECT_EQ(bytes_of(synth.wait_events(6 + tail.size()), 6), tail);
}

TEST(HardwareWorkerProcess, CaptureModeStartUp) {
  const WorkerRun none = one_shot({"--mode", "capture"}, "");
  EXPECT_EQ(none.status, 1);
  // The start-up log line comes out before the plan is read, so even a run without a plan prints
  // two lines, the error second.
  ASSERT_EQ(none.lines.size(), 2u);
  EXPECT_EQ(none.lines[0], Json({{"type", "log"}, {"stage", "starting"}, {"message", "Hardware worker started."}}));
  EXPECT_EQ(none.lines[1], Json({{"type", "capture_error"}, {"error", "No capture plan received."}}));
  const WorkerRun bad = one_shot({"--mode", "capture"}, "{plan");
  ASSERT_EQ(bad.lines.size(), 2u);
  EXPECT_EQ(bad.lines[1]["error"].get<std::string>().rfind("Invalid capture plan: ", 0), 0u);
  EXPECT_EQ(bad.status, 1);
}

TEST(HardwareWorkerControlLines, WhatSetsTheCancelFlag) {
  // A stopping line ends the reading at once ("tail" stays unread); without
  // one the reader reads to the end of input, which sets the flag too.
  struct Case {
    std::string input;
    // Whether some line of the input ends the reading early. The flag must be set in either case.
    bool stops;
  };
  // Blank lines, text that is not JSON, arrays, other types and a type that is no string are
  // passed over without ending the reading. Spaces around a stopping line do no harm.
  const std::vector<Case> cases = {
      {"{\"type\": \"stop\"}\ntail\n", true},
      {"{\"type\": \"cancel\"}\ntail\n", true},
      {"  {\"type\": \"shutdown\"}  \ntail\n", true},
      {"\n\nnot json\n{\"type\": \"pause\"}\n[1]\n{\"type\": \"stop\"}\ntail\n", true},
      {"{\"type\": \"pause\"}\n{\"kind\": \"stop\"}\n{\"type\": 1}\ntail\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    qm::Event flag;
    // Called on this thread: the string stream ends by itself, so the call returns even when no
    // line stops it.
    _stdin_reader(in, flag);
    EXPECT_TRUE(flag.is_set()) << c.input;
    std::string rest;
    // At the end of input nothing is read and rest stays empty, which tells a fully consumed
    // stream from one that stopped before "tail".
    std::getline(in, rest);
    EXPECT_EQ(rest, c.stops ? "tail" : "") << c.input;
  }
}

}  // namespace
}  // namespace qm::sampling
