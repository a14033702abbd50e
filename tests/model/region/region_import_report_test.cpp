// The import report readers return beside their regions.
#include <gtest/gtest.h>

#include "model/import_report.hpp"
#include "model/region_schema.hpp"

namespace qm::model {
namespace {

// The warnings start out empty, so a test that begins here sees just the warnings added by the
// call it makes.
Json build(const Json& missing = Json::array()) {
  return build_import_report(5, 6, 3, 1, missing, Json::array(), Json::array());
}

// The unresolved count is derived rather than passed in: 6 references less 3 resolved give 3. The
// missing-file count is likewise the length of its list.
TEST(RegionImportReport, BuildCopiesTheListsAndCounts) {
  Json warnings = Json::array({"w1"});
  const Json missing = Json::array({"a.wav", "b.wav"});
  Json report = build_import_report(5, 6, 3, 1, missing, warnings, Json::array());
  const Json expected = Json::parse(R"({"totalRegions": 5, "totalSampleReferences": 6, "resolvedSamples": 3,
    "unresolvedSamples": 3, "unsupportedSamples": 1, "missingFiles": ["a.wav", "b.wav"], "missingFilesCount": 2,
    "warnings": ["w1"], "errors": []})");
  EXPECT_EQ(report, expected);
  // The order of the keys is part of the result, so it is compared as a list of names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalRegions", "totalSampleReferences", "resolvedSamples",
                                            "unresolvedSamples", "unsupportedSamples", "missingFiles",
                                            "missingFilesCount", "warnings", "errors"}));
  // The report must own its lists: adding a warning to it leaves the caller's list at one entry.
  report["warnings"].push_back("later");
  EXPECT_EQ(warnings.size(), 1u);

  // Counts are converted leniently, so 5.9 becomes 5 and the text "6" is accepted. Null is a type
  // error and text that is no number a value error. A null list is rejected too.
  EXPECT_EQ(build_import_report(5.9, "6", true, 0, Json::array(), Json::array(), Json::array())["totalRegions"], 5);
  EXPECT_THROW(build_import_report(nullptr, 1, 1, 0, Json::array(), Json::array(), Json::array()), TypeError);
  EXPECT_THROW(build_import_report(1, "many", 1, 0, Json::array(), Json::array(), Json::array()), ValueError);
  EXPECT_THROW(build_import_report(1, 1, 1, 0, nullptr, Json::array(), Json::array()), TypeError);
}

