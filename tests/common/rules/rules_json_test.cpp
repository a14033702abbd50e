// The JSON text form in every style, value text, and the NaN-aware reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "json_reading.hpp"
#include "rules_fixture.hpp"

namespace qm {
namespace {

using test::expect_same_document;
using test::least_budget;
using test::library_refusal;
using test::load_table;
using test::long_list_record;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(RulesJsonText, EveryStyleMatchesGoldenTable) {
  const std::vector<std::pair<const char*, JsonStyle>> styles = {
      {"protocol", JsonStyle::Protocol}, {"file", JsonStyle::File},           {"file_unicode", JsonStyle::FileUnicode},
      {"http", JsonStyle::Http},         {"canonical", JsonStyle::Canonical},
  };
  int failures = 0;
  for (const auto& row : load_table("json_text.jsonl")) {
    const Json value = row["value"];
    for (const auto& [name, style] : styles) {
      const std::string want = row[name];
      const std::string got = to_json_text(value, style);
      if (got != want && ++failures <= 20) ADD_FAILURE() << name << ": got " << got << "\nwant " << want;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesJsonText, OtherFormatsMatchGoldenTable) {
  JsonFormat sorted_unicode = json_format(JsonStyle::Protocol);
  sorted_unicode.ascii = false;
  sorted_unicode.sort_keys = true;
  JsonFormat indent4_sorted = json_format(JsonStyle::File);
  indent4_sorted.indent = 4;
  indent4_sorted.sort_keys = true;
  int failures = 0;
  for (const auto& row : load_table("json_text.jsonl")) {
    const Json value = row["value"];
    for (const auto& [name, format] :
         {std::pair{"sorted_unicode", sorted_unicode}, std::pair{"indent4_sorted", indent4_sorted}}) {
      const std::string want = row[name];
      const std::string got = to_json_text(value, format);
      if (got != want && ++failures <= 20) ADD_FAILURE() << name << ": got " << got << "\nwant " << want;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesValueText, MatchesGoldenTable) {
  int failures = 0;
  for (const auto& row : load_table("json_text.jsonl")) {
    const Json value = row["value"];
    const std::string want_str = row["str"];
    const std::string want_repr = row["repr"];
    if (value_text(value) != want_str && ++failures <= 20) {
      ADD_FAILURE() << "text: got " << value_text(value) << "\nwant " << want_str;
    }
    if (value_repr(value) != want_repr && ++failures <= 20) {
      ADD_FAILURE() << "repr: got " << value_repr(value) << "\nwant " << want_repr;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RulesJsonText, NonFiniteNumbersPerStyle) {
  const Json value = Json::array({NaN, Inf, -Inf, 1.0});
  EXPECT_EQ(to_json_text(value, JsonStyle::Protocol), "[NaN, Infinity, -Infinity, 1.0]");
  EXPECT_EQ(to_json_text(value, JsonStyle::Canonical), "[NaN,Infinity,-Infinity,1.0]");
  EXPECT_EQ(to_json_text(value, JsonStyle::File), "[\n  NaN,\n  Infinity,\n  -Infinity,\n  1.0\n]");
  EXPECT_THROW(to_json_text(value, JsonStyle::Http), ValueError);
  EXPECT_THROW(to_json_text(Json{{"deep", {{"x", Json::array({NaN})}}}}, JsonStyle::Http), ValueError);
  EXPECT_EQ(value_text(value), "[nan, inf, -inf, 1.0]");
}

TEST(RulesJsonText, IllFormedUtf8BecomesReplacementCharacter) {
  const Json value = {{"k\xff", "a\xe2\x82"
                                "b"}};
  EXPECT_EQ(to_json_text(value, JsonStyle::Protocol), "{\"k\\ufffd\": \"a\\ufffdb\"}");
  EXPECT_EQ(to_json_text(value, JsonStyle::Http), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd"
                                                  "b\"}");
}

// Plain text goes out in runs: a byte that needs an escape must be found
// wherever it stands, whatever the text's length.
TEST(RulesJsonText, EscapesAreFoundAtEveryPosition) {
  struct Case {
    std::string raw;
    std::string ascii;
    std::string unicode;
  };
  const std::vector<Case> cases = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\\u007f", "\x7f"},
      {"\xc3\xa9", "\\u00e9", "\xc3\xa9"},
      {"\xff", "\\ufffd", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
  };
  const std::string filler = "abcdefghijklmnopqrstuvwxyz ~!/";
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head = filler.substr(0, before);
        const std::string tail = filler.substr(filler.size() - after);
        const Json value = head + c.raw + tail;
        EXPECT_EQ(to_json_text(value, JsonStyle::Protocol), "\"" + head + c.ascii + tail + "\"")
            << quoted(c.raw) << " after " << before;
        EXPECT_EQ(to_json_text(value, JsonStyle::Http), "\"" + head + c.unicode + tail + "\"")
            << quoted(c.raw) << " after " << before;
      }
    }
  }
}

// Escapes make a text many times longer than the values it writes; a large
// document of them is written whole, like its parts one by one.
TEST(RulesJsonText, LargeTextOfEscapesIsWrittenWhole) {
  const std::string controls(40, '\x01');
  std::string escaped;
  for (int i = 0; i < 40; ++i) escaped += "\\u0001";
  Json list = Json::array();
  std::string want = "[";
  for (int i = 0; i < 3000; ++i) {
    list.push_back(i % 2 ? Json(controls) : Json({{controls, i}}));
    if (i > 0) want += ", ";
    want += i % 2 ? "\"" + escaped + "\"" : "{\"" + escaped + "\": " + std::to_string(i) + "}";
  }
  want += "]";
  EXPECT_EQ(to_json_text(list, JsonStyle::Protocol), want);
  EXPECT_EQ(to_json_text(Json({{"list", list}}), JsonStyle::Protocol), "{\"list\": " + want + "}");
  const std::string plain(5000, 'x');
  EXPECT_EQ(to_json_text(Json(plain), JsonStyle::Protocol), "\"" + plain + "\"");
}

TEST(RulesJsonText, CanonicalSortsByCodePoint) {
  Json value = Json::object();
  value["\xf0\x9f\x98\x80"] = 1;  // U+1F600 sorts after U+FFFF
  value["\xef\xbf\xbf"] = 2;
  value["b"] = 3;
  value["B"] = 4;
  value["\xc3\xa9"] = 5;
  EXPECT_EQ(to_json_text(value, JsonStyle::Canonical),
            "{\"B\":4,\"b\":3,\"\\u00e9\":5,\"\\uffff\":2,\"\\ud83d\\ude00\":1}");
  // Insertion order is kept by the other styles.
  EXPECT_EQ(to_json_text(value, JsonStyle::Http),
            "{\"\xf0\x9f\x98\x80\":1,\"\xef\xbf\xbf\":2,\"b\":3,\"B\":4,\"\xc3\xa9\":5}");
}

// An object of members written already is the object written whole, in
// every style it can be, at any depth of the values inside.
TEST(RulesJsonText, ObjectOfWrittenMembersIsTheObjectWritten) {
  const Json value = {{"name", "Fl\u00fbte"},
                      {"list", {1, -2, 3.5, NaN}},
                      {"empty", Json::array()},
                      {"inner", {{"a", {{"b", Json::object()}}}}},
                      {"none", nullptr}};
  for (JsonStyle style : {JsonStyle::Protocol, JsonStyle::File, JsonStyle::FileUnicode}) {
    const JsonFormat format = json_format(style);
    std::vector<std::string> texts;
    for (auto it = value.begin(); it != value.end(); ++it) texts.push_back(to_json_text(it.value(), format, 1));
    std::vector<std::pair<std::string_view, std::string_view>> members;
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), texts[i++]);
    EXPECT_EQ(json_object_text(members, format), to_json_text(value, format));
    EXPECT_EQ(json_object_text({}, format), "{}");
  }
  EXPECT_EQ(json_object_text({{"k\u00e9y", "[1]"}}, json_format(JsonStyle::Http)), "{\"k\u00e9y\":[1]}");
  EXPECT_THROW(json_object_text({{"b", "1"}, {"a", "2"}}, json_format(JsonStyle::Canonical)), ValueError);
}

// An array written in runs side by side is the array written in one go,
// whatever the runs' cut (more threads than items too), the style and the
// depth; a value that cannot be written fails as it does there, the first
// one in order when several runs hold one.
TEST(RulesJsonText, ArrayWrittenInRunsIsTheArrayWritten) {
  Json records = Json::array();
  for (int i = 0; i < 37; ++i) {
    Json r = Json::object();
    r["n"] = i;
    r["name"] = i % 3 ? "Fl\u00fbte" : "C4";
    r["gain"] = i * 0.1;
    r["list"] = i % 5 ? Json::array({i, -i, Json::array()}) : Json::array();
    r["inner"] = {{"z", i}, {"a", Json::object()}};
    records.push_back(std::move(r));
  }
  const std::vector<Json> values = {records,
                                    Json::array(),
                                    Json::array({1}),
                                    Json::array({1, "b", nullptr}),
                                    Json::array({NaN, 2.0}),
                                    Json::object({{"a", 1}}),
                                    Json("text")};
  for (JsonStyle style :
       {JsonStyle::Protocol, JsonStyle::File, JsonStyle::FileUnicode, JsonStyle::Canonical, JsonStyle::Http}) {
    const JsonFormat format = json_format(style);
    for (const Json& value : values) {
      for (int level : {0, 1, 3}) {
        std::optional<std::string> whole;
        try {
          whole = to_json_text(value, format, level);
        } catch (const ValueError&) {
        }
        for (unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
          SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(style) << " level " << level << " threads "
                                          << threads << " value " << value.size());
          if (whole) {
            EXPECT_EQ(to_json_text(value, format, level, threads), *whole);
          } else {
            EXPECT_THROW(to_json_text(value, format, level, threads), ValueError);
          }
        }
      }
    }
  }
  Json bad = records;
  bad[30]["gain"] = Json::binary({1});
  bad[5]["gain"] = NaN;
  try {
    to_json_text(bad, json_format(JsonStyle::Http), 1, 4);
    ADD_FAILURE() << "a NaN was written for an HTTP answer";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Out of range float"), std::string::npos) << e.what();
  }
  EXPECT_THROW(to_json_text(bad, json_format(JsonStyle::Protocol), 1, 4), TypeError);
}

TEST(RulesJsonText, BinaryIsRefused) {
  EXPECT_THROW(to_json_text(Json::binary({1, 2}), JsonStyle::Protocol), TypeError);
}

TEST(RulesParseJson, MatchesGoldenTable) {
  for (const auto& row : load_table("json_read.jsonl")) {
    const std::string text = row["text"];
    if (row["dumps"].is_null()) {
      EXPECT_THROW(parse_json(text), ValueError) << quoted(text);
      EXPECT_FALSE(try_parse_json(text).has_value()) << quoted(text);
    } else {
      Json value;
      ASSERT_NO_THROW(value = parse_json(text)) << quoted(text);
      EXPECT_EQ(to_json_text(value, JsonStyle::Protocol), row["dumps"].get<std::string>()) << quoted(text);
    }
  }
}

TEST(RulesParseJson, KeepsKindsOrderAndLastDuplicate) {
  const Json value = parse_json(R"({"z": 1, "a": 1.0, "m": NaN, "z": 2})");
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_EQ(value["z"], 2);
  EXPECT_TRUE(value["a"].is_number_float());
  EXPECT_TRUE(std::isnan(value["m"].get<double>()));
}

// Wide objects and repeated keys at every depth: a repeated key keeps its
// first position and its last value, whatever the object's size.
TEST(RulesParseJson, WideObjectsKeepOrderAndSettleRepeatedKeys) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k7": "again", "inner": {"b": 1, "a": {"x": 1, "x": [2]}, "b": 3}, "k0": null, "k4999": {"y": 1}})";
  const Json value = parse_json(text);
  ASSERT_EQ(value.size(), 5001u);
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    if (i < 5000) {
      ASSERT_EQ(it.key(), "k" + std::to_string(i));
    } else {
      EXPECT_EQ(it.key(), "inner");
    }
  }
  EXPECT_EQ(value["k0"], nullptr);
  EXPECT_EQ(value["k1"], 1);
  EXPECT_EQ(value["k7"], "again");
  EXPECT_EQ(value["k4999"], Json::parse(R"({"y": 1})"));
  EXPECT_EQ(to_json_text(value["inner"], JsonStyle::Http), R"({"b":3,"a":{"x":[2]}})");
  // Repeats inside arrays of objects are settled per object.
  EXPECT_EQ(to_json_text(parse_json(R"([{"a": 1, "a": 2}, {"a": 3}, {}])"), JsonStyle::Http),
            R"([{"a":2},{"a":3},{}])");
}

