// The TX16Wx program export in process: the request read at its door, the
// name cleaning, where a region's sample is found, the 16-bit reduction's
// peak guard, and the file set that puts a folder back after a refusal or
// after an export that was killed half-way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "../../../common/ended_runs.hpp"
#include "../../../common/run_folder.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "api/export/kits/txprog_files.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "model/kit_drums.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class TxprogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm_txprog_unit_");
    dir_ = fs::temp_directory_path() / ("qm_txprog_unit_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(TxprogRequest, DefaultsApplyWhenLeftOutAndNullsReadAsOff) {
  // The request refers to the payload's regions, which outlive it.
  const Json one_region{{"regions", Json::array({Json::object()})}};
  const TxprogRequest left_out = TxprogRequest::from_payload(one_region);
  EXPECT_EQ(left_out.project_name, "Quillmere_Export");
  EXPECT_EQ(left_out.soundshape_template, "full");
  EXPECT_TRUE(left_out.add_layer_name && left_out.add_velocity && left_out.add_root_key_name &&
              left_out.remove_token_names);
  EXPECT_FALSE(left_out.keep_original_names || left_out.max_compatibility_mode || left_out.overwrite);
  EXPECT_TRUE(left_out.max_compatibility_pcm_limit_mb.is_null());
  EXPECT_EQ(left_out.regions().size(), 1u);

  const TxprogRequest nulls = TxprogRequest::from_payload(Json{{"regions", Json::array()},
                                                               {"project_name", nullptr},
                                                               {"add_layer_name", nullptr},
                                                               {"remove_token_names", nullptr},
                                                               {"soundshape_template", nullptr},
                                                               {"max_compatibility_pcm_limit_mb", 120}});
  EXPECT_FALSE(nulls.project_name.has_value());
  EXPECT_FALSE(nulls.add_layer_name);
  EXPECT_FALSE(nulls.remove_token_names);
  EXPECT_FALSE(nulls.soundshape_template.has_value());
  // The limit is kept as the bound record holds it.
  EXPECT_EQ(nulls.max_compatibility_pcm_limit_mb, 120);
}

TEST(TxprogNames, CleanNameKeepsFileNamesSafe) {
  const struct {
    Json in;
    std::string out;
  } cases[] = {{nullptr, "Region"},          {"", "Region"},  {" ._ ._", "Region"},
               {"..Piano:C4?.", "Piano_C4"}, {"a<>b", "a_b"}, {"Grand Piano", "Grand Piano"}};
  for (const auto& c : cases) EXPECT_EQ(TxprogExport::clean_name(c.in), c.out) << c.in.dump();
}

TEST_F(TxprogFolder, SampleIsFoundInItsPathsThenInTheSourceAndOutputFolders) {
  TxprogExport ex{TxprogRequest{}};
  ex.source_dir = (dir_ / "src").string();
  ex.output_dir = (dir_ / "out").string();
  // A folder named like the sample is no find; the next candidate is.
  fs::create_directories(dir_ / "src" / "Kick.wav");
  put(dir_ / "src" / "Samples" / "Kick.wav", "RIFF");
  put(dir_ / "out" / "Kick.wav", "RIFF");
  const Json by_name{{"sample", "Kick.wav"}};
  EXPECT_EQ(ex.resolve_region_sample_path(by_name), (dir_ / "src" / "Samples" / "Kick.wav").string());
  put(dir_ / "own.wav", "RIFF");
  EXPECT_EQ(ex.resolve_region_sample_path(Json{{"sample", "Kick.wav"}, {"filePath", (dir_ / "own.wav").string()}}),
            (dir_ / "own.wav").string());
  // A relative path is never read against the backend's own folder.
  EXPECT_EQ(ex.resolve_region_sample_path(Json{{"sample", "Kick.wav"}, {"absolute_path", "own.wav"}}),
            (dir_ / "src" / "Samples" / "Kick.wav").string());

  const struct {
    Json region;
    std::string detail;
  } missing[] = {{Json{{"sample", "sub/Snare.wav"}}, "Sample file missing: Snare.wav"},
                 {Json{{"absolute_path", "/no/where/Hat.wav"}}, "Sample file missing: Hat.wav"},
                 {Json::object(), "Sample file missing: unknown"}};
  for (const auto& m : missing) {
    try {
      ex.resolve_region_sample_path(m.region);
      ADD_FAILURE() << m.region.dump();
    } catch (const http::HttpError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.detail(), m.detail);
    }
  }
}

