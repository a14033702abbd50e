// A shard's "shared_work" payload: each damaged form (groups that do not
// follow each other or do not cover the jobs, shares out of range, a missing
// or short claims file) is refused with its own error before the plug-in
// loads, so the shard renders nothing and leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/batch/shard_plan.hpp"
#include "sampling/batch/sampling_worker.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

// Runs a shard in-process through run_shard, with the payload fed in as text and the worker's
// services replaced by counting hooks. SetUp lays out a scratch folder with an empty staging
// folder and a claims file, payload() builds a valid job description that points at both, and
// run() returns the exit status, the emitted records and the hook counts as an Outcome. The intact
// payload is tested first as a baseline; the damaged cases then change one thing in it, so a
// refusal can be put down to that change.
class ShardInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("qm_shard_input_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "staging");
    claims_path = dir / "claims";
    // Two claims, one for each group in payload(). The two counts must change together: a claims
    // file that is too small for the groups is itself one of the refused forms.
    GroupClaims::create(claims_path, 2);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  fs::path claims_path;

  // One key, one round robin: job(60, 2) plays on key 60 alone and names its file T_60_rr2.wav.
  static Json job(int root, int rr) {
    return Json{{"note", root},
                {"velocity", 100},
                {"rr", rr},
                {"lo_key", root},
                {"hi_key", root},
                {"root_key", root},
                {"lo_vel", 1},
                {"hi_vel", 127},
                {"capture_velocity", 100},
                {"output_filename", "T_" + std::to_string(root) + "_rr" + std::to_string(rr) + ".wav"},
                {"rr_count", 2}};
  }

  // Four jobs in two groups (root keys 60, 60, 64, 64), shared by two shards.
  Json payload() const {
    // A group is a first job and a count, so {2, 2} means jobs 2 and 3. A share is a first group
    // and an end that is not included, so {1, 2} means group 1 alone, and an end equal to the
    // number of groups is still valid. This shard is share 1.
    Json shared = {{"groups", Json::array({Json::array({0, 2}), Json::array({2, 2})})},
                   {"shares", Json::array({Json::array({0, 1}), Json::array({1, 2})})},
                   {"share", 1},
                   {"claims", claims_path.string()}};
    return Json{{"path", QM_TEST_SYNTH_BUNDLE},
                {"output_dir", (dir / "staging").string()},
                {"project_name", "T"},
                {"private_output", true},
                {"precomputed_jobs", Json::array({job(60, 1), job(60, 2), job(64, 1), job(64, 2)})},
                {"shared_work", shared}};
  }

  struct Outcome {
    // Starts at a value that differs from the statuses the tests expect.
    int status = -1;
    std::vector<Json> records;
    int loads = 0;
    int runs = 0;
  };

  Outcome run(const Json& p) {
    Outcome o;
    std::mutex mu;
    WorkerServices services;
    // The lock keeps the record list whole should records arrive from more than one thread.
    services.emit = [&](const Json& r) {
      std::lock_guard lock(mu);
      o.records.push_back(r);
    };
    services.load_plugin = [&](const std::string& path, const std::optional<std::string>& state, double rate) {
      // Counted before the real loader is called, so a load that throws still shows up as an
      // attempt.
      ++o.loads;
      return load_and_prepare_plugin(path, state, rate);
    };
    // Stands in for the render: one region per job, no file.
    services.batch.sample_plugin = [&](SamplePluginParams params) {
      ++o.runs;
      SampleRunResult result;
      for (const Json& j : params.precomputed_jobs) result.regions.push_back(Json{{"sample", j["output_filename"]}});
      return result;
    };
    // Goes through the protocol's text form, so parsing the input is part of what is tested.
    std::istringstream input(to_json_text(p, JsonStyle::Protocol));
    o.status = run_shard(input, services);
    return o;
  }
};

// Share 1 owns one group of two jobs, yet four regions are expected: with no other shard running,
// this one also takes the group of share 0, which nobody has claimed.
TEST_F(ShardInput, AnIntactPayloadTakesEveryGroup) {
  Outcome o = run(payload());
  ASSERT_EQ(o.status, WORKER_EXIT_OK);
  EXPECT_EQ(o.loads, 1);
  std::size_t regions = 0;
  for (const Json& r : o.records) {
    EXPECT_NE(r["type"], "error") << r.dump();
    // Summed over the records, so the test does not depend on how many groups one record reports.
    if (r["type"] == "shard_groups") regions += r["regions"].size();
  }
  EXPECT_EQ(regions, 4u);
  EXPECT_EQ(o.records.back()["type"], "shard_complete");
}

