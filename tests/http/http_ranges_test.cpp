// Byte ranges of file answers: the planner's reading of Range and If-Range,
// and the server sending single ranges, multipart answers, 416 and 400 on a
// real socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http/http_core.hpp"
#include "http_test_client.hpp"
#include "http_test_server.hpp"

namespace qm::app {
namespace {

using http::ByteRange;
using qm::testing::http_request;
using qm::testing::TestServer;

// Tests plan_file_ranges as a pure function first, then the same rules over a socket. The planner
// gets the two request headers, the file size and the file's current validators, and returns a
// status with the ranges to send. The HttpRangeServer tests serve a patterned file through one
// route and compare answer bodies with content_, the in-memory copy. A test that rewrites the file
// must therefore change content_ as well. The validators are tied to the file's modification time
// and size, which is what lets If-Range notice a change.
constexpr const char* kTag = "\"abc-3e8\"";
constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

TEST(HttpRanges, PlannerReadsRangeAndIfRange) {
  // Both ends of a ByteRange are inclusive, so {0, 99} is 100 bytes. The ranges stay empty unless
  // the status is 206.
  struct Case {
    const char* label;
    std::optional<std::string> range;
    // Either an entity tag or a date; without a Range it has no effect, even when it is out of
    // date.
    std::optional<std::string> if_range;
    std::uint64_t size;
    int status;
    std::vector<ByteRange> ranges;
  };
  // 400 stands for a header that cannot be read, 416 for a readable one with no satisfiable range,
  // and 200 for a Range that is ignored in favour of the whole file. For the merge case, 0-10 and
  // 5-20 overlap and give 0-20, 21-30 touches that and extends it to 0-30, while 50-60 stays
  // apart. Ranges that do not meet keep the order in which they were asked for.
  const std::vector<Case> cases{
      {"no Range", std::nullopt, std::nullopt, 1000, 200, {}},
      {"first bytes", "bytes=0-99", std::nullopt, 1000, 206, {{0, 99}}},
      {"unit case and blanks", " Bytes = 10-19 ", std::nullopt, 1000, 206, {{10, 19}}},
      {"open end", "bytes=900-", std::nullopt, 1000, 206, {{900, 999}}},
      {"suffix", "bytes=-100", std::nullopt, 1000, 206, {{900, 999}}},
      {"suffix longer than the file", "bytes=-5000", std::nullopt, 1000, 206, {{0, 999}}},
      {"last beyond the end is cut", "bytes=990-5000", std::nullopt, 1000, 206, {{990, 999}}},
      {"several keep their order", "bytes=500-509, 0-9", std::nullopt, 1000, 206, {{500, 509}, {0, 9}}},
      {"an unsatisfiable one is dropped", "bytes=0-9,5000-", std::nullopt, 1000, 206, {{0, 9}}},
      {"overlaps merge in order", "bytes=50-60,0-10,5-20,21-30", std::nullopt, 1000, 206, {{0, 30}, {50, 60}}},
      {"past the end", "bytes=1000-", std::nullopt, 1000, 416, {}},
      {"zero suffix", "bytes=-0", std::nullopt, 1000, 416, {}},
      {"empty file", "bytes=0-", std::nullopt, 0, 416, {}},
      {"no equals sign", "bytes 0-9", std::nullopt, 1000, 400, {}},
      {"no dash", "bytes=12", std::nullopt, 1000, 400, {}},
      {"letters", "bytes=a-b", std::nullopt, 1000, 400, {}},
      {"inverted", "bytes=10-5", std::nullopt, 1000, 400, {}},
      {"signed", "bytes=-5-9", std::nullopt, 1000, 400, {}},
      {"empty set", "bytes=, ,", std::nullopt, 1000, 400, {}},
      {"another unit", "items=0-1", std::nullopt, 1000, 200, {}},
      {"If-Range tag matches", "bytes=0-9", kTag, 1000, 206, {{0, 9}}},
      {"If-Range old tag", "bytes=0-9", "\"abc-3e7\"", 1000, 200, {}},
      {"If-Range weak tag", "bytes=0-9", std::string("W/") + kTag, 1000, 200, {}},
      {"If-Range date matches", "bytes=0-9", kDate, 1000, 206, {{0, 9}}},
      {"If-Range other date", "bytes=0-9", "Tue, 15 Dec 2026 09:59:59 GMT", 1000, 200, {}},
      {"If-Range without Range", std::nullopt, "\"old\"", 1000, 200, {}},
  };
  for (const Case& c : cases) {
    // Puts the label into each failure message, since all cases fail on the same two lines.
    SCOPED_TRACE(c.label);
    const http::FileRangePlan plan = http::plan_file_ranges(c.range, c.if_range, c.size, kTag, kDate);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.ranges, c.ranges);
  }
  // Builds MAX_BYTE_RANGES + 1 ranges: 0-0, 2-2, 4-4 and so on. The gap of one byte matters,
  // because touching ranges would merge and the count would fall below the limit. Going over it
  // yields the whole file, not an error.
  std::string many = "bytes=0-0";
  for (std::size_t i = 1; i <= http::MAX_BYTE_RANGES; ++i)
    many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  EXPECT_EQ(http::plan_file_ranges(many, std::nullopt, 1000, kTag, kDate).status, 200);
}

TEST(HttpRanges, ValidatorsFollowTheFile) {
  // A fixed instant with a one-digit day, so the zero padding of the day is checked too.
  EXPECT_EQ(http::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The tag has to change with either argument alone: first the time differs, then the size.
  EXPECT_NE(http::file_entity_tag(1, 100), http::file_entity_tag(2, 100));
  EXPECT_NE(http::file_entity_tag(1, 100), http::file_entity_tag(1, 101));
}

// The parts of a multipart/byteranges body, each as (Content-Range, bytes).
std::vector<std::pair<std::string, std::string>> multipart_parts(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  // The line break before the boundary belongs to the delimiter, not to the part's bytes. The
  // first part is found only when the body itself opens with that line break.
  const std::string delimiter = "\r\n--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the boundary mark the closing delimiter. A body cut short ends the
    // loop at one of the npos checks instead, and the parts completed so far are returned.
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // Starts right behind the blank line, so a part with no bytes is found as well and gives an
    // empty string.
    const std::size_t next = body.find(delimiter, head_end + 4);
    if (next == std::string::npos) break;
    const std::size_t cr = head.find("Content-Range: ");
    // 15 is the length of "Content-Range: ". When this is the last header of the part, the inner
    // find gives npos, and substr cuts the resulting huge count at the end of head.
    const std::string range = cr == std::string::npos ? "" : head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    parts.emplace_back(range, body.substr(head_end + 4, next - head_end - 4));
    // Stays on the delimiter just found, which closes this part and opens the next one.
    pos = next;
  }
  return parts;
}

// Gives each test its own file and running server. The route opens the path anew for a request, so
// a rewritten file is visible without a restart.
class HttpRangeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("qm_http_ranges_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Larger than one send chunk, so the whole-file answer takes several.
    content_.resize(700000);
    // The low byte of i * 131 repeats every 256 bytes; the xor with i >> 9 changes it from one
    // 512-byte block to the next. Byte 0 is 0 and byte 512 is 1, so a read that is off by a block
    // does not match.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131) ^ (i >> 9));
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the server starts.
    std::ofstream(dir_ / "a.wav", std::ios::binary) << content_;
    auto app = std::make_shared<http::App>();
    app->add_route("GET", "/file", [this](http::Request&) {
      return http::Response::send_file(dir_ / "a.wav", "audio/wav", {{"X-Audio-Channels", "2"}});
    });
    server_ = std::make_unique<TestServer>(app);
  }
  void TearDown() override {
    // The server goes first, because its route reads dir_ through this and serves the file removed
    // next.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  qm::testing::ClientResponse get(const qm::testing::HeaderList& headers = {}) {
    return http_request(server_->port(), "GET", "/file", headers);
  }

