// The hardware sampling stream against a stand-in capture worker: the
// events it relays, each way a run can end, the clean-up of the worker and
// the MIDI panic after an abnormal end.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/readiness/hardware_plan.hpp"
#include "api/readiness/hardware_stream.hpp"
#include "http/http_core.hpp"
#include "app/app_state.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "readiness_support.hpp"

namespace qm::api {
namespace {

using testing::fake_command;
using testing::read_text;
using testing::Scratch;
namespace fs = std::filesystem;

// Collects the stream as written; may act on an event, or leave after some.
class Collector : public http::StreamWriter {
 public:
  void write(std::string_view data) override {
    if (leave_after && writes == *leave_after) throw http::ClientDisconnected("gone");
    ++writes;
    text.append(data);
    if (on_write) on_write(std::string(data));
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      out.push_back(parse_json(text.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return out;
  }
  std::string text;
  std::size_t writes = 0;
  std::optional<std::size_t> leave_after;
  std::function<void(const std::string&)> on_write;
};

bool slot_empty() {
  std::lock_guard lock(app::hardware_capture().lock);
  return !app::hardware_capture().proc;
}

const std::string READY = R"({"type": "log", "stage": "ready", "message": "Ready to record"})";

class HardwareStream : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_scratch_roots(scratch_); }
  Json request(Json fields = Json::object()) { return testing::hardware_request(scratch_.path() / "out", fields); }
  // The worker's arguments after it has read the plan into plan.txt.
  HardwareStreamOptions worker(std::vector<std::string> args) {
    args.insert(args.begin(), {"--line-to", path("plan.txt")});
    HardwareStreamOptions options;
    options.command = fake_command(std::move(args));
    options.panic.command = fake_command({"--stdin-to", path("panic.txt"), "--out", R"({"ok": true})"});
    return options;
  }
  std::string path(const char* name) const { return (scratch_.path() / name).string(); }
  bool panicked() const { return fs::exists(scratch_.path() / "panic.txt"); }
  Scratch scratch_;
};

TEST_F(HardwareStream, ASuccessfulRunIsRelayedInThePinnedFraming) {
  Collector out;
  run_hardware_sampling(
      request(), out,
      worker(
          {"--out",
           R"({"type": "log", "stage": "midi", "message": "Opening MIDI \u00e9"})",
           "--out",
           READY,
           "--out",
           R"({"type": "capture_progress", "current": 1, "total": 3, "note_name": "C3", "velocity": 100, "peak_db": -6.5, "clipped": true, "silent": false})",
           "--out",
           "not json at all",
           "--out",
           R"({"type": "mystery", "x": 1})",
           "--out",
           "[1, 2]",
           "--out",
           R"({"type": "capture_progress", "current": 2})",
           "--out",
           R"({"type": "log"})",
           "--out",
           R"({"type": "capture_complete", "ok": true, "cancelled": false, "files": ["a.wav"]})",
           "--out",
           R"({"type": "log", "message": "after the end"})"}));
  EXPECT_EQ(out.text,
            "data: {\"type\": \"log\", \"message\": \"Opening MIDI \\u00e9\"}\n\n"
            "data: {\"type\": \"log\", \"message\": \"Ready to record\"}\n\n"
            "data: {\"type\": \"progress\", \"current\": 1, \"total\": 3, \"note_name\": \"C3\", \"velocity\": 100, "
            "\"peak_db\": -6.5, \"clipped\": true}\n\n"
            "data: {\"type\": \"progress\", \"current\": 2, \"total\": null, \"note_name\": null, \"velocity\": null, "
            "\"peak_db\": null, \"clipped\": false}\n\n"
            "data: {\"type\": \"log\", \"message\": \"\"}\n\n"
            "data: {\"type\": \"complete\", \"ok\": true, \"cancelled\": false, \"files\": [\"a.wav\"]}\n\n");
  // The plan went over as one line, with the project's jobs.
  const Json plan = parse_json(read_text(path("plan.txt")));
  EXPECT_EQ(plan["capture_mode"], "hardware");
  EXPECT_EQ(plan["jobs"].size(), 3u);
  EXPECT_FALSE(panicked());  // status 0: no panic
  EXPECT_TRUE(slot_empty());
}

TEST_F(HardwareStream, RefusalsBeforeAnyWorkerStarts) {
  struct Case {
    Json fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"capture_legato_up", true}}, HARDWARE_LEGATO_REFUSAL},
      {{{"project_name", "../up"}}, "Invalid project name: '../up'"},
      {{{"project_name", "a\nb"}}, "Invalid project name: 'a\\nb'"},
  };
  for (const Case& c : cases) {
    Collector out;
    run_hardware_sampling(request(c.fields), out, worker({"--out", READY}));
    EXPECT_EQ(out.events(), std::vector<Json>({{{"type", "error"}, {"error", c.error}}})) << c.fields.dump();
    EXPECT_FALSE(fs::exists(path("plan.txt")));
  }

  HardwareStreamOptions missing;
  missing.command = {path("no-such-worker")};
  Collector out;
  run_hardware_sampling(request(), out, missing);
  const auto events = out.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"].get<std::string>().rfind("Could not start the hardware worker: ", 0), 0u)
      << events[0].dump();
  EXPECT_TRUE(slot_empty());
}

