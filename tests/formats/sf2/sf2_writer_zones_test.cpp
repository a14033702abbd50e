// Instrument zones, their generators, duplicate removal, round-robin layers,
// instrument names, presets and drum-kit banks.
#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "common/log.hpp"
#include "formats/sf2/sf2_region_points.hpp"
#include "model/sf2_region.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;
using ::testing::HasSubstr;

class Sf2Zones : public Sf2Test {
 protected:
  void SetUp() override {
    Sf2Test::SetUp();
    wav_ = ramp_wav(path("a.wav"), 200);
    wav2_ = ramp_wav(path("b.wav"), 300);
  }
  Bank write(const Json& regions, Sf2WriteOptions options = {}) {
    const fs::path out = path("bank.sf2");
    StdoutCapture capture1;
    summary_ = Sf2WriteSummary();
    const bool ok = write_sf2(out, regions, options, summary_);
    log_ = capture1.take();
    EXPECT_TRUE(ok) << get_last_sf2_write_error() << "\n" << log_;
    return Bank(out);
  }
  // The count of the summary's warning of `kind`; 0 when it names none.
  std::int64_t warned(std::string_view kind) const {
    for (const Sf2Warning& w : summary_.warnings)
      if (w.kind == kind) return w.count;
    return 0;
  }
  fs::path wav_, wav2_;
  std::string log_;
  Sf2WriteSummary summary_;
};

TEST_F(Sf2Zones, GeneratorsFollowTheRegionFields) {
  struct Case {
    const char* what;
    Json extra;
    int op;
    int amount;  // raw 16-bit amount; -1 when the generator is left out
  };
  const std::vector<Case> cases = {
      {"pan 100", {{"pan", 100}}, 17, 500},
      {"pan 0 writes no pan", {{"pan", 0}}, 17, -1},
      {"pan -18.8 to the nearest unit", {{"pan", -18.8}}, 17, static_cast<std::uint16_t>(-94)},
      {"pan 0.5: half a unit to even", {{"pan", 0.5}}, 17, 2},
      {"pan 0.7: past half a unit", {{"pan", 0.7}}, 17, 4},
      {"volume -6.25 dB", {{"volume", -6.25}}, 48, 62},
      {"positive volume is full level, the default", {{"volume", 3}}, 48, -1},
      {"fine tune -7", {{"fine_tune", -7}}, 52, 0xFFF9},
      {"coarse tune 12", {{"coarse_tune", 12}}, 51, 12},
      {"key tracking 100 is the default", {{"pitch_keytrack", 100}}, 56, -1},
      {"fixed pitch", {{"fixed_pitch", true}}, 56, 0},
      {"key tracking clamped", {{"pitch_keytrack", 2000}}, 56, 1200},
      {"choke text 3", {{"chokeGroup", "3"}}, 57, 3},
      {"choke 128 is out of range", {{"chokeGroup", 128}}, 57, -1},
      {"attack 0 s is 1 ms", {{"ampeg_attack", 0}}, 34, static_cast<std::uint16_t>(-11959)},
      {"sustain 50 %", {{"ampeg_sustain", 50}}, 37, 60},
      {"release 1 s", {{"ampeg_release", 1.0}}, 38, 0},
      {"sustain loop mode",
       {{"loop_start", 10}, {"loop_end", 100}, {"sf2LoopMode", "loop_sustain"}, {"loop_mode", "LOOP_FORWARD"}},
       54,
       3},
      {"continuous loop",
       {{"loop_start", 10}, {"loop_end", 100}, {"sf2LoopMode", "loop_sustain"}, {"loop_mode", "loop_continuous"}},
       54,
       1},
  };
  for (const Case& c : cases) {
    const Bank bank = write(Json::array({region_for(wav_, 60, c.extra)}));
    EXPECT_EQ(bank.gen(0, c.op), c.amount) << c.what;
    const auto gens = bank.zone_gens(0);
    EXPECT_EQ(gens.front().first, 43) << c.what;  // key range first (every velocity is the default),
    EXPECT_NE(gens[1].first, 44) << c.what;
    EXPECT_EQ(gens.back().first, 53) << c.what;  // sample ID last
  }
}

