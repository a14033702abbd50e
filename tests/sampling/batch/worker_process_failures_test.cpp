// Takes, plug-ins and shards that crash or hang: each fails alone, its jobs go
// to a fresh shard or the fallback, and a killed shard leaves no files.
#include <gtest/gtest.h>

#include <map>

#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

// The faulty synth crashes its process on one note and hangs on another:
// every other take is rendered by fresh shards, the two are failed jobs, and
// the batch still ends with its instrument file.
TEST_F(SamplingWorkerProcess, CrashingAndHangingTakesFailAloneOnFreshShards) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  Json payload = parallel_payload(dir, 2);
  payload["path"] = QM_TEST_FAULTY_BUNDLE;
  payload["start_note"] = 56;
  payload["end_note"] = 67;
  payload["take_watchdog_s"] = 2;
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  const Json& complete = run.lines.back();
  ASSERT_EQ(complete["type"], "complete") << complete.dump();
  EXPECT_EQ(complete["partial"], true);
  std::vector<std::string> errors;
  std::map<std::string, Json> labels;  // label -> note
  for (const auto& f : complete["failed_jobs"]) {
    errors.push_back(f["error"].get<std::string>());
    labels[f["label"].get<std::string>()] = f["note"];
  }
  ASSERT_EQ(errors.size(), 2u) << complete["failed_jobs"].dump();
  // Named by their notes, as the real-time road names them, and carrying
  // them, as a client reads which takes are missing.
  EXPECT_EQ(labels, (std::map<std::string, Json>{{"C#4", 61}, {"D#4", 63}})) << complete["failed_jobs"].dump();
  std::sort(errors.begin(), errors.end());
  EXPECT_NE(errors[0].find("crashed its process twice"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("hung"), std::string::npos) << errors[1];
  std::multiset<int> keys;
  for (const auto& r : complete["regions"]) keys.insert(static_cast<int>(r["pitch_keycenter"].get<double>()));
  for (int note = 56; note <= 67; ++note) {
    const bool faulty = note == 61 || note == 63;
    EXPECT_EQ(keys.count(note), faulty ? 0u : 2u) << note;  // the take and its release
  }
  EXPECT_TRUE(fs::exists(dir / "Par.sfz"));
  EXPECT_EQ(wav_names(dir / "Samples").size(), 20u);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
}

// Without shards the batch still renders out of its own process: the take
// that crashes the plug-in is a failed job, the others and the instrument
// file are written.
TEST_F(SamplingWorkerProcess, ASerialBatchOutlivesAPluginThatCrashes) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "0"}};
  Json payload = parallel_payload(dir, 0);
  payload["path"] = QM_TEST_FAULTY_BUNDLE;
  payload["start_note"] = 56;
  payload["end_note"] = 62;
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  const Json& complete = run.lines.back();
  ASSERT_EQ(complete["type"], "complete") << complete.dump();
  EXPECT_EQ(complete["partial"], true);
  ASSERT_EQ(complete["failed_jobs"].size(), 1u) << complete["failed_jobs"].dump();
  EXPECT_NE(complete["failed_jobs"][0]["error"].get<std::string>().find("crashed its process twice"), std::string::npos)
      << complete["failed_jobs"].dump();
  std::multiset<int> keys;
  for (const auto& r : complete["regions"]) keys.insert(static_cast<int>(r["pitch_keycenter"].get<double>()));
  for (int note = 56; note <= 62; ++note) EXPECT_EQ(keys.count(note), note == 61 ? 0u : 2u) << note;
  EXPECT_TRUE(fs::exists(dir / "Par.sfz"));
  EXPECT_EQ(wav_names(dir / "Samples").size(), 12u);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
}