// Plain JSON is read by a reader of its own; whatever it reads must be the
// document the library reads, and whatever it refuses must fail as the
// library fails it.
TEST(RulesParseJson, PlainTextReadsAsTheLibraryReadsIt) {
  const std::vector<std::string> read = {
      "0",
      "-0",
      "7",
      "-7",
      " \t\r\n[1] \n",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "0.1",
      "-0.0",
      "1e2",
      "1E+2",
      "2.5e-3",
      "1e-400",
      "1.7976931348623157e308",
      "4.9e-324",
      "0.30000000000000004",
      "true",
      "false",
      "null",
      "\"\"",
      "[]",
      "{}",
      "[[], {}, [{}]]",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0000x\u001f\u00e9\uffff\ud83d\ude00")",
      "\"\xc3\xa9\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\x7f\"",
      R"({"b": 1, "a": [1, -2, 3.0, "x"], "c": {"d": {"e": null}}, "": true})",
      // Repeated keys: the library reader settles them.
      R"({"a": 1, "b": 2, "a": 3})",
      R"([{"k": 1}, {"k": 1, "k": {"k": 2, "k": 3}}])",
      "\xef\xbb\xbf[1]",
      // Floats at the edges of rounding, below the normal range and beyond
      // the digits a double holds.
      "2.2250738585072011e-308",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "1e-320",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203126",
      "9007199254740993.0",
      "0.1e1",
      "123456789012345678901234567890e-10",
      "-1.7976931348623158e308",
      "[7.2057594037927933e16, 1E-7, -0.5e-2]",
      // Thirteen keys and a repeat: more than are compared pairwise.
      R"({"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9, "k10": 10, "k11": 11, "k5": 12})",
      std::string(64, '[') + std::string(64, ']'),
  };
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"key" + std::to_string(i % 39) + "\": " + std::to_string(i) + ",";
  wide.back() = '}';
  std::vector<std::string> texts = read;
  texts.push_back(wide);  // 40 keys, the last repeating the first
  const std::size_t own = texts.size();
  for (const auto& row : load_table("json_read.jsonl")) texts.push_back(row["text"].get<std::string>());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    Json want;
    try {
      want = Json::parse(text);
    } catch (const nlohmann::json::exception&) {
      // The golden table also holds number words and faults.
      ASSERT_GE(i, own) << quoted(text);
      continue;
    }
    Json got;
    ASSERT_NO_THROW(got = parse_json(text)) << quoted(text);
    expect_same_document(got, want, quoted(text));
  }

  const std::vector<std::string> refused = {
      "",
      " ",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{,}",
      "{\"a\":1,}",
      "[",
      "]",
      "{\"a\":1",
      "\"abc",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\xc0\x80\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\x80\"",
      "\"\xc3\"",
      "tru",
      "nul",
      "[true false]",
      "1 2",
      "[1]x",
      "//c\n1",
  };
  for (const std::string& text : refused) {
    try {
      (void)parse_json(text);
      ADD_FAILURE() << "read " << quoted(text);
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), library_refusal(text)) << quoted(text);
    }
  }
  // Too large for a double: an infinity, as the number words read.
  const Json huge = parse_json("[1e400, -1e400]");
  EXPECT_EQ(huge[0].get<double>(), Inf);
  EXPECT_EQ(huge[1].get<double>(), -Inf);
}

