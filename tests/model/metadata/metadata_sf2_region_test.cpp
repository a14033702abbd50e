// Region decisions shared by the SoundFont 2 writer and its verification,
// and the grouping accessors every exporter uses.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <vector>

#include "common/errors.hpp"
#include "metadata_support.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {
namespace {

// Feeds hand-built JSON regions to the region helpers and compares their answers with literal
// tables. One group covers what a region sounds like: normalised keys and velocities, the audio
// span cut from a source, whether its loop counts, and which frames are repeated after it. The
// other covers grouping: round-robin position, layer index, articulation, labels, group keys and
// preset names. Most tests build their regions in memory and need no setup, and the bit-depth test
// writes small audio files to a scratch folder. Field names are tried in an order, and whether
// null or unreadable text hides a later name differs by helper.
TEST(MetadataSf2Region, Normalize) {
  struct Case {
    Json region;
    Json expected_tail;  // the seven normalised keys
  };
  auto keys = [](Json root, Json lo, Json hi, Json lv, Json hv, Json ls, Json le) {
    return Json{{"pitch_keycenter", root}, {"lokey", lo},   {"hikey", hi}, {"lovel", lv}, {"hivel", hv},
                {"loop_start", ls},        {"loop_end", le}};
  };
  // A missing low key takes the root and a missing high key takes the low key, so a lone lokey of
  // 200 is held at 127 and gives 127 to 127, not 60 to 127. Reversed pairs are swapped: 70 and 50
  // become 50 and 70. A null pitch_keycenter still hides rootKey 64, so the root is the default
  // 60. Loop points pass through unconverted, even the text "soon".
  const Case cases[] = {
      {Json::object(), keys(60, 60, 60, 0, 127, nullptr, nullptr)},
      {{{"rootKey", 64}}, keys(64, 64, 64, 0, 127, nullptr, nullptr)},
      {{{"pitch_keycenter", nullptr}, {"rootKey", 64}}, keys(60, 60, 60, 0, 127, nullptr, nullptr)},
      {{{"lokey", 70}, {"hikey", 50}}, keys(60, 50, 70, 0, 127, nullptr, nullptr)},
      {{{"loKey", "40"}}, keys(60, 40, 40, 0, 127, nullptr, nullptr)},
      {{{"lokey", 200}}, keys(60, 127, 127, 0, 127, nullptr, nullptr)},
      {{{"lovel", 100}, {"hivel", 20}}, keys(60, 60, 60, 20, 100, nullptr, nullptr)},
      {{{"loopStart", 10}, {"loopEnd", 20}}, keys(60, 60, 60, 0, 127, 10, 20)},
      {{{"loop_start", "soon"}, {"loop_end", 5}}, keys(60, 60, 60, 0, 127, "soon", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.dump());
    const Json out = sf2_normalize_region(c.region);
    // Only the presence of the caller's keys is checked here, since a value may rightly change, as
    // when lokey 70 and hikey 50 trade places.
    for (auto it = c.region.begin(); it != c.region.end(); ++it) {
      ASSERT_TRUE(out.contains(it.key()));
    }
    for (auto it = c.expected_tail.begin(); it != c.expected_tail.end(); ++it)
      EXPECT_EQ(out.at(it.key()), it.value()) << it.key();
  }
  // Existing keys keep their place; camelCase entries stay.
  const Json r = {{"hivel", 5}, {"loopStart", 10}, {"name", "x"}, {"lovel", 9}};
  const Json n = sf2_normalize_region(r);
  // Comparing the dumped text pins the key order as well as the values. The velocities 5 and 9 are
  // swapped inside their existing slots, so hivel still comes first, and the missing keys are
  // appended at the end.
  EXPECT_EQ(
      n.dump(),
      R"({"hivel":9,"loopStart":10,"name":"x","lovel":5,"pitch_keycenter":60,"lokey":60,"hikey":60,"loop_start":10,"loop_end":null})");
  // The input must come back untouched: normalising works on a copy, so a caller may go on using
  // its own region.
  EXPECT_EQ(r.dump(), R"({"hivel":5,"loopStart":10,"name":"x","lovel":9})");
}

TEST(MetadataSf2Region, AudioBounds) {
  struct Case {
    Json region;
    std::int64_t frames;
    std::int64_t start, end;
  };
  // The end field counts only when cutAfterLoopApplied reads as true; otherwise the span runs to
  // the last frame, so sampleEnd 500 still gives 1000. The start is held to 0 through frames - 1
  // (5000 becomes 999) and the end to at least start + 1 (50 with start 100 becomes 101), so a
  // span is never empty, even for 0 frames. A null sampleStart lets start 50 through, while an
  // unreadable trimStart hides it and gives 0.
  const Case cases[] = {
      {Json::object(), 1000, 0, 1000},
      {{{"sampleStart", 100}, {"sampleEnd", 500}}, 1000, 100, 1000},
      {{{"sampleStart", 100}, {"sampleEnd", 500}, {"cutAfterLoopApplied", true}}, 1000, 100, 500},
      {{{"sampleStart", 100}, {"sampleEnd", 50}, {"cutAfterLoopApplied", "yes"}}, 1000, 100, 101},
      {{{"sampleStart", 5000}}, 1000, 999, 1000},
      {{{"sampleStart", -5}}, 1000, 0, 1000},
      {{{"trimStart", "early"}, {"start", 50}}, 1000, 0, 1000},
      {{{"sampleStart", nullptr}, {"start", 50}}, 1000, 50, 1000},
      {{{"trimEnd", 700}, {"cutAfterLoopApplied", 1}}, 1000, 0, 700},
      {Json::object(), 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.dump());
    // The extra parentheses keep the commas of the template arguments and the braces from being
    // read as separate macro arguments.
    EXPECT_EQ(sf2_region_audio_bounds(c.region, c.frames), (std::pair<std::int64_t, std::int64_t>{c.start, c.end}));
  }
}

TEST(MetadataSf2Region, LoopActive) {
  const Json fwd = {{"loop_mode", "loop_forward"}, {"loop_start", 100}, {"loop_end", 900}};
  // Each call changes a fresh copy of the forward loop, so a case states only what differs from a
  // region known to be active.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = fwd;
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  struct Case {
    const char* what;
    Json region;
    // No value means the length is unknown, and then the whole-audio rule cannot apply.
    std::optional<std::int64_t> frames;
    bool active;
  };
  // A loop needs a mode, no flag that says no, and an end above its start. A loop over the whole
  // audio does not count: 0 to 1000 of 1000 frames is inactive, but 0 to 999 is active, and so is
  // 0 to 1000 when the length is unknown. Mode text is matched without regard to case but is not
  // trimmed, so " loop_off" counts as some other mode. A flag such as "maybe" has no opinion and
  // leaves the decision to the next flag.
  const Case cases[] = {
      {"forward loop", fwd, 1000, true},
      {"no mode", Json{{"loop_start", 100}, {"loop_end", 900}}, 1000, false},
      {"loop off any case", with({{"loop_mode", "LOOP_OFF"}}), 1000, false},
      {"leading blank is a mode", with({{"loop_mode", " loop_off"}}), 1000, true},
      {"other word is a mode", with({{"loop_mode", "loop_continuous"}}), 1000, true},
      {"one_shot", with({{"loop_mode", "one_shot"}}), 1000, false},
      {"flag says no", with({{"loopEnabled", "no"}}), 1000, false},
      {"first flag with an opinion decides", with({{"loopEnabled", "maybe"}, {"hasLoop", false}}), 1000, false},
      {"true flag still needs points", Json{{"loop_mode", "x"}, {"loop", true}}, 1000, false},
      {"whole audio", with({{"loop_start", 0}, {"loop_end", 1000}}), 1000, false},
      {"whole audio without frame count", with({{"loop_start", 0}, {"loop_end", 1000}}), std::nullopt, true},
      {"ends one early", with({{"loop_start", 0}, {"loop_end", 999}}), 1000, true},
      {"empty loop", with({{"loop_start", 500}, {"loop_end", 500}}), 1000, false},
      {"camelCase points", Json{{"loop_mode", "loop_forward"}, {"loopStart", 1}, {"loopEnd", 9}}, 1000, true},
      {"null hides camelCase", with({{"loop_start", nullptr}, {"loopStart", 5}}), 1000, false},
      {"end past frames with start above 0", with({{"loop_end", 5000}}), 1000, true},
      {"negative end", with({{"loop_start", -10}, {"loop_end", 0}}), std::nullopt, false},
      {"true mode text", with({{"loop_mode", true}}), 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sf2_loop_active(c.region, c.frames), c.active);
  }
}

TEST(MetadataSf2Region, ExportLoopAndGuards) {
  auto loop = [](Json s, Json e) { return Json{{"loop_mode", "loop_forward"}, {"loop_start", s}, {"loop_end", e}}; };
  // Loop points are in source frames and are judged against the exported span. In 1000 to 2000 the
  // loop 1100 to 1900 is a part of the audio; in 1100 to 1900 it covers all of it and is dropped.
  EXPECT_TRUE(sf2_export_loop_active(loop(1100, 1900), 1000, 2000));
  EXPECT_FALSE(sf2_export_loop_active(loop(1100, 1900), 1100, 1900));
  struct Case {
    Json region;
    std::int64_t start, end;
    std::int64_t guards;
  };
  // The count is what is missing from 8 frames after the loop end: a span ending at 1000 with a
  // loop end of 996 has 4 already and needs 4 more, and with 992 it needs none. A loop end past
  // the span gives 8, no more. The last case shows that the span end is what matters, not its
  // length: 2000 - 1996 leaves 4.
  const Case cases[] = {
      {loop(200, 1000), 0, 1000, 8},
      {loop(200, 996), 0, 1000, 4},
      {loop(200, 992), 0, 1000, 0},
      {loop(200, 1200), 0, 1000, 8},
      {Json{{"loop_mode", "loop_off"}, {"loop_start", 1}, {"loop_end", 5}}, 0, 1000, 0},
      {loop(1200, 1996), 1000, 2000, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(sf2_export_guard_count(c.region, c.start, c.end), c.guards) << c.region.dump();
  // An active loop held only under camelCase keys is not a normalised region.
  EXPECT_THROW(sf2_export_guard_count(Json{{"loop_mode", "loop_forward"}, {"loopStart", 1}, {"loopEnd", 50}}, 0, 100),
               KeyError);

  using V = std::vector<std::int64_t>;
  // Guards carry on the loop from the first frame past the audio: position 1000 in a loop of 796
  // frames from 200 maps to 200 + 800 % 796 = 204. The number of guards is 8 less the frames after
  // the loop end, which makes 8 - (15 - 20) = 13 in the case where the loop runs past the audio.
  EXPECT_EQ(sf2_loop_guard_indexes(true, 200, 996, 1000), (V{204, 205, 206, 207}));
  // A loop shorter than the guard run wraps as often as needed, here three frames repeated to fill
  // eight places.
  EXPECT_EQ(sf2_loop_guard_indexes(true, 0, 3, 3), (V{0, 1, 2, 0, 1, 2, 0, 1}));
  // A loop end past the span: the modulo stays non-negative.
  EXPECT_EQ(sf2_loop_guard_indexes(true, 10, 20, 15), (V{15, 16, 17, 18, 19, 10, 11, 12, 13, 14, 15, 16, 17}));
  // The result is empty when there is nothing to append: the loop is inactive, 100 frames already
  // follow its end, or it has no length and so no frame to repeat.
  EXPECT_FALSE(sf2_loop_guard_indexes(false, 0, 3, 3));
  EXPECT_FALSE(sf2_loop_guard_indexes(true, 0, 900, 1000));
  EXPECT_FALSE(sf2_loop_guard_indexes(true, 5, 5, 8));
}

// Inside qm::model the name testing finds qm::model::testing first, so this is the project's
// scratch fixture and not a GoogleTest class.
class MetadataSf2Files : public testing::ScratchDir {};

TEST_F(MetadataSf2Files, HiResSources) {
  struct Case {
    const char* name;
    int format;
    bool hi_res;
  };
  // Anything finer than 16-bit counts, floating point included, and the AIFF row shows that the
  // answer does not hang on the WAV container.
  const Case cases[] = {
      {"p16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},  {"p24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
      {"p32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, true},   {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
      {"f64.aiff", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, true}, {"p8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, false}};
  for (const auto& c : cases) {
    // For writing, libsndfile needs the rate, channel count and format filled in before sf_open;
    // the rest starts at zero.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = c.format;
    SNDFILE* f = sf_open(path(c.name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << c.name;
    const double s[4] = {0.1, 0.2, 0.3, 0.4};
    sf_writef_double(f, s, 4);
    // Closing finishes the header and flushes the samples, so it has to come before the file is
    // probed.
    sf_close(f);
    EXPECT_EQ(sf2_source_is_hi_res(path(c.name)), c.hi_res) << c.name;
  }
  // A file that is no audio, or is not there, answers false instead of throwing.
  testing::spit(path("junk.wav"), "junk");
  EXPECT_FALSE(sf2_source_is_hi_res(path("junk.wav")));
  EXPECT_FALSE(sf2_source_is_hi_res(path("missing.wav")));
}

TEST(MetadataSf2Region, DrumKit) {
  // The region's own readable value beats the second argument, so 0 wins over true. An absent
  // value or "maybe" hands the decision to that argument, and leaving it out acts as false.
  EXPECT_TRUE(sf2_region_drum_kit(Json{{"drum_kit", "yes"}}, false));
  EXPECT_TRUE(sf2_region_drum_kit(Json{{"drum_kit", "yes"}}, true));
  EXPECT_FALSE(sf2_region_drum_kit(Json{{"drum_kit", 0}}, true));
  EXPECT_TRUE(sf2_region_drum_kit(Json::object(), true));
  EXPECT_FALSE(sf2_region_drum_kit(Json{{"drum_kit", "maybe"}}));
  EXPECT_TRUE(sf2_region_drum_kit(Json{{"drum_kit", "maybe"}}, true));
}

TEST(MetadataSf2Groups, RoundRobinPosition) {
  struct Case {
    Json region;
    std::int64_t rr;
  };
  // Only the round-robin fields count: a layer or group name is a name
  // ("808 Tom", "5th Saw Wave"), whatever number or tag it carries.
  const Case cases[] = {
      {{{"roundRobinIndex", "abc"}, {"layerName", "RR3"}}, 1},
      {{{"layerName", "Sustain RR2"}}, 1},
      {{{"layerName", "rr05"}}, 1},
      {{{"groupName", "3 Soft"}}, 1},
      {{{"layerName", "808 Tom/GS"}}, 1},
      {{{"layerName", "Soft"}, {"groupName", "RR4"}, {"seq_position", 2}}, 2},
      {{{"rr", 0}}, 1},
      {{{"rr", "4"}}, 4},
      {{{"rr", 2.9}}, 2},
      {{{"roundRobin", nullptr}, {"seq_position", 3}}, 3},
      {Json::object(), 1},
      {{{"layerName", " 12 bright"}}, 1},
  };
  // Positions start at 1, so 0 and unreadable text both give 1, and 2.9 is cut to 2. A null
  // roundRobin is passed over and seq_position 3 is used.
  for (const auto& c : cases) EXPECT_EQ(sf2_region_rr(c.region), c.rr) << c.region.dump();
}

TEST(MetadataSf2Groups, HasRoundRobinAndLayerIndex) {
  struct Case {
    Json region;
    bool has;
  };
  // A round robin needs a length above 1, so a count of 1 is no rotation while 2.5 is one. Here a
  // null seq_length does hide seq_len 4, unlike the null position fields above.
  const Case cases[] = {{{{"seq_length", nullptr}, {"seq_len", 4}}, false},
                        {{{"seq_len", "4"}}, true},
                        {{{"rrCount", 1}}, false},
                        {{{"rrCount", 2}}, true},
                        {{{"seq_length", 2.5}}, true},
                        {{{"seq_length", "x"}}, false},
                        {Json::object(), false}};
  for (const auto& c : cases) EXPECT_EQ(sf2_region_has_round_robin(c.region), c.has) << c.region.dump();

  struct Idx {
    Json region;
    std::int64_t index;
  };
  // Without a layerIndex the index is the round-robin position less one, so roundRobin 3 gives 2.
  // A readable layerIndex wins, negatives are held at 0, and unreadable text gives 0 without
  // trying the round robin.
  const Idx idx[] = {{Json::object(), 0},
                     {{{"roundRobin", 3}}, 2},
                     {{{"layerIndex", "-2"}}, 0},
                     {{{"layerIndex", "1"}, {"roundRobin", 3}}, 1},
                     {{{"layerIndex", nullptr}, {"roundRobin", 3}}, 2},
                     {{{"layerIndex", "x"}}, 0}};
  for (const auto& c : idx) EXPECT_EQ(sf2_region_layer_idx(c.region), c.index) << c.region.dump();
}

TEST(MetadataSf2Groups, ArticulationAndLayerLabel) {
  struct Case {
    Json region;
    const char* articulation;
    const char* label;
  };
  // Articulation and label are worked out separately. The layer name "Note Off" means release, but
  // the name "Release" only labels a sustain region. The type is matched with its underscore, so
  // "legato up" there is not recognised. Labels collapse runs of blanks, turn a slash into an
  // underscore, and fall back to a name for the articulation when nothing usable is left.
  const Case cases[] = {
      {{{"trigger", " Release "}}, "release", "Release"},
      {{{"layerName", "Note Off"}}, "release", "Note Off"},
      {{{"layerName", "Release"}}, "sustain", "Release"},
      {{{"type", "note_off"}}, "release", "Release"},
      {{{"layerName", "Legato Up"}, {"type", "legato_down"}}, "legato_up", "Legato Up"},
      {{{"type", "legato up"}}, "sustain", "Sustain"},
      {{{"layerName", "legato  up"}}, "sustain", "legato up"},
      {{{"layerName", " / "}}, "sustain", "Sustain"},
      {{{"layerName", "Soft / Hard"}}, "sustain", "Soft _ Hard"},
      {{{"type", "legato_up"}}, "legato_up", "LegatoUp"},
      {{{"type", "legato_down"}}, "legato_down", "LegatoDown"},
      {{{"trigger", "release"}}, "release", "Release"},
      {Json::object(), "sustain", "Sustain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sf2_region_articulation(c.region), c.articulation) << c.region.dump();
    EXPECT_EQ(sf2_region_layer_label(c.region), c.label) << c.region.dump();
  }
}

TEST(MetadataSf2Groups, GroupKeys) {
  EXPECT_EQ(sf2_region_group_key(Json::object()), (Sf2GroupKey{0, 1, 0, 0}));
  // The layer part of the key keeps the kind of its value: the text "2" and the number 2 are
  // separate groups, while 2.0 and 2 are one.
  EXPECT_FALSE(sf2_region_group_key(Json{{"layerIndex", "2"}}) == sf2_region_group_key(Json{{"layerIndex", 2}}));
  EXPECT_TRUE(sf2_region_group_key(Json{{"layerIndex", 2.0}}) == sf2_region_group_key(Json{{"layerIndex", 2}}));
  EXPECT_EQ(sf2_region_group_key(
                Json{{"exportInstrumentIndex", 1}, {"roundRobin", 2}, {"layerIndex", 1}, {"sf2StackIndex", "3"}}),
            (Sf2GroupKey{1, 2, 1, 3}));
  // Usable as map keys: equal keys meet, different kinds stay apart.
  std::map<Sf2GroupKey, int> zones;
  for (const Json& r : {Json{{"layerIndex", 2}}, Json{{"layerIndex", 2.0}}, Json{{"layerIndex", "2"}},
                        Json{{"layerIndex", 1}}, Json::object(), Json{{"layerIndex", 0}}})
    ++zones[sf2_region_group_key(r)];
  // Six regions fall into four groups: 2 with 2.0, the text "2", 1, and the empty region with an
  // explicit 0. The size is checked before the lookups because operator[] adds any key it does not
  // find.
  EXPECT_EQ(zones.size(), 4u);
  EXPECT_EQ((zones[Sf2GroupKey{0, 1, 2, 0}]), 2);
  EXPECT_EQ((zones[Sf2GroupKey{0, 1, 0, 0}]), 2);
}

TEST(MetadataSf2Groups, PresetLabels) {
  using L = std::vector<std::string>;
  struct Case {
    const char* what;
    Json regions;
    Json project;
    L labels;
  };
  // Labels come out by ascending index, not in region order: index 0 "Strings" precedes index 5
  // although it is listed second. A single index takes the project name even if it has its own.
  // With several, a non-ASCII name becomes the project plus a number, and a non-ASCII project
  // becomes "Preset" plus a number. Names are cut to 19 characters, and a blank left at the cut is
  // dropped, which leaves 18 in the last case.
  const Case cases[] = {
      {"no regions", Json::array(), "My Bank", {"My Bank"}},
      {"null regions, no project", nullptr, nullptr, {"SoundFont"}},
      {"no regions, long project kept raw", Json::array(), " A very long project name!", {" A very long projec"}},
      {"one index takes the project", Json::array({{{"exportInstrumentName", "Strings"}}}), "Orchestra", {"Orchestra"}},
      {"named and unnamed",
       Json::array(
           {{{"exportInstrumentIndex", 5}}, {{"exportInstrumentIndex", 0}, {"exportInstrumentName", "Strings"}}}),
       "Orchestra",
       {"Strings", "Orchestra"}},
      {"non-ASCII project",
       Json::array({{{"exportInstrumentIndex", 0}}, {{"exportInstrumentIndex", 1}}}),
       "\xE9\x9F\xB3",
       {"Preset 1", "Preset 2"}},
      {"non-ASCII name",
       Json::array({{{"exportInstrumentIndex", 0}, {"exportInstrumentName", "\xC3\xA9\xC3\xA8"}},
                    {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "B"}}}),
       "Kit",
       {"Kit 1", "B"}},
      {"two unnamed",
       Json::array({{{"exportInstrumentIndex", 0}}, {{"exportInstrumentIndex", 1}}}),
       "Kit",
       {"Kit", "Kit"}},
      {"first region of an index decides",
       Json::array({{{"exportInstrumentIndex", 0}},
                    {{"exportInstrumentIndex", 0}, {"exportInstrumentName", "Late"}},
                    {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "B"}}}),
       "Proj",
       {"Proj", "B"}},
      {"cut to 19",
       Json::array({{{"exportInstrumentIndex", 0}, {"exportInstrumentName", "abcdefghijklmnopqrstuvwxyz0"}},
                    {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "abcdefghijklmnopqr stuv"}}}),
       "P",
       {"abcdefghijklmnopqrs", "abcdefghijklmnopqr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sf2_preset_labels(c.regions, c.project), c.labels) << c.what;
}

TEST(MetadataSf2Groups, RoundRobinTag) {
  // The tag depends on the length, not on the position: roundRobin 2 alone gives no tag, while
  // seq_length 3 without a position gives the default 1.
  EXPECT_EQ(sf2_region_rr_tag(Json{{"seq_length", 4}, {"roundRobin", 2}}), "_RR2");
  EXPECT_EQ(sf2_region_rr_tag(Json{{"roundRobin", 2}}), "");
  EXPECT_EQ(sf2_region_rr_tag(Json{{"seq_length", 3}}), "_RR1");
}

}  // namespace
}  // namespace qm::model
