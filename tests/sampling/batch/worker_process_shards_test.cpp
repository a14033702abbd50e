// The parallel sustain layer against the serial one: the same takes, names
// numbered alike, the plug-in path on every shard, and a cancel that reaches
// the shards.
#include <gtest/gtest.h>

#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

TEST_F(SamplingWorkerProcess, ParallelShardsMatchTheSerialTakes) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  std::map<int, std::set<std::string>> takes;
  std::map<int, std::string> sfz;
  std::map<int, std::map<std::string, std::string>> bytes;
  for (int workers : {0, 2, 4}) {
    fs::path out = dir / ("w" + std::to_string(workers));
    Json payload = parallel_payload(out, workers);
    if (workers == 0) payload["parallel_render"] = false;
    WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
    ASSERT_EQ(run.status, 0) << workers;
    const Json& complete = run.lines.back();
    ASSERT_EQ(complete["type"], "complete");
    EXPECT_EQ(complete["failed_jobs"], Json::array()) << workers;
    EXPECT_EQ(complete["regions"].size(), 64u) << workers;
    bool parallel_logged = false;
    for (const auto& line : run.lines) {
      if (line["type"] == "log" && line["message"].get<std::string>().rfind(
                                       "[PARALLEL] Rendering sustain layer on " + std::to_string(workers), 0) == 0) {
        parallel_logged = true;
      }
    }
    EXPECT_EQ(parallel_logged, workers > 0) << workers;
    takes[workers] = wav_names(out / "Samples");
    EXPECT_EQ(takes[workers].size(), 64u) << workers;
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_NE(e.path().filename().string().rfind(".shard-", 0), 0u) << e.path();
    }
    // The instrument lists the regions in the jobs' order whichever shard
    // rendered them, and every take has the serial take's bytes.
    sfz[workers] = read_file(out / "Par.sfz");
    for (const std::string& name : takes[workers]) bytes[workers][name] = read_file(out / "Samples" / name);
  }
  EXPECT_EQ(takes[2], takes[0]);
  EXPECT_EQ(takes[4], takes[0]);
  for (int workers : {2, 4}) {
    EXPECT_EQ(sfz[workers], sfz[0]) << workers;
    EXPECT_TRUE(bytes[workers] == bytes[0]) << workers;
  }
}

// File stems that number against each other in two groups: a stem equal to
// or a prefix of another's. A take whose name can take a number the other
// wants must not go to the output folder before the takes ahead of it, or
// the names differ from a serial run's; with "Hit.wav" already there, the
// serial run names the takes Hit_2 and Hit_2_2 in one order and Hit_2 and
// Hit_3 in the other. The group named first renders last in its shard and
// the other first in the next, so a take promoted ahead of its turn would

// A sharded run of 63 notes writes a default log that does not grow with its
// shards or takes: the run says its start once, a shard's own start lines are
// the debug level's (every shard group said four), and a take is no line.
TEST_F(SamplingWorkerProcess, AShardedRunOf63NotesWritesAShortDefaultLog) {
  const std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  Json payload = parallel_payload(dir, 4);
  payload["start_note"] = 36;
  payload["end_note"] = 98;
  payload["release_time"] = 0.0;
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  ASSERT_EQ(run.lines.back()["type"], "complete") << run.lines.back().dump();
  EXPECT_EQ(wav_names(dir / "Samples").size(), 126u);  // each take and its release
  // What the backend's log receives (the worker's standard error, each
  // shard's under its index), and the log events a stream shows at the
  // default level (the per-step diagnostics are sent at the debug level
  // only).
  std::size_t logged = run.err.size();
  std::string text;
  for (const std::string& line : run.err) text += line + "\n";
  for (const Json& line : run.lines) {
    if (line.value("type", "") != "log" || !line["message"].is_string()) continue;
    const std::string message = line["message"];
    if (message.rfind("[KONTAKT", 0) == 0 || message.rfind("LIVE VST RENDER CHECK", 0) == 0) continue;
    ++logged;
    text += message + "\n";
  }
  EXPECT_LE(logged, 40u) << text;
  EXPECT_EQ(text.find("[SHARD 1] [PLUGIN STATE]"), std::string::npos) << text;
}