// A text cut off inside a list is malformed, and nothing past its end is
// read: the text is a view into a buffer of exactly its bytes, with no NUL
// after them as a string would have.
TEST(RulesParseJson, ATextThatEndsInsideAListIsRefusedWithoutReadingPastIt) {
  for (const std::string text : {"[", "[[", "[ ", "{\"a\": [", "{\"a\": [[", "[1, ["}) {
    SCOPED_TRACE(text);
    const std::vector<char> bytes(text.begin(), text.end());
    const std::string_view cut(bytes.data(), bytes.size());
    EXPECT_THROW(parse_json(cut), ValueError);
    EXPECT_THROW(parse_json_within(cut, std::size_t{1} << 20), ValueError);
  }
}

TEST(RulesParseJson, ReadingWithinABudgetRefusesTextsOfTinyContainers) {
  // Each case is about 30 KB of text whose document takes far more: every
  // "[]" or "{}" is a slot and a block of its own, every "" a block.
  auto repeated = [](const std::string& item, int n, const std::string& open, const std::string& close) {
    std::string text = open;
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + close;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty arrays", repeated("[]", 10000, "[", "]")},
      {"empty objects", repeated("{}", 10000, "[", "]")},
      {"empty texts", repeated("\"\"", 10000, "[", "]")},
      {"members holding empty objects", repeated("{\"k\":{}}", 4000, "[", "]")},
      // Number words send the text to the library's reader: it keeps the budget too.
      {"empty arrays after a NaN", repeated("[]", 10000, "[NaN,", "]")},
      // A repeated key sends it there as well.
      {"repeated keys", repeated("{\"a\":[],\"a\":[]}", 2000, "[", "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(parse_json_within(c.text, 8 * c.text.size()), JsonTooLarge);
    // With room enough, the same document as the unbounded reader's (as
    // text: NaN equals nothing).
    EXPECT_TRUE(to_json_text(parse_json_within(c.text, 100 * c.text.size()), JsonStyle::Protocol) ==
                to_json_text(parse_json(c.text), JsonStyle::Protocol));
  }
  // Text documents are far inside it; malformed text is still malformed.
  const std::string record = R"({"sample": "Samples/Piano_C4_v127.wav", "pitch_keycenter": 60, "loop_start": null})";
  EXPECT_EQ(parse_json_within(record, 4 * record.size()), parse_json(record));
  EXPECT_THROW(parse_json_within("{\"a\": ", 1000), ValueError);
}

// A filter of a few places: a record keeps "a" and "list" (whose items keep
// "x" only) and "free" whole; everything else goes as it is read.
class RecordKeep : public JsonKeep {
 public:
  Member member(std::string_view key) const override {
    if (key == "a" || key == "free") return {true, nullptr};
    if (key == "list") return {true, &items_};
    return {false, nullptr};
  }
  const JsonKeep* item() const override { return nullptr; }

 private:
  class Items : public JsonKeep {
   public:
    Member member(std::string_view key) const override { return {key == "x", nullptr}; }
    const JsonKeep* item() const override { return this; }
  } items_;
};

TEST(RulesParseJson, AFilterDropsMembersAsTheyAreRead) {
  const RecordKeep keep;
  struct Case {
    const char* text;
    const char* kept;  // the document read, or nullptr for malformed text
  };
  const std::vector<Case> cases = {
      {R"({"b": 1, "a": [1, {"b": 2}], "c": {"a": 1}})", R"({"a": [1, {"b": 2}]})"},
      {R"({"list": [{"x": 1, "y": 2}, [{"y": 3, "x": [4]}], 5], "free": {"y": {"z": 1}}})",
       R"({"list": [{"x": 1}, [{"x": [4]}], 5], "free": {"y": {"z": 1}}})"},
      {R"({"b": "gone", "c": "gone too"})", "{}"},
      // A list where the filter expects a record, and a bare value, pass as they are.
      {R"([{"b": 1}])", R"([{"b": 1}])"},
      {"7", "7"},
      // A repeated key kept sends the text to the library's reader, which
      // drops as the fast one does; one dropped goes each time.
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3})"},
      {R"({"a": 1, "b": {"a": [NaN]}, "free": {"b": 1}, "a": 3})", R"({"a": 3, "free": {"b": 1}})"},
      {R"({"b": 1, "b": 2, "a": 3})", R"({"a": 3})"},
      // What is dropped is read all the same: faults in it are faults.
      {R"({"b": [1, 2, }, "a": 1})", nullptr},
      {R"({"b": tru, "a": 1})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.kept == nullptr) {
      EXPECT_THROW(parse_json_within(c.text, 1 << 20, &keep), ValueError);
    } else {
      EXPECT_EQ(parse_json_within(c.text, 1 << 20, &keep), Json::parse(c.kept));
    }
  }
  // What is dropped is passed over, never built: a dropped list of a
  // hundred thousand tiny containers (16 times its text once built) passes a
  // budget that the same list kept does not, on either reader.
  std::string containers;
  for (int i = 0; i < 100000; ++i) containers += i ? ",[]" : "[]";
  for (const std::string head : {"", "\"nan\": NaN, "}) {
    SCOPED_TRACE(head.empty() ? "plain reader" : "library reader");
    const std::string dropped = "{" + head + R"("a": 1, "b": [)" + containers + "]}";
    const Json read = parse_json_within(dropped, 20000, &keep);
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(read["a"], 1);
    const std::string kept = "{" + head + R"("a": 1, "free": [)" + containers + "]}";
    EXPECT_THROW(parse_json_within(kept, 20000, &keep), JsonTooLarge);
  }
}