TEST_F(ShardInput, EachDamagedFormIsRefusedBeforeTheRender) {
  const fs::path short_claims = dir / "short";
  // The temporary stream closes at the end of this statement, so the byte is in the file before a
  // case reads it.
  std::ofstream(short_claims) << 'x';  // one byte for two groups
  auto pair = [](Json a, Json b) { return Json::array({std::move(a), std::move(b)}); };
  // damage edits the shared_work record in place; error is a part of the expected message, not the
  // whole of it.
  struct Case {
    const char* what;
    std::function<void(Json&)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not a record", [](Json& w) { w = Json::array(); }, "shared_work must be a JSON object"},
      {"a gap between groups",
       [&](Json& w) {
         // The first group ends at job 2 and the next starts at 3, so job 2 belongs to no group.
         // The last group still ends at 4, the number of jobs, so checking the end alone would
         // miss it.
         w["groups"] = Json::array({pair(0, 2), pair(3, 1)});
       },
       "groups must follow each other"},
      {"overlapping groups",
       [&](Json& w) {
         // Job 1 falls in both groups, though the last one again ends at 4.
         w["groups"] = Json::array({pair(0, 2), pair(1, 3)});
       },
       "groups must follow each other"},
      {"an empty group",
       [&](Json& w) {
         // Starts and total both fit here (0 + 0 = 0, then 0 + 4 = 4); the count of zero is the
         // one thing wrong.
         w["groups"] = Json::array({pair(0, 0), pair(0, 4)});
       },
       "groups must follow each other"},
      {"groups short of the jobs", [&](Json& w) { w["groups"] = Json::array({pair(0, 2)}); },
       "groups must cover the jobs"},
      {"groups past the jobs",
       [&](Json& w) {
         // The groups do follow each other, but 2 + 3 = 5 runs past the four jobs.
         w["groups"] = Json::array({pair(0, 2), pair(2, 3)});
       },
       "groups must cover the jobs"},
      {"no group", [](Json& w) { w["groups"] = Json::array(); }, "groups must cover the jobs"},
      {"no group list", [](Json& w) { w.erase("groups"); }, "shared_work has no groups list"},
      {"a group of one number", [](Json& w) { w["groups"][1] = Json::array({2}); }, "groups must be pairs"},
      {"a group of text", [&](Json& w) { w["groups"][1] = pair(2, "2"); }, "groups must be pairs"},
      {"a negative group", [&](Json& w) { w["groups"][1] = pair(2, -2); }, "groups must be pairs"},
      {"a share past the groups", [&](Json& w) { w["shares"][1] = pair(1, 3); }, "shares must lie within the groups"},
      {"a share ending before it starts", [&](Json& w) { w["shares"][1] = pair(2, 1); },
       "shares must lie within the groups"},
      {"a negative share", [&](Json& w) { w["shares"][0] = pair(-1, 1); }, "shares must be pairs"},
      {"no share list", [](Json& w) { w.erase("shares"); }, "shared_work has no shares list"},
      {"this shard past the shares", [](Json& w) { w["share"] = 2; }, "share is out of range"},
      {"this shard negative", [](Json& w) { w["share"] = -1; }, "share is out of range"},
      {"this shard not named", [](Json& w) { w.erase("share"); }, "share is out of range"},
      {"no claims file named", [](Json& w) { w.erase("claims"); }, "has no claims file"},
      {"an empty claims name", [](Json& w) { w["claims"] = ""; }, "has no claims file"},
      {"a claims file that is not there", [&](Json& w) { w["claims"] = (dir / "absent").string(); },
       "cannot open the shard claims"},
      {"a short claims file", [&](Json& w) { w["claims"] = short_claims.string(); }, "do not cover 2 group(s)"},
  };
  for (const Case& c : cases) {
    // A fresh payload for each case, so that damage does not add up. The staging folder is shared
    // by them all.
    Json p = payload();
    c.damage(p["shared_work"]);
    Outcome o = run(p);
    EXPECT_EQ(o.status, WORKER_EXIT_FAILED) << c.what;
    EXPECT_EQ(o.loads, 0) << c.what;
    EXPECT_EQ(o.runs, 0) << c.what;
    // Stops the test here if the count is wrong, since the checks below read the first record.
    ASSERT_EQ(o.records.size(), 1u) << c.what;
    EXPECT_EQ(o.records[0]["type"], "error") << c.what;
    EXPECT_NE(o.records[0]["error"].get<std::string>().find(c.error), std::string::npos)
        << c.what << ": " << o.records[0]["error"];
    EXPECT_TRUE(fs::is_empty(dir / "staging")) << c.what;
  }
}

}  // namespace
}  // namespace qm::sampling