// Legato transitions render out of the batch's process as well: a
// transition that crashes or hangs the plug-in fails alone, the other
// direction's transitions and the instrument file are written.
TEST_F(SamplingWorkerProcess, LegatoTransitionsOutliveAPluginThatCrashesOrHangs) {
  struct Case {
    int start;  // roots start, start + 6 and start + 12: the last is the faulty note
    const char* error;
  };
  for (const Case& c : {Case{49, "crashed its process twice"}, Case{51, "hung"}}) {
    SCOPED_TRACE(c.error);
    fs::path out = dir / std::to_string(c.start);
    Json payload = {{"path", QM_TEST_FAULTY_BUNDLE}, {"output_dir", out.string()}, {"project_name", "Leg"},
                    {"start_note", c.start},         {"end_note", c.start + 12},   {"step_size", 6},
                    {"velocities", {100}},           {"sustain_time", 0.2},        {"release_time", 0.1},
                    {"add_release", false},          {"capture_legato_up", true},  {"capture_legato_down", true},
                    {"take_watchdog_s", 2},          {"parallel_render", false}};
    WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), {{"BRANNOCK_STATE_SETTLE_MS", "0"}});
    ASSERT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    const Json& complete = run.lines.back();
    ASSERT_EQ(complete["type"], "complete") << complete.dump();
    EXPECT_EQ(complete["partial"], true);
    const std::string low = midi_note_to_name(std::int64_t{c.start}),
                      mid = midi_note_to_name(std::int64_t{c.start + 6}),
                      high = midi_note_to_name(std::int64_t{c.start + 12});
    std::map<std::string, std::string> failures;  // label -> error
    for (const auto& f : complete["failed_jobs"])
      failures[f["label"].get<std::string>()] = f["error"].get<std::string>();
    // The sustain take of the faulty note and the transitions into and out of it.
    ASSERT_EQ(failures.size(), 3u) << complete["failed_jobs"].dump();
    for (const auto& label : {mid + "_to_" + high, high + "_to_" + mid}) {
      ASSERT_TRUE(failures.count(label)) << label << " in " << complete["failed_jobs"].dump();
      EXPECT_NE(failures[label].find(c.error), std::string::npos) << failures[label];
    }
    std::map<std::string, std::set<std::string>> files_by_type;
    for (const auto& r : complete["regions"]) files_by_type[r.value("type", "sustain")].insert(r["fileName"]);
    EXPECT_EQ(files_by_type["legato_up"], (std::set<std::string>{"LegUp_" + mid + "_v-100.wav"}));
    EXPECT_EQ(files_by_type["legato_down"], (std::set<std::string>{"LegDwn_" + low + "_v-100.wav"}));
    const std::string sfz = read_file(out / "Leg.sfz");
    EXPECT_NE(sfz.find("Samples/LegUp_" + mid + "_v-100.wav"), std::string::npos);
    EXPECT_NE(sfz.find("Samples/LegDwn_" + low + "_v-100.wav"), std::string::npos);
    // Two sustain takes and two transitions, nothing of the failed ones.
    EXPECT_EQ(wav_names(out / "Samples").size(), 4u);
    for (const auto& e : fs::directory_iterator(out))
      EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
  }
}

