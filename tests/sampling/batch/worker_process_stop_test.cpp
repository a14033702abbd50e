// A coordinator stopped, or failing, at any point of its run: its shards are
// reaped and nothing it leaves is kept by the next run.
#include <gtest/gtest.h>

#include "../../common/spawn_self.hpp"
#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

TEST_F(SamplingWorkerProcess, StoppedCoordinatorLeavesNothingTheNextRunKeeps) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  for (int sig : {SIGTERM, SIGKILL}) {
    fs::path out = dir / (sig == SIGTERM ? "term" : "kill");
    Json payload = parallel_payload(out, 2);
    payload["sustain_time"] = 1.0;
    std::unique_ptr<WorkerProcess> worker = start_quiet_worker(payload, env);
    WorkerProcess& proc = *worker;
    const int pid = proc.pid();
    // Stop it once a shard has written a take into its staging folder.
    bool staged = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!staged && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().string().find("/.shard-") != std::string::npos && it->path().extension() == ".wav")
          staged = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(staged) << sig;
    ASSERT_TRUE(has_debris_of(out, pid));
    const std::vector<int> shards = children_of(pid);
    ::kill(pid, sig);
    ASSERT_TRUE(proc.wait(std::chrono::seconds(30)).has_value()) << sig;
    if (sig == SIGTERM) {
      EXPECT_FALSE(has_debris_of(out, pid)) << "a stopped run cleans up after itself";
    }
    // Orphaned shards notice their parent's end and go; the next run may
    // only sweep debris whose owners are all gone. A loaded machine can
    // take a while, so wait for the shards themselves, not a fixed time.
    const auto shards_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int shard : shards)
      while (process_alive(shard) && std::chrono::steady_clock::now() < shards_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Json again = parallel_payload(out, 0);
    again["parallel_render"] = false;
    again["end_note"] = 37;
    WorkerRun run = run_worker({}, to_json_text(again, JsonStyle::Protocol), env);
    ASSERT_EQ(run.status, 0) << sig;
    EXPECT_FALSE(has_debris_of(out, pid)) << sig;
  }
}

// The coordinator starts its shards before it loads its own instance. Here
// that load settles into a changed state for minutes, so the shards wait for
// their payloads all along. Stopped in that window (TERM, KILL), the run
// leaves no process and nothing in its output folder or the temporary
// folder.
TEST_F(SamplingWorkerProcess, CoordinatorStoppedBeforeItsShardsHaveTheirPayloadsLeavesNothing) {
  std::string changed_state;
  {
    PreparedPlugin fresh = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 44100);
    fresh.plugin->parameter("Latency").set_value(16);
    changed_state = base64_encode(fresh.plugin->raw_state());
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    const fs::path out = dir / (sig == SIGTERM ? "term" : "kill");
    Json payload = parallel_payload(out, 2);
    payload["plugin_state"] = changed_state;
    std::unique_ptr<WorkerProcess> worker =
        start_quiet_worker(payload, {{"BRANNOCK_PARALLEL", "1"}, {"BRANNOCK_STATE_SETTLE_MS", "600000"}});
    WorkerProcess& proc = *worker;
    const int pid = proc.pid();
    std::vector<int> shards;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((shards = children_of(pid)).size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(shards.size(), 2u) << "both shards start while the coordinator loads its instance";
    ::kill(pid, sig);
    const std::optional<int> status = proc.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << sig;
    EXPECT_EQ(*status, 128 + sig);
    if (sig == SIGTERM) {
      // A stopped run stops its shards before it ends.
      for (int shard : shards) EXPECT_FALSE(process_alive(shard)) << shard;
    }
    // Killed, the run cannot: its shards see their input end and go.
    const auto shards_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int shard : shards) {
      while (process_alive(shard) && std::chrono::steady_clock::now() < shards_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(process_alive(shard)) << sig << " " << shard;
    }
    EXPECT_FALSE(has_debris_of(out, pid)) << sig;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      EXPECT_FALSE(it->is_regular_file()) << it->path();
  }
}

// A batch that fails after its shards started (here its own instance does
// not load) stops and reaps them before it returns its failure.
TEST_F(SamplingWorkerProcess, BatchThatFailsBeforeItsShardsHaveTheirPayloadsReapsThem) {
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  const fs::path started = dir / "started";
  fs::create_directories(started);
  auto started_pids = [&] {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator(started)) pids.push_back(std::stoi(e.path().filename().string()));
    return pids;
  };
  WorkerServices services;
  services.batch.isolate_serial_render = true;
  services.batch.shard_command = {"/bin/sh", "-c", ": > \"$0/$$\"; exec sleep 600", started.string()};
  std::vector<Json> lines;
  services.emit = [&](const Json& line) { lines.push_back(line); };
  services.load_plugin = [&](const std::string&, const std::optional<std::string>&, double) -> PreparedPlugin {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started_pids().size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw RuntimeError("the instance does not load");
  };
  std::istringstream input(to_json_text(parallel_payload(dir / "out", 2), JsonStyle::Protocol));
  EXPECT_EQ(run_batch(input, services), WORKER_EXIT_FAILED);
  ::unsetenv("BRANNOCK_PARALLEL");
  const std::vector<int> pids = started_pids();
  ASSERT_EQ(pids.size(), 2u) << "both shards start before the instance loads";
  for (int pid : pids) {
    errno = 0;
    // Our own children: one not reaped would still answer, as a zombie.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"], "error");
  EXPECT_NE(lines.back()["error"].get<std::string>().find("the instance does not load"), std::string::npos);
}

