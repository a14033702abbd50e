// Yamaha X7L libraries assembled by the X7L test builder, listed and
// imported over HTTP on the running backend (one performance, every
// performance, the guard's refusals), also through the project loader's
// ".x7l" branch.
#include <algorithm>

#include "../../formats/x7l/x7l_builder.hpp"
#include "format_import_support.hpp"
#include "formats/x7l/x7l_import.hpp"

namespace qm::api::format_import {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The digits and colon that open the names used here are not part of the title: "0002:Rom Only" is
// selected and reported as 'Rom Only'.
x7ltest::Performance performance_of(const std::string& name, const x7ltest::Part& part) {
  x7ltest::Performance p;
  p.name = name;
  p.parts = {part};
  return p;
}

// One performance whose only element plays a preset ROM waveform, one of an
// FM-X part alone, and one that does not decode.
x7ltest::Performance rom_only() {
  x7ltest::Part part;
  x7ltest::Element element;
  element.waveform_number = 7;
  // Bank 0 makes waveform 7 a preset ROM one. With one such element, the refusal text counts "1
  // element(s)".
  element.wave_bank = 0;
  part.elements = {element};
  return performance_of("0002:Rom Only", part);
}
x7ltest::Performance fm_only() {
  x7ltest::Part part;
  // Type 2 marks the part as FM-X; the performance is refused for that, counted as "1 part(s)",
  // with no waveform involved.
  part.type = 2;
  part.raw_elements = {"x"};
  return performance_of("0003:Operators", part);
}
x7ltest::Performance broken(const std::string& name) {
  x7ltest::Performance p;
  p.name = name;
  // A sized block holding just "z" does not decode, so the listing counts the performance as
  // failed while its place in the library remains.
  p.payload = x7ltest::sized("z");
  return p;
}

// Builds libraries on disk, posts them to the listing and load routes, and reads the same files in
// this process, so that answers can be compared with the reader's record and not with copied
// values.
class X7lRoute : public FormatImport {
 protected:
  // Libraries built here share the folder work()/Lib, so a test that expects that folder not to be
  // allowed must not have loaded one successfully before.
  fs::path library(const std::string& name, const x7ltest::Library& lib) {
    const fs::path path = work() / "Lib" / name;
    fs::create_directories(path.parent_path());
    x7ltest::write_library(path.string(), lib);
    return path;
  }
  // The builder's library of one performance ("Layered") playing a piano of
  // two key banks and a stereo pad, and beside it the refused ones.
  fs::path single() { return library("Single.X7L", x7ltest::sample_library()); }
  // The order fixes the indexes the tests use: 0 Layered, 1 Rom Only, 2 Operators, 3 Broken, 4
  // Also Broken. Adding one changes the listing's counts and the 0..4 range in a refusal text.
  fs::path several() {
    x7ltest::Library lib = x7ltest::sample_library();
    lib.performances.push_back(rom_only());
    lib.performances.push_back(fm_only());
    lib.performances.push_back(broken("0004:Broken"));
    lib.performances.push_back(broken("0005:Also Broken"));
    return library("Several.X7L", lib);
  }
  // The default becomes JSON null, meaning no selection; a string selects by title and an integer
  // by index. What null does depends on the library: a lone performance is answered as such,
  // several are imported whole.
  std::pair<int, Json> load(const fs::path& path, const Json& performance = nullptr) {
    return post("/api/x7l/load", {{"x7l_path", path.string()}, {"performance", performance}});
  }
  std::pair<int, Json> list(const fs::path& path) {
    return post("/api/x7l/performances", {{"x7l_path", path.string()}});
  }
  // The reader's own record, read in this process into a folder of the test.
  Json direct(const fs::path& path, const Json& performance) {
    ::testing::internal::CaptureStdout();
    // Extracting into root_/direct keeps this run apart from the backend's data folder. Sample
    // paths therefore differ from the route's, and callers compare keys, layers and warnings
    // instead.
    std::optional<Json> result = formats::x7l::read_x7l(path.string(), (root_ / "direct").string(), performance);
    ::testing::internal::GetCapturedStdout();
    return result.value_or(Json());
  }

  // The layered performance: the piano's two key banks and the stereo pad.
  void expect_layered(const Json& regions) {
    std::vector<std::pair<int, int>> ranges;
    for (const Json& region : regions) {
      ranges.emplace_back(region["lokey"].get<int>(), region["hikey"].get<int>());
      EXPECT_GT(playable_frames(region["absolute_path"].get<std::string>()), 0) << region.dump();
    }
    // The piano splits at key 60 and the pad spans the keyboard. Pairs sort by low key, then high
    // key, so the pad's (0, 127) falls between (0, 59) and (60, 127).
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 59}, {0, 127}, {60, 127}})) << regions.dump();
  }
};

