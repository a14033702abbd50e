// Serve mode of the Audio Unit tool: one process, one JSON command a line,
// replies read back as the backend's client reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "auhost_support.hpp"
#include "common/base64.hpp"
#include "common/files.hpp"

namespace qm::test {
namespace {

class ServeSession : public ::testing::Test {
 protected:
  // Starts the tool, sends the configuration as the first line and waits for the ready reply
  // before handing over the process, so a test can send commands at once. The checks are EXPECT
  // and not ASSERT because a function that returns a value cannot use ASSERT; the process is
  // returned even when it failed to get ready.
  std::unique_ptr<HostProcess> start(const std::string& unit, std::optional<std::string> state = std::nullopt) {
    auto p = std::make_unique<HostProcess>(std::vector<std::string>{QM_TEST_PLUGIN_HOST_PROGRAM, "serve"});
    Json config = {{"pluginPath", au_fixture(unit)}};
    if (state) config["statePath"] = *state;
    p->send(config);
    auto ready = p->reply();
    EXPECT_TRUE(ready);
    if (ready) {
      EXPECT_EQ((*ready)["ok"], true);
      EXPECT_EQ((*ready)["ready"], true);
      // The ready reply answers the configuration and not a command, so it carries no id at all,
      // not even an empty one.
      EXPECT_FALSE(ready->contains("id"));
      // Overwritten by each start, so it describes the unit started last.
      plugin = (*ready)["plugin"];
    }
    return p;
  }
  // Sends the samples as their raw four-byte floats in memory order, channels interleaved, without
  // any conversion.
  static std::string pcm_text(const std::vector<float>& interleaved) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 4));
  }
  // The reverse of pcm_text. The bytes are copied because a string's buffer need not be aligned
  // for floats. The copy length comes from the rounded-down sample count, so up to three stray
  // bytes at the end are dropped and the copy stays within the string.
  static std::vector<float> pcm_samples(const Json& reply) {
    std::string bytes = base64_decode(reply["pcm"].get<std::string>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  ScratchDir dir;
  Json plugin;
};

TEST_F(ServeSession, AnswersInOrderAndSkipsUnparsableLines) {
  auto host = start("QmTestGain");
  EXPECT_EQ(plugin["name"], "Quillmere: QmTestGain");
  auto pong = host->exchange({{"command", "ping"}, {"id", 7}});
  EXPECT_EQ(pong, Json({{"ok", true}, {"pong", true}, {"id", 7}}));
  // Pretty-printed over several lines with " : " between key and value.
  EXPECT_NE(host->raw_output().find("\"pong\" : true"), std::string::npos);

  // The first of three lines that must get no reply: valid JSON that is not an object, plain text,
  // and an object with broken UTF-8. Had one of them been answered, the exchange below would read
  // that answer in place of its own.
  host->send(std::string("[1, 2]"));
  host->send(std::string("hello"));
  host->send(std::string("{\"command\": \"ping\", \"note\": \"\xff\xfe\"}"));  // not UTF-8
  auto no_id = host->exchange({{"command", "ping"}});
  // A command without an id gets an empty string back, so the key is present in the reply either
  // way.
  EXPECT_EQ(no_id["id"], "");
  EXPECT_EQ(no_id["pong"], true);

  // A missing command counts as an empty name, a number is turned into text for the message, and
  // names are case-sensitive.
  struct Case {
    Json command;
    std::string error;
  } unknown[] = {
      {{{"command", "frobnicate"}, {"id", "a"}}, "unknown command: frobnicate"},
      {{{"id", 1}}, "unknown command: "},
      {{{"command", 5}}, "unknown command: 5"},
      {{{"command", "Ping"}}, "unknown command: Ping"},
  };
  for (const auto& c : unknown) {
    auto r = host->exchange(c.command);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
    // The id comes back with its JSON type unchanged: "a" stays a string and 1 stays a number.
    EXPECT_EQ(r["id"], c.command.value("id", Json("")));
  }
  host->send(Json{{"command", "quit"}});
  // Quit is not answered; the process just ends its output and exits with 0.
  EXPECT_EQ(host->rest_of_output(), "");
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(ServeSession, EndOfInputEndsLikeQuit) {
  auto host = start("QmTestSynth");
  host->close_stdin();
  EXPECT_EQ(host->rest_of_output(), "");
  EXPECT_EQ(host->wait(), 0);
}

// All rows run in one session and build on each other: Gain becomes 1.5 in the fourth row, and the
// later refusals of an array and of 5 must read back that same 1.5. In the replies, "found"
// separates an unknown name from a known parameter that refused the value.
TEST_F(ServeSession, SetsParametersByNameAndValueName) {
  auto host = start("QmTestGain");
  struct Case {
    Json name;
    Json value;
    Json expected;  // the reply without its id
  } cases[] = {
      {"", 1, {{"ok", false}, {"error", "missing parameter name"}}},
      {Json(), 1, {{"ok", false}, {"error", "missing parameter name"}}},
      {"Nope", 1, {{"name", "Nope"}, {"ok", false}, {"found", false}, {"value", 0}}},
      {"Gain", 1.5, {{"name", "Gain"}, {"ok", true}, {"found", true}, {"value", 1.5}}},
      {"Mode", "Hard", {{"name", "Mode"}, {"ok", true}, {"found", true}, {"value", 2.0}}},
      // Value names compare byte for byte; the value stays what it was.
      {"Mode", "hard", {{"name", "Mode"}, {"ok", false}, {"found", true}, {"value", 2.0}}},
      {"Gain", Json::array({1}), {{"name", "Gain"}, {"ok", false}, {"found", true}, {"value", 1.5}}},
      // Out of the unit's range: refused, read back unchanged.
      {"Gain", 5, {{"name", "Gain"}, {"ok", false}, {"found", true}, {"value", 1.5}}},
  };
  for (const auto& c : cases) {
    Json command = {{"command", "setParameter"}, {"value", c.value}};
    // A null name in the table means a command without the key, which must fail in the same way as
    // an empty name.
    if (!c.name.is_null()) command["name"] = c.name;
    Json r = host->exchange(command);
    r.erase("id");
    EXPECT_EQ(r, c.expected) << to_json_text(command, JsonStyle::Protocol);
  }
  // The list is read from the unit again, to show that the refused values left nothing behind.
  auto list = host->exchange({{"command", "listParams"}});
  EXPECT_EQ(list["parameters"][0]["value"], 1.5);
  EXPECT_EQ(list["parameters"][1]["value"], 2.0);
}

TEST_F(ServeSession, StateSavedInOneSessionRestoresInAnother) {
  const std::string state = dir.path("slot0.bin");
  {
    // This process is gone when the block ends, so the value can reach the next session only
    // through the file.
    auto host = start("QmTestGain");
    host->exchange({{"command", "setParameter"}, {"name", "Gain"}, {"value", 0.25}});
    EXPECT_EQ(host->exchange({{"command", "saveState"}, {"statePath", state}})["ok"], true);
    EXPECT_EQ(read_file(state).substr(0, 8), "bplist00");
    struct Case {
      const char* command;
      std::string path;
    } refusals[] = {
        {"saveState", ""},
        {"saveState", "/nonexistent/x.plist"},
        {"loadState", ""},
        {"loadState", dir.path("missing.plist")},
        {"loadState", std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component/Contents"},
    };
    // Every refusal goes to the same session and needs a reply, so a bad path must not end the
    // process. The last row names a directory, which exists but cannot be read as a state.
    for (const auto& c : refusals)
      EXPECT_EQ(host->exchange({{"command", c.command}, {"statePath", c.path}})["ok"], false)
          << c.command << " " << c.path;
    // Not a property list; and a property list of another unit.
    const std::string junk = dir.path("junk.plist");
    atomic_write(junk, "hello");
    EXPECT_EQ(host->exchange({{"command", "loadState"}, {"statePath", junk}})["ok"], false);
    EXPECT_EQ(host->exchange(
                  {{"command", "loadState"}, {"statePath", au_fixture("QmTestGain") + "/Contents/Info.plist"}})["ok"],
              false);
  }
  auto restored = start("QmTestGain", state);
  EXPECT_EQ(restored->exchange({{"command", "listParams"}})["parameters"][0]["value"], 0.25);
  // A state loaded at run time, on a unit of the same kind.
  auto other = start("QmTestGain");
  // This session was started without a state and so has Gain at its default of 1; the 0.25 read
  // next must come from loadState.
  EXPECT_EQ(other->exchange({{"command", "loadState"}, {"statePath", state}})["ok"], true);
  EXPECT_EQ(other->exchange({{"command", "listParams"}})["parameters"][0]["value"], 0.25);
}

TEST_F(ServeSession, StreamsBlocksInThePreparedFormat) {
  auto host = start("QmTestGain");
  auto early = host->exchange({{"command", "streamRender"}, {"frames", 1}, {"pcm", "AAAAAA=="}});
  EXPECT_EQ(early["error"], "stream not prepared \u2014 send prepareStream first");

  // The second round repeats the request on a prepared stream. TestUnit refuses a format change
  // while it is initialized, so this succeeds only if the tool uninitializes the unit before it
  // sets the format.
  for (int i = 0; i < 2; ++i) {
    auto prepared = host->exchange({{"command", "prepareStream"}, {"channels", 2}, {"sampleRate", 48000}, {"id", i}});
    EXPECT_EQ(prepared, Json({{"ok", true}, {"channels", 2}, {"sampleRate", 48000}, {"id", i}}));
  }
  host->exchange({{"command", "setParameter"}, {"name", "Gain"}, {"value", 0.5}});
  std::vector<float> block(2 * 256);
  // The sine runs over the interleaved index, so neighbouring left and right samples differ and
  // swapped channels would be noticed.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.01f * static_cast<float>(i));
  host->send(Json{{"command", "streamRender"}, {"frames", 256}, {"pcm", pcm_text(block)}, {"id", 3}});
  // Read as a raw line, because a stream reply must fit on one line with no blank after the
  // colons, unlike the spread-out replies to other commands.
  auto line = host->line();
  ASSERT_TRUE(line);
  auto r = try_parse_json(*line);  // one compact line
  ASSERT_TRUE(r) << *line;
  EXPECT_EQ(line->find(": "), std::string::npos);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["frames"], 256);
  EXPECT_EQ((*r)["channels"], 2);
  EXPECT_EQ((*r)["id"], 3);
  auto out = pcm_samples(*r);
  ASSERT_EQ(out.size(), block.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.5f * block[i]);

  // One byte short of a full block: 256 frames x 2 channels x 4 bytes make 2048.
  std::string short_payload(2047, 'x');
  // The payload size is checked before the unit is called. Text that is not base64 counts as 0
  // bytes, and 4294967296 frames x 8 bytes must be reported as 34359738368, not as a wrapped
  // number. The 513-frame row has a payload of the right size, so it gets as far as the unit,
  // whose too-many-frames code appears in the message.
  struct Case {
    Json command;
    std::string error;
  } failures[] = {
      {{{"command", "streamRender"}, {"frames", 256}}, "missing pcm payload"},
      {{{"command", "streamRender"}, {"frames", 256}, {"pcm", 7}}, "missing pcm payload"},
      {{{"command", "streamRender"}, {"frames", 256}, {"pcm", base64_encode(short_payload)}},
       "pcm payload size mismatch: expected 2048 byte(s) for 256 frame(s) x 2 channel(s), got 2047"},
      {{{"command", "streamRender"}, {"frames", 256}, {"pcm", "not base64!"}},
       "pcm payload size mismatch: expected 2048 byte(s) for 256 frame(s) x 2 channel(s), got 0"},
      // A frame count whose byte count does not fit 32 bits.
      {{{"command", "streamRender"}, {"frames", 4294967296ull}, {"pcm", "AAAA"}},
       "pcm payload size mismatch: expected 34359738368 byte(s) for 4294967296 frame(s) x 2 channel(s), got 3"},
      // The unit's limit of 512 frames a call.
      {{{"command", "streamRender"}, {"frames", 513}, {"pcm", pcm_text(std::vector<float>(2 * 513))}},
       "AudioUnitRender failed: -10874"},
  };
  for (const auto& c : failures) {
    auto reply = host->exchange(c.command);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  // Zero channels and a missing sample rate are both refused with "ok" false and no "error" key,
  // so a client cannot count on finding a message in this reply.
  for (const Json& bad : {Json{{"command", "prepareStream"}, {"channels", 0}, {"sampleRate", 48000}},
                          Json{{"command", "prepareStream"}, {"channels", 2}}}) {
    auto reply = host->exchange(bad);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply.contains("error"));
  }
}

TEST_F(ServeSession, FileRenderLeavesTheStreamInTheFilesFormat) {
  auto host = start("QmTestGain");
  const std::string in = dir.path("in.wav");
  const std::string out = dir.path("out.wav");
  sox("-r 44100 -n -r 44100 -c 1 " + in + " synth 1000s sine 440 vol 0.5");
  auto rendered = host->exchange({{"command", "render"}, {"inputPath", in}, {"outputPath", out}, {"id", "r"}});
  EXPECT_EQ(rendered, Json({{"ok", true}, {"frames", 1000}, {"channels", 1}, {"sampleRate", 44100.0}, {"id", "r"}}));
  EXPECT_EQ(shell("soxi -V1 -s " + out), "1000\n");
  EXPECT_EQ(shell("soxi -V1 -r " + out), "44100\n");

  std::vector<float> mono(100, 0.25f);
  // There was no prepareStream in this session. The call works because the file render left the
  // unit set up for one channel, and 100 mono frames make 400 bytes; a stereo stream would expect
  // 800 and refuse them.
  auto r = host->exchange({{"command", "streamRender"}, {"frames", 100}, {"pcm", pcm_text(mono)}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["channels"], 1);

  // A file that opens but holds no frames is an ordinary refusal: the session goes on and takes
  // the next command. A file that cannot be opened ends the process, as shown below.
  const std::string empty = dir.path("empty.wav");
  write_wav(empty, {}, 1, 44100);
  auto nothing = host->exchange({{"command", "render"}, {"inputPath", empty}, {"outputPath", out}});
  EXPECT_EQ(nothing["error"], "empty or unreadable input");

  // A file error ends the session with a reply that has no id.
  host->send(Json{{"command", "render"}, {"inputPath", dir.path("missing.wav")}, {"outputPath", out}, {"id", 9}});
  auto fatal = host->reply();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(*fatal, Json({{"ok", false}, {"error", "cannot open input: " + dir.path("missing.wav")}}));
  EXPECT_EQ(host->wait(), 1);
}

}  // namespace
}  // namespace qm::test
