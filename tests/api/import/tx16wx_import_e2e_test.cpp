// TX16Wx programs written by our own program writer and performances naming
// them, imported over HTTP on the running backend where their samples lie,
// also through the project loader's ".txprog" branch.
#include <algorithm>

#include "../../formats/tx16wx/tx_fixture.hpp"
#include "format_import_support.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txprog_writer.hpp"

namespace qm::api::format_import {
namespace {

namespace tx = qm::formats::tx16wx;
using tx::fixture::El;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The helpers write TX16Wx documents to disk and post their paths to the load routes. zones_ feeds
// both the programs written and the regions expected back, so changing it moves both sides
// together.
class Tx16wxRoute : public FormatImport {
 protected:
  // A layered program of three zones at folder/<name>.txprog, its samples in
  // folder/Samples, written by the program writer.
  fs::path program(const fs::path& folder, const std::string& name = "Keys") {
    Json regions = Json::array();
    for (const auto& [root, low, high] : zones_) {
      const std::string sample = "tone" + std::to_string(root) + ".wav";
      // Equal temperament around key 69 at 440 Hz: root 48 gives 440 * 2^(-21/12), about 130.8 Hz,
      // so the three waves differ in content.
      sine_wav(folder / "Samples" / sample, 440.0 * std::pow(2.0, (root - 69) / 12.0));
      regions.push_back({{"sample", sample},
                         {"pitch_keycenter", root},
                         {"lokey", low},
                         {"hikey", high},
                         {"lovel", 1},
                         {"hivel", 127}});
    }
    const fs::path path = folder / (name + ".txprog");
    ::testing::internal::CaptureStdout();
    // The regions carry bare file names; "Samples" is the folder beside the program where the
    // waves were just written. gtest allows one stdout capture at a time, so no caller may hold
    // one here.
    const auto written = tx::write_txprog(path.string(), "Samples", regions, name);
    ::testing::internal::GetCapturedStdout();
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // write the test runs on with the path.
    EXPECT_TRUE(written) << tx::get_last_txprog_write_error().value_or("");
    return path;
  }
  // A performance at `path` of slots naming these programs.
  void performance(const fs::path& path, const std::vector<std::string>& programs) {
    std::vector<El> slots;
    // Names are not checked against the disk, so a slot can point at a program never written. An
    // empty list yields a performance without slots.
    for (const std::string& p : programs) slots.push_back(El{"slot", {{"program", p}}, {}});
    tx::fixture::write_file(path, tx::fixture::document("performance", El{"performance", {{"name", "Perf"}}, slots}));
  }
  std::pair<int, Json> load_program(const std::string& path) {
    return post("/api/txprog/load", {{"txprog_path", path}});
  }
  std::pair<int, Json> load_performance(const std::string& path) {
    return post("/api/txperf/load", {{"txperf_path", path}});
  }

  void expect_zones(const Json& regions) {
    ASSERT_EQ(regions.size(), zones_.size()) << regions.dump();
    std::vector<std::tuple<int, int, int>> seen;
    for (const Json& region : regions) {
      seen.emplace_back(region["pitch_keycenter"].get<int>(), region["lokey"].get<int>(), region["hikey"].get<int>());
      // 4410 is the frame count expected of the waves program() writes. Reading it proves that the
      // path leads to real audio, not just that a path was answered.
      EXPECT_EQ(playable_frames(region["absolute_path"].get<std::string>()), 4410) << region.dump();
    }
    // The answer is sorted but zones_ is not, so zones_ must stay in ascending order of its
    // tuples.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, zones_);
  }

