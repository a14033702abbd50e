// Region organisation, legato pairs and shard planning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/errors.hpp"
#include "sampling/legato/legato_pairs.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/shard_plan.hpp"

namespace qm::sampling {
namespace {

Json region(int key, int lovel, int rr, int layer) {
  return Json{{"pitch_keycenter", key}, {"lokey", key},     {"hikey", key},       {"lovel", lovel},
              {"hivel", 127},           {"roundRobin", rr}, {"layerIndex", layer}};
}

std::vector<Json> sustain_and_note_off() {
  std::vector<Json> regions;
  for (int rr : {2, 1}) {
    for (int key : {60, 48}) {
      regions.push_back(region(key, 1, rr, 3));
      regions.push_back(region(key, 1, rr, 0));
    }
  }
  return regions;
}

TEST(WorkerOrganise, SustainAndNoteOffInTwoRoundRobinsSplitPerRoundRobin) {
  std::vector<Json> regions = sustain_and_note_off();
  auto layers = organize_regions_by_round_robin(regions, 2, true);
  EXPECT_EQ(layers, (std::vector<std::string>{"Sustain_RR1", "Release_RR1", "Sustain_RR2", "Release_RR2"}));
  ASSERT_EQ(regions.size(), 8u);
  // Round robin first, then articulation, then root key.
  EXPECT_EQ(regions[0]["roundRobin"], 1);
  EXPECT_EQ(regions[0]["articulation"], "Sustain");
  EXPECT_EQ(regions[0]["pitch_keycenter"], 48);
  EXPECT_EQ(regions[2]["articulation"], "Note Off");
  const Json& last = regions[7];
  EXPECT_EQ(last["layerIndex"], 3);
  EXPECT_EQ(last["layerName"], "Release_RR2");
  EXPECT_EQ(last["roundRobinName"], "RR2");
  EXPECT_EQ(last["seq_position"], 2);
  EXPECT_EQ(last["seq_length"], 2);
  EXPECT_EQ(last["type"], "note_off");

  regions = sustain_and_note_off();
  auto merged = organize_regions_by_round_robin(regions, 2, false);
  EXPECT_EQ(merged, (std::vector<std::string>{"Sustain", "Release"}));
  EXPECT_EQ(regions.back()["layerIndex"], 1);
  EXPECT_EQ(regions.back()["layerName"], "Release");
}

TEST(WorkerOrganise, EffectiveCountAndSparseRoundRobins) {
  std::vector<Json> a = {region(60, 1, 1, 0), region(60, 1, 2, 0)};
  std::vector<Json> b = a;
  EXPECT_EQ(organize_regions_by_round_robin(a, 4), organize_regions_by_round_robin(b, 2));
  EXPECT_EQ(a, b);

  std::vector<Json> one = {region(60, 1, 1, 0), region(60, 1, 2, 0)};
  EXPECT_EQ(organize_regions_by_round_robin(one, nullptr), (std::vector<std::string>{"Sustain", "Sustain"}));
  EXPECT_TRUE(one[0]["roundRobinName"].is_null());
  EXPECT_EQ(one[1]["layerIndex"], 1);

  // Round robins 5 and 7: one layer, everyone in it, dense sequence positions.
  std::vector<Json> sparse = {region(60, 1, 7, 0), region(60, 1, 5, 0)};
  EXPECT_EQ(organize_regions_by_round_robin(sparse, 2), (std::vector<std::string>{"Sustain"}));
  EXPECT_EQ(sparse[0]["roundRobinName"], "RR5");
  EXPECT_EQ(sparse[0]["seq_position"], 1);
  EXPECT_EQ(sparse[1]["seq_position"], 2);
  EXPECT_EQ(sparse[1]["roundRobin"], 7);

  std::vector<Json> empty;
  EXPECT_TRUE(organize_regions_by_round_robin(empty, 2).empty());
}

TEST(WorkerOrganise, ArticulationRules) {
  struct Case {
    Json region;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{{"layerName", " Note Off "}}, "Note Off"},
      {{{"layerName", "note off"}, {"type", "legato_up"}}, "Sustain"},
      {{{"trigger", "Release"}, {"layerIndex", 1}}, "Note Off"},
      {{{"layerIndex", 2}, {"type", "legato_up"}}, "Legato Down"},
      {{{"layerIndex", 7}, {"type", "legato_up"}}, "Legato Up"},
      {{{"layerIndex", 7}}, "Sustain"},
      {{{"layerIndex", -1}, {"type", "note off"}}, "Note Off"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_articulation(c.region), c.expected) << c.region.dump();
  EXPECT_EQ(region_rr(Json{{"roundRobin", 0}, {"round_robin", 0}}), 1);
  EXPECT_EQ(region_rr(Json{{"roundRobin", 0}, {"seq_position", 3}}), 3);
  EXPECT_EQ(region_rr(Json{{"round_robin", -4}}), 1);
  EXPECT_THROW(region_rr(Json{{"roundRobin", "x"}}), ValueError);
}

TEST(WorkerOrganise, BadValuesFailBeforeAnyRecordChanges) {
  std::vector<Json> regions = {region(60, 1, 1, 0), Json{{"roundRobin", "two"}}};
  std::vector<Json> before = regions;
  EXPECT_THROW(organize_regions_by_round_robin(regions, 1), ValueError);
  EXPECT_EQ(regions, before);
}

TEST(WorkerOrganise, OwnTypeIsKept) {
  std::vector<Json> regions = {Json{{"layerIndex", 3}, {"type", "custom"}}};
  organize_regions_by_round_robin(regions, 1);
  EXPECT_EQ(regions[0]["type"], "custom");
  EXPECT_EQ(regions[0]["articulation"], "Note Off");
}

std::vector<Json> legato_jobs() {
  std::vector<Json> jobs;
  for (int root : {36, 42, 48}) {
    for (int vel : {64, 127}) {
      for (int rr : {1, 2}) {
        jobs.push_back(Json{{"root_key", root},
                            {"capture_velocity", vel},
                            {"lo_vel", vel == 64 ? 1 : 65 + rr},
                            {"hi_vel", vel},
                            {"rr", rr}});
      }
    }
  }
  return jobs;
}

TEST(WorkerLegatoPairs, NeighbourRootsPerVelocity) {
  auto up = legato_pairs(legato_jobs(), "up");
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0], (Json{{"source", 36}, {"target", 42}, {"velocity", 64}, {"lo_vel", 1}, {"hi_vel", 64}}));
  EXPECT_EQ(up[1]["velocity"], 127);
  // The first job of a duplicated (root, velocity) supplies the range.
  EXPECT_EQ(up[1]["lo_vel"], 66);
  EXPECT_EQ(up[3]["source"], 42);
  EXPECT_EQ(up[3]["target"], 48);