TEST(TxprogReduceWave, PeaksAtOrAboveFullScaleAreLoweredAndEveryReductionIsReported) {
  const struct {
    double peak;
    std::optional<std::string> text;
  } cases[] = {{1.5, "source peaked at +3.52 dBFS - lowered below full scale"},
               {2.0, "source peaked at +6.02 dBFS - lowered below full scale"},
               {1.0, "source peaked at +0.00 dBFS - lowered below full scale"},
               {0.9, std::nullopt}};
  Json dither_reports = Json::array();
  std::size_t reports = 0;
  for (const auto& c : cases) {
    AudioBuffer<double> audio(2, 4800);
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      audio.at(0, f) = c.peak * std::sin(0.01 * static_cast<double>(f));
      audio.at(1, f) = 0.25 * audio.at(0, f);
    }
    audio.at(0, 100) = c.peak;
    std::vector<std::string> warnings;
    const AudioBuffer<std::int16_t> pcm = TxprogExport::reduce_wave(audio, 48000, 0, 0, warnings, dither_reports);
    EXPECT_EQ(pcm.channels(), 2u);
    EXPECT_EQ(pcm.frames(), 4800u);
    EXPECT_EQ(dither_reports.size(), ++reports);
    ASSERT_FALSE(warnings.empty()) << c.peak;  // the dither is named
    if (c.text) {
      EXPECT_EQ(warnings.front(), *c.text);
      // 511/512 of full scale, give or take the shaped dither.
      EXPECT_NEAR(pcm.at(0, 100), 32704, 64);
    } else {
      EXPECT_EQ(warnings.front().rfind("reduced to 16-bit with dither ", 0), 0u) << warnings.front();
    }
  }
  // Samples already on the 16-bit grid are reported without a dither.
  AudioBuffer<double> grid(1, 100);
  for (std::size_t f = 0; f < 100; ++f) grid.at(0, f) = static_cast<double>(f) / 32768.0;
  std::vector<std::string> warnings;
  TxprogExport::reduce_wave(grid, 44100, 0, 0, warnings, dither_reports);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(dither_reports.size(), reports + 1);
}

TEST(TxprogPackedRecords, RecordsComeBackInTheirOrderAcrossBlocksWhateverTheirSize) {
  // Small records filling blocks, an empty one, and ones larger than a block
  // between them.
  std::vector<std::string> sent;
  for (int i = 0; i < 30000; ++i) sent.push_back("record " + std::to_string(i) + std::string(i % 97, 'x'));
  sent.insert(sent.begin() + 7, std::string());
  sent.insert(sent.begin() + 12000, std::string(3u << 20, 'L'));
  sent.push_back(std::string((1u << 20) + 1, 'E'));
  TxprogPackedRecords records;
  records.reserve(sent.size());
  for (const std::string& text : sent) records.add(text);
  ASSERT_EQ(records.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(records.take_next(), sent[i]) << i;
  EXPECT_THROW(records.take_next(), std::out_of_range);
  records.clear();
  EXPECT_EQ(records.size(), 0u);
  records.add("again");
  EXPECT_EQ(records.take_next(), "again");
}

TEST_F(TxprogFolder, ARefusedExportPutsTheEarlierFilesBackAndSuccessKeepsTheNewOnes) {
  put(dir_ / "P.txprog", "old program");
  put(dir_ / "P Samples" / "a.wav", "old a");
  for (const bool succeed : {false, true}) {
    TxprogFileSet files(dir_, dir_ / "P Samples", true);
    for (const char* rel : {"P Samples/a.wav", "P Samples/b.wav", "P.txprog"}) {
      const fs::path target = dir_ / rel;
      const fs::path part = files.part_path(target);
      EXPECT_EQ(part.parent_path(), target.parent_path());
      EXPECT_EQ(part.filename().string().rfind(".qm-txprog-", 0), 0u);
      put(part, std::string("new ") + rel);
      files.place(part, target);
    }
    const fs::path left = files.part_path(dir_ / "P Samples" / "c.wav");
    put(left, "half");
    if (succeed) {
      files.discard_parts();
      files.commit();
    } else {
      files.discard_parts();
      fs::remove(dir_ / "P Samples" / "b.wav");  // the route's removal of what it created
      files.restore();
    }
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(files.backup_dir()));
    EXPECT_EQ(slurp(dir_ / "P.txprog"), succeed ? "new P.txprog" : "old program");
    EXPECT_EQ(slurp(dir_ / "P Samples" / "a.wav"), succeed ? "new P Samples/a.wav" : "old a");
    EXPECT_EQ(fs::exists(dir_ / "P Samples" / "b.wav"), succeed);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"P Samples", "P.txprog"}));
}

