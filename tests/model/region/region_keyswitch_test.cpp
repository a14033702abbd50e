// The key switches of a region record as writers name them, and the warnings
// of a writer whose format keeps none, or no amp envelope, or one preset, or
// copies sources of more than two channels as they are.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <functional>
#include <string>
#include <span>
#include <vector>

#include "model/amp_envelope.hpp"
#include "model/midi_range.hpp"
#include "model/kit_drums.hpp"
#include "model/merged_presets.hpp"
#include "model/region_schema.hpp"
#include "model/wide_sources.hpp"

namespace qm::model {
namespace {

TEST(RegionKeySwitch, LabelNamesEverySwitchInFieldOrder) {
  struct Case {
    Json region;
    std::string label;
  };
  const Case cases[] = {
      {Json::object(), ""},
      // Note 0 is a key switch; null, an empty text and other kinds are none.
      {{{"sw_last", 0}}, "sw_last=0"},
      {{{"sw_last", nullptr}, {"sw_down", " "}, {"sw_up", false}, {"sw_previous", Json::array()}}, ""},
      // In field order, whatever order the record holds them in; texts
      // stripped, as an SFZ document's note names come.
      {{{"sw_default", " c1 "}, {"sw_last", "24"}, {"sw_hikey", 29}, {"sw_lokey", 24.0}},
       "sw_lokey=24.0 sw_hikey=29 sw_last=24 sw_default=c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyswitch_label(c.region), c.label) << c.region.dump();
}

TEST(RegionKeySwitch, LossWarningNamesArticulationsAndAFewSamplesOfEach) {
  Json regions = Json::array({{{"sample", "Piano/plain.wav"}}});
  for (int i = 0; i < 5; ++i) regions.push_back({{"sample", "Tine/t" + std::to_string(i) + ".wav"}, {"sw_last", 24}});
  regions.push_back({{"absolute_path", "/lib/Bark/b0.wav"}, {"sw_last", "c#1"}});
  EXPECT_EQ(keyswitch_loss_warning("SoundFont 2", regions),
            "SoundFont 2 stores no key switches: 6 region(s) of 2 articulation(s) now sound together (sw_last=24: "
            "t0.wav, t1.wav, t2.wav and 2 more; sw_last=c#1: b0.wav).");
  EXPECT_EQ(keyswitch_loss_warning("GIG", Json::array({{{"sample", "a.wav"}}})), std::nullopt);
  EXPECT_EQ(keyswitch_loss_warning("GIG", Json::object()), std::nullopt);
}

TEST(RegionAmpEnvelope, OnlyAStageGivenAsANumberCounts) {
  EXPECT_FALSE(has_amp_envelope(Json::object()));
  EXPECT_FALSE(has_amp_envelope({{"ampeg_decay", nullptr}, {"ampeg_sustain", "loud"}, {"ampeg_release", true}}));
  EXPECT_TRUE(has_amp_envelope({{"ampeg_release", 0}}));
  EXPECT_TRUE(has_amp_envelope({{"ampeg_sustain", "79.43"}}));
  const Json regions = Json::array({{{"ampeg_decay", 4.0}}, Json::object(), {{"ampeg_attack", 0.0}}});
  EXPECT_EQ(amp_envelope_loss_warning("KMP", regions),
            "KMP stores no amp envelope: 2 region(s) were written without theirs (ampeg_delay, ampeg_attack, "
            "ampeg_hold, ampeg_decay, ampeg_sustain, ampeg_release); they play with the player's own.");
  EXPECT_EQ(amp_envelope_loss_warning("KMP", Json::array({Json::object()})), std::nullopt);
  // A hold alone is an envelope too; a hold of none is not.
  EXPECT_TRUE(has_amp_envelope({{"ampeg_hold", 2.0}}));
  EXPECT_FALSE(has_amp_envelope({{"ampeg_hold", 0.0}, {"ampeg_delay", "x"}}));
}

// Each part of a sound past the four-stage envelope a writer does not hold
// is named once, with the count of the regions that set it; a part the
// writer holds, or that no region sets, is not.
TEST(RegionAmpEnvelope, VoicePartsAWriterDoesNotHoldAreNamedWithTheirCount) {
  const Json regions = Json::array({
      {{"ampeg_delay", 0.5}, {"ampeg_hold", 2}},
      {{"ampeg_hold", "8.7"}, {"pitcheg_depth", 200}, {"pitcheg_attack", 0.1}},
      {{"pitcheg_depth", 0}, {"pitcheg_decay", 1.0}},  // no depth: no bend heard
      {{"cutoff", 2000.0}},
      {{"resonance", 6.0}, {"reverb_send", 30.0}},
      {{"chorus_send", 0.0}, {"ampeg_delay", 0.0}},  // none of either
  });
  const std::vector<std::string> none = voice_loss_warnings("GIG", regions, {});
  ASSERT_EQ(none.size(), 4u);
  EXPECT_EQ(none[0], "GIG stores no amp envelope delay or hold: 2 region(s) were written without theirs (ampeg_delay, "
                     "ampeg_hold); they start at once and fall from their peak without a hold.");
  EXPECT_EQ(none[1],
            "GIG stores no pitch envelope: 1 region(s) were written without theirs (pitcheg_delay, pitcheg_attack, "
            "pitcheg_hold, pitcheg_decay, pitcheg_sustain, pitcheg_release, pitcheg_depth); they play at a steady "
            "pitch.");
  EXPECT_EQ(none[2],
            "GIG stores no filter: 2 region(s) were written without theirs (cutoff, resonance); they play unfiltered.");
  EXPECT_EQ(none[3],
            "GIG stores no effect sends: 1 region(s) were written without theirs (reverb_send, chorus_send); they "
            "play dry.");
  const struct {
    VoiceHolds holds;
    std::size_t lines;
  } cases[] = {{{true, false, false, false}, 3}, {{true, true, false, false}, 2}, {{true, true, true, true}, 0}};
  for (const auto& c : cases) EXPECT_EQ(voice_loss_warnings("X", regions, c.holds).size(), c.lines);
  std::vector<const Json*> where;
  for (const Json& r : regions) where.push_back(&r);
  EXPECT_EQ(voice_loss_warnings("GIG", std::span<const Json* const>(where), {}), none);
  EXPECT_TRUE(voice_loss_warnings("GIG", Json::array({Json::object()}), {}).empty());
}

// A writer that holds a voice's regions in several lists hands the warnings
// the records where they lie: each warning says what it says over the same
// records in one list, in the order they are handed (the first articulation
// and the first presets named are the first met).
TEST(RegionVoiceWarnings, RecordsWhereTheyLieReadAsOneList) {
  Json low = Json::array(), high = Json::array();
  // More records than one helper's share, so that their order is the helpers'.
  for (int i = 0; i < 1500; ++i) {
    Json region = {{"sample", "s" + std::to_string(i) + ".wav"}};
    if (i % 7 == 0) region["sw_last"] = 24 + i % 3;
    if (i % 5 == 0) region["ampeg_release"] = 0.5;
    if (i % 11 == 0) {
      region["sf2PresetIndex"] = i % 4;
      region["sf2PresetBank"] = 0;
      region["sf2PresetProgram"] = i % 4;
      region["sf2PresetName"] = "Preset " + std::to_string(i % 4);
    }
    (i % 3 == 0 ? high : low).push_back(std::move(region));
  }
  // The high list's records first, then the low one's.
  Json joined = Json::array();
  std::vector<const Json*> where;
  for (const Json* list : {&high, &low})
    for (const Json& region : *list) {
      joined.push_back(region);
      where.push_back(&region);
    }
  struct Case {
    const char* warning;
    std::function<std::optional<std::string>(const Json&)> of_list;
    std::function<std::optional<std::string>(std::span<const Json* const>)> of_records;
  };
  const Case cases[] = {
      {"key switches", [](const Json& r) { return keyswitch_loss_warning("X", r); },
       [](std::span<const Json* const> r) { return keyswitch_loss_warning("X", r); }},
      {"amp envelope", [](const Json& r) { return amp_envelope_loss_warning("X", r); },
       [](std::span<const Json* const> r) { return amp_envelope_loss_warning("X", r); }},
      {"merged presets", [](const Json& r) { return merged_presets_warning("X", r); },
       [](std::span<const Json* const> r) { return merged_presets_warning("X", r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const std::optional<std::string> said = c.of_list(joined);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(c.of_records(where), said);
    EXPECT_EQ(c.of_records({}), std::nullopt);
  }
  // The first articulation and preset named are those of the high list.
  EXPECT_NE(keyswitch_loss_warning("X", where)->find("(sw_last=24: s0.wav, s21.wav, s42.wav and"), std::string::npos)
      << *keyswitch_loss_warning("X", where);
  EXPECT_NE(merged_presets_warning("X", where)->find("('Preset 0', 'Preset 1', 'Preset 2' and 1 more)"),
            std::string::npos)
      << *merged_presets_warning("X", where);
}

// A short file of `channels` channels at `path`.
void write_wave(const std::string& path, int channels) {
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<short> silence(static_cast<std::size_t>(channels) * 100, 0);
  sf_writef_short(f, silence.data(), 100);
  sf_close(f);
}

// Sources of more than two channels are counted a file once, whether the
// records come as one list, where they lie, or as a kit's layers.
TEST(RegionVoiceWarnings, WideSourcesAreCountedAFileOnceWhereverTheRecordsLie) {
  const std::string wide = ::testing::TempDir() + "region-wide-sources-4ch.wav";
  const std::string pair = ::testing::TempDir() + "region-wide-sources-2ch.wav";
  write_wave(wide, 4);
  write_wave(pair, 2);
  Json first = Json::array(), second = Json::array();
  for (int i = 0; i < 6; ++i)
    (i % 2 == 0 ? first : second).push_back(Json{{"absolute_path", i % 3 == 0 ? wide : pair}});
  second.push_back(Json{{"absolute_path", ::testing::TempDir() + "region-wide-sources-missing.wav"}});
  Json joined = first;
  std::vector<const Json*> where;
  for (const Json& r : first) where.push_back(&r);
  for (const Json& r : second) {
    joined.push_back(r);
    where.push_back(&r);
  }
  const std::optional<std::string> said = wide_sources_warning("X", joined);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("1 source(s) of more than two channels", 0), 0u) << *said;
  EXPECT_EQ(wide_sources_warning("X", where), said);
  EXPECT_EQ(wide_sources_warning("X", std::span<const Json* const>{}), std::nullopt);
  const Json layers = Json::array({Json{{"regions", first}}, Json{{"regions", second}}, Json{{"name", "empty"}}});
  const std::vector<std::string> kit = kit_loss_warnings("A kit", layers, {true, true, true});
  ASSERT_EQ(kit.size(), 1u);
  EXPECT_EQ(kit[0], *wide_sources_warning("A kit", joined));
  std::remove(wide.c_str());
  std::remove(pair.c_str());
}

// A key or velocity past 0-127 is counted by its field, fitted to the
// nearest, and named once for all the regions.
TEST(RegionMidiRange, FieldsPastMidiAreCountedFittedAndNamed) {
  const Json regions = Json::array({{{"pitch_keycenter", 200}, {"hivel", 500}},
                                    {{"pitch_keycenter", -171}, {"lokey", 0}, {"hikey", 127}},
                                    {{"lovel", "x"}, {"hivel", 127}}});
  const MidiRangeCounts moved = outside_midi_range(regions);
  EXPECT_EQ(moved, (MidiRangeCounts{{"pitch_keycenter", 2}, {"hivel", 1}}));
  EXPECT_EQ(midi_range_warning("GIG", moved),
            "GIG holds keys and velocities 0-127: pitch_keycenter of 2 region(s) and hivel of 1 region(s) were "
            "written at the nearest value it holds.");
  EXPECT_EQ(midi_range_warning("GIG", {}), std::nullopt);
  const struct {
    double value;
    std::int64_t fitted;
  } cases[] = {{200, 127}, {-171, 0}, {60.4, 60}, {127.6, 127}, {-0.4, 0}};
  for (const auto& c : cases) EXPECT_EQ(fit_to_midi_range(c.value), c.fitted) << c.value;
}

}  // namespace
}  // namespace qm::model
