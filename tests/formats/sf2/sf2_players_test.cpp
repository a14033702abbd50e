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
      "Dump Test (Preset: 1, Bank: 0, Preset bag: 0)",
      "Instrument: Keys R1",
  };
  for (const auto& line : expected) EXPECT_THAT(r.out, HasSubstr(line));
}

}  // namespace
}  // namespace qm::formats::sf2
