// The sampling worker as a process of the built backend: protocol lines,
// exit statuses, a whole batch on the test synth, and the parallel sustain
// layer against the serial one, with a shard killed mid-run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/batch/shard_plan.hpp"
#include "sampling/batch/sampling_worker.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

struct WorkerRun {
  int status = -1;
  std::vector<Json> lines;
};

WorkerRun run_worker(const std::vector<std::string>& extra_args, const std::string& input,
                     const std::map<std::string, std::string>& env_extra = {}, const fs::path& cwd = {}) {
  WorkerRun out;
  std::mutex mu;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  for (const auto& a : extra_args) spec.argv.push_back(a);
  spec.env = environment_map();
  for (const auto& [k, v] : env_extra) spec.env[k] = v;
  spec.log_tag = "SAMPLING WORKER TEST";
  if (!cwd.empty()) spec.cwd = cwd;
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [&](const Json& line) {
    std::lock_guard lock(mu);
    out.lines.push_back(line);
  };
  WorkerProcess proc(std::move(spec));
  if (!input.empty()) proc.send_line(input);
  proc.close_stdin();
  out.status = *proc.wait(std::chrono::minutes(5));
  std::lock_guard lock(mu);
  return out;
}

// A batch worker of the built backend on `payload`, its input closed and
// its output ignored.
std::unique_ptr<WorkerProcess> start_quiet_worker(const Json& payload,
                                                  const std::map<std::string, std::string>& env_extra) {
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  spec.env = environment_map();
  for (const auto& [k, v] : env_extra) spec.env[k] = v;
  spec.log_tag = "SAMPLING WORKER TEST";
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [](const Json&) {};
  auto proc = std::make_unique<WorkerProcess>(std::move(spec));
  proc->send_line(to_json_text(payload, JsonStyle::Protocol));
  proc->close_stdin();
  return proc;
}

class SamplingWorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm_worker_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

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
      {{}, R"({"path": "", "output_dir": "/tmp", "project_name": "P"})", 1,
       "ValueError: Missing required fields: path, output_dir, or project_name"},
      {{}, "[1, 2]", 1, "TypeError: "},
      {{}, R"({"path": "/nowhere/x.vst3", "output_dir": "/tmp", "project_name": "P", "sample_rate": "44.1k"})", 1,
       "ValueError: "},
      // Refused at set-up, before the plug-in is loaded.
      {{}, R"({"path": "/nowhere/x.vst3", "output_dir": "/tmp", "project_name": "P", "sample_rate": 1e11})", 1,
       "ValueError: sample_rate 100000000000 is above the highest supported rate of 384000 Hz"},
      {{"--shard"}, R"({"path": "x", "precomputed_jobs": []})", 1,
       "ValueError: Shard payload has no precomputed_jobs"},
      {{"--shard"}, R"({"path": "x", "precomputed_jobs": [{"note": 60}], "plugin_state_file": "/nowhere/state.bin"})",
       1, "FileNotFoundError: "},
  };
  for (const auto& c : cases) {
    WorkerRun run = run_worker(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.input;
    ASSERT_EQ(run.lines.size(), 1u) << c.input;
    EXPECT_EQ(run.lines[0]["type"], "error");
    EXPECT_EQ(run.lines[0]["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << run.lines[0]["error"] << " for " << c.input;
  }
}

TEST_F(SamplingWorkerProcess, WholeBatchOnTheTestSynth) {
  Json payload = {{"path", QM_TEST_SYNTH_BUNDLE}, {"output_dir", dir.string()}, {"project_name", "Caf\u00e9"},
                  {"start_note", 48}, {"end_note", 72}, {"step_size", 12}, {"velocities", {64, 127}},
                  {"sustain_time", 0.3}, {"release_time", 0.2}, {"sample_rate", "44100"}};
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), {{"BRANNOCK_STATE_SETTLE_MS", "0"}});
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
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
  for (const auto& e : fs::directory_iterator(dir / "Samples")) wavs += e.path().extension() == ".wav";
  EXPECT_EQ(wavs, 12u);
}

