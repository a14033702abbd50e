// Regions from voices: limit runs, element and part offsets, normalisation
// against the extracted WAVs.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_extract.hpp"
#include "formats/x7l/x7l_regions.hpp"
#include "formats/x7l/x7l_voices.hpp"
#include "x7l_builder.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;
using Runs = std::vector<x7l::Run>;

// limit_runs starts from one low..high run and narrows it by the limits. A limit with low <= high
// is a plain intersection, while an inverted one wraps round and keeps both ends, so {100, 20}
// over 0..127 leaves 0..20 and 100..127.
TEST(X7lRegions, LimitRuns) {
  struct Case {
    std::int64_t low, high;
    Runs limits, result;
  };
  // An inverted starting range does not wrap: {64, 63} and {50, 40} are empty whatever the limits.
  // Wrapped ends that touch, as with {61, 60}, must come back as one run. The swapped pairs of
  // limits show that their order has no effect and that runs come out ascending.
  const Case cases[] = {
      {0, 127, {}, {{0, 127}}},
      {64, 63, {}, {}},
      {36, 96, {{48, 72}, {60, 84}}, {{60, 72}}},
      {36, 96, {{60, 84}, {48, 72}}, {{60, 72}}},
      {36, 96, {{100, 110}}, {}},
      {0, 127, {{60, 60}}, {{60, 60}}},
      {0, 127, {{100, 20}}, {{0, 20}, {100, 127}}},
      {30, 110, {{100, 20}}, {{100, 110}}},
      {40, 60, {{61, 39}}, {}},
      {0, 127, {{61, 60}}, {{0, 127}}},
      {0, 127, {{100, 20}, {10, 110}}, {{10, 20}, {100, 110}}},
      {0, 127, {{10, 110}, {100, 20}}, {{10, 20}, {100, 110}}},
      {50, 40, {{100, 20}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(x7l::limit_runs(c.low, c.high, c.limits), c.result) << c.low << ".." << c.high;
}

class X7lRegionFiles : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the directory has to stand before the path
  // that is built from it.
  ScratchDir dir{"x7l-regions"};
  x7ltest::Library lib = x7ltest::sample_library();
  std::string path = (dir / "lib.X7L").string();
  void SetUp() override { x7ltest::write_library(path, lib); }
  // The extraction records of waveform `w` (its voices with their files).
  Json voices_of(std::size_t w, Json* waveform = nullptr) {
    x7l::X7LFile f(path);
    if (waveform) *waveform = f.waveforms[w];
    return x7l::extract_waveform_samples(f, f.waveforms[w], (dir / "out").string());
  }
};

TEST_F(X7lRegionFiles, WithoutElementOneRegionPerVoice) {
  Json wave;
  const auto voices = voices_of(0, &wave);
  const auto regions = x7l::build_waveform_regions(wave, voices);
  ASSERT_EQ(regions.size(), 2u);
  const auto& r = regions[0];
  // The name is put together from the waveform name, its id as eight hex digits, the root note and
  // the ranges. Key 48 is written C2, so key 60 would be C3.
  EXPECT_EQ(r["name"], "Grand Piano_00010001_0001_C2_k0-59_v1-127");
  EXPECT_EQ(r["sample"], voices[0]["path"]);
  EXPECT_EQ(r["originalSampleReference"], voices[0]["file_name"]);
  EXPECT_EQ(r["lokey"], 0);
  EXPECT_EQ(r["hikey"], 59);
  EXPECT_EQ(r["pitch_keycenter"], 48);
  EXPECT_EQ(r["lovel"], 1);
  EXPECT_EQ(r["volume"], 0.0);
  EXPECT_EQ(r["loop_mode"], "loop_forward");
  EXPECT_EQ(r["loop_start"], 100);
  // The loop end is inclusive: 399 is the last frame of a sample of 400 frames.
  EXPECT_EQ(r["loop_end"], 399);
  EXPECT_EQ(r["mapping_source"], "native");
  EXPECT_EQ(r["decode_status"], "decoded");
  EXPECT_EQ(r["sample_length"], 400);
  EXPECT_EQ(r["release_trigger"], false);
  EXPECT_EQ(r["layerIndex"], 0);
  // Called without an element or part, the builder must omit these keys altogether, not store them
  // as null.
  for (const char* key :
       {"layerName", "x7l_xa_mode", "x7l_xa_mode_name", "x7l_part_index", "x7l_element_index", "low_key", "root_key"}) {
    EXPECT_FALSE(r.contains(key)) << key;
  }
  EXPECT_EQ(r["x7l_waveform_id"], 0x10001);
  EXPECT_EQ(r["x7l_keybank_indices"].dump(), "[1]");
  EXPECT_EQ(r["x7l_sample_numbers"].dump(), "[0]");
  EXPECT_EQ(r["x7l_loop_mode_name"], "Normal");
  EXPECT_EQ(regions[1]["sample_rate"], 48000);
  // The stereo pad: one region, both channels, the head's values; its raw
  // pan 0 is held on the region model's scale.
  const auto pad = x7l::build_waveform_regions(wave, voices_of(1, &wave), 3, "Pads");
  ASSERT_EQ(pad.size(), 1u);
  EXPECT_EQ(pad[0]["channels"], 2);
  EXPECT_EQ(pad[0]["x7l_keybank_indices"].dump(), "[1,2]");
  EXPECT_EQ(pad[0]["pan"], -100.0);
  EXPECT_EQ(pad[0]["loop_mode"], "loop_off");
  EXPECT_TRUE(pad[0]["loop_start"].is_null());
  EXPECT_EQ(pad[0]["layerName"], "Pads");
  EXPECT_EQ(pad[0]["layerIndex"], 3);
}

// The limits of voice, element and part are intersected, and their offsets are combined. The
// values are set by hand at the extremes, so that wrapping ranges and the ends of the scales show
// up.
TEST_F(X7lRegionFiles, ElementAndPartLimitsAndOffsets) {
  Json wave;
  const auto voices = voices_of(0, &wave);
  Json voice = voices[1];  // keys 60..127
  voice["keybanks"][0]["velocity_low"] = 1;
  voice["keybanks"][0]["level"] = 0;
  voice["keybanks"][0]["pan"] = 127;
  // Cancels the element's -1.5625 below. Both are exact in binary (25/16), so the sum can be
  // compared with 0.0 without a tolerance.
  voice["keybanks"][0]["fine_tune_cents"] = 1.5625;
  // Both ranges are inverted: keys 100..70 keep up to 70 and from 100, velocities 90..40 keep up
  // to 40 and from 90.
  Json element = {{"note_low", 100},
                  {"note_high", 70},
                  {"velocity_low", 90},
                  {"velocity_high", 40},
                  {"level", 0},
                  {"pan", 127},
                  {"coarse_tune_semitones", -12},
                  {"fine_tune_cents", -1.5625},
                  {"xa_mode", 2},
                  {"xa_mode_name", "Key Off"},
                  {"element_index", 2}};
  Json part = {{"note_low", 0}, {"note_high", 127}, {"velocity_low", 1}, {"velocity_high", 127}, {"part_index", 4}};
  const auto regions = x7l::voice_regions(voice, wave, {element, part, 1, "Part 4"});
  ASSERT_EQ(regions.size(), 4u);
  // Two key runs times two velocity runs make four regions, with the keys as the outer loop. Keys
  // 60..127 become 60..70 and 100..127, and velocities become 1..40 and 90..127.
  const std::vector<std::array<int, 4>> rects = {
      {60, 70, 1, 40}, {60, 70, 90, 127}, {100, 127, 1, 40}, {100, 127, 90, 127}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(regions[i]["lokey"], rects[i][0]);
    EXPECT_EQ(regions[i]["hikey"], rects[i][1]);
    EXPECT_EQ(regions[i]["lovel"], rects[i][2]);
    EXPECT_EQ(regions[i]["hivel"], rects[i][3]);
  }
  const auto& r = regions[0];
  // The two zero levels add up, and the sum is not cut off at the floor of a single one.
  EXPECT_EQ(r["volume"], -192.0);
  // Keybank and element pan are both at 127, yet the result stays at 100, the end of the region
  // scale.
  EXPECT_EQ(r["pan"], 100.0);
  EXPECT_EQ(r["coarse_tune"], -12);
  EXPECT_EQ(r["fine_tune"], 0.0);
  EXPECT_EQ(r["release_trigger"], true);
  EXPECT_EQ(r["x7l_part_index"], 4);
  EXPECT_EQ(r["x7l_element_index"], 2);
  EXPECT_EQ(r["x7l_xa_mode_name"], "Key Off");
  // Key order is part of the result, so the position of the part index is compared with that of
  // the element index.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("x7l_part_index"), at("x7l_element_index"));
  // Limits that leave nothing give no region; XA Normal is no release.
  element["note_low"] = 20;
  element["note_high"] = 40;
  EXPECT_TRUE(x7l::voice_regions(voice, wave, {element}).empty());
  element["note_low"] = 0;
  element["note_high"] = 127;
  element["velocity_low"] = 1;
  element["velocity_high"] = 127;
  element["xa_mode"] = 0;
  EXPECT_EQ(x7l::voice_regions(voice, wave, {element})[0]["release_trigger"], false);
  // A voice whose key range is inverted yields nothing at all.
  voice["keybanks"][0]["key_low"] = 72;
  voice["keybanks"][0]["key_high"] = 60;
  EXPECT_TRUE(x7l::build_waveform_regions(wave, Json::array({voice})).empty());
}

// With no extracted file to refer to, the region is still built and marked as missing, and its
// names come from the waveform.
TEST_F(X7lRegionFiles, VoiceWithoutFile) {
  Json wave;
  Json voice = voices_of(0, &wave)[0];
  voice.erase("file_name");
  voice.erase("path");
  // The dot tells the two names apart: the region name drops what follows it, while the sample
  // reference keeps the full text.
  wave["name"] = "Piano.v2";
  voice["keybanks"][0]["loop_end"] = 100;  // not after its start
  const auto r = x7l::build_waveform_regions(wave, Json::array({voice}))[0];
  EXPECT_EQ(r["name"], "Piano");
  EXPECT_EQ(r["originalSampleReference"], "Piano.v2");
  EXPECT_EQ(r["resolution_status"], "missing");
  EXPECT_EQ(r["loop_mode"], "loop_off");
  EXPECT_TRUE(r["absolute_path"].is_null());
}