TEST_F(Sf2Zones, OnlyZonesThatRepeatSampleAndGeneratorsAreDropped) {
  // A copy of a region under another id and name plays the same sample with
  // the same generators: it is dropped and reported, its sample stays.
  const Json piano = region_for(wav_, 60, {{"layerName", "Piano"}, {"lokey", 58}, {"hikey", 62}, {"id", "a"}});
  Json copy = piano;
  copy["id"] = "b";
  copy["name"] = "Piano copy";
  // The count is in the log and the answer; each zone in the log's detail
  // only, a whole bank's hundred lines kept out of a busy log.
  set_log_detail(true);
  const Bank bank = write(Json::array({piano, copy}));
  set_log_detail(false);
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] dropped 1 duplicate zone(s)\n"
                              "  - RR1 Piano: Root=60 Key=58-62 Vel=0-127 (a.wav)\n"));
  EXPECT_EQ(warned("duplicate_zones_dropped"), 1);
  EXPECT_EQ(bank.count("shdr", 46), 3u);  // both samples stay
  EXPECT_EQ(bank.count("ibag", 4), 2u);   // one zone
  EXPECT_EQ(bank.gen(0, 53), 0);

  // So is a copy that holds null where the first has no key at all: every
  // reader takes a null for an absent field. The bank's check, which reads
  // the records as they were sent, agrees with the writer on it.
  Json with_nulls = piano;
  with_nulls["id"] = "c";
  for (const char* key : {"trimStart", "ampeg_release", "loop_mode", "exportInstrumentName"}) with_nulls[key] = nullptr;
  const Json both = Json::array({with_nulls, piano});
  const Bank one = write(both);
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] dropped 1 duplicate zone(s)"));
  EXPECT_EQ(one.count("ibag", 4), 2u);
  EXPECT_EQ(verify_sf2_export_hard(path("bank.sf2"), "SoundFont", both, false)["ok"], true);

  // A copy is found after zones of the same keys and another sample and of
  // other keys and the same sample, which stay; a copy in another layer is
  // a zone of another instrument and stays too.
  Json other_sample = piano;
  other_sample["id"] = "d";
  other_sample["absolute_path"] = wav2_.string();
  Json other_keys = piano;
  other_keys["id"] = "e";
  other_keys["lokey"] = 64;
  other_keys["hikey"] = 66;
  Json other_layer = piano;
  other_layer["id"] = "f";
  other_layer["layerIndex"] = 1;
  Json late_copy = piano;
  late_copy["id"] = "g";
  const Bank mixed = write(Json::array({piano, other_sample, other_keys, other_layer, late_copy}));
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] dropped 1 duplicate zone(s)\n"));
  EXPECT_THAT(log_, Not(HasSubstr("  - RR1 Piano")));
  EXPECT_EQ(warned("duplicate_zones_dropped"), 1);
  EXPECT_EQ(mixed.sample_bags().size(), 4u);

  // Zones on the same keys that differ in sample or in any generator are
  // layered on purpose (a hard-left and a hard-right sample, detuned
  // unisons): every one of them stays.
  struct Case {
    const char* what;
    Json change;
  };
  const std::vector<Case> cases = {
      {"another sample", {{"absolute_path", wav2_.string()}}},
      {"another pan", {{"pan", 100}}},
      {"another fine tune", {{"fine_tune", 7}}},
      {"another level", {{"volume", -6.0}}},
      {"another loop", {{"loop_start", 10}, {"loop_end", 150}, {"loop_mode", "loop_continuous"}}},
      {"another release", {{"ampeg_release", 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json twin = piano;
    twin["id"] = "b";
    for (auto& [k, v] : c.change.items()) twin[k] = v;
    const Bank kept = write(Json::array({piano, twin}));
    EXPECT_THAT(log_, Not(HasSubstr("duplicate zone")));
    ASSERT_EQ(kept.sample_bags().size(), 2u);
    EXPECT_EQ(kept.gen(0, 53), 0);
    EXPECT_EQ(kept.gen(1, 53), 1);
  }
}

// Zones that repeat another's keys are told apart by their sound keys'
// digests and then by their texts: whatever the digest, one that makes
// every sound meet included, the same zones repeat the same records.
TEST_F(Sf2Zones, RepeatedZonesAreToldApartByTheirSoundsWhateverTheDigest) {
  const Json piano = region_for(wav_, 60, {{"layerName", "Piano"}, {"id", "a"}});
  auto twin = [&](const char* id, Json change = Json::object()) {
    Json r = piano;
    r["id"] = id;
    for (auto& [k, v] : change.items()) r[k] = v;
    return r;
  };
  // One zone: its record (zones of one stereo region name the same one),
  // its group, its keys' low key (none: passed over) and its side.
  struct In {
    int record;
    std::int64_t group = 0;
    std::optional<std::int64_t> lokey = 60;
    char side = '\0';
  };
  struct Case {
    const char* what;
    std::vector<Json> records;
    std::vector<In> zones;
    std::vector<int> repeats;  // per zone, the zone whose record it repeats (-1: none)
  };
  const std::vector<Case> cases = {
      {"copies, one in another group",
       {piano, twin("b"), twin("c"), twin("d")},
       {{0}, {1}, {2}, {3, 1}},
       {-1, 0, 0, -1}},
      {"other sounds, then a copy",
       {piano, twin("b", {{"pan", 100}}), twin("c", {{"fine_tune", 7}}), twin("d")},
       {{0}, {1}, {2}, {3}},
       {-1, -1, -1, 0}},
      {"a copy of another sound repeats that sound",
       {piano, twin("b", {{"volume", -3.0}}), twin("c", {{"volume", -3.0}}), twin("d")},
       {{0}, {1}, {2}, {3}},
       {-1, -1, 1, 0}},
      {"other keys", {piano, twin("b")}, {{0}, {1, 0, 64}}, {-1, -1}},
      {"a zone without keys is passed over",
       {piano, twin("b"), twin("c")},
       {{0}, {1, 0, std::nullopt}, {2}},
       {-1, -1, 0}},
      {"stereo pairs repeat side by side",
       {piano, twin("b"), twin("c", {{"pan", 100}})},
       {{0, 0, 60, 'L'}, {0, 0, 60, 'R'}, {1, 0, 60, 'L'}, {1, 0, 60, 'R'}, {2, 0, 60, 'R'}},
       {-1, -1, 0, 1, -1}},
  };
  using Digest = std::size_t (*)(const std::string&);
  const std::vector<std::pair<const char*, Digest>> digests = {
      {"the text's hash", detail::sound_digest},
      {"one digest for every sound", [](const std::string&) -> std::size_t { return 0; }},
      {"the text's length", [](const std::string& sound) -> std::size_t { return sound.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<const Json>> records;
    for (const Json& r : c.records) records.push_back(std::make_shared<const Json>(r));
    std::vector<detail::Zone> zones;
    std::vector<detail::ZoneKeys> keys;
    std::vector<const detail::ZoneKeys*> given;
    keys.reserve(c.zones.size());
    for (std::size_t z = 0; z < c.zones.size(); ++z) {
      const In& in = c.zones[z];
      const detail::ZoneSide side = in.side ? detail::ZoneSide(in.side) : detail::ZoneSide();
      detail::ZoneKey group;
      group.key.instrument = in.group;
      zones.push_back({records[static_cast<std::size_t>(in.record)], z, 0, side, false, group});
      keys.push_back({60, in.lokey.value_or(0), 66, 0, 127, side});
      given.push_back(in.lokey ? &keys.back() : nullptr);
    }
    for (const auto& [how, digest] : digests) {
      SCOPED_TRACE(how);
      const std::vector<const Json*> repeats = detail::repeated_sounds(zones, given, digest);
      ASSERT_EQ(repeats.size(), zones.size());
      for (std::size_t z = 0; z < zones.size(); ++z) {
        const int of = c.repeats[z];
        EXPECT_EQ(repeats[z], of < 0 ? nullptr : &zones[static_cast<std::size_t>(of)].region()) << "zone " << z;
      }
    }
  }
}

// The bank's zone and sample-header lists take their room at once: a zone
// for each region, two for a region of a stereo file (a named copy's
// channels read from the file it copies), one for a region whose file
// cannot be told.
TEST_F(Sf2Zones, TheZonesRoomIsTwoForEachRegionOfAStereoFile) {
  const fs::path stereo = ramp_wav(path("st.wav"), 120, 2);
  const fs::path copy = path("copy-never-made.wav");
  const detail::SameAudio same_audio{{copy.string(), stereo.string()}};
  const std::vector<std::pair<const char*, Json>> regions = {
      {"mono", region_for(wav_, 60)},
      {"stereo", region_for(stereo, 60)},
      {"stereo again", region_for(stereo, 62)},
      {"a copy of the stereo file", region_for(copy, 60)},
      {"mono after stereo", region_for(wav2_, 60)},
      {"no path", Json{{"pitch_keycenter", 60}}},
      {"a missing file", region_for(path("missing.wav"), 60)},
      {"no record", Json()},
  };
  const std::vector<std::size_t> zones = {1, 2, 2, 2, 1, 1, 1, 1};
  std::vector<const Json*> all;
  std::size_t total = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(regions[i].first);
    detail::RepeatClaims claims(nullptr);
    EXPECT_EQ(detail::zones_of({&regions[i].second}, &same_audio, claims), zones[i]);
    all.push_back(&regions[i].second);
    total += zones[i];
  }
  detail::RepeatClaims claims(nullptr);
  EXPECT_EQ(detail::zones_of(all, &same_audio, claims), total);
}

// A bank that stacks a zone on itself plays those keys louder: read back
// whole, its zones keep their source preset, and the copies stay as the
// bank holds them, with no loss to name. The same copies without a source
// preset are ours, dropped and named.
TEST_F(Sf2Zones, ZonesABankStacksOnPurposeStay) {
  const Json bass = region_for(wav_, 40,
                               {{"lokey", 28},
                                {"hikey", 52},
                                {"sf2PresetIndex", 0},
                                {"sf2PresetBank", 0},
                                {"sf2PresetProgram", 39},
                                {"sf2PresetName", "Synth Bass 2"},
                                {"id", "a"}});
  Json twice = bass;
  twice["id"] = "b";
  const Bank bank = write(Json::array({bass, twice}));
  EXPECT_THAT(log_, Not(HasSubstr("duplicate zone")));
  EXPECT_EQ(warned("duplicate_zones_dropped"), 0);
  EXPECT_EQ(bank.count("ibag", 4), 3u);  // both zones
  EXPECT_EQ(bank.phdr(0).number, 39);
  // The check after the write expects the zones the writer keeps.
  {
    StdoutCapture quiet;
    EXPECT_EQ(verify_sf2_export_hard(path("bank.sf2"), "SoundFont", Json::array({bass, twice}), false)["ok"], true);
  }

  Json ours = bass, ours_twice = twice;
  for (Json* r : {&ours, &ours_twice})
    for (const char* key : {"sf2PresetIndex", "sf2PresetBank", "sf2PresetProgram", "sf2PresetName"}) r->erase(key);
  const Bank dropped = write(Json::array({ours, ours_twice}));
  EXPECT_EQ(dropped.count("ibag", 4), 2u);
  EXPECT_EQ(warned("duplicate_zones_dropped"), 1);
}

// A player sounds every zone that matches: of the takes of one round robin
// only the first on each key and velocity is written, with a warning, and
// no take's velocities are moved to keep it apart.
TEST_F(Sf2Zones, RoundRobinTakesAreNotLayeredAndKeepTheirVelocities) {
  const Json regions = Json::array({
      region_for(wav_, 60, {{"layerName", "Piano"}, {"roundRobinIndex", 2}, {"seq_length", 2}, {"lovel", 10}}),
      region_for(wav2_, 60, {{"layerName", "Piano"}, {"roundRobinIndex", 1}, {"seq_length", 2}, {"lovel", 10}}),
      // the only take on its key: it stays, in an instrument of its round robin
      region_for(wav_, 64,
                 {{"layerName", "Piano"}, {"roundRobinIndex", 3}, {"seq_length", 3}, {"lovel", 100}, {"hivel", 100}}),
  });
  const fs::path out = path("bank.sf2");
  Sf2WriteSummary summary;
  StdoutCapture capture;
  ASSERT_TRUE(write_sf2(out, regions, {}, summary)) << get_last_sf2_write_error();
  log_ = capture.take();
  const Bank bank(out);
  EXPECT_EQ(summary.round_robin_takes_dropped, 1);
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] warning: 1 round-robin take(s) dropped: SoundFont 2 plays every zone "
                              "that matches\n"));
  // The same line, with its kind and count, for the export's answer.
  ASSERT_EQ(summary.warnings.size(), 1u);
  EXPECT_EQ(summary.warnings[0].kind, "round_robin_takes_dropped");
  EXPECT_EQ(summary.warnings[0].count, 1);
  EXPECT_EQ(summary.warnings[0].message, "1 round-robin take(s) dropped: SoundFont 2 plays every zone that matches");
  ASSERT_EQ(bank.count("inst", 22), 3u);
  EXPECT_EQ(bank.inst(0).first, "Piano R1");
  EXPECT_EQ(bank.inst(1).first, "Piano R3");
  ASSERT_EQ(bank.sample_bags().size(), 2u);
  EXPECT_EQ(bank.gen(0, 44), 10 | 127 << 8);
  EXPECT_THAT(bank.shdr(static_cast<std::size_t>(bank.gen(0, 53))).name, HasSubstr("_RR1"));  // the first take
  EXPECT_EQ(bank.gen(1, 44), 100 | 100 << 8);
  EXPECT_THAT(log_, HasSubstr("[SF2 LAYER] result=OK\n"));
  // One preset, a bag for each instrument.
  EXPECT_EQ(bank.count("phdr", 38), 2u);
  EXPECT_EQ(bank.sub.at("pgen").size(), 12u);
}