TEST_F(SamplingWorkerProcess, LegatoLayersOnTheTestSynth) {
  Json payload = {{"path", QM_TEST_SYNTH_BUNDLE}, {"output_dir", dir.string()}, {"project_name", "Leg"},
                  {"start_note", 48}, {"end_note", 72}, {"step_size", 12}, {"velocities", {100}},
                  {"sustain_time", 0.3}, {"release_time", 0.2}, {"add_release", false},
                  {"capture_legato_up", true}, {"capture_legato_down", true}};
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), {{"BRANNOCK_STATE_SETTLE_MS", "0"}});
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.lines.empty());
  const Json& complete = run.lines.back();
  ASSERT_EQ(complete["type"], "complete") << complete.dump();
  EXPECT_EQ(complete["failed_jobs"], Json::array());
  EXPECT_EQ(complete["layers"], Json::array({"Sustain", "Legato Up", "Legato Down"}));
  // Two transitions each way between the three sampled roots.
  std::map<std::string, std::set<std::string>> files_by_type;
  for (const auto& r : complete["regions"]) files_by_type[r.value("type", "sustain")].insert(r["fileName"]);
  EXPECT_EQ(files_by_type["legato_up"], (std::set<std::string>{"LegUp_C4_v-100.wav", "LegUp_C5_v-100.wav"}));
  EXPECT_EQ(files_by_type["legato_down"], (std::set<std::string>{"LegDwn_C3_v-100.wav", "LegDwn_C4_v-100.wav"}));
  const std::string sfz = read_file(dir / "Leg.sfz");
  const Json sidecar = parse_json(read_file(dir / "autosampler.json"));
  for (const auto& name : {"LegUp_C4_v-100.wav", "LegUp_C5_v-100.wav", "LegDwn_C3_v-100.wav", "LegDwn_C4_v-100.wav"}) {
    EXPECT_NE(sfz.find(std::string("Samples/") + name), std::string::npos) << name;
    EXPECT_NE(to_json_text(sidecar["regions"], JsonStyle::Protocol).find(name), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(dir / "Samples" / name)) << name;
  }
}

std::set<std::string> wav_names(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

Json parallel_payload(const fs::path& dir, int workers) {
  return Json{{"path", QM_TEST_SYNTH_BUNDLE}, {"output_dir", dir.string()}, {"project_name", "Par"},
              {"start_note", 36}, {"end_note", 67}, {"step_size", 1}, {"sustain_time", 0.1},
              {"release_time", 0.05}, {"parallel_render_workers", workers}};
}

// A custom plan of one zone per name, root keys from `first_key` and
// `key_step` apart, into `out`: rendered serially with 0 workers, else on
// shards.
Json named_zones_payload(const fs::path& out, int workers, const std::vector<std::string>& names, int first_key,
                         int key_step) {
  Json zones = Json::array();
  for (std::size_t z = 0; z < names.size(); ++z)
    zones.push_back(Json{{"root_key", first_key + key_step * static_cast<int>(z)}, {"velocity", 100}, {"id", names[z]},
                         {"output_filename", names[z] + ".wav"}});
  Json payload = parallel_payload(out, workers);
  payload["mode"] = "custom";
  payload["sampling_plan"] = zones;
  if (workers == 0) payload["parallel_render"] = false;
  return payload;
}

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
      if (line["type"] == "log" &&
          line["message"].get<std::string>().rfind("[PARALLEL] Rendering sustain layer on " + std::to_string(workers), 0) == 0) {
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
      {true, {{"Hit", {"Samples/Hit_2.wav", "Samples/Hit_2_rel.wav"}},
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
  for (const auto& f : complete["failed_jobs"]) errors.push_back(f["error"].get<std::string>());
  ASSERT_EQ(errors.size(), 2u) << complete["failed_jobs"].dump();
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
                    {"start_note", c.start}, {"end_note", c.start + 12}, {"step_size", 6}, {"velocities", {100}},
                    {"sustain_time", 0.2}, {"release_time", 0.1}, {"add_release", false},
                    {"capture_legato_up", true}, {"capture_legato_down", true}, {"take_watchdog_s", 2},
                    {"parallel_render", false}};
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
    for (const auto& f : complete["failed_jobs"]) failures[f["label"].get<std::string>()] = f["error"].get<std::string>();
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

bool has_debris_of(const fs::path& out, int owner) {
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".shard-", 0) == 0) return true;
  }
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto stamp = state_folder_owner(it->path().filename().string());
    if (stamp && stamp->pid == owner) return true;
  }
  return false;
}

