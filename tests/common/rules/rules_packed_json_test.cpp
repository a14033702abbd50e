// Records held packed while they wait their turn come back as they went: the
// same text, the same values, members in their order, whatever they hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/packed_integers.hpp"
#include "common/packed_json.hpp"

namespace qm {
namespace {

// Whether two values hold the same kinds of values wherever they lie.
bool same_kinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_kinds(*x, *y)) return false;
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_kinds(a[i], b[i])) return false;
  }
  return true;
}

Json packed_notes() {
  PackedIntegers notes(300, 0, 127);
  for (int i = 0; i < 300; ++i) notes.push(i % 128);
  return notes.take();
}

TEST(RulesPackedJson, ARecordComesBackWithItsTextValuesAndOrder) {
  struct Case {
    const char* what;
    Json value;
  };
  const std::vector<Case> cases = {
      {"a region record as an import answers it",
       parse_json(R"({"id":"sf2_0_0_0_5","sample":"Samples/FluteG6.wav","pitch_keycenter":79,"lokey":77,)"
                  R"("loop_start":3924,"loop_mode":"loop_forward","volume":-0.0,"pan":0.0,"fine_tune":-43,)"
                  R"("ampeg_decay":17.198,"ampeg_release":0.6242,"sf2DrumPreset":false,"layerName":null})")},
      {"members out of any sorted order", parse_json(R"({"z":1,"a":2,"m":{"y":[],"b":{}}})")},
      {"texts of every kind",
       Json{{"name", "Fl\xC3\xBBte \xE2\x80\x94 \xF0\x9F\x8E\xB5"}, {"empty", ""}, {"quote", "a\"b\\c\n\t"}}},
      {"numbers a float cannot hold and extremes", Json{{"third", 1.0 / 3.0},
                                                        {"tiny", 5e-324},
                                                        {"huge", 1.7976931348623157e308},
                                                        {"float_exact", 0.5},
                                                        {"min", std::numeric_limits<std::int64_t>::min()},
                                                        {"max", std::numeric_limits<std::int64_t>::max()}}},
      {"whole numbers past the signed kind", Json{{"unsigned_max", std::numeric_limits<std::uint64_t>::max()}}},
      {"a long packed list of notes", Json{{"notes", packed_notes()}}},
      {"not an object", parse_json(R"([1,"two",[3],{"four":4}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string packed = packed_json(c.value);
    const Json back = unpacked_json(packed);
    EXPECT_TRUE(packed.empty()) << "the packed bytes are let go";
    EXPECT_EQ(to_json_text(back, JsonStyle::Http), to_json_text(c.value, JsonStyle::Http));
    EXPECT_EQ(to_json_text(back, JsonStyle::File), to_json_text(c.value, JsonStyle::File));
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(same_kinds(back, c.value));
  }
}

TEST(RulesPackedJson, WholeNumbersComeBackOfTheKindTheyWere) {
  // A bound record's whole numbers are all signed; a count made by code is
  // unsigned.
  const Json bound = Json{{"key", std::int64_t{60}}, {"below", std::int64_t{-3}}, {"volume", -0.0}};
  const Json counted = Json{{"files", std::size_t{7}}, {"zones", std::size_t{0}}};
  Json both = bound;
  both["count"] = std::size_t{7};
  for (const Json* value : {&bound, &counted}) {
    std::string packed = packed_json(*value);
    const Json back = unpacked_json(packed);
    EXPECT_TRUE(same_kinds(back, *value)) << to_json_text(*value, JsonStyle::Http);
  }
  ASSERT_TRUE(bound["key"].is_number_integer() && !bound["key"].is_number_unsigned());
  std::string packed = packed_json(both);
  const Json back = unpacked_json(packed);
  // Of both kinds at once, the numbers read alike, as every reader takes them.
  EXPECT_EQ(back, both);
  EXPECT_EQ(to_json_text(back, JsonStyle::Http), to_json_text(both, JsonStyle::Http));
  EXPECT_TRUE(std::signbit(back["volume"].get<double>()));
}

// A list's records are packed in their places and let go; what is no
// record stays where it was, with nothing packed for it.
TEST(RulesPackedJson, AListOfRecordsIsPackedInItsPlacesAndLetGo) {
  const Json sent = Json::array({Json{{"sample", "a.wav"}, {"lokey", std::int64_t{36}}}, Json(7), Json::object(),
                                 Json::array({1, 2}), Json{{"name", "\u00e9t\u00e9"}}});
  Json list = sent;
  std::vector<std::string> packed = pack_records_letting_go(list);
  ASSERT_EQ(packed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    if (sent[i].is_object()) {
      EXPECT_TRUE(list[i].is_null());
      EXPECT_EQ(unpacked_json(packed[i]), sent[i]);
    } else {
      EXPECT_EQ(list[i], sent[i]);
      EXPECT_TRUE(packed[i].empty());
    }
  }
  Json none = Json::object();
  EXPECT_TRUE(pack_records_letting_go(none).empty());
}

}  // namespace
}  // namespace qm
