// The sweep of what gone runs left: state folders and name claims of owners
// that are gone, a reused process id told from its owner, and a serial worker
// killed at random points.
#include <gtest/gtest.h>

#include "worker_process_support.hpp"

namespace qm::sampling {
namespace {

using namespace worker_test;

TEST_F(SamplingWorkerProcess, SweepTakesOnlyFoldersOfGoneOwners) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(child);
  std::vector<std::string> names = {".shard-" + me + "-0-aaaaaa", ".shard-" + gone + "-1-bbbbbb", ".shard-x-0-cccccc",
                                    "brannock_state_" + gone + "_dddddd", "brannock_state_" + me + "_eeeeee"};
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

// A worker that dies right after handing whole takes to its sync thread
// leaves them as ".part" files beside their empty claims: those it reported
// written are named by whoever saw it die, and nothing short of a whole take
// ever takes a name.
TEST_F(SamplingWorkerProcess, AWholeTakeOfADeadWriterIsNamedAndNothingLess) {
  const fs::path samples = dir / "Samples";
  fs::create_directories(samples);
  const std::string whole = "RIFF" + std::string(4092, 'x');
  struct Case {
    const char* what;
    std::optional<std::string> placeholder;  // the claimed name's content, if there
    std::optional<std::string> part;
    bool link = false;
    bool named;
    std::optional<std::string> after;  // the name's content afterwards
  };
  const std::vector<Case> cases = {
      {"whole part over its claim", "", whole, false, true, whole},
      {"whole part, claim placeholder gone", std::nullopt, whole, false, true, whole},
      {"part cut short", "", std::string(20, 'x'), false, false, ""},
      {"no part", "", std::nullopt, false, false, ""},
      {"already named", "RIFF....WAVE", std::nullopt, false, true, "RIFF....WAVE"},
      {"name is a link", std::nullopt, whole, true, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = samples / ("T" + std::to_string(n++) + "_C4_v-127.wav");
    fs::path part = target;
    part += ".part";
    if (c.placeholder) std::ofstream(target, std::ios::binary) << *c.placeholder;
    if (c.part) std::ofstream(part, std::ios::binary) << *c.part;
    if (c.link) fs::create_symlink(samples / "elsewhere.wav", target);
    const fs::path marker = claim_marker_path(target);
    std::ofstream(marker, std::ios::binary) << "";

    EXPECT_EQ(name_whole_take_of_dead_writer(target), c.named);
    if (c.after) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.after);
    }
    if (c.named && c.part) {
      EXPECT_FALSE(fs::exists(part));
      EXPECT_FALSE(fs::exists(marker));
    }
    if (!c.named) {
      EXPECT_EQ(fs::exists(part), c.part.has_value());
    }
  }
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