TEST_F(X7lRoute, ALibraryOfOnePerformanceAnswersThatPerformanceInItsPrivateFolder) {
  const fs::path path = single();
  const auto [status, reply] = load(path);
  ASSERT_EQ(status, 200) << reply.dump();
  expect_layered(reply["regions"]);
  const Json expected = direct(path, nullptr);
  std::vector<std::string> want = keys_of(expected);
  want.push_back("map_mode_detection");
  EXPECT_EQ(keys_of(reply), want);
  EXPECT_EQ(reply["layers"], expected["layers"]);
  const std::string samples = reply["extracted_samples_dir"].get<std::string>();
  // rfind with position 0 tests for a prefix. The slash keeps a sibling such as "data2" from
  // passing as the backend's data folder.
  EXPECT_EQ(samples.rfind(real_text(root_ / "data") + "/", 0), 0u) << samples;
  const Json& report = reply["import_report"];
  EXPECT_THAT(log(), HasSubstr("[X7L LOAD] Selected: " + path.string() + " (performance=None)"));
  // The escapes are the UTF-8 bytes of a dash. The blank after them matters: a hex escape takes in
  // any hex digits that follow it directly.
  EXPECT_THAT(log(), HasSubstr("[X7L LOAD] OK \xE2\x80\x94 3 regions, " + report["extracted_keybanks"].dump() + "/" +
                               report["total_keybanks"].dump() + " key banks, " + report["stereo_pairs"].dump() +
                               " stereo pair(s)"));
  EXPECT_THAT(persisted_roots(path.parent_path()), CoversFolder(path.parent_path()));
  EXPECT_THAT(persisted_roots(samples), CoversFolder(samples));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);

  // The project loader reads the same performance through the same guard.
  const auto [opened_status, opened] = open(path.string());
  ASSERT_EQ(opened_status, 200) << opened.dump();
  EXPECT_EQ(keys_of(opened), keys_of(reply));
  // Regions hold absolute sample paths, so equality also means that both routes name the same
  // extracted files.
  EXPECT_EQ(opened["regions"], reply["regions"]);
}

TEST_F(X7lRoute, WithoutASelectionALibraryOfSeveralIsImportedWholeElseTheNamedOne) {
  const fs::path path = several();
  const auto [status, reply] = load(path);
  ASSERT_EQ(status, 200) << reply.dump();
  // The two shapes exclude each other: a whole import has instruments and no top-level regions, a
  // single performance the reverse.
  EXPECT_FALSE(reply.contains("regions"));
  ASSERT_FALSE(reply["instruments"].empty()) << reply.dump();
  EXPECT_EQ(reply.at("activeInstrumentId"), reply["instruments"][0].at("instrumentId"));
  EXPECT_EQ(reply["import_report"]["format"], "x7l");
  EXPECT_THAT(log(), HasSubstr("[X7L LOAD] OK \xE2\x80\x94 " + reply["import_report"]["instruments_created"].dump() +
                               " instruments, " + reply["import_report"]["totalRegions"].dump() + " regions total"));

  // By title and by index: one performance.
  for (const Json& choice : {Json("layered title"), Json(0)}) {
    // Both choices name the first performance, so both must give the layered regions. The log
    // quotes a title and leaves an index bare.
    const auto [one_status, one] = load(path, choice);
    ASSERT_EQ(one_status, 200) << choice << one.dump();
    EXPECT_FALSE(one.contains("instruments"));
    expect_layered(one["regions"]);
    EXPECT_TRUE(one.contains("map_mode_detection"));
  }
  EXPECT_THAT(log(), HasSubstr("(performance='layered title')"));
  EXPECT_THAT(log(), HasSubstr("(performance=0)"));
}

// A library imported whole answers its regions only inside its instruments;
// a package saved from it keeps every one of their samples.
TEST_F(X7lRoute, ALibraryImportedWholeIsSavedWithEverySample) {
  const fs::path path = several();
  const auto [status, reply] = load(path);
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_FALSE(reply.contains("regions"));
  expect_package_keeps_every_sample(reply, path.parent_path());
}

TEST_F(X7lRoute, TheListingShowsEveryPerformanceAndCountsTheBrokenOnes) {
  const fs::path path = several();
  const auto [status, reply] = list(path);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"x7l_path", "performances", "performance_count", "failed_count"}));
  EXPECT_EQ(reply["x7l_path"], path.string());
  EXPECT_EQ(reply["performance_count"], 5);
  // These are the two that do not decode. Rom Only and Operators are not counted as failed, since
  // they can be read and are refused on loading.
  EXPECT_EQ(reply["failed_count"], 2);
  ASSERT_EQ(reply["performances"].size(), 5u);
  // Broken ones keep their index, so a number taken from the listing selects the same performance
  // on loading.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reply["performances"][i]["index"], i);
  EXPECT_TRUE(reply["performances"][0]["parse_error"].is_null());
  EXPECT_FALSE(reply["performances"][3]["parse_error"].is_null());
  // Listing opens no folder.
  EXPECT_THAT(persisted_roots(), Not(CoversFolder(path.parent_path())));
}

