// The real quillmere-backend, started on a free port and driven over
// sockets: start-up, the request layers, the HTTP-surface routes, the device
// lists and the live-input WebSocket against a JACK server, and the orderly
// stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <rtmidi/RtMidi.h>

#include "common/json_text.hpp"
#include "http_backend_process.hpp"
#include "http_test_client.hpp"

namespace qm::app {
namespace {

using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "e2e-token-123";
const std::string kBearer = std::string("Bearer ") + kToken;

// This is a macro and not a function because FAIL and GTEST_SKIP work by returning from the
// function they stand in; inside a helper they would leave only the helper and the test would go
// on. The do/while(0) makes it one statement. Any value of CI, even an empty one, turns the skip
// into a failure.
#define REQUIRE_JACK()                                                                  \
  do {                                                                                  \
    if (!qm::testing::jack_running()) {                                                 \
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs a running JACK server";     \
      GTEST_SKIP() << "no JACK server runs";                                            \
    }                                                                                   \
  } while (0)

// The map is taken by value, so a caller's settings are copied and then extended. The token is
// assigned last and replaces one given in `extra`. Tests that need a backend without a token pass
// their own map instead of calling this.
std::map<std::string, std::string> token_env(std::map<std::string, std::string> extra = {}) {
  extra["QM_INTERNAL_TOKEN"] = kToken;
  return extra;
}

// Counts matches that may overlap, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa". The log lines counted here cannot overlap themselves, so for them it is
// the plain number of occurrences.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// One process serves all the checks, so the upload limit of 1048576 bytes set here holds for every
// request below. The signal comes last because nothing can be asked of the backend after it.
TEST(HttpBackendE2E, ServesBehindTheLayersAndStopsInOrderOnSigterm) {
  BackendProcess be(token_env({{"QUILLMERE_UPLOAD_LIMIT", "1048576"}}), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto port = be.port();

  EXPECT_EQ(http_request(port, "GET", "/api/export/progress").status, 401);
  auto progress = http_request(port, "GET", "/api/export/progress", {{"Authorization", kBearer}});
  EXPECT_EQ(progress.status, 200);
  // The body is compared as text, so the order of the keys, the missing blanks and the form 0.0
  // are part of what is checked, not just the values.
  EXPECT_EQ(progress.body,
            R"({"active":false,"format":"","current":0,"total":0,"percent":0,"label":"","elapsed_seconds":0.0,"cancel_requested":false})");
  auto cancel = http_request(port, "POST", "/api/export/cancel", {{"Authorization", kBearer}});
  EXPECT_EQ(cancel.body, R"({"accepted":false})");
  auto dev = http_request(port, "GET", "/api/dev-features", {{"Authorization", kBearer}});
  EXPECT_EQ(dev.body, R"({"exzImport":false,"nsmp3Import":false,"corvane":false})");

  // The bearer token is right here, so the 400 comes from the Host value alone: a valid token does
  // not make up for a foreign host.
  auto foreign = http_request(port, "GET", "/api/export/progress", {{"Authorization", kBearer}, {"Host", "evil.test"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "Invalid host header");

  // Browsers send a preflight without credentials, so it has to be answered without the token;
  // behind the token check it would get 401 and the real request would never follow.
  auto preflight = http_request(port, "OPTIONS", "/api/export/cancel",
                                {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin").value_or(""), "http://localhost:5173");
  auto refused = http_request(port, "OPTIONS", "/api/export/cancel",
                              {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Disallowed CORS origin");

  // The body is one byte over the limit set at the start (1048576 + 1), the smallest size that
  // must be refused. The message gives the size in whole megabytes, hence 1 MB.
  auto declared = http_request(port, "POST", "/api/export/cancel", {{"Authorization", kBearer}},
                               std::string(1048577, 'x'));
  EXPECT_EQ(declared.status, 413);
  EXPECT_NE(declared.body.find("Upload is 1 MB"), std::string::npos) << declared.body;
  be.signal(SIGTERM);
  auto status = be.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The output is taken after the exit, so the lines written during the stop are already in it.
  std::string out = be.out();
  EXPECT_NE(out.find("Backend Server started on http://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[SHUTDOWN] signal 15 received; running exit handlers\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[PPF]"), std::string::npos);  // nothing to purge: no line
}

// The same stop as for SIGTERM, but the log must name signal 2: the handler reports the number it
// received, not a fixed one.
TEST(HttpBackendE2E, SigintStopsWithItsNumber) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  be.signal(SIGINT);
  auto status = be.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(be.out().find("[SHUTDOWN] signal 2 received; running exit handlers"), std::string::npos);
}

TEST(HttpBackendE2E, TakenPortEndsTheStartWithStatus1) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and the acceptor binds and listens at once. It stays
  // in scope to the end of the test, so the port is still taken whenever the backend tries it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  BackendProcess be(token_env(), taken.local_endpoint().port());
  // There is no wait for readiness, because this backend must never become ready. An empty status
  // means that it was still running when the wait ended.
  auto status = be.wait_exit();
  ASSERT_TRUE(status) << "the backend kept running without serving";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(be.err().find("could not listen on 127.0.0.1:"), std::string::npos) << be.err();
  EXPECT_EQ(be.out().find("Backend Server started"), std::string::npos);
}

TEST(HttpBackendE2E, RefusesToStartWithBadSettings) {
  // Each row is an environment and a piece of the error it must cause. The first two rows have no
  // token: a missing switch and the value "true" are refused alike, as only "1" turns the token
  // check off. The others carry a valid token, so the named setting is the one thing left to
  // complain about.
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1"},
      {{{"QM_DEV_NO_AUTH", "true"}}, "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1"},
      {token_env({{"QUILLMERE_UPLOAD_LIMIT", "1GB"}}), "QUILLMERE_UPLOAD_LIMIT"},
      {token_env({{"QUILLMERE_JSON_LIMIT", "64MB"}}), "QUILLMERE_JSON_LIMIT must be an integer, got '64MB'"},
      // Refused at start, not when the first worker is spawned.
      {token_env({{"QM_RUNTIME_ID", "../x"}}), "RuntimeConfigError: unsafe QM_RUNTIME_ID: '../x'"},
      {token_env({{"QM_FRONTEND_PORT", "http"}}), "RuntimeConfigError: QM_FRONTEND_PORT must be an integer, got 'http'"},
      {token_env({{"QM_FRONTEND_PORT", "0"}}), "RuntimeConfigError: QM_FRONTEND_PORT out of range: 0"},
  };
  for (const auto& c : cases) {
    // Every row gets a process and a free port of its own, so one refusal cannot influence the
    // next.
    BackendProcess be(c.env, free_port());
    auto status = be.wait_exit();
    ASSERT_TRUE(status) << c.message;
    EXPECT_EQ(*status, 1) << c.message;
    EXPECT_NE(be.err().find(c.message), std::string::npos) << be.err();
    EXPECT_EQ(be.out().find("Backend Server started"), std::string::npos) << be.out();
  }
}

// What one process costs the machine: its threads, and how often they have
// been put to sleep or woken (context switches) so far.
struct ProcessLoad {
  std::size_t threads = 0;
  std::uint64_t switches = 0;
};

// Linux lists each thread of a process as a folder under /proc/<pid>/task, with its counters in
// `status`. The sum covers the threads alive at the moment of the call: when a thread ends, its
// switches drop out, so a later total can be lower than an earlier one. If the folder cannot be
// opened, both numbers stay 0.
ProcessLoad process_load(pid_t pid) {
  ProcessLoad load;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // The match must be at the start of the line. "nonvoluntary_ctxt_switches:" contains
        // "voluntary_ctxt_switches:", so a search anywhere in the line would add the involuntary
        // count twice.
        if (line.rfind(key, 0) == 0) {
          load.switches += std::stoull(line.substr(std::strlen(key)));
          seen = true;
        }
      }
    }
    // A thread may end between the listing and the opening of its file; then no counter line is
    // read and it is not counted.
    if (seen) ++load.threads;
  }
  return load;
}

// 520 sockets that send their request head one line at a time: more than
// there are request threads. They cost the server no thread while their
// heads are incomplete, so an authenticated request is served at once.
TEST(HttpBackendE2E, SlowHeaderSocketsDoNotStarveAnAuthenticatedRequest) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  boost::asio::io_context ioc;
  // The sockets are kept here because destroying one closes it, and the load on the server would
  // be gone before the measured request.
  std::vector<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 520; ++i) {
    slow.push_back(qm::testing::connect_to(ioc, be.port()));
    // Only the request line goes out. A request head ends with an empty line, which is never sent,
    // so the server cannot start handling any of these requests.
    boost::asio::write(slow.back(), boost::asio::buffer(std::string("GET /api/export/progress HTTP/1.1\r\n")));
  }
  // The pause lets the server accept the sockets and read their first line, so that the second
  // line reaches it as a separate piece of an unfinished head.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& s : slow) boost::asio::write(s, boost::asio::buffer(std::string("X-Slow: 1\r\n")));

  // The answer must come within 1 s; the client gives up after 3 s so that
  // the test stays short when it does not.
  auto start = std::chrono::steady_clock::now();
  // The measured request is sent whole and with the token, while all 520 slow sockets are still
  // open. "Connection: close" asks the server to end the connection after the answer.
  std::string answer = qm::testing::raw_exchange(
      be.port(),
      "GET /api/export/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
          "\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(3));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_LT(waited, std::chrono::seconds(1));
}

// Idle keep-alive connections wait on the event loop: no thread each, and no
// wake-ups while nothing happens.
TEST(HttpBackendE2E, IdleKeepAliveConnectionsCostNoThreadsAndNoWakeups) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The thread count of the backend before any connection is the base for the comparison below;
  // the pause before it lets the start-up settle.
  const ProcessLoad quiet = process_load(be.pid());
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(qm::testing::connect_to(ioc, be.port()));
    // An HTTP/1.1 connection stays open after the answer unless one side asks to close it, so
    // leaving out a Connection header is what makes these connections idle ones.
    boost::asio::write(idle.back(),
                       boost::asio::buffer("GET /api/export/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                           kBearer + "\r\n\r\n"));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    // The answer is read to its end before the next connection is made. An unread or unfinished
    // answer would leave a connection that is busy, not idle.
    boost::beast::http::read(idle.back(), buffer, res);
    ASSERT_EQ(res.result_int(), 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // request threads finish
  // Taken with all 200 connections already open, so the switches spent on accepting and answering
  // them do not count as idle wake-ups.
  const ProcessLoad before = process_load(be.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcessLoad after = process_load(be.pid());
  // Four threads more than before are tolerated; a thread for each connection would add 200.
  EXPECT_LE(after.threads, quiet.threads + 4) << "threads: " << quiet.threads << " idle, " << after.threads
                                              << " with 200 idle connections";
  // The main thread's one wake-up a second, and a little slack for the
  // runtime; a poll per connection would be thousands.
  const auto woke = static_cast<std::int64_t>(after.switches) - static_cast<std::int64_t>(before.switches);
  // The difference is formed with signed numbers because the total can fall when threads end;
  // unsigned, it would wrap to a huge value. As a measure of the limit: one poll a second for each
  // connection would already make 400 switches in the 2 s.
  EXPECT_LT(woke, 60) << "wake-ups in 2 s with 200 idle connections";
}

TEST(HttpBackendE2E, DevelopmentRunWithoutTokenWarnsAndServesOpenly) {
  // The map is written out here because token_env would add a token, and this case is about
  // running without one.
  BackendProcess be({{"QM_DEV_NO_AUTH", "1"}}, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_EQ(http_request(be.port(), "GET", "/api/export/progress").status, 200);
  EXPECT_NE(be.err().find("WITHOUT a token"), std::string::npos);
  // A configured token is enforced whatever QM_DEV_NO_AUTH says.
  BackendProcess both(token_env({{"QM_DEV_NO_AUTH", "1"}}), free_port());
  ASSERT_TRUE(both.wait_ready()) << both.err();
  EXPECT_EQ(http_request(both.port(), "GET", "/api/export/progress").status, 401);
}

TEST(HttpBackendE2E, ExtractedVoicePackAudioIsPurgedAtStartAndAtExit) {
  // The process id in the name keeps test runs going on at the same time apart; the removal that
  // follows clears what an earlier process with the same id may have left.
  auto data = std::filesystem::temp_directory_path() / ("qm_e2e_data_" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  // Two extracted packs lie in PPF before the start. The folder under KMP is the counter-check:
  // the purge must leave the neighbours of PPF alone.
  auto ppf = data / "materialized-audio" / "PPF";
  std::filesystem::create_directories(ppf / (std::string(64, 'a') + "-m1"));
  std::filesystem::create_directories(ppf / (std::string(64, 'b') + "-m1"));
  std::filesystem::create_directories(data / "materialized-audio" / "KMP" / "keep");
  BackendProcess be(token_env({{"QUILLMERE_USER_DATA", data.string()}}), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_NE(be.out().find("[PPF] purged 2 extracted pack(s) on start\n"), std::string::npos) << be.out();
  EXPECT_FALSE(std::filesystem::exists(ppf));
  // The purge at start removed PPF itself, so it is made anew. This pack appears while the backend
  // runs, so only the purge at exit can remove it, and the count reported there must be 1, not 3.
  std::filesystem::create_directories(ppf / (std::string(64, 'c') + "-m1"));
  be.signal(SIGTERM);
  ASSERT_EQ(be.wait_exit().value_or(-1), 0);
  std::string out = be.out();
  auto shutdown = out.find("[SHUTDOWN] signal 15");
  auto purge = out.find("[PPF] purged 1 extracted pack(s) on exit");
  ASSERT_NE(purge, std::string::npos) << out;
  // The purge must come after the signal line. If the signal line were missing, its position would
  // be npos, the largest value, and this check would fail as well.
  EXPECT_LT(shutdown, purge);
  EXPECT_TRUE(std::filesystem::exists(data / "materialized-audio" / "KMP" / "keep"));
  std::filesystem::remove_all(data);
}

// ---------------------------------------------------------------------------
// Devices and live input against JACK

TEST(HttpBackendDevicesE2E, ListsTheJackDeviceAndMidiPorts) {
  REQUIRE_JACK();
  // The port exists as long as this object does, so it is opened before the backend starts and
  // lives to the end of the test. An output port of this process is a source for others, which is
  // why it is looked for among the backend's inputs.
  RtMidiOut virtual_out(RtMidi::UNIX_JACK, "qm-e2e");
  virtual_out.openVirtualPort("qm-e2e-port");
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  auto devices = http_request(be.port(), "GET", "/api/audio/devices", {{"Authorization", kBearer}});
  ASSERT_EQ(devices.status, 200) << devices.body;
  Json d = qm::parse_json(devices.body);
  bool found_in = false;
  bool found_out = false;
  for (const auto& e : d["input"]) {
    // The JACK server is expected to offer a "system" device with two channels each way at 48000
    // Hz; a server set up otherwise fails this test.
    if (e["name"] == "system" && e["max_input_channels"] == 2) {
      found_in = true;
      EXPECT_EQ(e["default_sample_rate"], 48000);
      EXPECT_EQ(e["hostapi_name"], "JACK Audio Connection Kit");
      EXPECT_FALSE(e.contains("max_output_channels"));
    }
  }
  for (const auto& e : d["output"]) {
    if (e["name"] == "system" && e["max_output_channels"] == 2) found_out = true;
  }
  EXPECT_TRUE(found_in && found_out) << devices.body;
  EXPECT_NE(be.out().find("[AUDIO DEVICES] Input: ["), std::string::npos);

  auto midi = http_request(be.port(), "GET", "/api/midi/ports", {{"Authorization", kBearer}});
  Json m = qm::parse_json(midi.body);
  EXPECT_EQ(m["available"], true) << midi.body;
  EXPECT_EQ(m["reason"], "");
  bool seen = false;
  for (std::size_t i = 0; i < m["inputs"].size(); ++i) {
    // The index of each port must be its position in the list.
    EXPECT_EQ(m["inputs"][i]["index"], static_cast<std::int64_t>(i));
    // JACK puts the client's name before that of the port, so the name is searched for a part and
    // not compared whole.
    if (m["inputs"][i]["name"].get<std::string>().find("qm-e2e-port") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << midi.body;
}

// Gives the value that clients send as device_index. It is read from the entry's own "index"
// field, since the place in the input list need not be the same number. The first JACK input wins;
// -1 means there is none, and callers must check for it before using the result.
int jack_input_index(std::uint16_t port) {
  auto devices = http_request(port, "GET", "/api/audio/devices", {{"Authorization", kBearer}});
  Json list = qm::parse_json(devices.body);
  for (const auto& e : list["input"]) {
    if (e["hostapi_name"] == "JACK Audio Connection Kit") return e["index"].get<int>();
  }
  return -1;
}

TEST(HttpBackendAudioWsE2E, RefusesTheUpgradeWithoutTheTokenOffer) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  // The rows are: no offer, the name without a token, the name in capitals, a wrong token, and a
  // third entry after a correct pair. The name is thus case-sensitive, and the offer must hold
  // exactly two entries.
  const std::optional<std::string> offers[] = {
      std::nullopt, "qm-token", std::string("QM-TOKEN, ") + kToken, "qm-token, wrong",
      std::string("qm-token, ") + kToken + ", extra"};
  for (const auto& offer : offers) {
    qm::testing::WsClient c;
    EXPECT_FALSE(c.open(be.port(), "/ws/audio/input", offer)) << offer.value_or("<none>");
    EXPECT_EQ(c.handshake_status, 403) << offer.value_or("<none>");
  }
}

TEST(HttpBackendAudioWsE2E, StreamsFloatFramesOfTheChosenChannels) {
  REQUIRE_JACK();
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  int device = jack_input_index(be.port());
  ASSERT_GE(device, 0);
  {
    qm::testing::WsClient c;
    // Stray blanks and an empty entry between the commas must not spoil a correct offer: after
    // trimming and dropping the empty one, the name and the token remain.
    ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", std::string(" qm-token ,, ") + kToken + " "));
    // The server confirms the name alone, so the token is not repeated in its answer.
    EXPECT_EQ(c.accepted_protocol, "qm-token");
    c.ws.text(true);
    // Channels count from 1, and the list may be in any order and repeat a channel. [2, 1, 2]
    // therefore makes three channels in the stream, from a device with two.
    c.ws.write(boost::asio::buffer(
        "{\"device_index\": " + std::to_string(device) + ", \"channels\": [2, 1, 2], \"block_size\": 256}"));
    auto ready = c.read();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(ready->first);
    EXPECT_EQ(ready->second, "{\"type\":\"ready\",\"device_index\":" + std::to_string(device) +
                                 ",\"channels\":[2,1,2],\"sample_rate\":48000,\"block_size\":256,\"num_channels\":3}");
    int frames = 0;
    for (int i = 0; i < 5; ++i) {
      auto block = c.read();
      ASSERT_TRUE(block);
      if (block->first) continue;  // a ping while JACK warms up
      // 256 frames of 3 channels with 4 bytes for each float: 3072 bytes in a block.
      ASSERT_EQ(block->second.size(), 256u * 3u * 4u);
      for (std::size_t k = 0; k < block->second.size(); k += 4) {
        float v;
        // The payload is a string of bytes with no promise of alignment for a float, so the value
        // is copied out instead of being read through a cast pointer.
        std::memcpy(&v, block->second.data() + k, 4);
        EXPECT_TRUE(std::isfinite(v));
      }
      ++frames;
    }
    // Text messages use up some of the five reads, so up to two of them are allowed for and three
    // blocks are enough.
    EXPECT_GE(frames, 3);
  }  // the client goes away mid-stream
  // The backend notices the lost client in its own time, so its output is polled for up to 4 s
  // (200 times 20 ms).
  for (int i = 0; i < 200 && be.out().find("[AUDIO WS] Stream closed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = be.out();
  // Exactly one line: the end of the stream must not be reported twice when both the read and the
  // write side see the client go.
  EXPECT_EQ(count_of(out, "[AUDIO WS] Stream closed"), 1u) << out;
  EXPECT_NE(out.find("[AUDIO WS] Connect \xE2\x80\x94 device=" + std::to_string(device) +
                     " channels=[2, 1, 2] sr=48000 bs=256"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[AUDIO WS] Streaming started"), std::string::npos);
}

TEST(HttpBackendAudioWsE2E, FallsBackToTheDeviceRateAndReportsBadConfigurations) {
  REQUIRE_JACK();
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  int device = jack_input_index(be.port());
  ASSERT_GE(device, 0);
  const std::string offer = std::string("qm-token, ") + kToken;
  {
    qm::testing::WsClient c;
    ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", offer));
    // The rate is sent as a string and must be understood like a number. block_size is left out,
    // so the ready message shows its default, 512.
    c.ws.write(boost::asio::buffer("{\"device_index\": " + std::to_string(device) +
                                   ", \"sample_rate\": \"44100\", \"channels\": [1]}"));
    auto ready = c.read();
    ASSERT_TRUE(ready);
    Json r = qm::parse_json(ready->second);
    EXPECT_EQ(r["sample_rate"], 48000);
    EXPECT_EQ(r["num_channels"], 1);
    EXPECT_EQ(r["block_size"], 512);
    auto block = c.read();
    ASSERT_TRUE(block);
    // One channel, so a block has 512 times 4 = 2048 bytes. A text message may come first here
    // too, and then the size is not checked.
    if (!block->first) EXPECT_EQ(block->second.size(), 512u * 4u);
    c.ws.close(boost::beast::websocket::close_code::normal);
  }
  EXPECT_NE(be.out().find("[AUDIO WS] device " + std::to_string(device) +
                          " refused 44100 Hz; opened at its own 48000 Hz"),
            std::string::npos)
      << be.out();

  // The first five rows are refused by the checks on the values. Index 999 is a valid number and
  // passes them, so it fails only when the device is opened, with the audio library's reason in
  // the message.
  struct Case {
    std::string config, message;
  } cases[] = {
      {R"({"channels": []})", "Invalid channel list \xE2\x80\x94 channels must be 1-based positive integers."},
      {R"({"channels": [0]})", "Invalid channel list \xE2\x80\x94 channels must be 1-based positive integers."},
      {R"({"sample_rate": 1000})", "Invalid sample_rate \xE2\x80\x94 it must be between 8000 and 384000 Hz."},
      {R"({"block_size": 100000})", "Invalid block_size \xE2\x80\x94 it must be between 0 and 16384 frames."},
      {R"({"device_index": -1})", "Invalid device_index \xE2\x80\x94 it must be a device index of 0 or more, or null."},
      {R"({"device_index": 999})", "Could not open audio device: Invalid device"},
  };
  for (const auto& c : cases) {
    // A new connection for each row, because the server closes the one on which it reported an
    // error.
    qm::testing::WsClient client;
    ASSERT_TRUE(client.open(be.port(), "/ws/audio/input", offer));
    client.ws.write(boost::asio::buffer(c.config));
    auto m = client.read();
    ASSERT_TRUE(m) << c.config;
    Json j = qm::parse_json(m->second);
    EXPECT_EQ(j["type"], "error");
    EXPECT_EQ(j["message"], c.message) << c.config;
    // This read also takes in the close frame; only after it does reason() hold the server's code.
    // 1011 is the WebSocket code for an internal error.
    EXPECT_FALSE(client.read());  // then the server closes
    EXPECT_EQ(client.ws.reason().code, 1011) << c.config;
  }
  {
    qm::testing::WsClient client;  // not JSON: the unexpected-error path
    ASSERT_TRUE(client.open(be.port(), "/ws/audio/input", offer));
    client.ws.write(boost::asio::buffer(std::string("not json")));
    auto m = client.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(qm::parse_json(m->second)["type"], "error");
    EXPECT_NE(be.out().find("[AUDIO WS] Unexpected error: "), std::string::npos);
  }
}

// Switches of each thread of a process, by thread id.
std::map<std::string, std::uint64_t> thread_switches(pid_t pid) {
  // The counts stay separate by thread, unlike the sum in process_load, so that two samples can be
  // compared thread by thread and a single busy one stands out.
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    std::uint64_t n = 0;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) n += std::stoull(line.substr(std::strlen(key)));
      }
    }
    out[task.path().filename().string()] = n;
  }
  return out;
}

// The sender of a live-input stream sleeps until the audio callback hands it
// a block: with blocks of 4096 frames it wakes about twelve times a second.
// Only the audio server's own period thread may wake more often than 100
// times a second.
TEST(HttpBackendAudioWsE2E, StreamingSenderSleepsBetweenBlocks) {
  REQUIRE_JACK();
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  int device = jack_input_index(be.port());
  ASSERT_GE(device, 0);
  qm::testing::WsClient c;
  ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", std::string("qm-token, ") + kToken));
  // At 48000 Hz a block of 4096 frames lasts about 85 ms, so the 2.5 s of reading below bring
  // roughly 29 blocks; the check for more than 10 leaves room for a slow start.
  c.ws.write(boost::asio::buffer("{\"device_index\": " + std::to_string(device) +
                                 ", \"channels\": [1], \"block_size\": 4096}"));
  auto ready = c.read();
  ASSERT_TRUE(ready);
  ASSERT_NE(ready->second.find("\"ready\""), std::string::npos) << ready->second;
  // Keep reading so the stream flows, while counting the backend's wake-ups.
  std::atomic<bool> reading{true};
  std::atomic<int> blocks{0};
  // The reader spends its time blocked in read(), so clearing `reading` is not enough to end it:
  // the flag is looked at only between messages.
  std::thread reader([&] {
    while (reading) {
      auto m = c.read();
      if (!m) break;
      if (!m->first) ++blocks;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto before = thread_switches(be.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto after = thread_switches(be.pid());
  std::vector<std::string> busy;
  for (const auto& [tid, n] : after) {
    auto was = before.find(tid);
    // Threads that started after the first sample are left out, having nothing to compare with.
    // More than 200 switches in the 2 s between the samples means more than 100 a second.
    if (was != before.end() && n - was->second > 200) busy.push_back(tid + ": " + std::to_string(n - was->second));
  }
  EXPECT_LE(busy.size(), 1u) << "threads waking more than 100 times a second: " << ::testing::PrintToString(busy);
  EXPECT_GT(blocks.load(), 10);
  reading = false;
  boost::system::error_code ec;
  // Shutting the socket down makes the blocked read fail, which ends the reader's loop; without it
  // the join could wait for another message. An error from the shutdown is ignored.
  c.ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  // The reader uses `c`, `reading` and `blocks` by reference, so it must have ended before they go
  // out of scope. Destroying a thread that was not joined would also end the whole test program.
  reader.join();
}

TEST(HttpBackendAudioWsE2E, NoConfigurationWithinFiveSecondsEndsTheConnection) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  qm::testing::WsClient c;
  ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", std::string("qm-token, ") + kToken));
  auto start = std::chrono::steady_clock::now();
  // The client sends nothing after the handshake, so this read blocks until the server gives up.
  // No device is involved, and the test runs without JACK.
  auto m = c.read();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->second, "{\"type\":\"error\",\"message\":\"Init timeout \xE2\x80\x94 no config received within 5 s\"}");
  // The clock starts here only once the handshake is over, possibly a little after the server's
  // own, so 100 ms are allowed below the 5 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_FALSE(c.read());
  // No stream was ever opened, so the line that reports its end must not appear.
  EXPECT_EQ(be.out().find("[AUDIO WS] Stream closed"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