// A filter may refuse a list's items as they are met: the refusal names the
// item from the document's top, on the first wrong item, before the rest
// of the text is read (a fault after it is never reached).
class NoTextItems : public JsonKeep {
 public:
  Member member(std::string_view key) const override { return {key != "dropped", this}; }
  const JsonKeep* item() const override { return this; }
  void check(const Json& v) const override {
    if (v.is_string()) throw JsonValueRefused("a text");
  }
};

TEST(RulesParseJson, AFilterRefusesAWrongListItemWhereItIsMet) {
  const NoTextItems keep;
  struct Case {
    const char* text;
    const char* outcome;  // the document read, or the refused item's place
  };
  const std::vector<Case> cases = {
      {R"({"list": [1, 2.5, [3, [4]], null, {"t": "a text as a member"}]})",
       R"({"list": [1, 2.5, [3, [4]], null, {"t": "a text as a member"}]})"},
      {R"({"list": [1, "two", 3]})", R"(["list", 1])"},
      {R"({"list": [1, [2, [3, {"x": ["y"]}]]]})", R"(["list", 1, 1, 1, "x", 0])"},
      {R"([0, 0, "x", 0, 0, [0, tru)", "[2]"},
      // Items of a dropped member are not checked: nothing of it is kept.
      {R"({"dropped": ["x"], "list": [1]})", R"({"list": [1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json outcome = Json::parse(c.outcome);
    try {
      EXPECT_EQ(parse_json_within(c.text, 1 << 20, &keep), outcome);
      EXPECT_TRUE(outcome.is_object()) << "read";
    } catch (const JsonValueRefused& e) {
      EXPECT_TRUE(outcome.is_array()) << "refused";
      EXPECT_EQ(e.place, outcome);
    }
  }
  // A long list of records, read in pieces side by side, names the same item.
  constexpr int kRecords = 40000;  // about 1 MB
  constexpr int kWrong = 31234;
  std::string records = R"({"list": [)";
  for (int i = 0; i < kRecords; ++i)
    records += std::string(i ? ", " : "") + (i == kWrong ? R"({"v": [1, "x"]})" : R"({"v": [1, 2]})");
  records += "]}";
  try {
    (void)parse_json_within(records, std::size_t{1} << 30, &keep);
    ADD_FAILURE() << "read";
  } catch (const JsonValueRefused& e) {
    EXPECT_EQ(e.place, Json::array({"list", kWrong, "v", 1}));
  }
}

// A request body of a long list of records (a whole bank's regions) is read
// in pieces side by side, each but the first from a guess of where a record
// starts. Guesses that land in a text ("}, {" inside a string) or inside a
// record's own list of records must change nothing: the document, the
// faults, the filter and the budget are those of the list read in turn.
namespace {

std::string long_list_text(std::size_t records, std::size_t tricky_every, std::size_t nested_every,
                           const std::string& separator = ", ") {
  std::string text = R"({"head": "x", "list": [)";
  for (std::size_t i = 0; i < records; ++i) {
    if (i > 0) text += separator;
    text += long_list_record(i, tricky_every != 0 && i % tricky_every == 0, nested_every != 0 && i % nested_every == 0);
  }
  return text + R"(], "tail": [1, 2]})";
}

// The same records dealt into `layers` long items of a list, each holding
// a list of its own (a kit's layers of regions).
std::string layered_list_text(std::size_t records, std::size_t layers) {
  std::string text = R"({"head": "x", "layers": [)";
  const std::size_t each = records / layers;
  for (std::size_t l = 0; l < layers; ++l) {
    if (l > 0) text += ", ";
    text += R"({"name": "Layer )" + std::to_string(l) + R"(", "regions": [)";
    for (std::size_t i = l * each; i < (l + 1) * each; ++i) {
      if (i > l * each) text += ", ";
      text += long_list_record(i, i % 7 == 0, i % 5 == 0);
    }
    text += "]}";
  }
  return text + R"(], "tail": [1, 2]})";
}

}  // namespace

TEST(RulesParseJson, ALongListOfRecordsReadInPiecesIsTheListReadInTurn) {
  constexpr std::size_t kRecords = 8000;  // about 1.5 MB
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain records", long_list_text(kRecords, 0, 0)},
      {"separators in texts and lists of records inside", long_list_text(kRecords, 7, 5)},
      {"every record misleads", long_list_text(kRecords, 1, 1)},
      {"records a line each", long_list_text(kRecords, 3, 4, ",\n  ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.text.size(), std::size_t{1} << 20);
    expect_same_document(parse_json_within(c.text, std::size_t{1} << 32), parse_json(c.text, JsonRoom::Exact), c.what);
  }

  // Faults anywhere in the list are the faults the library's reader names;
  // a repeated key there is settled as it settles it.
  const std::string text = long_list_text(kRecords, 7, 5);
  const std::size_t middle = text.find("{\"id\": 5000,");
  ASSERT_NE(middle, std::string::npos);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"on\": true}", "\"on\": tru}"}, {"[1, 2]", "[1, 2,]"}, {"\"neg\"", "\"neg\" 1"}}) {
    std::string broken = text;
    broken.replace(broken.find(from, middle), from.size(), to);
    SCOPED_TRACE(to);
    try {
      (void)parse_json_within(broken, std::size_t{1} << 32);
      ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), library_refusal(broken));
    }
  }
  std::string repeated = text;
  repeated.replace(repeated.find("\"neg\"", middle), 5, "\"id\"");
  expect_same_document(parse_json_within(repeated, std::size_t{1} << 32), parse_json(repeated, JsonRoom::Exact),
                       "repeated key");

  // A filter drops members in every piece alike.
  class ListItemsKeepX : public JsonKeep {
   public:
    Member member(std::string_view key) const override { return {key == "list", &items_}; }
    const JsonKeep* item() const override { return nullptr; }

   private:
    class Items : public JsonKeep {
     public:
      Member member(std::string_view key) const override { return {key == "x" || key == "path", nullptr}; }
      const JsonKeep* item() const override { return this; }
    } items_;
  } keep;
  Json kept = parse_json(text, JsonRoom::Exact);
  kept.erase("head");
  kept.erase("tail");
  for (Json& record : kept["list"]) {
    Json only = Json::object();
    only["x"] = record["x"];
    only["path"] = record["path"];
    record = std::move(only);
  }
  expect_same_document(parse_json_within(text, std::size_t{1} << 32, &keep), kept, "filtered");

  // The budget is the one the list read in turn needs: every record of
  // these costs the same, so a short text read in turn tells what the long
  // one needs, to the byte; with the filter the dropped members count while
  // they are read, and not after.
  for (const JsonKeep* filter : {static_cast<const JsonKeep*>(nullptr), static_cast<const JsonKeep*>(&keep)}) {
    SCOPED_TRACE(filter == nullptr ? "whole" : "filtered");
    const std::size_t one = least_budget(long_list_text(1, 0, 0), filter);
    const std::size_t two = least_budget(long_list_text(2, 0, 0), filter);
    const std::size_t needed = one + (kRecords - 1) * (two - one);
    const std::string same_cost = long_list_text(kRecords, 0, 0);
    EXPECT_NO_THROW((void)parse_json_within(same_cost, needed, filter));
    EXPECT_THROW((void)parse_json_within(same_cost, needed - 1, filter), JsonTooLarge);
  }
}

