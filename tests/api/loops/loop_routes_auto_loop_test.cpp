// The auto-loop routes end to end: the real backend, real loop search
// workers, sox-made takes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/loops/auto_loop_routes.hpp"
#include "loop_routes_support.hpp"

namespace qm::api {
namespace {

using namespace test;

class AutoLoopRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    b_ = new LoopBackend();
    ASSERT_TRUE(b_->ready()) << b_->process().err();
    sine_ = b_->sox("sine.wav", "-r 44100 -b 16 -c 1", "synth 3 sine 440 fade 0 3 2.5 gain -3");
    saw_ = b_->sox("saw.wav", "-r 48000 -b 24 -c 2", "synth 2 sawtooth 220 gain -6");
    pluck_ = b_->sox("pluck.wav", "-r 44100 -b 16 -c 1", "synth 2 pluck 330 gain -3");
    noise_ = b_->sox("noise.wav", "-r 44100 -b 16 -c 1", "synth 2 whitenoise gain -6");
  }
  static void TearDownTestSuite() { delete b_; }

  static Json item(const fs::path& p) { return Json{{"sample_path", p.string()}}; }

  static LoopBackend* b_;
  static fs::path sine_, saw_, pluck_, noise_;
};
LoopBackend* AutoLoopRoutes::b_ = nullptr;
fs::path AutoLoopRoutes::sine_, AutoLoopRoutes::saw_, AutoLoopRoutes::pluck_, AutoLoopRoutes::noise_;

TEST_F(AutoLoopRoutes, SingleSearchAnswersLoopPointsInsideTheFile) {
  const std::pair<fs::path, std::int64_t> tones[] = {{sine_, 3 * 44100}, {saw_, 2 * 48000}, {pluck_, 2 * 44100}};
  for (const auto& [path, frames] : tones) {
    const auto res = b_->post("/api/process/auto-loop", item(path));
    ASSERT_EQ(res.status, 200) << path << " " << res.body;
    const Json body = parse_json(res.body);
    EXPECT_EQ(body["success"], true);
    EXPECT_LT(body["loop_start"].get<std::int64_t>(), body["loop_end"].get<std::int64_t>());
    EXPECT_LE(body["loop_end"].get<std::int64_t>(), frames);
    EXPECT_EQ(body["search_mode"], "auto");
  }
  // The job saw the resolved path: its summary names the file.
  EXPECT_NE(b_->process().out().find("- sample name: sine.wav"), std::string::npos);
}

TEST_F(AutoLoopRoutes, SingleSearchFailures) {
  struct Case {
    Json body;
    int status;
    std::string detail_start;
  };
  const fs::path not_audio = b_->samples() / "text.wav";
  std::ofstream(not_audio) << "not audio at all";
  const Case cases[] = {
      {item(noise_), 422, ""},  // noise has no loop: the audio's, not ours
      // A mode read in any case and blanks reaches the search, which wants
      // a block to search in.
      {Json{{"sample_path", sine_.string()}, {"search_mode", " Block "}}, 400,
       "Block search requires loop_block_start and loop_block_end."},
      {item(b_->samples() / "absent.wav"), 404, "Audio file not found: "},
      {item("/etc/hostname"), 400, ""},
      {item(not_audio), 400, ""},
  };
  for (const auto& c : cases) {
    const auto res = b_->post("/api/process/auto-loop", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    const Json body = parse_json(res.body);
    ASSERT_TRUE(body["detail"].is_string()) << res.body;
    EXPECT_FALSE(body["detail"].get<std::string>().empty());
    EXPECT_EQ(body["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << res.body;
  }
  // A mode, or a quality, that is none of the search's words is refused at
  // its field rather than searched as another.
  for (const char* field : {"search_mode", "quality_mode", "search_type"}) {
    const auto res = b_->post("/api/process/auto-loop", Json{{"sample_path", sine_.string()}, {field, "sideways"}});
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"], Json::array({"body", field})) << res.body;
  }
}

TEST_F(AutoLoopRoutes, BatchAnswersOneRecordPerItemInItemOrder) {
  const Json body = {{"items", Json::array({item(sine_), item(b_->samples() / "gone.wav"), item(saw_), item(noise_)})}};
  const auto res = b_->post("/api/process/auto-loop-batch", body);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json results = parse_json(res.body)["results"];
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_FALSE(r.contains("id")) << r;
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["result"]["success"], true);
  EXPECT_EQ(results[1], (Json{{"ok", false}, {"status", 404}, {"detail", results[1]["detail"]}}));
  EXPECT_EQ(results[1]["detail"].get<std::string>().rfind("Audio file not found: ", 0), 0u);
  EXPECT_EQ(results[2]["ok"], true);
  EXPECT_EQ(results[3]["ok"], false);
  EXPECT_EQ(results[3]["status"], 422);

  EXPECT_EQ(parse_json(b_->post("/api/process/auto-loop-batch", {{"items", Json::array()}}).body),
            (Json{{"results", Json::array()}}));
}

// A batch item gets the status the single route answers the same file: a
// file that is no audio is the request's, in the batch and in its stream.
TEST_F(AutoLoopRoutes, BatchItemsGetTheSingleRoutesStatuses) {
  const fs::path not_audio = b_->samples() / "notes_for_batch.wav";
  std::ofstream(not_audio) << "this is no audio\n";
  const int single = b_->post("/api/process/auto-loop", item(not_audio)).status;
  ASSERT_EQ(single, 400);
  const Json body = {{"items", Json::array({item(not_audio), item(noise_)})}};
  const Json results = parse_json(b_->post("/api/process/auto-loop-batch", body).body)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], single) << results[0];
  EXPECT_EQ(results[1]["status"], b_->post("/api/process/auto-loop", item(noise_)).status) << results[1];
  std::set<std::int64_t> streamed;
  for (const Json& e : events_of(b_->stream("/api/process/auto-loop-batch-stream", body)))
    if (e.value("type", "") == "result" && e["index"] == 0) streamed.insert(e["status"].get<std::int64_t>());
  EXPECT_EQ(streamed, (std::set<std::int64_t>{single}));
}

