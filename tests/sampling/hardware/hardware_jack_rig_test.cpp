// The rig against a real instrument: qm-hwsynth on the JACK server's dummy
// backend, played through RtMidi's JACK output and recorded through
// PortAudio's JACK input. PortAudio lists JACK clients when it loads, so
// every case starts its synth before it touches the audio library (each case
// runs in a process of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "hardware_support.hpp"
#include "sampling/hardware/hardware_rig.hpp"
#include "tests/tools/private_jack_server.hpp"

namespace qm::sampling {
namespace {

using testing::CapturedLines;
using testing::HwSynth;
using testing::SynthEvent;
using ::testing::HasSubstr;

constexpr double RATE = 48000.0;
constexpr int PERIOD = 256;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// "jack_lsp -c" lists a port, then its connections indented under it;
// asked with a time bound, so that a server that stopped answering fails
// the case instead of holding it.
constexpr const char* LIST_CONNECTIONS = "JACK_NO_START_SERVER=1 timeout 60 jack_lsp -c 2>/dev/null";

bool connected(const std::string& from, const std::string& to_prefix) {
  const std::string listing = run(LIST_CONNECTIONS);
  std::istringstream in(listing);
  std::string line;
  bool under = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      under = line == from;
    } else if (under && line.find(to_prefix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::vector<std::vector<int>> bytes_of(const std::vector<SynthEvent>& evs) {
  std::vector<std::vector<int>> out;
  for (const auto& e : evs) out.push_back(e.bytes);
  return out;
}

double peak(std::span<const float> x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

std::int64_t first_above(std::span<const float> x, float level) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > level) return static_cast<std::int64_t>(i);
  return -1;
}

// Frequency by upward zero crossings with linear interpolation, over a span
// well inside the note.
double frequency(std::span<const float> x) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  if (crossings.size() < 3) return 0.0;
  return RATE * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
}

// ---------------------------------------------------------------------------
// MIDI sender on the synth

TEST(HardwareJackMidi, BytesReachTheInstrumentAsSent) {
  REQUIRE_JACK();
  HwSynth synth;
  MidiSender sender(synth.name(), nullptr, 1);  // the client's name is inside "<name>:midi_in"
  EXPECT_EQ(sender.resolved_name(), synth.midi_in());
  EXPECT_GE(sender.resolved_index(), 0);
  sender.note_on(128, 200);
  sender.cc(7, 100, 17);
  sender.reset_controllers();
  sender.note_on(60, 100);
  sender.panic();
  const auto evs = synth.wait_events(2 + 5 + 1 + 1 + 80);
  std::vector<std::vector<int>> expected = {{0x90, 0x00, 0x48}, {0xB1, 0x07, 0x64}, {0xB0, 64, 0}, {0xB0, 66, 0},
                                            {0xB0, 67, 0},      {0xD0, 0},          {0xE0, 0, 64}, {0x90, 60, 100}};
  // The panic: the held notes' note-offs (note 0 from the first note-on, then 60), then
  // sustain, sostenuto, soft, all notes off and all sound off on channels 0 to 15.
  expected.push_back({0x80, 0, 0});
  expected.push_back({0x80, 60, 0});
  for (int c = 0; c < 16; ++c)
    for (int ctl : {64, 66, 67, 123, 120}) expected.push_back({0xB0 | c, ctl, 0});
  EXPECT_EQ(bytes_of(evs), expected);
  for (std::size_t i = 1; i < evs.size(); ++i) EXPECT_GE(evs[i].frame, evs[i - 1].frame);
  sender.close();
  sender.close();
}

TEST(HardwareJackMidi, UnknownPortListsWhatIsThere) {
  REQUIRE_JACK();
  HwSynth synth;
  try {
    MidiSender sender("no such instrument " + synth.name());
    FAIL() << "opened a port";
  } catch (const qm::RuntimeError& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("MIDI output port 'no such instrument " + synth.name() + "' not found. Available: "));
    EXPECT_THAT(e.what(), HasSubstr(synth.midi_in()));
  }
}

// ---------------------------------------------------------------------------
// Capture recorder on the synth

struct Rig {
  explicit Rig(const HwSynth& synth, const Json& channels = Json::array({1, 2}), double max_seconds = 10.0)
      : device(resolve_input_device(synth.name())),
        recorder(device, channels, RATE, PERIOD, max_seconds),
        sender(synth.name()) {
    recorder.start();
  }
  int device;
  CaptureRecorder recorder;
  MidiSender sender;
};

TEST(HardwareJackRecorder, TakeOfA440SoundsAtItsLevelAfterTheSynthsDelay) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "20", "--release-ms", "30"});
  Rig rig(synth);
  EXPECT_EQ(rig.recorder.device_name(), synth.name());
  EXPECT_EQ(rig.recorder.device_default_sample_rate(), RATE);
  sleep_s(0.1);
  ASSERT_TRUE(connected(synth.name() + ":out_1", "Quillmere")) << run(LIST_CONNECTIONS);
  rig.recorder.arm();
  sleep_s(0.1);
  const std::int64_t mark = rig.recorder.mark_note_on();
  rig.sender.note_on(69, 100);
  sleep_s(0.4);
  rig.sender.note_off(69);
  sleep_s(0.2);
  const AudioBuffer<float> take = rig.recorder.snapshot();
  ASSERT_EQ(take.channels(), 2u);
  ASSERT_GT(take.frames(), static_cast<std::size_t>(0.6 * RATE));
  const auto left = take.channel(0);
  const std::int64_t onset = first_above(left, 0.001f);
  ASSERT_GE(onset, 0);
  const std::int64_t delay = static_cast<std::int64_t>(0.020 * RATE);
  // The mark counts from the start of the latest block, and the note sounds
  // from the start of the next cycle: it may come up to one period early.
  EXPECT_GE(onset - mark, delay - PERIOD - 16) << "mark " << mark << " onset " << onset;
  EXPECT_LE(onset - mark, delay + 2 * PERIOD) << "mark " << mark << " onset " << onset;
  EXPECT_NEAR(peak(left), 0.5 * 100.0 / 127.0, 0.01);
  const auto body = left.subspan(static_cast<std::size_t>(onset) + 4800, 9600);
  EXPECT_NEAR(frequency(body), 440.0, 1.0);
  // The release is over well before the take ends.
  EXPECT_LT(peak(left.subspan(left.size() - 2400)), 1e-4);
}

