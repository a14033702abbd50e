// The project text: a golden document, the line-count law, zone derivation
// with its clamps and loop rules, and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "common/errors.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "nord_test_support.hpp"

namespace qm::formats::nord {
namespace {

namespace fs = std::filesystem;
using test::line_count;

// Every value written for `key` ("key = value" lines), in text order.
std::vector<std::string> values(const std::string& text, const std::string& key) {
  // Collects from the whole text without regard to nesting, so a key that occurs in several blocks
  // yields one value for each occurrence.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(' ');
    // Matching the key together with its " = " keeps longer names out: m_no does not pick up
    // m_notes.size. The 3 is the length of that separator, and a blank line is skipped by the npos
    // test.
    if (first != std::string::npos && line.compare(first, key.size() + 3, key + " = ") == 0)
      out.push_back(line.substr(first + key.size() + 3));
  }
  return out;
}

TEST(NsmpprojText, OneZoneDocumentMatchesTheGoldenText) {
  const Json regions = Json::parse(R"([{"sample": "/music/Piano C4.wav"}])");
  const std::string text = build_nsmpproj_text(regions, "Grand");
  EXPECT_EQ(text, test::slurp(fs::path(QM_TEST_FIXTURES) / "nord" / "one_zone.nsmpproj"));
  // The count follows the formula tested below: 85 fixed lines, 148 for the one zone and 6 for its
  // one note make 239. There is one note because a region without keys covers just its root key,
  // 60.
  EXPECT_EQ(line_count(text), 239u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

// Each zone adds a fixed number of lines and so does each note, so a line gained or lost in any
// block of the text shows up here.
TEST(NsmpprojText, LineCountFollowsZonesAndNotes) {
  struct Case {
    const char* regions;
    std::size_t zones, notes;
  };
  // Notes run from the lowest key to the highest of all zones, gaps included: 40-50 with 60-62
  // gives 62 - 40 + 1 = 23 notes, not 14. Overlapping zones add no notes, so the third case stays
  // at 128.
  const std::vector<Case> cases = {
      {R"([{"lokey": 60, "hikey": 60}])", 1, 1},
      {R"([{"lokey": 40, "hikey": 50}, {"lokey": 60, "hikey": 62}])", 2, 23},
      {R"([{"lokey": 0, "hikey": 127}, {"lokey": 5, "hikey": 5}, {"pitch_keycenter": 64}])", 3, 128},
  };
  for (const auto& c : cases) {
    const std::string text = build_nsmpproj_text(Json::parse(c.regions), "I");
    // For the second case this is 85 + 148 * 2 + 6 * 23 = 519 lines.
    EXPECT_EQ(line_count(text), 85 + 148 * c.zones + 6 * c.notes) << c.regions;
    EXPECT_EQ(values(text, "m_no").size(), c.notes) << c.regions;
  }
}

// Each case names only the keys it is about; other keys of the derived zone go unchecked here.
TEST(NsmpprojText, ZoneDerivationTable) {
  struct Case {
    const char* region;
    const char* expected;  // the keys checked
  };
  // Reversed key bounds are swapped and keys are held to 0..127. Numeric strings convert, and
  // fractions are cut off, so 61.9 gives 61. A missing bound falls back to the root key. A forward
  // loop sets the end to the smaller of loop end and frames: 1200 against 1000 gives end 1000 and
  // length 1000 - 200 = 800. With frames at 0, total_frames is used instead. File names keep only
  // the last path component, and _export_filename goes before sample, which goes before
  // original_reference.
  const std::vector<Case> cases = {
      {R"({"lokey": 72, "hikey": 60})", R"({"lokey": 60, "hikey": 72, "root_key": 60})"},
      {R"({"lokey": -5, "hikey": 200, "pitch_keycenter": 130})", R"({"lokey": 0, "hikey": 127, "root_key": 127})"},
      {R"({"lokey": 130, "hikey": -3})", R"({"lokey": 0, "hikey": 127})"},
      {R"({"pitch_keycenter": "60"})", R"({"root_key": 60, "lokey": 60, "hikey": 60})"},
      {R"({"pitch_keycenter": 61.9, "lokey": 3.7})", R"({"root_key": 61, "lokey": 3, "hikey": 61})"},
      // A forward loop plays to its loop end, held to the sample's frames.
      {R"({"loop_mode": "loop_forward", "frames": 1000, "loop_start": 200, "loop_end": 900})",
       R"({"end": 900.0, "loop_enabled": true, "loop_start": 200.0, "loop_length": 700.0})"},
      {R"({"loop_mode": "loop_forward", "frames": 1000, "loop_start": 200, "loop_end": 1200})",
       R"({"end": 1000.0, "loop_enabled": true, "loop_length": 800.0})"},
      {R"({"loop_mode": "loop_forward", "loop_start": 200, "loop_end": 900})",
       R"({"end": 900.0, "loop_enabled": true, "loop_length": 700.0})"},
      {R"({"loop_mode": "loop_forward", "frames": 0, "total_frames": 500, "loop_start": "100", "loop_end": "400"})",
       R"({"end": 400.0, "loop_start": 100.0, "loop_length": 300.0})"},
      // A loop starting at or past the sample end is dropped.
      {R"({"loop_mode": "loop_forward", "frames": 100, "loop_start": 150, "loop_end": 300})",
       R"({"end": 100.0, "loop_enabled": false, "loop_start": 0.0, "loop_length": 0.0})"},
      {R"({"loop_mode": "LOOP_FORWARD", "frames": 1000, "loop_start": 200, "loop_end": 900})",
       R"({"end": 1000.0, "loop_enabled": false, "loop_start": 0.0})"},
      {R"({"loop_mode": "loop_off", "loop_start": 10, "loop_end": 90})", R"({"end": 0.0, "loop_enabled": false})"},
      {R"({"frames": 44100.0, "total_frames": 7})", R"({"end": 44100.0})"},
      {R"({"_export_filename": "out/dir/a.wav", "sample": "b.wav"})", R"({"filename": "a.wav"})"},
      {R"({"_export_filename": "", "sample": "", "original_reference": "dir/c.wav"})", R"({"filename": "c.wav"})"},
      {R"({})", R"({"filename": "zone_3.wav", "sample_rate": 44100, "zone_id": 131, "file_id": 3})"},
      {R"({"sample_rate": 0, "sampleRate": 48000.0})", R"({"sample_rate": 48000})"},
  };
  for (const auto& c : cases) {
    // The second argument is the zero-based position of the region: 2 gives file_id 3, zone_id 2 +
    // 129 = 131 and the fallback name zone_3.wav.
    const Json zone = zone_from_region(Json::parse(c.region), 2);
    for (const Json expected = Json::parse(c.expected); const auto& [key, value] : expected.items())
      EXPECT_EQ(zone[key], value) << c.region << " " << key;
  }
  // An empty region must still yield the complete set of keys, in this order. The order is not
  // alphabetical, so the check relies on Json keeping keys as they were inserted.
  const Json zone = zone_from_region(Json::object(), 0);
  std::vector<std::string> keys;
  for (const auto& item : zone.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zone_id", "file_id", "root_key", "lokey", "hikey", "filename",
                                            "sample_rate", "end", "loop_enabled", "loop_start", "loop_length"}));
}

// A value that is present but does not convert raises an error instead of falling back to a
// default as a missing one does.
TEST(NsmpprojText, ValuesThatDoNotConvertStopTheBuild) {
  struct Case {
    const char* region;
    const char* error;
  };
  // Null gives a TypeError and bad text a ValueError. The string "60.5" fails although the number
  // 61.9 is accepted and cut: a string has to spell a whole number for a key.
  const std::vector<Case> cases = {
      {R"({"pitch_keycenter": null})", "TypeError"},
      {R"({"pitch_keycenter": "60.5"})", "ValueError"},
      {R"({"lokey": "low"})", "ValueError"},
      {R"({"frames": "many"})", "ValueError"},
      {R"({"sample_rate": "fast"})", "ValueError"},
      {R"({"loop_mode": "loop_forward", "loop_start": 10, "loop_end": 90, "frames": "x"})", "ValueError"},
  };
  for (const auto& c : cases) {
    try {
      // The bad region comes second, after one that converts, so a single bad region is shown to
      // stop the whole build.
      build_nsmpproj_text(Json::array({Json::parse(R"({"lokey": 60})"), Json::parse(c.region)}), "I");
      ADD_FAILURE() << c.region;
    } catch (const std::exception& e) {
      // The type is compared by name so that the table can state the expected error as plain text.
      EXPECT_EQ(error_type_name(e), c.error) << c.region << ": " << e.what();
    }
  }
}

TEST(NsmpprojText, RefusesNothingToExportAndControlCharacters) {
  try {
    build_nsmpproj_text(Json::array(), "I");
    ADD_FAILURE();
  } catch (const NsmpprojExportError& e) {
    EXPECT_STREQ(e.what(), "Nothing to export: the instrument has no regions.");
  }
  // The text holds one "key = value" entry per line, so a line break inside a name would start a
  // new entry; the second case would write a second m_fullName. The check covers the instrument
  // name as well as both file name fields, and DEL counts as a control character too. The escapes
  // inside the raw strings become real characters when the JSON is parsed.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::parse(R"([{"sample": "a.wav"}])"), "Bad\nName"},
      {Json::parse(R"([{"sample": "a\nm_fullName = evil.wav"}])"), "Fine"},
      {Json::parse(R"([{"_export_filename": "tab\there.wav"}])"), "Fine"},
      {Json::parse(R"([{"sample": "del\u007f.wav"}])"), "Fine"},
  };
  for (const auto& [regions, name] : cases) {
    try {
      build_nsmpproj_text(regions, name);
      ADD_FAILURE() << regions.dump();
    } catch (const NsmpprojExportError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be written into a Nord project: it holds a line break or another "
                                           "control character"),
                std::string::npos);
      // The message opens with a quote mark, ahead of the fixed wording checked above.
      EXPECT_EQ(std::string(e.what()).front(), '\'');
    }
  }
  // Non-ASCII text is no control character.
  EXPECT_NO_THROW(build_nsmpproj_text(Json::parse(R"([{"sample": "Flügel ½.wav"}])"), "Flügel"));
}