  for (const char* direction : {"down", "Up", "sideways"}) {
    auto down = legato_pairs(legato_jobs(), direction);
    ASSERT_EQ(down.size(), 4u) << direction;
    EXPECT_EQ(down[0]["source"], 42);
    EXPECT_EQ(down[0]["target"], 36);
    EXPECT_EQ(down[3]["source"], 48);
    EXPECT_EQ(down[3]["target"], 42);
  }
  EXPECT_TRUE(legato_pairs({}, "up").empty());
  EXPECT_TRUE(legato_pairs({Json{{"root_key", 60}}}, "up").empty());
  EXPECT_THROW(legato_pairs({Json{{"note", 60}}}, "up"), KeyError);
  EXPECT_THROW(legato_pairs({Json{{"root_key", 60}}, Json{{"root_key", "x"}}}, "up"), TypeError);
}

ShardEnvironment env_on(std::optional<unsigned> cpus, std::optional<std::string> workers = std::nullopt) {
  return ShardEnvironment{"1", std::move(workers), cpus};
}

TEST(WorkerShardPlan, WorkerCount) {
  Json none = Json::object();
  struct Case {
    ShardEnvironment env;
    Json payload;
    std::size_t jobs;
    std::size_t expected;
  };
  std::vector<Case> cases = {
      {ShardEnvironment{std::nullopt, std::nullopt, 8}, Json{{"parallel_render", true}}, 64, 0},
      {ShardEnvironment{"true", std::nullopt, 8}, none, 64, 0},
      {ShardEnvironment{" 1 ", std::nullopt, 8}, none, 64, 4},
      {env_on(8), Json{{"parallel_render", false}}, 64, 0},
      {env_on(8), Json{{"parallel_render", 0}}, 64, 4},
      {env_on(8), none, 7, 0},
      {env_on(8), none, 8, 2},
      {env_on(10), none, 20, 4},
      {env_on(2), none, 12, 2},
      {env_on(std::nullopt), none, 64, 2},
      {env_on(32), Json{{"parallel_render_workers", 16}}, 64, 16},
      {env_on(32), Json{{"parallel_render_workers", 1}}, 64, 0},
      {env_on(32), Json{{"parallel_render_workers", "3"}}, 30, 3},
      {env_on(8), Json{{"parallel_render_workers", "x"}}, 64, 4},
      {env_on(32, "6"), Json{{"parallel_render_workers", 0}}, 64, 6},
      // An explicit request is held to the processor count.
      {env_on(4), Json{{"parallel_render_workers", 16}}, 64, 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parallel_worker_count(cases[i].payload, cases[i].jobs, cases[i].env), cases[i].expected) << "case " << i;
  }
}