// Only the round-robin fields make a take: a layer name's number or tag is
// part of its name.
TEST_F(Sf2Zones, LayerNamesNeverMakeRoundRobins) {
  for (const char* name : {"808 Tom/GS", "5th Saw Wave", "Strings RR2"}) {
    SCOPED_TRACE(name);
    const Bank bank = write(Json::array({region_for(wav_, 60, {{"layerName", name}, {"lovel", 20}, {"hivel", 90}}),
                                         region_for(wav2_, 62, {{"layerName", name}})}));
    ASSERT_EQ(bank.count("inst", 22), 2u);  // one instrument
    EXPECT_EQ(bank.inst(0).first, std::string(name) + " R1");
    EXPECT_EQ(bank.gen(0, 44), 20 | 90 << 8);
    EXPECT_EQ(bank.gen_or(1, 44, 127 << 8), 127 << 8);
    EXPECT_THAT(log_, Not(HasSubstr("round-robin take")));
  }
}

TEST_F(Sf2Zones, InstrumentNamesCarryStackAndSideAndFitNineteenCharacters) {
  Sf2WriteOptions split;
  split.split_stereo_to_mono = true;
  const auto stereo = ramp_wav(path("st.wav"), 100, 2);
  const Bank bank =
      write(Json::array({region_for(stereo, 60, {{"layerName", "Piano"}, {"roundRobinIndex", 2}, {"sf2StackIndex", 1}}),
                         region_for(wav_, 62, {{"layerName", "\xc3\xa9\xc3\xa9"}})}),
            split);
  EXPECT_EQ(bank.inst(0).first, "R1");  // a layer name without ASCII
  EXPECT_EQ(bank.inst(1).first, "Piano R2 Stack 2");
  EXPECT_EQ(bank.inst(2).first, "Piano R2 Stack 2 Ri");
}