// A started shard's lines and exit reach whoever takes it, in order, those
// that came before it was taken too; it is taken once, under the command it
// was started with; one no one takes is stopped and reaped with the set.
TEST_F(SamplingWorkerProcess, StartedShardsHandTheirOutputToWhoeverTakesThem) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool exited = false;
  };
  auto handlers_for = [](Seen& seen) {
    WorkerSpawn h;
    auto add = [&seen](std::string event, bool exit) {
      std::lock_guard lock(seen.mu);
      seen.events.push_back(std::move(event));
      seen.exited = seen.exited || exit;
      seen.cv.notify_all();
    };
    h.on_message = [add](const Json& line) { add("message " + line["type"].get<std::string>(), false); };
    h.on_text = [add](const std::string& line) { add("text " + line, false); };
    h.on_exit = [add](int status) { add("exit " + std::to_string(status), true); };
    return h;
  };
  auto events_at_exit = [](Seen& seen) {
    std::unique_lock lock(seen.mu);
    seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.exited; });
    return seen.events;
  };
  auto gone = [](int pid) {
    errno = 0;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  };
  const fs::path pids = dir / "pids";
  fs::create_directories(pids);
  auto pid_of = [&](const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : fs::directory_iterator(pids))
        if (e.path().filename().string().rfind(name + ".", 0) == 0)
          return std::stoi(e.path().filename().string().substr(name.size() + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  };

  // Writes and ends before it is taken.
  const std::vector<std::string> early = {
      "/bin/sh", "-c", "echo '{\"type\": \"hello\"}'; echo plain; : > \"$0/early.$$\"; exit 3", pids.string()};
  StartedShards early_set(1, early);
  const int early_pid = pid_of("early");
  ASSERT_NE(early_pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone(early_pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Seen early_seen;
  const WorkerSpawn early_handlers = handlers_for(early_seen);
  EXPECT_EQ(early_set.take(1, early, early_handlers), nullptr) << "no shard 1 was started";
  EXPECT_EQ(early_set.take(0, {"/bin/sh", "-c", "true"}, early_handlers), nullptr) << "another command";
  std::unique_ptr<WorkerProcess> early_process = early_set.take(0, early, early_handlers);
  ASSERT_NE(early_process, nullptr);
  EXPECT_EQ(early_set.take(0, early, early_handlers), nullptr) << "taken once";
  EXPECT_EQ(events_at_exit(early_seen), (std::vector<std::string>{"message hello", "text plain", "exit 3"}));

  // Writes before and after it is taken: what it reads is what the taker sends.
  const std::vector<std::string> late = {"/bin/sh", "-c",
                                         "echo '{\"type\": \"hello\"}'; read x; echo \"{\\\"type\\\": \\\"$x\\\"}\""};
  StartedShards late_set(1, late);
  Seen late_seen;
  std::unique_ptr<WorkerProcess> late_process = late_set.take(0, late, handlers_for(late_seen));
  ASSERT_NE(late_process, nullptr);
  ASSERT_TRUE(late_process->send_line("payload"));
  late_process->close_stdin();
  EXPECT_EQ(events_at_exit(late_seen), (std::vector<std::string>{"message hello", "message payload", "exit 0"}));

  // Never taken.
  int idle_pid = 0;
  {
    StartedShards idle_set(1, {"/bin/sh", "-c", ": > \"$0/idle.$$\"; exec sleep 600", pids.string()});
    idle_pid = pid_of("idle");
    ASSERT_NE(idle_pid, 0);
  }
  EXPECT_TRUE(gone(idle_pid));

  // Given back once it reported: what it writes later reaches no one, and
  // the set waits for its end until the time given, then stops it.
  auto given_back = [&](const std::string& name, const std::string& after_done, std::chrono::milliseconds grace) {
    const std::vector<std::string> command = {
        "/bin/sh", "-c", "read x; : > \"$0/" + name + ".$$\"; echo '{\"type\": \"done\"}'; " + after_done,
        pids.string()};
    Seen seen;
    int pid = 0;
    {
      StartedShards set(1, command);
      std::unique_ptr<WorkerProcess> process = set.take(0, command, handlers_for(seen));
      EXPECT_NE(process, nullptr);
      if (!process) return std::make_pair(seen.events, pid);
      pid = process->pid();
      EXPECT_TRUE(process->send_line("payload"));
      process->close_stdin();
      {
        std::unique_lock lock(seen.mu);
        seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.events.empty(); });
      }
      set.let_finish(0, std::move(process), std::chrono::steady_clock::now() + grace);
    }
    EXPECT_TRUE(gone(pid));
    std::lock_guard lock(seen.mu);
    return std::make_pair(seen.events, pid);
  };
  const auto [finished_events, finished_pid] = given_back(
      "finishing", "sleep 0.3; echo '{\"type\": \"after\"}'; : > \"$0/finished.$$\"", std::chrono::seconds(30));
  EXPECT_EQ(finished_events, (std::vector<std::string>{"message done"}));
  EXPECT_TRUE(fs::exists(pids / ("finished." + std::to_string(finished_pid)))) << "it was stopped before its end";
  const auto started_waiting = std::chrono::steady_clock::now();
  const auto [lingering_events, lingering_pid] =
      given_back("lingering", "exec sleep 600", std::chrono::milliseconds(200));
  EXPECT_EQ(lingering_events, (std::vector<std::string>{"message done"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started_waiting, std::chrono::seconds(30))
      << "it was waited for past its time";
}

// A run of takes that cannot move into the output folder (a file holds the
// name of its samples folder) fails the batch while shards still render: the
// error names the folder, every shard is stopped and reaped before the
// coordinator exits, and nothing of the run is left; the file stays.
TEST_F(SamplingWorkerProcess, TakesThatCannotMoveInFailTheBatchAndStopItsShards) {
  const fs::path out = dir / "blocked";
  fs::create_directories(out);
  { std::ofstream(out / "Samples") << "not a folder"; }
  Json payload = parallel_payload(out, 4);
  payload["sustain_time"] = 1.0;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  spec.env = environment_map();
  spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
  spec.env["BRANNOCK_PARALLEL"] = "1";
  spec.log_tag = "SAMPLING WORKER TEST";
  spec.on_stderr = [](const std::string&) {};
  std::mutex mu;
  std::vector<Json> lines;
  spec.on_message = [&](const Json& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  WorkerProcess proc(std::move(spec));
  proc.send_line(to_json_text(payload, JsonStyle::Protocol));
  proc.close_stdin();
  std::set<int> shards;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!proc.wait_for_exit(std::chrono::milliseconds(2)) && std::chrono::steady_clock::now() < until)
    for (int child : children_of(proc.pid())) shards.insert(child);
  const std::optional<int> status = proc.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, WORKER_EXIT_FAILED);
  EXPECT_FALSE(shards.empty());
  for (int shard : shards) EXPECT_FALSE(process_alive(shard)) << shard;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_NE(lines.back()["error"].get<std::string>().find((out / "Samples").string()), std::string::npos)
        << lines.back();
  }
  EXPECT_FALSE(has_debris_of(out, proc.pid()));
  EXPECT_EQ(read_file(out / "Samples"), "not a folder");
}

