/*
 * Checks how a path to an EXS24 file becomes an import result or a coded error. Most tests build
 * files in an exs24test::TempTree, call exs::prepare_exs24_import and compare what it returns or
 * throws, down to the key order of the JSON forms. The last test skips the file system and hands
 * documents and plans made in memory to the service_detail helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exs24_instrument_fixture.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_service.hpp"

namespace exs = qm::formats::exs24;
namespace sd = qm::formats::exs24::service_detail;
namespace fs = std::filesystem;
using qm::Json;
using Strings = std::vector<std::string>;

namespace {

// Holds one group, one zone and one sample, which makes four blocks with the instrument's own. The
// sample's folder is not meant to exist, so resolving it ends as missing.
std::string small_instrument() {
  exs24test::InstrumentSpec spec;
  spec.name = "Small";
  spec.groups = {{"G", {}}};
  spec.zones = {{"z", {}}};
  spec.samples = {{"/nowhere", "gone.wav"}};
  return exs24test::instrument_file_bytes(spec);
}

// Keeps the order in which the object iterates, so a comparison pins the key order as well as the
// set.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(Exs24Service, EveryPathFailureHasItsCodeMessageAndDetails) {
  exs24test::TempTree tree;
  tree.write("notes.txt.exs.bak", "x");
  fs::create_directories(tree.path("Folder.exs"));
  tree.write("Piano.aif", "x");
  tree.write("real.bin", small_instrument());
  // The link has the right extension and its target the wrong one: the check must look at the
  // resolved name, and the error carries real.bin as its source path.
  fs::create_symlink(tree.path("real.bin"), tree.path("link.exs"));
  tree.write(".exs", "x");
  tree.write("trailing.", "x");
  tree.write("empty.exs", "");
  // Opening a FIFO that has no writer would block, so the path must be refused by its kind before
  // it is opened for reading.
  ASSERT_EQ(::mkfifo(tree.path("pipe.exs").c_str(), 0600), 0);

  // The table also fixes the order of the checks: missing.txt has a wrong extension yet reports
  // source_not_found, so existence comes before extension. A name that starts with its sole dot or
  // ends in one reports an empty extension, although std::filesystem gives "." for the second.
  struct Case {
    std::optional<std::string> path;
    std::string code, message;
    std::optional<std::string> source_path;
    Json details;
  } cases[] = {
      {std::nullopt, "source_path_missing", "No EXS file path was provided.", std::nullopt, Json::object()},
      {"", "source_path_missing", "No EXS file path was provided.", std::nullopt, Json::object()},
      {" \t\u3000", "source_path_missing", "No EXS file path was provided.", std::nullopt, Json::object()},
      {tree.path("missing.txt"), "source_not_found", "The EXS file does not exist.", tree.path("missing.txt"),
       Json::object()},
      {tree.path("Folder.exs"), "source_not_file", "The EXS path is not a regular file.", tree.path("Folder.exs"),
       Json::object()},
      {tree.path("pipe.exs"), "source_not_file", "The EXS path is not a regular file.", tree.path("pipe.exs"),
       Json::object()},
      {tree.path("Piano.aif"), "unsupported_extension", "Unsupported file extension; expected '.exs'.",
       tree.path("Piano.aif"), Json{{"extension", ".aif"}}},
      {tree.path("link.exs"), "unsupported_extension", "Unsupported file extension; expected '.exs'.",
       tree.path("real.bin"), Json{{"extension", ".bin"}}},
      {tree.path(".exs"), "unsupported_extension", "Unsupported file extension; expected '.exs'.", tree.path(".exs"),
       Json{{"extension", ""}}},
      {tree.path("trailing."), "unsupported_extension", "Unsupported file extension; expected '.exs'.",
       tree.path("trailing."), Json{{"extension", ""}}},
      {tree.path("empty.exs"), "exs_parse_failed", "The file could not be parsed as an EXS24 instrument.",
       tree.path("empty.exs"), Json{{"reason", "EXS24FormatError"}}},
  };
  for (const auto& c : cases) {
    const std::string what = c.path.value_or("<none>");
    try {
      exs::prepare_exs24_import(c.path);
      ADD_FAILURE() << what << " was accepted";
    } catch (const exs::EXS24PreparationError& e) {
      EXPECT_EQ(e.code(), c.code) << what;
      EXPECT_EQ(e.message(), c.message) << what;
      EXPECT_EQ(std::string(e.what()), c.message) << what;
      EXPECT_EQ(e.source_path(), c.source_path) << what;
      EXPECT_EQ(e.details(), c.details) << what;
      const Json d = e.to_dict();
      EXPECT_EQ(keys_of(d), (Strings{"code", "message", "source_path", "details"}));
      EXPECT_EQ(d["source_path"].is_null(), !c.source_path.has_value());
    }
  }
  try {
    exs::prepare_exs24_import(tree.path("Piano.aif"));
  } catch (const exs::EXS24PreparationError& e) {
    EXPECT_EQ(e.repr(),
              "EXS24PreparationError(code='unsupported_extension', message=\"Unsupported file extension; expected "
              "'.exs'.\")");
  }
  // The parser's failure stays reachable from the error it became.
  try {
    exs::prepare_exs24_import(tree.path("empty.exs"));
  } catch (const exs::EXS24PreparationError& e) {
    // rethrow_if_nested returns quietly when nothing is nested, so this check fails if the
    // wrapping drops the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), exs::EXS24FormatError);
  }
}

TEST(Exs24Service, UnreadableFileIsAReadFailure) {
  exs24test::TempTree tree;
  const auto path = tree.write("locked.exs", small_instrument());
  ::chmod(path.c_str(), 0);
  // A superuser can read the file despite mode 0, and then there is no failure to observe.
  if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  try {
    exs::prepare_exs24_import(path);
    ADD_FAILURE() << "read";
  } catch (const exs::EXS24PreparationError& e) {
    // Shares its code with a parse failure; the message and the reason tell the two apart.
    EXPECT_EQ(e.code(), "exs_parse_failed");
    EXPECT_EQ(e.message(), "The EXS file could not be read.");
    EXPECT_EQ(e.details()["reason"], "PermissionError");
  }
}

TEST(Exs24Service, PreparesAnInstrumentThroughATildeAndAnUpperCaseExtension) {
  exs24test::TempTree tree;
  const auto path = tree.write("Small.EXS", small_instrument());
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Copied because setenv may invalidate the storage that getenv's pointer refers to.
  const std::string saved_home = home;
  ::setenv("HOME", tree.root.c_str(), 1);
  // The leading blank in the map mode has to be trimmed, as the summary reports "drums".
  const auto result = exs::prepare_exs24_import(std::string("~/Small.EXS"), std::nullopt, " drums");
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.source_path, path);
  EXPECT_EQ(result.format_name, "exs24");
  EXPECT_EQ(result.instrument_name, "Small");
  EXPECT_EQ(result.summary["suggested_map_mode"], "drums");
  EXPECT_EQ(result.summary["missing_sample_count"], 1);
  EXPECT_EQ(keys_of(result.summary),
            (Strings{"sample_count", "group_count", "region_count", "playable_region_count", "unresolved_region_count",
                     "resolved_sample_count", "missing_sample_count", "ambiguous_sample_count", "suggested_map_mode",
                     "map_mode_source", "map_mode_confidence"}));
  EXPECT_EQ(result.diagnostics["parser_endianness"], "big");
  EXPECT_EQ(result.diagnostics["parsed_block_count"], 4);
  const Json d = exs::preparation_result_to_dict(result);
  EXPECT_EQ(keys_of(d), (Strings{"success", "source_path", "format_name", "instrument_name", "summary", "warnings",
                                 "diagnostics", "plan"}));
  EXPECT_EQ(d["plan"]["instrument_name"], "Small");
}

TEST(Exs24Service, WarningsMergeAndDiagnosticsCount) {
  // The first occurrence wins: a and b come from the first list, and the second adds just c.
  EXPECT_EQ(sd::merge_warnings({{"a", "b"}, {"b", "c", "a"}}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(sd::merge_warnings({{}, {"x", "x"}}), Strings{"x"});

  exs::EXSDocument doc;
  exs::EXS24ImportPlan plan;
  EXPECT_TRUE(sd::build_diagnostics(doc, plan)["parser_endianness"].is_null());
  doc.blocks.resize(2);
  // The first block decides the reported byte order, so little is expected although the second
  // block is big-endian.
  doc.blocks[0].big_endian = false;
  doc.blocks[1].big_endian = true;
  exs::ImportPlanSample s;
  // A status outside the known ones still counts as a sample but lands in none of the resolved,
  // missing and ambiguous totals, hence the sum of 0 below.
  s.resolution_status = "odd";
  s.warnings = {"w", "w"};
  plan.samples.push_back(s);
  // The group fields stay at their defaults, and that alone counts as one broken group reference.
  exs::ImportPlanRegion r;
  r.sample_resolution_status = "broken-reference";
  plan.regions.push_back(r);
  // Repeats are counted in the diagnostics, not merged: two equal strings give 2.
  plan.warnings = {"p", "p"};
  const Json d = sd::build_diagnostics(doc, plan);
  EXPECT_EQ(d["parser_endianness"], "little");
  EXPECT_EQ(d["broken_sample_reference_count"], 1);
  EXPECT_EQ(d["broken_group_reference_count"], 1);
  EXPECT_EQ(d["resolution_warning_count"], 2);
  EXPECT_EQ(d["plan_warning_count"], 2);
  const Json summary = sd::build_summary(plan);
  EXPECT_EQ(summary["sample_count"], 1);
  EXPECT_EQ(summary["resolved_sample_count"].get<int>() + summary["missing_sample_count"].get<int>() +
                summary["ambiguous_sample_count"].get<int>(),
            0);
}