// From program 0, where a player opens a bank.
TEST_F(Sf2Zones, PresetsNumberMelodicByPositionAndDrumsInBank128) {
  auto region = [&](int index, Json extra = Json::object()) {
    extra["exportInstrumentIndex"] = index;
    extra["exportInstrumentName"] = "Inst " + std::to_string(index);
    return region_for(wav_, 60 + index, extra);
  };
  set_log_detail(true);  // the presets line is a detail
  const Bank bank = write(Json::array({region(5), region(0), region(2, {{"drum_kit", true}})}));
  set_log_detail(false);
  ASSERT_EQ(bank.count("phdr", 38), 4u);
  const auto p0 = bank.phdr(0), p1 = bank.phdr(1), p2 = bank.phdr(2);
  EXPECT_EQ(p0.name, "Inst 0");
  EXPECT_EQ(p0.number, 0);
  EXPECT_EQ(p0.bank, 0);
  EXPECT_EQ(p1.name, "Inst 2");
  EXPECT_EQ(p1.number, 0);
  EXPECT_EQ(p1.bank, 128);
  EXPECT_EQ(p2.name, "Inst 5");
  EXPECT_EQ(p2.number, 2);
  EXPECT_EQ(bank.phdr(3).bag, 3);
  EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] presets=3 names=['Inst 0', 'Inst 2', 'Inst 5']\n"));
  // A drum one-shot gets the longest release; the melodic zones none.
  EXPECT_EQ(bank.gen(1, 38), 8000);
  EXPECT_EQ(bank.gen(0, 38), -1);

  Sf2WriteOptions drums;
  drums.drum_kit = true;
  drums.project_name = "Kit";
  const Bank kit = write(Json::array({region_for(wav_), region_for(wav2_, 62, {{"drum_kit", false}})}), drums);
  EXPECT_EQ(kit.phdr(0).name, "Kit");
  EXPECT_EQ(kit.phdr(0).bank, 128);  // one drum zone makes the preset a kit
  EXPECT_EQ(kit.phdr(0).number, 0);
}

