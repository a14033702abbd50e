// Banks read by independent players: fluidsynth loads them without a warning
// and renders notes at the expected pitch, sf2dump lists their structure.
#include <gmock/gmock.h>

#include "formats/sf2/sf2_writer.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;
using ::testing::HasSubstr;

class Sf2Players : public Sf2Test {
 protected:
  fs::path write(const Json& regions, Sf2WriteOptions options = {}) {
    const fs::path out = path("bank.sf2");
    StdoutCapture capture1;
    const bool ok = write_sf2(out, regions, options);
    const std::string log = capture1.take();
    EXPECT_TRUE(ok) << get_last_sf2_write_error() << "\n" << log;
    return out;
  }
  // Renders the notes through fluidsynth; fails the test on any warning.
  std::vector<double> render(const fs::path& bank, const std::vector<Note>& notes) {
    const fs::path mid = midi_file(path("notes.mid"), notes), wav = path("render.wav");
    const auto r = run_tool(
        {"fluidsynth", "-ni", "-q", "-F", wav.string(), "-r", "44100", "-g", "1.0", bank.string(), mid.string()}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    // fluidsynth names every channel whose default program the bank lacks
    // (drums on channel 10 of a melodic bank); any other warning is a fault.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find("No preset found on channel") == std::string::npos) ADD_FAILURE() << "fluidsynth: " << line;
    auto [mono, rate] = read_mono(wav);
    EXPECT_EQ(rate, 44100);
    return mono;
  }
};

TEST_F(Sf2Players, NotesSoundAtTheirPitchIncludingTransposedOnes) {
  // A 440 Hz tone on A4 (69) spread over 65..73, 16-bit mono; a 24-bit stereo
  // 220 Hz tone on A3 (57) over 50..60.
  const auto a4 = sox_tone(dir_, "a4.wav", 440, 1.0, 1, 16);
  const auto a3 = sox_tone(dir_, "a3.wav", 220, 1.0, 2, 24);
  const fs::path bank = write(Json::array(
      {region_for(a4, 69, {{"lokey", 65}, {"hikey", 73}}), region_for(a3, 57, {{"lokey", 50}, {"hikey", 60}})}));
  const std::vector<Note> notes = {{69, 0.5, 0.3}, {72, 0.5, 0.3}, {57, 0.5, 0.3}, {52, 0.5, 0.3}};
  const auto audio = render(bank, notes);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::size_t from = static_cast<std::size_t>((i * 0.8 + 0.1) * 44100);
    const double f = pitch_hz(audio, from, 8192, 44100);
    EXPECT_NEAR(cents(f, midi_hz(notes[i].key)), 0.0, 10.0) << "note " << notes[i].key << " sounded at " << f;
  }
}

TEST_F(Sf2Players, LoopedRegionSustainsPastItsSampleLength) {
  // 0.3 s of tone, looped over whole periods of 441 Hz (100 frames) near its end.
  const auto tone = sox_tone(dir_, "t.wav", 441, 0.3, 1, 16);
  const fs::path bank = write(
      Json::array({region_for(tone, 69, {{"loop_start", 10000}, {"loop_end", 13000}, {"loop_mode", "loop_continuous"}}),
                   region_for(tone, 71, {{"lokey", 71}, {"hikey", 71}})}));  // the same tone without a loop
  const auto audio = render(bank, {{69, 1.5, 0.5}, {71, 1.5, 0.5}});
  const std::size_t late = static_cast<std::size_t>(1.0 * 44100);  // 0.7 s after the sample ran out
  EXPECT_GT(rms(audio, late, 4410), 0.01);
  EXPECT_NEAR(cents(pitch_hz(audio, late, 8192, 44100), 441), 0.0, 10.0);
  EXPECT_LT(rms(audio, static_cast<std::size_t>(3.0 * 44100), 4410), 1e-3);  // the unlooped note has ended
}

TEST_F(Sf2Players, Sf2dumpListsPresetsInstrumentsZonesAndSamples) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const auto stereo = sox_tone(dir_, "s.wav", 220, 0.2, 2, 16);
  Sf2WriteOptions options;
  options.project_name = "Dump Test";
  const fs::path bank = write(Json::array({region_for(mono, 69,
                                                      {{"lokey", 60},
                                                       {"hikey", 72},
                                                       {"lovel", 1},
                                                       {"hivel", 90},
                                                       {"loop_start", 100},
                                                       {"loop_end", 5000},
                                                       {"loop_mode", "loop_continuous"},
                                                       {"layerName", "Keys"}}),
                                           region_for(stereo, 57, {{"layerName", "Keys"}})}),
                              options);
  const auto r = run_tool({"sf2dump", bank.string()}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected = {
      "Bank Name: Dump Test",
      "m_Keys_A4_v-90 (Depth: 16, SampleRate: 44100, Pitch: 69, Pitch Correction: 0",
      "Start: 0, End: 8820, Start Loop: 100, End Loop: 5000",
      "Start: 8866, End: 17686, Start Loop: 8866, End Loop: 8866",  // no loop: an empty one
      "Sample Type: Left Sample, Sample Link: 2",
      "Sample Type: Right Sample, Sample Link: 1",
      "Keys R1 (Instrument bag: 0)",
      "Key range=60-72, Velocity range=1-90",
      "Key range=57-57, Velocity range=None",  // every velocity: the format's default, not written
      "Dump Test (Preset: 0, Bank: 0, Preset bag: 0)",
      "Instrument: Keys R1",
  };
  for (const auto& line : expected) EXPECT_THAT(r.out, HasSubstr(line));
}