// Waves placed later touch nothing until they are placed together: a refusal
// before that leaves the earlier waves as they were, and the placing moves
// the earlier ones aside and journals the new ones like place() does.
TEST_F(TxprogFolder, DeferredWavesReplaceNothingUntilPlacedAndAreUndoneLikeTheOthers) {
  put(dir_ / "P Samples" / "a.wav", "old a");
  for (const char* outcome : {"refused", "placed then restored", "placed and kept"}) {
    const std::string how(outcome);
    TxprogFileSet files(dir_, dir_ / "P Samples", true);
    std::vector<fs::path> parts;
    for (const char* name : {"a.wav", "b.wav"}) {
      const fs::path target = dir_ / "P Samples" / name;
      parts.push_back(files.part_path(target));
      put(parts.back(), std::string("new ") + name);
      files.place_later(parts.back(), target);
    }
    // A deferred file is known by its target: a part of another name is refused.
    EXPECT_THROW(files.place_later(parts.front(), dir_ / "P Samples" / "other.wav"), std::logic_error) << how;
    EXPECT_EQ(slurp(dir_ / "P Samples" / "a.wav"), "old a") << how;
    EXPECT_FALSE(fs::exists(dir_ / "P Samples" / "b.wav")) << how;
    if (how == "refused") {
      files.discard_parts();
      files.restore();
    } else {
      files.place_deferred();
      for (const fs::path& part : parts) EXPECT_FALSE(fs::exists(part)) << how;
      EXPECT_EQ(slurp(dir_ / "P Samples" / "a.wav"), "new a.wav") << how;
      EXPECT_EQ(slurp(dir_ / "P Samples" / "b.wav"), "new b.wav") << how;
      if (how == "placed and kept") {
        files.commit();
      } else {
        fs::remove(dir_ / "P Samples" / "b.wav");  // the route's removal of what it created
        files.restore();
      }
    }
    const bool kept = how == "placed and kept";
    for (const fs::path& part : parts) EXPECT_FALSE(fs::exists(part)) << how;
    EXPECT_FALSE(fs::exists(files.backup_dir())) << how;
    EXPECT_EQ(slurp(dir_ / "P Samples" / "a.wav"), kept ? "new a.wav" : "old a") << how;
    EXPECT_EQ(fs::exists(dir_ / "P Samples" / "b.wav"), kept) << how;
  }
}

TEST_F(TxprogFolder, AKilledExportIsSettledByTheNextOneOnceItsOwnerIsGone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child) + "-1";
  const std::string live = qm::process_stamp_tag(qm::current_process_stamp());

  // A dead export: it had replaced the program and a.wav and added b.wav
  // and its own samples folder, and left a part file in each.
  put(dir_ / "P.txprog", "new program");
  put(dir_ / "P Samples" / "a.wav", "new a");
  put(dir_ / "P Samples" / "b.wav", "new b");
  put(dir_ / "Q Samples" / "q.wav", "new q");
  const fs::path backup = dir_ / (".qm-txprog-backup-" + dead + "-0");
  put(backup / "previous" / "P.txprog", "old program");
  put(backup / "previous" / "P Samples" / "a.wav", "old a");
  std::string journal;
  for (const Json& line : {Json{{"samples_dir", "Q Samples"}}, Json{{"new", "P Samples/b.wav"}},
                           Json{{"new", "Q Samples/q.wav"}}, Json{{"new", "../../etc/passwd"}}}) {
    journal += qm::to_json_text(line, qm::JsonStyle::Protocol) + "\n";
  }
  put(backup / "journal", journal + "{\"new\": \"P Sam");  // cut short by the kill
  put(dir_ / ("P Samples/.qm-txprog-" + dead + "-c.wav.part"), "half");
  put(dir_ / (".qm-txprog-" + dead + "-P.txprog.part"), "half");
  // A live export's files are left alone.
  put(dir_ / ("P Samples/.qm-txprog-" + live + "-d.wav.part"), "busy");
  const fs::path busy = dir_ / (".qm-txprog-backup-" + live + "-7");
  put(busy / "journal", "");

  EXPECT_EQ(TxprogFileSet::settle_interrupted(dir_), 1u);
  EXPECT_EQ(slurp(dir_ / "P.txprog"), "old program");
  EXPECT_EQ(slurp(dir_ / "P Samples" / "a.wav"), "old a");
  EXPECT_FALSE(fs::exists(dir_ / "P Samples" / "b.wav"));
  EXPECT_FALSE(fs::exists(dir_ / "Q Samples"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(dir_ / ("P Samples/.qm-txprog-" + dead + "-c.wav.part")));
  EXPECT_FALSE(fs::exists(dir_ / (".qm-txprog-" + dead + "-P.txprog.part")));
  EXPECT_TRUE(fs::exists(dir_ / ("P Samples/.qm-txprog-" + live + "-d.wav.part")));
  EXPECT_TRUE(fs::exists(busy));
  // Nothing left to settle.
  EXPECT_EQ(TxprogFileSet::settle_interrupted(dir_), 0u);
}