std::vector<std::size_t> shard_sizes(const std::vector<int>& roots, std::size_t workers) {
  std::vector<Json> jobs;
  for (int r : roots) jobs.push_back(Json{{"root_key", r}});
  std::vector<std::size_t> sizes;
  std::size_t seen = 0;
  for (const auto& shard : split_jobs_for_shards(jobs, workers)) {
    sizes.push_back(shard.size());
    for (const auto& job : shard) EXPECT_EQ(job, jobs[seen++]);
  }
  EXPECT_EQ(seen, jobs.size());
  EXPECT_EQ(shard_count_for(jobs, workers), sizes.size());
  return sizes;
}

TEST(WorkerShardPlan, SplitKeepsRootGroupsWhole) {
  std::vector<int> pairs;
  for (int r = 36; r <= 78; r += 6) pairs.insert(pairs.end(), {r, r});
  EXPECT_EQ(shard_sizes(pairs, 3), (std::vector<std::size_t>{6, 6, 4}));
  std::vector<int> fives;
  for (int g = 0; g < 5; ++g) fives.insert(fives.end(), {g, g, g});
  EXPECT_EQ(shard_sizes(fives, 4), (std::vector<std::size_t>{6, 3, 3, 3}));
  std::vector<int> heavy(12, 36);
  heavy.insert(heavy.end(), {42, 42, 48, 48});
  EXPECT_EQ(shard_sizes(heavy, 3), (std::vector<std::size_t>{12, 4}));
  std::vector<int> eight(8, 36);
  eight.push_back(42);
  EXPECT_EQ(shard_sizes(eight, 2), (std::vector<std::size_t>{8, 1}));
  EXPECT_EQ(shard_sizes({36, 42, 36, 42, 36, 42, 36, 42}, 4), (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(shard_sizes(std::vector<int>(20, 60), 4), (std::vector<std::size_t>{20}));
  EXPECT_TRUE(shard_sizes({}, 3).empty());
}

// The claims file of one round, in a folder of the test's own.
struct ClaimsFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  ClaimsFile() {
    dir = std::filesystem::temp_directory_path() / ("qm_claims_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = dir / "claims";
  }
  ~ClaimsFile() { std::filesystem::remove_all(dir); }
};

TEST(WorkerShardPlan, GroupSharesAreTheSplitsShares) {
  std::vector<Json> jobs;
  for (int r : {36, 36, 36, 42, 48, 48, 54, 60, 60, 60, 66}) jobs.push_back(Json{{"root_key", r}});
  const std::vector<JobGroup> groups = job_groups(jobs);
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[0].first, 0u);
  EXPECT_EQ(groups[0].count, 3u);
  EXPECT_EQ(groups[5].first, 10u);
  for (std::size_t workers : {1u, 2u, 3u, 4u, 8u}) {
    const auto shares = group_shares(groups, workers);
    const auto split = split_jobs_for_shards(jobs, workers);
    ASSERT_EQ(shares.size(), split.size()) << workers;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      std::size_t count = 0;
      for (std::size_t g = shares[i].first; g < shares[i].second; ++g) count += groups[g].count;
      EXPECT_EQ(count, split[i].size()) << workers << " share " << i;
    }
  }
}

