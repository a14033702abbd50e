// Device-list replies built from what the audio library reports, and the
// pieces of the live-input WebSocket that need no device.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/audio_ws_input.hpp"
#include "app/devices_listing.hpp"
#include "common/json_text.hpp"

namespace qm::app {
namespace {

// Each row reads index, name, default rate, host API index, input channels, output channels.
// Between them the rows cover an input-only device, one with both directions, an output-only one
// without a host API, and one with no channels at all.
AudioSystemSnapshot three_devices() {
  AudioSystemSnapshot s;
  s.devices = {{0, "A", 44100.0, 0, 1, 0},
               {1, "B", 22050.5, 1, 2, 2},
               {2, "C", 48000.0, std::nullopt, 0, 2},
               {3, "Silent", 48000.0, 0, 0, 0}};
  s.default_input = 0;
  s.default_output = 2;
  // The second host API is present but has no name, so device B (host API 1) tests that case apart
  // from C, which has no host API.
  s.hostapi_names = {std::string("ALSA"), std::nullopt};
  return s;
}

// A device goes into each list for which it has channels: B is in both, Silent in neither. The
// rate is cut to a whole number (22050.5 becomes 22050), and a device without a host API is given
// as -1 with an empty name.
TEST(HttpAudioDevices, ReplyListsInputsAndOutputsInIndexOrder) {
  Json reply = build_audio_device_reply(three_devices());
  EXPECT_EQ(
      qm::to_json_text(reply, JsonStyle::Http),
      R"({"input":[{"index":0,"name":"A","default_sample_rate":44100,"hostapi":0,"hostapi_name":"ALSA","max_input_channels":1},)"
      R"({"index":1,"name":"B","default_sample_rate":22050,"hostapi":1,"hostapi_name":"","max_input_channels":2}],)"
      R"("output":[{"index":1,"name":"B","default_sample_rate":22050,"hostapi":1,"hostapi_name":"","max_output_channels":2},)"
      R"({"index":2,"name":"C","default_sample_rate":48000,"hostapi":-1,"hostapi_name":"","max_output_channels":2}],)"
      R"("default_input_index":0,"default_output_index":2})");
  // The log line gives a channel count for inputs only, and shows the defaults as raw indices.
  EXPECT_EQ(audio_devices_log_line(three_devices()),
            "Input: ['A (1ch)', 'B (2ch)']  Output: ['B', 'C']  default in=0 out=2");
}

// A default of -1 means there is none: the reply turns it into null, while the log line still
// prints -1.
TEST(HttpAudioDevices, MissingDefaultsAndHostApiListGiveNullAndEmptyNames) {
  AudioSystemSnapshot s = three_devices();
  s.default_input = -1;
  s.default_output = -1;
  // With the name list empty, host API index 0 points past its end. The reply must keep the index
  // and fall back to an empty name.
  s.hostapi_names.clear();
  Json reply = build_audio_device_reply(s);
  EXPECT_TRUE(reply["default_input_index"].is_null());
  EXPECT_TRUE(reply["default_output_index"].is_null());
  EXPECT_EQ(reply["input"][0]["hostapi_name"], "");
  EXPECT_EQ(reply["input"][0]["hostapi"], 0);
  EXPECT_EQ(audio_devices_log_line(s).substr(audio_devices_log_line(s).find("default")), "default in=-1 out=-1");
  AudioSystemSnapshot none;
  EXPECT_EQ(audio_devices_log_line(none), "Input: []  Output: []  default in=-1 out=-1");
  AudioSystemSnapshot quote;
  // A name holding an apostrophe switches the quoting of that entry to double quotes, so the
  // logged list stays readable.
  quote.devices = {{0, "Bob's Mic", 48000.0, 0, 1, 0}};
  EXPECT_EQ(audio_devices_log_line(quote), "Input: [\"Bob's Mic (1ch)\"]  Output: []  default in=-1 out=-1");
}

// ---------------------------------------------------------------------------
// Live input: token offer, configuration, block ring

// A stand-in port reader that takes `delay_ms` and names its reading.
struct SlowMidiReader {
  // Shared between the test, which sets the delay and reads the counts, and the threads that run
  // the reader, hence the atomics.
  struct State {
    std::atomic<int> delay_ms{0};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  SlowMidiReader() {
    // The lambda holds its own pointer to the state rather than `this`, so a reading still running
    // can count itself ended whatever becomes of this object. The number taken from `started` goes
    // into the reply, which lets a test tell which reading a client was given.
    set_midi_port_reader([s = state] {
      const int n = ++s->started;
      std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms.load()));
      ++s->ended;
      return Json{{"available", true},
                  {"reason", "reading " + std::to_string(n)},
                  {"outputs", Json::array()},
                  {"inputs", Json::array()}};
    });
  }
  ~SlowMidiReader() {
    // Waits up to 5 s (500 steps of 10 ms) for readings under way to end before the reader is
    // taken out, so that a slow one does not run on into the next test.
    for (int i = 0; i < 500 && state->ended < state->started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    set_midi_port_reader(nullptr);
  }
  // Sixteen clients at once: the readings they got and the longest wait.
  std::pair<std::vector<std::string>, std::chrono::milliseconds> burst() const {
    // Both vectors are sized before the threads start and each thread writes only its own slot, so
    // no lock is needed. They are read only after every join.
    std::vector<std::string> got(16);
    std::vector<std::chrono::milliseconds> took(16);
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        got[i] = list_midi_ports()["reason"].get<std::string>();
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      });
    }
    for (auto& c : clients) c.join();
    return {got, *std::max_element(took.begin(), took.end())};
  }
};

