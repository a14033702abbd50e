// The probe grid on instruments built here: what it hears of a small
// instrument, and every writer of the table on the instruments where a
// writer that keeps one region's property could still lose it on a whole
// group, a layer or a drum: each region's envelope, a one-key drum's key
// tracking, a key switch.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <map>
#include <set>

#include "../../app/storage/storage_support.hpp"
#include "api/import/sfz_import.hpp"
#include "probe_grid.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "roads_writers.hpp"

namespace qm::formats::roads {
namespace {

Json envelope(double attack, double decay, double sustain, double release) {
  return {{"ampeg_attack", attack}, {"ampeg_decay", decay}, {"ampeg_sustain", sustain}, {"ampeg_release", release}};
}

Json with(Json r, const Json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json in_preset(Json r, int bank, int program, const char* name) {
  r["sf2PresetIndex"] = 0;
  r["sf2PresetBank"] = bank;
  r["sf2PresetProgram"] = program;
  r["sf2PresetName"] = name;
  return r;
}

grid::Differences differences(const Json& before, const Json& after) {
  const grid::Axes axes = grid::axes_of(before);
  return grid::compare(grid::probe_grid(before, axes), grid::probe_grid(after, axes), grid::Resolution{});
}

TEST(ProbeGrid, HearsEachVoiceWhereItsKeysVelocitySwitchAndPreviousNoteSound) {
  ScratchDir dir("probe-grid");
  const std::string a = tone_in(dir / "src", 220), b = tone_in(dir / "src", 330), c = tone_in(dir / "src", 440);
  const Json regions = Json::array(
      {region(a, {{"lokey", 48}, {"hikey", 59}, {"pitch_keycenter", 48}, {"hivel", 63}}),
       region(b, {{"lokey", 48}, {"hikey", 59}, {"pitch_keycenter", 48}, {"lovel", 64}, {"sw_last", 24}}),
       region(b, {{"lokey", 48}, {"hikey", 59}, {"pitch_keycenter", 48}, {"lovel", 64}, {"sw_last", 25}}),
       region(c, {{"lokey", 60}, {"hikey", 60}, {"pitch_keycenter", 60}, {"trigger", "legato"}, {"sw_previous", 58}}),
       // The two halves of a stereo sample play as one voice.
       region(a, {{"lokey", 70}, {"hikey", 70}, {"pitch_keycenter", 70}, {"pan", -100}}),
       region(a, {{"lokey", 70}, {"hikey", 70}, {"pitch_keycenter", 70}, {"pan", 100}})});
  const grid::Axes axes = grid::axes_of(regions);
  EXPECT_EQ(axes.velocities, (std::vector<int>{1, 64, 127}));
  const grid::Grid heard = grid::probe_grid(regions, axes);
  const auto voices = [&](grid::Probe at) {
    const auto found = heard.find(at);
    return found == heard.end() ? std::size_t{0} : found->second.size();
  };
  const struct {
    grid::Probe at;
    std::size_t voices;
  } cases[] = {
      {{50, 1, std::nullopt, std::nullopt}, 1},   {{50, 64, 24, std::nullopt}, 1},
      {{50, 64, std::nullopt, std::nullopt}, 0},  {{47, 1, std::nullopt, std::nullopt}, 0},
      {{60, 127, std::nullopt, 58}, 1},           {{60, 127, std::nullopt, 57}, 0},
      {{60, 127, std::nullopt, std::nullopt}, 0}, {{70, 1, std::nullopt, std::nullopt}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(voices(c.at), c.voices) << "key " << c.at.key << " vel " << c.at.velocity;
  EXPECT_NEAR(heard.at({59, 1, std::nullopt, std::nullopt}).front().cents, 1100.0, 1e-9);
  EXPECT_EQ(heard.at({70, 1, std::nullopt, std::nullopt}).front().channels, 2);

  // One region of many with another release, and a key switch lost, each
  // found as its own kind.
  Json after = regions;
  after[0]["ampeg_release"] = 4.0;
  after[2].erase("sw_last");
  const grid::Differences d = differences(regions, after);
  EXPECT_EQ(d.count.count(grid::Kind::Envelope), 1u) << d.text();
  EXPECT_EQ(d.count.count(grid::Kind::KeySwitch), 1u) << d.text();
  EXPECT_FALSE(differences(regions, regions).any());
}

// The halves of a stereo sample play as one voice only where they play
// alike but for their pan: halves that loop, tune or decay apart are two
// voices, and a writer that makes them alike (or apart) is heard by the
// property it changed, half by half, never as another number of voices nor
// hidden behind the left half's values.
TEST(ProbeGrid, StereoHalvesThatPlayApartAreHeardHalfByHalf) {
  ScratchDir dir("probe-grid-halves");
  const std::string a = tone_in(dir / "src", 220);
  const Json half = region(a, {{"lokey", 70},
                               {"hikey", 70},
                               {"pitch_keycenter", 70},
                               {"loop_mode", "loop_continuous"},
                               {"loop_start", 100},
                               {"loop_end", 7000},
                               {"ampeg_release", 0.5}});
  const auto pair = [&](const Json& right) {
    return Json::array({with(half, {{"pan", -100}}), with(with(half, {{"pan", 100}}), right)});
  };
  const struct {
    const char* name;
    Json right_before, right_after;
    grid::Kind kind;
  } cases[] = {
      {"halves that loop apart, written looping alike", {{"loop_start", 2000}}, Json::object(), grid::Kind::Loop},
      {"halves alike, written looping apart", Json::object(), {{"loop_start", 2000}}, grid::Kind::Loop},
      {"halves tuned apart, written tuned alike", {{"fine_tune", 20}}, Json::object(), grid::Kind::Pitch},
      {"halves that release apart, written with one release",
       {{"ampeg_release", 3.0}},
       Json::object(),
       grid::Kind::Envelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grid::Differences d = differences(pair(c.right_before), pair(c.right_after));
    EXPECT_EQ(d.count.size(), 1u) << d.text();
    EXPECT_EQ(d.count.count(c.kind), 1u) << d.text();
  }
  const grid::Grid apart = grid::probe_grid(pair({{"loop_start", 2000}}), grid::axes_of(pair(Json::object())));
  EXPECT_EQ(apart.at({70, 1, std::nullopt, std::nullopt}).size(), 2u);
}

// A batch's legato instrument as a player hears it, written and read back:
// a legato note into any key a sustain spans, from any previous note on the
// side a transition was recorded from, plays one transition, the one whose
// source is nearest the previous note; from the side nothing was recorded
// from, none. Roots 60 (keys 58-61), 62 (62-63) and 64 (64-67); up into 62
// from 60, into 64 from 60 and 62; down into 60 from 62 and 64, into 62 from
// 64. Each take is told by its length.
TEST(ProbeGrid, ABatchLegatoFromAnyPreviousNotePlaysTheNearestTransitionOfItsDirection) {
  ScratchDir dir("probe-grid-legato");
  fs::create_directories(dir / "Samples");
  std::map<int, std::pair<int, int>> heard_as;  // frames -> (source, target)
  int frames = 4000, last = 0;
  const auto take = [&](const std::string& name) {
    frames += 100;
    const fs::path p = dir / "Samples" / (name + ".wav");
    sh("sox -n -r 44100 -b 16 -c 1 " + q(p) + " synth " + std::to_string(frames) + "s sine 300 vol 0.5");
    SF_INFO info{};
    SNDFILE* f = sf_open(p.string().c_str(), SFM_READ, &info);
    if (f != nullptr) sf_close(f);
    last = static_cast<int>(info.frames);
    return "Samples/" + name + ".wav";
  };
  std::vector<Json> regions;
  const std::map<int, std::pair<int, int>> spans = {{60, {58, 61}}, {62, {62, 63}}, {64, {64, 67}}};
  for (const auto& [root, span] : spans)
    regions.push_back({{"sample", take("n" + std::to_string(root))},
                       {"pitch_keycenter", root},
                       {"lokey", span.first},
                       {"hikey", span.second},
                       {"lovel", 1},
                       {"hivel", 127},
                       {"layerIndex", 0},
                       {"seq_position", 1}});
  const std::pair<int, int> transitions[] = {{60, 62}, {60, 64}, {62, 64}, {62, 60}, {64, 60}, {64, 62}};
  for (const auto& [source, target] : transitions) {
    const bool up = source < target;
    const std::string name = (up ? "LegUp_" : "LegDown_") + std::to_string(source) + "_" + std::to_string(target);
    regions.push_back({{"sample", take(name)},
                       {"pitch_keycenter", target},
                       {"lokey", target},
                       {"hikey", target},
                       {"lovel", 1},
                       {"hivel", 127},
                       {"layerName", up ? "Legato Up" : "Legato Down"},
                       {"type", up ? "legato_up" : "legato_down"},
                       {"legatoSourceNote", source},
                       {"legatoTargetNote", target},
                       {"seq_position", 1}});
    heard_as[last] = {source, target};
  }
  // An earlier batch's record pinned to its source is widened as well.
  regions.back()["sw_previous"] = 64;
  const std::vector<std::string> layers = sampling::organize_regions_by_round_robin(regions, Json(1));
  const std::string sfz =
      sampling::write_batch_project_files(dir.path().string(), "Legato", layers, Json(regions), 44100);
  const api::SfzProjectInputs inputs{sfz, "", dir.path().string()};
  const Json back = api::parse_sfz_project(inputs, {})["regions"];
  ASSERT_EQ(back.size(), 9u) << back.dump();

  const grid::Axes axes = grid::axes_of(back);
  ASSERT_EQ(axes.previous.size(), 129u) << "every previous note is probed, and none";
  const grid::Grid heard = grid::probe_grid(back, axes);
  for (const auto& [root, span] : spans) {
    std::vector<int> below, above;
    for (const auto& [source, target] : transitions)
      if (target == root) (source < root ? below : above).push_back(source);
    for (int key = span.first; key <= span.second; ++key)
      for (int previous = 0; previous < 128; ++previous) {
        SCOPED_TRACE("key " + std::to_string(key) + " from " + std::to_string(previous));
        // Both sides recorded: the root's note parts them. One side: the
        // notes that are a legato that way into one of the keys.
        const bool from_below = !below.empty() && (above.empty() ? previous < span.second : previous <= root);
        const bool from_above = !above.empty() && (below.empty() ? previous > span.first : previous > root);
        std::optional<int> expected;
        for (int source : from_below ? below : from_above ? above : std::vector<int>{})
          if (!expected || std::abs(source - previous) < std::abs(*expected - previous)) expected = source;
        std::vector<int> sources;
        if (const auto at = heard.find({key, 127, std::nullopt, previous}); at != heard.end())
          for (const grid::Voice& v : at->second) {
            const auto found = heard_as.find(static_cast<int>(std::lround(v.seconds * 44100)));
            ASSERT_NE(found, heard_as.end()) << "a sustain take sounds beside a held note";
            EXPECT_EQ(found->second.second, root);
            sources.push_back(found->second.first);
          }
        EXPECT_EQ(sources, expected ? std::vector<int>{*expected} : std::vector<int>{});
      }
    // A first note plays the sustain alone.
    EXPECT_EQ(heard.at({span.first, 127, std::nullopt, std::nullopt}).size(), 1u);
  }
}

// What a writer's format holds of a volume, a pan or a tuning it cannot hold
// exactly, read back through our reader: the nearest value it holds (a tie
// rounded to the even step), and a warning only where the change is larger
// than half the format's step, that is where the value lies past its range.
TEST(RoadsRoundings, EachWriterHoldsTheNearestValueAndNamesOnlyAMoveOfMoreThanHalfAStep) {
  ScratchDir dir("roads-roundings");
  const std::string source = tone_in(dir / "src", 220);
  const auto one_key = [&](const Json& fields) {
    return Json::array({with(region(source, {{"lokey", 60}, {"hikey", 60}, {"pitch_keycenter", 60}}), fields)});
  };
  enum class Read { Cents, Volume, Pan };
  const struct Case {
    const char* writer;
    Json fields;
    Read read;
    double back;
    const char* warned;  // words of the one warning the move adds, or none
  } cases[] = {
      // EXS24 holds whole dB: ties go to the even one, half a step away.
      {"EXS24", {{"volume", -17.5}}, Read::Volume, -18.0, nullptr},
      {"EXS24", {{"volume", -1.5}}, Read::Volume, -2.0, nullptr},
      {"EXS24", {{"volume", -2.5}}, Read::Volume, -2.0, nullptr},
      // Its range is -96 to +24 dB: past it by more than half a step, named.
      {"EXS24", {{"volume", -96.4}}, Read::Volume, -96.0, nullptr},
      {"EXS24", {{"volume", -100.0}}, Read::Volume, -96.0, "written at the nearest end of it"},
      {"EXS24", {{"volume", 30.0}}, Read::Volume, 24.0, "written at the nearest end of it"},
      // An X7L key bank tunes in steps of 1.5625 cents over whole semitones.
      {"X7L", {{"tune", 0.04}}, Read::Cents, 4.6875, nullptr},
      {"X7L", {{"tune", -16.65}}, Read::Cents, -1665.625, nullptr},
      {"X7L", {{"tune", 0.993}}, Read::Cents, 100.0, nullptr},
      {"X7L", {{"tune", -0.995}}, Read::Cents, -100.0, nullptr},
      {"X7L", {{"tune", 70.0}}, Read::Cents, 6300.0, "tuned beyond -64 to +63 semitones"},
      // Its levels are linear, 0 dB at the top.
      {"X7L", {{"volume", -6.0}}, Read::Volume, -5.95, nullptr},
      {"X7L", {{"volume", 6.0}}, Read::Volume, 0.0, "above 0 dB were written at 0 dB"},
      {"X7L", {{"volume", -60.0}}, Read::Volume, -96.0, "written silent"},
      {"X7L", {{"pan", -50.0}}, Read::Pan, -50.794, nullptr},
      // A MEDELI voice zone's level is linear, 100 at 0 dB.
      {"MEDELI voice", {{"volume", -6.0}}, Read::Volume, -6.0206, nullptr},
      {"MEDELI voice", {{"volume", -60.0}}, Read::Volume, -96.0, "written silent"},
      // GIG pans in 63 steps a side.
      {"GIG", {{"pan", -50.0}}, Read::Pan, -50.794, nullptr},
  };
  std::map<std::string, std::size_t> plain;  // the warnings of a region that moves nothing
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " " + c.fields.dump());
    const auto writer = std::find_if(writers().begin(), writers().end(),
                                     [&](const Writer& w) { return std::string(w.name) == c.writer; });
    ASSERT_NE(writer, writers().end());
    const std::string name = std::to_string(&c - cases);
    fs::create_directories(dir / name);
    fs::create_directories(dir / (name + "-plain"));
    if (!plain.count(c.writer))
      plain[c.writer] = writer->round_trip(one_key(Json::object()), dir / (name + "-plain")).warnings.size();
    const Back back = writer->round_trip(one_key(c.fields), dir / name);
    ASSERT_EQ(back.regions.size(), 1u) << back.warnings.dump();
    const Json& r = back.regions[0];
    const double value = c.read == Read::Cents    ? played_cents(r, 60)
                         : c.read == Read::Volume ? r.value("volume", 0.0)
                                                  : r.value("pan", 0.0);
    EXPECT_NEAR(value, c.back, 0.01) << r.dump();
    std::size_t naming = 0;
    for (const Json& w : back.warnings) naming += c.warned != nullptr && w.dump().find(c.warned) != std::string::npos;
    EXPECT_EQ(naming, c.warned != nullptr ? 1u : 0u) << back.warnings.dump();
    EXPECT_EQ(back.warnings.size(), plain[c.writer] + naming) << back.warnings.dump();
  }
}

// The instruments every writer is tried on, each where a writer that holds
// one region's property well may still lose it.
struct Fixture {
  const char* name;
  Json regions;
};

std::vector<Fixture> fixtures(const fs::path& src) {
  std::vector<Fixture> list;
  // A strings group: eight regions of one layer and velocity band, six
  // releasing in 3 s and two in 4 s.
  Json strings = Json::array();
  for (int i = 0; i < 8; ++i)
    strings.push_back(
        in_preset(with(region(tone_in(src, 200 + 10 * i),
                              {{"lokey", 40 + 6 * i}, {"hikey", 45 + 6 * i}, {"pitch_keycenter", 42 + 6 * i}}),
                       envelope(0.05, 1.0, 80.0, i < 6 ? 3.0 : 4.0)),
                  0, 48, "Strings"));
  list.push_back({"strings group", strings});
  // A standard kit: sticks that decay to silence, an open hi-hat ringing
  // 29 s in its choke group, and a kick of seven velocity layers, each
  // decaying longer, none looped.
  Json kit =
      Json::array({in_preset(with(region(tone_in(src, 700), {{"lokey", 31}, {"hikey", 31}, {"pitch_keycenter", 31}}),
                                  envelope(0.0, 0.5, 0.0, 3.0)),
                             128, 0, "Standard"),
                   in_preset(with(region(tone_in(src, 710),
                                         {{"lokey", 46}, {"hikey", 46}, {"pitch_keycenter", 46}, {"chokeGroup", 1}}),
                                  envelope(0.0, 2.0, 40.0, 29.0)),
                             128, 0, "Standard")});
  for (int layer = 0; layer < 7; ++layer)
    kit.push_back(
        in_preset(with(region(tone_in(src, 720 + 10 * layer), {{"lokey", 36},
                                                               {"hikey", 36},
                                                               {"pitch_keycenter", 36},
                                                               {"lovel", 1 + 18 * layer},
                                                               {"hivel", layer == 6 ? 127 : 18 * (layer + 1)}}),
                       envelope(0.0, 3.0 + 2.0 * layer, 0.0, 2.0)),
                  128, 0, "Standard"));
  list.push_back({"standard kit", kit});
  // A drum on key 55 from its sample's root 59, 10 cents up, tracking 50
  // cents a key: it plays 190 cents down.
  list.push_back(
      {"tracked drum",
       Json::array({with(
           region(tone_in(src, 800),
                  {{"lokey", 55}, {"hikey", 55}, {"pitch_keycenter", 59}, {"pitch_keytrack", 50}, {"fine_tune", 10}}),
           envelope(0.0, 1.0, 50.0, 0.5))})});
  // Two articulations chosen by key switch, the first in force until one
  // is pressed.
  Json switched = Json::array();
  for (int key : {36, 37})
    switched.push_back(with(region(tone_in(src, 900 + key), {{"lokey", 48},
                                                             {"hikey", 60},
                                                             {"pitch_keycenter", 54},
                                                             {"sw_lokey", 36},
                                                             {"sw_hikey", 37},
                                                             {"sw_last", key},
                                                             {"sw_default", 36}}),
                            envelope(0.0, 1.0, 50.0, 0.5)));
  list.push_back({"key switches", switched});
  return list;
}

// Each writer's export of each fixture, read back, sounds as the fixture
// within the writer's resolution, or its warnings name each kind of
// difference with a count (the kinds of the writer's cells that the table
// reads elsewhere are left to it).
TEST(RoadsGrid, EveryWriterKeepsOrNamesWhatEachRegionOfAGroupPlays) {
  ScratchDir dir("grid");
  test::StorageSandbox sandbox;
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  const std::vector<Fixture> list = fixtures(dir / "src");
  for (const Writer& writer : writers()) {
    const GridRow& row = row_of(writer.name);
    for (const Fixture& fixture : list) {
      SCOPED_TRACE(std::string(writer.name) + " / " + fixture.name);
      std::string folder = std::string(writer.name) + " " + fixture.name;
      std::replace(folder.begin(), folder.end(), '/', '+');
      fs::create_directories(dir / folder);
      Back back;
      try {
        back = writer.round_trip(fixture.regions, dir / folder);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round trip failed: " << e.what();
        continue;
      }
      // Each loss is said once, however many parts of the writer see it.
      std::map<std::string, int> said;
      for (const Json& line : back.warnings) ++said[line.dump()];
      for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
      expect_grid_kept_or_named(writer, row, fixture.regions, back);
    }
  }
}

// A preset name of the whole twenty characters its field holds, and a
// longer one cut to them, read back from the bank.
TEST(RoadsNames, SoundFont2PresetNamesKeepTheirWholeField) {
  ScratchDir dir("sf2-names");
  const Writer& sf2 = *std::find_if(writers().begin(), writers().end(),
                                    [](const Writer& w) { return std::string(w.name) == "SoundFont 2"; });
  const std::string twenty = "Twenty Characters!!!", longer = "Twenty-one Characters";
  ASSERT_EQ(twenty.size(), 20u);
  Json regions = Json::array();
  int program = 0;
  for (const std::string& name : {twenty, longer}) {
    Json r =
        in_preset(region(tone_in(dir / "src", 300 + program), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}}),
                  0, program, name.c_str());
    r["sf2PresetIndex"] = program++;
    regions.push_back(std::move(r));
  }
  fs::create_directories(dir / "out");
  const Back back = sf2.round_trip(regions, dir / "out");
  std::set<std::string> names;
  for (const Json& r : back.regions) names.insert(r.value("sf2PresetName", std::string()));
  EXPECT_EQ(names, (std::set<std::string>{twenty, longer.substr(0, 20)}));
}

}  // namespace
}  // namespace qm::formats::roads
