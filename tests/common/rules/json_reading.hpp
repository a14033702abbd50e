#pragma once
// What the JSON reader's tests compare and build: a document as the
// library reads it, the library's refusal, a long list's record, and the
// least budget a text reads within.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "common/json_text.hpp"

namespace qm::test {

// The same document as the library's own reader makes: the same kinds of
// number (unsigned, signed, double), the same key order, the same strings.
inline void expect_same_document(const Json& got, const Json& want, const std::string& where) {
  ASSERT_EQ(got.type(), want.type()) << where;
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      ASSERT_EQ(g.key(), w.key()) << where;
      expect_same_document(g.value(), w.value(), where + "." + w.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i)
      expect_same_document(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else if (got.is_number_float()) {
    // Bit for bit: -0.0 and the last digit of a double count.
    EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(want.get<double>())) << where;
    EXPECT_EQ(got.get<double>(), want.get<double>()) << where;
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

// The library's message for a text it refuses, as parse_json words it.
inline std::string library_refusal(const std::string& text) {
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::string message = e.what();
    return "invalid JSON: " + message.substr(message.find("] ") + 2);
  }
  return "";
}

// A record of about 250 characters; `tricky` puts the separator of two
// records inside its texts, `nested` gives it a list of records of its own.
inline std::string long_list_record(std::size_t i, bool tricky, bool nested) {
  std::string r = "{\"id\": " + std::to_string(i) + ", \"neg\": -" + std::to_string(i % 97) +
                  ", \"f\": " + std::to_string(i % 13) + ".25, \"x\": [1, 2]";
  r += tricky ? R"(, "text": "a}, {b", "esc": "q\"}, {\"y\": 1")" : R"(, "text": "a}; {b", "esc": "q\"}; {\"y\": 1")";
  r += nested ? R"(, "list": [{"a": 1}, {"a": 2.5}, {"a": "}, {"}])" : R"(, "list": [[1], [2.5], "}; {", null])";
  r += R"(, "path": "/work/out/Samples/Piano_C4_v127_rr1.wav", "on": true})";
  return r;
}

// The least budget within which `text` reads.
inline std::size_t least_budget(const std::string& text, const JsonKeep* keep) {
  std::size_t low = 0, high = std::size_t{1} << 28;  // fails at low, reads at high
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    try {
      (void)parse_json_within(text, mid, keep);
      high = mid;
    } catch (const JsonTooLarge&) {
      low = mid;
    }
  }
  return high;
}

}  // namespace qm::test