// show.
TEST_F(SamplingWorkerProcess, CollidingStemsAcrossShardsAreNumberedAsSerially) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  struct Case {
    std::string last_of_first_share;
    std::string first_of_second_share;
  };
  for (const Case& c : {Case{"Hit", "Hit_2"}, Case{"Hit_2", "Hit"}}) {
    std::map<int, std::map<std::string, std::string>> files_of_zone;
    for (int workers : {0, 2}) {
      fs::path out = dir / (c.last_of_first_share + "-" + c.first_of_second_share + "-" + std::to_string(workers));
      fs::create_directories(out / "Samples");
      { std::ofstream(out / "Samples" / "Hit.wav") << "someone else's"; }
      const Json payload = named_zones_payload(
          out, workers, {"A1", "A2", "A3", c.last_of_first_share, c.first_of_second_share, "B1", "B2", "B3"}, 40, 2);
      WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
      ASSERT_EQ(run.status, 0);
      const Json& complete = run.lines.back();
      ASSERT_EQ(complete["type"], "complete");
      EXPECT_EQ(complete["failed_jobs"], Json::array());
      for (const Json& region : complete["regions"]) {
        EXPECT_TRUE(fs::exists(region["absolute_path"].get<std::string>())) << region.dump();
        files_of_zone[workers][region["id"].get<std::string>()] = region["sample"].get<std::string>();
      }
      EXPECT_EQ(read_file(out / "Samples" / "Hit.wav"), "someone else's");
    }
    EXPECT_EQ(files_of_zone[0].size(), 16u) << c.last_of_first_share;
    EXPECT_EQ(files_of_zone[2], files_of_zone[0]) << c.last_of_first_share << " / " << c.first_of_second_share;
  }
}

// A take whose name is another take's release name ("Hit_rel" beside "Hit")
// with "Hit.wav" already in the folder: claims in the output folder give Hit
// the number 2 for both its parts, which leaves Hit_rel its plain name. The
// takes render into one staging folder first, where Hit's release part holds
// "Hit_rel.wav": moving them out must still number each take by the name it
// asked for and keep its parts apart. Without release parts, Hit_rel must not
// be taken for Hit's release.
TEST_F(SamplingWorkerProcess, ATakeNamedAsAnotherTakesReleaseKeepsItsName) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  struct Case {
    bool release;
    std::map<std::string, std::set<std::string>> files;  // zone -> its files
  };
  const std::vector<Case> cases = {
      {true,
       {{"Hit", {"Samples/Hit_2.wav", "Samples/Hit_2_rel.wav"}},
        {"Hit_rel", {"Samples/Hit_rel.wav", "Samples/Hit_rel_rel.wav"}}}},
      {false, {{"Hit", {"Samples/Hit_2.wav"}}, {"Hit_rel", {"Samples/Hit_rel.wav"}}}},
  };
  for (const Case& c : cases) {
    for (int workers : {0, 2}) {
      fs::path out = dir / ((c.release ? "rel-" : "dry-") + std::to_string(workers));
      fs::create_directories(out / "Samples");
      { std::ofstream(out / "Samples" / "Hit.wav") << "someone else's"; }
      Json payload = named_zones_payload(out, workers, {"Hit", "Hit_rel"}, 48, 1);
      payload["add_release"] = c.release;
      WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
      ASSERT_EQ(run.status, 0);
      const Json& complete = run.lines.back();
      ASSERT_EQ(complete["type"], "complete");
      EXPECT_EQ(complete["failed_jobs"], Json::array());
      std::map<std::string, std::set<std::string>> files;
      for (const Json& region : complete["regions"]) {
        EXPECT_TRUE(fs::exists(region["absolute_path"].get<std::string>())) << region.dump();
        // The name a staged take asked for is the move's business only.
        EXPECT_FALSE(region.contains("staged_request")) << region.dump();
        files[region["sampling_zone_id"].get<std::string>()].insert(region["sample"].get<std::string>());
      }
      EXPECT_EQ(files, c.files) << "release " << c.release << ", workers " << workers;
      EXPECT_EQ(read_file(out / "Samples" / "Hit.wav"), "someone else's");
      std::set<std::string> on_disk;
      for (const auto& [zone, set] : c.files)
        for (const std::string& f : set) on_disk.insert(fs::path(f).filename().string());
      on_disk.insert("Hit.wav");
      EXPECT_EQ(wav_names(out / "Samples"), on_disk) << "release " << c.release << ", workers " << workers;
    }
  }
}