// Many clients listing the MIDI ports at once share one reading; once there
// is a recent reading, none of them waits for the next one, however slowly
// the MIDI system answers (a worker process on a loaded machine).
TEST(HttpMidiPorts, ParallelListingsShareOneReadingAndNeverWaitForASlowOne) {
  SlowMidiReader reader;
  // 300 ms keeps the first reading open long enough for the sixteen clients to arrive while it
  // runs. With nothing read before, they have to wait for it.
  reader.state->delay_ms = 300;
  auto [first, first_wait] = reader.burst();
  for (const auto& got : first) EXPECT_EQ(got, "reading 1");
  EXPECT_EQ(reader.state->started, 1);
  EXPECT_LT(first_wait, std::chrono::milliseconds(3000));

  // Past the fresh half second: the next reading is slow, the clients are
  // answered from the last one at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The delay is far above the 1000 ms allowed to the burst below, so a client that waited for the
  // new reading would show. One new reading is started for all sixteen, which brings the count to
  // 2.
  reader.state->delay_ms = 2500;
  auto [second, second_wait] = reader.burst();
  for (const auto& got : second) EXPECT_EQ(got, "reading 1");
  EXPECT_LT(second_wait, std::chrono::milliseconds(1000));
  EXPECT_EQ(reader.state->started, 2);
  // Once it ends, its reading is the answer. The reader counts itself ended
  // a moment before the listing keeps what it read, so the wait is for the
  // answer itself (a loaded machine stretches that moment).
  std::string latest;
  // Every poll before the second reading is kept gets "reading 1" again. The deadline only bounds
  // a failing run: the loop ends as soon as the answer changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((latest = list_midi_ports()["reason"].get<std::string>()) != "reading 2" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(latest, "reading 2");
}