  // Root key, lowest key, highest key. The ranges cover 0 to 127 without gap or overlap: 0-50,
  // 51-54, 55-127.
  std::vector<std::tuple<int, int, int>> zones_{{48, 0, 50}, {52, 51, 54}, {55, 55, 127}};
};

TEST_F(Tx16wxRoute, AProgramAnswersTheReadersRecordWithMapModesAndTheProjectLoaderTheRecordAlone) {
  const fs::path path = program(work() / "Tx");
  const auto [status, reply] = load_program(path.string());
  ASSERT_EQ(status, 200) << reply.dump();
  expect_zones(reply["regions"]);
  ::testing::internal::CaptureStdout();
  // The same file read in this process gives the reference record, so the test follows the
  // reader's keys instead of listing them.
  const std::optional<Json> direct = tx::read_txprog(path.string(), (work() / "Tx").string());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(direct);
  // If the reader classified by itself, the key appended below would be expected twice, and the
  // project loader check could not show that it adds none.
  ASSERT_FALSE(direct->contains("map_mode_detection"));
  // Every key of the reader in its order, then the classification.
  std::vector<std::string> want = keys_of(*direct);
  want.push_back("map_mode_detection");
  EXPECT_EQ(keys_of(reply), want);
  EXPECT_EQ(reply["regions"], (*direct)["regions"]);
  EXPECT_EQ(reply["map_mode_detection"]["mode"], "instrument");
  EXPECT_THAT(log(), HasSubstr("[TXPROG LOAD] Selected: " + path.string()));
  EXPECT_THAT(persisted_roots(work() / "Tx"), CoversFolder(work() / "Tx"));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);

