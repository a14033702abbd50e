// The real quillmere-backend against a JACK server: the device lists and the
// live-input WebSocket. These cases share the JACK server with every other
// test that opens a stream, so they hold its lock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <rtmidi/RtMidi.h>

#include "common/json_text.hpp"
#include "http_backend_process.hpp"
#include "http_test_socket.hpp"

namespace qm::app {
namespace {

using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// The backend gets this value through token_env, and the clients present it through kBearer and
// kOffer, so both sides stay in step when it changes.
constexpr const char* kToken = "e2e-token-123";
const std::string kBearer = std::string("Bearer ") + kToken;
// The subprotocols a client offers to be let in: the marker, then the token.
const std::string kOffer = std::string("qm-token, ") + kToken;

// Takes the map by value and writes the token last, so a caller can add settings but a
// QM_INTERNAL_TOKEN of its own would be overwritten.
std::map<std::string, std::string> token_env(std::map<std::string, std::string> extra = {}) {
  extra["QM_INTERNAL_TOKEN"] = kToken;
  return extra;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The log lines counted here cannot overlap themselves, so each one counts once.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(HttpBackendDevicesE2E, ListsTheJackDeviceAndMidiPorts) {
  REQUIRE_JACK();
  // The port is opened before the backend starts and lives until the test ends, so it exists
  // whenever the list is made. An output's virtual port is a source of MIDI, which is why it is
  // looked for among the backend's inputs below.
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
    // Name and channel count must both match. An entry called "system" with another count is
    // passed over, and the test then fails on found_in with the whole list printed.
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
    // The index a client would send back is the entry's position in the list, with no gaps.
    EXPECT_EQ(m["inputs"][i]["index"], static_cast<std::int64_t>(i));
    // A substring is enough: JACK puts the client's name before the port's, so the full name is
    // longer than the one given above.
    if (m["inputs"][i]["name"].get<std::string>().find("qm-e2e-port") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << midi.body;
}

// Asks the running backend for its devices and returns the index of the first input that belongs
// to JACK. With none in the list it returns -1, which the callers turn into a failure with
// ASSERT_GE before they send a configuration.
int jack_input_index(std::uint16_t port) {
  auto devices = http_request(port, "GET", "/api/audio/devices", {{"Authorization", kBearer}});
  Json list = qm::parse_json(devices.body);
  for (const auto& e : list["input"]) {
    if (e["hostapi_name"] == "JACK Audio Connection Kit") return e["index"].get<int>();
  }
  return -1;
}

// The configuration a client sends first: the JACK input `device`, then the
// other fields in `rest`.
std::string stream_config(int device, const std::string& rest) {
  // `rest` is pasted in as raw JSON members and must not be empty, or a comma would be left before
  // the brace. Device 3 with "channels": [1] gives {"device_index": 3, "channels": [1]}.
  return "{\"device_index\": " + std::to_string(device) + ", " + rest + "}";
}

TEST(HttpBackendAudioWsE2E, RefusesTheUpgradeWithoutTheTokenOffer) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  // In order: no offer at all, the marker without a token, the marker in the wrong case, a wrong
  // token, and the right pair followed by a third entry. The marker is matched exactly and the
  // list must hold the pair and nothing more.
  const std::optional<std::string> offers[] = {std::nullopt, "qm-token", std::string("QM-TOKEN, ") + kToken,
                                               "qm-token, wrong", kOffer + ", extra"};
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
    // Spaces around the entries and an empty entry between the commas are tolerated. The server's
    // answer names the marker alone, so the token is not echoed in the handshake.
    ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", std::string(" qm-token ,, ") + kToken + " "));
    EXPECT_EQ(c.accepted_protocol, "qm-token");
    c.ws.text(true);
    // Channel 2 is asked for twice and out of order. The ready message must repeat the list as
    // sent and count three channels, so the duplicate is neither merged nor sorted. No rate is
    // given, and 48000 is reported.
    c.ws.write(boost::asio::buffer(stream_config(device, "\"channels\": [2, 1, 2], \"block_size\": 256")));
    auto ready = c.read();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(ready->first);
    EXPECT_EQ(ready->second, "{\"type\":\"ready\",\"device_index\":" + std::to_string(device) +
                                 ",\"channels\":[2,1,2],\"sample_rate\":48000,\"block_size\":256,\"num_channels\":3}");
    int frames = 0;
    // Five messages are read and at least three must be audio, which leaves room for two pings.
    for (int i = 0; i < 5; ++i) {
      auto block = c.read();
      ASSERT_TRUE(block);
      if (block->first) continue;  // a ping while JACK warms up
      // 256 frames of 3 channels at 4 bytes a sample make 3072 bytes.
      ASSERT_EQ(block->second.size(), 256u * 3u * 4u);
      for (std::size_t k = 0; k < block->second.size(); k += 4) {
        float v;
        // Copied rather than cast: the bytes sit in a string, which promises no alignment for a
        // float.
        std::memcpy(&v, block->second.data() + k, 4);
        EXPECT_TRUE(std::isfinite(v));
      }
      ++frames;
    }
    EXPECT_GE(frames, 3);
  }  // the client goes away mid-stream
  // The backend notices the lost client in its own time, so its log is polled for up to 200 × 20
  // ms, about 4 s. The loop ends quietly either way; the count below decides.
  for (int i = 0; i < 200 && be.out().find("[AUDIO WS] Stream closed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = be.out();
  EXPECT_EQ(count_of(out, "[AUDIO WS] Stream closed"), 1u) << out;
  // The space after the last escape is needed: a hexadecimal digit directly behind it would be
  // read as part of the escape.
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
  {
    qm::testing::WsClient c;
    ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", kOffer));
    // The rate is sent as a JSON string and must still be understood as the number 44100, as the
    // log line checked below shows. The block size is left out, so the ready message shows the
    // default of 512.
    c.ws.write(boost::asio::buffer(stream_config(device, "\"sample_rate\": \"44100\", \"channels\": [1]")));
    auto ready = c.read();
    ASSERT_TRUE(ready);
    Json r = qm::parse_json(ready->second);
    EXPECT_EQ(r["sample_rate"], 48000);
    EXPECT_EQ(r["num_channels"], 1);
    EXPECT_EQ(r["block_size"], 512);
    // The first message after ready may be a ping, so the size is checked for a binary block only:
    // 512 frames of one channel are 2048 bytes.
    auto block = c.read();
    ASSERT_TRUE(block);
    if (!block->first) {
      EXPECT_EQ(block->second.size(), 512u * 4u);
    }
    c.ws.close(boost::beast::websocket::close_code::normal);
  }
  EXPECT_NE(
      be.out().find("[AUDIO WS] device " + std::to_string(device) + " refused 44100 Hz; opened at its own 48000 Hz"),
      std::string::npos)
      << be.out();

  // Most of these values are refused by their range, whatever devices exist. Index 999 passes the
  // range check and fails when the device is opened, hence its different message.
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
    // A refused configuration ends its connection, so each case needs a client of its own.
    qm::testing::WsClient client;
    ASSERT_TRUE(client.open(be.port(), "/ws/audio/input", kOffer));
    client.ws.write(boost::asio::buffer(c.config));
    auto m = client.read();
    ASSERT_TRUE(m) << c.config;
    Json j = qm::parse_json(m->second);
    EXPECT_EQ(j["type"], "error");
    EXPECT_EQ(j["message"], c.message) << c.config;
    // This read must come before the close code is looked at: the WebSocket learns the reason
    // while it reads the server's close frame.
    EXPECT_FALSE(client.read());  // then the server closes
    EXPECT_EQ(client.ws.reason().code, 1011) << c.config;
  }
  {
    qm::testing::WsClient client;  // not JSON: the unexpected-error path
    ASSERT_TRUE(client.open(be.port(), "/ws/audio/input", kOffer));
    client.ws.write(boost::asio::buffer(std::string("not json")));
    auto m = client.read();
    ASSERT_TRUE(m);
    // Only the type is compared, since the message carries the parser's own wording.
    EXPECT_EQ(qm::parse_json(m->second)["type"], "error");
    EXPECT_NE(be.out().find("[AUDIO WS] Unexpected error: "), std::string::npos);
  }
}

// The times each thread of a process went to sleep and was woken (voluntary
// switches), by thread id: what its code asks for, whereas the switches
// forced on it grow with the machine's load.
std::map<std::string, std::uint64_t> thread_switches(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  // With an error code, a process that has already gone gives an empty map instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    std::uint64_t n = 0;
    while (std::getline(status, line)) {
      constexpr const char* key = "voluntary_ctxt_switches:";
      // The key must stand at the start of the line: the line for nonvoluntary switches contains
      // the same text further in and would otherwise be added.
      if (line.rfind(key, 0) == 0) n += std::stoull(line.substr(std::strlen(key)));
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
  ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", kOffer));
  c.ws.write(boost::asio::buffer(stream_config(device, "\"channels\": [1], \"block_size\": 4096")));
  auto ready = c.read();
  ASSERT_TRUE(ready);
  ASSERT_NE(ready->second.find("\"ready\""), std::string::npos) << ready->second;
  // Keep reading so the stream flows, while counting the backend's wake-ups.
  std::atomic<bool> reading{true};
  std::atomic<int> blocks{0};
  std::thread reader([&] {
    while (reading) {
      auto m = c.read();
      if (!m) break;
      if (!m->first) ++blocks;
    }
  });
  // Lets the stream settle, so that the work of starting it stays out of the first count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto before = thread_switches(be.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto after = thread_switches(be.pid());
  std::vector<std::string> busy;
  for (const auto& [tid, n] : after) {
    auto was = before.find(tid);
    // More than 200 switches over the 2 s between the counts is more than 100 a second. A sender
    // woken once a block makes about 23 in that time (48000 / 4096 is 11.7 a second). A thread
    // that started in between has no earlier count and is skipped.
    if (was != before.end() && n - was->second > 200) busy.push_back(tid + ": " + std::to_string(n - was->second));
  }
  // These checks do not return on failure, so the join below is reached. Leaving the test with the
  // reader still joinable would terminate the whole program.
  EXPECT_LE(busy.size(), 1u) << "threads waking more than 100 times a second: " << ::testing::PrintToString(busy);
  // About 29 blocks are due in the 2.5 s since the reader started, so more than 10 proves that
  // audio flowed while the wake-ups were counted.
  EXPECT_GT(blocks.load(), 10);
  // The flag alone cannot stop a reader that is blocked in read(); shutting the socket down ends
  // that read. The join comes last, because the thread uses the client and both counters by
  // reference. The error code absorbs a socket that is already closed.
  reading = false;
  boost::system::error_code ec;
  c.ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  reader.join();
}

// A client that never reads: the stream's sends fill the socket and wait;
// past the send timeout the stream is closed and its device released, so
// the connection holds no thread.
TEST(HttpBackendAudioWsE2E, AClientThatNeverReadsHasItsStreamClosed) {
  REQUIRE_JACK();
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  int device = jack_input_index(be.port());
  ASSERT_GE(device, 0);
  qm::testing::WsClient c;
  // The socket is opened by hand because an option can only be set on an open one, and the receive
  // buffer has to be small before the connection is made to keep the TCP window small. The
  // server's sends then start to wait sooner.
  c.ws.next_layer().open(boost::asio::ip::tcp::v4());
  c.ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", kOffer));
  // At 48000 Hz a block is 4096 × 2 × 4 = 32768 bytes, some 384 kB a second, so the buffers
  // between the two ends fill quickly.
  c.ws.write(boost::asio::buffer(stream_config(device, "\"channels\": [1, 2], \"block_size\": 4096")));
  // Nothing is read from here on.
  const auto start = std::chrono::steady_clock::now();
  // The 30 s cover the time to fill the buffers and the 5 s send timeout, with room for a busy
  // machine.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30) &&
         be.out().find("[AUDIO WS] Stream closed") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(be.out().find("[AUDIO WS] Stream closed"), std::string::npos) << be.out();
  // The reason goes to the error output while the closing line goes to the standard output, so
  // both streams are checked.
  EXPECT_NE(be.err().find("/ws/audio/input: a send waited more than 5 s for a client that does not read"),
            std::string::npos)
      << be.err();
}

TEST(HttpBackendAudioWsE2E, NoConfigurationWithinFiveSecondsEndsTheConnection) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  qm::testing::WsClient c;
  ASSERT_TRUE(c.open(be.port(), "/ws/audio/input", kOffer));
  // The clock starts once the handshake is done, when the server's own 5 s may already be running;
  // the lower bound below therefore allows 100 ms less.
  auto start = std::chrono::steady_clock::now();
  auto m = c.read();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->second, "{\"type\":\"error\",\"message\":\"Init timeout \xE2\x80\x94 no config received within 5 s\"}");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_FALSE(c.read());
  // No stream was opened for this client, so there is none to report as closed.
  EXPECT_EQ(be.out().find("[AUDIO WS] Stream closed"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