// A body is read once: the pages of its text that the reading has passed
// go back to the system as it goes, when nothing will read them again. The
// document, the refusal and the library's message are those of the text
// read as any other, wherever in a long list the fault lies.
TEST(RulesParseJson, ATextReadOnceReadsAsAnyTextAndGivesBackWhatItPassed) {
  constexpr std::size_t kRecords = 16000;  // about 3 MB: past the first stretches of pieces
  const std::string sound = long_list_text(kRecords, 7, 5);
  ASSERT_GT(sound.size(), std::size_t{5} << 19);
  const std::size_t late = sound.find("{\"id\": 15000,");
  ASSERT_NE(late, std::string::npos);
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string text = sound;
    text.replace(text.find(from, late), from.size(), to);
    return text;
  };
  // The bytes of the first half of a text that read zero: pages given back.
  auto zeros_in_front = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + text.size() / 2, '\0'));
  };
  struct Case {
    const char* what;
    std::string text;
    bool gives_back;  // sure to be read by the fast reader
  };
  const std::vector<Case> cases = {
      {"sound records", sound, true},
      {"records a line each", long_list_text(kRecords, 3, 4, ",\n  "), true},
      {"a fault late in the list", changed("\"on\": true}", "\"on\": tru}"), false},
      {"a trailing comma late in the list", changed("[1, 2]", "[1, 2,]"), false},
      {"a repeated key late in the list", changed("\"neg\"", "\"id\""), false},
      {"an escaped repeated key", changed("\"neg\"", "\"\\u0069d\""), false},
      {"a number word late in the list", changed("\"f\": ", "\"f\": Infinity, \"g\": "), false},
      {"a number past a double's range late in the list",
       changed("\"f\": ", "\"f\": 1" + std::string(400, '0') + ", \"g\": "), false},
      {"long numbers within a double's range",
       changed("\"f\": ", "\"f\": 9" + std::string(299, '9') + ".5, \"g\": -" + std::string(250, '7') + ", \"h\": "),
       true},
      {"deep nesting late in the list",
       changed("\"x\": [1, 2]", "\"x\": " + std::string(70, '[') + std::string(70, ']')), false},
      {"text past the end", sound + " x", false},
      // Long items are read in turn, their own lists in pieces.
      {"records in four long layers", layered_list_text(kRecords, 4), true},
      {"records in two hundred layers", layered_list_text(kRecords, 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string once = c.text;
    std::optional<Json> want, got;
    std::string want_error, got_error;
    try {
      want = parse_json_within(c.text, std::size_t{1} << 32);
    } catch (const ValueError& e) {
      want_error = e.what();
    }
    try {
      got = parse_json_within_once(once, std::size_t{1} << 32);
    } catch (const ValueError& e) {
      got_error = e.what();
    }
    ASSERT_EQ(got.has_value(), want.has_value()) << got_error;
    if (want) expect_same_document(*got, *want, c.what);
    EXPECT_EQ(got_error, want_error);
    if (c.gives_back) {
      EXPECT_GT(zeros_in_front(once), once.size() / 4);
    } else {
      EXPECT_EQ(once, c.text) << "a text the library's reader may read is kept whole";
    }
  }

  // A longer text goes back but for its last stretch or so: its reading
  // holds no more of it than its helpers read at once, where the stretch
  // that reached the end held most of it until the reading was done.
  {
    const std::string text = long_list_text(2 * kRecords, 7, 5);
    ASSERT_GT(text.size(), std::size_t{11} << 19);
    ASSERT_LT(text.size(), std::size_t{25} << 18);  // read whole in the first long stretch before
    std::string once = text;
    expect_same_document(parse_json_within_once(once, std::size_t{1} << 32), parse_json(text, JsonRoom::Exact),
                         "longer text");
    const std::size_t front = once.size() - (std::size_t{5} << 19);  // all but the last 2.5 MiB
    const auto zeros = static_cast<std::size_t>(std::count(once.begin(), once.begin() + front, '\0'));
    EXPECT_GT(zeros, front - front / 10);
  }

  // Past its budget, or with an item its filter refuses late in the list,
  // a text read once ends as any text does.
  {
    std::string once = sound;
    EXPECT_THROW((void)parse_json_within_once(once, sound.size()), JsonTooLarge);
  }
  const NoTextItems keep;
  constexpr int kItems = 200000, kWrong = 190000;  // about 3 MB
  std::string wrong = R"({"list": [)";
  for (int i = 0; i < kItems; ++i)
    wrong += std::string(i ? ", " : "") + (i == kWrong ? R"({"v": [1, "x"]})" : R"({"v": [1, 2]})");
  wrong += "]}";
  ASSERT_GT(wrong.size(), std::size_t{5} << 19);
  Json place;
  try {
    (void)parse_json_within(wrong, std::size_t{1} << 32, &keep);
    ADD_FAILURE() << "read";
  } catch (const JsonValueRefused& e) {
    place = e.place;
  }
  std::string once = wrong;
  try {
    (void)parse_json_within_once(once, std::size_t{1} << 32, &keep);
    ADD_FAILURE() << "read";
  } catch (const JsonValueRefused& e) {
    EXPECT_EQ(e.place, place);
    EXPECT_EQ(e.place, Json::array({"list", kWrong, "v", 1}));
  }
}

TEST(RulesParseJson, NumberWordsInsideStringsStayText) {
  // A string spelling a number word and a literal 0 next to a real one must
  // not be confused with the stand-in the reader uses.
  const Json value = parse_json(R"(["NaN", 0, NaN, "x\"Infinity", 0, -Infinity])");
  ASSERT_EQ(value.size(), 6u);
  EXPECT_EQ(value[0], "NaN");
  EXPECT_TRUE(value[1].is_number_integer());
  EXPECT_TRUE(std::isnan(value[2].get<double>()));
  EXPECT_EQ(value[3], "x\"Infinity");
  EXPECT_EQ(value[4], 0);
  EXPECT_EQ(value[5].get<double>(), -Inf);
}