TEST(HardwareJackRecorder, RowsFollowTheChannelList) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "0", "--out2-level", "0.25", "--release-ms", "-1"});
  Rig rig(synth, Json::array({2, 1}));
  EXPECT_EQ(rig.recorder.num_dev_channels(), 2);
  rig.sender.note_on(81, 127);
  sleep_s(0.2);
  rig.recorder.arm();
  sleep_s(0.2);
  const auto take = rig.recorder.snapshot();
  rig.sender.panic();
  ASSERT_EQ(take.channels(), 2u);
  EXPECT_NEAR(peak(take.channel(0)), 0.125, 0.005);  // device channel 2 first
  EXPECT_NEAR(peak(take.channel(1)), 0.5, 0.005);

  CaptureRecorder second(rig.device, Json::array({2}), RATE, PERIOD, 1.0);
  EXPECT_EQ(second.num_dev_channels(), 2);
  EXPECT_EQ(second.channel_indices(), std::vector<int>{1});
}

TEST(HardwareJackRecorder, RefusedSettings) {
  REQUIRE_JACK();
  HwSynth synth;
  const int device = resolve_input_device(synth.name());
  try {
    CaptureRecorder r(device, Json::array({0, 1}), RATE);
    FAIL();
  } catch (const AudioInputError&) {
    FAIL() << "a channel below 1 is no audio input error";
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Input channels are 1-based; got [0, 1]");
  }
  try {
    CaptureRecorder r(device, Json::array({1, 3}), RATE);
    FAIL();
  } catch (const AudioInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Input channel 3 requested but '" + synth.name() + "' only has 2 input channel(s).");
  }
  // A channel listed over and over would take a track of the whole take
  // each: more channels than the device has inputs are refused before the
  // take is laid out (a mono input may still be taken twice).
  for (const std::size_t listed : {std::size_t{3}, std::size_t{1} << 20}) {
    try {
      CaptureRecorder r(device, Json(std::vector<int>(listed, 1)), RATE, PERIOD, 3600.0);
      FAIL() << listed;
    } catch (const AudioInputError& e) {
      EXPECT_EQ(std::string(e.what()), "input_channels lists " + std::to_string(listed) +
                                           " channels, more than the 2 input channel(s) of '" + synth.name() + "'.");
    }
  }
  EXPECT_EQ(CaptureRecorder(device, Json::array({1, 1}), RATE).channel_indices(), (std::vector<int>{0, 0}));
  const int system = resolve_input_device("system");
  try {
    CaptureRecorder r(system, Json::array({1, 2}), 44100);
    FAIL();
  } catch (const AudioInputError& e) {
    EXPECT_STREQ(e.what(),
                 "'system' cannot record at 44100 Hz. It runs at 48000 Hz: set Sample Rate to 48000 Hz (Match "
                 "Device Rate), or change the device's rate in its own control panel.");
  }
  EXPECT_EQ(sample_rate_advice(0.0, 48000), " Choose a sample rate the device supports.");
  EXPECT_EQ(sample_rate_advice(48000.0, 48000), " Choose a sample rate the device supports.");
}

