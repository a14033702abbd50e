// Traits of banks made by other editors, in banks our tests assemble: stereo
// links that point at nothing sensible, presets that layer a hard-left and a
// hard-right sample on one range, and compressed samples.
#include <gmock/gmock.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/numeric.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "sf2_bank_builder.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Appends `frames` of a sine of `amplitude` at `hz` and the 46 zero frames
// that follow a sample's data in a bank; returns where the tone starts.
std::uint32_t add_tone(BankBuilder& b, double amplitude, double hz, int frames) {
  const auto start = static_cast<std::uint32_t>(b.smpl.size());
  for (int i = 0; i < frames; ++i)
    b.smpl.push_back(static_cast<std::int16_t>(amplitude * std::sin(i * 2 * M_PI * hz / 44100)));
  b.smpl.resize(b.smpl.size() + 46, 0);
  return start;
}

class Sf2ThirdParty : public Sf2Test {
 protected:
  std::optional<Json> read_bytes(const std::string& bytes, const std::string& name = "t.sf2") {
    std::ofstream(path(name), std::ios::binary) << bytes;
    StdoutCapture capture;
    auto result = read_sf2(path(name), path("out"));
    log_ = capture.take();
    return result;
  }
  // The bank our writer made, read again as the import reads it.
  std::optional<Json> read_back(const fs::path& bank) { return read_bytes(slurp(bank), "again.sf2"); }
  // Frames of a WAV as 16-bit integers, interleaved, and its channel count.
  static std::vector<int> frames_of(const fs::path& wav, int& channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << wav;
    if (!f) return {};
    channels = info.channels;
    std::vector<short> data(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, data.data(), info.frames);
    sf_close(f);
    return {data.begin(), data.end()};
  }
  // Left and right RMS of [from, to) seconds of the notes rendered by
  // fluidsynth (no reverb or chorus, which would mix the channels).
  std::pair<double, double> render_rms(const fs::path& bank, const std::string& name, double from, double to) {
    const fs::path mid = midi_file(path(name + ".mid"), {{60, 0.6, 0.2}}), wav = path(name + ".wav");
    const auto r = run_tool({"fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-F", wav.string(), "-r", "44100", "-g",
                             "1.0", bank.string(), mid.string()},
                            dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (!f) return {0, 0};
    EXPECT_EQ(info.channels, 2);
    std::vector<double> data(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(f, data.data(), info.frames);
    sf_close(f);
    double sum[2] = {0, 0};
    const auto first = static_cast<std::size_t>(from * 44100), last = static_cast<std::size_t>(to * 44100);
    for (std::size_t i = first; i < last && i * 2 + 1 < data.size(); ++i)
      for (int c = 0; c < 2; ++c) sum[c] += data[i * 2 + c] * data[i * 2 + c];
    return {std::sqrt(sum[0] / (last - first)), std::sqrt(sum[1] / (last - first))};
  }
  std::string log_;
};

// Sample points: header k holds the values k*1000 + i, so every extracted
// frame tells which header it came from.
void fill(BankBuilder& b, const std::vector<int>& lengths) {
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    for (int i = 0; i < lengths[k]; ++i) b.smpl.push_back(static_cast<std::int16_t>(k * 1000 + i % 500));
    b.smpl.resize(b.smpl.size() + 46, 0);
    RawSample s{"s" + std::to_string(k), at, at + static_cast<std::uint32_t>(lengths[k]), at + 10,
                at + static_cast<std::uint32_t>(lengths[k]) - 10};
    b.samples.push_back(s);
    at += static_cast<std::uint32_t>(lengths[k]) + 46;
  }
}

TEST_F(Sf2ThirdParty, OnlyMutualLinksOfOneRateAndLengthMakeStereoPairs) {
  // Header 0 is a short unrelated sample, as the first sample of a GM bank;
  // headers 1 and 2 are a left and a right sample on one key range, hard
  // panned by their zones, looped.
  struct Case {
    const char* what;
    int left_link, right_link;
    std::uint32_t right_rate;
    int right_length;
    bool paired;
  };
  const std::vector<Case> cases = {
      {"mutual links", 2, 1, 44100, 400, true},
      {"lengths within the format's gap", 2, 1, 44100, 430, true},
      {"both links 0, as in real GM banks", 0, 0, 44100, 400, false},
      {"left links right, right links elsewhere", 2, 0, 44100, 400, false},
      {"rates differ", 2, 1, 22050, 400, false},
      {"lengths differ", 2, 1, 44100, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BankBuilder b;
    fill(b, {120, 400, c.right_length});
    b.samples[1].name = "Guitar_L";
    b.samples[1].type = 4;
    b.samples[1].link = static_cast<std::uint16_t>(c.left_link);
    b.samples[2].name = "Guitar_R";
    b.samples[2].type = 2;
    b.samples[2].link = static_cast<std::uint16_t>(c.right_link);
    b.samples[2].rate = c.right_rate;
    b.instruments = {{"Guitar", {{{17, -500}, {54, 1}, {53, 1}}, {{17, 500}, {54, 1}, {53, 2}}}}};
    b.presets = {{"Guitar", 24, 0, {{{41, 0}}}}};
    const auto r = read_bytes(b.bytes());
    ASSERT_TRUE(r) << log_;
    const Json& regions = (*r)["regions"];
    const Json& warnings = (*r)["import_report"]["warnings"];
    if (c.paired) {
      ASSERT_EQ(regions.size(), 1u) << log_;
      EXPECT_EQ(regions[0]["channels"], 2);
      EXPECT_EQ(regions[0]["pan"], 0.0);
      EXPECT_EQ(regions[0]["sample"], "Samples/Guitar.wav");
      EXPECT_EQ(warnings, Json::array());
      int channels = 0;
      const auto data = frames_of(regions[0]["absolute_path"].get<std::string>(), channels);
      ASSERT_EQ(channels, 2);
      ASSERT_EQ(data.size(), 2u * std::min(400, c.right_length));
      EXPECT_EQ(data[0], 1000);
      EXPECT_EQ(data[1], 2000);
      continue;
    }
    // Each half is a full-length mono zone of its own sample, panned by its
    // zone, its loop kept; no frame of header 0 appears.
    ASSERT_EQ(regions.size(), 2u) << log_;
    std::map<std::string, Json> by_name;
    for (const auto& region : regions) by_name[region["name"].get<std::string>()] = region;
    const std::map<std::string, std::tuple<double, int, int>> expected = {{"Guitar_L", {-100.0, 1, 400}},
                                                                          {"Guitar_R", {100.0, 2, c.right_length}}};
    for (const auto& [name, want] : expected) {
      SCOPED_TRACE(name);
      const auto& [pan, header, length] = want;
      ASSERT_TRUE(by_name.count(name));
      const Json& region = by_name[name];
      EXPECT_EQ(region["channels"], 1);
      EXPECT_EQ(region["pan"], pan);
      EXPECT_EQ(region["loop_mode"], "loop_forward");
      EXPECT_EQ(region["loop_start"], 10);
      EXPECT_EQ(region["loop_end"], length - 10);
      int channels = 0;
      const auto data = frames_of(region["absolute_path"].get<std::string>(), channels);
      EXPECT_EQ(channels, 1);
      ASSERT_EQ(data.size(), static_cast<std::size_t>(length));
      for (int i = 0; i < length; ++i) ASSERT_EQ(data[i], header * 1000 + i % 500) << i;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "2 stereo sample(s) without a matching partner (the link is not mutual, or the rate or "
                           "length differs) imported as panned mono zones: 'Guitar_L', 'Guitar_R'");
    EXPECT_THAT(log_, HasSubstr("[SF2] 2 stereo sample(s) without a matching partner"));
  }
}

TEST_F(Sf2ThirdParty, TheWarningNamesTheFirstUnpairedSamplesAndCountsTheRest) {
  BankBuilder b;
  fill(b, std::vector<int>(8, 100));
  RawInstrument inst{"Pads", {}};
  for (std::size_t k = 0; k < 8; ++k) {
    b.samples[k].type = k % 2 ? 2 : 4;  // every link is 0
    inst.bags.push_back({{53, static_cast<int>(k)}});
  }
  b.instruments = {inst};
  b.presets = {{"Pads", 0, 0, {{{41, 0}}}}};
  const auto r = read_bytes(b.bytes());
  ASSERT_TRUE(r) << log_;
  EXPECT_EQ((*r)["regions"].size(), 8u);
  EXPECT_EQ((*r)["import_report"]["warnings"],
            Json::array({"8 stereo sample(s) without a matching partner (the link is not mutual, or the rate or "
                         "length differs) imported as panned mono zones: 's0', 's1', 's2', 's3', 's4' and 3 more"}));
}

TEST_F(Sf2ThirdParty, APanTwinPresetKeepsBothChannelsThroughImportAndExport) {
  // One preset layers a hard-left and a hard-right mono sample on the same
  // keys, as many presets of General MIDI banks do.
  BankBuilder b;
  const int frames = 44100;
  (void)add_tone(b, 16000, 440, frames);
  const std::uint32_t second = add_tone(b, 6000, 660, frames);
  b.samples = {{"Twin L", 0, frames, 0, 0, 44100, 60}, {"Twin R", second, second + frames, second, second, 44100, 60}};
  b.instruments = {{"Twin", {{{43, 0 | 127 << 8}, {17, -500}, {53, 0}}, {{43, 0 | 127 << 8}, {17, 500}, {53, 1}}}}};
  b.presets = {{"Twin", 0, 0, {{{41, 0}}}}};  // where the renders play
  const fs::path source = path("source.sf2");
  std::ofstream(source, std::ios::binary) << b.bytes();
  StdoutCapture capture;
  const auto imported = read_sf2(source, path("out"));
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["regions"].size(), 2u);
  const fs::path exported = path("exported.sf2");
  ASSERT_TRUE(write_sf2(exported, (*imported)["regions"])) << get_last_sf2_write_error();
  log_ = capture.take();
  EXPECT_THAT(log_, Not(HasSubstr("duplicate zone")));
  EXPECT_EQ(Bank(exported).sample_bags().size(), 2u);  // both zones

  const auto [src_left, src_right] = render_rms(source, "source", 0.1, 0.5);
  const auto [out_left, out_right] = render_rms(exported, "exported", 0.1, 0.5);
  ASSERT_GT(src_left, 0.01);
  ASSERT_GT(src_right, 0.005);
  EXPECT_NEAR(20 * std::log10(out_left / src_left), 0.0, 1.0);
  EXPECT_NEAR(20 * std::log10(out_right / src_right), 0.0, 1.0);
}

// A linked pair is one stereo sample only where its zones pan it hard apart
// (the string layers of some General MIDI banks pan the left sample right
// and the right sample left); a pair panned alike or off-centre plays as two
// mono zones, each with its pan, and the import report says how many.
TEST_F(Sf2ThirdParty, StereoPairsMergeOnlyWhenPannedHardApart) {
  struct Case {
    const char* what;
    int left_pan, right_pan;
    bool stereo;
    bool swapped;         // the file's left channel holds the right sample
    double pan_l, pan_r;  // the regions' pans when kept apart
  };
  const std::vector<Case> cases = {
      {"left left, right right", -500, 500, true, false, 0, 0},
      {"left right, right left", 500, -500, true, true, 0, 0},
      {"both centred", 0, 0, false, false, 0, 0},
      {"offset", -250, 750, false, false, -50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BankBuilder b;
    fill(b, {400, 400});  // header 0 holds 0..499, header 1 holds 1000..1499
    b.samples[0].type = 4, b.samples[0].link = 1;
    b.samples[1].type = 2, b.samples[1].link = 0;
    b.instruments = {{"Strings", {{{17, c.left_pan}, {53, 0}}, {{17, c.right_pan}, {53, 1}}}}};
    b.presets = {{"Strings", 48, 0, {{{41, 0}}}}};
    const auto result = read_bytes(b.bytes(), std::string("pair") + std::to_string(&c - cases.data()) + ".sf2");
    ASSERT_TRUE(result);
    const Json& regions = (*result)["regions"];
    const Json& warnings = (*result)["import_report"]["warnings"];
    if (c.stereo) {
      ASSERT_EQ(regions.size(), 1u);
      EXPECT_EQ(regions[0]["channels"], 2);
      EXPECT_EQ(regions[0]["pan"], 0.0);
      int channels = 0;
      const auto frames = frames_of(regions[0]["absolute_path"].get<std::string>(), channels);
      ASSERT_EQ(channels, 2);
      EXPECT_EQ(frames[2 * 5], c.swapped ? 1005 : 5);      // left channel
      EXPECT_EQ(frames[2 * 5 + 1], c.swapped ? 5 : 1005);  // right channel
      EXPECT_EQ(warnings, Json::array());
    } else {
      ASSERT_EQ(regions.size(), 2u);
      std::map<std::string, double> pans;
      for (const Json& r : regions) {
        EXPECT_EQ(r["channels"], 1);
        pans[r["name"].get<std::string>()] = r["pan"].get<double>();
      }
      EXPECT_EQ(pans.at("s0"), c.pan_l);
      EXPECT_EQ(pans.at("s1"), c.pan_r);
      EXPECT_EQ(
          warnings,
          Json::array({"1 stereo pair(s) not panned hard left and right imported as two panned mono zones each"}));
    }
  }
}

// The mirrored pair goes back out sounding as it came in: what played on the
// left still plays on the left.
TEST_F(Sf2ThirdParty, AMirroredPairExportsWithItsSidesWhereTheyPlayed) {
  BankBuilder b;
  const int frames = 44100;
  (void)add_tone(b, 16000, 440, frames);
  const std::uint32_t second = add_tone(b, 4000, 660, frames);
  b.samples = {{"Str L", 0, frames, 0, 0, 44100, 60, 0, 1, 4},
               {"Str R", second, second + frames, second, second, 44100, 60, 0, 0, 2}};
  b.instruments = {{"Str", {{{17, 500}, {53, 0}}, {{17, -500}, {53, 1}}}}};
  b.presets = {{"Str", 0, 0, {{{41, 0}}}}};
  const fs::path source = path("source.sf2");
  std::ofstream(source, std::ios::binary) << b.bytes();
  StdoutCapture capture;
  const auto imported = read_sf2(source, path("out"));
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)["regions"].size(), 1u);
  const fs::path exported = path("exported.sf2");
  ASSERT_TRUE(write_sf2(exported, (*imported)["regions"])) << get_last_sf2_write_error();
  capture.take();