// The export hands the text to its file a piece at a time: the pieces make
// the very text, for a bank of many pieces and for a document of one, and a
// region the document cannot hold fails before any piece is made.
TEST(NsmpprojText, TextWrittenInPiecesIsTheWholeText) {
  // The bank has to be large enough to need several pieces: 700 zones over 128 notes come to 85 +
  // 148 * 700 + 6 * 128 = 104453 lines.
  Json bank = Json::array();
  for (int i = 0; i < 700; ++i)
    bank.push_back(Json{{"sample", "zone " + std::to_string(i) + ".wav"}, {"lokey", i % 128}, {"hikey", i % 128}});
  const Json one = Json::parse(R"([{"sample": "/music/Piano C4.wav"}])");
  // Pointers avoid copying the bank and let the check below recognise it by address.
  for (const Json* regions : std::vector<const Json*>{&bank, &one}) {
    const std::string whole = build_nsmpproj_text(*regions, "Bank", 7);
    std::string pieced;
    std::size_t pieces = 0;
    // Building the document and writing it are separate steps; a region that cannot be held fails
    // in the first. The pieces are views, so each is copied as it arrives.
    write_nsmpproj_text(nsmpproj_document(*regions, "Bank", 7), [&](std::string_view piece) {
      pieced.append(piece);
      ++pieces;
    });
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two very long texts.
    EXPECT_TRUE(pieced == whole) << pieces << " pieces";
    if (regions == &bank) {
      EXPECT_GT(pieces, 1u) << whole.size();
    }
  }
  EXPECT_THROW(nsmpproj_document(Json::parse(R"([{"sample": "a\nb.wav"}])"), "I"), NsmpprojExportError);
}

