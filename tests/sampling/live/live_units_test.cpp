// The live worker's pieces that need no device: warm-up block count, MIDI
// clock, status texts, output device choice, the MIDI ring, the capture
// tap's limit, the load timing report and the plug-in instantiation rules.
#include <gtest/gtest.h>

#include <portaudio.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/errors.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/live/live_engine.hpp"
#include "sampling/live/live_worker.hpp"

namespace qm::sampling {
namespace {

using plughost::MidiMessage;
namespace fs = std::filesystem;

// The expected counts fit 0.15 s of audio divided by the block size, rounded down, with a floor of
// 6. At 48000 Hz that is 7200 samples: 7200 / 128 = 56.25 gives 56, and 7200 / 576 = 12.5 gives
// 12, so a half is not rounded up. 7200 / 2048 gives 3 and is raised to 6. A block size of 0
// counts as 1, hence 7200 blocks and no division by zero.
TEST(LiveUnits, WarmupBlockCount) {
  struct Case {
    int rate, block, blocks;
  };
  for (const auto& c : std::vector<Case>{
           {48000, 128, 56}, {48000, 576, 12}, {48000, 2048, 6}, {48000, 0, 7200}, {44100, 64, 103}, {8000, 4096, 6}})
    EXPECT_EQ(warmup_block_count(c.rate, c.block), c.blocks) << c.rate << "/" << c.block;
}

TEST(LiveUnits, MidiClockCarriesItsRemainder) {
  MidiClock clock;
  std::vector<int> due;
  for (int i = 0; i < 9; ++i) due.push_back(clock.advance(128, 48000, 120.0));
  // 1000 samples per clock: the eighth block carries the first one.
  EXPECT_EQ(due, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0}));
  // Nine blocks are 9 * 128 = 1152 samples. One clock took 1000 of them, so 152 stay for the next
  // call.
  EXPECT_DOUBLE_EQ(clock.accumulator(), 152.0);
  // A zero or negative tempo yields no clocks and must leave the remainder alone, so the beat
  // position survives a stopped transport.
  EXPECT_EQ(clock.advance(128, 48000, 0.0), 0);
  EXPECT_EQ(clock.advance(4096, 48000, -5.0), 0);
  EXPECT_DOUBLE_EQ(clock.accumulator(), 152.0);
  // One large block can owe several clocks: 152 + 2848 = 3000 samples, which is three clocks and
  // nothing left over.
  EXPECT_EQ(clock.advance(2848, 48000, 120.0), 3);
  EXPECT_DOUBLE_EQ(clock.accumulator(), 0.0);
}

TEST(LiveUnits, CallbackStatusTextIsAlphabetical) {
  char buf[128];
  struct Case {
    unsigned long flags;
    std::string text;
  };
  // The last case tells alphabetical order from flag order: PortAudio's output underflow bit is
  // lower than its output overflow bit, yet overflow comes first in the text.
  for (const auto& c : std::vector<Case>{{0, ""},
                                         {paOutputUnderflow, "output underflow"},
                                         {paPrimingOutput | paInputOverflow, "input overflow, priming output"},
                                         {paOutputOverflow | paOutputUnderflow | paInputUnderflow,
                                          "input underflow, output overflow, output underflow"}}) {
    // The text is written into the caller's buffer and its length returned. The string is built
    // from that length, so the test does not depend on a terminating zero.
    const std::size_t n = callback_status_text(c.flags, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.text);
  }
}

DeviceCatalog fake_catalog(std::vector<OutputHostApi> apis, std::vector<OutputDevice> devices,
                           bool unreadable = false) {
  DeviceCatalog c;
  // The lists are captured by value, so a catalog stays usable after the arguments are gone and
  // can be copied into the case table.
  c.host_apis = [apis] { return apis; };
  c.devices = [devices, unreadable]() -> std::vector<OutputDevice> {
    // Stands for a device query that fails. The resolver is expected to absorb the exception and
    // return no device, without logging a missing name.
    if (unreadable) throw RuntimeError("device list unavailable");
    return devices;
  };
  return c;
}