  const auto [src_left, src_right] = render_rms(source, "source", 0.1, 0.5);
  const auto [out_left, out_right] = render_rms(exported, "exported", 0.1, 0.5);
  ASSERT_GT(src_right, 2 * src_left);  // the loud sample plays on the right
  EXPECT_NEAR(20 * std::log10(out_left / src_left), 0.0, 1.0);
  EXPECT_NEAR(20 * std::log10(out_right / src_right), 0.0, 1.0);
}

// What a region cannot hold is named per instrument: a guitar's filter
// sweeps and its modulators, a pad's vibrato. Values a zone sets to the
// format's default lose nothing and are not named.
TEST_F(Sf2ThirdParty, TheReportNamesWhatEachInstrumentLosesOnImport) {
  BankBuilder b;
  fill(b, {400});
  b.instruments = {
      {"Guitar", {{{10, 600}, {11, 60}}, {{53, 0}}}, {0, 2}},  // sweeps in the global zone, modulators on the zone
      {"Pad", {{{6, 50}, {53, 0}}}},                           // half a semitone of vibrato
      {"Plain", {{{8, 13500}, {34, -12000}, {53, 0}}}},        // defaults written out
  };
  b.presets = {{"Guitar", 25, 0, {{{41, 0}}}}, {"Pad", 89, 0, {{{41, 1}}}}, {"Plain", 1, 0, {{{41, 2}}}}};
  const auto result = read_bytes(b.bytes());
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["regions"].size(), 3u);
  const Json& report = (*result)["import_report"];
  EXPECT_EQ(
      report["not_imported"],
      Json::array(
          {Json{{"instrument", "Guitar"}, {"generators", {"modLfoToFilterFc", "modEnvToFilterFc"}}, {"modulators", 2}},
           Json{{"instrument", "Pad"}, {"generators", {"vibLfoToPitch"}}, {"modulators", 0}}}));
  EXPECT_EQ(report["warnings"],
            Json::array({"2 instrument(s) use filters, envelopes, LFOs or modulators that were not imported (listed "
                         "under not_imported): 'Guitar' (modLfoToFilterFc, modEnvToFilterFc; 2 modulator(s)), 'Pad' "
                         "(vibLfoToPitch)"}));
}

