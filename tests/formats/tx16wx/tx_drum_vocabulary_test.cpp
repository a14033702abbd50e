/*
 * Checks the tables and conversions behind TX16Wx drum programs: cleaning names, family prefixes,
 * WAV stems, velocities, matrix rows and columns, and the reader's family and envelope tables. The
 * cases are input and output pairs, many with Json inputs so that null, numbers and text of the
 * wrong kind can be passed as they occur in project data. Two outcomes for unusable input are kept
 * apart throughout: some functions answer null, which callers can test for, and others throw
 * ValueError.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::tx16wx {
namespace {

TEST(TxDrumNames, SanitizeTable) {
  struct Case {
    Json name;
    std::string want;
  };
  // Falsy values (null, "", false, 0) take the fallback name, while 42 is spelled out. A run of
  // forbidden characters becomes one underscore, but an underscore already there is not merged
  // with it: "a<>:b" gives "a_b" and "a_<b" gives "a__b". Tabs and newlines count as forbidden,
  // whereas runs of spaces shrink to one. Dots and underscores are trimmed at the ends only.
  const Case cases[] = {
      {nullptr, "Unnamed"},
      {"", "Unnamed"},
      {"...", "Unnamed"},
      {false, "Unnamed"},
      {0, "Unnamed"},
      {"Kick<1>", "Kick_1"},
      {"a<>:b", "a_b"},
      {"a_<b", "a__b"},
      {"  Snare   Top  ", "Snare Top"},
      {"Tom\tLow", "Tom_Low"},
      {"Tom\nLow", "Tom_Low"},
      {"a..b", "a..b"},
      {"CON", "CON"},
      {42, "42"},
      {"x\x7f"
       "y",
       "x\x7f"
       "y"},
      {"_.Kick._", "Kick"},
      {"Hi\xe2\x80\x83Hat", "Hi Hat"},  // an em space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tx_name(c.name), c.want) << value_repr(c.name);
  // The second argument replaces "Unnamed" as the fallback, and may itself be empty.
  EXPECT_EQ(sanitize_tx_name("...", ""), "");
  // No length limit applies at this stage; 300 characters come back unchanged.
  const std::string long_name(300, 'k');
  EXPECT_EQ(sanitize_tx_name(long_name), long_name);
}

TEST(TxDrumNames, FamilyPrefixTable) {
  struct Case {
    Json name;
    Json family;
    std::string want;
  };
  // Existing prefixes are peeled off repeatedly before the new one goes on, so "B_S_H_Kick"
  // becomes "B_Kick" and not "B_S_H_Kick". Matching is case-sensitive, which leaves "b_kick"
  // whole. "B_" with family S gives "S_B": the name is cleaned first, which drops the trailing
  // underscore, and a bare "B" is no longer a prefix.
  const Case cases[] = {
      {"Kick", "B", "B_Kick"},       {"B_Kick", "B", "B_Kick"},  {"S_Kick", "B", "B_Kick"},
      {"B_S_H_Kick", "B", "B_Kick"}, {"B__Kick", "B", "B_Kick"}, {"b_kick", "B", "B_b_kick"},
      {"", "X", "X_Unnamed"},        {"B_", "S", "S_B"},         {"Tom<Hi>", "T", "T_Tom_Hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_tx_drum_family_prefix(c.name, c.family), c.want) << value_repr(c.name);
  const std::pair<Json, std::string> bad[] = {
      {"b", "Unknown drum family: 'b'"}, {"BS", "Unknown drum family: 'BS'"}, {nullptr, "Unknown drum family: None"}};
  for (const auto& [family, message] : bad) {
    try {
      apply_tx_drum_family_prefix("Kick", family);
      // Reached only when nothing is thrown; an exception of another type escapes the catch and
      // fails the test as well.
      ADD_FAILURE() << "no error for " << value_repr(family);
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(TxDrumNames, IconsTokensAndStems) {
  // Surrounding spaces are forgiven but case is not: "Snare" below finds no family.
  EXPECT_EQ(drum_family_for_icon(" snare "), "S");
  for (const Json& id : {Json("not-assigned"), Json("Snare"), Json("bogus"), Json(nullptr)})
    EXPECT_TRUE(drum_family_for_icon(id).is_null()) << value_repr(id);
  EXPECT_EQ(drum_wav_family_token("toms"), "TOM");
  EXPECT_TRUE(drum_wav_family_token("not-assigned").is_null());

  // The slash with the spaces around it collapses to one underscore, whereas the space in "Snare
  // Top" simply disappears.
  EXPECT_EQ(drum_wav_instrument_token("  Kick / Sub  "), "Kick_Sub");
  EXPECT_EQ(drum_wav_instrument_token("Snare Top"), "SnareTop");
  EXPECT_EQ(drum_wav_instrument_token("..."), "");
  EXPECT_EQ(drum_wav_instrument_token(nullptr), "");

  EXPECT_EQ(build_drum_wav_stem("BD", "Kick 1", 127, 1), "BD_Kick1_V127_RR1");
  EXPECT_EQ(build_drum_wav_stem("SD", "Snare Top", 64, 2), "SD_SnareTop_V64_RR2");
  EXPECT_EQ(build_drum_wav_stem("SD", "Snare", 0, 1), "SD_Snare_V0_RR1");
  // Velocity is cut, not rounded (64.9 gives V64), and a numeric string is accepted for the round
  // robin.
  EXPECT_EQ(build_drum_wav_stem("SD", "Snare", 64.9, "2"), "SD_Snare_V64_RR2");
  // A missing family, an instrument with no usable characters or a null velocity means that no
  // stem can be built, and the answer is null. Text that is not a number, or a null round robin,
  // throws instead.
  EXPECT_TRUE(build_drum_wav_stem(nullptr, "Kick", 127, 1).is_null());
  EXPECT_TRUE(build_drum_wav_stem("", "Kick", 127, 1).is_null());
  EXPECT_TRUE(build_drum_wav_stem("BD", "???", 127, 1).is_null());
  EXPECT_TRUE(build_drum_wav_stem("BD", "Kick", nullptr, 1).is_null());
  EXPECT_THROW(build_drum_wav_stem("BD", "Kick", "loud", 1), ValueError);
  EXPECT_THROW(build_drum_wav_stem("BD", "Kick", 100, nullptr), ValueError);
}

TEST(TxDrumValues, CaptureVelocity) {
  EXPECT_EQ(region_capture_velocity({{"captureVelocity", "100"}, {"hivel", 127}}), 100);
  // A key whose value does not convert is passed over rather than ending the search, so "loud"
  // gives way to the next spelling, 90.
  EXPECT_EQ(region_capture_velocity({{"captureVelocity", "loud"}, {"capture_velocity", 90}}), 90);
  EXPECT_EQ(region_capture_velocity({{"hivel", "x"}, {"hiVel", 80}}), 80);
  EXPECT_EQ(region_capture_velocity({{"captureVelocity", 100.7}}), 100);
  // Nothing is clamped to the MIDI range here; 300 passes through, and a caller that needs 127 at
  // most must limit it.
  EXPECT_EQ(region_capture_velocity({{"hivel", 300}}), 300);
  EXPECT_TRUE(region_capture_velocity(Json::object()).is_null());
  EXPECT_TRUE(region_capture_velocity(nullptr).is_null());
}

// The conversions of drum-kit project data are the SFZ kit's functions.
TEST(TxDrumValues, AsIntAndAsFloatAreTheSharedRules) {
  using IntFn = Json (*)(const Json&, const Json&);
  // The casts choose one overload, and equal pointers mean one and the same function: a change to
  // the SFZ conversion changes this one too.
  EXPECT_EQ(static_cast<IntFn>(&as_int), static_cast<IntFn>(&sfz::as_int));
  EXPECT_EQ(static_cast<IntFn>(&as_float), static_cast<IntFn>(&sfz::as_float));
  EXPECT_EQ(as_int(" 42 "), 42);
  EXPECT_EQ(as_int("1_000"), 1000);
  EXPECT_TRUE(as_int("4.2").is_null());
  // Floats are cut towards zero, so -4.9 gives -4 and not -5, while the text "4.2" is refused with
  // null.
  EXPECT_EQ(as_int(-4.9), -4);
  EXPECT_EQ(as_int("", 7), 7);
  EXPECT_THROW(as_int(std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(as_int(-std::numeric_limits<double>::infinity()), model::OverflowError);
  EXPECT_EQ(as_float(""), 0.0);
  EXPECT_EQ(as_float("1e3"), 1000.0);
  EXPECT_TRUE(as_float(1).is_number_float());
}

TEST(TxMatrixValues, RowsColumnsAndNoteNames) {
  // A row is the velocity minus one, after cutting fractions: 64.9 becomes 64, then 63. Velocity 0
  // gives -1, so there is no clamp at the lower end.
  const std::pair<Json, std::int64_t> to_row[] = {{1, 0}, {64, 63}, {127, 126}, {0, -1}, {"64", 63}, {64.9, 63}};
  for (const auto& [v, want] : to_row) EXPECT_EQ(to_tx_matrix_velocity_boundary(v), want) << value_repr(v);
  EXPECT_EQ(from_tx_matrix_velocity_boundary(0), 1);
  EXPECT_EQ(from_tx_matrix_velocity_boundary(126), 127);
  for (const Json& bad : {Json(nullptr), Json("loud"), Json("1.5"), Json::array()}) {
    EXPECT_THROW(to_tx_matrix_velocity_boundary(bad), ValueError) << value_repr(bad);
    EXPECT_THROW(from_tx_matrix_velocity_boundary(bad), ValueError) << value_repr(bad);
    EXPECT_THROW(tx_matrix_column_boundaries(bad), ValueError) << value_repr(bad);
    EXPECT_THROW(note_name(bad), ValueError) << value_repr(bad);
  }
  // Going back adds one, which would overflow a signed 64-bit integer at its maximum; an error is
  // expected instead.
  EXPECT_THROW(from_tx_matrix_velocity_boundary(std::numeric_limits<std::int64_t>::max()), ValueError);

  using V = std::vector<std::int64_t>;
  // n columns have n - 1 inner boundaries, each round(128 * k / n) - 1. For n = 3, 42.67 rounds to
  // 43 and gives 42, and 85.33 rounds to 85 and gives 84. With 0 or 1 columns there is nothing to
  // divide.
  const std::pair<int, V> columns[] = {
      {0, {}},
      {1, {}},
      {2, {63}},
      {3, {42, 84}},
      {4, {31, 63, 95}},
      {5, {25, 50, 76, 101}},
      {6, {20, 42, 63, 84, 106}},
      {7, {17, 36, 54, 72, 90, 109}},
      {8, {15, 31, 47, 63, 79, 95, 111}},
      {16, {7, 15, 23, 31, 39, 47, 55, 63, 71, 79, 87, 95, 103, 111, 119}},
  };
  for (const auto& [n, want] : columns) EXPECT_EQ(tx_matrix_column_boundaries(n), want) << n;
  // 256 columns: k / 2 - 1 with halves to the even neighbour.
  const V wide = tx_matrix_column_boundaries(256);
  ASSERT_EQ(wide.size(), 255u);
  // k = 1 gives 0.5, which rounds to 0 and yields -1; k = 3 gives 1.5, then 2, then 1; k = 5 gives
  // 2.5, again 2, and again 1. Rounding halves upwards would change the first and fifth entries.
  EXPECT_EQ(V(wide.begin(), wide.begin() + 8), (V{-1, 0, 1, 1, 1, 2, 3, 3}));
  EXPECT_EQ(wide.back(), 127);  // 127.5 rounds to 128

  // The octave is the floor of n / 12, minus one. Note -1 has to land on B-2, which C++ division
  // and remainder, truncating towards zero, do not give by themselves.
  const std::pair<Json, const char*> names[] = {{0, "C-1"},  {1, "C#-1"},  {21, "A0"},  {60, "C4"},   {69, "A4"},
                                                {127, "G9"}, {128, "G#9"}, {-1, "B-2"}, {-12, "C-2"}, {"60", "C4"}};
  for (const auto& [v, want] : names) EXPECT_EQ(note_name(v), want) << value_repr(v);
  for (int n = 0; n <= 127; ++n) EXPECT_EQ(note_name_to_midi(note_name(n)), n);
}

TEST(TxDrumReaderTables, FamiliesIconsAndPrefix) {
  const DrumFamilyTables tables = drum_family_tables();
  EXPECT_EQ(std::vector<std::string_view>(tables.families.begin(), tables.families.end()),
            (std::vector<std::string_view>{"B", "S", "H", "T", "C", "L", "E", "X"}));
  const std::vector<std::pair<std::string, std::string>> icons = {{"B", "kick"},        {"S", "snare"},
                                                                  {"H", "hihat"},       {"C", "cymbals"},
                                                                  {"T", "toms"},        {"L", "latin-perc"},
                                                                  {"E", "ethnic-perc"}, {"X", "sfx"}};
  // Compared as a sequence: here C comes before T, while the family list above has T before C.
  EXPECT_EQ(tables.icon_by_family, icons);

  // A prefix is a known capital letter directly followed by an underscore. "S_" is enough with no
  // name behind it, and "B" alone is not.
  const std::pair<Json, Json> prefixes[] = {{"B_Kick", "B"},     {"S_", "S"},         {"B-Kick", nullptr},
                                            {"B Kick", nullptr}, {"b_kick", nullptr}, {"Q_x", nullptr},
                                            {"B", nullptr},      {"", nullptr},       {nullptr, nullptr}};
  for (const auto& [name, want] : prefixes) EXPECT_EQ(tx_family_prefix(name), want) << value_repr(name);
}

Json default_aeg_attrs() {
  return {{"level2", "0 dB"},       {"level1", "0 dB"},       {"release-shape", "-50%"}, {"release", "50.0ms"},
          {"decay2-shape", "-50%"}, {"sustain", "0 dB"},      {"decay2", "500ms"},       {"decay1-shape", "-50%"},
          {"decay1", "500ms"},      {"attack-shape", "-50%"}, {"attack", "0ms"}};
}

TEST(TxDrumReaderTables, DefaultEnvelopeTest) {
  EXPECT_TRUE(CONSTANT_AEG.starts_with("      <tx:aeg tx:level2=\"0 dB\" "));
  EXPECT_TRUE(CONSTANT_AEG.ends_with(" tx:attack=\"0ms\"/>"));
  EXPECT_TRUE(is_exporter_default_aeg(default_aeg_attrs()));
  Json reordered = Json::object();
  const Json attrs = default_aeg_attrs();
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_TRUE(is_exporter_default_aeg(reordered));  // a set of names, not a sequence

  Json respelled = default_aeg_attrs();
  // Values are compared as text, so "50ms" does not match "50.0ms" although the time is equal.
  respelled["release"] = "50ms";
  Json added = default_aeg_attrs();
  added["level3"] = "0 dB";
  Json removed = default_aeg_attrs();
  removed.erase("attack");
  Json number = default_aeg_attrs();
  number["decay2"] = 500;
  for (const Json& a : {respelled, added, removed, number, Json::object(), Json(nullptr)})
    EXPECT_FALSE(is_exporter_default_aeg(a)) << a.dump();

  // The map is built once; concurrent first callers all see it whole.
  std::vector<std::thread> threads;
  // The elements are int because each thread writes its own one without a lock; vector<bool> packs
  // several flags into one byte, and such writes would race.
  std::vector<int> seen(8, 0);
  // i is captured by value, as the loop changes it while earlier threads may still be running. The
  // results are read only after all the joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = is_exporter_default_aeg(default_aeg_attrs()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace qm::formats::tx16wx
