// Export progress record, the export pass around export handlers, and the
// progress, cancel and development-feature routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/storage/export_progress.hpp"
#include "app/storage/http_export.hpp"
#include "app/storage/workspace.hpp"
#include "common/json_text.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
namespace ep = export_progress;

class HttpExportProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = 1000.0;
    ep::set_clock([this] { return clock_; });
    ep::start(nullptr, 0);  // a known state; then back to idle
    ep::finish();
  }
  void TearDown() override { ep::set_clock(nullptr); }
  double clock_ = 0.0;
};

TEST_F(HttpExportProgressTest, StartNormalisesFormatAndTotal) {
  struct Case {
    Json fmt, total;
    std::string format;
    std::int64_t expect_total;
  } cases[] = {
      {nullptr, nullptr, "", 0}, {"SF2", -5, "SF2", 0}, {"GIG", 3.7, "GIG", 3},
      {0, "12", "", 12},         {false, "", "", 0},    {"KMP", true, "KMP", 1},
  };
  for (const auto& c : cases) {
    ep::start(c.fmt, c.total);
    Json s = ep::snapshot();
    EXPECT_EQ(s["format"], c.format);
    EXPECT_EQ(s["total"], c.expect_total);
    EXPECT_EQ(s["active"], true);
  }
  ep::start("SF2", 4);
  EXPECT_THROW(ep::start("X", "ten"), qm::ValueError);
  EXPECT_THROW(ep::start("X", Json::array()), qm::Error);
  EXPECT_EQ(ep::snapshot()["format"], "SF2");  // untouched by the failed start
  EXPECT_EQ(ep::snapshot()["total"], 4);
}

TEST_F(HttpExportProgressTest, SnapshotBeforeAnyExportAndPercentRounding) {
  // A fresh record has no start time: elapsed 0.0.
  ep::set_clock([] { return 0.0; });
  ep::start(nullptr, nullptr);
  ep::finish();
  // started_at is 0.0 here because the clock read 0.
  EXPECT_EQ(
      qm::to_json_text(ep::snapshot(), JsonStyle::Http),
      R"({"active":false,"format":"","current":0,"total":0,"percent":0,"label":"","elapsed_seconds":0.0,"cancel_requested":false})");
  ep::set_clock([this] { return clock_; });

  ep::start("SF2", 8);
  struct Case {
    std::int64_t current, percent;
  } cases[] = {{1, 12}, {3, 38}, {12, 100}, {-2, 0}, {4, 50}};
  for (const auto& c : cases) {
    ep::tick(c.current);
    EXPECT_EQ(ep::snapshot()["percent"], c.percent) << c.current;
  }
  ep::start("SF2", 0);
  ep::tick(5);
  EXPECT_EQ(ep::snapshot()["percent"], 0);
}

// An export that ends refused says so with its reason until the next one
// starts, and its time stops when it ends instead of counting on while
// nothing runs.
TEST_F(HttpExportProgressTest, ARefusedExportSaysSoAndItsTimeStopsWithIt) {
  ep::start("CORVANE", 3);
  clock_ += 1.5;
  ep::refuse(404, "Not found");
  ep::finish();
  clock_ += 60.0;
  Json s = ep::snapshot();
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["elapsed_seconds"], 1.5);
  EXPECT_EQ(s["refused"], true);
  EXPECT_EQ(s["status"], 404);
  EXPECT_EQ(s["error"], "Not found");
  // A refusal after the end changes nothing; the next start forgets it.
  ep::refuse(500, "late");
  EXPECT_EQ(ep::snapshot()["error"], "Not found");
  ep::start("SF2", 2);
  s = ep::snapshot();
  EXPECT_FALSE(s.contains("refused"));
  EXPECT_FALSE(s.contains("error"));
  clock_ += 2.0;
  EXPECT_EQ(ep::snapshot()["elapsed_seconds"], 2.0);
  ep::finish();
  EXPECT_FALSE(ep::snapshot().contains("refused"));
}

// A format whose export counts more than one step a region has its total
// from the start, so the percentage never falls back mid-run.
TEST_F(HttpExportProgressTest, ATotalRuleGivesTheWholeTotalAtTheStart) {
  ep::set_total_rule("BANK", [](std::int64_t regions) { return 2 * regions + 1; });
  ep::start("BANK", 10);
  EXPECT_EQ(ep::snapshot()["total"], 21);
  ep::tick(10);
  EXPECT_EQ(ep::snapshot()["percent"], 48);
  ep::start("OTHER", 10);
  EXPECT_EQ(ep::snapshot()["total"], 10);
  ep::finish();
}

