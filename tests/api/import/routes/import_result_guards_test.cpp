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

// Calls the guards directly, without a backend, on small hand-built results. A refusal is an
// http::HttpError whose status and detail are compared with a table, and a normal return means the
// result is accepted; the helper here turns both outcomes into one pair, with 200 and an empty
// text for acceptance. The tables also fix which reason wins when several apply, so the order of
// checks inside a guard matters to them. The last test looks at stored state instead: the folders
// registered in a storage sandbox.
std::pair<int, std::string> guard(const Json& report) {
  try {
    // The region list is the same for each report, so a different outcome can only come from the
    // report.
    guard_nki_result(Json{{"regions", Json::array({Json{{"sample", "a.wav"}}})}, {"import_report", report}});
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {200, ""};
}

TEST(GuardNkiResult, RefusalsAndTheirTexts) {
  // Written for a report of 12 references; the case with 5 spells out its own text.
  const std::string none_resolved =
      "Kontakt instrument structure was read, but none of its 12 sample references could be resolved. The project "
      "was not loaded as a playable instrument.";
  struct Case {
    Json report;
    int status;
    std::string detail;
  };
  // The order of reasons shows in the cases. Encryption refuses even with 4 samples resolved, and
  // a flag of 1 counts as true. An unreadable mapping refuses even with 3 resolved. Otherwise one
  // resolved sample out of 9 is enough to open. When none resolves, a null count is taken as 0, an
  // absent or empty storage reads "unknown", and no more than the first three warnings follow,
  // each on a line of its own: of five, "4" and "5" are dropped.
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
  // The report is printed on failure because the cases have no names.
  for (const Case& c : cases) {
    const auto [status, detail] = guard(c.report);
    EXPECT_EQ(status, c.status) << c.report.dump();
    EXPECT_EQ(detail, c.detail) << c.report.dump();
  }
  // A result without a report is refused as empty, not as a crash.
  EXPECT_THROW(guard_nki_result(Json{{"regions", Json::array()}}), http::HttpError);
}

TEST(GuardX7lResult, TheFirstMatchingReasonAndTheFirstThreeWarnings) {
  // Both texts begin with a space since the quoted performance name goes in front. Their counts
  // are fixed, so a case that expects them has to report 2 preset elements or 3 FM-X parts.
  const std::string rom =
      " plays only Yamaha preset ROM waveforms (2 element(s)). That audio lives in the instrument itself, not in the "
      ".X7L file, so there is nothing to import. Choose a performance that uses the library's own waveforms.";
  const std::string fm = " is an FM-X performance (3 part(s)). FM-X is synthesised and carries no samples, so there is "
                         "nothing to import.";
  // There is no status field: each case here must be refused, and with 422.
  struct Case {
    Json report;
    std::string detail;
  };
  // The preset ROM reason is tried before the FM-X one, so a report with 2 preset elements and 3
  // FM-X parts names the ROM. It needs waveforms_extracted to be 0 or absent. The FM-X reason
  // needs awm_parts to be 0, null or absent; a single AWM part leads to the general text. A
  // missing or empty performance name becomes "This performance".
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
      // The empty region list is what makes the guard look for a reason in the report.
      guard_x7l_result(Json{{"regions", Json::array()}, {"import_report", c.report}});
      // Reached only if the guard returned, which is a failure for each of these cases.
      ADD_FAILURE() << c.report.dump();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), c.detail) << c.report.dump();
    }
  }
  // Regions pass whatever the report says; a missing report is an empty one.
  const Json kept{{"regions", Json::array({Json{{"sample", "a.wav"}}})},
                  {"import_report", Json{{"preset_rom_elements", 9}, {"fm_x_parts", 9}}}};
  // Comparing addresses shows that the guard hands back the very object it was given, not a copy.
  EXPECT_EQ(&guard_x7l_result(kept), &kept);
  EXPECT_THROW(guard_x7l_result(Json::object()), http::HttpError);
}

