// The sampling worker as a process of the built backend: its protocol lines and
// exit statuses, whole batches and legato layers on the test synth, and a
// batch whose protocol output is closed.
#include <gtest/gtest.h>

#include "../../common/spawn_self.hpp"
#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

// Exit status 2 marks input that does not parse, under a prefix that depends on --shard. Status 1
// marks input that parsed but was then refused. Either way the worker prints exactly one protocol
// line, of type error.
TEST_F(SamplingWorkerProcess, UnreadableInputAndMissingFields) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {{}, "", 2, "Invalid sampling payload: "},
      {{}, "{not json", 2, "Invalid sampling payload: "},
      {{"--shard"}, "", 2, "Invalid shard payload: "},
      {{},
       R"({"path": "", "output_dir": "/tmp", "project_name": "P"})",
       1,
       "ValueError: Missing required fields: path, output_dir, or project_name"},
      {{}, "[1, 2]", 1, "TypeError: "},
      {{},
       R"({"path": "/nowhere/x.vst3", "output_dir": "/tmp", "project_name": "P", "sample_rate": "44.1k"})",
       1,
       "ValueError: "},
      // Refused at set-up, before the plug-in is loaded.
      {{},
       R"({"path": "/nowhere/x.vst3", "output_dir": "/tmp", "project_name": "P", "sample_rate": 1e11})",
       1,
       "ValueError: sample_rate 100000000000 is above the highest supported rate of 384000 Hz"},
      {{"--shard"}, R"({"path": "x", "precomputed_jobs": []})", 1, "ValueError: Shard payload has no precomputed_jobs"},
      {{"--shard"},
       R"({"path": "x", "precomputed_jobs": [{"note": 60}], "plugin_state_file": "/nowhere/state.bin"})",
       1,
       "FileNotFoundError: "},
  };
  for (const auto& c : cases) {
    WorkerRun run = run_worker(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.input;
    // Fatal, because lines[0] is read next. A failure here also skips the remaining cases.
    ASSERT_EQ(run.lines.size(), 1u) << c.input;
    EXPECT_EQ(run.lines[0]["type"], "error");
    // rfind with position 0 matches only at the start, so this is a prefix test: a prefix such as
    // "TypeError: " leaves the rest of the message free.
    EXPECT_EQ(run.lines[0]["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << run.lines[0]["error"] << " for " << c.input;
  }
}

TEST_F(SamplingWorkerProcess, WholeBatchOnTheTestSynth) {
  // Notes 48, 60 and 72 at two velocities make 6 takes. Each yields a Sustain and a Note Off
  // region with its own file, hence the 12 regions and 12 wavs below. The sample rate is text on
  // purpose: "44100" is accepted where "44.1k" is refused above.
  Json payload = {{"path", QM_TEST_SYNTH_BUNDLE},
                  {"output_dir", dir.string()},
                  {"project_name", "Caf\u00e9"},
                  {"start_note", 48},
                  {"end_note", 72},
                  {"step_size", 12},
                  {"velocities", {64, 127}},
                  {"sustain_time", 0.3},
                  {"release_time", 0.2},
                  {"sample_rate", "44100"}};
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), {{"BRANNOCK_STATE_SETTLE_MS", "0"}});
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  // The complete message must be the last line, after all progress lines.
  const Json& complete = run.lines.back();
  ASSERT_EQ(complete["type"], "complete") << complete.dump();
  EXPECT_EQ(complete["partial"], false) << complete["failed_jobs"].dump();
  std::size_t progress = 0;
  for (const auto& line : run.lines) {
    if (line["type"] != "progress") continue;
    ++progress;
    EXPECT_EQ(line["total"], 6);
    EXPECT_LE(line["current"].get<int>(), 6);
  }
  EXPECT_EQ(progress, 6u);
  EXPECT_EQ(complete["layers"], Json::array({"Sustain", "Note Off"}));
  EXPECT_EQ(complete["regions"].size(), 12u);
  EXPECT_TRUE(fs::exists(dir / "Caf\u00e9.sfz"));
  EXPECT_TRUE(fs::exists(dir / "autosampler.json"));
  std::size_t wavs = 0;
  // The comparison adds 1 for a .wav and 0 for anything else. A missing Samples folder makes the
  // iterator throw, which fails the test.
  for (const auto& e : fs::directory_iterator(dir / "Samples")) wavs += e.path().extension() == ".wav";
  EXPECT_EQ(wavs, 12u);
}

