// A rerun into the folder of a killed run: the run's record keeps the takes
// that were complete (same plan, same names) and renders the rest, so the
// folder ends as a clean run's would, with no numbered second set; what the
// record says is checked against the files before anything is kept.
#include <sys/stat.h>

#include <optional>
#include <regex>

#include "../../common/run_folder.hpp"
#include "sampling/batch/run_record.hpp"
#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

using qm::test::folder_files;

// The jobs whose takes a killed run's record names (a take of each note).
std::size_t jobs_recorded(const fs::path& out) {
  std::set<std::string> notes;
  std::error_code ec;
  if (!fs::exists(out / RUN_RECORD_NAME, ec)) return 0;
  std::istringstream lines(read_file(out / RUN_RECORD_NAME));
  for (std::string line; std::getline(lines, line);) {
    Json entry;
    try {
      entry = parse_json(line);
    } catch (...) {
      continue;
    }
    const Json* take = find_key(entry, "take");
    if (take != nullptr && take->is_object()) notes.insert(value_default(*take, "pitch_keycenter", nullptr).dump());
  }
  return notes.size();
}

void kill_worker_and_shards(WorkerProcess& proc) {
  const std::vector<int> shards = children_of(proc.pid());
  ::kill(proc.pid(), SIGKILL);
  for (int pid : shards) ::kill(pid, SIGKILL);
  ASSERT_TRUE(proc.wait(std::chrono::seconds(30)).has_value());
  for (int i = 0; i < 600 && std::any_of(shards.begin(), shards.end(), process_alive); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Whether a take of the legato up layer is in the run's samples folder.
bool up_layer_in(const fs::path& out) {
  std::error_code ec;
  for (fs::directory_iterator it(out / "Samples", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("LegUp_", 0) == 0) return true;
  return false;
}

TEST_F(SamplingWorkerProcess, RerunAfterKillsEndsAsACleanRun) {
  const std::map<std::string, std::string> env = {{"BRANNOCK_STATE_SETTLE_MS", "0"}};
  const struct {
    const char* name;
    int workers;
    bool legato;
  } cases[] = {
      {"serial", 0, false}, {"2 shards", 2, false}, {"serial, legato", 0, true}, {"2 shards, legato", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clean = dir / ("clean_" + std::string(c.name));
    const fs::path killed = dir / ("killed_" + std::string(c.name));
    auto payload_into = [&](const fs::path& out) {
      Json payload = parallel_payload(out, c.workers);
      payload["end_note"] = 59;
      if (c.workers == 0) payload["parallel_render"] = false;
      if (c.legato) {
        payload["capture_legato_up"] = true;
        payload["capture_legato_down"] = true;
      }
      return payload;
    };
    // Each run makes its folder.
    const WorkerRun clean_run = run_worker({}, to_json_text(payload_into(clean), JsonStyle::Protocol), env);
    ASSERT_EQ(clean_run.status, 0);
    const std::map<std::string, std::string> expected = folder_files(clean);

    std::mt19937 rng(20261231 + static_cast<unsigned>(c.workers));
    bool kept_some = false;
    constexpr int JOBS = 24;  // notes 36 to 59
    // On a loaded machine a round can end with nothing for the rerun to
    // keep: its run ended before the kill reached it (the rounds then start
    // again from an empty folder, below), or the kill came before the record
    // named a take. Rounds go on past the third until the record names one.
    for (int round = 0; round < 3 || (round < 12 && jobs_recorded(killed) == 0); ++round) {
      // Killed once a random number of its takes is reported: a point inside
      // the run, whatever the machine's speed. A round renders only the
      // jobs the rounds before it left unrecorded: the point lies before
      // its last take, and a round with too few left to stop inside is not
      // started (it would end as a finished run). With legato layers the
      // later rounds are killed at the first take reported once the up
      // layer is in the folder: its takes are kept while the down layer
      // renders.
      const bool after_up_layer = c.legato && round > 0;
      const int left = JOBS - static_cast<int>(jobs_recorded(killed));
      if (!after_up_layer && left < 3) break;
      const int wanted = std::uniform_int_distribution<int>(1, std::max(1, std::min(20, left - 2)))(rng);
      std::mutex mu;
      std::condition_variable seen;
      int progress = 0;
      std::optional<int> up_seen_at;
      WorkerSpawn spec;
      spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
      spec.env = environment_map();
      for (const auto& [k, v] : env) spec.env[k] = v;
      spec.log_tag = "SAMPLING WORKER TEST";
      spec.on_stderr = [](const std::string&) {};
      spec.on_message = [&](const Json& line) {
        if (line.value("type", "") != "progress") return;
        std::lock_guard lock(mu);
        ++progress;
        seen.notify_all();
      };
      WorkerProcess worker(std::move(spec));
      worker.send_line(to_json_text(payload_into(killed), JsonStyle::Protocol));
      worker.close_stdin();
      {
        std::unique_lock lock(mu);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
          if (!after_up_layer && progress >= wanted) break;
          if (after_up_layer) {
            if (!up_seen_at && up_layer_in(killed)) up_seen_at = progress;
            if (up_seen_at && progress > *up_seen_at) break;
          }
          seen.wait_for(lock, std::chrono::milliseconds(20));
        }
      }
      kill_worker_and_shards(worker);
      if (fs::exists(killed / "Par.sfz") && !fs::exists(killed / RUN_RECORD_NAME)) {
        // On a loaded machine the progress can reach us only after the run
        // ended: a finished run's folder is rerun as a new run, so the
        // rounds start again from an empty folder.
        fs::remove_all(killed);
        continue;
      }
      kept_some = kept_some || fs::exists(killed / RUN_RECORD_NAME);
      EXPECT_TRUE(!after_up_layer || up_seen_at.has_value()) << "round " << round << " never saw the up layer";
    }
    EXPECT_TRUE(kept_some) << "no round got as far as its record";
    WorkerRun rerun = run_worker({}, to_json_text(payload_into(killed), JsonStyle::Protocol), env);
    ASSERT_EQ(rerun.status, 0);
    // The rerun says how many takes it kept before it renders any, and
    // renders the rest: kept and rendered make the clean run's takes.
    std::optional<int> kept;
    int rendered = 0, clean_takes = 0, kept_lines = 0;
    for (const Json& line : clean_run.lines) clean_takes += line.value("type", "") == "progress";
    for (const Json& line : rerun.lines) {
      if (line.value("type", "") == "progress") ++rendered;
      if (line.value("type", "") != "log") continue;
      std::smatch m;
      const std::string message = line.value("message", "");
      if (!std::regex_match(message, m, std::regex(R"((\d+) takes? of an earlier run kept)"))) continue;
      ++kept_lines;
      EXPECT_EQ(rendered, 0) << "said after a take rendered: " << message;
      kept = std::stoi(m[1].str());
    }
    EXPECT_EQ(kept_lines, 1);
    ASSERT_TRUE(kept.has_value());
    EXPECT_GT(*kept, 0);
    EXPECT_EQ(*kept + rendered, clean_takes);

    qm::test::expect_same_files(folder_files(killed), expected);
  }
}

// A killed run's record, written as a run writes it, over a samples folder
// that a test lays out.
class KilledRunRecord : public SamplingWorkerProcess {
 protected:
  void SetUp() override {
    SamplingWorkerProcess::SetUp();
    samples = dir / "Samples";
    fs::create_directories(samples);
  }

  static Json job(int note) {
    return Json{
        {"note", note},     {"velocity", 127},         {"rr", 1},
        {"root_key", note}, {"capture_velocity", 127}, {"output_filename", "T_" + std::to_string(note) + ".wav"},
        {"rr_count", 1}};
  }
  static Json region(int note, bool release) {
    return Json{{"fileName", "T_" + std::to_string(note) + (release ? "_rel" : "") + ".wav"},
                {"pitch_keycenter", note},
                {"capture_velocity", 127},
                {"round_robin", 1},
                {"sampling_zone_id", "zone_" + std::to_string(note)},
                {"trigger", release ? Json("release") : Json(nullptr)}};
  }
  // A take's file of `bytes` bytes and its record line.
  std::string take(int note, bool release, std::size_t bytes) {
    std::ofstream(samples / region(note, release)["fileName"].get<std::string>(), std::ios::binary)
        << std::string(bytes, 'w');
    return to_json_text(Json{{"take", region(note, release)}, {"size", static_cast<std::int64_t>(bytes)}},
                        JsonStyle::Protocol) +
           "\n";
  }
  // An ambience take of `note`'s job as the run reports it, its file of
  // `bytes` bytes (none for 0), and its record line.
  std::string ambience(int note, std::size_t bytes) {
    const fs::path file = samples / ("T_" + std::to_string(note) + "_A.wav");
    if (bytes > 0) std::ofstream(file, std::ios::binary) << std::string(bytes, 'a');
    return to_json_text(Json{{"ambience", ambience_entry(note)}, {"size", 90}}, JsonStyle::Protocol) + "\n";
  }
  Json ambience_entry(int note) const {
    return Json{{"note", note},
                {"velocity", 127},
                {"rr", 1},
                {"sampling_zone_id", nullptr},
                {"dry", (samples / ("T_" + std::to_string(note) + ".wav")).string()},
                {"ambience", (samples / ("T_" + std::to_string(note) + "_A.wav")).string()},
                {"frames", 30},
                {"peak", 0.5}};
  }
  static Json pair(int source, int target) {
    return Json{{"source", source}, {"target", target}, {"velocity", 127}, {"lo_vel", 0}, {"hi_vel", 127}};
  }
  // A legato take as the legato run records it: on its target note, at the
  // pair's velocity, like a sustain take of that note in every key but its
  // direction.
  static Json legato_region(const std::string& direction, int source, int target, int rr) {
    return Json{{"fileName", "Leg_" + direction + "_" + std::to_string(target) + "_rr" + std::to_string(rr) + ".wav"},
                {"pitch_keycenter", target},
                {"capture_velocity", 127},
                {"round_robin", rr},
                {"trigger", nullptr},
                {"legatoDirection", direction},
                {"sourceNote", source},
                {"targetNote", target}};
  }
  std::string legato_take(const Json& region, std::size_t bytes) {
    std::ofstream(samples / region["fileName"].get<std::string>(), std::ios::binary) << std::string(bytes, 'l');
    return to_json_text(Json{{"take", region}, {"size", 80}}, JsonStyle::Protocol) + "\n";
  }
  void write_record(const std::string& plan, const ProcessStamp& owner, const std::string& takes) {
    std::ofstream(dir / RUN_RECORD_NAME, std::ios::binary)
        << to_json_text(Json{{"plan", plan}, {"owner", process_stamp_tag(owner)}}, JsonStyle::Protocol) << "\n"
        << takes;
  }
  static std::set<int> notes_of(const std::vector<Json>& list, const char* key) {
    std::set<int> notes;
    for (const Json& j : list) notes.insert(static_cast<int>(strict_int(j.at(key))));
    return notes;
  }

  fs::path samples;
  const ProcessStamp gone{::getpid(), 1};  // this id at another start: no one
};

TEST_F(KilledRunRecord, KeepsOnlyJobsWhoseTakesAreAllThereAsRecorded) {
  std::string lines;
  lines += take(60, false, 100) + take(60, true, 50);  // whole: kept
  lines += take(61, false, 100);                       // its release part never came: renders again
  lines += take(62, false, 100) + take(62, true, 50);
  std::ofstream(samples / "T_62.wav", std::ios::binary) << std::string(70, 'x');  // not as recorded
  // A file beside a take that the record does not name is not the run's,
  // even under the name of an ambience take: its job had none.
  lines += take(65, false, 100) + take(65, true, 50);
  std::ofstream(samples / "T_65_A.wav", std::ios::binary) << std::string(90, 'a');
  lines += take(63, false, 100);
  // The last line, cut short by the kill.
  lines += to_json_text(Json{{"take", region(63, true)}, {"size", 50}}, JsonStyle::Protocol).substr(0, 20);
  std::ofstream(samples / "T_63_rel.wav", std::ios::binary) << std::string(50, 'w');
  write_record("plan-a", gone, lines);
  const std::vector<Json> jobs = {job(60), job(61), job(62), job(63), job(64), job(65)};

  ReusedTakes reused;
  RunRecord record(dir, "plan-a", jobs, true, reused);
  EXPECT_EQ(notes_of(reused.jobs_to_render, "note"), (std::set<int>{61, 62, 63, 64}));
  EXPECT_EQ(reused.regions.size(), 4u);
  EXPECT_EQ(notes_of(reused.regions, "pitch_keycenter"), (std::set<int>{60, 65}));
  EXPECT_TRUE(reused.ambience_files.empty());
  // The recorded files of a job that renders again go, so it renders under
  // the same names; a file that is not as recorded is not this run's.
  EXPECT_EQ(wav_names(samples), (std::set<std::string>{"T_60.wav", "T_60_rel.wav", "T_62.wav", "T_63_rel.wav",
                                                       "T_65.wav", "T_65_rel.wav", "T_65_A.wav"}));
  // The new record holds the kept takes from its start.
  record.finished();
  EXPECT_FALSE(fs::exists(dir / RUN_RECORD_NAME));
}

TEST_F(KilledRunRecord, AJobsAmbienceTakeIsKeptOrRenderedAgainWithIt) {
  std::string lines;
  // An ambience take is recorded before its dry take.
  lines += ambience(70, 90) + take(70, false, 100) + take(70, true, 50);  // whole: kept with it
  lines += ambience(71, 0) + take(71, false, 100) + take(71, true, 50);   // it never became its file
  lines += ambience(72, 90);                           // killed before the dry take came: it holds the job's name
  lines += take(73, false, 100) + take(73, true, 50);  // no ambience take: kept without one
  write_record("plan-a", gone, lines);
  const std::vector<Json> jobs = {job(70), job(71), job(72), job(73)};

  ReusedTakes reused;
  RunRecord record(dir, "plan-a", jobs, true, reused);
  EXPECT_EQ(notes_of(reused.jobs_to_render, "note"), (std::set<int>{71, 72}));
  EXPECT_EQ(notes_of(reused.regions, "pitch_keycenter"), (std::set<int>{70, 73}));
  ASSERT_EQ(reused.ambience_files.size(), 1u);
  EXPECT_EQ(reused.ambience_files[0], ambience_entry(70));
  // The jobs that render again find their names free: no "_2" beside them.
  EXPECT_EQ(wav_names(samples),
            (std::set<std::string>{"T_70.wav", "T_70_rel.wav", "T_70_A.wav", "T_73.wav", "T_73_rel.wav"}));
}

TEST_F(KilledRunRecord, ALegatoPairIsKeptOnlyWithEveryTakeOfIt) {
  std::string lines;
  lines += legato_take(legato_region("up", 60, 62, 1), 80) + legato_take(legato_region("up", 60, 62, 2), 80);
  lines += legato_take(legato_region("up", 62, 64, 1), 80);  // its second round robin never came
  lines += legato_take(legato_region("up", 64, 66, 1), 80) + legato_take(legato_region("up", 64, 66, 2), 80);
  std::ofstream(samples / "Leg_up_66_rr2.wav", std::ios::binary) << std::string(30, 'x');  // not as recorded
  write_record("plan-a", gone, lines);
  // The sustain job of the kept pair's target has no take of its own yet.
  const std::vector<Json> jobs = {job(62)};
  const std::vector<LegatoLayerPlan> legato = {{"up", {pair(60, 62), pair(62, 64), pair(64, 66)}, Json::array(), 2},
                                               {"down", {pair(62, 60)}, Json::array(), 2}};

  ReusedTakes reused;
  RunRecord record(dir, "plan-a", jobs, true, reused, legato);
  EXPECT_EQ(notes_of(reused.jobs_to_render, "note"), (std::set<int>{62}));
  EXPECT_TRUE(reused.regions.empty());
  ASSERT_EQ(reused.legato.size(), 2u);
  EXPECT_EQ(reused.legato[0].regions,
            (std::vector<Json>{legato_region("up", 60, 62, 1), legato_region("up", 60, 62, 2)}));
  EXPECT_EQ(notes_of(reused.legato[0].pairs_to_render, "target"), (std::set<int>{64, 66}));
  EXPECT_TRUE(reused.legato[1].regions.empty());
  EXPECT_EQ(reused.legato[1].pairs_to_render, (std::vector<Json>{pair(62, 60)}));
  EXPECT_EQ(wav_names(samples), (std::set<std::string>{"Leg_up_62_rr1.wav", "Leg_up_62_rr2.wav", "Leg_up_66_rr2.wav"}));
}

TEST_F(KilledRunRecord, KeepsNothingOfAnotherPlanOrOfARunAtWork) {
  const std::vector<Json> jobs = {job(60)};
  auto check_nothing_kept = [&](bool record_kept) {
    const std::string before = read_file(dir / RUN_RECORD_NAME);
    ReusedTakes reused;
    RunRecord record(dir, "plan-a", jobs, true, reused);
    EXPECT_TRUE(reused.regions.empty());
    EXPECT_EQ(reused.jobs_to_render.size(), 1u);
    EXPECT_EQ(read_file(dir / RUN_RECORD_NAME) == before, record_kept);
    // The takes of a finished or foreign run are never removed.
    EXPECT_EQ(wav_names(samples), (std::set<std::string>{"T_60.wav", "T_60_rel.wav"}));
  };
  {
    SCOPED_TRACE("another plan");
    write_record("plan-b", gone, take(60, false, 100) + take(60, true, 50));
    check_nothing_kept(false);
  }
  {
    SCOPED_TRACE("a run at work in this process");
    fs::remove(dir / RUN_RECORD_NAME);
    ReusedTakes first;
    RunRecord at_work(dir, "plan-a", jobs, true, first);
    at_work.take_written(region(60, false));
    at_work.take_written(region(60, true));
    check_nothing_kept(true);
  }
  {
    SCOPED_TRACE("a run of this process that ended by an error");
    // The record above stays, its owner alive but its run over: all is kept.
    ReusedTakes reused;
    RunRecord record(dir, "plan-a", jobs, true, reused);
    EXPECT_TRUE(reused.jobs_to_render.empty());
    EXPECT_EQ(reused.regions.size(), 2u);
  }
}

TEST_F(KilledRunRecord, TakesWrittenByARunAreKeptByTheNext) {
  const std::vector<Json> jobs = {job(60), job(61)};
  const std::vector<LegatoLayerPlan> legato = {{"up", {pair(60, 61)}, Json::array(), 1}};
  {
    ReusedTakes reused;
    RunRecord record(dir, "plan-a", jobs, false, reused, legato);
    ASSERT_EQ(reused.jobs_to_render.size(), 2u);
    ASSERT_EQ(reused.legato.at(0).pairs_to_render.size(), 1u);
    (void)ambience(60, 90);
    record.ambience_written(ambience_entry(60));
    (void)take(60, false, 100);
    record.take_written(region(60, false));
    // A take still in its ".part" file, its name held by its empty claim.
    std::ofstream(samples / "T_61.wav").flush();
    std::ofstream(samples / "T_61.wav.part", std::ios::binary) << std::string(80, 'p');
    record.take_written(region(61, false));
    fs::rename(samples / "T_61.wav.part", samples / "T_61.wav");
    (void)legato_take(legato_region("up", 60, 61, 1), 80);
    record.take_written(legato_region("up", 60, 61, 1));
  }
  // The rerun's record holds what it kept from its start: a rerun killed in
  // turn leaves them to the next.
  for (int rerun = 0; rerun < 2; ++rerun) {
    SCOPED_TRACE("rerun " + std::to_string(rerun));
    ReusedTakes reused;
    RunRecord record(dir, "plan-a", jobs, false, reused, legato);
    EXPECT_TRUE(reused.jobs_to_render.empty());
    EXPECT_EQ(notes_of(reused.regions, "pitch_keycenter"), (std::set<int>{60, 61}));
    EXPECT_EQ(reused.ambience_files, std::vector<Json>{ambience_entry(60)});
    ASSERT_EQ(reused.legato.size(), 1u);
    EXPECT_TRUE(reused.legato[0].pairs_to_render.empty());
    EXPECT_EQ(reused.legato[0].regions, std::vector<Json>{legato_region("up", 60, 61, 1)});
  }
}

}  // namespace
}  // namespace qm::sampling