TEST_F(AutoLoopRoutes, StreamSendsCheckFailuresFirstThenResultsThenDone) {
  const Json body = {{"items", Json::array({item(sine_), item(b_->samples() / "gone.wav"), item(saw_), item(noise_)})}};
  const std::string raw = b_->stream("/api/process/auto-loop-batch-stream", body);
  // No comment lines, no other fields.
  EXPECT_EQ(raw.find("\n:"), std::string::npos);
  EXPECT_EQ(raw.find("event:"), std::string::npos);
  const auto events = events_of(raw);
  ASSERT_EQ(events.size(), 5u) << raw;
  EXPECT_EQ(events[0]["index"], 1);
  EXPECT_EQ(events[0]["status"], 404);
  std::set<std::int64_t> seen;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["type"], "result") << events[i];
    EXPECT_FALSE(events[i].contains("id"));
    seen.insert(events[i]["index"].get<std::int64_t>());
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(events[4], (Json{{"type", "done"}, {"count", 4}}));
  // Member order of a result event: the reply's own, then type and index.
  EXPECT_EQ(raw.rfind("data: {\"ok\": false, \"status\": 404, \"detail\": ", 0), 0u) << raw;
}

TEST_F(AutoLoopRoutes, EmptyStreamIsOnlyTheDoneEvent) {
  EXPECT_EQ(b_->stream("/api/process/auto-loop-batch-stream", Json::object()),
            "data: {\"type\": \"done\", \"count\": 0}\n\n");
}

TEST_F(AutoLoopRoutes, AClientThatLeavesTheStreamStopsThePool) {
  // Long takes, far more of them than the pool can search in the second the
  // client stays.
  const fs::path take = b_->sox("take.wav", "-r 48000 -b 16 -c 2", "synth 5 sine 220 sine 221 fade 0 5 4");
  Json items = Json::array({item(b_->samples() / "gone.wav")});
  for (int i = 0; i < 400; ++i) items.push_back(item(take));
  const std::string raw = b_->stream("/api/process/auto-loop-batch-stream", {{"items", items}}, "--max-time 1");
  const auto events = events_of(raw);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["index"], 0);
  for (const auto& e : events) EXPECT_NE(e["type"], "done");
  // The stream notices the departure within about half a second; the pool
  // finishes what it had started and leaves the rest.
  std::string err;
  for (int i = 0; i < 300; ++i) {
    err = b_->process().err();
    if (err.find("[AUTO LOOP] client left the stream") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(err.find("[AUTO LOOP] client left the stream"), std::string::npos) << err;
  EXPECT_EQ(err.find("client left the stream; 0 of"), std::string::npos) << "every item still ran";
  // The pool is free again for the next batch.
  const auto res = b_->post("/api/process/auto-loop-batch", {{"items", Json::array({item(saw_)})}});
  EXPECT_EQ(parse_json(res.body)["results"][0]["ok"], true);
}

TEST(AutoLoopEvents, NonFiniteFiguresBecomeNullAndIdIsDropped) {
  Json reply = {
      {"id", 3}, {"ok", true}, {"result", {{"score", std::nan("")}, {"jump", INFINITY}, {"n", 2}, {"t", "\u00e9"}}}};
  EXPECT_EQ(auto_loop_result_event(7, reply),
            "data: {\"ok\": true, \"result\": {\"score\": null, \"jump\": null, \"n\": 2, \"t\": \"\\u00e9\"}, "
            "\"type\": \"result\", \"index\": 7}\n\n");
}

}  // namespace
}  // namespace qm::api
