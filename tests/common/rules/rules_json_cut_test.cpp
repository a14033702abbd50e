// Reading a list of records whose reader's caller stops at its first
// refusals: the records past the last it would look at are not kept.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "json_reading.hpp"

namespace qm {
namespace {

using test::expect_same_document;
using test::least_budget;
using test::library_refusal;
using test::long_list_record;

// A list of records its reader's caller stops at (a binder that stops at
// its first refusals) keeps no record past the last it would look at: once
// the list has met the filter's count of records certain to be refused,
// the rest are read, checked and charged as before, and let go. Here a
// record without "path" is certain to be refused, the list stops after
// `limit` of them, each record's own list of records after two, and a text
// where a record belongs is refused where it is met.
namespace {

class CutRecords : public JsonKeep {
 public:
  CutRecords(std::size_t limit, bool refuses_texts, const JsonKeep* inner_list)
      : limit_(limit), refuses_texts_(refuses_texts), inner_list_(inner_list) {}
  Member member(std::string_view key) const override { return {true, key == "list" ? inner_list_ : nullptr}; }
  const JsonKeep* item() const override { return nullptr; }
  void check(const Json& v) const override {
    if (refuses_texts_ && v.is_string()) throw JsonValueRefused("a text");
  }
  std::size_t refusals_that_end_the_list() const override { return limit_; }
  bool refused_for_sure(const Json& v) const override { return v.is_object() && !v.contains("path"); }

 private:
  std::size_t limit_;
  bool refuses_texts_;
  const JsonKeep* inner_list_;
};

// A list of `items` records, and the document's top holding it as "list".
class ListOf : public JsonKeep {
 public:
  explicit ListOf(const JsonKeep* items) : items_(items) {}
  Member member(std::string_view key) const override { return {true, key == "list" ? this : nullptr}; }
  const JsonKeep* item() const override { return items_; }