// One shard taking groups while the others take none: its own share front
// to back, half of what is left at a time while more than a few are left,
// then one at a time, then the others from their backs, the fullest share
// first (the first of equals).
TEST(WorkerShardPlan, AShardTakesItsShareInHalvesThenHelpsFromTheBack) {
  ClaimsFile file;
  GroupClaims claims = GroupClaims::create(file.path, 12);
  const std::vector<GroupRange> shares = {{0, 3}, {3, 8}, {8, 12}};
  std::size_t next_own = 0;
  std::vector<std::vector<std::size_t>> taken;
  while (true) {
    std::vector<std::size_t> next = take_next_groups(claims, shares, 1, next_own);
    if (next.empty()) break;
    taken.push_back(next);
  }
  const std::vector<std::vector<std::size_t>> expected = {{3, 4, 5}, {6}, {7}, {11}, {2}, {10}, {1}, {9}, {0}, {8}};
  EXPECT_EQ(taken, expected);
  for (std::size_t g = 0; g < 12; ++g) EXPECT_EQ(claims.owner(g), std::optional<std::size_t>(1)) << g;
}

// A shard alone in its round (a serial batch on one shard): half at first,
// halves while more than a few are left, then one group at a time, so that
// it reports a few runs instead of one per group.
TEST(WorkerShardPlan, AShardAloneClaimsHalvesThenItsLastGroupsOneAtATime) {
  struct Case {
    std::size_t groups;
    std::vector<std::size_t> claim_sizes;
  };
  const std::vector<Case> cases = {
      {1, {1}}, {2, {1, 1}}, {4, {2, 1, 1}}, {7, {4, 1, 1, 1}}, {8, {4, 1, 1, 1, 1}}, {20, {10, 5, 3, 1, 1}},
  };
  for (const Case& c : cases) {
    ClaimsFile file;
    GroupClaims claims = GroupClaims::create(file.path, c.groups);
    const std::vector<GroupRange> shares = {{0, c.groups}};
    std::size_t next_own = 0;
    std::vector<std::size_t> sizes;
    std::size_t expected_first = 0;
    while (true) {
      std::vector<std::size_t> next = take_next_groups(claims, shares, 0, next_own);
      if (next.empty()) break;
      EXPECT_EQ(next.front(), expected_first) << c.groups;
      expected_first = next.back() + 1;
      sizes.push_back(next.size());
    }
    EXPECT_EQ(sizes, c.claim_sizes) << c.groups << " group(s)";
  }
}

// Claims made in turn by the shards named, each with the groups it must
// get (none: nothing is left for it).
struct ClaimStep {
  std::size_t shard;
  std::vector<std::size_t> got;
};
void claim_in_turn(GroupClaims& claims, const std::vector<GroupRange>& shares, const std::vector<ClaimStep>& steps) {
  std::vector<std::size_t> next(shares.size(), 0);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const ClaimStep& step = steps[k];
    EXPECT_EQ(take_next_groups(claims, shares, step.shard, next[step.shard]), step.got)
        << "claim " << k << " by shard " << step.shard;
  }
}

// Two shards of 8 groups and 1: the owner halves its long share, and once
// it is past its first claim the other shard, done with its own group,
// takes the share's last groups one by one while the owner renders the one
// before them.
TEST(WorkerShardPlan, AnOwnerClaimsItsLastGroupsOneAtATime) {
  ClaimsFile file;
  GroupClaims claims = GroupClaims::create(file.path, 9);
  claim_in_turn(claims, {{0, 8}, {8, 9}},
                {{0, {0, 1, 2, 3}}, {1, {8}}, {0, {4}}, {1, {7}}, {0, {5}}, {1, {6}}, {0, {}}});
}