TEST_F(X7lRoute, APerformanceWithoutRegionsIsRefusedWithTheReasonAndTheFirstWarnings) {
  const fs::path path = several();
  // Builds the tail of the refusal: up to three warnings, each on its own line. With none it is
  // empty and the text ends with its sentence.
  const auto first_warnings = [](const Json& record) {
    std::string lines;
    const Json& warnings = record["import_report"]["warnings"];
    for (std::size_t i = 0; i < std::min<std::size_t>(3, warnings.size()); ++i)
      lines += "\n" + warnings[i].get<std::string>();
    return lines;
  };
  const Json rom = direct(path, "Rom Only");
  ASSERT_TRUE(rom["regions"].empty());
  EXPECT_EQ(load(path, "Rom Only"),
            std::make_pair(422, Json{{"detail", "'Rom Only' plays only Yamaha preset ROM waveforms (1 element(s)). "
                                                "That audio lives in the instrument itself, not in the .X7L file, so "
                                                "there is nothing to import. Choose a performance that uses the "
                                                "library's own waveforms." +
                                                    first_warnings(rom)}}));
  // The refused performance is logged before the guard.
  EXPECT_THAT(log(), HasSubstr("[X7L LOAD] OK \xE2\x80\x94 0 regions"));
  const Json fm = direct(path, 2);
  EXPECT_EQ(load(path, 2),
            std::make_pair(422, Json{{"detail", "'Operators' is an FM-X performance (1 part(s)). FM-X is synthesised "
                                                "and carries no samples, so there is nothing to import." +
                                                    first_warnings(fm)}}));
  const Json lost = direct(path, 3);
  // A performance that does not decode may have no name. The fallback then stands inside the same
  // quotes: 'This performance' produced no playable regions.
  const std::string name = lost["import_report"]["performance_name"].get<std::string>();
  EXPECT_EQ(load(path, 3),
            std::make_pair(422, Json{{"detail", "'" + (name.empty() ? std::string("This performance") : name) +
                                                    "' produced no playable regions." + first_warnings(lost)}}));
  // A refused import leaves its folder as it was: not allowed.
  EXPECT_THAT(persisted_roots(path.parent_path()), Not(CoversFolder(path.parent_path())));
}

TEST_F(X7lRoute, RefusalsCarryTheRoutesAndTheReadersTexts) {
  const fs::path gone = work() / "Gone.X7L";
  EXPECT_EQ(load(gone), std::make_pair(404, Json{{"detail", "X7L file not found: " + gone.string()}}));
  EXPECT_EQ(list(gone), std::make_pair(404, Json{{"detail", "X7L file not found: " + gone.string()}}));
  // 1.5 is neither title nor index. The file is missing too, so 422 instead of 404 shows that the
  // request's types are checked first.
  EXPECT_EQ(post("/api/x7l/load", {{"x7l_path", gone.string()}, {"performance", 1.5}}).first, 422);

  const fs::path noise = work() / "Noise.x7l";
  write(noise, "not a library at all");
  // One unreadable file, four answers: the listing adds a prefix, a load without selection gives
  // the reason bare, and a load by index or through the project loader answers 400 with its own
  // text.
  EXPECT_EQ(list(noise), std::make_pair(422, Json{{"detail", "Failed to read X7L library: Not a YAMAHA-YSFC file"}}));
  EXPECT_EQ(load(noise), std::make_pair(422, Json{{"detail", "Not a YAMAHA-YSFC file"}}));
  EXPECT_EQ(load(noise, 0),
            std::make_pair(
                400, Json{{"detail", "Failed to parse X7L file: the file is no Yamaha library the reader can read."}}));
  EXPECT_EQ(open(noise.string()),
            std::make_pair(
                400, Json{{"detail",
                           "Failed to parse Yamaha (.x7l) file: the file is no Yamaha library the reader can read."}}));

  const fs::path path = several();
  EXPECT_EQ(load(path, 7), std::make_pair(422, Json{{"detail", "Performance index 7 out of range (0..4)"}}));
  EXPECT_EQ(load(path, "Nope"), std::make_pair(422, Json{{"detail", "Performance 'Nope' not found"}}));

  x7ltest::Library empty = x7ltest::sample_library();
  empty.performances.clear();
  const fs::path bare = library("Bare.X7L", empty);
  EXPECT_EQ(load(bare), std::make_pair(422, Json{{"detail", "X7L library contains no performances"}}));
  EXPECT_EQ(open(bare.string()), std::make_pair(422, Json{{"detail", "X7L library contains no performances"}}));

  // A library whose every performance is refused: the whole-library reader's reasons.
  x7ltest::Library refused = x7ltest::sample_library();
  // Both decode, and neither has anything to import. Two performances and no selection lead to the
  // whole import, whose detailed reasons follow the opening words matched below.
  refused.performances = {rom_only(), fm_only()};
  const auto [status, reply] = load(library("Refused.X7L", refused));
  EXPECT_EQ(status, 422);
  EXPECT_THAT(reply["detail"].get<std::string>(), StartsWith("no performance in this library could be imported; "));
}

}  // namespace
}  // namespace qm::api::format_import