// Every file below `folder` (hidden ones too) by its path under it, with its
// bytes; each program's sound shape id, fresh with every export, left out.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    files[rel] = e.is_regular_file() ? std::regex_replace(slurp(e.path()), id, "<id>") : "<folder>";
  }
  return files;
}

// A kill round: the exporting process killed once its samples folder has its
// name and before the program beside it is written. The next export into
// the folder settles the pair first, so no samples folder stays without its
// program, and the rerun's folder equals a clean export's.
TEST_F(TxprogFolder, AKillBetweenTheSamplesFolderAndItsProgramIsSettledByTheNextExport) {
  Json regions = Json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path wave = dir_ / "src" / ("k" + std::to_string(i) + ".wav");
    fs::create_directories(wave.parent_path());
    ASSERT_EQ(std::system(("sox -n -r 48000 -b 16 -c 1 '" + wave.string() + "' synth 0.3 sine " +
                           std::to_string(200 + 100 * i) + " gain -6 >/dev/null 2>&1")
                              .c_str()),
              0);
    regions.push_back(Json{{"absolute_path", wave.string()},
                           {"sample", wave.filename().string()},
                           {"pitch_keycenter", 60 + i},
                           {"lokey", 60 + i},
                           {"hikey", 60 + i}});
  }
  app::register_session_root(dir_.string());
  const auto body = [&](const fs::path& folder) {
    return Json{{"project_name", "Kill"}, {"output_dir", folder.string()}, {"regions", regions}};
  };
  const fs::path out = dir_ / "out";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_samples_published_hook_for_testing([] { ::raise(SIGKILL); });
    try {
      (void)export_project_txprog(body(out));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "export failed: %s\n", e.what());
    }
    ::_exit(3);  // the hook should have killed it
  }
  const std::optional<int> status = qm::test::wait_child(child);
  if (!status) FAIL() << "the export neither ended nor reached its samples folder";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status;
  // What the kill left: the samples folder under its name, no program.
  ASSERT_TRUE(fs::is_directory(out / "Kill Samples"));
  ASSERT_FALSE(fs::exists(out / "Kill.txprog"));

  const auto names = [](const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [rel, bytes] : files) out.push_back(rel);
    return out;
  };
  EXPECT_EQ(TxprogFileSet::settle_interrupted(out), 1u);
  EXPECT_EQ(names(tree(out)), std::vector<std::string>{}) << "the killed export's files stay";

  (void)export_project_txprog(body(out));
  (void)export_project_txprog(body(dir_ / "clean"));
  const auto rerun = tree(out);
  const auto fresh = tree(dir_ / "clean");
  EXPECT_EQ(names(rerun), names(fresh));
  for (const auto& [rel, bytes] : fresh) {
    const auto it = rerun.find(rel);
    EXPECT_TRUE(it != rerun.end() && it->second == bytes) << rel << " differs from a clean export's";
  }
}