// The offer is split at commas, blanks around the parts are trimmed and empty parts ignored;
// exactly two must remain, the protocol name first and then the token. So "qm-token,,tok" passes,
// while a third part, swapped parts or a different case in the protocol name fail.
TEST(HttpAudioWsToken, OfferMustBeExactlyTheProtocolAndTheToken) {
  AuthState auth = make_auth_state("tok", false, std::nullopt);
  struct Case {
    std::optional<std::string> offer;
    bool ok;
  } cases[] = {
      {"qm-token, tok", true},   {" qm-token , tok ", true}, {"qm-token,,tok", true},
      {"qm-token,tok,", true},   {std::nullopt, false},      {"", false},
      {"qm-token", false},       {"QM-Token, tok", false},   {"qm-token, tok, x", false},
      {"qm-token, tok2", false}, {"tok, qm-token", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_token_offer_ok(auth, c.offer ? std::optional<std::string_view>(*c.offer) : std::nullopt), c.ok)
        << c.offer.value_or("<none>");
  }
}

// Channels are counted from 1 in the message and from 0 in `channel_indices`. The device is opened
// with as many channels as the highest one asked for, so the default [1, 2] gives indices 0 and 1
// and two channels.
TEST(HttpAudioWsConfig, DefaultsAndConversions) {
  AudioInputConfig d = parse_audio_input_config(Json::object());
  EXPECT_TRUE(d.device_index.is_null());
  EXPECT_EQ(d.channels, Json::array({1, 2}));
  EXPECT_EQ(d.channel_indices, (std::vector<int>{0, 1}));
  EXPECT_EQ(d.num_dev_channels, 2);
  EXPECT_EQ(d.sample_rate, 48000);
  EXPECT_EQ(d.block_size, 512);

  // Channel 3 alone becomes index 2 but still needs three device channels. A fractional rate is
  // cut (44100.9 to 44100), and a number given as text may have blanks around it.
  AudioInputConfig c = parse_audio_input_config(
      qm::parse_json(R"({"device_index": 3, "channels": [3], "sample_rate": 44100.9, "block_size": " 256 "})"));
  EXPECT_EQ(c.channel_indices, std::vector<int>{2});
  EXPECT_EQ(c.num_dev_channels, 3);
  EXPECT_EQ(c.sample_rate, 44100);
  EXPECT_EQ(c.block_size, 256);
  // The order asked for is kept, not sorted: [2, 1] gives {1, 0}. A repeated channel adds nothing
  // to the device channels, since only the highest number counts.
  EXPECT_EQ(parse_audio_input_config(qm::parse_json(R"({"channels": [2, 1], "sample_rate": "48000"})")).channel_indices,
            (std::vector<int>{1, 0}));
  EXPECT_EQ(parse_audio_input_config(qm::parse_json(R"({"channels": [1, 1]})")).num_dev_channels, 1);
}

// Two kinds of refusal are kept apart: a value that cannot be converted raises a plain
// `qm::Error`, and one that converts but lies outside what may be opened raises
// `AudioInputConfigError`.
TEST(HttpAudioWsConfig, RefusesWhatCannotBeOpened) {
  const char* conversion_failures[] = {R"({"sample_rate": null})", R"({"channels": "1,2"})", R"({"channels": ["x"]})",
                                       R"({"block_size": [1]})", R"([1, 2])"};
  for (const char* text : conversion_failures) {
    EXPECT_THROW(parse_audio_input_config(qm::parse_json(text)), qm::Error) << text;
    // The check above would also accept a type derived from `qm::Error`, so the call is repeated
    // to make sure the narrower type is not the one thrown.
    try {
      parse_audio_input_config(qm::parse_json(text));
    } catch (const AudioInputConfigError&) {
      ADD_FAILURE() << "a conversion failure reported as a configuration error: " << text;
    } catch (const qm::Error&) {
    }
  }
  // The rates and the upper block size lie one step outside their limits, whose accepted ends are
  // checked at the end of this test. A device index must be a whole number of 0 or more; text,
  // fractions and booleans are not converted.
  const char* refused[] = {
      R"({"channels": []})",      R"({"channels": [0]})",       R"({"channels": [-1]})",    R"({"channels": [257]})",
      R"({"sample_rate": 7999})", R"({"sample_rate": 384001})", R"({"block_size": -1})",    R"({"block_size": 16385})",
      R"({"device_index": -1})",  R"({"device_index": "dev"})", R"({"device_index": 1.5})", R"({"device_index": true})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(parse_audio_input_config(qm::parse_json(text)), AudioInputConfigError) << text;
  }
  Json many = Json::object();
  many["channels"] = Json::array();
  // Every entry is the valid channel 1, so only the length of the list, 65, can be the reason for
  // the refusal.
  for (int i = 1; i <= 65; ++i) many["channels"].push_back(1);
  EXPECT_THROW(parse_audio_input_config(many), AudioInputConfigError);
  EXPECT_NO_THROW(parse_audio_input_config(qm::parse_json(R"({"sample_rate": 8000, "block_size": 0})")));
  EXPECT_NO_THROW(parse_audio_input_config(qm::parse_json(R"({"sample_rate": 384000, "block_size": 16384})")));
}