TEST_F(SamplingWorkerProcess, KilledShardLeavesNoFilesAndItsJobsGoToAFreshShard) {
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
  PreparedPlugin prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  BatchInstrument instrument = BatchInstrument::of(prepared);
  Json payload = parallel_payload(dir, 2);
  payload["sustain_time"] = 0.5;
  std::vector<Json> jobs = build_sampling_jobs(payload);
  ASSERT_EQ(jobs.size(), 32u);
  std::optional<std::string> state;
  BatchProgress prog;
  std::atomic<int> killed_pid{0};
  std::vector<std::thread> watchers;

  SamplingSettings settings = SamplingSettings::from_payload(payload);
  ParallelSustainCall call = quiet_shard_call(instrument, settings, jobs, state, prog);
  std::mutex progress_mu;
  std::vector<Json> progress;
  call.emit_fn = [&](const Json& r) {
    if (r["type"] != "progress") return;
    std::lock_guard lock(progress_mu);
    progress.push_back(r);
  };
  // Takes are told as they move into the output folder, never from a
  // shard's staging folder, so a relay can map them should the run die.
  std::set<std::string> moved_in;
  call.on_take_written = [&](const Json& region) {
    const std::string path = region["absolute_path"];
    EXPECT_EQ(path.find(".shard-"), std::string::npos) << path;
    EXPECT_TRUE(fs::exists(path)) << path;
    std::lock_guard lock(progress_mu);
    EXPECT_TRUE(moved_in.insert(path).second) << path;
  };
  call.on_shard_started = [&](std::size_t index, int pid) {
    if (index != 0) return;
    // Kill shard 0 once it has written its first take into its staging folder.
    watchers.emplace_back([&, pid] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          std::string p = it->path().string();
          if (p.find("/" + staging_prefix_of_this_process(0)) != std::string::npos &&
              it->path().extension() == ".wav" && fs::file_size(it->path(), ec) > 1000) {
            ::kill(pid, SIGKILL);
            killed_pid = pid;
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  };
  auto result = maybe_render_sustain_parallel(call);
  for (auto& w : watchers) w.join();
  ASSERT_NE(killed_pid.load(), 0);
  ASSERT_TRUE(result.has_value());
  // A shard that dies by a signal is re-run in a fresh process, never in
  // this one: nothing is left over for the serial fallback.
  EXPECT_EQ(result->leftover_jobs, std::vector<Json>{});
  EXPECT_EQ(result->failed_jobs, std::vector<Json>{});
  EXPECT_EQ(result->regions.size(), 64u);
  // The killed shard's staged takes are never promoted: one file per take.
  EXPECT_EQ(wav_names(dir / "Samples").size(), 64u);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
  }
  for (const Json& r : result->regions) {
    EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>())) << r["absolute_path"];
    EXPECT_EQ(r["absolute_path"].get<std::string>().find(".shard-"), std::string::npos);
  }
  // The killed shard had reported takes that the fresh one renders again:
  // each note is told once, and the count reaches the total only with the
  // last of them.
  std::lock_guard lock(progress_mu);
  std::set<std::string> told;
  std::multiset<std::int64_t> currents;
  for (const Json& p : progress) {
    EXPECT_TRUE(told.insert(p["note_name"].get<std::string>() + "@" + p["velocity"].dump()).second) << p.dump();
    currents.insert(p["current"].get<std::int64_t>());
    EXPECT_EQ(p["total"], 32);
  }
  EXPECT_EQ(progress.size(), 32u);
  std::multiset<std::int64_t> expected;
  for (std::int64_t i = 1; i <= 32; ++i) expected.insert(i);
  EXPECT_EQ(currents, expected);
  EXPECT_EQ(prog.done, 32);
  std::set<std::string> kept;
  for (const Json& r : result->regions) kept.insert(r["absolute_path"].get<std::string>());
  EXPECT_EQ(moved_in, kept);
  ::unsetenv("BRANNOCK_PARALLEL");
}

// Shards that exit before rendering (a plug-in that does not load): the
// shards that run take the groups of one that fails, and when none runs
// every job is left to the serial fallback, in the jobs' order, with nothing
// written. A serial batch ("alone") renders on one shard that takes its
// groups the same way and reports them in runs: its regions come back in job
// order with every take in the output folder, or, when it fails, every job
// goes to the fallback.
TEST_F(SamplingWorkerProcess, GroupsOfShardsThatFailGoToTheOthersOrTheFallback) {
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
  PreparedPlugin prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  BatchInstrument instrument = BatchInstrument::of(prepared);
  // "first": the first shard to start fails; "all" and "alone-fails": every
  // shard does.
  const std::string script = std::string("case \"$1\" in all|alone-fails) exit 3;; first) mkdir \"$2\" 2>/dev/null && "
                                         "exit 3;; esac; exec ") +
                             QM_BACKEND_EXE + " --qm-worker sampling --shard";
  // Each also with its shards started before the call, as a worker's batch
  // starts them: one that fails then fails before its payload is sent.
  for (const auto& [mode, started_first] : std::vector<std::pair<std::string, bool>>{{"first", false},
                                                                                     {"all", false},
                                                                                     {"alone", false},
                                                                                     {"alone-fails", false},
                                                                                     {"first", true},
                                                                                     {"alone-fails", true}}) {
    SCOPED_TRACE(started_first ? "started first" : "started with their payloads");
    fs::path out = dir / (mode + (started_first ? "-started" : ""));
    Json payload = parallel_payload(out, 4);
    if (mode.starts_with("alone")) payload["parallel_render"] = false;
    std::vector<Json> jobs = build_sampling_jobs(payload);
    ASSERT_EQ(jobs.size(), 32u);
    std::optional<std::string> state;
    BatchProgress prog;
    SamplingSettings settings = SamplingSettings::from_payload(payload);
    ParallelSustainCall call = quiet_shard_call(instrument, settings, jobs, state, prog);
    call.isolate_serial = true;
    call.shard_command = {"/bin/sh", "-c", script, "sh", mode, (out.string() + ".first")};
    std::optional<StartedShards> started;
    if (started_first) {
      started.emplace(first_round_shard_count(settings, jobs, true), call.shard_command);
      call.started_shards = &*started;
    }
    auto result = maybe_render_sustain_parallel(call);
    ASSERT_TRUE(result.has_value()) << mode;
    EXPECT_EQ(result->failed_jobs, std::vector<Json>{}) << mode;
    if (mode == "all" || mode == "alone-fails") {
      EXPECT_EQ(result->leftover_jobs, jobs) << mode;
      EXPECT_TRUE(result->regions.empty()) << mode;
      EXPECT_TRUE(wav_names(out / "Samples").empty()) << mode;
    } else {
      EXPECT_EQ(result->leftover_jobs, std::vector<Json>{}) << mode;
      ASSERT_EQ(result->regions.size(), 64u) << mode;
      std::set<std::string> named;
      for (std::size_t i = 0; i < result->regions.size(); ++i) {
        EXPECT_EQ(result->regions[i]["pitch_keycenter"], jobs[i / 2]["root_key"]) << mode << " region " << i;
        const fs::path file = result->regions[i]["absolute_path"].get<std::string>();
        EXPECT_EQ(file.parent_path(), fs::absolute(out / "Samples")) << mode << " region " << i;
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        named.insert(file.filename().string());
      }
      EXPECT_EQ(wav_names(out / "Samples"), named) << mode;
    }
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
    }
  }
  ::unsetenv("BRANNOCK_PARALLEL");
}