TEST(LiveUnits, OutputDeviceResolution) {
  // The fields are name, host API index and output channel count. A device's position in the list
  // is the index the resolver returns.
  const std::vector<OutputDevice> speakers = {{"Speakers (USB)", 0, 2}, {"Speakers", 0, 0}, {"Speakers", 0, 2}};
  const auto core = fake_catalog({{"Core Audio", 0}}, speakers);
  struct Case {
    DeviceCatalog catalog;
    std::string name;
    bool prefer;
    std::optional<int> want;
    bool logs;
  };
  // The second number of a host API is its default output device, so WASAPI points at device 4.
  // "Speakers" exists under both APIs, at 0 for MME and at 3 for WASAPI, which lets the prefer
  // flag change the answer.
  const auto wasapi =
      fake_catalog({{"MME", 0}, {"Windows WASAPI", 4}},
                   {{"Speakers", 0, 2}, {"Mic", 0, 0}, {"Mic", 1, 0}, {"Speakers", 1, 2}, {"Default", 1, 2}});
  const std::vector<Case> cases = {
      {core, "Speakers", true, 2, false},  // exact wins over the earlier partial; no-output device skipped
      {core, "usb", true, 0, false},       // case-insensitive partial pass
      {core, "", true, std::nullopt, false},
      {core, "Nothing", true, std::nullopt, true},
      {fake_catalog({{"Core Audio", 0}}, speakers, true), "Speakers", true, std::nullopt, false},
      {wasapi, "Speakers", true, 3, false},  // the WASAPI twin
      {wasapi, "Speakers", false, 0, false},
      {wasapi, "", true, 4, false},  // the WASAPI default
      {wasapi, "Nothing", true, 4, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logs;
    auto got = resolve_output_device(c.catalog, c.name, c.prefer, [&](const std::string& m) { logs.push_back(m); });
    EXPECT_EQ(got, c.want) << c.name;
    // A line is logged only for a name that was asked for and not found. An empty name is a plain
    // request for the default and stays silent.
    EXPECT_EQ(logs.size(), c.logs ? 1u : 0u) << c.name;
    if (c.logs) {
      EXPECT_EQ(logs[0], "Output device '" + c.name + "' not found \u2014 using system default.");
    }
  }
  // The answer comes from the device's host API index, not from its name: 0 and 3 are both called
  // "Speakers". No device at all counts as not WASAPI.
  EXPECT_TRUE(is_wasapi_device(wasapi, 3));
  EXPECT_FALSE(is_wasapi_device(wasapi, 0));
  EXPECT_FALSE(is_wasapi_device(core, 0));
  EXPECT_FALSE(is_wasapi_device(wasapi, std::nullopt));
}

TEST(LiveUnits, MidiRingKeepsOrderRefusesWhenFullAndDrains) {
  MidiRing ring(8);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ring.push(MidiMessage::note_on(0, i, 100)));
  // All 8 slots are usable, and a full ring refuses the new message instead of overwriting the
  // oldest. Note 99 must therefore not show up in the pops below.
  EXPECT_FALSE(ring.push(MidiMessage::note_on(0, 99, 100)));
  MidiMessage m;
  ASSERT_TRUE(ring.pop(m));
  EXPECT_EQ(m.note, 0);
  // One pop frees one slot, so this push succeeds and makes the ring reuse storage while older
  // notes are still queued.
  EXPECT_TRUE(ring.push(MidiMessage::note_on(0, 8, 100)));
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(ring.pop(m));
    EXPECT_EQ(m.note, i);
  }
  EXPECT_FALSE(ring.pop(m));
  // Many producers, one consumer: nothing lost, nothing twice.
  MidiRing big(4096);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&big, t] {
      // The sequence number is split over two 7-bit MIDI fields: i = 999 becomes control 103 and
      // value 7, and 7 * 128 + 103 gives 999 again. The channel carries the producer's number.
      for (int i = 0; i < 1000; ++i)
        while (!big.push(MidiMessage::control_change(t, i % 128, i / 128))) std::this_thread::yield();
    });
  std::vector<int> seen(4, 0);
  int got = 0;
  while (got < 4000) {
    if (big.pop(m)) {
      // Order is promised per producer, not between producers, so each channel has its own next
      // expected number. A gap or a repeat breaks the match.
      EXPECT_EQ(m.control + 128 * m.value, seen[static_cast<std::size_t>(m.channel)]);
      ++seen[static_cast<std::size_t>(m.channel)];
      ++got;
    }
  }
  for (auto& p : producers) p.join();
  big.push(MidiMessage::note_on(0, 1, 1));
  big.drain();
  EXPECT_FALSE(big.pop(m));
}