// Beside other shards an owner of a short share holds one group at a
// time: a shard that renders at half the pace of the other (a slower core)
// keeps only the group it renders, and the faster one, done with its own
// share, takes the rest of the slow one's from the back meanwhile.
TEST(WorkerShardPlan, ASlowShardHoldsOnlyTheGroupItRenders) {
  ClaimsFile file;
  GroupClaims claims = GroupClaims::create(file.path, 8);
  // Shard 0 is the slow one.
  claim_in_turn(claims, {{0, 4}, {4, 8}},
                {{0, {0}}, {1, {4}}, {1, {5}}, {0, {1}}, {1, {6}}, {1, {7}}, {1, {3}}, {1, {2}}, {0, {}}, {1, {}}});
  const std::vector<std::optional<std::size_t>> owners = {0, 0, 1, 1, 1, 1, 1, 1};
  for (std::size_t g = 0; g < 8; ++g) EXPECT_EQ(claims.owner(g), owners[g]) << g;
}

// A group taken by a helper ends the owner's run there; the owner then helps
// elsewhere. Claims made through another mapping of the file are seen.
TEST(WorkerShardPlan, ClaimsAreSharedThroughTheFile) {
  ClaimsFile file;
  GroupClaims made = GroupClaims::create(file.path, 6);
  GroupClaims other = GroupClaims::open(file.path, 6);
  EXPECT_TRUE(other.claim(2, 1));
  EXPECT_FALSE(made.claim(2, 0));
  EXPECT_EQ(made.owner(2), std::optional<std::size_t>(1));
  EXPECT_EQ(made.owner(3), std::nullopt);
  std::size_t next_own = 0;
  const std::vector<GroupRange> shares = {{0, 4}, {4, 6}};
  EXPECT_EQ(take_next_groups(made, shares, 0, next_own), (std::vector<std::size_t>{0}));
  EXPECT_EQ(take_next_groups(made, shares, 0, next_own), (std::vector<std::size_t>{1}));
  // Group 2 is the helper's: the owner's share ends for it there, group 3
  // included, and it takes from the fuller share's back.
  EXPECT_EQ(take_next_groups(made, shares, 0, next_own), (std::vector<std::size_t>{5}));
  EXPECT_EQ(next_own, 4u);
  EXPECT_FALSE(made.claim(6, 0));
  EXPECT_FALSE(made.claim(0, GroupClaims::MAX_SHARDS));
}

TEST(WorkerShardPlan, ClaimsFileMustCoverTheGroups) {
  ClaimsFile file;
  { std::ofstream(file.path) << "ab"; }
  EXPECT_THROW(GroupClaims::open(file.path, 3), ValueError);
  EXPECT_THROW(GroupClaims::create(file.path, 3), OSError);
  EXPECT_THROW(GroupClaims::open(file.dir / "missing", 3), OSError);
}

// Shards racing over one file take every group exactly once, each take a
// run of consecutive groups.
TEST(WorkerShardPlan, RacingShardsTakeEveryGroupOnce) {
  ClaimsFile file;
  constexpr std::size_t GROUPS = 400;
  GroupClaims made = GroupClaims::create(file.path, GROUPS);
  const std::vector<GroupRange> shares = {{0, 100}, {100, 200}, {200, 300}, {300, 400}};
  std::vector<std::vector<std::size_t>> seen(shares.size());
  std::vector<std::thread> threads;
  for (std::size_t me = 0; me < shares.size(); ++me) {
    threads.emplace_back([&, me] {
      GroupClaims mine = GroupClaims::open(file.path, GROUPS);
      std::size_t next_own = 0;
      while (true) {
        std::vector<std::size_t> next = take_next_groups(mine, shares, me, next_own);
        if (next.empty()) return;
        for (std::size_t i = 1; i < next.size(); ++i) EXPECT_EQ(next[i], next[i - 1] + 1);
        seen[me].insert(seen[me].end(), next.begin(), next.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::size_t, std::size_t> taker;
  for (std::size_t me = 0; me < seen.size(); ++me)
    for (std::size_t g : seen[me]) EXPECT_TRUE(taker.emplace(g, me).second) << "group " << g << " taken twice";
  EXPECT_EQ(taker.size(), GROUPS);
  for (const auto& [g, me] : taker) EXPECT_EQ(made.owner(g), std::optional<std::size_t>(me)) << g;
}

}  // namespace
}  // namespace qm::sampling
