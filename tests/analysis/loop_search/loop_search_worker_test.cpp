// The loop search worker as a real process over pipes: every request line
// answered once, in order, ASCII only, with nothing of the engine's output on
// the reply channel.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/json_text.hpp"
#include "loop_search_support.hpp"

namespace qm::analysis {
namespace {

using namespace test;

TEST(LoopSearchWorkerProcess, AnswersEveryRequestLineInOrder) {
  Scratch dir;
  const fs::path tone = sox_tone(dir / "tone.wav", "-r 44100 -b 16 -c 1", "0.5 sine 441 gain -6");
  const std::string absent = (dir / "abs\u00e9nt.wav").string();
  auto line = [](const Json& j) { return to_json_text(j, JsonStyle::Protocol); };
  const std::vector<std::string> input = {
      "",
      "   ",
      "{not json",
      "[1, 2]",
      R"({"id": 7})",
      R"({"id": 8, "payload": [1]})",
      line({{"id", "text-id"}, {"payload", with(request_for(tone), {{"search_mode", "blok"}})}}),
      line({{"id", Json{{"k", 1}}}, {"payload", request_for(tone)}}),
      line({{"id", 9}, {"payload", request_for(absent)}}),
      R"({"id": 10, "payload": null})",
  };
  {
    std::ofstream in(dir / "in.txt", std::ios::binary);
    for (const auto& l : input) in << l << "\n";
  }
  const std::string cmd = std::string("'") + QM_BACKEND_EXE + "' --qm-worker loop_search < '" +
                          (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "' 2> '" +
                          (dir / "err.txt").string() + "'";
  const int status = shell(cmd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(dir / "err.txt");

  const std::string out = slurp(dir / "out.txt");
  for (unsigned char c : out) ASSERT_LT(c, 0x80) << "non-ASCII byte on the reply channel";
  const auto replies = lines_of(out);
  ASSERT_EQ(replies.size(), 8u) << out;
  std::vector<Json> parsed;
  for (const auto& r : replies) parsed.push_back(parse_json(r));

  const Json expected_ids = Json::array({nullptr, nullptr, 7, 8, "text-id", Json{{"k", 1}}, 9, 10});
  for (std::size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i]["id"], expected_ids[i]) << replies[i];
  // Failures of the line itself, a missing field, a payload that is no record.
  for (std::size_t i : {0u, 1u, 2u, 3u, 7u}) {
    EXPECT_EQ(parsed[i]["ok"], false) << replies[i];
    EXPECT_EQ(parsed[i]["status"], 500) << replies[i];
    EXPECT_TRUE(parsed[i]["detail"].is_string());
  }
  EXPECT_EQ(parsed[2]["detail"], "'sample_path'");
  // The job's own rejection keeps its status and detail.
  EXPECT_EQ(
      replies[4],
      R"({"id": "text-id", "ok": false, "status": 400, "detail": "search_mode must be one of: auto, manual, block."})");
  // A real search: member order and separators of the protocol.
  EXPECT_EQ(replies[5].rfind(R"({"id": {"k": 1}, "ok": true, "result": {)", 0), 0u) << replies[5];
  EXPECT_EQ(parsed[5]["result"]["success"], true);
  EXPECT_LT(parsed[5]["result"]["loop_start"].get<std::int64_t>(), parsed[5]["result"]["loop_end"].get<std::int64_t>());
  // Non-ASCII text is escaped on the wire.
  EXPECT_NE(replies[6].find("abs\\u00e9nt.wav"), std::string::npos) << replies[6];
  // A file that is not there is the request's fault.
  EXPECT_EQ(parsed[6]["status"], 400);

  // The engine's diagnostic lines went to standard error, never to the channel.
  const std::string err = slurp(dir / "err.txt");
  EXPECT_NE(err.find("[LOOP ENDPOINT]"), std::string::npos);
  EXPECT_NE(err.find("[LOOP SEARCH]"), std::string::npos);
  EXPECT_EQ(out.find("[LOOP"), std::string::npos);
}

TEST(LoopSearchWorkerProcess, EndOfInputEndsAnIdleWorkerAtOnce) {
  Scratch dir;
  const std::string cmd = std::string("'") + QM_BACKEND_EXE + "' --qm-worker loop_search < /dev/null > '" +
                          (dir / "out.txt").string() + "' 2>/dev/null";
  const int status = shell(cmd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir / "out.txt"), "");
}

}  // namespace
}  // namespace qm::analysis
