// A shard's takes moving from its staging folder into the output folder: the
// run's record hears of each take, its release part with it, under the names
// it is about to take and before it moves, so that a run killed at any point
// of the move leaves no take under its name that the record does not know
// of. A rerun then keeps every take it finds, or clears it and renders it
// under the same name, instead of numbering around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/value.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/batch/sampling_parallel_rounds.hpp"
#include "../../common/temp_dir.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

constexpr int NOTES[] = {60, 61, 62};

std::string take_name(int note, bool release) { return "T_" + std::to_string(note) + (release ? "_rel" : "") + ".wav"; }

Json job(int note) {
  return Json{{"note", note},     {"velocity", 127},         {"rr", 1},
              {"root_key", note}, {"capture_velocity", 127}, {"output_filename", take_name(note, false)},
              {"rr_count", 1}};
}

// The names of the WAV files in `folder`.
std::set<std::string> wav_files(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".wav") names.insert(e.path().filename().string());
  return names;
}

struct StagingCase {
  const char* name;
  // Files the output folder's samples folder holds before the move (none:
  // it has no samples folder yet), of another run than this one.
  std::vector<std::string> before;
};

class StagedTakes : public ::testing::TestWithParam<StagingCase> {
 protected:
  void SetUp() override {
    run_dir = tmp.path() / "run";
    staging = tmp.path() / "staging";
    fs::create_directories(run_dir);
    fs::create_directories(staging / "Samples");
    if (!GetParam().before.empty()) fs::create_directories(run_dir / "Samples");
    for (const std::string& name : GetParam().before)
      std::ofstream(run_dir / "Samples" / name, std::ios::binary) << std::string(11, 'o');
    // Sizes differ take by take: a record line names its own file only.
    std::size_t bytes = 100;
    for (int note : NOTES) {
      for (bool release : {false, true}) {
        const std::string name = take_name(note, release);
        std::ofstream(staging / "Samples" / name, std::ios::binary) << std::string(bytes++, 'w');
        regions.push_back(Json{{"fileName", name},
                               {"sample", "Samples/" + name},
                               {"absolute_path", (staging / "Samples" / name).string()},
                               {"pitch_keycenter", note},
                               {"capture_velocity", 127},
                               {"round_robin", 1},
                               {"trigger", release ? Json("release") : Json(nullptr)}});
      }
      jobs.push_back(job(note));
    }
  }

  qm::test::TempDir tmp{"qm-staged-takes"};
  fs::path run_dir;
  fs::path staging;
  std::vector<Json> regions;
  std::vector<Json> jobs;
};

TEST_P(StagedTakes, AKillAtAnyPointOfTheMoveLeavesOnlyTakesTheRecordKnows) {
  const std::set<std::string> before(GetParam().before.begin(), GetParam().before.end());
  ReusedTakes first;
  RunRecord record(run_dir, "plan-a", jobs, true, first);
  ASSERT_EQ(first.jobs_to_render.size(), jobs.size());

  // The output folder as a kill right before and right after each notice
  // would leave it.
  std::vector<fs::path> kills;
  auto kill_here = [&] {
    const fs::path copy = tmp.path() / ("killed_" + std::to_string(kills.size()));
    fs::copy(run_dir, copy, fs::copy_options::recursive);
    kills.push_back(copy);
  };
  shard_detail::TakeNotices notices;
  notices.told = [&](const std::vector<Json>& take, const std::vector<std::int64_t>& sizes) {
    // A take and its release part, pointing at their new names, told of
    // with their sizes before they are there.
    EXPECT_EQ(take.size(), 2u);
    EXPECT_EQ(sizes.size(), take.size());
    for (std::size_t i = 0; i < take.size(); ++i) {
      const fs::path file = take[i].at("absolute_path").get<std::string>();
      EXPECT_FALSE(fs::exists(file)) << file << " is there before it is told of";
      EXPECT_EQ(take[i].at("fileName").get<std::string>(), file.filename().string());
      if (i < sizes.size()) {
        EXPECT_GT(sizes[i], 0);
      }
    }
    kill_here();
    const std::optional<std::int64_t> mark = record.takes_written(take, sizes);
    kill_here();
    return mark;
  };
  notices.not_moved = [&](std::int64_t mark) { record.take_back(mark); };
  // The caller's hook hears of each take once it is under its names and
  // the record knows it: a relay that maps the run's takes never names a
  // file the record could lose.
  std::vector<std::string> moved;
  notices.moved = [&](const std::vector<Json>& take) {
    for (const Json& region : take) {
      const fs::path file = region.at("absolute_path").get<std::string>();
      EXPECT_TRUE(fs::exists(file)) << file << " is told of as moved before it is there";
      EXPECT_NE(read_file(run_dir / RUN_RECORD_NAME).find("\"" + file.filename().string() + "\""), std::string::npos)
          << file << " moved in before the record knew it";
      moved.push_back(region.at("fileName").get<std::string>());
    }
  };
  Json ambience = Json::array();
  Json failed = Json::array();
  shard_detail::promote_staging(staging, run_dir.string(), false, regions, ambience, failed, nullptr, notices);
  ASSERT_EQ(kills.size(), 2 * std::size(NOTES));
  std::vector<std::string> placed;
  for (const Json& region : regions) placed.push_back(region.at("fileName").get<std::string>());
  EXPECT_EQ(moved, placed);
  for (const Json& region : regions)
    EXPECT_EQ(region.at("absolute_path").get<std::string>().rfind(run_dir.string() + "/", 0), 0u) << region.dump();

  for (std::size_t k = 0; k < kills.size(); ++k) {
    SCOPED_TRACE("killed at point " + std::to_string(k + 1));
    ReusedTakes rerun;
    RunRecord again(kills[k], "plan-a", jobs, true, rerun);
    std::set<std::string> kept;
    for (const Json& region : rerun.regions) kept.insert(region.at("fileName").get<std::string>());
    // Every file of this run is kept, or gone so that its job renders under
    // the same name; another run's files stay as they were.
    std::set<std::string> expected = kept;
    expected.insert(before.begin(), before.end());
    EXPECT_EQ(wav_files(kills[k] / "Samples"), expected);
    EXPECT_EQ(rerun.regions.size() / 2 + rerun.jobs_to_render.size(), jobs.size());
    // The takes that moved before the kill, each with its release part.
    EXPECT_EQ(kept.size(), 2 * (k / 2));
  }
}

INSTANTIATE_TEST_SUITE_P(OutputFolders, StagedTakes,
                         ::testing::Values(StagingCase{"NoSamplesFolderYet", {}},
                                           StagingCase{"SamplesOfAnotherTake", {"Other.wav"}},
                                           StagingCase{"ANameTakenByAnotherRun", {"T_61.wav"}}),
                         [](const ::testing::TestParamInfo<StagingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::sampling