TEST_F(SamplingWorkerProcess, RelativePluginPathReachesEveryShard) {
  // The shards run in another working folder than the batch.
  fs::path bundle(QM_TEST_SYNTH_BUNDLE);
  Json payload = parallel_payload(dir / "out", 2);
  payload["path"] = bundle.filename().string();
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol),
                             {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}}, bundle.parent_path());
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.back()["type"], "complete");
  EXPECT_EQ(run.lines.back()["regions"].size(), 64u);
  for (const auto& line : run.lines) {
    if (line["type"] != "log") continue;
    std::string message = line["message"].get<std::string>();
    EXPECT_EQ(message.find("parallel shard 0 failed"), std::string::npos) << message;
    EXPECT_EQ(message.find("parallel fallback"), std::string::npos) << message;
  }
}

TEST_F(SamplingWorkerProcess, SecondRunIntoOneFolderNamesTakesAlikeSeriallyAndOnShards) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}, {"BRANNOCK_PARALLEL", "1"}};
  std::map<int, std::set<std::string>> names;
  for (int workers : {0, 2}) {
    fs::path out = dir / ("w" + std::to_string(workers));
    Json payload = parallel_payload(out, workers);
    payload["end_note"] = 43;  // 8 takes: the fewest that shards take on
    if (workers == 0) payload["parallel_render"] = false;
    for (int run_no = 0; run_no < 2; ++run_no) {
      WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
      ASSERT_EQ(run.status, 0);
      const Json& complete = run.lines.back();
      ASSERT_EQ(complete["type"], "complete");
      for (const Json& region : complete["regions"]) {
        // Each record points at its own file, under the name it was given.
        EXPECT_TRUE(fs::exists(region["absolute_path"].get<std::string>())) << region.dump();
      }
    }
    names[workers] = wav_names(out / "Samples");
  }
  EXPECT_EQ(names[0].size(), 32u);
  EXPECT_TRUE(names[0].count("Par_C2_v-127_2.wav"));
  EXPECT_TRUE(names[0].count("Par_C2_v-127_2_rel.wav"));
  EXPECT_EQ(names[2], names[0]);
}

TEST_F(SamplingWorkerProcess, CancelReachesTheShardsAndProgressStaysWithinTheTotal) {
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
  PreparedPlugin prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  BatchInstrument instrument = BatchInstrument::of(prepared);
  Json payload = parallel_payload(dir, 2);
  payload["sustain_time"] = 4.0;
  std::vector<Json> jobs = build_sampling_jobs(payload);
  std::optional<std::string> state;
  BatchProgress prog;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Json> progress;
  BatchCancel cancel([&] { return stop.load(); });

  SamplingSettings settings = SamplingSettings::from_payload(payload);
  ParallelSustainCall call = quiet_shard_call(instrument, settings, jobs, state, prog);
  call.emit_fn = [&](const Json& r) {
    if (r["type"] != "progress") return;
    std::lock_guard lock(mu);
    progress.push_back(r);
    stop = true;
  };
  call.grand_total = 1;
  call.cancel = &cancel;
  auto result = maybe_render_sustain_parallel(call);
  ::unsetenv("BRANNOCK_PARALLEL");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(cancel.hit());
  EXPECT_TRUE(result->leftover_jobs.empty());
  EXPECT_LT(result->regions.size(), 2 * jobs.size());
  std::lock_guard lock(mu);
  EXPECT_EQ(static_cast<std::int64_t>(progress.size()), prog.done);
  for (const Json& p : progress) {
    EXPECT_EQ(p["current"], 1);
    EXPECT_EQ(p["total"], 1);
  }
  // Every take reported is in the output folder, under its record's path.
  for (const Json& r : result->regions) EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>()));
}

}  // namespace
}  // namespace qm::sampling