// A request body's document is held while it is bound, so its keys and texts
// hold their characters and no room to grow: a key of 16 to 29 characters
// appended to an empty string would take a block a size larger, and the
// library's token buffer grows by doubling. Both readers, plain runs and
// texts with escapes or non-ASCII characters alike.
// A long list read in turn is given its room once, by a count of its
// items ahead of them: it holds no spare slots, and a text that the count
// cannot be sure of reads as it did (or fails as it did).
TEST(RulesParseJson, ALongListIsGivenItsRoomOnce) {
  auto list = [](std::size_t n, const std::string& item, const std::string& last) {
    std::string text = "{\"list\": [";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + last + "]}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"numbers", list(300000, "0", ""), true},
      {"lists and texts", list(100000, R"([1, "a\u00e9"])", R"(, {"k": null})"), true},
      // The library's reader then reads it, with its own growth.
      {"a number word at the end", list(100000, "1", ", NaN"), true},
      {"a fault at the end", list(100000, "1", ", tru"), false},
      {"no end", list(100000, "1", "").substr(0, 150000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.reads) {
      EXPECT_THROW(parse_json_within(c.text, std::size_t{1} << 30), ValueError);
      continue;
    }
    const Json read = parse_json_within(c.text, std::size_t{1} << 30);
    EXPECT_EQ(to_json_text(read, JsonStyle::Protocol), to_json_text(parse_json(c.text), JsonStyle::Protocol));
    const auto& items = read["list"].get_ref<const Json::array_t&>();
    if (c.text.find("NaN") == std::string::npos) {
      EXPECT_EQ(items.capacity(), items.size());
    }
  }
}

TEST(RulesParseJson, KeysAndTextsHoldNoSpareRoom) {
  const std::vector<std::string> texts = {
      "loopCrossfadeSamples",                             // 20 characters, one run
      "sixteen_chars_ok",                                 // 16
      "twenty_nine_characters_long_x",                    // 29
      "/work/out/Samples/Piano_C4_v127_rr1_sustain.wav",  // beyond any doubling
      R"(tab\there and a quote \" in the middle)",
      "caf\xc3\xa9 au lait, pr\xc3\xaat \xc3\xa0 servir",
  };
  for (const bool library_reader : {false, true}) {
    std::string text = "{";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      text += (i ? ", \"" : "\"") + texts[i] + "\": \"" + texts[i] + "\"";
    }
    // A number word sends the text to the library's reader.
    text += library_reader ? ", \"n\": NaN}" : "}";
    SCOPED_TRACE(library_reader ? "library reader" : "plain reader");
    for (const JsonRoom room : {JsonRoom::Spare, JsonRoom::Exact}) {
      const Json doc = parse_json(text, room);
      ASSERT_EQ(doc.size(), texts.size() + (library_reader ? 1 : 0));
      for (const auto& [key, value] : doc.get_ref<const Json::object_t&>()) {
        if (key == "n") continue;
        const auto& held = value.get_ref<const std::string&>();
        EXPECT_EQ(held, key);
        EXPECT_EQ(key.capacity(), std::max<std::size_t>(key.size(), 15)) << key;
        EXPECT_EQ(held.capacity(), std::max<std::size_t>(held.size(), 15)) << held;
      }
      Json plain = doc;
      plain.erase("n");
      EXPECT_EQ(plain, Json::parse(library_reader ? text.substr(0, text.rfind(',')) + "}" : text));
    }
  }
}