TEST_F(TxprogFolder, MaximumCompatibilityLoopsAreScaledFromTheTrimStartOrRefusedWithTheirReason) {
  ASSERT_EQ(std::system(("sox -r 48000 -n -r 48000 -b 16 -c 1 '" + (dir_ / "s48.wav").string() +
                         "' synth 0.5 sine 300 >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("sox -r 96000 -n -r 96000 -b 24 -c 2 '" + (dir_ / "s96.wav").string() +
                         "' synth 0.5 sine 300 >/dev/null 2>&1")
                            .c_str()),
            0);
  app::register_session_root(dir_.string());
  const struct {
    const char* file;
    Json trim;
    int loop_start, loop_end;
    Json rel_start, rel_end;
    const char* warning;
  } cases[] = {
      {"s48.wav", nullptr, 4800, 9600, 4410, 8820, nullptr},
      // 3491.25 rounded, plus the separately rounded length 4410.
      {"s48.wav", 1000, 4800, 9600, 3491, 7901, nullptr},
      {"s48.wav", 6000, 4800, 9600, nullptr, nullptr, "loop_start -1102 < 0 \u2014 loop disabled"},
      {"s96.wav", nullptr, 1000, 1040, nullptr, nullptr, "loop length 18 frames < minimum 32 \u2014 loop disabled"},
  };
  Json regions = Json::array();
  int key = 40;
  for (const auto& c : cases) {
    regions.push_back(Json{{"absolute_path", (dir_ / c.file).string()},
                           {"sample", c.file},
                           {"pitch_keycenter", key},
                           {"lokey", key},
                           {"hikey", key},
                           {"sampleStart", c.trim},
                           {"loop_mode", "loop_forward"},
                           {"loop_start", c.loop_start},
                           {"loop_end", c.loop_end}});
    ++key;
  }
  // A line per sample's warning is the debug level's.
  qm::set_log_detail(true);
  ::testing::internal::CaptureStdout();
  const Json answer = export_project_txprog(Json{{"project_name", "Edges"},
                                                 {"output_dir", (dir_ / "out").string()},
                                                 {"regions", regions},
                                                 {"max_compatibility_mode", true}});
  const std::string log = ::testing::internal::GetCapturedStdout();
  qm::set_log_detail(false);
  EXPECT_EQ(answer["region_count"], 4);
  const std::optional<Json> back = formats::tx16wx::read_txprog((dir_ / "out" / "Edges.txprog").string());
  ASSERT_TRUE(back.has_value());
  std::map<int, Json> by_root;
  for (const Json& r : (*back)["regions"]) by_root[r.value("pitch_keycenter", 0)] = r;
  key = 40;
  for (const auto& c : cases) {
    const Json& r = by_root[key++];
    EXPECT_EQ(r.value("loop_start", Json()), c.rel_start) << r.dump();
    EXPECT_EQ(r.value("loop_end", Json()), c.rel_end) << r.dump();
    if (c.warning) {
      EXPECT_NE(log.find(std::string("[PA5X PREFLIGHT] TX16Wx loop warning for ") +
                         fs::path(r.value("absolute_path", std::string())).filename().string() + ": " + c.warning),
                std::string::npos)
          << c.warning;
    }
  }
}

// The preflight holds of each wave only what it reads unless the debug
// level lists every entry: a bank's limit and its answer are the same at
// either level, for a request read where it lies and for one handed over.
TEST_F(TxprogFolder, PreflightRefusesAndAnswersAlikeAtEitherLogLevel) {
  ASSERT_EQ(std::system(("sox -r 44100 -n -r 44100 -b 16 -c 2 '" + (dir_ / "tone.wav").string() +
                         "' synth 3 sine 300 >/dev/null 2>&1")
                            .c_str()),
            0);
  app::register_session_root(dir_.string());
  Json regions = Json::array();
  for (int key = 40; key < 44; ++key) {
    regions.push_back(Json{{"absolute_path", (dir_ / "tone.wav").string()},
                           {"sample", "tone.wav"},
                           {"pitch_keycenter", key},
                           {"lokey", key},
                           {"hikey", key}});
  }
  const auto request = [&](const Json& limit) {
    return Json{{"project_name", "Limit"},
                {"output_dir", (dir_ / "out").string()},
                {"regions", regions},
                {"overwrite", true},
                {"max_compatibility_pcm_limit_mb", limit}};
  };
  const auto outcome = [&](const Json& limit, bool detail, bool handed) {
    qm::set_log_detail(detail);
    ::testing::internal::CaptureStdout();
    std::string said;
    try {
      const Json sent = request(limit);
      Json answer = handed ? export_project_txprog(Json(sent)) : export_project_txprog(sent);
      answer.erase("output_dir");
      said = answer.dump();
    } catch (const http::HttpError& e) {
      said = std::to_string(e.status()) + " " + e.what();
    }
    (void)::testing::internal::GetCapturedStdout();
    qm::set_log_detail(false);
    return said;
  };
  // Four stereo 3 s waves: about 2 MB of PCM.
  for (const Json& limit : {Json(1), Json(0)}) {
    SCOPED_TRACE(limit.dump());
    const std::string first = outcome(limit, true, false);
    if (limit == 1)
      EXPECT_NE(first.find("400 TX16Wx export blocked: Estimated PCM size 2.0 MB"), std::string::npos) << first;
    else EXPECT_NE(first.find("\"status\":\"success\""), std::string::npos) << first;
    EXPECT_EQ(outcome(limit, false, false), first);
    EXPECT_EQ(outcome(limit, false, true), first);
  }
}