  std::filesystem::path dir_;
  std::string content_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpRangeServer, WholeFileCarriesValidators) {
  auto whole = get();
  EXPECT_EQ(whole.status, 200);
  // Compared as a bool so that a failure does not print 700000 bytes.
  EXPECT_TRUE(whole.body == content_);
  EXPECT_EQ(whole.header("content-length").value_or(""), std::to_string(content_.size()));
  EXPECT_EQ(whole.header("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(whole.header("content-type").value_or(""), "audio/wav");
  EXPECT_EQ(whole.header("x-audio-channels").value_or(""), "2");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.wav").c_str(), &st), 0);
  EXPECT_EQ(whole.header("last-modified").value_or(""), http::http_date(st.st_mtim.tv_sec));
  // The tag takes the time in nanoseconds, while Last-Modified has whole seconds: 2 s and 5 ns
  // become 2000000005. Two writes within one second can thus share a date and still differ in tag.
  EXPECT_EQ(whole.header("etag").value_or(""),
            http::file_entity_tag(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, content_.size()));
}

TEST_F(HttpRangeServer, OneRangeAndSeveralRanges) {
  auto one = get({{"Range", "bytes=300000-300099"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, content_.substr(300000, 100));
  EXPECT_EQ(one.header("content-range").value_or(""), "bytes 300000-300099/700000");
  EXPECT_EQ(one.header("content-type").value_or(""), "audio/wav");

  auto tail = get({{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content_.substr(content_.size() - 10));

  // 1-2 lies inside 0-4, so three requested ranges become two parts, and the merge puts them in
  // ascending order.
  auto several = get({{"Range", "bytes=600000-600009,0-4,1-2"}});
  ASSERT_EQ(several.status, 206);
  const std::string type = several.header("content-type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
  // the value is taken as the boundary as it stands, so it must be unquoted and last.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const auto parts = multipart_parts(several.body, type.substr(prefix.size()));
  // An ASSERT, since the lines below index both parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "bytes 0-4/700000");
  EXPECT_EQ(parts[0].second, content_.substr(0, 5));
  EXPECT_EQ(parts[1].first, "bytes 600000-600009/700000");
  EXPECT_EQ(parts[1].second, content_.substr(600000, 10));
}

TEST_F(HttpRangeServer, RefusalsAndStaleIfRange) {
  // Offsets run from 0 to 699999, so this is the first one past the end.
  auto past = get({{"Range", "bytes=700000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range").value_or(""), "bytes */700000");
  auto malformed = get({{"Range", "bytes=9-1"}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "Malformed Range header.");

  const std::string tag = get().header("etag").value_or("");
  auto fresh = get({{"Range", "bytes=0-9"}, {"If-Range", tag}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, content_.substr(0, 10));
  // The file changes: the old tag no longer matches and the whole new file
  // comes back.
  content_[0] = static_cast<char>(content_[0] + 1);
  // The added bytes change the size, so the tag differs even if the clock did not advance between
  // the two writes.
  content_ += "more";
  std::ofstream(dir_ / "a.wav", std::ios::binary | std::ios::trunc) << content_;
  auto stale = get({{"Range", "bytes=0-9"}, {"If-Range", tag}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body == content_);
}

}  // namespace
}  // namespace qm::app