TEST_F(HttpExportProgressTest, TickAdvancesAndKeepsTheLabel) {
  ep::tick();  // idle: nothing
  EXPECT_EQ(ep::snapshot()["current"], 0);
  ep::start("SF2", 10);
  ep::tick();
  ep::tick();
  EXPECT_EQ(ep::snapshot()["current"], 2);
  ep::tick(5, "kick.wav");
  ep::tick(nullptr, "");
  Json s = ep::snapshot();
  EXPECT_EQ(s["current"], 6);
  EXPECT_EQ(s["label"], "kick.wav");
  EXPECT_THROW(ep::tick("many"), qm::ValueError);
  EXPECT_EQ(ep::snapshot()["current"], 6);
}

TEST_F(HttpExportProgressTest, ATotalLearntLateKeepsTheRunningExport) {
  ep::start("SF2", 2);
  ep::finish();
  ep::set_total(9);  // idle: nothing
  EXPECT_EQ(ep::snapshot()["total"], 2);
  ep::start("MEDELI KIT", 0);
  ep::tick(1);
  EXPECT_TRUE(ep::request_cancel());
  ep::set_total(4);
  Json s = ep::snapshot();
  EXPECT_EQ(s["total"], 4);
  EXPECT_EQ(s["current"], 1);
  EXPECT_EQ(s["percent"], 25);
  EXPECT_EQ(s["format"], "MEDELI KIT");
  EXPECT_TRUE(ep::cancelled());
  ep::set_total(-3);
  EXPECT_EQ(ep::snapshot()["total"], 0);
}

TEST_F(HttpExportProgressTest, ElapsedSecondsRoundsToOneDecimalAndStopsWhenTheJobEnds) {
  ep::start("SF2", 2);
  clock_ += 2.25;  // 2.25 -> 2.2 (half to even on the binary value)
  EXPECT_EQ(ep::snapshot()["elapsed_seconds"].get<double>(), 2.2);
  clock_ += 0.1;
  ep::tick(2);
  ep::finish();
  clock_ += 10.0;
  Json s = ep::snapshot();
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["format"], "SF2");
  EXPECT_EQ(s["current"], 2);
  EXPECT_EQ(s["total"], 2);
  EXPECT_EQ(s["label"], "");
  EXPECT_NEAR(s["elapsed_seconds"].get<double>(), 2.4, 1e-9);
}

TEST_F(HttpExportProgressTest, CancelOnlyWhileAnExportRuns) {
  EXPECT_FALSE(ep::request_cancel());
  EXPECT_FALSE(ep::cancelled());
  EXPECT_EQ(ep::snapshot()["cancel_requested"], false);
  EXPECT_NO_THROW(ep::raise_if_cancelled());
  ep::start("SF2", 3);
  EXPECT_TRUE(ep::request_cancel());
  EXPECT_TRUE(ep::cancelled());
  try {
    ep::raise_if_cancelled();
    ADD_FAILURE() << "no cancel";
  } catch (const ExportCancelled& e) {
    EXPECT_STREQ(e.what(), "Export cancelled.");
    EXPECT_NE(dynamic_cast<const qm::RuntimeError*>(&e), nullptr);
  }
  ep::start("SF2", 3);  // a new start drops the request
  EXPECT_FALSE(ep::cancelled());
  EXPECT_TRUE(ep::request_cancel());
  ep::finish();
  EXPECT_FALSE(ep::cancelled());
  EXPECT_EQ(ep::snapshot()["cancel_requested"], false);
}

TEST_F(HttpExportProgressTest, RoutesAnswerSnapshotCancelAndSwitches) {
  EXPECT_EQ(qm::to_json_text(export_cancel(), JsonStyle::Http), R"({"accepted":false})");
  ep::start("EXS24", 2);
  EXPECT_EQ(export_cancel()["accepted"], true);
  EXPECT_EQ(export_progress_status()["cancel_requested"], true);
  ep::finish();
  // The development readers are absent from this build: every switch is off,
  // whatever the environment says.
  ::setenv("QUILLMERE_DEV_CORVANE", "1", 1);
  ::setenv("QUILLMERE_DEV_EXZ_IMPORT", "1", 1);
  EXPECT_EQ(qm::to_json_text(dev_features(), JsonStyle::Http),
            R"({"exzImport":false,"nsmp3Import":false,"corvane":false})");
  ::unsetenv("QUILLMERE_DEV_CORVANE");
  ::unsetenv("QUILLMERE_DEV_EXZ_IMPORT");
}

// ---------------------------------------------------------------------------
// The export pass

struct Model {
  std::optional<std::vector<int>> regions;
};
struct KitModel {
  std::vector<int> layers;
};

fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("qm_pass_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST_F(HttpExportProgressTest, RegionCountOfTheRequestModel) {
  EXPECT_EQ(export_region_count(Model{std::vector<int>{1, 2, 3}}), 3u);
  EXPECT_EQ(export_region_count(Model{std::nullopt}), 0u);
  EXPECT_EQ(export_region_count(KitModel{{1, 2}}), 0u);
  EXPECT_EQ(export_region_count(Json{{"regions", Json::array({1, 2})}}), 2u);
  EXPECT_EQ(export_region_count(Json{{"regions", nullptr}}), 0u);
  EXPECT_EQ(export_region_count(Json{{"regions", 5}}), 0u);
  EXPECT_EQ(export_region_count(Json{{"layers", Json::array({1})}}), 0u);
}