// A lead's resonant low-pass filter and the modulation envelope bending its
// pitch come in as the region's filter and pitch envelope and go back out as
// the same generators; an envelope that only sweeps a filter is still named
// as lost.
TEST_F(Sf2ThirdParty, AFilterAndAPitchBendingEnvelopeGoThroughWhole) {
  BankBuilder b;
  fill(b, {400, 400});
  b.instruments = {
      // About 5 kHz with 3 dB of resonance; +19 cents at the attack falling
      // to none over 0.127 s, a quarter second late.
      {"Lead", {{{8, 11108}, {9, 30}, {7, 19}, {25, -2400}, {28, -3576}, {29, 1000}, {53, 0}}}},
      {"Sweep", {{{11, 787}, {28, -1000}, {53, 1}}}},
  };
  b.presets = {{"Lead", 80, 0, {{{41, 0}}}}, {"Sweep", 81, 0, {{{41, 1}}}}};
  const auto result = read_bytes(b.bytes());
  ASSERT_TRUE(result);
  const Json& regions = (*result)["regions"];
  ASSERT_EQ(regions.size(), 2u);
  const auto envelope_of = [](const Json& region) {
    std::map<std::string, double> fields;
    for (auto it = region.begin(); it != region.end(); ++it)
      if (it.key().starts_with("pitcheg_") || it.key() == "cutoff" || it.key() == "resonance")
        fields[it.key()] = it->get<double>();
    return fields;
  };
  const std::map<std::string, double> lead{{"cutoff", round_to(440.0 * std::pow(2.0, (11108.0 - 6900.0) / 1200.0), 2)},
                                           {"resonance", 3.0},
                                           {"pitcheg_depth", 19.0},
                                           {"pitcheg_delay", round_to(std::pow(2.0, -2.0), 4)},
                                           {"pitcheg_decay", round_to(std::pow(2.0, -3576.0 / 1200.0), 4)},
                                           {"pitcheg_sustain", 0.0}};
  EXPECT_EQ(envelope_of(regions[0]), lead);
  EXPECT_TRUE(envelope_of(regions[1]).empty());
  EXPECT_EQ((*result)["import_report"]["not_imported"],
            Json::array({Json{
                {"instrument", "Sweep"}, {"generators", {"modEnvToFilterFc", "decayModEnv"}}, {"modulators", 0}}}));

  const fs::path exported = path("exported.sf2");
  {
    StdoutCapture quiet;
    ASSERT_TRUE(write_sf2(exported, regions)) << get_last_sf2_write_error();
  }
  const auto again = read_back(exported);
  ASSERT_TRUE(again);
  std::vector<std::map<std::string, double>> envelopes;
  for (const Json& region : (*again)["regions"]) envelopes.push_back(envelope_of(region));
  EXPECT_THAT(envelopes, ::testing::UnorderedElementsAre(lead, std::map<std::string, double>{}));
}

