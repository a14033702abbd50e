// Long lists of integers held packed: read so by a filter that asks for it,
// written as the list they stand for, and every other list read as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"

namespace qm {
namespace {

constexpr std::int64_t kLimit = (std::int64_t{1} << 53) - 1;

// An object whose member "n" is a list to be held packed.
class PacksN : public JsonKeep {
 public:
  explicit PacksN(const JsonKeep* items = nullptr) : packs_(kLimit, items) {}
  Member member(std::string_view key) const override { return {true, key == "n" ? &packs_ : nullptr}; }
  const JsonKeep* item() const override { return nullptr; }

 private:
  PackedIntegersKeep packs_;
};

std::string list_text(const std::vector<std::string>& items, const char* separator = ",") {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text + "]";
}

std::vector<std::string> repeated(const std::string& item, std::size_t n) { return std::vector<std::string>(n, item); }

TEST(RulesPackedIntegers, ALongListOfPlainIntegersIsReadPackedAndWrittenAsTheListItIs) {
  const PacksN keep;
  struct Case {
    const char* what;
    std::vector<std::string> items;
  };
  std::vector<std::string> mixed;
  for (int i = 0; i < 1000; ++i) mixed.push_back(std::to_string((i * 7919) % 255 - 127));
  std::vector<std::string> wide = repeated("0", 300);
  wide[17] = "-32769";
  wide[200] = "40000";
  std::vector<std::string> widest = repeated("1", 300);
  widest[0] = std::to_string(kLimit);
  widest[299] = std::to_string(-kLimit);
  widest[100] = "-2147483649";
  const std::vector<Case> cases = {
      {"one-digit zeros", repeated("0", 100000)},
      {"notes of both signs, \"-0\" among them",
       [&] {
         auto v = mixed;
         v[3] = "-0";
         return v;
       }()},
      {"values past a byte and past 16 bits", wide},
      {"values at the door's limits", widest},
      {"exactly as many as are packed", repeated("5", PackedIntegersKeep::PACK_FROM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* separator : {",", " , ", ",\n\t"}) {
      const std::string text = R"({"a": 1, "n": )" + list_text(c.items, separator) + "}";
      const Json read = parse_json_within(text, std::size_t{1} << 30, &keep);
      const Json plain = parse_json(text);
      ASSERT_TRUE(is_packed_integers(read["n"]));
      ASSERT_EQ(integer_list_size(read["n"]), c.items.size());
      for (std::size_t i = 0; i < c.items.size(); ++i)
        ASSERT_EQ(integer_list_at(read["n"], i), plain["n"][i].get<std::int64_t>()) << i;
      // A line written of the list by hand is the writer's text of it.
      for (const Json* list : {&read["n"], &plain["n"]}) {
        std::string line;
        append_integer_list_text(line, *list, ", ");
        EXPECT_EQ(line, to_json_text(plain["n"], JsonStyle::Protocol));
        EXPECT_EQ(integer_list_text_size(*list, ", "), line.size());
      }
      // Every style writes the document as the one read plainly.
      for (JsonStyle style :
           {JsonStyle::Protocol, JsonStyle::File, JsonStyle::FileUnicode, JsonStyle::Http, JsonStyle::Canonical})
        EXPECT_EQ(to_json_text(read, style), to_json_text(plain, style)) << static_cast<int>(style);
    }
  }
  // The point of it: a list of one-digit numbers takes a byte an item, half
  // its text, where as JSON values it would take sixteen.
  const std::string zeros = R"({"n": )" + list_text(repeated("0", 1 << 20)) + "}";
  EXPECT_NO_THROW(parse_json_within(zeros, zeros.size() / 2 + 4096, &keep));
  EXPECT_THROW(parse_json_within(zeros, 4 * zeros.size(), nullptr), JsonTooLarge);
}

// A list held at hand as numbers and handed on is written as it would be
// as a JSON list, packed once long.
TEST(RulesPackedIntegers, AListOfNumbersHandedOnIsWrittenAsItsJsonList) {
  std::vector<std::int64_t> wide(400, 64);
  wide[7] = kLimit;
  wide[300] = -40000;
  for (const std::vector<std::int64_t>& values :
       {std::vector<std::int64_t>{}, std::vector<std::int64_t>{127, 64}, std::vector<std::int64_t>(255, 1),
        std::vector<std::int64_t>(256, 1), std::vector<std::int64_t>(100000, 9), wide}) {
    SCOPED_TRACE(values.size());
    const Json list = integer_list_json(values);
    EXPECT_EQ(is_packed_integers(list), values.size() >= PackedIntegersKeep::PACK_FROM);
    EXPECT_EQ(to_json_text(list, JsonStyle::Protocol), to_json_text(Json(values), JsonStyle::Protocol));
  }
}

// Items the list filter refuses: texts.
class NoTexts : public JsonKeep {
 public:
  Member member(std::string_view) const override { return {}; }
  const JsonKeep* item() const override { return nullptr; }
  void check(const Json& v) const override {
    if (v.is_string()) throw JsonValueRefused("a text");
  }
};

TEST(RulesPackedIntegers, AnyOtherListIsReadAsTheOrdinaryListItIs) {
  const NoTexts no_texts;
  const PacksN keep(&no_texts);
  struct Case {
    const char* what;
    std::string odd;  // put at index 150 of 300 zeros; empty: the list is short
    bool valid;       // the text is JSON
  };
  const std::vector<Case> cases = {
      {"a short list", "", true},
      {"a float", "2.5", true},
      {"a whole float", "3.0", true},
      {"an exponent", "1e3", true},
      {"a magnitude past the door's limit", std::to_string(kLimit + 1), true},
      {"a magnitude past 64 bits", "123456789012345678901234567890", true},
      {"a list", "[1]", true},
      {"null", "null", true},
      {"a leading zero", "01", false},
      {"a minus alone", "-", false},
      {"an empty item", "", false},
      {"a number word", "NaN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> items = repeated("0", 300);
    if (std::string(c.what) == "a short list") {
      items = repeated("7", PackedIntegersKeep::PACK_FROM - 1);
    } else {
      items[150] = c.odd;
    }
    const std::string text = R"({"n": )" + list_text(items) + "}";
    if (!c.valid) {
      EXPECT_THROW(parse_json_within(text, std::size_t{1} << 30, &keep), ValueError);
      continue;
    }
    const Json read = parse_json_within(text, std::size_t{1} << 30, &keep);
    EXPECT_FALSE(is_packed_integers(read["n"]));
    const Json plain = parse_json(text);
    EXPECT_EQ(to_json_text(read, JsonStyle::Protocol), to_json_text(plain, JsonStyle::Protocol));
    EXPECT_EQ(integer_list_size(read["n"]), items.size());
  }
  // A text item is refused where it lies, as the ordinary reader refuses it.
  std::vector<std::string> items = repeated("1", 400);
  items[321] = R"("x")";
  try {
    (void)parse_json_within(R"({"n": )" + list_text(items) + "}", std::size_t{1} << 30, &keep);
    ADD_FAILURE() << "read";
  } catch (const JsonValueRefused& e) {
    EXPECT_EQ(e.place, Json::array({"n", 321}));
  }
  // Byte strings of any other kind are still no JSON.
  EXPECT_THROW(to_json_text(Json::binary({1, 2, 3}), JsonStyle::Protocol), TypeError);
  EXPECT_FALSE(is_packed_integers(Json::binary({1, 2, 3}, 7)));
}

}  // namespace
}  // namespace qm