  // Opened as a project: the reader's record as it is, no classification.
  const auto [opened_status, opened] = open(path.string());
  ASSERT_EQ(opened_status, 200) << opened.dump();
  // The reader's keys lack map_mode_detection, as asserted above, so equal keys also prove that
  // the project loader left it out.
  EXPECT_EQ(keys_of(opened), keys_of(*direct));
  EXPECT_EQ(opened["regions"], reply["regions"]);
}

TEST_F(Tx16wxRoute, SamplesNamedByAbsolutePathElsewhereAreAllowedForTheSessionOnly) {
  const fs::path elsewhere = root_ / "library" / "Waves";
  sine_wav(elsewhere / "far.wav", 330.0);
  const El wave = tx::fixture::wave("0", (elsewhere / "far.wav").string(), "C4");
  const El group =
      tx::fixture::group({{"name", "Far"}}, {tx::fixture::region({{"wave", "0"}}, {tx::fixture::bounds("C3", "C5")})});
  tx::fixture::write_file(work() / "Far" / "Far.txprog",
                          tx::fixture::document("program", tx::fixture::program("Far", {wave, group})));
  const auto [status, reply] = load_program((work() / "Far" / "Far.txprog").string());
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_EQ(reply["regions"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["regions"][0]["absolute_path"], (elsewhere / "far.wav").string());
  // Served now, yet the folder is absent from the persisted roots checked below: the permission is
  // held for the session alone.
  EXPECT_EQ(served((elsewhere / "far.wav").string()), 200);
  const std::vector<std::string> persisted = persisted_roots(work() / "Far");
  EXPECT_THAT(persisted, CoversFolder(work() / "Far"));
  EXPECT_THAT(persisted, Not(CoversFolder(elsewhere)));
}

TEST_F(Tx16wxRoute, AProgramNamedByARelativePathIsRefusedAndNeverAllowsTheWorkingFolder) {
  // The program really lies in the backend's working folder, where the bare name would resolve.
  // Without it a missing file could explain the refusal.
  program(backend_cwd(), "Kit");
  const auto [status, reply] = load_program("Kit.txprog");
  EXPECT_EQ(status, 400) << reply.dump();
  EXPECT_THAT(reply.dump(), HasSubstr("named by their full path"));
  EXPECT_THAT(persisted_roots(), Not(CoversFolder(backend_cwd())));
  sine_wav(backend_cwd() / "private.wav", 220.0);
  // Fetching a file directly in that folder tests the permission itself, since the persisted list
  // would not show one held just for the session.
  EXPECT_EQ(served((backend_cwd() / "private.wav").string()), 400);
}

TEST_F(Tx16wxRoute, APerformanceMergesItsSlotsAndIsRefusedWhenNothingCanSound) {
  program(work() / "Perf", "Lead");
  // Lead.txprog exists and Gone.txprog does not: the lost slot must become a warning while the
  // three zones of the other still load.
  performance(work() / "Perf" / "Two.txperf", {"Lead.txprog", "Gone.txprog"});
  const auto [status, reply] = load_performance((work() / "Perf" / "Two.txperf").string());
  ASSERT_EQ(status, 200) << reply.dump();
  expect_zones(reply["regions"]);
  // The reader's record unchanged: no classification beyond its own.
  ::testing::internal::CaptureStdout();
  const std::optional<Json> direct = tx::read_txperf((work() / "Perf" / "Two.txperf").string());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(direct);
  EXPECT_EQ(keys_of(reply), keys_of(*direct));
  EXPECT_EQ(reply.contains("map_mode_detection"), direct->contains("map_mode_detection"));
  EXPECT_THAT(reply["import_report"]["warnings"].dump(), HasSubstr("Gone.txprog"));
  EXPECT_THAT(log(), HasSubstr("[TXPERF LOAD] Selected: " + (work() / "Perf" / "Two.txperf").string()));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);

  // A slot whose program names only missing samples loads regions none of
  // which can sound: refused as every load route refuses that, naming them.
  fs::remove_all(work() / "Perf" / "Samples");
  // Lead.txprog itself is still there, so the slot loads and yields its regions. The removal has
  // to come after the checks above, which read and fetch those samples.
  performance(work() / "Perf" / "Silent.txperf", {"Lead.txprog"});
  const auto [silent_status, silent] = load_performance((work() / "Perf" / "Silent.txperf").string());
  ASSERT_EQ(silent_status, 422) << silent.dump();
  EXPECT_THAT(silent["detail"].get<std::string>(),
              HasSubstr("Silent.txperf: none of its " + std::to_string(zones_.size()) +
                        " region(s) is playable: " + std::to_string(zones_.size()) + " missing (Samples/"));

  // Every slot lost: the problems joined by blanks, and the folder of the
  // refused file not allowed.
  performance(work() / "Lost" / "Lost.txperf", {"A.txprog", "B.txprog"});
  // Comparing the pair checks the status and the whole body, so an extra key would fail too. Slots
  // are counted from 1 in the text.
  EXPECT_EQ(load_performance((work() / "Lost" / "Lost.txperf").string()),
            std::make_pair(422, Json{{"detail", "Slot 1 (Slot 1): program 'A.txprog' was not found. "
                                                "Slot 2 (Slot 2): program 'B.txprog' was not found."}}));
  EXPECT_THAT(persisted_roots(work() / "Lost"), Not(CoversFolder(work() / "Lost")));
  performance(work() / "Lost" / "Empty.txperf", {});
  EXPECT_EQ(load_performance((work() / "Lost" / "Empty.txperf").string()),
            std::make_pair(422, Json{{"detail", "The performance has no slots."}}));
}

TEST_F(Tx16wxRoute, RefusalsCarryTheRoutesTexts) {
  const fs::path gone = work() / "Gone.txprog";
  EXPECT_EQ(load_program(gone.string()),
            std::make_pair(404, Json{{"detail", "TxProg file not found: " + gone.string()}}));
  EXPECT_EQ(load_program(""), std::make_pair(404, Json{{"detail", "TxProg file not found: "}}));
  EXPECT_EQ(load_performance((work() / "Gone.txperf").string()),
            std::make_pair(404, Json{{"detail", "TxPerf file not found: " + (work() / "Gone.txperf").string()}}));
  EXPECT_EQ(post("/api/txprog/load", Json::object()).first, 422);

  // Not TX16Wx documents at all: the answer gives the reader's reason.
  write(work() / "Bad" / "Noise.txprog", "not xml at all <");
  write(work() / "Bad" / "Noise.txperf", "not xml at all <");
  // The markup is well formed, so this one must be refused for its declaration and not for a
  // syntax error.
  write(work() / "Bad" / "Doctype.txprog", "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY a \"b\">]>\n<program/>");
  // A folder with the right extension exists on disk, so it gets past the not-found answer and
  // fails when it is read as a file.
  fs::create_directories(work() / "Bad" / "Folder.txprog");
  // Joins status and text, as in "404 TxProg file not found: ...", so one match checks both. A
  // body without detail gives the status and a blank.
  const auto detail = [](const std::pair<int, Json>& answer) {
    return std::to_string(answer.first) + " " + answer.second.value("detail", std::string());
  };
  EXPECT_THAT(detail(load_program((work() / "Bad" / "Noise.txprog").string())),
              HasSubstr("400 Failed to parse TxProg file: XML parse error in Noise.txprog: "));
  EXPECT_THAT(detail(load_performance((work() / "Bad" / "Noise.txperf").string())),
              HasSubstr("400 Failed to parse TxPerf file: XML parse error in Noise.txperf: "));
  // The project loader refuses the same file with its own prefix but the same reason from the
  // reader.
  EXPECT_THAT(detail(open((work() / "Bad" / "Noise.txprog").string())),
              HasSubstr("400 Failed to parse TX16Wx (.txprog) file: XML parse error in Noise.txprog: "));
  EXPECT_EQ(detail(load_program((work() / "Bad" / "Doctype.txprog").string())),
            "400 Failed to parse TxProg file: Doctype.txprog holds a forbidden DOCTYPE/ENTITY declaration.");
  EXPECT_THAT(detail(load_program((work() / "Bad" / "Folder.txprog").string())),
              HasSubstr("400 Failed to parse TxProg file: Folder.txprog cannot be read: "));
  // The refused files' folder was not allowed.
  EXPECT_THAT(persisted_roots(work() / "Bad"), Not(CoversFolder(work() / "Bad")));

  // A program whose samples are all gone is no instrument: 422 with why.
  const fs::path bare = program(work() / "Bare", "Bare");
  // The program still parses; removing its samples afterwards leaves regions that point at
  // nothing, which gives 422 instead of the 400 of an unreadable document.
  fs::remove_all(work() / "Bare" / "Samples");
  const auto [bare_status, reply] = load_program(bare.string());
  EXPECT_EQ(bare_status, 422) << reply.dump();
  EXPECT_THAT(reply.value("detail", std::string()),
              HasSubstr("Bare.txprog: none of its " + std::to_string(zones_.size()) + " region(s) is playable"));
  EXPECT_EQ(open(bare.string()).first, 422);
}

// A program saved on another machine names its samples by that machine's
// absolute file URLs; here they lie two folders above it. It opens with
// every region playable.
TEST_F(Tx16wxRoute, AProgramOfAnotherMachineFindsItsSamplesAboveIt) {
  const fs::path root = work() / "Library";
  const fs::path path = root / "Programs" / "Kits" / "Moved.txprog";
  std::vector<El> children;
  El group{"group", {{"name", "G"}}, {}};
  // For i = 1: "Hit 1.wav" at 440 Hz, wave id "1", a URL ending in "Hit%201.wav", and a region on
  // key C4 alone.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "Hit " + std::to_string(i) + ".wav";
    sine_wav(root / "samples" / "Kit" / name, 220.0 * (i + 1));
    // The blank is percent-encoded, so the URL has to be decoded before the file name matches. The
    // drive and user folders differ from this disk; the tail samples/Kit/ is what the two places
    // share.
    children.push_back(tx::fixture::wave(std::to_string(i), "file:///C:/Users/someone/TX16Wx/samples/Kit/Hit%20" +
                                                                std::to_string(i) + ".wav"));
    const std::string key = "C" + std::to_string(3 + i);
    group.children.push_back(tx::fixture::region({{"wave", std::to_string(i)}}, {tx::fixture::bounds(key, key)}));
  }
  children.push_back(group);
  tx::fixture::write_file(path, tx::fixture::document("program", tx::fixture::program("Moved", children)));
  const auto [status, reply] = load_program(path.string());
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["regions"].size(), 3u);
  EXPECT_TRUE(reply["unresolved_regions"].empty());
}

}  // namespace
}  // namespace qm::api::format_import