TEST(HttpAudioWsConfig, AMessageIsReadKeepingOnlyAConfigurationsMembersWithinItsBudget) {
  // A message may be 16 MiB; what is read of it stays within the budget.
  const std::string lists = "[" + std::string(3u << 20, '[') + "]";
  // About a million empty lists: small as text, much larger once each is a value of its own. The
  // same text is used below both as a whole message and inside an unknown member.
  std::string many_lists = "[";
  for (int i = 0; i < (1 << 20); ++i) many_lists += i == 0 ? "[]" : ",[]";
  many_lists += "]";
  std::string long_channels = R"({"channels": [)";
  for (int i = 0; i < (1 << 20); ++i) long_channels += i == 0 ? "1" : ",1";
  long_channels += "]}";
  // Keeping either unknown member would break the budget, so reading this message at all shows
  // that they are skipped. The wanted members come after them, so the reader must also find its
  // way past.
  const std::string unknown_member = R"({"note": ")" + std::string(4u << 20, 'x') + R"(", "extra": [)" + many_lists +
                                     R"(], "channels": [2], "sample_rate": 44100})";
  // Unknown members are passed over at no cost, and what is kept reads as
  // the configuration parsed whole.
  AudioInputConfig c = read_audio_input_config(unknown_member);
  EXPECT_EQ(c.channel_indices, std::vector<int>{1});
  EXPECT_EQ(c.sample_rate, 44100);
  EXPECT_EQ(read_audio_input_config(R"({"device_index": 3, "block_size": " 256 "})").block_size, 256);

  struct Case {
    const char* what;
    std::string text;
    std::string message;  // empty: the plain reader's own refusal
  };
  const Case refused[] = {
      {"a long list of lists", many_lists, "configuration must be a JSON object"},
      {"lists nested past the reader's depth", lists, ""},
      {"a channel list past the budget", long_channels,
       "configuration too large: its values take more than 1 MB once read"},
      {"a small list", "[1, 2]", "configuration must be a JSON object"},
      {"no JSON", "{\"channels\": [1,", ""},
  };
  // Each text must fail with a plain `qm::Error`. Its message is compared with the one in the
  // table or, where that is empty, with what `qm::parse_json` and `parse_audio_input_config` say
  // of the same text.
  for (const Case& c : refused) {
    std::string got;
    try {
      read_audio_input_config(c.text);
      ADD_FAILURE() << c.what << ": read";
    } catch (const AudioInputConfigError&) {
      ADD_FAILURE() << c.what << ": refused as a configuration that cannot be opened";
    } catch (const qm::Error& e) {
      got = e.what();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message) << c.what;
      continue;
    }
    // What the reader refuses it says as the plain reader says it.
    try {
      (void)parse_audio_input_config(qm::parse_json(c.text));
      ADD_FAILURE() << c.what << ": the plain reader reads it";
    } catch (const qm::Error& e) {
      EXPECT_EQ(got, e.what()) << c.what;
    }
  }
}