TEST(RegionImportReport, AudioStateTallies) {
  Json empty = build();
  // Null lists count as empty here. Every tally is still written, as 0, and no warning is added.
  add_audio_state_report(empty, nullptr, nullptr);
  for (const char* key : {"totalRegions", "linkedRegions", "decodedRegions", "playableRegions", "missingRegions",
                          "unsupportedCodecRegions", "decodeFailedRegions", "notTestedRegions", "nativeMappedRegions",
                          "fallbackMappedRegions", "uniqueSampleFiles"})
    EXPECT_EQ(empty[key], 0) << key;
  EXPECT_EQ(empty["warnings"], Json::array());

  // Only `playable` decides the warning; an inconsistent record is counted as it says.
  Json consistent = build();
  // Any truthy value counts as playable, including 1 and "yes". The third region is therefore
  // playable and missing at once: it raises the missing count but causes no warning.
  add_audio_state_report(consistent, Json::parse(R"([{"playable": true}, {"playable": 1},
      {"playable": "yes", "resolution_status": "missing"}])"));
  EXPECT_EQ(consistent["missingRegions"], 1);
  EXPECT_EQ(consistent["warnings"], Json::array());

  Json regions = Json::array();
  // The seven playable regions alternate between two paths, so they add 2 unique files, not 7.
  for (int i = 0; i < 7; ++i)
    regions.push_back({{"playable", true},
                       {"decode_status", "decoded"},
                       {"is_linked", true},
                       {"mapping_source", "native"},
                       {"absolute_path", "/s/" + std::to_string(i % 2) + ".wav"}});
  // Null and empty paths are not counted as files, and "/s/1.WAV" differs from "/s/1.wav" by case
  // alone, which brings the unique files to 3. The source "other" is neither native nor fallback,
  // and a region with no decode status is not counted as untested.
  Json unresolved = Json::parse(R"([{"resolution_status": "missing", "decode_status": "not_tested",
      "mapping_source": "fallback", "absolute_path": null}, {"resolution_status": "missing", "absolute_path": ""},
      {"decode_status": "unsupported_codec", "absolute_path": "/s/1.WAV", "mapping_source": "other"}])");
  Json report = build();
  // The function changes the report in place and returns that same object.
  Json& same = add_audio_state_report(report, regions, unresolved);
  EXPECT_EQ(&same, &report);
  EXPECT_EQ(report["totalRegions"], 10);
  EXPECT_EQ(report["linkedRegions"], 7);
  EXPECT_EQ(report["decodedRegions"], 7);
  EXPECT_EQ(report["playableRegions"], 7);
  EXPECT_EQ(report["missingRegions"], 2);
  EXPECT_EQ(report["unsupportedCodecRegions"], 1);
  EXPECT_EQ(report["decodeFailedRegions"], 0);
  EXPECT_EQ(report["notTestedRegions"], 1);
  EXPECT_EQ(report["nativeMappedRegions"], 7);
  EXPECT_EQ(report["fallbackMappedRegions"], 1);
  EXPECT_EQ(report["uniqueSampleFiles"], 3);  // paths compare as exact texts
  EXPECT_EQ(report["warnings"],
            Json::array({"3 of 10 region(s) are not playable (2 missing, 1 unsupported codec, 0 failed to decode)."}));

  // Tallies taken region by region, split anywhere and merged, give the
  // list form's report.
  for (std::size_t split : {0u, 4u, 10u}) {
    // Splits 0 and 10 leave one tally empty. Split 4 cuts through the playable regions, so both
    // tallies hold the same two paths: they have 2 and 3 unique files, and the merge must give 3,
    // not 5.
    AudioStateTally first, second;
    std::size_t i = 0;
    for (const Json* list : {&regions, &unresolved}) {
      // The counter runs on across both lists, so a split position refers to the ten regions taken
      // as one sequence.
      for (const Json& region : *list) (i++ < split ? first : second).add(region);
    }
    first.merge(std::move(second));
    Json tallied = build();
    EXPECT_EQ(add_audio_state_report(tallied, first).dump(), report.dump()) << "split at " << split;
  }
  EXPECT_THROW(AudioStateTally{}.add(Json::array()), TypeError);

  // A report without a warnings list gets one when there is something to warn of. The empty region
  // is not playable, which gives one warning.
  Json without_warnings = Json::object();
  add_audio_state_report(without_warnings, Json::parse(R"([{}])"));
  EXPECT_EQ(without_warnings["warnings"].size(), 1u);

  Json bad = build();
  EXPECT_THROW(add_audio_state_report(bad, Json::parse(R"(["not a region"])")), TypeError);
  EXPECT_THROW(add_audio_state_report(bad, Json::object()), TypeError);

  // Regions on a sound generator have a count of their own, so that the
  // parts add up to the regions that cannot play; reports without any keep
  // their keys.
  Json generated = build();
  // Two generator regions and one missing region make up the 3 that cannot play, and the warning
  // gains a part for the generators.
  add_audio_state_report(generated, Json::parse(R"([{"resolution_status": "generator", "decode_status": "not_tested"},
      {"resolution_status": "generator"}, {"resolution_status": "missing"}, {"playable": true}])"));
  EXPECT_EQ(generated["generatorRegions"], 2);
  EXPECT_EQ(generated["missingRegions"], 1);
  EXPECT_EQ(
      generated["warnings"],
      Json::array({"3 of 4 region(s) are not playable (1 missing, 0 unsupported codec, 0 failed to decode, 2 play "
                   "a generator this build does not render)."}));
  EXPECT_FALSE(report.contains("generatorRegions"));
}