TEST_F(SamplingWorkerProcess, LegatoLayersOnTheTestSynth) {
  // With add_release off there is no Note Off layer, so the legato layers directly follow Sustain.
  Json payload = {{"path", QM_TEST_SYNTH_BUNDLE},
                  {"output_dir", dir.string()},
                  {"project_name", "Leg"},
                  {"start_note", 48},
                  {"end_note", 72},
                  {"step_size", 12},
                  {"velocities", {100}},
                  {"sustain_time", 0.3},
                  {"release_time", 0.2},
                  {"add_release", false},
                  {"capture_legato_up", true},
                  {"capture_legato_down", true}};
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), {{"BRANNOCK_STATE_SETTLE_MS", "0"}});
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  const Json& complete = run.lines.back();
  ASSERT_EQ(complete["type"], "complete") << complete.dump();
  EXPECT_EQ(complete["failed_jobs"], Json::array());
  EXPECT_EQ(complete["layers"], Json::array({"Sustain", "Legato Up", "Legato Down"}));
  // Two transitions each way between the three sampled roots.
  std::map<std::string, std::set<std::string>> files_by_type;
  // A region without a type counts as sustain. The sets drop repeats, so several regions may share
  // one file unnoticed.
  for (const auto& r : complete["regions"]) files_by_type[r.value("type", "sustain")].insert(r["fileName"]);
  // Files are named after the note the transition lands on: 48 to 60 gives C4 and 60 to 72 gives
  // C5, while downwards 60 to 48 gives C3 and 72 to 60 gives C4.
  EXPECT_EQ(files_by_type["legato_up"], (std::set<std::string>{"LegUp_C4_v-100.wav", "LegUp_C5_v-100.wav"}));
  EXPECT_EQ(files_by_type["legato_down"], (std::set<std::string>{"LegDwn_C3_v-100.wav", "LegDwn_C4_v-100.wav"}));
  const std::string sfz = read_file(dir / "Leg.sfz");
  const Json sidecar = parse_json(read_file(dir / "autosampler.json"));
  for (const auto& name : {"LegUp_C4_v-100.wav", "LegUp_C5_v-100.wav", "LegDwn_C3_v-100.wav", "LegDwn_C4_v-100.wav"}) {
    EXPECT_NE(sfz.find(std::string("Samples/") + name), std::string::npos) << name;
    // The sidecar's regions are searched as text, so the name may stand in any of their fields.
    EXPECT_NE(to_json_text(sidecar["regions"], JsonStyle::Protocol).find(name), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(dir / "Samples" / name)) << name;
  }
}

TEST_F(SamplingWorkerProcess, ClosedProtocolOutputEndsTheBatchAsFailed) {
  Json payload = parallel_payload(dir, 0);
  // It has to be a literal false: the worker count table shows that the number 0 leaves sharding
  // on.
  payload["parallel_render"] = false;
  payload["sustain_time"] = 1.0;  // 32 takes: long enough to outlive its reader
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  // The child only calls what is safe after a fork in a threaded process:
  // its environment, arguments and descriptors are made here.
  qm::test::EnvironmentBlock envp(std::map<std::string, std::string>{{"BRANNOCK_STATE_SETTLE_MS", "0"}});
  std::string exe = QM_BACKEND_EXE, worker = "--qm-worker", kind = "sampling";
  char* argv[] = {exe.data(), worker.data(), kind.data(), nullptr};
  // The copy that dup2 puts on descriptor 2 does not inherit close-on-exec, so only the original
  // closes at execve.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must drop its copies of the far pipe ends. Holding in_pipe[1] would keep its own
  // input from ever ending, and holding out_pipe[0] would keep a reader alive, so its writes would
  // not fail once the parent stops reading. If execve fails, _exit leaves without running the test
  // process's exit handlers.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(null_fd, 2);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::string text = to_json_text(payload, JsonStyle::Protocol) + "\n";
  ASSERT_EQ(::write(in_pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in_pipe[1]);
  // Read until the first take's progress, then stop reading.
  std::string seen;
  char buf[4096];
  // The whole text so far is searched, since a read may split the word. The parent closed its
  // write end above, so a worker that ends early gives a read of 0 and fails the assertion instead
  // of blocking.
  while (seen.find("\"progress\"") == std::string::npos) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  // WNOHANG returns 0 while the worker still runs, so this polls every 20 ms for up to 60 seconds.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The second waitpid collects the killed child, so no zombie is left behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the worker rendered on without a reader";
  }
  // The worker must exit by itself; death by a signal such as SIGPIPE fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), WORKER_EXIT_FAILED);
  // A finished batch would leave 64 files, two for each of the 32 takes, so fewer shows that it
  // stopped early.
  EXPECT_LT(wav_names(dir / "Samples").size(), 64u);
}

}  // namespace
}  // namespace qm::sampling