TEST(NsmpprojText, TwoZonesShareIdsNotesAndDates) {
  const Json regions = Json::parse(R"([
    {"sample": "same.wav", "lokey": 40, "hikey": 50, "pitch_keycenter": 45},
    {"sample": "dir/same.wav", "lokey": 60, "hikey": 62, "pitch_keycenter": 61, "sample_rate": 48000,
     "loop_mode": "loop_forward", "loop_start": 100, "loop_end": 900, "frames": 1000}])");
  const std::string text = build_nsmpproj_text(regions, "Two", 42);
  // Each zone id appears three times, once each among the common, instrument and map zones, in the
  // same zone order every time. Ids start at 129.
  EXPECT_EQ(values(text, "m_zoneId"), (std::vector<std::string>{"129", "130", "129", "130", "129", "130"}));
  // Two regions whose paths end in the same file name are not merged: the names are equal, but the
  // file ids below stay 1 and 2.
  EXPECT_EQ(values(text, "m_fullName"), (std::vector<std::string>{"same.wav", "same.wav"}));
  EXPECT_EQ(values(text, "m_fileID"), (std::vector<std::string>{"1", "2"}));
  // Strokes of common, instrument and map zones all carry the file id.
  EXPECT_EQ(values(text, "m_globalID"), (std::vector<std::string>{"1", "2", "1", "2", "1", "2"}));
  const auto notes = values(text, "m_no");
  // Keys 40 to 62 without a gap make 23 notes, although neither zone covers 51 to 59.
  ASSERT_EQ(notes.size(), 23u);
  EXPECT_EQ(notes.front(), "40");
  EXPECT_EQ(notes.back(), "62");
  EXPECT_EQ(values(text, "m_notes.size"), std::vector<std::string>{"23"});
  for (const auto& date : values(text, "m_modifyDate")) EXPECT_EQ(date, "42");
  // The first zone has neither frames nor a loop, so its end is 0. The second ends at its loop
  // end, 900, not at its 1000 frames, and its loop length is 900 - 100 = 800.
  EXPECT_EQ(values(text, "m_end"), (std::vector<std::string>{"0.000000", "900.000000"}));
  EXPECT_EQ(values(text, "m_loopLengthLong"), (std::vector<std::string>{"0.000000", "800.000000"}));
  EXPECT_EQ(values(text, "m_sampleRate"), (std::vector<std::string>{"44100", "48000"}));

  // The reader finds every zone of what the writer wrote.
  const Json parsed = parse_text(text);
  EXPECT_EQ(parsed["instrument_name"], "Two");
  // Each row starts with the zone id and root key and ends with the low and high key.
  EXPECT_EQ(parsed["map_zones"], Json::parse("[[129, 45, true, 40, 50], [130, 61, true, 60, 62]]"));
  EXPECT_EQ(parsed["common_by_zone"]["130"]["loop_enabled"], true);
  EXPECT_EQ(parsed["common_by_zone"]["130"]["loop_start"], 100.0);
  EXPECT_EQ(parsed["common_by_zone"]["130"]["sample_end"], 900.0);
}

TEST(NsmpprojText, RealsAreCorrectlyRoundedToSixDecimals) {
  // Rounding goes by the exact binary value of the number, not by its decimal spelling. Both
  // 0.0000015 and 0.1234565 look like ties, yet neither is exact in binary: the first lies a
  // little above the middle and goes up, the second a little below and goes down. Numeric strings
  // and booleans convert first.
  const std::vector<std::pair<Json, std::string>> cases = {
      {200, "200.000000"},     {0.5, "0.500000"}, {Json("1.25"), "1.250000"}, {0.0000015, "0.000002"},
      {0.1234565, "0.123456"}, {-3, "-3.000000"}, {88200.0, "88200.000000"},  {true, "1.000000"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(fmt_real(value), expected) << value.dump();
  EXPECT_THROW(fmt_real(Json("abc")), ValueError);
}

}  // namespace
}  // namespace qm::formats::nord