// The members of an object's text are found as written, every value the
// writer writes among them; a text that is not one well-formed object, or
// whose names a reader would have to settle, gives none.
TEST(RulesJsonText, MembersOfAnObjectTextAreFoundAsWritten) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  const struct {
    std::string text;
    std::optional<Members> want;
  } cases[] = {
      {"{}", Members{}},
      {" { } ", Members{}},
      {R"({"a": 1, "b": [true, {"c": "x\"}"}], "d": null})",
       Members{{"a", "1"}, {"b", R"([true, {"c": "x\"}"}])"}, {"d", "null"}}},
      {"{\"n\":NaN,\"i\": -Infinity , \"e\":-1.5e+3,\"z\":0,\"s\":\"\\u00e9\\n\"}",
       Members{{"n", "NaN"}, {"i", "-Infinity"}, {"e", "-1.5e+3"}, {"z", "0"}, {"s", "\"\\u00e9\\n\""}}},
      {R"({"a": [[], {}, [[]]]})", Members{{"a", "[[], {}, [[]]]"}}},
      // Not one object.
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a": 1} {})", std::nullopt},
      {R"({"a": 1)", std::nullopt},
      {R"({"a": [1, 2})", std::nullopt},
      {R"({"a": {"b": 1]})", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({"a": 1,})", std::nullopt},
      {R"({"a": [1,]})", std::nullopt},
      {R"({a: 1})", std::nullopt},
      {R"({"a": "open})", std::nullopt},
      {"{\"a\": \"tab\there\"}", std::nullopt},
      {R"({"a": "\x"})", std::nullopt},
      {R"({"a": "\u12"})", std::nullopt},
      {R"({"a": tru})", std::nullopt},
      {R"({"a": 01})", std::nullopt},
      {R"({"a": 1.})", std::nullopt},
      {R"({"a": -})", std::nullopt},
      {R"({"a": 1e})", std::nullopt},
      {R"({"a": +1})", std::nullopt},
      // A value that repeats the one before it, and texts that only begin
      // as it does: each is its own value, or no value at all.
      {R"({"r": [1, {"k": "v"}], "s": [1, {"k": "v"}], "t": "x"})",
       Members{{"r", R"([1, {"k": "v"}])"}, {"s", R"([1, {"k": "v"}])"}, {"t", R"("x")"}}},
      {R"({"r": "ab", "s": "ab"})", Members{{"r", R"("ab")"}, {"s", R"("ab")"}}},
      {R"({"r": 12, "s": 123})", Members{{"r", "12"}, {"s", "123"}}},
      {R"({"r": [1], "s": [1]2})", std::nullopt},
      {R"({"r": [1], "s": [1], [2]})", std::nullopt},
      {R"({"r": "a", "s": "a"b"})", std::nullopt},
      {R"({"r": [1, 2], "s": [1, 2)", std::nullopt},
      // Names a reader would have to settle.
      {R"({"a": 1, "a": 2})", std::nullopt},
      {R"({"\u0061": 1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_object_member_texts(c.text), c.want) << c.text;

  // Every value the writer writes, as a member.
  for (const auto& row : load_table("json_text.jsonl")) {
    const std::string value = row["protocol"];
    const std::string text = R"({"v": )" + value + ", \"w\": " + value + "}";
    EXPECT_EQ(json_object_member_texts(text), (Members{{"v", value}, {"w", value}})) << text;
  }
  // Nesting as deep as the reader takes, and no deeper.
  const int depth = JSON_MAX_NESTING - 1;
  const std::string deepest = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(json_object_member_texts(R"({"a": )" + deepest + "}"), (Members{{"a", deepest}}));
  EXPECT_EQ(json_object_member_texts(R"({"a": [)" + deepest + "]}"), std::nullopt);
}

TEST(RulesParseJson, RoundTripsEveryGoldenValue) {
  for (const auto& row : load_table("json_text.jsonl")) {
    const std::string text = row["file"];
    EXPECT_EQ(to_json_text(parse_json(text), JsonStyle::File), text);
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(RulesJsonNesting, DeepInputFailsCleanly) {
  const int depth = JSON_MAX_NESTING;
  const std::string ok = std::string(depth, '[') + std::string(depth, ']');
  const Json value = parse_json(ok);
  EXPECT_EQ(to_json_text(value, JsonStyle::Http), ok);
  const std::string deeper = "[" + ok + "]";
  EXPECT_THROW(parse_json(deeper), ValueError);
  EXPECT_FALSE(try_parse_json(std::string(1000000, '{')).has_value());
  // A value built in memory past the limit is refused by the writers too.
  Json built = Json::array();
  for (int i = 0; i < depth; ++i) built = Json::array({std::move(built)});
  EXPECT_THROW(to_json_text(built, JsonStyle::Protocol), ValueError);
  EXPECT_THROW(value_text(built), ValueError);
}

}  // namespace
}  // namespace qm
