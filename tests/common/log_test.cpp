// The text a log line is written as: unchanged without line times; with them,
// every line (each of a multi-line message, blank ones too) after the time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"

namespace qm {
namespace {

bool is_time(const std::string& text) {
  static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class LogText : public ::testing::Test {
 protected:
  void TearDown() override { set_log_line_times(false); }
};

TEST_F(LogText, WithoutTimesTheTextIsAsGiven) {
  EXPECT_EQ(log_text("[TAG] message"), "[TAG] message\n");
  EXPECT_EQ(log_text("[BLOCK]\n- a: 1"), "[BLOCK]\n- a: 1\n");
  EXPECT_EQ(log_text(""), "\n");
}

TEST_F(LogText, WithTimesEveryLineStartsWithOne) {
  set_log_line_times(true);
  struct Case {
    std::string text;
    std::vector<std::string> after_time;  // each line's text after its time
  };
  const Case cases[] = {
      {"[TAG] message", {" [TAG] message"}},
      {"[BLOCK]\n- a: 1\n- b: 2", {" [BLOCK]", " - a: 1", " - b: 2"}},
      {"", {""}},
      {"[SF2 LAYER] result=OK\n", {" [SF2 LAYER] result=OK", ""}},
  };
  for (const Case& c : cases) {
    const std::string written = log_text(c.text);
    ASSERT_EQ(written.back(), '\n') << c.text;
    const auto lines = lines_of(written);
    ASSERT_EQ(lines.size(), c.after_time.size()) << written;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_GE(lines[i].size(), 23u) << written;
      EXPECT_TRUE(is_time(lines[i].substr(0, 23))) << lines[i];
      EXPECT_EQ(lines[i].substr(23), c.after_time[i]) << written;
    }
  }
}

TEST_F(LogText, TimeIsTheLocalClockToTheMillisecond) {
  const std::string now = log_time_now();
  ASSERT_TRUE(is_time(now)) << now;
  char year[5];
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::strftime(year, sizeof year, "%Y", &local);
  EXPECT_EQ(now.substr(0, 4), year);
}

}  // namespace
}  // namespace qm