// A coordinator whose stderr reader is gone (the backend that started it
// died, say) logs into a closed pipe; stopped with SIGTERM it must still
// remove its shards' staging and state folders.
TEST_F(SamplingWorkerProcess, CoordinatorWithoutStderrReaderStillCleansUpOnStop) {
  const fs::path out = dir / "no_reader";
  Json payload = parallel_payload(out, 2);
  payload["sustain_time"] = 1.0;
  const fs::path input = dir / "payload.json";
  std::ofstream(input) << to_json_text(payload, JsonStyle::Protocol) << "\n";
  qm::test::EnvironmentBlock envp({{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}});
  std::string exe = QM_BACKEND_EXE, worker = "--qm-worker", kind = "sampling";
  char* argv[] = {exe.data(), worker.data(), kind.data(), nullptr};
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const int in_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(null_fd, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in_fd);
  ::close(null_fd);
  ::close(err_pipe[1]);
  // Nobody reads its log: every line it writes from now on hits a closed pipe.
  ::close(err_pipe[0]);
  bool staged = false;
  int status = 0;
  bool exited = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!staged && !exited && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().string().find("/.shard-") != std::string::npos && it->path().extension() == ".wav") staged = true;
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!staged && !exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<int> shards = exited ? std::vector<int>{} : children_of(pid);
  if (!exited) {
    ::kill(pid, SIGTERM);
    const auto stop_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exited && std::chrono::steady_clock::now() < stop_until) {
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ASSERT_TRUE(exited);
  EXPECT_TRUE(staged) << "the run ended before a shard staged a take";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
      << "status " << status
      << (WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")" : "");
  EXPECT_FALSE(has_debris_of(out, pid));
  const auto shards_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int shard : shards)
    while (process_alive(shard) && std::chrono::steady_clock::now() < shards_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace qm::sampling