TEST_F(HardwareStream, OneCaptureAtATime) {
  WorkerSpawn spec;
  spec.argv = {"/bin/sleep", "30"};
  auto other = std::make_shared<WorkerProcess>(std::move(spec));
  {
    std::lock_guard lock(app::hardware_capture().lock);
    app::hardware_capture().proc = other;
  }
  Collector out;
  run_hardware_sampling(request(), out, worker({"--out", READY}));
  EXPECT_EQ(out.events(),
            std::vector<Json>({{{"type", "error"}, {"error", "A hardware capture is already running."}}}));
  EXPECT_FALSE(fs::exists(path("plan.txt")));
  {
    std::lock_guard lock(app::hardware_capture().lock);
    EXPECT_EQ(app::hardware_capture().proc, other);  // the running capture is not touched
  }

  // Once that worker has exited, its record no longer blocks a run.
  other->stop();
  Collector second;
  run_hardware_sampling(request(), second, worker({"--out", R"({"type": "capture_complete", "ok": true})"}));
  EXPECT_EQ(second.events().back()["type"], "complete");
  EXPECT_TRUE(slot_empty());
}

TEST_F(HardwareStream, AnUnexplainedEndGetsTheExitCodeAndAPanic) {
  Collector out;
  run_hardware_sampling(request({{"hardware", {{"midi_port_name", "Poly"}, {"midi_channel", 3}}}}), out,
                        worker({"--out", READY, "--exit", "3"}));
  EXPECT_EQ(out.events().back(), Json({{"type", "error"}, {"error", "Hardware worker exited (code 3)."}}));
  ASSERT_TRUE(panicked());
  const Json panic = parse_json(read_text(path("panic.txt")));
  EXPECT_EQ(panic["all_channels"], true);
  EXPECT_EQ(panic["midi_port_name"], "Poly");
  EXPECT_EQ(panic["midi_channel"], 3);
  EXPECT_TRUE(slot_empty());
}

TEST_F(HardwareStream, AWorkerErrorAndTheStandardErrorTail) {
  Collector failed;
  run_hardware_sampling(
      request(), failed,
      worker({"--out", R"({"type": "capture_error", "error": "MIDI port vanished"})", "--exit", "1"}));
  EXPECT_EQ(failed.events(), std::vector<Json>({{{"type", "error"}, {"error", "MIDI port vanished"}}}));
  EXPECT_TRUE(panicked());

  // 25 padded lines of 150 characters: the last 8, stripped, cut to 800.
  std::vector<std::string> args;
  std::vector<std::string> lines;
  // What ALSA's sequencer prints without a sequencer is not echoed at the
  // default log level.
  const std::string chatter = "ALSA lib seq_hw.c:466:(snd_seq_hw_open) open /dev/snd/seq failed";
  args.insert(args.end(), {"--err", chatter});
  for (int i = 1; i <= 25; ++i) {
    std::string line = "line " + std::to_string(100 + i) + " " + std::string(141, 'x');
    lines.push_back(line);
    args.insert(args.end(), {"--err", "  " + line + "  "});
  }
  args.insert(args.end(), {"--exit", "1"});
  Collector out;
  ::testing::internal::CaptureStderr();
  run_hardware_sampling(request(), out, worker(args));
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (std::size_t i = 17; i < 25; ++i) expected += (i > 17 ? "\n" : "") + lines[i];
  expected = expected.substr(expected.size() - 800);
  EXPECT_EQ(out.events(), std::vector<Json>({{{"type", "error"}, {"error", expected}}}));
  for (const std::string& line : lines)
    EXPECT_NE(echoed.find("[HARDWARE WORKER]   " + line), std::string::npos) << line;
  EXPECT_EQ(echoed.find(chatter), std::string::npos) << echoed;
}

