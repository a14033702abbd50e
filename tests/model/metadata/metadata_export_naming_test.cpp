// Export source names, canonical stems, logic ids and sample file names.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/export_naming.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {
namespace {

// Checks how export names are derived from region JSON, from the source text up to the finished
// file name. Source stems come first, in three strengths of clean-up;
// build_canonical_export_sample_stem joins such a stem with layer, note, velocity and round robin.
// build_export_sample_filename then adds a four-character id computed from the region's identity
// text, and a counter when the name is already in the caller's UsedNames set. The tests compare
// against literal results, so a change in any of these rules shows up as a changed name.
Json sample(const char* s) { return Json{{"sample", s}}; }

// Raw cleans the base name, canonical also drops a trailing note, velocity and take number, and
// the articulation form drops round robin and articulation markers too.
TEST(MetadataSourceNames, ThreeStrengths) {
  struct Case {
    const char* sample;
    const char* raw;
    const char* canonical;
    const char* articulation;
  };
  // For Piano_C4_v-127_RR2_3 canonical removes just the take number 3, because RR2 shields the
  // note and velocity; the articulation form removes RR2 and so reaches Piano. A velocity of 128,
  // a velocity without a note and octave 10 are left standing. The backslash is no path separator
  // here, so it turns into an underscore. An empty result is legal and means that nothing but
  // markers was there.
  const Case cases[] = {
      {"Piano_C4_v127", "Piano_C4_v127", "Piano", "Piano"},
      {"Piano_C4_v-127_RR2_3", "Piano_C4_v-127_RR2_3", "Piano_C4_v-127_RR2", "Piano"},
      {"Piano C4 vel 064", "Piano_C4_vel_064", "Piano", "Piano"},
      {"Guitar_C4_v127_2_v100", "Guitar_C4_v127_2_v100", "Guitar", "Guitar"},
      {"Pad_C_-1", "Pad_C_-1", "Pad", "Pad"},
      {"A#2_v12_4", "A#2_v12_4", "", ""},
      {"C4.wav", "C4", "", ""},
      {".hidden.wav", "hidden", "hidden", "hidden"},
      {"Organ  II", "Organ_II", "Organ_II", "Organ_II"},
      {"x_rr 4", "x_rr_4", "x_rr_4", "x"},
      {"Horn_note_off", "Horn_note_off", "Horn_note_off", "Horn"},
      {"Release.wav", "Release", "Release", ""},
      {"-release", "-release", "release", ""},
      {"Violin_LegUp_D4_v-90.wav", "Violin_LegUp_D4_v-90", "Violin_LegUp", "Violin_LegUp"},
      {"/Users/x/Samples/Grand Piano C4 v127.wav", "Grand_Piano_C4_v127", "Grand_Piano", "Grand_Piano"},
      {"C:\\Samples\\Kick 01.wav", "C_Samples_Kick_01", "C_Samples_Kick_01", "C_Samples_Kick_01"},
      {"Piano-v0", "Piano-v0", "Piano-v0", "Piano-v0"},
      {"Pad_Db3_v128", "Pad_Db3_v128", "Pad_Db3_v128", "Pad_Db3_v128"},
      {"Pad_C10", "Pad_C10", "Pad_C10", "Pad_C10"},
      {"Piano_C4_v-127_RR2", "Piano_C4_v-127_RR2", "Piano_C4_v-127_RR2", "Piano"},
      {"Strings_D4_v90_rr3_Rel.wav", "Strings_D4_v90_rr3_Rel", "Strings_D4_v90_rr3_Rel", "Strings"},
      {"_rr2.wav", "rr2", "rr2", ""},  // nothing but a marker: no source name
      {"Lead/", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(raw_export_source_stem(sample(c.sample)), c.raw);
    EXPECT_EQ(canonical_export_source_stem(sample(c.sample)), c.canonical);
    EXPECT_EQ(canonical_articulation_export_source_stem(sample(c.sample)), c.articulation);
  }
}

// The stems are remembered per thread and name, the memo starting again once
// it holds a few thousand: a name asked again, past a restart, on another
// thread or with the token kept, has the stem it had the first time.
TEST(MetadataSourceNames, RememberedStemsStayTheStemsOfTheirNames) {
  const auto stems = [] {
    // 5000 different names are more than the memo holds, so the second pass meets entries that
    // have been dropped.
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i)
      out.push_back(canonical_export_source_stem(sample(("Flute" + std::to_string(i) + "-C#5-V64-K7Q2").c_str())));
    return out;
  };
  const std::vector<std::string> first = stems();
  // With the token kept, the note and velocity are not at the end of the name and therefore stay.
  EXPECT_EQ(first[0], "Flute0-C#5-V64-K7Q2");
  EXPECT_EQ(stems(), first);
  std::vector<std::string> elsewhere;
  // The join has to come before the comparison, since the thread writes to the captured vector.
  std::thread([&] { elsewhere = stems(); }).join();
  EXPECT_EQ(elsewhere, first);
  // Same name with token removal on, then off: the flag must be part of what the memo
  // distinguishes, or one call would get the other's stem.
  EXPECT_EQ(canonical_export_source_stem(sample("Flute0-C#5-V64-K7Q2"), "Region", true), "Flute0");
  EXPECT_EQ(canonical_export_source_stem(sample("Flute0-C#5-V64-K7Q2")), "Flute0-C#5-V64-K7Q2");
}

TEST(MetadataSourceNames, TokensCandidatesAndFallback) {
  const Json flute = sample("Flute-C#5-V64-K7Q2.wav");
  EXPECT_EQ(raw_export_source_stem(flute, "Region", true), "Flute-C#5-V64");
  EXPECT_EQ(canonical_export_source_stem(flute, "Region", true), "Flute");
  EXPECT_EQ(canonical_export_source_stem(flute), "Flute-C#5-V64-K7Q2");
  // The token goes only after a velocity and with exactly four characters: no velocity stands
  // before K7Q2 here, and K7Q2X below has five. Letter case does not matter.
  EXPECT_EQ(strip_random_name_token("Flute-K7Q2"), "Flute-K7Q2");
  EXPECT_EQ(strip_random_name_token("Flute-V64-K7Q2X"), "Flute-V64-K7Q2X");
  EXPECT_EQ(strip_random_name_token("flute-v7-ab1z"), "flute-v7");

  // An empty sample counts as not set, so all three functions hand back the given fallback, with
  // its number intact.
  for (auto fn : {&raw_export_source_stem, &canonical_export_source_stem, &canonical_articulation_export_source_stem})
    EXPECT_EQ(fn(Json{{"sample", ""}, {"pitch_keycenter", 60}}, "Region_7", false), "Region_7");
  EXPECT_EQ(raw_export_source_stem(Json{{"sample", 123}}), "123");
  // false counts as unset and the search moves on; filePath is then preferred to regionName.
  EXPECT_EQ(export_source_candidate(Json{{"sample", false}, {"filePath", "/a/b.wav"}, {"regionName", "R"}}),
            "/a/b.wav");
  EXPECT_EQ(export_source_candidate(Json{{"waveName", " "}}), " ");  // white space counts as set
  EXPECT_EQ(export_source_candidate(Json::object()), "Region");

  EXPECT_EQ(strip_retake_suffix("Bass_E1_v-100_3"), "Bass_E1_v-100");
  EXPECT_EQ(strip_retake_suffix("Piano_C4_v-127_RR2_3"), "Piano_C4_v-127_RR2");
  EXPECT_EQ(strip_retake_suffix("Piano_C4_v127"), "Piano_C4_v127");
  EXPECT_EQ(strip_retake_suffix("XC4_v1_2"), "XC4_v1_2");  // the note must start a token
  EXPECT_EQ(strip_source_articulation_and_rr("Horn-legatodown"), "Horn");
  EXPECT_EQ(strip_source_articulation_and_rr("Horn_rel"), "Horn");
  // A marker that forms the whole text stays here, although
  // canonical_articulation_export_source_stem gives an empty stem for the same word.
  EXPECT_EQ(strip_source_articulation_and_rr("Release"), "Release");

  struct Base {
    Json value;
    const char* base;
  };
  // The cut is made at the last dot, so "Soft Pad.sf2 zone 3" loses everything from .sf2 on.
  // Leading dots do not start an extension: .wav stays whole. A number is treated as its text, so
  // 12.5 loses ".5", and a path ending in a slash has an empty base name.
  const Base bases[] = {{"Soft Pad.sf2 zone 3", "Soft Pad"},
                        {".hidden.wav", ".hidden"},
                        {".wav", ".wav"},
                        {"Piano C4", "Piano C4"},
                        {"a/b/", ""},
                        {"..x.y", "..x"},
                        {"dir.d/file", "file"},
                        {12.5, "12"}};
  for (const auto& b : bases) EXPECT_EQ(naming_base_name(b.value), b.base) << b.value.dump();
}

// Parts are joined as source, instrument, layer, note, velocity and round robin, each included
// only if its option or region data calls for it.
TEST(MetadataStem, WorkedExamples) {
  struct Case {
    const char* what;
    Json region;
    ExportStemOptions options;
    const char* stem;
  };
  ExportStemOptions canon;
  canon.canonical_articulation = true;
  ExportStemOptions canon_index4 = canon;
  // The index is zero-based and enters the name through the fallback, as index + 1: 6 gives
  // Region_7 and 9 gives Region_10.
  canon_index4.index = 4;
  ExportStemOptions canon_keep_token = canon;
  canon_keep_token.remove_token_names = false;
  ExportStemOptions instrument;
  instrument.index = 2;
  instrument.add_instrument_name = true;
  instrument.instrument_name = "My Kit: 808?";
  ExportStemOptions index6;
  index6.index = 6;
  ExportStemOptions bare;
  bare.index = 9;
  // With all three parts off the stem is the source alone, which is how an empty source comes to
  // use the fallback.
  bare.add_layer_name = bare.add_root_key_name = bare.add_velocity = false;
  ExportStemOptions keep;
  keep.keep_original_name = true;
  ExportStemOptions no_layer;
  no_layer.add_layer_name = false;

  const Json grand = {{"sample", "/Users/x/Samples/Grand Piano C4 v127.wav"}, {"pitch_keycenter", 60}, {"hivel", 127}};
  Json grand_rr = grand;
  grand_rr["hivel"] = 100;
  grand_rr["seq_length"] = 3;
  grand_rr["roundRobinIndex"] = 2;
  // The sample name is itself an earlier export. Removing its articulation first rebuilds the same
  // name; without that step the parts pile up a second time.
  const Json exported = {{"sample", "/exports/Grand_Piano_Sustain_C4_v-127_RR2.wav"},
                         {"pitch_keycenter", 60},
                         {"hivel", 127},
                         {"seq_length", 3},
                         {"roundRobinIndex", 2}};
  // Release appears as the tag Rel with canonical articulation and as the layer name Release
  // without it.
  const Json strings = {
      {"sample", "/s/Strings_D4_v90_rr3_Rel.wav"}, {"trigger", "release"}, {"pitch_keycenter", 62}, {"hivel", 90}};
  // Spells the key hiVel, which is accepted like hivel.
  const Json flute = {{"sample", "Flute-C#5-V64-K7Q2.wav"}, {"pitch_keycenter", 73}, {"hiVel", 64}};
  const Json violin = {
      {"sample", "Violin_D4_v-90_LegUp.wav"}, {"type", "legato_up"}, {"pitch_keycenter", 62}, {"hivel", 90}};
  // LegUp before the note is not a trailing marker, so it stays in the source and the tag is added
  // again, giving LegUp_LegUp.
  Json violin2 = violin;
  violin2["sample"] = "Violin_LegUp_D4_v-90.wav";

  // A null pitch_keycenter gives C4 even though rootKey is 70, but an absent one lets rootKey
  // decide: 70 is A#4. A null hivel passes on to capture_velocity; text gives 127 and -4 is raised
  // to 0. Blanks and slashes in a layer name turn into one underscore each, so "Soft / Hard" has
  // three in a row. An imported region uses its own base name and skips all the other parts.
  const Case cases[] = {
      {"defaults", grand, {}, "Grand_Piano_Sustain_C4_v-127"},
      {"round robin", grand_rr, canon_index4, "Grand_Piano_Sustain_C4_v-100_RR2"},
      {"re-export keeps its name", exported, canon, "Grand_Piano_Sustain_C4_v-127_RR2"},
      {"re-export without articulation", exported, {}, "Grand_Piano_Sustain_C4_v-127_RR2_Sustain_C4_v-127_RR2"},
      {"release tag", strings, canon, "Strings_Rel_D4_v-90"},
      {"release by default", strings, {}, "Strings_D4_v90_rr3_Rel_Release_D4_v-90"},
      {"token removed", flute, canon, "Flute_Sustain_C#5_v-64"},
      {"token kept", flute, canon_keep_token, "Flute-C#5-V64-K7Q2_Sustain_C#5_v-64"},
      {"instrument name",
       {{"sample", "kick 01.aif"}, {"layerName", "Hard Hits"}, {"pitch_keycenter", 36}, {"captureVelocity", 110}},
       instrument,
       "kick_01_My_Kit_808_Hard_Hits_C2_v-110"},
      {"fallback as source", {{"pitch_keycenter", 48}}, index6, "Region_7_Sustain_C3_v-127"},
      {"fallback when empty", sample("C4.wav"), bare, "Region_10"},
      {"kept name", sample("/a/Piano-C4-V127-AB12.wav"), keep, "Piano-C4-V127"},
      {"imported",
       {{"imported", true}, {"regionName", "  Soft Pad.sf2 zone 3 "}, {"sample", "/x/y.wav"}},
       canon,
       "Soft Pad"},
      {"legato tag", violin, canon, "Violin_LegUp_D4_v-90"},
      {"marker before note stays", violin2, canon, "Violin_LegUp_LegUp_D4_v-90"},
      {"empty source",
       {{"sample", "Release.wav"}, {"trigger", "release"}, {"pitch_keycenter", 60}, {"hivel", 127}},
       canon,
       "Rel_C4_v-127"},
      {"capture velocity",
       {{"sample", "Bass_E1_v-100_3.wav"}, {"pitch_keycenter", 28}, {"hivel", nullptr}, {"capture_velocity", 80}},
       {},
       "Bass_Sustain_E1_v-80"},
      {"low note", {{"sample", "x.wav"}, {"pitch_keycenter", 1}, {"hivel", 5}}, no_layer, "x_C#-1_v-5"},
      {"only the round robin", {{"sample", "C4.wav"}, {"seq_length", 2}, {"rr", 3}}, bare, "_RR3"},
      {"null key gives C4",
       {{"sample", "x.wav"}, {"pitch_keycenter", nullptr}, {"rootKey", 70}},
       no_layer,
       "x_C4_v-127"},
      {"rootKey when no pitch_keycenter", {{"sample", "x.wav"}, {"rootKey", 70}}, no_layer, "x_A#4_v-127"},
      {"velocity text", {{"sample", "x.wav"}, {"hivel", "abc"}}, no_layer, "x_C4_v-127"},
      {"negative velocity", {{"sample", "x.wav"}, {"hivel", -4}}, no_layer, "x_C4_v-0"},
      {"layer white space only", {{"sample", "x.wav"}, {"layerName", "Soft / Hard"}}, {}, "x_Soft___Hard_C4_v-127"},
      {"release layer without tag", {{"sample", "x.wav"}, {"trigger", "release"}}, {}, "x_Release_C4_v-127"},
      {"imported folder name", {{"imported", true}, {"regionName", "Lead/"}}, index6, "Region_7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_canonical_export_sample_stem(c.region, c.options), c.stem);
  }
  // Infinity cannot become a key number and raises an error, unlike null or text, which fall back.
  EXPECT_THROW(build_canonical_export_sample_stem(Json{{"pitch_keycenter", std::numeric_limits<double>::infinity()}}),
               OverflowError);
}

TEST(MetadataLogicId, PathNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Follows the POSIX rules: exactly two leading slashes are kept while three shrink to one, ".."
  // cannot climb above the root but is kept at the front of a relative path, and an empty path
  // becomes ".".
  const Case cases[] = {
      {"a/./b//c/", "a/b/c"}, {"/x/../y", "/y"},          {"/..", "/"}, {"../x", "../x"}, {"//x", "//x"},
      {"///x", "/x"},         {"Piano.WAV", "Piano.WAV"}, {"", "."},    {"a/..", "."},    {"../../a/../b", "../../b"},
      {"/a/b/../../..", "/"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_posix_path(c.in), c.out) << c.in;
  // An empty absolute_path is passed over in favour of sample, which is then normalised.
  EXPECT_EQ(logic_id_source_identity(Json{{"absolute_path", ""}, {"sample", "s/./x.wav"}}), "s/x.wav");
  // With no usable path the identity is empty, not the "." that normalising an empty path would
  // give.
  EXPECT_EQ(logic_id_source_identity(Json{{"filePath", 0}}), "");
}

// The identity text and the ids below were computed once with the original
// canonical serialisation and SHA-256.
TEST(MetadataLogicId, WorkedExampleAndGoldenIds) {
  // The path contains "./" and a double slash on purpose; FileNamesAndClashes uses the tidy path
  // and must arrive at the same id.
  const Json region = {{"sample", "Samples/Grand Piano C4 v100.wav"},
                       {"absolute_path", "/data/Projects/Demo/./Samples//Grand Piano C4 v100.wav"},
                       {"pitch_keycenter", 60},
                       {"lokey", 58},
                       {"hikey", 61},
                       {"lovel", 1},
                       {"hivel", 100},
                       {"layerIndex", 0},
                       {"layerName", "Sustain"},
                       {"loop_start", 1000},
                       {"loop_end", 48000.0},
                       {"tune", 12}};
  const std::string identity = export_region_logical_identity(region);
  // Compact JSON with sorted keys, where each missing identity key is written as null. Order,
  // spacing and number format all enter the hash, so any difference here changes ids.
  EXPECT_EQ(
      identity,
      R"({"__source":"/data/Projects/Demo/Samples/Grand Piano C4 v100.wav","articulation":null,"end":null,"hikey":61,"hivel":100,"layerIndex":0,"layerName":"Sustain","legatoDirection":null,"lokey":58,"loop_end":48000.0,"loop_start":1000,"lovel":1,"pitch_keycenter":60,"roundRobin":null,"roundRobinIndex":null,"round_robin":null,"sampleEnd":null,"sampleStart":null,"seq_length":null,"seq_position":null,"start":null,"trigger":null,"trimEnd":null,"trimStart":null,"type":null})");
  EXPECT_EQ(identity.size(), 465u);
  EXPECT_EQ(export_region_logic_id(region), "PBL5");

  Json changed = region;
  // These keys do not belong to the identity, so editing them keeps the sample's file name stable.
  for (const char* key : {"tune", "volume", "pan", "loop_mode"}) changed[key] = "other";
  EXPECT_EQ(export_region_logic_id(changed), "PBL5");
  // 48000 and 48000.0 are equal numbers but different text, hence another id: the number type must
  // survive loading and saving.
  changed["loop_end"] = 48000;
  EXPECT_EQ(export_region_logic_id(changed), "EJ70");

  const Json odd = {{"layerName", "Fl\xC3\xBCgel"},
                    {"sample", "x.wav"},
                    {"hivel", 1e-05},
                    {"lokey", 1.5e16},
                    {"start", -0.0},
                    {"trigger", "a\"b\\c\n\t\x01\x7f\xF0\x9F\x98\x80"}};
  EXPECT_EQ(
      export_region_logical_identity(odd),
      R"({"__source":"x.wav","articulation":null,"end":null,"hikey":null,"hivel":1e-05,"layerIndex":null,"layerName":"Fl\u00fcgel","legatoDirection":null,"lokey":1.5e+16,"loop_end":null,"loop_start":null,"lovel":null,"pitch_keycenter":null,"roundRobin":null,"roundRobinIndex":null,"round_robin":null,"sampleEnd":null,"sampleStart":null,"seq_length":null,"seq_position":null,"start":-0.0,"trigger":"a\"b\\c\n\t\u0001\u007f\ud83d\ude00","trimEnd":null,"trimStart":null,"type":null})");
  EXPECT_EQ(export_region_logic_id(odd), "Z8LD");

  // Absent and null identity keys are the same identity.
  Json all_null = Json::object();
  for (const char* key : {"layerIndex", "layerName", "hivel", "trigger", "legatoDirection"}) all_null[key] = nullptr;
  EXPECT_EQ(export_region_logic_id(all_null), export_region_logic_id(Json::object()));
  EXPECT_EQ(export_region_logic_id(Json::object()), "CMDB");
  // The number 60 and the text "60" stay distinct because the quotes are part of the identity.
  EXPECT_NE(export_region_logical_identity(Json{{"lokey", 60}}), export_region_logical_identity(Json{{"lokey", "60"}}));
}

TEST(MetadataLogicId, BaseThirtySix) {
  struct Case {
    std::uint64_t prefix;
    const char* id;
  };
  // The prefix is taken modulo 36^4 = 1679616 and written as four digits, padded with zeros: 42 =
  // 1 * 36 + 6 gives 0016, 1679615 gives ZZZZ, and 1679616 wraps to 0000. The largest 64-bit value
  // needs unsigned arithmetic.
  const Case cases[] = {{42, "0016"}, {1679616, "0000"}, {1679615, "ZZZZ"}, {0xFFFFFFFFFFFFFFFFull, "SGSF"},
                        {0, "0000"},  {35, "000Z"}};
  for (const auto& c : cases) EXPECT_EQ(logic_id_from_digest_prefix(c.prefix), c.id) << c.prefix;
}

TEST(MetadataLogicId, FileNamesAndClashes) {
  // A region whose id is known: the worked example above.
  const Json region = {{"absolute_path", "/data/Projects/Demo/Samples/Grand Piano C4 v100.wav"},
                       {"pitch_keycenter", 60},
                       {"lokey", 58},
                       {"hikey", 61},
                       {"lovel", 1},
                       {"hivel", 100},
                       {"layerIndex", 0},
                       {"layerName", "Sustain"},
                       {"loop_start", 1000},
                       {"loop_end", 48000.0}};
  ASSERT_EQ(export_region_logic_id(region), "PBL5");
  UsedNames used;
  EXPECT_EQ(build_export_sample_filename("Grand_Piano_Sustain_C4_v-100", region, used),
            "Grand_Piano_Sustain_C4_v-100-PBL5.wav");
  // The set stores the complete name in lower case, extension included, because names that differ
  // in case alone clash on some file systems.
  EXPECT_EQ(used, UsedNames{"grand_piano_sustain_c4_v-100-pbl5.wav"});
  // The counter starts at 2 and follows the id, so the id stays readable.
  EXPECT_EQ(build_export_sample_filename("Grand_Piano_Sustain_C4_v-100", region, used),
            "Grand_Piano_Sustain_C4_v-100-PBL5_2.wav");
  // Differs from the earlier names in case alone; the plain form and _2 are both taken, which
  // leaves _3. The returned name keeps the caller's capitals.
  EXPECT_EQ(build_export_sample_filename("GRAND_piano_Sustain_C4_v-100", region, used),
            "GRAND_piano_Sustain_C4_v-100-PBL5_3.wav");
  // Another extension makes another file name, so no counter is needed.
  EXPECT_EQ(build_export_sample_filename("Grand_Piano_Sustain_C4_v-100", region, used, ".aif"),
            "Grand_Piano_Sustain_C4_v-100-PBL5.aif");

  UsedNames plain;
  // With the id switched off the region is not consulted, so a value that is no object is
  // accepted.
  const Json not_an_object = "ignored";
  for (const char* expected : {"Grand_Piano_Sustain_C4_v-100.wav", "Grand_Piano_Sustain_C4_v-100_2.wav"})
    EXPECT_EQ(build_export_sample_filename("Grand_Piano_Sustain_C4_v-100", not_an_object, plain, ".wav", false),
              expected);
  EXPECT_EQ(build_export_sample_filename("GRAND_piano_Sustain_C4_v-100", not_an_object, plain, ".wav", false),
            "GRAND_piano_Sustain_C4_v-100_3.wav");
  // The counter counts past names already taken by other stems.
  plain.insert("x_2.wav");
  EXPECT_EQ(build_export_sample_filename("X", nullptr, plain, ".wav", false), "X.wav");
  // X.wav is taken by the previous call and _2 by the inserted entry, so the count goes on to 3.
  EXPECT_EQ(build_export_sample_filename("X", nullptr, plain, ".wav", false), "X_3.wav");
  // Unicode lower-casing decides clashes.
  UsedNames uni;
  EXPECT_EQ(build_export_sample_filename("\xC3\x89t\xC3\xA9", nullptr, uni, ".wav", false), "\xC3\x89t\xC3\xA9.wav");
  // Lower-casing ASCII letters alone would leave the two accented capitals distinct from their
  // small forms and miss this clash.
  EXPECT_EQ(build_export_sample_filename("\xC3\xA9T\xC3\xA9", nullptr, uni, ".wav", false), "\xC3\xA9T\xC3\xA9_2.wav");
}

TEST(MetadataLogicId, DisplayNames) {
  const Json region = {{"sample", "/Users/x/Samples/Grand Piano C4 v127.wav"}, {"pitch_keycenter", 60}, {"hivel", 127}};
  // The first argument does not show in the result as long as the region supplies a name; the
  // third is appended after an underscore, and an empty one adds nothing, not even the underscore.
  EXPECT_EQ(build_region_display_name("A", region, "L"), "Grand_Piano_Sustain_C4_v-127_L");
  EXPECT_EQ(build_region_display_name("B", region), "Grand_Piano_Sustain_C4_v-127");
  EXPECT_EQ(build_region_display_name("C", region, ""), "Grand_Piano_Sustain_C4_v-127");
}

}  // namespace
}  // namespace qm::model