TEST_F(Sf2Zones, SourcePresetsKeepTheirBankProgramAndNameAndShareTheirInstruments) {
  auto from = [&](int index, int bank, int program, const char* name, int layer, const fs::path& wav, int root,
                  Json extra = Json::object()) {
    extra["sf2PresetIndex"] = index;
    extra["sf2PresetBank"] = bank;
    extra["sf2PresetProgram"] = program;
    extra["sf2PresetName"] = name;
    extra["layerIndex"] = layer;
    extra["layerName"] = "Layer " + std::to_string(layer);
    return region_for(wav, root, extra);
  };
  const Json regions = Json::array({
      from(0, 0, 0, "Piano", 0, wav_, 60),
      from(0, 0, 0, "Piano", 0, wav2_, 62),
      // The same two zones under another preset: one instrument for both.
      from(1, 0, 24, "Guitar", 1, wav_, 60),
      from(1, 0, 24, "Guitar", 1, wav2_, 62),
      // A drum kit releases its one-shots apart, another level is another sound.
      from(2, 128, 0, "Standard", 2, wav_, 60),
      from(3, 8, 24, "Guitar Var", 3, wav_, 60, {{"volume", -6.0}}),
      from(3, 8, 24, "Guitar Var", 3, wav2_, 62),
      // A sampled instrument keeps the numbering by position.
      region_for(wav_, 64),
  });
  Sf2WriteOptions options;
  options.project_name = "Round Trip";
  const Bank bank = write(regions, options);
  ASSERT_EQ(bank.count("phdr", 38), 6u);
  struct Want {
    const char* name;
    int number, bank;
  };
  const Want want[] = {
      {"Round Trip", 1, 0}, {"Piano", 0, 0}, {"Guitar", 24, 0}, {"Standard", 0, 128}, {"Guitar Var", 24, 8}};
  for (std::size_t p = 0; p < 5; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(bank.phdr(p).name, want[p].name);
    EXPECT_EQ(bank.phdr(p).number, want[p].number);
    EXPECT_EQ(bank.phdr(p).bank, want[p].bank);
    EXPECT_EQ(bank.phdr(p).bag, static_cast<int>(p));  // one preset zone each
  }
  // Four instruments for five preset zones: Guitar plays Piano's.
  ASSERT_EQ(bank.count("inst", 22), 5u);
  auto instrument_of_bag = [&](std::size_t b) { return le16(bank.sub.at("pgen"), b * 4 + 2); };
  EXPECT_EQ(instrument_of_bag(2), instrument_of_bag(1));
  std::set<int> distinct;
  for (std::size_t b = 0; b < 5; ++b) distinct.insert(instrument_of_bag(b));
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(bank.sample_bags().size(), 6u);

  // The route's hard verification rebuilds the same bank from the regions.
  {
    StdoutCapture capture;
    const Json hard = verify_sf2_export_hard(path("bank.sf2"), "Round Trip", regions, false);
    EXPECT_EQ(hard["ok"], true) << capture.take();
  }

  // Only the very same zones share: a preset with the first of Piano's two
  // zones alone, or with both in the other order, plays its own instrument.
  const Json parts = Json::array({
      from(0, 0, 0, "Piano", 0, wav_, 60),
      from(0, 0, 0, "Piano", 0, wav2_, 62),
      from(1, 0, 24, "Guitar", 1, wav_, 60),
      from(4, 0, 25, "Reversed", 4, wav2_, 62),
      from(4, 0, 25, "Reversed", 4, wav_, 60),
  });
  const Bank apart = write(parts, options);
  EXPECT_EQ(apart.count("inst", 22), 4u);  // three and the terminal record
  // The hard verification tells the same zones apart as the writer does,
  // here and below (it compares the zones' texts only where their digests
  // agree).
  const auto verified = [&](const Json& written) {
    StdoutCapture capture;
    const Json hard = verify_sf2_export_hard(path("bank.sf2"), "Round Trip", written, false);
    EXPECT_EQ(hard["ok"], true) << hard["failed"] << capture.take();
  };
  verified(parts);

  // Zones are the same when their records write the same text: members in
  // another order share, a whole number and the same number with a
  // fraction ("10" and "10.0") do not, nor do 0.0 and -0.0.
  Json reordered = Json::object();
  const Json send = from(5, 0, 26, "Sends", 5, wav_, 60, {{"reverb_send", 10}, {"pan", 0.0}});
  for (auto it = send.rbegin(); it != send.rend(); ++it) reordered[it.key()] = it.value();
  reordered["sf2PresetIndex"] = 6;
  reordered["sf2PresetProgram"] = 27;
  const Json sends = Json::array({
      send,
      reordered,
      from(7, 0, 28, "Sends", 7, wav_, 60, {{"reverb_send", 10.0}, {"pan", 0.0}}),
      from(8, 0, 29, "Sends", 8, wav_, 60, {{"reverb_send", 10}, {"pan", -0.0}}),
  });
  const Bank shared = write(sends, options);
  ASSERT_EQ(shared.count("inst", 22), 4u);  // three and the terminal record
  verified(sends);
  // Each preset zone's instrument, its generator after those it adds.
  std::vector<int> instruments;
  const std::string& pgen = shared.sub.at("pgen");
  for (std::size_t at = 0; at + 4 <= pgen.size(); at += 4)
    if (le16(pgen, at) == 41) instruments.push_back(le16(pgen, at + 2));
  ASSERT_EQ(instruments.size(), 4u);
  const auto instrument_in = [&](std::size_t b) { return instruments[b]; };
  EXPECT_EQ(instrument_in(1), instrument_in(0));
  EXPECT_NE(instrument_in(2), instrument_in(0));
  EXPECT_NE(instrument_in(3), instrument_in(0));
}

