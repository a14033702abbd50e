// The shared result guards of the import routes: which Kontakt and X7L
// results are refused and with what text, and which folders a result makes
// readable.
#include <gmock/gmock.h>

#include <fstream>

#include "../../../app/storage/storage_support.hpp"
#include "api/import/import_result_guards.hpp"
#include "http/http_core.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

std::pair<int, std::string> guard(const Json& report) {
  try {
    guard_nki_result(Json{{"regions", Json::array({Json{{"sample", "a.wav"}}})}, {"import_report", report}});
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {200, ""};
}

TEST(GuardNkiResult, RefusalsAndTheirTexts) {
  const std::string none_resolved =
      "Kontakt instrument structure was read, but none of its 12 sample references could be resolved. The project "
      "was not loaded as a playable instrument.";
  struct Case {
    Json report;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{
      {Json{{"encrypted", true},
            {"error", "This Kontakt file is DRM encrypted and cannot be opened directly."},
            {"resolvedSamples", 4}},
       422, "This Kontakt file is DRM encrypted and cannot be opened directly."},
      {Json{{"encrypted", 1}}, 422, "Kontakt file is DRM encrypted."},
      {Json{{"kontakt_patch", true}, {"zone_mapping_readable", false}, {"resolvedSamples", 3}}, 422,
       "Kontakt mapping could not be read."},
      {Json{{"kontakt_patch", true},
            {"zone_mapping_readable", true},
            {"resolvedSamples", 1},
            {"totalSampleReferences", 9}},
       200, ""},
      {Json{{"totalSampleReferences", 12},
            {"resolvedSamples", 0},
            {"unsupportedSamples", 12},
            {"sample_storage", "monolith"},
            {"warnings", Json::array({"W"})}},
       422, none_resolved + " 12 reference(s) are in an unsupported container/format. (sample storage: monolith)\nW"},
      {Json::object(), 422, "Kontakt instrument contains no sample references. (sample storage: unknown)"},
      {Json{{"totalSampleReferences", 5},
            {"resolvedSamples", nullptr},
            {"sample_storage", ""},
            {"warnings", Json::array({"1", "2", "3", "4", "5"})}},
       422,
       "Kontakt instrument structure was read, but none of its 5 sample references could be resolved. The project "
       "was not loaded as a playable instrument. (sample storage: unknown)\n1\n2\n3"},
  };
  for (const Case& c : cases) {
    const auto [status, detail] = guard(c.report);
    EXPECT_EQ(status, c.status) << c.report.dump();
    EXPECT_EQ(detail, c.detail) << c.report.dump();
  }
  // A result without a report is refused as empty, not as a crash.
  EXPECT_THROW(guard_nki_result(Json{{"regions", Json::array()}}), http::HttpError);
}

TEST(GuardX7lResult, TheFirstMatchingReasonAndTheFirstThreeWarnings) {
  const std::string rom =
      " plays only Yamaha preset ROM waveforms (2 element(s)). That audio lives in the instrument itself, not in the "
      ".X7L file, so there is nothing to import. Choose a performance that uses the library's own waveforms.";
  const std::string fm = " is an FM-X performance (3 part(s)). FM-X is synthesised and carries no samples, so there is "
                         "nothing to import.";
  struct Case {
    Json report;
    std::string detail;
  };
  const std::vector<Case> cases{
      {Json{{"preset_rom_elements", 2}, {"performance_name", "Piano"}}, "'Piano'" + rom},
      {Json{{"preset_rom_elements", 2}, {"waveforms_extracted", 0}, {"fm_x_parts", 3}}, "'This performance'" + rom},
      // Library waveforms were extracted: not the preset ROM reason.
      {Json{{"preset_rom_elements", 2}, {"waveforms_extracted", 1}, {"performance_name", "Mix"}},
       "'Mix' produced no playable regions."},
      {Json{{"fm_x_parts", 3}, {"awm_parts", nullptr}, {"performance_name", "Ops"}}, "'Ops'" + fm},
      // AWM parts beside the FM-X ones, with preset ROM elements only.
      {Json{{"fm_x_parts", 3}, {"awm_parts", 1}, {"preset_rom_elements", 2}, {"performance_name", "Both"}},
       "'Both'" + rom},
      {Json{{"fm_x_parts", 3}, {"awm_parts", 1}, {"performance_name", "Both"}}, "'Both' produced no playable regions."},
      {Json{{"performance_name", ""}, {"warnings", Json::array({"a", "b", "c", "d"})}},
       "'This performance' produced no playable regions.\na\nb\nc"},
      {Json::object(), "'This performance' produced no playable regions."},
  };
  for (const Case& c : cases) {
    try {
      guard_x7l_result(Json{{"regions", Json::array()}, {"import_report", c.report}});
      ADD_FAILURE() << c.report.dump();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), c.detail) << c.report.dump();
    }
  }
  // Regions pass whatever the report says; a missing report is an empty one.
  const Json kept{{"regions", Json::array({Json{{"sample", "a.wav"}}})},
                  {"import_report", Json{{"preset_rom_elements", 9}, {"fm_x_parts", 9}}}};
  EXPECT_EQ(&guard_x7l_result(kept), &kept);
  EXPECT_THROW(guard_x7l_result(Json::object()), http::HttpError);
}

TEST(RegisterNkiResultRoots, OwnFoldersWinOverTheReportsAndSampleFoldersStayForTheSession) {
  qm::test::StorageSandbox box;
  const fs::path work = box.work();
  for (const char* d : {"extracted", "linked_own", "linked_report", "samples"}) fs::create_directories(work / d);
  std::ofstream(work / "samples" / "a.wav") << "RIFF";
  register_nki_result_roots(
      Json{{"extracted_samples_dir", ""},
           {"linked_samples_dir", (work / "linked_own").string()},
           {"import_report", Json{{"extracted_samples_dir", (work / "extracted").string()},
                                  {"linked_samples_dir", (work / "linked_report").string()}}},
           {"regions", Json::array({Json{{"absolute_path", (work / "samples" / "a.wav").string()}},
                                    Json{{"sample", "x"}}, Json{{"absolute_path", "/"}}})}});
  const std::vector<std::string> persisted = box.roots().persisted();
  EXPECT_THAT(persisted,
              ::testing::UnorderedElementsAre((work / "extracted").string(), (work / "linked_own").string()));
  EXPECT_TRUE(box.roots().is_session_only((work / "samples").string()));
}

}  // namespace
}  // namespace qm::api
