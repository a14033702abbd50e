/*
 * Checks the fixed rules behind SFZ drum export: which capabilities a profile can carry, which
 * file names and characters are barred, which category a drum name falls in, and how errors and
 * audio access report themselves. The policy tests build on one another: caller entries are first
 * merged over the default, and the merged record then decides an outcome. The last test flips a
 * shared switch and has to put it back.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/sfz/drum_vocab.hpp"

namespace qm::formats::sfz {
namespace {

TEST(SfzCapabilityPolicy, CallerEntriesLaidOverTheDefault) {
  struct Case {
    Json given;
    Json want;
  };
  const Case cases[] = {
      {nullptr, {{"reverse", "REJECT"}, {"release_key", "REJECT"}}},
      {Json::object(), {{"reverse", "REJECT"}, {"release_key", "REJECT"}}},
      {{{"reverse", "RENDER"}}, {{"reverse", "RENDER"}, {"release_key", "REJECT"}}},
      {{{"release_key", "APPROXIMATE"}}, {{"reverse", "REJECT"}, {"release_key", "APPROXIMATE"}}},
      {{{"release_key", "WARN_AND_OMIT"}, {"extra", 1}},
       {{"reverse", "REJECT"}, {"release_key", "WARN_AND_OMIT"}, {"extra", 1}}},
  };
  for (const auto& c : cases) {
    Json given = c.given;
    // Comparing dumped text also checks key order: reverse stands before release_key, which an
    // object with sorted keys would turn round.
    EXPECT_EQ(capability_policy_in_force(given).dump(), c.want.dump()) << c.given.dump();
    EXPECT_EQ(given, c.given) << "the caller's record is not changed";
  }
  // The default itself never changes through a result.
  Json merged = capability_policy_in_force({{"reverse", "RENDER"}});
  merged["release_key"] = "WARN_AND_OMIT";
  EXPECT_EQ(default_capability_policy().dump(), R"({"reverse":"REJECT","release_key":"REJECT"})");
  EXPECT_THROW(capability_policy_in_force(Json::array({"reverse"})), TypeError);
}

TEST(SfzCapabilityPolicy, OutcomeTable) {
  struct Case {
    std::string_view capability, profile;
    Json policy;
    std::string_view status;
  };
  // Version 2 preserves a capability whatever the policy says. Under the portable profile
  // release_key can be approximated, reverse can be rendered, and both can be omitted with a
  // warning; the other values listed, even the number 1 or a lower-case word, end as an
  // unsupported error.
  const Case cases[] = {
      {"release_key", SFZ_V2, "REJECT", STATUS_PRESERVED},
      {"release_key", SFZ_V2, "RENDER", STATUS_PRESERVED},
      {"release_key", SFZ_V1_PORTABLE, "APPROXIMATE", STATUS_APPROXIMATED},
      {"release_key", SFZ_V1_PORTABLE, "WARN_AND_OMIT", STATUS_OMITTED_WITH_WARNING},
      {"release_key", SFZ_V1_PORTABLE, "REJECT", STATUS_UNSUPPORTED_ERROR},
      {"release_key", SFZ_V1_PORTABLE, "RENDER", STATUS_UNSUPPORTED_ERROR},
      {"release_key", SFZ_V1_PORTABLE, "PRESERVE", STATUS_UNSUPPORTED_ERROR},
      {"release_key", SFZ_V1_PORTABLE, "approximate", STATUS_UNSUPPORTED_ERROR},
      {"reverse", SFZ_V2, "REJECT", STATUS_PRESERVED},
      {"reverse", SFZ_V1_PORTABLE, "RENDER", STATUS_RENDERED},
      {"reverse", SFZ_V1_PORTABLE, "WARN_AND_OMIT", STATUS_OMITTED_WITH_WARNING},
      {"reverse", SFZ_V1_PORTABLE, "REJECT", STATUS_UNSUPPORTED_ERROR},
      {"reverse", SFZ_V1_PORTABLE, "PRESERVE", STATUS_UNSUPPORTED_ERROR},
      {"reverse", SFZ_V1_PORTABLE, "APPROXIMATE", STATUS_UNSUPPORTED_ERROR},
      {"reverse", SFZ_V1_PORTABLE, 1, STATUS_UNSUPPORTED_ERROR},
      // Only the exact upper-case profile text is the version 2 profile.
      {"reverse", "sfz_v2", "REJECT", STATUS_UNSUPPORTED_ERROR},
  };
  for (const auto& c : cases) {
    // The merge leaves the other capability at REJECT, so reading the wrong key would fail the
    // rows that expect rendering or omission.
    const Json policy = capability_policy_in_force({{std::string(c.capability), c.policy}});
    EXPECT_EQ(capability_outcome(c.capability, c.profile, policy).status, c.status)
        << c.capability << " " << c.profile << " " << c.policy.dump();
  }
  // An unknown capability throws even under the profile that preserves the known ones.
  EXPECT_THROW(capability_outcome("loop", SFZ_V2, default_capability_policy()), ValueError);
}

TEST(SfzVocabulary, ReservedNamesAreExactlyTheDeviceNames) {
  const auto& names = reserved_windows_names();
  // 22 is con, prn, aux and nul plus com1 to com9 and lpt1 to lpt9.
  EXPECT_EQ(names.size(), 22u);
  for (const char* n : {"con", "prn", "aux", "nul", "com1", "com9", "lpt1", "lpt9"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // The search is exact and the table is lower case, so COM1 is found only after folding its case.
  for (const char* n : {"com0", "lpt0", "lpt10", "con1", "COM1"})
    EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
}

TEST(SfzVocabulary, IllegalNameCharacters) {
  for (char32_t cp : {U'<', U'>', U':', U'"', U'/', U'\\', U'|', U'?', U'*', char32_t{0}, char32_t{0x1f}, U'\t'})
    EXPECT_TRUE(is_illegal_name_char(cp)) << static_cast<unsigned>(cp);
  // One character is judged without its position, so a blank or dot passes here even if it would
  // end a name.
  for (char32_t cp : {U' ', U'.', U'_', U'\'', char32_t{0x7f}, char32_t{0x85}, U'a'})
    EXPECT_FALSE(is_illegal_name_char(cp)) << static_cast<unsigned>(cp);
}

TEST(SfzVocabulary, KeywordTableOrderDecidesOverlaps) {
  // No keyword holds one of an earlier category, so each finds its own;
  // a name holding keywords of two categories goes to the earlier one.
  for (const auto& entry : category_keywords()) {
    for (const auto& keyword : entry.keywords) {
      EXPECT_EQ(category_for_assignment({{"name", std::string(keyword)}}), entry.category) << keyword;
    }
  }
  // An empty table would let the loop above pass without checking anything.
  ASSERT_EQ(category_keywords().size(), 5u);
  // Table order decides, not word order: crash comes first in the name, yet Snare wins.
  EXPECT_EQ(category_for_assignment({{"name", "crash snare"}}), "Snare");
}

TEST(SfzVocabulary, ExportErrorKeepsItsLists) {
  const SfzExportError bare("failed");
  EXPECT_STREQ(bare.what(), "failed");
  EXPECT_TRUE(bare.errors().empty());
  EXPECT_TRUE(bare.warnings().empty());
  try {
    throw SfzExportError("Export blocked", {"e1", "e2"}, {"w1"});
  } catch (const Error& e) {
    // Catching by base reference keeps the derived object whole; the cast throws if the type is
    // another one.
    const auto& x = dynamic_cast<const SfzExportError&>(e);
    EXPECT_EQ(x.errors(), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(x.warnings(), (std::vector<std::string>{"w1"}));
  }
}

TEST(SfzVocabulary, AudioFileAccessSeam) {
  EXPECT_TRUE(audio_file_access_available());  // libsndfile is linked
  testing::force_audio_file_access_unavailable(true);
  EXPECT_FALSE(audio_file_access_available());
  // The override outlives the call, so leaving it on would reach later tests in the same process.
  testing::force_audio_file_access_unavailable(false);
  EXPECT_TRUE(audio_file_access_available());
}

}  // namespace
}  // namespace qm::formats::sfz