// A bank whose zones share their samples and take values from global zones
// reads the same in every independent player: fluidsynth sounds each zone at
// its own pitch and each stereo channel on its own side, sf2dump lists every
// zone and polyphone opens and rewrites it.
TEST_F(Sf2Players, SharedSamplesAndGlobalZonesPlayAsWrittenEverywhere) {
  const auto a4 = sox_tone(dir_, "a4.wav", 440, 1.0, 1, 16);
  // A stereo file: 330 Hz on the left, 495 Hz on the right.
  std::vector<double> wide;
  for (int f = 0; f < 44100; ++f) {
    wide.push_back(0.4 * std::sin(2 * M_PI * 330 * f / 44100.0));
    wide.push_back(0.4 * std::sin(2 * M_PI * 495 * f / 44100.0));
  }
  const auto stereo = write_wav(path("wide.wav"), wide, 2);
  Json regions = Json::array();
  for (int key : {57, 62, 69, 74, 81})  // one sample, five keys, each its own root
    regions.push_back(region_for(
        a4, key, {{"pitch_keycenter", 69}, {"lokey", key}, {"hikey", key}, {"volume", -3.0}, {"layerName", "Lead"}}));
  regions[4]["pitch_keycenter"] = 81;  // plays the tone an octave down
  regions.push_back(region_for(stereo, 48, {{"volume", -3.0}, {"layerName", "Lead"}}));
  const fs::path bank = write(regions);
  ASSERT_EQ(Bank(bank).sub_size.at("smpl"), 2u * ((44100 + 46) + 2 * (44100 + 46)));  // each file once

  const std::vector<Note> notes = {{57, 0.5, 0.3}, {62, 0.5, 0.3}, {69, 0.5, 0.3}, {74, 0.5, 0.3}, {81, 0.5, 0.3}};
  const auto audio = render(bank, notes);
  const std::vector<double> expected = {220.0, 440.0 * std::pow(2.0, -7 / 12.0), 440.0, 440.0 * std::pow(2.0, 5 / 12.0),
                                        440.0};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::size_t from = static_cast<std::size_t>((i * 0.8 + 0.1) * 44100);
    const double f = pitch_hz(audio, from, 8192, 44100);
    EXPECT_NEAR(cents(f, expected[i]), 0.0, 1.0) << "key " << notes[i].key << " sounded at " << f;
  }

  // The stereo zone: its left channel on the left, its right on the right.
  const fs::path mid = midi_file(path("stereo.mid"), {{48, 0.6, 0.2}}), wav = path("stereo.wav");
  const auto r = run_tool({"fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-F", wav.string(), "-r", "44100", "-g",
                           "1.0", bank.string(), mid.string()},
                          dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<double> inter(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, inter.data(), info.frames);
  sf_close(f);
  ASSERT_EQ(info.channels, 2);
  std::vector<double> side[2];
  for (std::size_t i = 0; i + 1 < inter.size(); i += 2) side[0].push_back(inter[i]), side[1].push_back(inter[i + 1]);
  EXPECT_NEAR(cents(pitch_hz(side[0], 4410, 8192, 44100), 330), 0.0, 1.0);
  EXPECT_NEAR(cents(pitch_hz(side[1], 4410, 8192, 44100), 495), 0.0, 1.0);

  const auto dump = run_tool({"sf2dump", bank.string()}, dir_);
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_THAT(dump.out, HasSubstr("Global Region"));  // the level all zones share
  EXPECT_THAT(dump.out, HasSubstr("Regions (7)"));
  for (const char* key : {"Key range=57-57", "Key range=62-62", "Key range=69-69", "Key range=74-74", "Key range=81-81",
                          "Key range=48-48"})
    EXPECT_THAT(dump.out, HasSubstr(key));

  const fs::path poly = path("poly");
  fs::create_directories(poly);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const auto converted = run_tool({"polyphone", "-1", "-i", bank.string(), "-d", poly.string(), "-o", "again"}, dir_);
  EXPECT_EQ(converted.status, 0) << converted.err;
  ASSERT_TRUE(fs::exists(poly / "again.sf2"));
  EXPECT_EQ(Bank(poly / "again.sf2").count("shdr", 46), Bank(bank).count("shdr", 46));
}

}  // namespace
}  // namespace qm::formats::sf2