// The pass starts the record and finishes it however the export ends; the
// folders an export made go with the export's own objects (its
// ExportBuildFolder), not with the pass.
TEST_F(HttpExportProgressTest, PassStartsTheRecordAndFinishesItOnEveryWayOut) {
  std::string made;
  auto handler = [&](const Model& m, int extra) -> std::string {
    EXPECT_EQ(ep::snapshot()["active"], true);
    EXPECT_EQ(ep::snapshot()["total"], static_cast<std::int64_t>(m.regions ? m.regions->size() : 0));
    EXPECT_EQ(ep::snapshot()["format"], "SF2");
    const ExportBuildFolder build;
    made = build.path();
    if (extra == 409) throw http::HttpError(409, Json{{"code", "file_exists"}});
    if (extra == 1) {
      ep::request_cancel();
      ep::raise_if_cancelled();
    }
    return "bank-bytes";
  };
  auto wrapped = export_progress_pass("SF2", handler);

  EXPECT_EQ(wrapped(Model{std::vector<int>{1, 2, 3}}, 0), "bank-bytes");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(ep::snapshot()["active"], false);

  try {
    wrapped(Model{std::nullopt}, 409);
    ADD_FAILURE() << "no conflict";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(ep::snapshot()["active"], false);
  EXPECT_EQ(ep::snapshot()["total"], 0);

  EXPECT_THROW(wrapped(Model{std::vector<int>{1}}, 1), ExportCancelled);
  EXPECT_FALSE(fs::exists(made));
  Json s = ep::snapshot();
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["cancel_requested"], false);
}

TEST_F(HttpExportProgressTest, NestedPassesShareOneRecord) {
  std::string inner_made;
  auto inner = export_progress_pass("GIG", [&](const Json&) {
    const ExportBuildFolder build;
    inner_made = build.path();
    return 0;
  });
  auto outer = export_progress_pass("SF2", [&](const Json& payload) {
    const ExportBuildFolder build;
    inner(payload);
    EXPECT_FALSE(fs::exists(inner_made));
    EXPECT_TRUE(fs::exists(build.path()));
    EXPECT_EQ(ep::snapshot()["format"], "GIG");  // one shared record
    EXPECT_EQ(ep::snapshot()["active"], false);
    return 1;
  });
  EXPECT_EQ(outer(Json{{"regions", Json::array({1})}}), 1);
}

TEST(HttpSafeCleanup, RemovesOnlyTemporaryOrCacheFolders) {
  // A private temporary folder, so the "outside" folder below is outside it
  // wherever the build tree lives (CI may build under /tmp).
  fs::path base = fresh_dir("cleanup");
  fs::path tmp = base / "systmp";
  fs::create_directories(tmp / "work" / "deep");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_TRUE(remove_owned_build_folder((tmp / "work").string()));
  EXPECT_FALSE(fs::exists(tmp / "work"));
  EXPECT_FALSE(remove_owned_build_folder((tmp / "missing").string()));
  EXPECT_FALSE(remove_owned_build_folder(""));
  EXPECT_FALSE(remove_owned_build_folder("/"));
  EXPECT_FALSE(remove_owned_build_folder(fs::temp_directory_path().string()));  // never the whole temp folder
  if (const char* home = std::getenv("HOME")) {
    EXPECT_FALSE(remove_owned_build_folder(home));
  }
  // Outside the temporary folder only a folder directly inside "cache" goes.
  fs::path here = base / "outside";
  fs::create_directories(here / "cache" / "sf2_export_1");
  fs::create_directories(here / "keep");
  EXPECT_FALSE(remove_owned_build_folder((here / "keep").string()));
  EXPECT_TRUE(fs::exists(here / "keep"));
  EXPECT_TRUE(remove_owned_build_folder((here / "cache" / "sf2_export_1").string()));
  EXPECT_FALSE(fs::exists(here / "cache" / "sf2_export_1"));
  // A link inside the temporary folder is judged by the folder it names.
  fs::create_symlink(here / "keep", tmp / "to-keep");
  fs::create_directories(tmp / "sub");
  fs::create_symlink(here / "keep", tmp / "sub" / "link");
  EXPECT_FALSE(remove_owned_build_folder((tmp / "to-keep").string()));
  EXPECT_FALSE(remove_owned_build_folder((tmp / "sub" / "link" / ".." / "..").string()));
  EXPECT_TRUE(fs::exists(here / "keep"));
  EXPECT_TRUE(fs::exists(tmp / "sub"));
  if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  fs::remove_all(base);
}

}  // namespace
}  // namespace qm::app
