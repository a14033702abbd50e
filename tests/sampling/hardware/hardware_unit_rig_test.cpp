// The hardware worker's frame and rig without devices: output lines, the
// audio library loader, MIDI port choice and bytes on a recording output,
// and input device resolution over given device lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "hardware_support.hpp"
#include "sampling/hardware/hardware_rig.hpp"

namespace qm::sampling {
namespace {

using testing::CapturedLines;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Output lines

TEST(HardwareFrame, LogAndStageLinesKeepTheirKeyOrderAndEscapeNonAscii) {
  // The capture is set up before the first log call so that all three lines land in it.
  CapturedLines out;
  hardware::log("x");
  hardware::log_stage("ready", "MIDI out 'a' ch 1 \u2192 input 'b' @ 48000 Hz. 2 samples.");
  hardware::log_stage("loading", "Loading the audio and MIDI libraries\u2026");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  // A plain log line has no stage key at all, and the whole line is compared as text because
  // parsing it would hide a changed key order.
  EXPECT_EQ(lines[0], R"({"type": "log", "message": "x"})");
  // Inside a raw string literal the arrow's escape stays six plain characters, while in the call
  // above it is the arrow itself. The comparison therefore proves that the output line is pure
  // ASCII.
  EXPECT_EQ(
      lines[1],
      R"({"type": "log", "stage": "ready", "message": "MIDI out 'a' ch 1 \u2192 input 'b' @ 48000 Hz. 2 samples."})");
  // The escape is a matter of the written form only: parsing gives the ellipsis back, and the raw
  // line must contain the backslash sequence.
  EXPECT_EQ(Json::parse(lines[2])["message"], "Loading the audio and MIDI libraries\u2026");
  EXPECT_NE(lines[2].find("\\u2026"), std::string::npos);
}

TEST(HardwareFrame, LinesFromTwoThreadsNeverMix) {
  CapturedLines out;
  // The long payload makes it likely that two unsynchronised writers would interleave inside a
  // line, which short messages might not show.
  const std::string long_text(3000, 'a');
  auto writer = [&](const std::string& who) {
    for (int i = 0; i < 200; ++i) hardware::log(who + long_text);
  };
  std::thread a(writer, "A");
  std::thread b(writer, "B");
  a.join();
  b.join();
  const auto lines = out.lines();
  // Two threads write 200 lines each. A torn line would fail to parse, have a length other than
  // 3001, or change the count.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    const Json j = Json::parse(line);
    const std::string msg = j["message"];
    ASSERT_EQ(msg.size(), long_text.size() + 1);
    EXPECT_TRUE(msg[0] == 'A' || msg[0] == 'B');
  }
}

TEST(HardwareFrame, WriteToAGoneReaderFails) {
  int fds[2];
  // With the read end closed, a write to the pipe gives an error. POSIX also raises SIGPIPE, whose
  // default action ends the process, so the exception can only be seen where that signal is
  // ignored or blocked.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  JsonLinesWriter writer(fds[1]);
  set_hardware_output(&writer);
  EXPECT_THROW(hardware::log("nobody reads this"), qm::OSError);
  // The writer is a local object and the output was set to its address, so the pointer has to be
  // taken back before the writer goes out of scope.
  set_hardware_output(nullptr);
  ::close(fds[1]);
}

TEST(HardwareFrame, PrivacyHintReadsAsASecondSentence) {
  // The hint begins with its own space, which lets callers append it directly to a finished
  // sentence.
  EXPECT_EQ("Check the input." + microphone_privacy_hint(),
            "Check the input. On macOS, also check System Settings > Privacy & Security > Microphone: "
            "Quillmere Pro must be allowed there.");
  // Equal addresses show that the function returns a reference to one lasting object, so holding
  // on to it between calls is fine.
  EXPECT_EQ(&microphone_privacy_hint(), &microphone_privacy_hint());
}

// Catching by the base type is the point here: handlers for the general runtime error also receive
// audio input errors, with the text unchanged.
TEST(HardwareFrame, AudioInputErrorIsARuntimeErrorWithItsMessage) {
  try {
    throw AudioInputError("no input");
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no input");
  }
}

// ---------------------------------------------------------------------------
// Audio library loader

TEST(AudioLibraryLoader, LoadsOnceAcrossThreads) {
  std::atomic<int> loads{0};
  // The loader takes three callables: the load itself, whether the machine name has to be
  // overridden, and the name to use while loading. Here the second says no, so the third has no
  // effect.
  devices::LibraryLoader loader(
      [&] {
        // The pause keeps the first load running while the other threads arrive. Without it the
        // load could be over before they start, and a missing lock would go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++loads;
      },
      [] { return false; }, [] { return std::string("x86"); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { loader.ensure(); });
  for (auto& t : threads) t.join();
  // A further call after the load has finished must not load again either, so the count stays at
  // 1.
  loader.ensure();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(loader.loaded());
}

TEST(AudioLibraryLoader, OverrideHoldsOnlyDuringTheLoadAndAFailedLoadIsRetried) {
  const std::string own = devices::runtime_machine_name();
  std::string seen_during_load;
  int attempts = 0;
  devices::LibraryLoader loader(
      [&] {
        // The name is recorded from inside the load, the only moment at which the override may be
        // visible.
        seen_during_load = devices::runtime_machine_name();
        // The first attempt throws after the name was recorded, so one call covers both the
        // override and its removal on the error path.
        if (++attempts == 1) throw qm::RuntimeError("library file missing");
      },
      [] { return true; }, [] { return std::string("ARM64-test"); });
  EXPECT_THROW(loader.ensure(), qm::RuntimeError);
  EXPECT_EQ(seen_during_load, "ARM64-test");
  // The process's own name must be back even though the load ended with an exception; otherwise
  // later callers would see the override.
  EXPECT_EQ(devices::runtime_machine_name(), own);
  EXPECT_FALSE(loader.loaded());
  // A failure is not remembered as a result: the next call runs the load again, and this second
  // attempt succeeds.
  loader.ensure();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(devices::runtime_machine_name(), own);
}

// A load that does not return (PortAudio's start against a JACK server that
// takes clients but answers none) holds no caller past the bound: each is
// refused with the reason, none starts a second load beside it, and once it
// returns the library is loaded.
TEST(AudioLibraryLoader, ALoadThatDoesNotReturnHoldsNoCallerPastTheBound) {
  // The load goes on after ensure has thrown, so everything it captures by reference has to
  // outlive it. These objects are declared ahead of the loader, and the test waits for the load to
  // finish before it ends.
  std::mutex mutex;
  std::condition_variable wake;
  bool answer = false;
  std::atomic<int> loads{0};
  devices::LibraryLoader loader(
      [&] {
        ++loads;
        std::unique_lock lock(mutex);
        // The predicate form ignores spurious wake-ups, so the load really stays stuck until the
        // test sets the answer.
        wake.wait(lock, [&] { return answer; });
      },
      [] { return false; }, [] { return std::string("x86"); }, std::chrono::milliseconds(100));
  // The second round meets a load that is already pending. It must be refused in the same way and
  // must not start another, which the final count of 1 confirms.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    try {
      loader.ensure();
      ADD_FAILURE() << "loaded while the load still waits";
    } catch (const qm::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("the audio server did not answer within"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(loader.loaded());
  }
  {
    // The flag is changed under the mutex. Otherwise the change and the notification could fall
    // between the load's test of the flag and its going to sleep, and the wake-up would be lost.
    std::lock_guard lock(mutex);
    answer = true;
  }
  wake.notify_all();
  // The load ends at once now; each wait is 100 ms, which a loaded machine
  // may need several of.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A call may still run into its 100 ms bound while the load is finishing, so that error is
  // swallowed and the call repeated. The 60 s limit keeps a real hang from blocking the test run.
  while (!loader.loaded() && std::chrono::steady_clock::now() < until) {
    try {
      loader.ensure();
    } catch (const qm::RuntimeError&) {
    }
  }
  EXPECT_TRUE(loader.loaded());
  EXPECT_EQ(loads.load(), 1);
}

TEST(AudioLibraryLoader, ProcessMachineTable) {
  using devices::MachineFacts;
  struct Case {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> wow64;
    std::optional<std::string> env;
    std::string expected;
  };
  // The first number of the pair is tried first, and a zero there hands over to the second: (0,
  // 0x8664) gives AMD64. In the first row the pair beats the environment value, so the answer is
  // x86 and not AMD64. A code without a name, or no pair at all, falls back to the environment
  // value, and an empty or missing one to the runtime's own name.
  const std::vector<Case> cases = {
      {std::make_pair<std::uint16_t, std::uint16_t>(0x014C, 0xAA64), "AMD64", "x86"},
      {std::make_pair<std::uint16_t, std::uint16_t>(0, 0x8664), std::nullopt, "AMD64"},
      {std::make_pair<std::uint16_t, std::uint16_t>(0, 0xAA64), std::nullopt, "ARM64"},
      {std::make_pair<std::uint16_t, std::uint16_t>(0x01C4, 0), std::nullopt, "ARM"},
      {std::make_pair<std::uint16_t, std::uint16_t>(0x0200, 0), "AMD64", "AMD64"},  // unknown code
      {std::make_pair<std::uint16_t, std::uint16_t>(0x0200, 0), "", "runtime"},
      {std::nullopt, "AMD64", "AMD64"},  // no IsWow64Process2
      {std::nullopt, std::nullopt, "runtime"},
  };
  for (const auto& c : cases) {
    MachineFacts facts{c.wow64, c.env, "runtime"};
    EXPECT_EQ(devices::_process_machine(facts), c.expected);
  }
  // The pair says x86 while the runtime name says ARM64, and that mismatch calls for realignment,
  // but only when the second argument is true. In the native case below both sides say AMD64, so
  // the flag makes no difference.
  MachineFacts wow{std::make_pair<std::uint16_t, std::uint16_t>(0x014C, 0xAA64), std::nullopt, "ARM64"};
  EXPECT_TRUE(devices::_needs_realignment(wow, true));
  EXPECT_FALSE(devices::_needs_realignment(wow, false));
  MachineFacts native{std::make_pair<std::uint16_t, std::uint16_t>(0, 0x8664), std::nullopt, "AMD64"};
  EXPECT_FALSE(devices::_needs_realignment(native, true));
  // Without arguments the function judges the running process, for which the test expects no
  // realignment.
  EXPECT_FALSE(devices::_needs_realignment());
}

// ---------------------------------------------------------------------------
// MIDI port choice

TEST(MidiPortChoice, Table) {
  struct Case {
    std::vector<std::string> ports;
    Json name;
    Json index;
    int expected;  // -1: the not-found error
  };
  // The order is exact name, then containment in either direction, then the index. In the first
  // row "Synth" is contained in the request "Synth 2", so trying containment first would pick port
  // 0 instead of 1. Negative indexes are refused and do not count from the end.
  const std::vector<Case> cases = {
      {{"Synth", "Synth 2"}, "Synth 2", nullptr, 1},  // exact before contained
      {{"USB MIDI Interface"}, "usb", nullptr, -1},   // case matters
      {{"USB MIDI Interface"}, "usb", 0, 0},          // then the index
      {{"Bus 1"}, "Bus 1 (old)", nullptr, 0},         // the port inside the request
      {{"qmhw:midi_in"}, "qmhw", nullptr, 0},         // JACK "client:port"
      {{"Other", ""}, "anything", nullptr, 1},        // an empty name is contained in all
      {{"A", "B"}, nullptr, 1, 1},
      {{"A", "B"}, "", "1", 1},       // text holding an index
      {{"A", "B"}, nullptr, 2, -1},   // no counting past the end
      {{"A", "B"}, nullptr, -1, -1},  // nor from the end
      {{"A", "B"}, nullptr, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump() + " / " + c.index.dump());
    if (c.expected >= 0) {
      EXPECT_EQ(find_midi_output_port(c.ports, c.name, c.index), c.expected);
    } else {
      EXPECT_THROW(find_midi_output_port(c.ports, c.name, c.index), qm::RuntimeError);
    }
  }
}

TEST(MidiPortChoice, FailureTexts) {
  auto message = [](const std::vector<std::string>& ports, const Json& name, const Json& index) {
    try {
      find_midi_output_port(ports, name, index);
    } catch (const qm::RuntimeError& e) {
      return std::string(e.what());
    }
    // Reaching this text means that nothing was thrown, and the comparison then fails with a
    // readable value.
    return std::string("no error");
  };
  EXPECT_EQ(message({}, "x", nullptr), "No MIDI output ports found. Is the instrument connected and powered on?");
  // A null name prints as None. A text name is put in single quotes, or in double quotes when it
  // contains an apostrophe itself.
  EXPECT_EQ(message({"A", "B"}, nullptr, nullptr), "MIDI output port None not found. Available: A, B");
  EXPECT_EQ(message({"A"}, "it's", nullptr), "MIDI output port \"it's\" not found. Available: A");
  // One port exists, but its name is empty. The joined list is then empty text and is shown as
  // (none), whereas having no ports at all gives the first message.
  EXPECT_EQ(message({""}, "", 5), "MIDI output port '' not found. Available: (none)");
  // The name matches nothing, so the index is looked at, and text that is no number is reported as
  // a value error, not as a missing port.
  EXPECT_THROW(find_midi_output_port({"A"}, "zz", "one"), qm::ValueError);
}

// ---------------------------------------------------------------------------
// MIDI sender on a recording output

struct FakeOutput : MidiOutputPort {
  // The sender owns its port, so what the tests inspect and control lives in this shared block. It
  // can be prepared before the sender exists and read after the port was closed.
  struct Shared {
    std::vector<std::string> ports{"Fake Synth"};
    std::vector<std::vector<unsigned char>> sent;
    // Empty means that opening succeeds; any other text becomes the message of the error thrown by
    // open.
    std::string open_failure;
    int fail_sends = 0;  // the next n sends fail
    int closes = 0;
  };
  explicit FakeOutput(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  std::vector<std::string> port_names() override { return s->ports; }
  void open(unsigned) override {
    if (!s->open_failure.empty()) throw qm::RuntimeError(s->open_failure);
  }
  // A failing send uses up one of the planned failures and records nothing, so the list holds
  // exactly the messages that got through.
  void send(const std::vector<unsigned char>& m) override {
    if (s->fail_sends > 0) {
      --s->fail_sends;
      throw qm::RuntimeError("port vanished");
    }
    s->sent.push_back(m);
  }
  void close() override { ++s->closes; }
  std::shared_ptr<Shared> s;
};

using Bytes = std::vector<unsigned char>;

struct FakeSender {
  // The port is requested as "Fake" and found through containment in "Fake Synth". Passing a
  // prepared block allows failures that strike while the sender is still being constructed.
  explicit FakeSender(const Json& channel = 1, std::shared_ptr<FakeOutput::Shared> shared = nullptr)
      : s(shared ? shared : std::make_shared<FakeOutput::Shared>()),
        sender("Fake", nullptr, channel, [this] { return std::make_unique<FakeOutput>(s); }) {}
  // This member must stay declared before the sender. Members are initialised in declaration
  // order, and the sender's port factory reads it through the captured this pointer. The same
  // capture means the object must not be copied or moved once built.
  std::shared_ptr<FakeOutput::Shared> s;
  MidiSender sender;
};

TEST(MidiSenderBytes, MessagesAreMaskedToSevenBitsOnTheSendersChannel) {
  FakeSender f1(1);
  f1.sender.note_on(60, 100);
  f1.sender.note_on(128, 200);
  f1.sender.note_on(60.9, "100");
  // The optional channel is zero-based and masked to four bits, so 17 becomes 1 and the status
  // byte 0xB1, unlike the one-based channel given to the constructor.
  f1.sender.cc(7, 100, 17);
  // A bank value of 0 is still sent, as controller 0, ahead of the program. On the next line the
  // null bank is left out, the other goes to controller 32, and program 130 is masked to 2.
  f1.sender.program_change(5, 0);
  f1.sender.program_change(130, nullptr, 1);
  // The centre of the 14-bit bend range is 8192, or 64 * 128, which gives a low byte of 0 and a
  // high byte of 64.
  f1.sender.pitch_bend_center(3);
  f1.sender.all_sound_off();
  EXPECT_EQ(f1.s->sent, (std::vector<Bytes>{{0x90, 60, 100},
                                            {0x90, 0, 72},
                                            {0x90, 60, 100},
                                            {0xB1, 7, 100},
                                            {0xB0, 0, 0},
                                            {0xC0, 5},
                                            {0xB0, 32, 1},
                                            {0xC0, 2},
                                            {0xE3, 0, 64},
                                            {0xB0, 120, 0}}));
  FakeSender f10(10);
  // One-based channel 10 is 9 on the wire, hence 0x89; the release velocity is sent as 0.
  f10.sender.note_off(60);
  EXPECT_EQ(f10.s->sent, (std::vector<Bytes>{{0x89, 60, 0}}));
  EXPECT_THROW(f10.sender.note_on("loud", 1), qm::ValueError);
}

TEST(MidiSenderBytes, OneBasedChannelIsClamped) {
  // The channel is first limited to 1..16 and then lowered by one, so 17 ends as 15 and gives
  // 0x9F, while 0 and -5 both end on the first channel. Text holding a number is accepted.
  for (auto [given, status] :
       std::vector<std::pair<Json, int>>{{0, 0x90}, {-5, 0x90}, {1, 0x90}, {16, 0x9F}, {17, 0x9F}, {"3", 0x92}}) {
    FakeSender f(given);
    f.sender.note_on(1, 1);
    EXPECT_EQ(f.s->sent.at(0).at(0), status) << given.dump();
    // The accessor returns the zero-based channel, the low four bits of the status byte.
    EXPECT_EQ(f.sender.channel(), status & 0x0F);
  }
}

TEST(MidiSenderBytes, ResetControllersFollowsItsFlags) {
  FakeSender f(1);
  f.sender.reset_controllers();
  // By default the three pedals, channel pressure and pitch bend are reset one by one, and
  // controller 121 is not sent.
  EXPECT_EQ(f.s->sent, (std::vector<Bytes>{{0xB0, 64, 0}, {0xB0, 66, 0}, {0xB0, 67, 0}, {0xD0, 0}, {0xE0, 0, 64}}));
  f.s->sent.clear();
  // The first two flags are falsy and suppress the individual resets; the third is truthy and
  // sends controller 121 alone.
  f.sender.reset_controllers(0, "", 1);  // raw setting values
  EXPECT_EQ(f.s->sent, (std::vector<Bytes>{{0xB0, 121, 0}}));
  f.s->sent.clear();
  // Just one send is set to fail. Had the reset carried on, the later messages would have been
  // recorded, so the empty list proves that it stopped.
  f.s->fail_sends = 1;
  EXPECT_THROW(f.sender.reset_controllers(), qm::RuntimeError);
  EXPECT_TRUE(f.s->sent.empty());  // the first failure ends the reset
}

TEST(MidiSenderBytes, PanicOnOneChannelSendsHeldNotesThenControllers) {
  FakeSender f(3);
  f.sender.note_on(60, 90);
  f.sender.note_on(64, 90);
  f.s->sent.clear();
  f.sender.panic(false);
  // Two held notes plus five controllers on the sender's own channel make seven messages.
  ASSERT_EQ(f.s->sent.size(), 7u);
  // The note numbers are compared as a set, so the test does not depend on the order in which held
  // notes are released.
  std::set<int> offs{f.s->sent[0][1], f.s->sent[1][1]};
  EXPECT_EQ(offs, (std::set<int>{60, 64}));
  EXPECT_EQ(f.s->sent[0][0], 0x82);
  // This order is checked: the pedals are lifted first, then controller 123 and finally 120
  // follow.
  const std::vector<int> controllers{64, 66, 67, 123, 120};
  for (std::size_t i = 0; i < controllers.size(); ++i)
    EXPECT_EQ(f.s->sent[2 + i], (Bytes{0xB2, static_cast<unsigned char>(controllers[i]), 0}));
  EXPECT_TRUE(f.sender.active_notes().empty());
}

TEST(MidiSenderFailures, FailedNoteOffStaysActiveAndTheNextPanicRetriesIt) {
  FakeSender f(1);
  f.sender.note_on(60, 100);
  f.s->fail_sends = 1;
  try {
    f.sender.note_off(60);
    FAIL() << "no error";
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MIDI send failed (port disconnected?): port vanished");
  }
  // The note is dropped from the active set only after its note-off went out, so a later panic
  // still knows about it.
  EXPECT_EQ(f.sender.active_notes(), (std::set<int>{60}));
  f.s->sent.clear();
  f.s->fail_sends = 3;  // the note-off and two controllers fail: the panic goes on
  f.sender.panic();
  // By default a panic covers all 16 channels: one note-off plus 16 * 5 controllers is 81
  // messages, and the three planned failures leave 78. Lost are the note-off and controllers 64
  // and 66 on the first channel, so the first one recorded is 67.
  EXPECT_EQ(f.s->sent.size(), 78u);
  EXPECT_EQ(f.s->sent.front(), (Bytes{0xB0, 67, 0}));
  EXPECT_EQ(f.s->sent.back(), (Bytes{0xBF, 120, 0}));
  // The set is emptied even though this note-off failed too; after a panic no note is kept for
  // another try.
  EXPECT_TRUE(f.sender.active_notes().empty());
}

TEST(MidiSenderFailures, ClosedSenderFailsSendsButPanicsQuietly) {
  FakeSender f(1);
  f.sender.close();
  EXPECT_EQ(f.s->closes, 1);
  EXPECT_THROW(f.sender.note_on(61, 1), qm::RuntimeError);
  EXPECT_EQ(f.sender.active_notes(), (std::set<int>{61}));  // counted before the send
  // The panic must neither throw nor send on the closed port, but it still clears the note counted
  // above.
  f.sender.panic();
  EXPECT_TRUE(f.s->sent.empty());
  EXPECT_TRUE(f.sender.active_notes().empty());
  // Closing again must not reach the port a second time, so the counter stays at 1.
  f.sender.close();
  EXPECT_EQ(f.s->closes, 1);
}

TEST(MidiSenderFailures, OpenFailureEndsWithOneFullStop) {
  auto shared = std::make_shared<FakeOutput::Shared>();
  // All trailing dots are stripped before the message adds its own, so three dots end up as one.
  // The message also names the port that was found, not the requested text.
  shared->open_failure = "device busy...";
  try {
    FakeSender f(1, shared);
    FAIL() << "no error";
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Could not open MIDI output port 'Fake Synth': device busy.");
  }
}

// ---------------------------------------------------------------------------
// Input device resolution

devices::AudioDeviceInfo dev(const std::string& name, int inputs, std::optional<int> api, int outputs = 0) {
  devices::AudioDeviceInfo d;
  d.name = name;
  d.max_input_channels = inputs;
  d.max_output_channels = outputs;
  d.hostapi = api;
  return d;
}

// Each device's index is set to its position in the list, so the expected numbers in the tables
// are simply positions. A device's host API number refers to the second list, where by default 0
// is Core and 1 is JACK.
devices::AudioSystemSnapshot snapshot(std::vector<devices::AudioDeviceInfo> devs,
                                      std::vector<std::optional<std::string>> apis = {"Core", "JACK"}) {
  devices::AudioSystemSnapshot s;
  for (std::size_t i = 0; i < devs.size(); ++i) devs[i].index = static_cast<int>(i);
  s.devices = std::move(devs);
  s.hostapi_names = std::move(apis);
  return s;
}

TEST(InputDeviceResolution, Table) {
  const auto two_apis = snapshot({dev("Mic", 8, 0), dev("Mic", 2, 1), dev("Line In", 2, 0)});
  const auto two_by_two = snapshot({dev("Mic", 2, 0), dev("Mic", 2, 1)});
  const auto narrow_first = snapshot({dev("Mic", 2, 0), dev("Mic", 8, 1)});
  // Positions 0 and 3 have outputs only and must never be chosen, neither by name nor by index.
  const auto mixed = snapshot({dev("Speakers", 0, 0, 2), dev("USB Audio A", 2, 0), dev("usb audio b", 2, 1),
                               dev("Out", 0, 0, 2), dev("Studio", 4, 1)});
  struct Case {
    const devices::AudioSystemSnapshot* snap;
    Json name, index, hostapi, min_channels;
    int expected;
  };
  // An exact name is settled by host API, then by channel count, then by list order. A partial
  // match ignores both preferences: "usb" with JACK gives position 1, although position 2 is the
  // JACK device. The channel minimum is a preference and not a condition, so index 2 is accepted
  // with 16 channels asked for and 2 present.
  const std::vector<Case> cases = {
      {&two_apis, "Mic", nullptr, "JACK", 4, 1},       // host API beats the channel preference
      {&two_apis, "Mic", nullptr, "", 4, 0},           // empty host API: no preference
      {&narrow_first, "Mic", nullptr, nullptr, 4, 1},  // enough channels preferred
      {&two_by_two, "Mic", nullptr, nullptr, 4, 0},    // none has enough: the first
      {&two_by_two, "Mic", nullptr, "Nope", 0, 0},     // unknown host API: the channel rule
      {&mixed, "usb", nullptr, "JACK", 8, 1},          // partial, any case, first in order
      {&mixed, "Speakers", nullptr, nullptr, 0, -1},   // output-only is ignored
      {&mixed, "Speakers", 4, nullptr, 0, 4},          // then the index
      {&mixed, "nothing", 3, nullptr, 0, -1},          // an output-only index
      {&mixed, "nothing", -1, nullptr, 0, -1},
      {&mixed, "nothing", 5, nullptr, 0, -1},  // the number of devices
      {&mixed, nullptr, 2, nullptr, 16, 2},    // no name: the index alone
      {&mixed, "", "4", nullptr, 0, 4},
      {&mixed, nullptr, nullptr, nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump() + " / " + c.index.dump() + " / " + c.hostapi.dump());
    if (c.expected >= 0) {
      EXPECT_EQ(resolve_input_device(*c.snap, c.name, c.index, c.hostapi, c.min_channels), c.expected);
    } else {
      EXPECT_THROW(resolve_input_device(*c.snap, c.name, c.index, c.hostapi, c.min_channels), AudioInputError);
    }
  }
  // Values of an unusable kind raise their own error types, so they can be told apart from a
  // device that is merely missing.
  EXPECT_THROW(resolve_input_device(mixed, nullptr, "two"), qm::ValueError);
  EXPECT_THROW(resolve_input_device(mixed, 5, nullptr), qm::TypeError);
}

TEST(InputDeviceResolution, FailureTexts) {
  auto message = [](const devices::AudioSystemSnapshot& s, const Json& name) {
    try {
      resolve_input_device(s, name);
    } catch (const AudioInputError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The last device refers to host API 7, which the list of names does not contain; building the
  // message must cope with that.
  const std::vector<devices::AudioDeviceInfo> devs = {dev("Mic", 2, 0), dev("Out", 0, 0, 2), dev("Mic", 2, 1),
                                                      dev("Line In", 2, 0), dev("Far", 2, 7)};
  // The host API is added only to names that occur more than once, so both Mic entries get one and
  // Line In does not. The output-only device is left out.
  EXPECT_EQ(message(snapshot(devs), "Guitar"),
            "Audio input device 'Guitar' not found. Available: Mic [Core], Mic [JACK], Line In, Far");
  EXPECT_EQ(message(snapshot(devs, {}), nullptr),
            "Audio input device None not found. Available: Mic, Mic, Line In, Far");
  // The name occurs twice here, but host API 9 has no entry in the list, so both appear without a
  // label.
  EXPECT_EQ(message(snapshot({dev("Far", 2, 9), dev("Far", 2, 9)}), ""),
            "Audio input device '' not found. Available: Far, Far");
  // With no input device at all the list after "Available:" is simply empty, unlike the MIDI
  // message, which says (none).
  EXPECT_EQ(message(snapshot({dev("Out", 0, 0, 2)}), "it's"), "Audio input device \"it's\" not found. Available: ");
}

TEST(InputDeviceResolution, ConfigurationChannelsSetTheMinimum) {
  struct Case {
    Json cfg;
    std::int64_t expected;
  };
  // The result is the highest channel listed, after cutting fractions: 4.7 and "2" give 4. A
  // missing, null or empty list counts as 2. An entry that is no number, or a value that is no
  // list, gives 0, which leaves the channel count without influence on the choice.
  const std::vector<Case> cases = {
      {Json::object(), 2},
      {{{"input_channels", Json::array()}}, 2},
      {{{"input_channels", nullptr}}, 2},
      {{{"input_channels", {1, 2}}}, 2},
      {{{"input_channels", {3}}}, 3},
      {{{"input_channels", {4.7, "2"}}}, 4},
      {{{"input_channels", {1, "left"}}}, 0},
      {{{"input_channels", 3}}, 0},
      {{{"input_channels", true}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(min_input_channels(c.cfg), c.expected) << c.cfg.dump();

  const auto s = snapshot({dev("Mic", 2, 0), dev("Mic", 4, 1), dev("Mic", 4, 0)});
  // Channels 3 and 4 need a device with four inputs, so the two-input Mic at position 0 is passed
  // over. Without the setting the minimum is 2 and position 0 is taken.
  EXPECT_EQ(_resolve_cfg_input_device(s, {{"input_device_name", "Mic"}, {"input_channels", {3, 4}}}), 1);
  EXPECT_EQ(_resolve_cfg_input_device(s, {{"input_device_name", "Mic"}}), 0);
  // The host API is settled before the channel count: the first Core device wins with its two
  // inputs, although position 2 is also Core and has four.
  EXPECT_EQ(_resolve_cfg_input_device(
                s, {{"input_device_name", "Mic"}, {"input_device_hostapi", "Core"}, {"input_channels", {3, 4}}}),
            0);
  EXPECT_EQ(_resolve_cfg_input_device(s, {{"input_device_index", 2}}), 2);
}

}  // namespace
}  // namespace qm::sampling