TEST(LiveUnits, CaptureTapStoresUpToItsLimitThenOverflows) {
  std::vector<float> l(64, 0.25f), r(64, -0.5f);
  const float* rows[2] = {l.data(), r.data()};
  CaptureTap tap;
  // Ring size, channel count and capture limit, with both sizes in frames. The limit of 192 is
  // three blocks of 64, well below the ring's 1024, so the limit is what stops this capture.
  tap.prepare(1024, 2, 128 + 64);
  tap.offer(rows, 64);  // off: nothing
  EXPECT_EQ(tap.frames_total(), 0);
  tap.set_active(true);
  tap.offer(rows, 64);
  tap.offer(rows, 64);
  tap.offer(rows, 64);  // exactly at the limit: stored
  EXPECT_EQ(tap.frames_total(), 192);
  EXPECT_FALSE(tap.overflow());
  // A single frame past the limit raises the overflow flag. It is not stored, so the total stays
  // at 192.
  tap.offer(rows, 1);
  EXPECT_TRUE(tap.overflow());
  tap.offer(rows, 0);
  EXPECT_EQ(tap.frames_total(), 192);
  std::vector<float> out;
  // The return value counts frames while the vector holds interleaved samples: 192 stereo frames
  // are 384 floats, left before right.
  EXPECT_EQ(tap.drain_into(out), 192u);
  ASSERT_EQ(out.size(), 384u);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.5f);
  // A ring the consumer does not drain loses blocks, and counts them.
  CaptureTap small;
  small.prepare(100, 2, 1000);
  small.set_active(true);
  small.offer(rows, 64);
  small.offer(rows, 64);
  // A block that does not fit is dropped whole. After the first 64 frames 36 of the 100 are free,
  // yet all 64 of the second block count as dropped.
  EXPECT_EQ(small.frames_dropped(), 64);
}

TEST(LiveUnits, LoadTimingReport) {
  // The values sit on formatting edges. 0.0125 prints as 0.013, and 100.2 - 100.4 = -0.2 rounds to
  // zero but keeps its minus sign. Plug-in load and stream start tie at 1.5 s, and the earlier
  // stage is named slowest; the 3.25 s total does not compete.
  LoadTiming t{"Synth", 0.25, 1.5, 0.0125, 0.001, 1.5, 3.25, 56, 100.4, 100.2, 2.5, 48000, 128};
  const std::string text = t.text();
  EXPECT_EQ(text, "VST LOAD TIMING\n"
                  "- plugin: Synth\n"
                  "- audio deps import: 0.250s\n"
                  "- load_plugin() [Kontakt library/disk load happens here]: 1.500s\n"
                  "- warmup/priming (56 blocks): 0.013s\n"
                  "- first processBlock: 0.001s\n"
                  "- audio stream start: 1.500s\n"
                  "- total worker load time: 3.250s\n"
                  "- memory RSS before load: 100 MB\n"
                  "- memory RSS after load: 100 MB  (delta -0 MB)\n"
                  "- CPU time used so far: 2.500s\n"
                  "- sample rate / buffer: 48000 Hz / 128\n"
                  "- slowest stage: load_plugin (Kontakt/disk)");
  // With all stages at zero the first one wins the tie, and an unchanged memory figure prints with
  // a plus sign.
  LoadTiming same{"S", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6, 50, 50, 0, 44100, 64};
  const std::string t2 = same.text();
  EXPECT_NE(t2.find("(delta +0 MB)"), std::string::npos);
  EXPECT_EQ(t2.substr(t2.rfind('\n') + 1), "- slowest stage: deps import");
}