// A guitar's volume envelope (its delay, attack, hold and release) and its
// reverb and chorus sends come in on the region and go back out as the same
// generators: without the hold and the release a bank written back played
// louder and shorter than its source. A preset's offset on a generator its
// instrument leaves out adds to the format's default (a 1102 on the attack
// is about 2 ms, not 1.9 s), and a preset's sends count for its zones.
TEST_F(Sf2ThirdParty, TheVolumeEnvelopeAndTheEffectSendsGoThroughWhole) {
  BankBuilder b;
  fill(b, {400, 400});
  b.instruments = {{"Guitar",
                    {{{38, 1200}},  // global: a 2 s release
                     {{33, -3986}, {35, -884}, {36, 6155}, {37, 1000}, {43, 59 << 8}, {53, 0}},
                     {{35, 0}, {43, 60 | 127 << 8}, {53, 1}}}}};
  b.presets = {{"Nylon", 24, 0, {{{16, 100}}, {{15, 500}, {34, 1102}, {38, -182}, {41, 0}}}}};
  const auto result = read_bytes(b.bytes());
  ASSERT_TRUE(result) << log_;
  const Json& regions = (*result)["regions"];
  ASSERT_EQ(regions.size(), 2u);
  const auto envelope_of = [](const Json& region) {
    std::map<std::string, double> fields;
    for (auto it = region.begin(); it != region.end(); ++it)
      if (it.key().starts_with("ampeg_") || it.key().ends_with("_send")) fields[it.key()] = it->get<double>();
    return fields;
  };
  const auto seconds = [](double timecents) { return round_to(std::pow(2.0, timecents / 1200.0), 4); };
  const std::map<std::string, double> low{{"ampeg_delay", seconds(-3986)}, {"ampeg_attack", seconds(-12000 + 1102)},
                                          {"ampeg_hold", seconds(-884)},   {"ampeg_decay", seconds(6155)},
                                          {"ampeg_sustain", 0.0},          {"ampeg_release", seconds(1200 - 182)},
                                          {"reverb_send", 10.0},           {"chorus_send", 50.0}};
  const std::map<std::string, double> high{
      {"ampeg_attack", seconds(-12000 + 1102)}, {"ampeg_hold", 1.0},   {"ampeg_decay", 0.08}, {"ampeg_sustain", 100.0},
      {"ampeg_release", seconds(1200 - 182)},   {"reverb_send", 10.0}, {"chorus_send", 50.0}};
  EXPECT_EQ(envelope_of(regions[0]), low);
  EXPECT_EQ(envelope_of(regions[1]), high);
  EXPECT_EQ((*result)["import_report"]["not_imported"], Json::array());

  const fs::path exported = path("exported.sf2");
  {
    StdoutCapture quiet;
    ASSERT_TRUE(write_sf2(exported, regions)) << get_last_sf2_write_error();
  }
  const auto again = read_back(exported);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)["regions"].size(), 2u);
  // Written in timecents: each time within a timecent's step of the source.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto before = envelope_of(regions[i]), after = envelope_of((*again)["regions"][i]);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, value] : before) EXPECT_NEAR(after.at(key), value, 0.001 * value + 0.0001) << key;
  }
}