// File names that are no UTF-8 are written in the records' texts with their
// ill-formed bytes replaced, so two of them can read as one: the writer's
// duplicate zones and shared instruments follow those texts, as the bank's
// check does, whether it compares the records by their members or by their
// texts.
TEST_F(Sf2Zones, FileNamesThatAreNoUtf8AreToldApartAsTheChecksTellThem) {
  const fs::path latin1 = ramp_wav(path(std::string("caf\xe9.wav")), 200);
  const fs::path other = ramp_wav(path(std::string("caf\xe8.wav")), 200);
  const auto from = [](int index, int program, const char* name, const fs::path& wav, Json extra = Json::object()) {
    extra["sf2PresetIndex"] = index;
    extra["sf2PresetBank"] = 0;
    extra["sf2PresetProgram"] = program;
    extra["sf2PresetName"] = name;
    return region_for(wav, 60, extra);
  };
  const struct {
    const char* what;
    Json regions;
  } cases[] = {
      {"two zones of one instrument", Json::array({region_for(latin1, 60, {{"layerName", "Piano"}}),
                                                   region_for(other, 60, {{"layerName", "Piano"}})})},
      {"two source presets", Json::array({from(0, 0, "One", latin1), from(1, 1, "Two", other)})},
      // A list among the records has every record compared by its text.
      {"two source presets beside a list", Json::array({from(0, 0, "One", latin1), from(1, 1, "Two", other),
                                                        from(2, 2, "Three", wav_, {{"tags", {1, 2}}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.regions);
    StdoutCapture capture;
    EXPECT_EQ(verify_sf2_export_hard(path("bank.sf2"), "SoundFont", c.regions, false)["ok"], true) << capture.take();
  }
}

TEST_F(Sf2Zones, PresetNumbersPast127AreKeptWithAWarning) {
  Json regions = Json::array();
  for (int i = 0; i < 129; ++i) regions.push_back(region_for(wav_, 60, {{"exportInstrumentIndex", i}}));
  const Bank bank = write(regions);
  EXPECT_EQ(bank.phdr(128).number, 128);
  EXPECT_THAT(log_, HasSubstr("has number 128"));
}

// The write of records the caller planned takes the plan's instrument
// tables only where its zones are the plan's: its bank and its log are those
// of a write that built them itself, also when a file changed after the plan.
TEST_F(Sf2Zones, PlannedTablesMakeTheBankAWriteBuildsItself) {
  const auto stereo = ramp_wav(path("st.wav"), 120, 2);
  auto from = [&](int index, int bank, const char* name, const fs::path& wav, int root, Json extra = Json::object()) {
    extra["sf2PresetIndex"] = index;
    extra["sf2PresetBank"] = bank;
    extra["sf2PresetProgram"] = index;
    extra["sf2PresetName"] = name;
    return region_for(wav, root, extra);
  };
  const Json duplicated = region_for(wav_, 60, {{"layerName", "Piano"}, {"id", "a"}});
  Json copy = duplicated;
  copy["id"] = "b";
  const Json regions = Json::array({
      duplicated,
      copy,
      region_for(wav2_, 62,
                 {{"layerName", "Piano"}, {"loop_start", 10}, {"loop_end", 250}, {"loop_mode", "loop_continuous"}}),
      region_for(stereo, 64, {{"layerName", "Pad"}, {"roundRobinIndex", 2}}),
      from(0, 0, "Lead", wav_, 65),
      from(0, 0, "Lead", stereo, 67),
      from(1, 128, "Kit", wav2_, 36),
  });
  struct Case {
    const char* what;
    bool split_stereo;
    // Done to the files between the plan and the write.
    std::function<void()> change;
    // The records written, when not the planned ones (same count, same
    // choice).
    std::optional<Json> written = std::nullopt;
  };
  Json louder = regions;
  louder[2]["volume"] = -6.0;
  const std::vector<Case> cases = {
      {"unchanged", false, [] {}},
      {"split stereo", true, [] {}},
      // The plan's loop no longer fits the file, nor its stereo pair.
      {"a file shortened", false, [&] { ramp_wav(wav2_, 100); }},
      {"a file shorter than its loop", false, [&] { ramp_wav(wav2_, 8); }},
      {"a file made mono", false, [&] { ramp_wav(stereo, 120, 1); }},
      {"other records", false, [] {}, louder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ramp_wav(wav2_, 300);
    ramp_wav(stereo, 120, 2);
    Sf2WriteOptions options;
    options.split_stereo_to_mono = c.split_stereo;
    options.project_name = "Planned";
    auto choice = std::make_shared<Sf2RegionChoice>();
    ASSERT_EQ(sf2_index_limit_problem_of(regions, options, choice.get()), std::nullopt);
    c.change();
    const Json& written = c.written ? *c.written : regions;
    const std::string own_log = (write(written, options), log_);
    const std::string own = slurp(path("bank.sf2"));
    options.index_limits_checked = true;
    options.region_choice = choice;
    write(written, options);
    EXPECT_EQ(slurp(path("bank.sf2")), own);
    EXPECT_EQ(log_, own_log);
    EXPECT_THAT(log_, HasSubstr("[SF2 EXPORT] dropped 1 duplicate zone(s)"));
    // The same plan made beside the write, which takes the plan's records
    // as they come and its tables at the end.
    auto beside = std::make_shared<Sf2RegionChoice>();
    Sf2WriteOptions unplanned = options;
    unplanned.index_limits_checked = false;
    unplanned.region_choice = nullptr;
    sf2_index_limits_beside(regions, unplanned, *beside);
    EXPECT_EQ(beside->kept, choice->kept);
    options.region_choice = beside;
    write(written, options);
    EXPECT_EQ(slurp(path("bank.sf2")), own);
    EXPECT_EQ(log_, own_log);
  }
}

// A record that already stands as its zone reads it (its keys set, no null
// member) is the zone's record itself, not a copy: the bank is the one its
// copies make, planned or not. Only the very same members, of the same
// kinds) make a record the zone's.
TEST_F(Sf2Zones, ZonesShareTheCallersRecordsAndWriteTheBankTheirCopiesWrite) {
  const auto stereo = ramp_wav(path("st.wav"), 120, 2);
  auto whole = [](Json record) {
    // The keys the zone's reading sets, set as it sets them.
    for (const char* key : {"loop_start", "loop_end"})
      if (!record.contains(key)) record[key] = nullptr;
    return record;
  };
  const Json shared = Json::array({
      whole(region_for(wav_, 60, {{"layerName", "Piano"}})),
      whole(region_for(wav2_, 62, {{"loop_start", 10}, {"loop_end", 250}, {"loop_mode", "loop_continuous"}})),
      whole(region_for(stereo, 64, {{"layerName", "Pad"}, {"roundRobinIndex", 2}})),
      whole(region_for(wav2_, 66, {{"sampleStart", 20}, {"loop_start", 40}, {"loop_end", 200}})),
  });
  // Each the zone's own record, and so is each with its null loop points
  // left out (every reader finds them null under either name).
  Json lean = shared;
  for (Json& record : lean)
    for (const char* key : {"loop_start", "loop_end"})
      if (record[key].is_null()) record.erase(key);
  ASSERT_NE(lean, shared);
  const Json* lists[] = {&shared, &lean};
  for (const Json* records : lists) {
    for (const Json& record : *records) {
      Json normalised = model::sf2_normalize_region(record);
      const auto own = detail::caller_zone_record(normalised, record);
      EXPECT_EQ(own.get(), &record) << record.dump();
    }
  }
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> copies = {
      {"a null member", [](Json& r) { r["volume"] = nullptr; }},
      {"a root key as a float", [](Json& r) { r["pitch_keycenter"] = r["pitch_keycenter"].get<double>(); }},
      {"a null loop point left out but held under its other name",
       [](Json& r) {
         if (!r["loop_end"].is_null()) return;
         r.erase("loop_end");
         r["loopEnd"] = nullptr;
       }},
  };
  Sf2WriteOptions options;
  options.project_name = "Shared";
  write(shared, options);
  const std::string bank = slurp(path("bank.sf2"));
  for (const Case& c : copies) {
    SCOPED_TRACE(c.what);
    Json regions = shared;
    for (Json& r : regions) c.change(r);
    Json normalised = model::sf2_normalize_region(regions[0]);
    EXPECT_EQ(detail::caller_zone_record(normalised, regions[0]), nullptr);
    write(regions, options);
    EXPECT_EQ(slurp(path("bank.sf2")), bank);
  }
  write(lean, options);
  EXPECT_EQ(slurp(path("bank.sf2")), bank);
  // Planned beside the write, the plan's zones the callers' records too.
  auto beside = std::make_shared<Sf2RegionChoice>();
  sf2_index_limits_beside(shared, options, *beside);
  Sf2WriteOptions planned = options;
  planned.index_limits_checked = true;
  planned.region_choice = beside;
  write(shared, planned);
  EXPECT_EQ(slurp(path("bank.sf2")), bank);
}

}  // namespace
}  // namespace qm::formats::sf2