TEST_F(HardwareStream, TheCancelRouteDuringARun) {
  Collector out;
  Json cancelled;
  out.on_write = [&](const std::string& event) {
    if (event.find("Ready to record") != std::string::npos) cancelled = cancel_hardware_capture();
  };
  // The stand-in ends its run like the worker does on the cancel line.
  run_hardware_sampling(request(), out,
                        worker({"--out", READY, "--line-to", path("cancel.txt"), "--out",
                                R"({"type": "capture_complete", "ok": true, "cancelled": true})"}));
  EXPECT_EQ(cancelled, Json({{"ok", true}}));
  EXPECT_EQ(read_text(path("cancel.txt")), "{\"type\": \"cancel\"}\n");
  EXPECT_EQ(out.events().back(), Json({{"type", "complete"}, {"ok", true}, {"cancelled", true}}));
  // Once the run ended there is nothing to cancel.
  EXPECT_THROW(cancel_hardware_capture(), http::HttpError);
}

TEST_F(HardwareStream, AClientThatLeavesSendsTheWorkerTheCancelLine) {
  Collector out;
  out.leave_after = 1;
  EXPECT_THROW(run_hardware_sampling(request(), out,
                                     worker({"--out", READY, "--out", R"({"type": "capture_progress", "current": 1})",
                                             "--line-to", path("cancel.txt"), "--exit", "0"})),
               http::ClientDisconnected);
  EXPECT_EQ(read_text(path("cancel.txt")), "{\"type\": \"cancel\"}\n");
  EXPECT_FALSE(panicked());  // it ended cleanly on the cancel line
  EXPECT_TRUE(slot_empty());
}

TEST_F(HardwareStream, AStartupStallAtTheRealLimitEndsInTermKillAndPanic) {
  // Silent on its output after "starting" (once it took its plan), and deaf
  // to SIGTERM.
  HardwareStreamOptions options =
      worker({"--err", "jack: no server", "--line-to", path("plan.txt"), "--term-file", path("term.txt"), "--hang"});
  Collector out;
  const auto start = std::chrono::steady_clock::now();
  double stall_at = 0.0;
  out.on_write = [&](const std::string&) {
    stall_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The 30 s count from when the worker is started and its plan written;
  // on a loaded machine starting it may take long. Measured from when the
  // worker took its plan, as seen here (later, if anything, than when the
  // count began), the error comes at the limit, not long past it.
  std::atomic<bool> ran{false};
  std::atomic<double> plan_taken_at{-1.0};
  std::thread watch([&] {
    while (!ran && !fs::exists(path("plan.txt"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fs::exists(path("plan.txt")))
      plan_taken_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  run_hardware_sampling(request(), out, options);
  ran = true;
  watch.join();
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(
      out.events(),
      std::vector<Json>({{{"type", "error"},
                          {"error", "The hardware capture did not start: no answer for 30 s. Last step: starting the "
                                    "hardware worker\njack: no server"}}}));
  EXPECT_GE(stall_at, 30.0);
  ASSERT_GE(plan_taken_at.load(), 0.0) << "the worker never took its plan";
  EXPECT_LT(stall_at - plan_taken_at.load(), 31.5);
  EXPECT_GE(total - stall_at, 4.5);  // 3 s after the cancel line, 2 s after SIGTERM
  EXPECT_EQ(read_text(path("term.txt")), "TERM");
  EXPECT_TRUE(panicked());  // the killed worker gets the panic too
  EXPECT_TRUE(slot_empty());
}

}  // namespace
}  // namespace qm::api