// One rule over what every reader answers: its regions with their states,
// the regions it could not resolve beside them, the names of the samples it
// found no file for, or the regions of its instruments. A result refuses
// only when no region may play, naming why; a region that states no state,
// or one found and not known to fail, may play.
TEST(RefuseUnplayable, EveryReadersShapeOfResultIsJudgedByOneRule) {
  // The sample regions below differ only in their states. This one has no file; of the rest, found
  // and untested may play, while codec, broken and generator may not, each for a reason counted
  // separately.
  const Json missing = {{"sample", "a.wav"}, {"resolution_status", "missing"}, {"decode_status", "not_tested"}};
  const Json found = {{"sample", "b.wav"}, {"resolution_status", "resolved"}, {"decode_status", "decoded"}};
  const Json untested = {{"sample", "c.wav"}, {"resolution_status", "resolved"}, {"decode_status", "not_tested"}};
  const Json codec = {{"sample", "d.ncw"}, {"resolution_status", "unsupported_container"}};
  const Json broken = {{"sample", "e.wav"}, {"resolution_status", "resolved"}, {"decode_status", "decode_failed"}};
  const Json generator = {{"sample", "*sine"}, {"resolution_status", "generator"}};
  // A reader's record of a zone it could not resolve (TX16Wx marks it failed as well).
  const Json unresolved = {
      {"originalSampleReference", "f.wav"}, {"resolution_status", "missing"}, {"decode_status", "decode_failed"}};
  // An explicit empty array, because empty braces in the initialisers below would not make one.
  const Json list = Json::array();
  struct Case {
    std::string shape;
    Json result;
    std::string detail;  // "" when the result opens
  };
  // Counts and names are kept apart: the missing_samples list g, h, g gives 3 missing but names
  // g.wav once, and two regions that miss a.wav give "2 missing (a.wav)". Regions inside
  // instruments are added up across instruments. Where a region has no name of its own, the name
  // comes from the report's missingFiles. The report's own "1 of 1 region(s) are not playable"
  // line is left out of the answer, as it would say the same thing twice, while the other warning
  // is kept.
  const std::vector<Case> cases{
      {"regions that all miss their samples",
       {{"regions", {missing, missing}}},
       "Kit: none of its 2 region(s) is playable: 2 missing (a.wav)."},
      {"one region found among missing ones", {{"regions", {missing, found}}}, ""},
      {"a found region not yet decoded may play", {{"regions", {missing, untested}}}, ""},
      {"a region of a reader that states no state", {{"regions", {Json{{"sample", "x.wav"}}}}}, ""},
      {"each kind of silence counted",
       {{"regions", {missing, codec, broken, generator, generator}}},
       "Kit: none of its 5 region(s) is playable: 1 missing (a.wav), 1 unsupported codec, 1 failed to decode, "
       "2 play a generator this build does not render."},
      {"found regions apart from the unresolved ones",
       {{"regions", list}, {"unresolved_regions", {unresolved}}},
       "Kit: none of its 1 region(s) is playable: 1 missing (f.wav)."},
      {"unresolved regions beside a playable one", {{"regions", {found}}, {"unresolved_regions", {unresolved}}}, ""},
      {"names of the samples not found",
       {{"regions", list}, {"missing_samples", {"g.wav", "h.wav", "g.wav"}}},
       "Kit: none of its 3 region(s) is playable: 3 missing (g.wav and h.wav)."},
      {"the regions of instruments",
       {{"instruments", {Json{{"regions", {missing}}}, Json{{"regions", {missing}}}}}},
       "Kit: none of its 2 region(s) is playable: 2 missing (a.wav)."},
      {"the report's missing files, and its warnings",
       {{"regions", {Json{{"resolution_status", "missing"}}}},
        {"import_report",
         {{"missingFiles", {"i.wav"}},
          {"warnings",
           {"1 of 1 region(s) are not playable (1 missing, 0 unsupported codec, 0 "
            "failed to decode).",
            "Kit.sfz: region at line 2 has no sample"}}}}},
       "Kit: none of its 1 region(s) is playable: 1 missing (i.wav).\nKit.sfz: region at line 2 has no sample"},
      {"nothing at all: the route says why", {{"regions", list}}, ""},
  };
  for (const Case& c : cases) {
    try {
      // "Kit" is the label that stands before the colon in the refusal.
      refuse_unplayable(c.result, "Kit");
      // A normal return is right only for the cases with an empty detail. If one of those is
      // refused instead, the comparison in the handler fails, so both directions are covered.
      EXPECT_EQ(c.detail, "") << c.shape;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422) << c.shape;
      EXPECT_EQ(e.detail(), c.detail) << c.shape;
    }
  }
  // A library of thousands of missing files answers one readable line.
  Json many = Json::array();
  for (int i = 0; i < 300; ++i)
    many.push_back(Json{{"sample", std::to_string(i) + ".wav"}, {"resolution_status", "missing"}});
  // This form returns the reason without throwing and without a label in front; the optional is
  // empty when the result may open.
  const std::optional<std::string> reason = unplayable_reason(Json{{"regions", many}});
  ASSERT_TRUE(reason.has_value());
  // Ten names are listed and the rest counted: 300 - 10 = 290.
  EXPECT_EQ(*reason, "none of its 300 region(s) is playable: 300 missing (0.wav, 1.wav, 2.wav, 3.wav, 4.wav, 5.wav, "
                     "6.wav, 7.wav, 8.wav, 9.wav and 290 more).");
}

TEST(RegisterNkiResultRoots, OwnFoldersWinOverTheReportsAndSampleFoldersStayForTheSession) {
  // The sandbox has to exist before the registration: the call below is handed no store, and its
  // effect is read back through box.roots().
  qm::test::StorageSandbox box;
  const fs::path work = box.work();
  for (const char* d : {"extracted", "linked_own", "linked_report", "samples"}) fs::create_directories(work / d);
  std::ofstream(work / "samples" / "a.wav") << "RIFF";
  // The result's own extracted_samples_dir is empty, so the report's folder is used in its place;
  // its linked_samples_dir is set, so the report's is ignored. Of the regions, one points into the
  // samples folder, one has no absolute path, and one has "/", which must not end up as a
  // persisted folder.
  register_nki_result_roots(
      Json{{"extracted_samples_dir", ""},
           {"linked_samples_dir", (work / "linked_own").string()},
           {"import_report", Json{{"extracted_samples_dir", (work / "extracted").string()},
                                  {"linked_samples_dir", (work / "linked_report").string()}}},
           {"regions", Json::array({Json{{"absolute_path", (work / "samples" / "a.wav").string()}},
                                    Json{{"sample", "x"}}, Json{{"absolute_path", "/"}}})}});
  const std::vector<std::string> persisted = box.roots().persisted();
  // The match is exact, so linked_report, samples and "/" are all shown to be absent from the
  // persisted folders.
  EXPECT_THAT(persisted,
              ::testing::UnorderedElementsAre((work / "extracted").string(), (work / "linked_own").string()));
  // The folder of a region's sample is readable too, but only until the session ends.
  EXPECT_TRUE(box.roots().is_session_only((work / "samples").string()));
}

}  // namespace
}  // namespace qm::api