 private:
  const JsonKeep* items_;
};

struct CutFilter {
  explicit CutFilter(std::size_t limit)
      : inner_records(2, false, nullptr),
        inner_list(&inner_records),
        records(limit, true, &inner_list),
        top(&records) {}
  CutRecords inner_records;
  ListOf inner_list;
  CutRecords records;
  ListOf top;
};

// The records of long_list_text, those `refused` picks without their
// "path", and any item `instead` gives in place of its record.
std::string cut_list_text(std::size_t records, const std::function<bool(std::size_t)>& refused,
                          std::size_t tricky_every, std::size_t nested_every,
                          const std::function<std::string(std::size_t)>& instead = {}) {
  static const std::string path = R"(, "path": "/work/out/Samples/Piano_C4_v127_rr1.wav")";
  std::string text = R"({"head": "x", "list": [)";
  for (std::size_t i = 0; i < records; ++i) {
    if (i > 0) text += ", ";
    std::string item = instead ? instead(i) : std::string();
    if (item.empty()) {
      item =
          long_list_record(i, tricky_every != 0 && i % tricky_every == 0, nested_every != 0 && i % nested_every == 0);
      if (refused(i)) item.erase(item.find(path), path.size());
    }
    text += item;
  }
  return text + R"(], "tail": [1, 2]})";
}

// The document read whole, each list cut after its `limit`-th record
// certain to be refused (a record's own list after its second).
Json cut_document(const std::string& text, std::size_t limit) {
  const auto cut = [](Json& list, std::size_t most) {
    std::size_t refused = 0;
    std::size_t keep = 0;
    while (keep < list.size() && (most == 0 || refused < most)) {
      const Json& item = list[keep++];
      if (item.is_object() && !item.contains("path")) ++refused;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
  };
  Json doc = parse_json(text, JsonRoom::Exact);
  cut(doc["list"], limit);
  for (Json& record : doc["list"]) {
    if (record.is_object() && record.contains("list")) cut(record["list"], 2);
  }
  return doc;
}

}  // namespace

TEST(RulesParseJson, AListPastTheRecordsItsReaderStopsAtKeepsNoneOfThem) {
  constexpr std::size_t kRecords = 8000;  // about 1.5 MB: read in pieces side by side
  constexpr std::size_t kLimit = 1000;
  const CutFilter filter(kLimit);
  const auto every = [](std::size_t n, std::size_t below = SIZE_MAX) {
    return [n, below](std::size_t i) { return i % n == 0 && i < below; };
  };
  struct Case {
    const char* what;
    std::string text;
    std::size_t kept;  // the records the list read holds
  };
  const std::vector<Case> cases = {
      {"no record refused", cut_list_text(kRecords, every(SIZE_MAX, 0), 7, 5), kRecords},
      {"every record refused: cut in the list's head", cut_list_text(kRecords, every(1), 7, 5), kLimit},
      {"every fifth refused: cut among the pieces", cut_list_text(kRecords, every(5), 7, 5), 5 * (kLimit - 1) + 1},
      {"every guess misleads, every third refused", cut_list_text(kRecords, every(3), 1, 1), 3 * (kLimit - 1) + 1},
      {"999 refused", cut_list_text(kRecords, every(8, 8 * 999), 7, 5), kRecords},
      {"1000 refused, the last near the end", cut_list_text(kRecords, every(8), 7, 5), 8 * (kLimit - 1) + 1},
      {"1001 refused",
       cut_list_text(
           kRecords, [](std::size_t i) { return i % 8 == 0 || i == kRecords - 1; }, 7, 5),
       8 * (kLimit - 1) + 1},
      {"5000 refused, good records among them", cut_list_text(kRecords, every(8, 5000), 3, 4), kRecords},
      {"5000 refused after 3000 good ones",
       cut_list_text(
           kRecords, [](std::size_t i) { return i >= 3000; }, 7, 5),
       3000 + kLimit},
  };
  // A number past a double's range sends a text to the library's reader,
  // which cuts the lists alike.
  std::vector<Case> all = cases;
  for (const Case& c : cases) {
    std::string words = c.text;
    words.replace(words.find(R"("head": "x")"), 11, R"("head": 1e400)");
    all.push_back({c.what, words, c.kept});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what + std::string(c.text.find("1e400") != std::string::npos ? ", library's reader" : ""));
    ASSERT_GT(c.text.size(), std::size_t{1} << 20);
    const Json read = parse_json_within(c.text, std::size_t{1} << 32, &filter.top);
    EXPECT_EQ(read["list"].size(), c.kept);
    expect_same_document(read, cut_document(c.text, kLimit), c.what);
    // Read once, as a body is, alike.
    std::string once = c.text;
    expect_same_document(parse_json_within_once(once, std::size_t{1} << 32, &filter.top), read, c.what);
  }

  // Past the cut, an item of the wrong kind is refused where it lies, and a
  // fault in the text is the library's.
  const auto refused_place = [&](const std::string& text) -> Json {
    try {
      (void)parse_json_within(text, std::size_t{1} << 32, &filter.top);
    } catch (const JsonValueRefused& e) {
      return e.place;
    }
    return nullptr;
  };
  for (const std::size_t at : {std::size_t{100}, std::size_t{4996}, std::size_t{7000}}) {
    SCOPED_TRACE(at);
    const auto text_at = [at](std::size_t i) { return i == at ? std::string(R"("a text")") : std::string(); };
    EXPECT_EQ(refused_place(cut_list_text(kRecords, every(5), 7, 5, text_at)), Json::array({"list", at}));
    EXPECT_EQ(refused_place(cut_list_text(kRecords, every(1), 1, 1, text_at)), Json::array({"list", at}));
    std::string broken = cut_list_text(kRecords, every(5), 7, 5);
    const std::size_t record = broken.find("{\"id\": " + std::to_string(at) + ",");
    broken.replace(broken.find("\"on\": true}", record), 11, "\"on\": tru}");
    try {
      (void)parse_json_within(broken, std::size_t{1} << 32, &filter.top);
      ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), library_refusal(broken));
    }
  }

  // What is let go is charged as if kept: the budget decides as before.
  const CutFilter uncut(0);
  for (const auto& text : {cut_list_text(kRecords, every(5), 0, 0), cut_list_text(2000, every(1), 0, 0)}) {
    EXPECT_EQ(least_budget(text, &filter.top), least_budget(text, &uncut.top));
  }
}

}  // namespace
}  // namespace qm