// Turns a popped block back into samples. The bytes must be whole four-byte floats; they are
// copied because a string's buffer need not be aligned for float.
std::vector<float> floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(HttpAudioBlockRing, SelectsChannelsFrameMajorAndDropsTheNewestWhenFull) {
  // Three device channels; the client wants [3, 1, 3].
  AudioBlockRing ring(4, {2, 0, 2}, 3);
  std::vector<float> block = {1, 2, 3, 10, 20, 30};  // two frames
  EXPECT_TRUE(ring.push(block.data(), 2));
  std::string out;
  ASSERT_TRUE(ring.pop(out));
  // From the frame {1, 2, 3} the indices 2, 0, 2 pick 3, 1, 3, and from {10, 20, 30} they pick 30,
  // 10, 30. A channel may be picked twice.
  EXPECT_EQ(floats(out), (std::vector<float>{3, 1, 3, 30, 10, 30}));
  EXPECT_FALSE(ring.pop(out));

  // A push of one frame takes a whole slot although four would fit, so sixteen pushes fill the
  // ring.
  for (int i = 0; i < 16; ++i) {
    std::vector<float> b = {static_cast<float>(i), 0, 0};
    EXPECT_TRUE(ring.push(b.data(), 1));
  }
  std::vector<float> late = {99, 0, 0};
  EXPECT_FALSE(ring.push(late.data(), 1));
  EXPECT_EQ(ring.dropped(), 1u);
  EXPECT_EQ(ring.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(ring.pop(out));
    // The counter was put in device channel 0, which is the second channel picked, hence position
    // 1.
    EXPECT_EQ(floats(out)[1], static_cast<float>(i));  // queued blocks stay, in order
  }
  EXPECT_FALSE(ring.pop(out));
}

// Five frames in slots of two take three slots, and the last block is popped at its real length of
// one frame, without padding.
TEST(HttpAudioBlockRing, LargerCallbacksSpreadOverSeveralSlots) {
  AudioBlockRing ring(2, {0}, 1);
  std::vector<float> block = {1, 2, 3, 4, 5};
  ring.push(block.data(), 5);
  std::string out;
  std::vector<std::vector<float>> got;
  while (ring.pop(out)) got.push_back(floats(out));
  EXPECT_EQ(got, (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5}}));
}

TEST(HttpAudioBlockRing, ProducerAndConsumerOnTwoThreadsKeepOrder) {
  AudioBlockRing ring(1, {0}, 1);
  constexpr int kBlocks = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      float v = static_cast<float>(i);
      // A full ring refuses the block, so the same value is offered again until the consumer has
      // freed a slot. Nothing may go missing, or the consumer's count would stop matching.
      while (!ring.push(&v, 1)) {
        std::this_thread::yield();
      }
    }
  });
  std::string out;
  int expect = 0;
  while (expect < kBlocks) {
    if (!ring.pop(out)) continue;
    // Values up to 20000 are exact in a float, so a plain comparison finds any lost, repeated or
    // reordered block.
    ASSERT_EQ(floats(out)[0], static_cast<float>(expect));
    ++expect;
  }
  producer.join();
}

// The text follows a fixed order, not that of the expression: priming is named first in the call
// but comes last in the result. No flags give an empty text.
TEST(HttpAudioWsStatus, NamesTheSetFlagsInOrder) {
  EXPECT_EQ(audio_status_text(0), "");
  EXPECT_EQ(audio_status_text(paInputOverflow), "input overflow");
  EXPECT_EQ(audio_status_text(paPrimingOutput | paInputUnderflow | paOutputOverflow),
            "input underflow, output overflow, priming output");
}

// Both a callable that hands back no stream and no callable at all must return false.
TEST(HttpAudioWsClose, NoStreamMeansNothingToClose) {
  EXPECT_FALSE(close_input_stream([]() -> void* { return nullptr; }));
  EXPECT_FALSE(close_input_stream(nullptr));
}

}  // namespace
}  // namespace qm::app