// The mode is "native" when all regions are native, "partial" when some are, and "fallback" when
// none are, which includes an empty list. The source must match exactly: "NATIVE", null and an
// absent source all count as fallback.
TEST(RegionImportReport, MappingMode) {
  struct Case {
    const char* regions;
    MappingMode expected;
  };
  const Case cases[] = {
      {"[]", {"fallback", 0, 0}},
      {R"([{"mapping_source": "native"}, {"mapping_source": "native"}, {"mapping_source": "native"}])",
       {"native", 3, 0}},
      {R"([{}, {}, {"mapping_source": null}])", {"fallback", 0, 3}},
      {R"([{"mapping_source": "native"}, {"mapping_source": "native"}, {"mapping_source": "fallback"}])",
       {"partial", 2, 1}},
      {R"([{"mapping_source": "NATIVE"}])", {"fallback", 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regions);
    const Json regions = Json::parse(c.regions);
    EXPECT_EQ(classify_mapping_mode(regions), c.expected);
    // From counts: the native regions as a tally of each region counts them.
    AudioStateTally tally;
    for (const Json& region : regions) tally.add(region);
    // The fallback count here is total less native, so 3 regions with 2 native leave 1. The
    // tally's own fallback count would not do, as it leaves out regions without a source.
    EXPECT_EQ(classify_mapping_mode(tally.native, tally.total), c.expected);
  }
  EXPECT_THROW(classify_mapping_mode(nullptr), TypeError);
}

TEST(RegionImportReport, MappingReport) {
  Json empty = build();
  // With no regions the mode is fallback and its flag is set, but there is nothing to warn of. No
  // source was given, so that key stays absent.
  add_mapping_report(empty, Json::array());
  EXPECT_EQ(empty["zone_mapping_mode"], "fallback");
  EXPECT_EQ(empty["zone_mapping_native_regions"], 0);
  EXPECT_EQ(empty["zone_mapping_fallback_regions"], 0);
  EXPECT_EQ(empty["zone_mapping_fallback"], true);
  EXPECT_EQ(find_key(empty, "zone_mapping_source"), nullptr);
  EXPECT_EQ(empty["warnings"], Json::array());

  Json partial = build();
  add_mapping_report(partial, Json::parse(R"([{"mapping_source": "native"}, {"mapping_source": "native"},
                                     {"mapping_source": "fallback"}])"),
                     "exs24_zones");
  EXPECT_EQ(partial["zone_mapping_mode"], "partial");
  EXPECT_EQ(partial["zone_mapping_fallback"], true);
  EXPECT_EQ(partial["zone_mapping_source"], "exs24_zones");
  EXPECT_EQ(partial["warnings"],
            Json::array({"1 of 3 region(s) were mapped from file names / WAV metadata, not from the patch's own "
                         "zone data."}));
  Json counted = build();
  // The form that takes counts must give the same text as the list form, so a caller that tallied
  // its regions needs no list.
  add_mapping_report(counted, classify_mapping_mode(2, 3), 3, "exs24_zones");
  EXPECT_EQ(counted.dump(), partial.dump());

  Json native = build();
  // An empty source name does not overwrite or clear one that is already in the report.
  native["zone_mapping_source"] = "earlier";
  add_mapping_report(native, Json::parse(R"([{"mapping_source": "native"}])"), "");
  EXPECT_EQ(native["zone_mapping_fallback"], false);
  EXPECT_EQ(native["zone_mapping_source"], "earlier");
  EXPECT_EQ(native["warnings"], Json::array());

  // The two tallies count different things for regions without a mapping source.
  const Json unmapped = Json::parse("[{}, {}, {}]");
  Json both = build();
  // Three regions without a source give 3 - 0 = 3 fallback regions here, while the audio tally
  // waits for the word "fallback" and finds 0. The keys are separate, so the calls do not
  // overwrite each other's counts.
  add_mapping_report(both, unmapped);
  add_audio_state_report(both, unmapped);
  EXPECT_EQ(both["zone_mapping_fallback_regions"], 3);
  EXPECT_EQ(both["fallbackMappedRegions"], 0);
  EXPECT_EQ(both["nativeMappedRegions"], 0);

  Json bad = build();
  // Unlike the audio state report, which takes null as an empty list, the mapping report rejects
  // it.
  EXPECT_THROW(add_mapping_report(bad, nullptr), TypeError);
}

}  // namespace
}  // namespace qm::model
