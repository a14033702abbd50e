// Sample and layer names, SoundFont 2 name fields and expected sample names.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "model/sample_names.hpp"

namespace qm::model {
namespace {

// Builds the 20-byte form the names are compared in: "Grand Piano" is 11 letters and 9 NULs, and a
// name of exactly 20 letters has no NUL at all. A longer text would be cut without notice, so
// expected names must fit.
std::string field(std::string_view name) {
  std::string f(name);
  f.resize(20, '\0');
  return f;
}

TEST(MetadataNames, CleanName) {
  struct Case {
    Json value;
    Json fallback;
    std::string expected;
  };
  // Tab, slash, colon and byte 0x01 act as blanks, and runs of blanks shrink to one; byte 0x7f and
  // UTF-8 letters stay. The literals are split after \x01 and \x7f because the next letter is a
  // hex digit and would be read as part of the escape.
  const Case cases[] = {
      {nullptr, "Sample", "Sample"},
      {std::string(" a\tb\x01"
                   "c "),
       "Sample", "a b c"},
      {"a/b:c", "Sample", "a b c"},
      {"***", "Sample", "Sample"},
      {"", "", ""},
      {"  ", "X", "X"},
      {"Fl\xC3\xBCgel <1>", "Sample", "Fl\xC3\xBCgel 1"},
      {"a\x7f"
       "b",
       "Sample",
       "a\x7f"
       "b"},
      {42, "Sample", "42"},
      {"", " keep me ", "keep me"},  // an empty value cleans the fallback's text
      {"", " ** ", " ** "},          // nothing left: the fallback comes back unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(sf2_clean_name(c.value, c.fallback), c.expected) << c.value.dump();
}

TEST(MetadataNames, LayerDisplayName) {
  struct Case {
    Json label;
    const char* expected;
  };
  // A round-robin mark moves to the end with its digits as written, so "RR2 soft" gives
  // "soft_RR2". When the mark is all there is, "Sustain" stands in for the layer: "rr 07" gives
  // "Sustain_RR07".
  const Case cases[] = {{"", "Sustain"},
                        {nullptr, "Sustain"},
                        {"legato up RR2", "LegatoUp_RR2"},
                        {"Note Off", "Release"},
                        {"rr 07", "Sustain_RR07"},
                        {"RR2 soft", "soft_RR2"},
                        {"a//b", "a_b"},
                        {"legato_up", "legato_up"},
                        {" __x__ ", "x"},
                        {"Soft   Loud", "Soft Loud"},
                        {"back\\slash", "back_slash"},
                        {"RELEASE", "Release"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_layer_display_name(c.label), c.expected) << c.label.dump();
}

TEST(MetadataNames, NameBytes) {
  EXPECT_EQ(sf2_name_bytes("Grand Piano", "X"), field("Grand Piano"));
  // Letters outside ASCII are dropped, which leaves nothing here, so the fallback is used. "Café"
  // two lines down keeps its first three letters.
  EXPECT_EQ(sf2_name_bytes("\xC3\xA9\xC3\xA8", "X"), field("X"));
  // Without a limit argument the name stops at 19 letters, leaving a closing NUL in the field. The
  // limit of 20 below fills the field, and 24 gives a result longer than it.
  EXPECT_EQ(sf2_name_bytes(std::string(25, 'q'), "X"), field(std::string(19, 'q')));
  EXPECT_EQ(sf2_name_bytes("  Caf\xC3\xA9 ", "X"), field("Caf"));
  EXPECT_EQ(sf2_name_bytes(nullptr, "Preset"), field("Preset"));
  EXPECT_EQ(sf2_name_bytes(std::string(25, 'q'), "X", 20), std::string(20, 'q'));
  EXPECT_EQ(sf2_name_bytes(std::string(25, 'q'), "X", 24), std::string(24, 'q'));  // longer than the field
  // A NUL would end the name where it stands: it is a blank instead.
  EXPECT_EQ(sf2_name_bytes(std::string("Pad\0Soft", 8), "X"), field("Pad Soft"));
  // Leading NULs become blanks first and are then trimmed like other blanks; a name of nothing but
  // NULs falls back.
  EXPECT_EQ(sf2_name_bytes(std::string("\0\0Pad", 5), "X"), field("Pad"));
  EXPECT_EQ(sf2_name_bytes(std::string("\0", 1), "X"), field("X"));
}

TEST(MetadataNames, UniqueNameSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // An ending the counter must not push out: the number goes in front of it, as in "Kick1_RR2".
    // When the name does not end with it, as "Pad" with "_C4", the number goes last.
    std::string keep_tail;
    std::vector<std::string> expected;
  };
  // The counter takes room from the name, not from the limit: twenty letters "a" met again become
  // nineteen and a "1". Names are cleaned before they are compared, so "" and "***" both become
  // "Sample" and the second gets the number.
  const Case cases[] = {
      {"plain counter", {"Piano", "Piano", "Piano"}, "", {"Piano", "Piano1", "Piano2"}},
      {"counter before the tail", {"Kick_RR2", "Kick_RR2"}, "_RR2", {"Kick_RR2", "Kick1_RR2"}},
      {"tail without underscore", {"RR2", "RR2"}, "_RR2", {"RR2", "1_RR2"}},
      {"twenty letters",
       {std::string(20, 'a'), std::string(20, 'a')},
       "",
       {std::string(20, 'a'), std::string(19, 'a') + "1"}},
      {"tail not at the end", {"Pad", "Pad"}, "_C4", {"Pad", "Pad1"}},
      {"cleaned and ASCII", {"Fl\xC3\xBCte: a", "Fl\xC3\xBCte: a"}, "", {"Flte a", "Flte a1"}},
      {"empty name", {"", "***"}, "", {"Sample", "Sample1"}},
      {"counter past nine",
       {"X", "X", "X", "X", "X", "X", "X", "X", "X", "X", "X", "X"},
       "",
       {"X", "X1", "X2", "X3", "X4", "X5", "X6", "X7", "X8", "X9", "X10", "X11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set for each case, since the number given depends on the names already in it.
    UsedNames used;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string f = sf2_unique_name(c.names[i], used, 20, c.keep_tail);
      EXPECT_EQ(f, field(c.expected[i]));
      EXPECT_EQ(f.size(), 20u);
      // The set holds the plain name, without the NULs that pad the returned field.
      EXPECT_TRUE(used.count(c.expected[i]));
    }
  }
}

// The names given are a set of texts: each is given once, found whatever
// names lie beside it in the set's text (one name the start of another, the
// empty name, names met again after the set grew), and two sets are equal
// when they hold the same names in any order.
TEST(MetadataNames, UsedNamesHoldEachNameOnce) {
  UsedNames used;
  EXPECT_EQ(used.count("a"), 0u);
  struct Case {
    std::string name;
    bool added;
  };
  // Six of the ten rows add a name and four repeat one, which gives the size of 6 checked below.
  const std::vector<Case> cases = {{"ab", true}, {"a", true},   {"abc", true}, {"", true},   {"a", false},
                                   {"b", true},  {"ab", false}, {"", false},   {"ba", true}, {"abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(used.insert(c.name), c.added);
    EXPECT_EQ(used.count(c.name), 1u);
  }
  EXPECT_EQ(used.size(), 6u);
  EXPECT_EQ(used.count("abcd"), 0u);
  EXPECT_EQ(used.count("B"), 0u);
  // Past many rooms' worth, every name is still found once.
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(used.insert("n" + std::to_string(i)));
  // Each name is offered a second time, so no insert may succeed. ASSERT stops at the first that
  // does instead of reporting up to 5000 failures.
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(used.insert("n" + std::to_string(i))) << i;
  EXPECT_EQ(used.size(), 5006u);
  for (const Case& c : cases) EXPECT_EQ(used.count(c.name), 1u) << c.name;
  // The loop ended at "n4999", so this is the nearest name that was not added.
  EXPECT_EQ(used.count("n5000"), 0u);

  // The repeated "y" is dropped, leaving three names on both sides. The inner parentheses keep the
  // commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((UsedNames{"x", "y", ""}), (UsedNames{"", "y", "x", "y"}));
  // Equality needs more than equal sizes, and the next line shows that holding all of the other's
  // names is not enough either.
  EXPECT_FALSE((UsedNames{"x", "y"}) == (UsedNames{"x", "z"}));
  EXPECT_FALSE((UsedNames{"x"}) == (UsedNames{"x", "y"}));
  EXPECT_EQ((UsedNames{"b", "a"}).sorted(), (std::vector<std::string>{"a", "b"}));
  UsedNames other{"q"};
  other.swap(used);
  EXPECT_EQ(other.size(), 5006u);
  EXPECT_EQ(used, UsedNames{"q"});
}

TEST(MetadataNames, LiveLayerName) {
  struct Case {
    Json raw;
    const char* expected;
  };
  // No default name is put in here: null, "__" and 0 all give an empty text, while 7 gives "7".
  // Underscores inside a name stay, though a name made of them is empty.
  const Case cases[] = {
      {"  Soft / Loud  ", "Soft _ Loud"}, {"__", ""}, {nullptr, ""}, {"A  RR3", "A RR3"}, {"a__b", "a__b"},
      {"Legato Up", "Legato Up"},         {0, ""},    {7, "7"}};
  for (const auto& c : cases) EXPECT_EQ(clean_live_layer_name(c.raw), c.expected) << c.raw.dump();
}

// Each region is given its canonical source name through "sample".
TEST(MetadataNames, RegionSampleNames) {
  struct Case {
    const char* what;
    Json region;
    std::optional<std::string> side;
    std::vector<std::string> expected;  // successive names in one set
  };
  const Json grand = {{"sample", "Grand_Piano.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}};
  // A copy, so that the layer name added to it does not reach the cases that use grand.
  Json pedal = grand;
  pedal["layerName"] = "Soft Pedal Down";
  Json pad = {{"sample", "Strings.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}, {"layerName", "Pad: Soft"}};
  // Key, velocity, round robin and side keep their room; the source gets what is left.
  // "_Sustain_C4_v-100" takes 17 of 20, leaving "Gra". "_Soft Pedal Down_C4_v-100" would take 25,
  // so the layer is dropped and the source gets 11 letters. "Piano_Hall" cut to 6 letters is
  // "Piano_", and its last underscore goes. Key 128 is held to 127 (G9), -5 to 0 (C-1), and
  // velocity 200 to 127.
  const Case cases[] = {
      {"source prefix and counter",
       grand,
       std::nullopt,
       {"Gra_Sustain_C4_v-100", "Gra_Sustai1_C4_v-100", "Gra_Sustai2_C4_v-100"}},
      {"long layer dropped from tail", pedal, std::nullopt, {"Grand_Piano_C4_v-100", "Grand_Pian1_C4_v-100"}},
      {"tail of exactly 20",
       {{"sample", "Strings.wav"}, {"pitch_keycenter", 61}, {"lovel", 64}, {"seq_length", 4}, {"roundRobin", 2}},
       std::nullopt,
       {"Sustain_C#4_v-64_RR2"}},
      {"null hivel hides hiVel",
       {{"sample", "Strings.wav"},
        {"pitch_keycenter", 61},
        {"hivel", nullptr},
        {"hiVel", 90},
        {"seq_length", 4},
        {"roundRobin", 2}},
       "R",
       {"Stri_C#4_v-127_RR2_R"}},
      {"empty source",
       {{"sample", "C4.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}},
       std::nullopt,
       {"Sustain_C4_v-100"}},
      {"cleaned characters", pad, std::nullopt, {"S_Pad _Soft_C4_v-100"}},
      {"rootKey ignored, lovel used",
       {{"sample", "P.wav"}, {"rootKey", 70}, {"lovel", 1}},
       std::nullopt,
       {"P_Sustain_C4_v-1"}},
      {"clamped key and velocity",
       {{"sample", "P.wav"}, {"pitch_keycenter", 128}, {"hivel", 200}},
       std::nullopt,
       {"P_Sustain_G9_v-127"}},
      {"low key", {{"sample", "P.wav"}, {"pitch_keycenter", -5}}, std::nullopt, {"P_Sustain_C-1_v-127"}},
      {"cut ending in underscore",
       {{"sample", "Piano_Hall.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}, {"layerName", "Hard"}},
       std::nullopt,
       {"Piano_Hard_C4_v-100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsedNames used;
    // The calls share one set, so each expected name depends on those before it. The first
    // argument, "Any", leaves no trace in the names.
    for (const auto& e : c.expected) EXPECT_EQ(sf2_region_sample_name("Any", c.region, used, c.side), field(e));
  }
}

TEST(MetadataNames, ExpectedNamesBySide) {
  const Json grand = {{"sample", "Grand_Piano.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}};
  UsedNames used;
  auto pair = sf2_expected_region_names("Bank", grand, used, 2);
  ASSERT_EQ(pair.size(), 2u);
  // The side mark costs two more letters than the mono name, so the source shrinks from "Gra" to
  // "G".
  EXPECT_EQ(pair[0], (Sf2ExpectedName{"L", field("G_Sustain_C4_v-100_L")}));
  EXPECT_EQ(pair[1], (Sf2ExpectedName{"R", field("G_Sustain_C4_v-100_R")}));
  // The set outlives the change of bank name, so the same region now gets a number, and both sides
  // get the same one, which keeps the pair matched.
  pair = sf2_expected_region_names("Other bank", grand, used, 2);
  EXPECT_EQ(pair[0].field, field("G_Sustai1_C4_v-100_L"));
  EXPECT_EQ(pair[1].field, field("G_Sustai1_C4_v-100_R"));
  // Two channels give a left and a right name; 1, 0 and 4 each give one name without a side.
  for (std::int64_t channels : {1, 0, 4}) {
    UsedNames fresh;
    auto one = sf2_expected_region_names("Bank", grand, fresh, channels);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].side);
    EXPECT_EQ(one[0].field, field("Gra_Sustain_C4_v-100"));
  }
}

TEST(MetadataNames, PerInstrumentSoloNames) {
  Json a = {{"sample", "Grand_Piano.wav"}, {"pitch_keycenter", 60}, {"hivel", 100}, {"exportInstrumentIndex", 0}};
  Json b = a;
  b["exportInstrumentIndex"] = 1;
  // One set for the whole bank gives the names written; per_instrument below keeps a set for each
  // exportInstrumentIndex and gives the names a region would have if its instrument stood alone.
  UsedNames bank;
  std::map<std::string, std::string> solo;
  std::map<std::int64_t, UsedNames> per_instrument;
  const auto written_a = sf2_expected_region_names("P", a, bank, 1);
  sf2_note_solo_sample_names(solo, per_instrument, "P", a, written_a, 1);
  // For the first region the written name and the solo name are the same, and equal pairs are not
  // recorded.
  EXPECT_TRUE(solo.empty());
  const auto written_b = sf2_expected_region_names("P", b, bank, 1);
  EXPECT_EQ(written_b[0].field, field("Gra_Sustai1_C4_v-100"));
  sf2_note_solo_sample_names(solo, per_instrument, "P", b, written_b, 1);
  // Region b is numbered in the bank because a took the name first, but it is the first in its own
  // instrument. The map leads from the written name to the solo name.
  EXPECT_EQ(solo, (std::map<std::string, std::string>{{"Gra_Sustai1_C4_v-100", "Gra_Sustain_C4_v-100"}}));
  EXPECT_EQ(per_instrument[0], UsedNames{"Gra_Sustain_C4_v-100"});
  EXPECT_EQ(per_instrument[1], UsedNames{"Gra_Sustain_C4_v-100"});

  // Only as many pairs as the shorter list are compared; the set still grows.
  std::map<std::string, std::string> solo2;
  std::map<std::int64_t, UsedNames> per2;
  // One written name is set against the two that two channels give. The left pair is compared and
  // recorded, with the padding gone from the key; the right name has no partner but still enters
  // the set, so its size is 2.
  const std::vector<Sf2ExpectedName> one_written = {{"L", field("Other_L")}};
  sf2_note_solo_sample_names(solo2, per2, "P", a, one_written, 2);
  EXPECT_EQ(solo2, (std::map<std::string, std::string>{{"Other_L", "G_Sustain_C4_v-100_L"}}));
  EXPECT_EQ(per2[0].size(), 2u);
}

}  // namespace
}  // namespace qm::model