// Two velocity layers of a preset play one instrument, each with its own
// release: each becomes an instrument of its own whose zones share the
// release once, in its global zone, and the preset's reverb goes into the
// preset zones. Written into every zone, a release per zone took the
// generators of a whole General MIDI bank past the format's 16-bit index.
TEST_F(Sf2ThirdParty, VelocityLayersOfOneInstrumentKeepTheirOwnReleaseOnce) {
  BankBuilder b;
  fill(b, {400, 400, 400, 400});
  std::vector<RawGens> zones{{{38, 1200}}};  // global: a 2 s release, which the layers shorten and lengthen
  for (int k = 0; k < 4; ++k) zones.push_back({{43, (k * 32) | (k * 32 + 31) << 8}, {53, k}});
  b.instruments = {{"Piano", zones}};
  b.presets = {
      {"Piano", 0, 0, {{{16, 100}}, {{44, 63 << 8}, {38, -182}, {41, 0}}, {{44, 64 | 127 << 8}, {38, 600}, {41, 0}}}}};
  const auto result = read_bytes(b.bytes());
  ASSERT_TRUE(result) << log_;
  ASSERT_EQ((*result)["regions"].size(), 8u);
  const fs::path exported = path("layers.sf2");
  {
    StdoutCapture quiet;
    ASSERT_TRUE(write_sf2(exported, (*result)["regions"])) << get_last_sf2_write_error();
  }
  const Bank bank(exported);
  const auto records_of = [&](const std::string& id, int op) {
    std::vector<int> amounts;
    for (std::size_t at = 0; at + 4 <= bank.sub.at(id).size(); at += 4)
      if (le16(bank.sub.at(id), at) == op) amounts.push_back(les16(bank.sub.at(id), at + 2));
    return amounts;
  };
  EXPECT_EQ(bank.count("inst", 22) - 1, 2u);
  EXPECT_THAT(records_of("igen", 38), ::testing::UnorderedElementsAre(1200 - 182, 1200 + 600));
  EXPECT_TRUE(records_of("igen", 16).empty());
  EXPECT_EQ(records_of("pgen", 16), (std::vector<int>{100, 100}));
  // Read back, every zone plays as its source did.
  const auto again = read_back(exported);
  ASSERT_TRUE(again);
  std::multiset<std::tuple<int, double, double>> before, after;
  for (const Json& r : (*result)["regions"])
    before.emplace(r["lovel"].get<int>(), r["ampeg_release"].get<double>(), r["reverb_send"].get<double>());
  for (const Json& r : (*again)["regions"])
    after.emplace(r["lovel"].get<int>(), r["ampeg_release"].get<double>(), r["reverb_send"].get<double>());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qm::formats::sf2