// Whether `pid` runs (a zombie waiting for its reaper does not).
bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The live children of `parent`, from /proc.
std::vector<int> children_of(int parent) {
  std::vector<int> kids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") kids.push_back(std::stoi(name));
  }
  return kids;
}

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
        if (it->path().string().find("/.shard-") != std::string::npos && it->path().extension() == ".wav") staged = true;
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
  std::map<std::string, std::string> env = environment_map();
  env["BRANNOCK_STATE_SETTLE_MS"] = "0";
  env["BRANNOCK_PARALLEL"] = "1";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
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
      << "status " << status << (WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")" : "");
  EXPECT_FALSE(has_debris_of(out, pid));
  const auto shards_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int shard : shards)
    while (process_alive(shard) && std::chrono::steady_clock::now() < shards_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A parallel call on the instance's state for `jobs` that reports nothing,
// with shards of the built backend.
ParallelSustainCall quiet_shard_call(BatchInstrument& instrument, const SamplingSettings& settings,
                                     const std::vector<Json>& jobs, const std::optional<std::string>& state,
                                     BatchProgress& prog) {
  ParallelSustainCall call;
  call.plugin = &instrument;
  call.settings = &settings;
  call.jobs = &jobs;
  call.render_state_bytes = &state;
  call.emit_fn = [](const Json&) {};
  call.perf_log = [](const std::string&) {};
  call.prog = &prog;
  call.grand_total = static_cast<std::int64_t>(jobs.size());
  call.shard_command = {QM_BACKEND_EXE, "--qm-worker", "sampling", "--shard"};
  return call;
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
          if (p.find("/" + staging_prefix_of_this_process(0)) != std::string::npos && it->path().extension() == ".wav" &&
              fs::file_size(it->path(), ec) > 1000) {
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
  for (const auto& [mode, started_first] :
       std::vector<std::pair<std::string, bool>>{{"first", false}, {"all", false}, {"alone", false},
                                                 {"alone-fails", false}, {"first", true}, {"alone-fails", true}}) {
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

namespace qm::sampling {
namespace {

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

#include <sys/wait.h>

#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/run_debris.hpp"

namespace qm::sampling {
namespace {

TEST_F(SamplingWorkerProcess, SweepTakesOnlyFoldersOfGoneOwners) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(child);
  std::vector<std::string> names = {".shard-" + me + "-0-aaaaaa", ".shard-" + gone + "-1-bbbbbb",
                                    ".shard-x-0-cccccc", "brannock_state_" + gone + "_dddddd",
                                    "brannock_state_" + me + "_eeeeee"};
  for (const auto& n : names) fs::create_directories(dir / n / "Samples");
  std::ofstream(dir / (".shard-" + gone + "-2-file")) << "not a folder";

  EXPECT_EQ(sweep_output_debris(dir), 1u);
  EXPECT_TRUE(fs::exists(dir / names[0]));  // its owner is at work
  EXPECT_FALSE(fs::exists(dir / names[1]));
  EXPECT_TRUE(fs::exists(dir / names[2]));  // not ours
  EXPECT_TRUE(fs::exists(dir / (".shard-" + gone + "-2-file")));
  EXPECT_EQ(sweep_state_folders(dir), 1u);
  EXPECT_FALSE(fs::exists(dir / names[3]));
  EXPECT_TRUE(fs::exists(dir / names[4]));
  // A run cleaning up after itself names itself.
  EXPECT_EQ(sweep_output_debris(dir, ::getpid()) + sweep_state_folders(dir, ::getpid()), 2u);
  EXPECT_FALSE(fs::exists(dir / names[0]));
  EXPECT_FALSE(fs::exists(dir / names[4]));
}

// Names carry the owner's start time too: a folder or claim whose owner's id
// now belongs to another process (here: this one, started at another
// moment) is debris, one of this very process is not.
TEST_F(SamplingWorkerProcess, SweepTellsAReusedIdFromItsOwner) {
  const ProcessStamp me = current_process_stamp();
  ASSERT_NE(me.start_ticks, 0u);
  const std::string reused = process_stamp_tag({me.pid, me.start_ticks + 1});
  const fs::path samples = dir / "Samples";
  fs::create_directories(samples);
  struct Case {
    fs::path path;
    bool folder;
    bool kept;
  };
  const std::vector<Case> cases = {
      {dir / (staging_prefix_of_this_process(0) + "aaaaaa"), true, true},
      {dir / (".shard-" + reused + "_1-bbbbbb"), true, false},
      {dir / ("brannock_state_" + reused + "_cccccc"), true, false},
      {dir / (state_folder_prefix_of_this_process() + "dddddd"), true, true},
      {samples / (".R_C4.wav." + reused + ".claim"), false, false},
      {samples / "R_C4.wav", false, false},  // the empty claim of that marker
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(c.path);
    } else {
      std::ofstream(c.path).flush();
    }
  }
  sweep_output_debris(dir);
  sweep_state_folders(dir);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
  // Their owner is recorded whole; older names give the id alone.
  const auto staged = staging_owner(cases[0].path.filename().string());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->pid, me.pid);
  EXPECT_EQ(staged->start_ticks, me.start_ticks);
  const auto old_staged = staging_owner(".shard-123-4-abcDEF");
  ASSERT_TRUE(old_staged);
  EXPECT_EQ(old_staged->pid, 123);
  EXPECT_EQ(old_staged->start_ticks, 0u);
  const auto old_marker = claim_marker_owner(".x.wav.77.claim");
  ASSERT_TRUE(old_marker);
  EXPECT_EQ(old_marker->first, "x.wav");
  EXPECT_EQ(old_marker->second.pid, 77);
  EXPECT_FALSE(staging_owner(".shard-x_0-abcdef"));
  EXPECT_FALSE(state_folder_owner("brannock_state_12-x_abcdef"));
}

}  // namespace
}  // namespace qm::sampling

namespace qm::sampling {
namespace {

TEST_F(SamplingWorkerProcess, SweepTakesTheEmptyClaimsOfGoneOwners) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const fs::path samples = dir / "Samples";
  fs::create_directories(samples);
  auto touch = [&](const std::string& name, const std::string& content) {
    std::ofstream(samples / name, std::ios::binary) << content;
  };
  const std::string gone = std::to_string(child);
  // A killed run: an empty claim with its full ".part", and a take that was
  // complete before its marker could go.
  touch("P_C4_v-127.wav", "");
  touch("P_C4_v-127.wav.part", std::string(4096, 'x'));
  touch(".P_C4_v-127.wav." + gone + ".claim", "");
  touch("P_D4_v-127.wav", "RIFF....WAVE");
  touch(".P_D4_v-127.wav." + gone + ".claim", "");
  touch("P_D4_v-127.wav.k3j9x0aa.tmp", "RIFF");
  // A run still at work (this process): nothing of its claim is touched.
  const auto mine = reserve_sample_names(samples, "P_E4_v-127.wav");
  ASSERT_EQ(mine, std::vector<std::string>{"P_E4_v-127.wav"});
  ASSERT_TRUE(fs::exists(claim_marker_path(samples / mine[0])));

  sweep_output_debris(dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(samples)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"P_D4_v-127.wav", "P_E4_v-127.wav",
                                         claim_marker_path(samples / mine[0]).filename().string()}));
  // Writing the take drops its marker; discarding a claim drops both.
  discard_unwritten_reservation(samples / mine[0]);
  EXPECT_FALSE(fs::exists(samples / mine[0]));
  EXPECT_FALSE(fs::exists(claim_marker_path(samples / mine[0])));
}

TEST_F(SamplingWorkerProcess, SerialWorkerKilledAtRandomPointsLeavesOnlyCompleteTakes) {
  std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}};
  Json payload = parallel_payload(dir, 0);
  payload["parallel_render"] = false;
  payload["end_note"] = 47;
  std::mt19937 rng(20261217);
  for (int round = 0; round < 4; ++round) {
    std::unique_ptr<WorkerProcess> worker = start_quiet_worker(payload, env);
    WorkerProcess& proc = *worker;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    ::kill(proc.pid(), SIGKILL);
    ASSERT_TRUE(proc.wait(std::chrono::seconds(30)).has_value());
  }
  // The next run sweeps what the killed ones left.
  WorkerRun run = run_worker({}, to_json_text(payload, JsonStyle::Protocol), env);
  ASSERT_EQ(run.status, 0);
  for (const auto& e : fs::directory_iterator(dir / "Samples")) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(e.path().extension(), ".wav") << name;
    EXPECT_GT(fs::file_size(e.path()), 44u) << name;
  }
}

}  // namespace
}  // namespace qm::sampling

namespace qm::sampling {
namespace {

TEST_F(SamplingWorkerProcess, ClosedProtocolOutputEndsTheBatchAsFailed) {
  Json payload = parallel_payload(dir, 0);
  payload["parallel_render"] = false;
  payload["sustain_time"] = 1.0;  // 32 takes: long enough to outlive its reader
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
    ::execl(QM_BACKEND_EXE, QM_BACKEND_EXE, "--qm-worker", "sampling", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::string text = to_json_text(payload, JsonStyle::Protocol) + "\n";
  ASSERT_EQ(::write(in_pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in_pipe[1]);
  // Read until the first take's progress, then stop reading.
  std::string seen;
  char buf[4096];
  while (seen.find("\"progress\"") == std::string::npos) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the worker rendered on without a reader";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), WORKER_EXIT_FAILED);
  EXPECT_LT(wav_names(dir / "Samples").size(), 64u);
}

}  // namespace
}  // namespace qm::sampling

namespace qm::sampling {
namespace {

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

}  // namespace
}  // namespace qm::sampling