TEST(LiveUnits, InstantiationRefusesVst2PicksTheFirstClassOfABundleAndFallsBackFromAnUnscannableAu) {
  // The upper-case ".VST" checks that the extension is matched without regard to case. The message
  // has to point the user to a VST3 build.
  for (const char* p : {"/x/Old.VST", "/x/old.dll", "/x/lib.so"}) {
    try {
      instantiate_plugin(p, InstantiateServices::hosting_library());
      ADD_FAILURE() << p;
    } catch (const plughost::PluginLoadError& e) {
      EXPECT_NE(std::string(e.what()).find("VST3 build"), std::string::npos);
    }
  }
  // A bundle of several classes gives its first instrument class, also when
  // an effect is listed before it.
  for (const char* bundle : {QM_TEST_MULTI_BUNDLE, QM_TEST_DUO_BUNDLE}) {
    // The trailing slash must not stop the path from being recognised as a bundle.
    auto multi = instantiate_plugin(std::string(bundle) + "/", InstantiateServices::hosting_library());
    EXPECT_TRUE(multi->is_instrument()) << bundle;
  }
  EXPECT_EQ(instantiate_plugin(QM_TEST_DUO_BUNDLE, InstantiateServices::hosting_library())->name(), "QM Duo Synth");
  // Without a role the host names the first class it could load.
  std::vector<std::string> logs;
  InstantiateServices any = InstantiateServices::hosting_library();
  // Replaces the VST3 loader with one that passes only the path and no wanted role; the other
  // services stay those of the hosting library.
  any.loaders.vst3 = [](const std::string& p) -> std::unique_ptr<plughost::Plugin> {
    return std::make_unique<plughost::VST3Plugin>(p);
  };
  auto multi = instantiate_plugin(std::string(QM_TEST_MULTI_BUNDLE) + "/", any,
                                  [&](const std::string& m) { logs.push_back(m); });
  EXPECT_EQ(multi->name(), "QM Test Synth");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "bundle holds 2 plugins ['QM Test Synth', 'QM Test FX']; loading QM Test Synth");

  // An Audio Unit that could not be scanned, with its VST3 twin installed.
  const fs::path root = fs::temp_directory_path() / ("qm_live_au_" + std::to_string(::getpid()));
  // Empty folders are enough, because both loaders are replaced below and never open them. The
  // process id in the root's name keeps parallel runs apart.
  fs::create_directories(root / "Components" / "Synth.component");
  fs::create_directories(root / "VST3" / "Synth.vst3");
  InstantiateServices s = InstantiateServices::hosting_library();
  std::string loaded;
  s.loaders.audio_unit = [](const std::string&) -> std::unique_ptr<plughost::Plugin> {
    throw plughost::PluginLoadError("unsupported plugin format or scan failure");
  };
  s.loaders.vst3 = [&](const std::string& p) -> std::unique_ptr<plughost::Plugin> {
    // Records the path the fallback chose, then returns a real test plug-in, since the empty twin
    // folder could not be loaded.
    loaded = p;
    return std::make_unique<plughost::VST3Plugin>(QM_TEST_SYNTH_BUNDLE);
  };
  logs.clear();
  auto twin = instantiate_plugin((root / "Components" / "Synth.component").string(), s,
                                 [&](const std::string& m) { logs.push_back(m); });
  // The twin is found by layout: the VST3 folder beside Components, with the same stem and the
  // extension changed to .vst3.
  EXPECT_EQ(loaded, (root / "VST3" / "Synth.vst3").string());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "AU could not be scanned; falling back to VST3 " + loaded);
  // The twin failing too reports the first failure.
  s.loaders.vst3 = [](const std::string&) -> std::unique_ptr<plughost::Plugin> {
    throw plughost::PluginLoadError("twin broken");
  };
  logs.clear();
  try {
    instantiate_plugin((root / "Components" / "Synth.component").string(), s,
                       [&](const std::string& m) { logs.push_back(m); });
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The caller gets the Audio Unit's own error, the one about the plug-in that was asked for.
    // The twin's error goes to the log.
    EXPECT_STREQ(e.what(), "unsupported plugin format or scan failure");
  }
  EXPECT_EQ(logs.back(), "VST3 fallback failed: twin broken");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::sampling