TEST(HardwareJackRecorder, TakeLimitDropsWholeBlocksAndLogsOnce) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "0", "--release-ms", "-1"});
  Rig rig(synth, Json::array({1, 2}), 1.0);
  EXPECT_EQ(rig.recorder.max_frames(), 48000);
  CapturedLines out;
  rig.sender.note_on(60, 100);
  rig.recorder.arm();
  sleep_s(1.3);
  const auto take = rig.recorder.snapshot();
  EXPECT_EQ(take.frames(), 187u * 256u);
  EXPECT_GT(peak(take.channel(0)), 0.1);
  rig.recorder.arm();
  sleep_s(0.1);
  const auto short_take = rig.recorder.snapshot();
  EXPECT_GT(short_take.frames(), 0u);
  EXPECT_LT(short_take.frames(), 48000u);
  rig.sender.panic();
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"type": "log", "message": "Capture hit the per-note length limit and was truncated."})");
}

TEST(HardwareJackRecorder, LiveLevelFollowsTheInstrumentAndLeavesTheRecorderIdle) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "0", "--release-ms", "20"});
  Rig rig(synth);
  sleep_s(0.1);
  EXPECT_EQ(rig.recorder.live_level_db(), -90.0);
  rig.sender.note_on(69, 127);
  sleep_s(0.1);
  EXPECT_NEAR(rig.recorder.live_level_db(), 20 * std::log10(0.5), 0.3);
  rig.sender.note_off(69);
  sleep_s(0.3);
  EXPECT_EQ(rig.recorder.live_level_db(0.2), -90.0);
  // Idle again: nothing joined a take while no one armed it.
  rig.sender.note_on(69, 127);
  sleep_s(0.1);
  const auto take = rig.recorder.snapshot(0);
  EXPECT_EQ(take.frames(), 0u);
  rig.sender.panic();
}

TEST(HardwareJackRecorder, MarkRightAfterArmCountsOnlyTheCurrentBlock) {
  REQUIRE_JACK();
  HwSynth synth;
  Rig rig(synth);
  sleep_s(0.05);
  EXPECT_LT(rig.recorder.stalled_for(), 0.1);
  for (int i = 0; i < 5; ++i) {
    rig.recorder.arm();
    const std::int64_t mark = rig.recorder.mark_note_on();
    EXPECT_GE(mark, 0);
    EXPECT_LE(mark, 2 * PERIOD);
  }
  rig.recorder.close();
  rig.recorder.close();
}

// A private server that the test stops: the recorder raises nothing and its
// stall time grows past the capture run's limit.
TEST(HardwareJackRecorder, StallTimeGrowsAfterTheServerDies) {
  if (devices::audio_device_library_loaded()) GTEST_SKIP() << "the audio library is loaded already";
  testtools::sweep_private_jack_files("qmjack");
  testtools::PrivateJackServer jackd(testing::unique_name("qmjack"));
  ::setenv("JACK_DEFAULT_SERVER", jackd.name().c_str(), 1);
  if (!jackd.up()) {
    ::unsetenv("JACK_DEFAULT_SERVER");
    FAIL() << jackd.error();
  }
  CaptureRecorder recorder(resolve_input_device("system"), Json::array({1, 2}), RATE, PERIOD, 5.0);
  recorder.start();
  sleep_s(0.3);
  EXPECT_LT(recorder.stalled_for(), 0.2);
  // Stopped, not killed: a killed server keeps its slot in JACK's server
  // registry, and after eight of them no further server can start.
  jackd.stop();
  sleep_s(2.3);
  EXPECT_GT(recorder.stalled_for(), 2.0);
  const auto before = std::chrono::steady_clock::now();
  recorder.close();  // gives up on the dead stream instead of hanging
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  ::unsetenv("JACK_DEFAULT_SERVER");
  testtools::sweep_private_jack_files("qmjack");
}

}  // namespace
}  // namespace qm::sampling