// Regions on one sample that the program gives different roots, and roots
// past the MIDI keys: the program is written and passes its bundle check,
// each wave file is named once, its sampler chunk holds the root its wave
// gives, and every region plays on its keys as it was sent (the keys' pitch
// where the root fitted them).
TEST_F(TxprogFolder, EachWaveHoldsTheRootItsProgramGivesItWhateverRootTheRegionsCarry) {
  ASSERT_EQ(std::system(("sox -r 44100 -n -r 44100 -b 16 -c 1 '" + (dir_ / "tone.wav").string() +
                         "' synth 0.2 sine 300 >/dev/null 2>&1")
                            .c_str()),
            0);
  app::register_session_root(dir_.string());
  const auto region = [&](std::int64_t lokey, std::int64_t hikey, std::int64_t root, Json keytrack) {
    Json r{{"absolute_path", (dir_ / "tone.wav").string()},
           {"sample", "tone.wav"},
           {"pitch_keycenter", root},
           {"lokey", lokey},
           {"hikey", hikey}};
    if (!keytrack.is_null()) r["pitch_keytrack"] = keytrack;
    return r;
  };
  struct Played {
    std::int64_t key;
    double cents;  // from the sample's own pitch
  };
  const struct {
    const char* what;
    Json regions;
    std::vector<Played> played;
  } cases[] = {
      // One sample at one pitch on two keys, each region a key of its own.
      {"key tracking 0 on two keys",
       Json::array({region(60, 60, 60, 0), region(62, 62, 60, 0)}),
       {{60, 0.0}, {62, 0.0}}},
      // Beside the same sample tracking the keyboard from the same root.
      {"key tracking 0 and 100",
       Json::array({region(62, 62, 60, 0), region(63, 63, 60, nullptr)}),
       {{62, 0.0}, {63, 300.0}}},
      {"root -1", Json::array({region(40, 41, -1, nullptr)}), {{40, 4000.0}}},
      {"root -171", Json::array({region(40, 41, -171, nullptr)}), {{40, 4000.0}}},
      {"root 128", Json::array({region(100, 101, 128, nullptr)}), {{101, -2600.0}}},
      {"root 200", Json::array({region(100, 101, 200, nullptr)}), {{101, -2600.0}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / ("out" + std::to_string(n++));
    ::testing::internal::CaptureStdout();
    Json answer;
    try {
      answer =
          export_project_txprog(Json{{"project_name", "Roots"}, {"output_dir", out.string()}, {"regions", c.regions}});
    } catch (const http::HttpError& e) {
      (void)::testing::internal::GetCapturedStdout();
      ADD_FAILURE() << e.status() << " " << e.what();
      continue;
    }
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer["status"], "success");
    const std::optional<Json> back = formats::tx16wx::read_txprog(answer["txprog_path"].get<std::string>());
    ASSERT_TRUE(back.has_value());
    std::map<std::string, std::int64_t> root_of_file;
    for (const Json& r : (*back)["regions"]) {
      const std::int64_t root = r["pitch_keycenter"].get<std::int64_t>();
      EXPECT_GE(root, 0);
      EXPECT_LE(root, 127);
      const std::string file = r["absolute_path"].get<std::string>();
      const auto [at, fresh] = root_of_file.emplace(file, root);
      EXPECT_EQ(at->second, root) << "one wave file under two roots: " << file;
      const std::optional<Json> smpl = model::read_wav_sampler_metadata(file);
      ASSERT_TRUE(smpl.has_value()) << file;
      EXPECT_EQ((*smpl)["pitch_keycenter"], root) << file;
    }
    for (const Played& p : c.played) {
      const Json* on_key = nullptr;
      for (const Json& r : (*back)["regions"])
        if (r["lokey"].get<std::int64_t>() <= p.key && p.key <= r["hikey"].get<std::int64_t>()) on_key = &r;
      ASSERT_NE(on_key, nullptr) << p.key;
      EXPECT_NEAR(model::key_shift_cents(*on_key, p.key) + model::tune_cents(*on_key), p.cents, 1.0) << p.key;
    }
  }
}

}  // namespace
}  // namespace qm::api