// A shard's complete record says every take it names is on disk: the round
// ends on it, not on the shard's exit. Here each shard lingers two minutes
// after its record (as a plug-in slow to unload would) with its output still
// open; the call ends long before, with every take in place, and each
// lingering process is stopped and reaped, serially and on shards.
TEST_F(SamplingWorkerProcess, ARoundEndsOnCompleteRecordsAndStillReapsItsShards) {
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
  PreparedPlugin prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  BatchInstrument instrument = BatchInstrument::of(prepared);
  const std::string script = std::string(QM_BACKEND_EXE) + " --qm-worker sampling --shard; exec sleep 120";
  for (const bool serial : {true, false}) {
    fs::path out = dir / (serial ? "serial" : "shards");
    Json payload = parallel_payload(out, 2);
    if (serial) payload["parallel_render"] = false;
    std::vector<Json> jobs = build_sampling_jobs(payload);
    std::optional<std::string> state;
    BatchProgress prog;
    SamplingSettings settings = SamplingSettings::from_payload(payload);
    ParallelSustainCall call = quiet_shard_call(instrument, settings, jobs, state, prog);
    call.isolate_serial = serial;
    call.shard_command = {"/bin/sh", "-c", script};
    std::vector<int> pids;
    call.on_shard_started = [&](std::size_t, int pid) { pids.push_back(pid); };
    const auto start = std::chrono::steady_clock::now();
    auto result = maybe_render_sustain_parallel(call);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(result.has_value()) << serial;
    EXPECT_LT(seconds, 60.0) << serial;
    EXPECT_EQ(result->leftover_jobs, std::vector<Json>{}) << serial;
    EXPECT_EQ(result->failed_jobs, std::vector<Json>{}) << serial;
    ASSERT_EQ(result->regions.size(), 2 * jobs.size()) << serial;
    for (const Json& r : result->regions) EXPECT_TRUE(fs::is_regular_file(r["absolute_path"].get<std::string>()));
    EXPECT_EQ(wav_names(out / "Samples").size(), 2 * jobs.size()) << serial;
    EXPECT_EQ(pids.size(), serial ? 1u : 2u);
    for (int pid : pids) {
      // Reaped, not a zombie: the id names no process any more.
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << pid;
      EXPECT_EQ(errno, ESRCH) << pid;
    }
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
    }
  }
  ::unsetenv("BRANNOCK_PARALLEL");
}

}  // namespace
}  // namespace qm::sampling
