/*
 * Checks how a parsed EXS24 document becomes the zone, group and instrument records that the
 * map-mode classifier reads, and which verdict follows. The small rules for clamping, velocity
 * ranges, groups and names are tested on structs filled by hand, and the records built from such
 * structs come next. The last tests run end to end: byte strings assembled from builder blocks go
 * through the parser and then the detector. Metadata is compared as dumped text, so the type of a
 * value counts as well as its size. The tests share no state, since each one builds its own
 * documents.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "analysis/map_mode.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"

namespace exs = qm::formats::exs24;
namespace ad = qm::formats::exs24::adapter_detail;
using exs24test::Header;
using qm::Json;

namespace {

// Wraps a payload in a block with its header. The callers below use type 0 for the instrument, 1
// for zones, 2 for groups and 3 for samples, and the index restarts at 0 for each type.
std::string blk(std::uint8_t type, const std::string& payload, std::uint32_t index, const std::string& name = "") {
  Header h;
  h.raw_type = type;
  h.index = index;
  h.name = name;
  return exs24test::block(h, payload);
}

// Holds what the kit and the piano vary; instrument_bytes fixes the other zone fields. The group
// and sample members are positions in the vectors passed along with the zones. Zones are filled by
// brace lists in member order, so a field inserted in the middle would shift the values after it.
struct KitZone {
  std::string name;
  std::uint8_t key_low, key_high;
  std::uint32_t group, sample;
  std::uint8_t options = 0;       // 0x01 one-shot, 0x02 pitch off, 0x08 velocity range on
  std::uint8_t loop_options = 0;  // 0x01 loop on
  // The kit and the piano leave these at 0 and 127 and do not set bit 0x08, so their zones put no
  // velocity limit of their own.
  std::uint8_t velocity_low = 0, velocity_high = 127;
};

// An instrument of the given zones, groups and sample file names, laid out as
// a real file: instrument block first, then zones, groups and samples.
std::string instrument_bytes(const std::string& name, const std::vector<KitZone>& zones,
                             const std::vector<exs24test::Group>& groups, const std::vector<std::string>& samples) {
  exs24test::Instrument inst;
  // Slots 1 to 3 carry the counts of zones, groups and samples. They come from the same vectors
  // the loops below write out, so counts and blocks agree.
  inst.values[1] = static_cast<std::uint32_t>(zones.size());
  inst.values[2] = static_cast<std::uint32_t>(groups.size());
  inst.values[3] = static_cast<std::uint32_t>(samples.size());
  std::string out = blk(0, exs24test::instrument_payload(true, inst), 0, name);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    exs24test::Zone z;
    z.options = zones[i].options;
    z.loop_options = zones[i].loop_options;
    z.key_low = zones[i].key_low;
    z.key_high = zones[i].key_high;
    // The lowest key doubles as the root: a one-key drum zone sits on its root, and a piano zone
    // over keys 24 to 29 has root 24.
    z.root_key = zones[i].key_low;
    z.velocity_low = zones[i].velocity_low;
    z.velocity_high = zones[i].velocity_high;
    z.group_index = zones[i].group;
    z.sample_index = zones[i].sample;
    // The loop points 1000 and 40000 lie inside the sample's end of 44099. They are written for
    // every zone, looped or not; bit 0x01 of loop_options is what turns the loop on.
    z.sample_end = 44099;
    z.loop_start = 1000;
    z.loop_end = 40000;
    out += blk(1, exs24test::zone_payload(true, z), static_cast<std::uint32_t>(i), zones[i].name);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Groups go out without a name, as exs24test::Group is given none here and blk falls back to
    // an empty one.
    out += blk(2, exs24test::group_payload(true, groups[i]), static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    exs24test::Sample s;
    // Only the folder goes into the path; the file name is stored apart. The parsed-kit test below
    // relies on this when it expects the bare folder as the sample path.
    s.path = "/Library/Samples/Kit";
    s.file_name = samples[i];
    out += blk(3, exs24test::sample_payload(true, s), static_cast<std::uint32_t>(i), samples[i]);
  }
  return out;
}

// Twelve zones of one key each, on keys 36 to 47, with one sample apiece. They are one-shot with
// pitch off, and two groups on channel 10 split the hi-hats from the rest.
std::string drum_kit_bytes() {
  const char* names[] = {"Kick",    "Snare",    "Closed HiHat", "Open HiHat",  "Pedal HiHat", "Low Tom",
                         "Mid Tom", "High Tom", "Crash Cymbal", "Ride Cymbal", "Clap",        "Rimshot"};
  std::vector<KitZone> zones;
  std::vector<std::string> samples;
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Positions 2 to 4 in the name list are the three hi-hats, which go to group 1. Reordering the
    // names would put other drums in the exclusive group.
    const bool hat = i >= 2 && i <= 4;
    zones.push_back({names[i], static_cast<std::uint8_t>(36 + i), static_cast<std::uint8_t>(36 + i), hat ? 1u : 0u, i,
                     0x01 | 0x02});
    samples.push_back(std::string(names[i]) + ".wav");
  }
  exs24test::Group channel_ten;
  channel_ten.enable_by_type = 5;
  channel_ten.midi_channel = 10;
  // Copied after the channel fields are set, so the hats keep channel 10 and differ only in their
  // exclusive group.
  exs24test::Group hats = channel_ten;
  hats.exclusive_group = 1;
  return instrument_bytes("Studio Drum Kit", zones, {channel_ten, hats}, samples);
}

// Fourteen zones of six keys that meet without gaps: the first covers 24 to 29, the last 102 to
// 107 (24 + 6 * 13 = 102). They loop, follow pitch and share one default group, the opposite of
// the kit in each of these traits.
std::string piano_bytes() {
  std::vector<KitZone> zones;
  std::vector<std::string> samples;
  for (std::uint32_t i = 0; i < 14; ++i) {
    const auto low = static_cast<std::uint8_t>(24 + 6 * i);
    zones.push_back({"Piano " + std::to_string(low), low, static_cast<std::uint8_t>(low + 5), 0, i, 0, 0x01});
    samples.push_back("Grand Piano " + std::to_string(low) + ".aif");
  }
  return instrument_bytes("Concert Grand Piano", zones, {exs24test::Group{}}, samples);
}

exs::EXSDocument parse(const std::string& bytes) { return exs::parse_exs24_bytes(bytes); }

}  // namespace

// A value that converts is held to the range, so 200 gives 127 and -5 gives 0. One that does not
// convert yields the fallback untouched, even outside the range: null with fallback 200 stays 200.
TEST(Exs24MapModeAdapter, ClampMidiValueConvertsStrictlyAndReturnsTheDefaultUnclamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    std::int64_t fallback;
    std::int64_t expected;
  } cases[] = {
      {200, 0, 127},     {-5, 0, 0},      {3.9, 0, 3},         {" 64 ", 0, 64},
      {"3.5", 9, 9},     {nullptr, 9, 9}, {nullptr, 200, 200}, {Json::object(), 7, 7},
      {inf, 5, 5},       {nan, 5, 5},     {true, 0, 1},        {"1_0", 0, 10},
      {"abc", 200, 200},
  };
  // Text is read more strictly than numbers: the number 3.9 is cut to 3, but the text 3.5 is no
  // integer and gives the fallback 9. Blanks around 64 and the underscore in 1_0 are accepted.
  // Infinity and NaN have no integer value, so they fall back as well.
  for (const auto& c : cases) {
    EXPECT_EQ(ad::clamp_midi_value(c.value, 0, 127, c.fallback), c.expected) << c.value.dump();
  }
}

// The zone's numbers count only when its range is enabled; otherwise it stands for the full range.
// Reversed ends are swapped before the overlap is taken: 100..20 becomes 20..100, and with a group
// of 50..90 leaves 50..90. Zones of 10..20 and groups of 30..40 share nothing, so the result is
// 1..127 with the flag set.
TEST(Exs24MapModeAdapter, EffectiveVelocityRangeIntersectsZoneAndGroup) {
  struct Case {
    const char* what;
    bool zone_enabled;
    std::int64_t zone_low, zone_high;
    bool has_group;
    std::int64_t group_low, group_high;
    // Expected results start at 1 because a low end of 0 is raised. A stored 64..0 is reversed to
    // 0..64 and ends as 1..64; the 0 is not read as a missing limit.
    std::int64_t low, high;
    bool invalid;
  } cases[] = {
      {"zone off, no group", false, 10, 20, false, 0, 0, 1, 127, false},
      {"reversed zone inside a group", true, 100, 20, true, 50, 90, 50, 90, false},
      {"no overlap gives the full range", true, 10, 20, true, 30, 40, 1, 127, true},
      {"0..0 raised to 1..1", true, 0, 0, false, 0, 0, 1, 1, false},
      {"disabled zone numbers ignored", false, 40, 60, true, 0, 127, 1, 127, false},
      {"stored ceiling 0 is a ceiling", true, 64, 0, false, 0, 0, 1, 64, false},
      {"reversed group", false, 0, 127, true, 90, 30, 30, 90, false},
      {"clamped above 127", true, 100, 255, true, 0, 127, 100, 127, false},
  };
  for (const auto& c : cases) {
    exs::EXSZone zone;
    zone.velocity_range_enabled = c.zone_enabled;
    zone.velocity_low = c.zone_low;
    zone.velocity_high = c.zone_high;
    exs::EXSGroup group;
    group.velocity_low = c.group_low;
    group.velocity_high = c.group_high;
    // A missing group is passed as null, so the zeros in the rows without a group set no limit.
    // Passing the struct there would cut the range down to its 0..0.
    const auto r = ad::effective_velocity_range(zone, c.has_group ? &group : nullptr);
    EXPECT_EQ(r.low, c.low) << c.what;
    EXPECT_EQ(r.high, c.high) << c.what;
    EXPECT_EQ(r.invalid_intersection, c.invalid) << c.what;
  }
}

TEST(Exs24MapModeAdapter, GroupRulesForChannelChokeAndRoundRobin) {
  struct Case {
    std::int64_t enable_by, channel;
    // A channel comes out only for enable type 5 with a number from 1 to 16. Channels 0 and 17
    // give null, and so does a valid channel under another type, such as type 2 with channel 3.
    Json expected;
  } channels[] = {{5, 16, 16}, {5, 1, 1}, {5, 0, nullptr}, {5, 17, nullptr}, {2, 3, nullptr}, {0, 10, nullptr}};
  for (const auto& c : channels) {
    exs::EXSGroup g;
    g.enable_by_type = c.enable_by;
    g.midi_channel = c.channel;
    EXPECT_EQ(ad::effective_midi_channel(&g), c.expected) << c.enable_by << "/" << c.channel;
  }
  EXPECT_EQ(ad::effective_midi_channel(nullptr), Json(nullptr));

  // An exclusive group of 0 means none, so the record holds null while the metadata keeps the raw
  // 0. A non-zero number goes to exclusive_group, and choke_group stays null.
  exs::EXSGroup none;
  const auto no_choke = exs::build_detection_group_from_exs(0, none);
  EXPECT_TRUE(no_choke.exclusive_group.is_null());
  EXPECT_EQ(no_choke.metadata["exclusive_group_raw"], 0);
  exs::EXSGroup three;
  three.exclusive_group = 3;
  const auto choked = exs::build_detection_group_from_exs(0, three);
  EXPECT_EQ(choked.exclusive_group, 3);
  EXPECT_EQ(choked.metadata["exclusive_group_raw"], 3);
  EXPECT_TRUE(choked.choke_group.is_null());
  EXPECT_EQ(ad::group_choke_value(nullptr), Json(nullptr));

  // Having a position is what marks a round-robin group, not its value: 0 counts, an unset
  // position does not. Enable type 2 is enough by itself, with no position set.
  exs::EXSGroup position_zero;
  position_zero.round_robin_position = 0;
  EXPECT_TRUE(ad::is_round_robin_group(position_zero));
  EXPECT_FALSE(ad::is_round_robin_group(exs::EXSGroup{}));
  exs::EXSGroup by_round_robin;
  by_round_robin.enable_by_type = 2;
  EXPECT_TRUE(ad::is_round_robin_group(by_round_robin));
}

TEST(Exs24MapModeAdapter, DetectionGroupNamesIdsAndMetadataOrder) {
  exs::EXSGroup g;
  g.block_index = 9;
  g.round_robin_position = 2;
  g.velocity_low = 200;
  g.muted = true;
  g.polyphony = 8;
  g.release_trigger = true;
  // The id and the substitute name come from the index passed in, 4, not from the block index 9.
  // The metadata keeps stored numbers as they are, so a low velocity of 200 is not clamped there.
  const auto four = exs::build_detection_group_from_exs(4, g);
  EXPECT_EQ(four.id, "exs-group-4");
  EXPECT_EQ(four.name, "Group 4");
  EXPECT_EQ(four.round_robin_enabled, true);
  EXPECT_EQ(four.round_robin_position, 2);
  const Json expected = Json::parse(R"({"source_format":"exs24","source_group_index":4,"block_index":9,
      "enable_by_type":0,"midi_channel_raw":0,"release_trigger":true,"velocity_low_raw":200,
      "velocity_high_raw":0,"exclusive_group_raw":0,"round_robin_position_raw":2,"muted":true,"polyphony":8})");
  EXPECT_EQ(four.metadata.dump(), expected.dump());

  // A name of blanks is kept as it stands; the numbered substitute is for an empty name. Sample
  // names, tested below, are trimmed first.
  g.name = "   ";
  g.round_robin_position.reset();
  const auto zero = exs::build_detection_group_from_exs(0, g);
  EXPECT_EQ(zero.id, "exs-group-0");
  EXPECT_EQ(zero.name, "   ");
  EXPECT_EQ(zero.round_robin_enabled, false);
  EXPECT_TRUE(zero.round_robin_position.is_null());
  EXPECT_TRUE(zero.metadata["round_robin_position_raw"].is_null());
}

TEST(Exs24MapModeAdapter, SampleAndInstrumentNames) {
  // The order of choice is the file name, then the sample's name, then a numbered label. Text that
  // is blank after trimming counts as absent, and a null sample gets its own label so that it can
  // be told from an unnamed one.
  EXPECT_EQ(ad::sample_display_name(nullptr, 7), "Missing EXS Sample 7");
  exs::EXSSample s;
  s.name = " \t";
  s.file_name = "  ";
  EXPECT_EQ(ad::sample_display_name(&s, 7), "EXS Sample 7");
  EXPECT_EQ(ad::sample_display_name(&s, 0), "EXS Sample 0");
  s.name = " Kick Block ";
  EXPECT_EQ(ad::sample_display_name(&s, 7), "Kick Block");
  // The trailing character is an ideographic space, so trimming has to cover Unicode blanks and
  // not just ASCII ones.
  s.file_name = " kick.wav\u3000";
  EXPECT_EQ(ad::sample_display_name(&s, 7), "kick.wav");

  EXPECT_EQ(ad::sample_path_for_detection(nullptr), "");
  // The path falls back in the other direction: an empty stored path gives the trimmed file name,
  // a stored path beats the file name, and a resolved path beats both.
  s.file_path = "";
  EXPECT_EQ(ad::sample_path_for_detection(&s), "kick.wav");
  s.file_path = " /Samples/Kit ";
  EXPECT_EQ(ad::sample_path_for_detection(&s), "/Samples/Kit");
  s.resolved_path = "/found/kick.wav";
  EXPECT_EQ(ad::sample_path_for_detection(&s), "/found/kick.wav");

  exs::EXSDocument doc;
  EXPECT_EQ(ad::source_name(doc), "EXS24 Instrument");
  // Just the last extension is dropped, so the dot inside the name survives. The instrument's own
  // name wins over this one unless it is blank, and a no-break space counts as blank.
  doc.source_path = "/x/Drums.Dry.exs";
  EXPECT_EQ(ad::source_name(doc), "Drums.Dry");
  doc.instrument = std::make_shared<exs::EXSInstrument>();
  doc.instrument->name = "\u00a0 ";
  EXPECT_EQ(ad::source_name(doc), "Drums.Dry");
  doc.instrument->name = "  Piano ";
  EXPECT_EQ(ad::source_name(doc), "Piano");
}

TEST(Exs24MapModeAdapter, DetectionZoneFromAZoneWithItsGroupAndSample) {
  exs::EXSZone z;
  z.block_index = 3;
  z.key_low = 200;
  z.key_high = 40;
  z.root_key = 36;
  z.velocity_range_enabled = true;
  z.velocity_low = 10;
  z.velocity_high = 20;
  z.one_shot = true;
  z.pitch_enabled = false;
  z.group_index = 1;
  z.sample_index = 5;
  exs::EXSGroup g;
  g.velocity_low = 30;
  g.velocity_high = 40;
  g.enable_by_type = 5;
  g.midi_channel = 10;
  g.exclusive_group = 2;
  g.release_trigger = true;
  exs::EXSSample s;
  s.file_name = "snare.wav";

  // Keys are clamped but not swapped: 200 becomes 127 and stays the low key above 40. The
  // velocities 10..20 and 30..40 do not meet, so the zone gets 1..127, and the raw numbers remain
  // readable in the metadata.
  const auto zone = exs::build_detection_zone_from_exs(0, z, &g, &s);
  EXPECT_EQ(zone.id, "exs-zone-0");
  EXPECT_EQ(zone.name, "Zone 0");
  EXPECT_EQ(zone.sample_name, "snare.wav");
  EXPECT_EQ(zone.key_low, 127);
  EXPECT_EQ(zone.key_high, 40);
  EXPECT_EQ(zone.root_key, 36);
  EXPECT_EQ(zone.velocity_low, 1);
  EXPECT_EQ(zone.velocity_high, 127);
  EXPECT_EQ(zone.midi_channel, 10);
  EXPECT_EQ(zone.exclusive_group, 2);
  EXPECT_TRUE(zone.choke_group.is_null());
  EXPECT_EQ(zone.release_trigger, true);
  EXPECT_EQ(zone.pitch_tracking, false);
  EXPECT_EQ(zone.one_shot, true);
  EXPECT_EQ(zone.group_id, "exs-group-1");
  const Json expected = Json::parse(R"({"source_format":"exs24","source_zone_index":0,"source_group_index":1,
      "source_sample_index":5,"block_index":3,"velocity_range_enabled":true,"zone_velocity_low_raw":10,
      "zone_velocity_high_raw":20,"group_velocity_low_raw":30,"group_velocity_high_raw":40,
      "invalid_velocity_intersection":true,"pitch_enabled_raw":false,"one_shot_raw":true,"loop_enabled_raw":false,
      "reverse_raw":false,"group_release_trigger":true,"group_exclusive_group":2,"group_enable_by_type":5,
      "group_midi_channel_raw":10,"sample_missing":false,"sample_resolved":false})");
  EXPECT_EQ(zone.metadata.dump(), expected.dump());

  z.name = "  ";
  // The same zone without its group and sample. With nothing to intersect, its own 10..20 now
  // holds and the invalid flag clears. The group id still names group 1, since it is made from the
  // index stored in the zone.
  const auto orphan = exs::build_detection_zone_from_exs(12, z, nullptr, nullptr);
  EXPECT_EQ(orphan.name, "  ");
  EXPECT_EQ(orphan.sample_name, "Missing EXS Sample 5");
  EXPECT_EQ(orphan.sample_path, "");
  EXPECT_EQ(orphan.release_trigger, false);
  EXPECT_TRUE(orphan.midi_channel.is_null());
  EXPECT_TRUE(orphan.exclusive_group.is_null());
  EXPECT_EQ(orphan.group_id, "exs-group-1");
  EXPECT_EQ(orphan.velocity_low, 10);
  EXPECT_EQ(orphan.velocity_high, 20);
  for (const char* key : {"group_velocity_low_raw", "group_velocity_high_raw", "group_release_trigger",
                          "group_exclusive_group", "group_enable_by_type", "group_midi_channel_raw"}) {
    EXPECT_TRUE(orphan.metadata[key].is_null()) << key;
  }
  EXPECT_EQ(orphan.metadata["sample_missing"], true);
  EXPECT_EQ(orphan.metadata["sample_resolved"], false);
  EXPECT_EQ(orphan.metadata["invalid_velocity_intersection"], false);
}

TEST(Exs24MapModeAdapter, InstrumentCountsBrokenReferencesAndOrdersByIndex) {
  exs::EXSDocument doc;
  doc.source_path = "/kits/Broken Kit.exs";
  // The index is the key under which the zone is stored and later the number in its id; the other
  // two arguments may point at records the document does not hold.
  const auto add_zone = [&](std::int64_t index, std::int64_t group, std::int64_t sample) {
    auto z = std::make_shared<exs::EXSZone>();
    z->group_index = group;
    z->sample_index = sample;
    doc.zones.put(index, z);
  };
  // Stored out of order on purpose: the records come out by ascending index.
  add_zone(5, 9, 0);
  add_zone(2, 9, 1);
  add_zone(0, 0, 4);
  doc.groups.put(3, std::make_shared<exs::EXSGroup>());
  doc.groups.put(0, std::make_shared<exs::EXSGroup>());
  doc.samples.put(0, std::make_shared<exs::EXSSample>());  // used by two zones, unresolved
  doc.samples.put(1, std::make_shared<exs::EXSSample>());
  doc.samples.at(1)->resolved_path = "/found/one.wav";
  doc.samples.put(2, std::make_shared<exs::EXSSample>());  // used by no zone, unresolved
  doc.issues.push_back({"warning", "ZONE_GROUP_MISSING", "zone names group 9", 168});
  doc.issues.push_back({"info", "TRAILING", "extra", std::nullopt});

  // Zones 5 and 2 both name the absent group 9, which counts as 2: references are counted, not
  // distinct groups. Zone 0 names the absent sample 4, giving 1. Samples 0 and 2 have no resolved
  // path, giving 2, although no zone uses sample 2.
  const auto inst = exs::build_detection_instrument_from_exs(doc);
  // The document has no instrument record, so the name comes from the source file without its
  // extension.
  EXPECT_EQ(inst.name, "Broken Kit");
  // Fatal on purpose: the lines below index the zones, and going on with fewer than three would
  // read past the end.
  ASSERT_EQ(inst.zones.size(), 3u);
  EXPECT_EQ(inst.zones[0].id, "exs-zone-0");
  EXPECT_EQ(inst.zones[1].id, "exs-zone-2");
  EXPECT_EQ(inst.zones[2].id, "exs-zone-5");
  ASSERT_EQ(inst.groups.size(), 2u);
  EXPECT_EQ(inst.groups[0].id, "exs-group-0");
  EXPECT_EQ(inst.groups[1].id, "exs-group-3");
  EXPECT_EQ(inst.zones[1].metadata["sample_resolved"], true);
  EXPECT_EQ(inst.zones[1].sample_path, "/found/one.wav");
  EXPECT_EQ(inst.zones[0].metadata["sample_missing"], true);
  EXPECT_FALSE(inst.explicit_mode.has_value());
  EXPECT_EQ(inst.category, "");
  const Json expected = Json::parse(R"({"source_format":"exs24","source_path":"/kits/Broken Kit.exs",
      "zone_count":3,"group_count":2,"sample_count":3,"missing_group_references":2,
      "missing_sample_references":1,"unresolved_sample_count":2,"parser_issue_count":2,"parser_issues":[
      {"severity":"warning","code":"ZONE_GROUP_MISSING","message":"zone names group 9","block_offset":168},
      {"severity":"info","code":"TRAILING","message":"extra","block_offset":null}]})");
  EXPECT_EQ(inst.metadata.dump(), expected.dump());
}

// A document with nothing in it still yields a complete record: zero counts, an empty issue list
// rather than null, and a null source path. The detector answers with its default verdict at
// confidence 0.2.
TEST(Exs24MapModeAdapter, EmptyDocumentGetsTheDefaultVerdict) {
  const exs::EXSDocument doc;
  const auto inst = exs::build_detection_instrument_from_exs(doc);
  EXPECT_TRUE(inst.zones.empty());
  EXPECT_TRUE(inst.groups.empty());
  EXPECT_TRUE(inst.metadata["source_path"].is_null());
  EXPECT_EQ(inst.metadata["parser_issues"], Json::array());
  for (const char* key : {"zone_count", "group_count", "sample_count", "missing_group_references",
                          "missing_sample_references", "unresolved_sample_count", "parser_issue_count"}) {
    EXPECT_EQ(inst.metadata[key], 0) << key;
  }
  const auto result = exs::detect_exs24_map_mode(doc);
  EXPECT_EQ(result.mode, "instrument");
  EXPECT_EQ(result.source, "default");
  EXPECT_DOUBLE_EQ(result.confidence, 0.2);
}

TEST(Exs24MapModeAdapter, ParsedDrumKitIsDrumsAndParsedPianoIsAnInstrument) {
  const auto kit = parse(drum_kit_bytes());
  ASSERT_EQ(kit.zones.size(), 12u);
  const auto kit_inst = exs::build_detection_instrument_from_exs(kit);
  // Zone 2 is the closed hi-hat. Its value of 1 comes from the hats group, so this follows the
  // group index from the bytes through the parser to the record.
  EXPECT_EQ(kit_inst.zones[2].exclusive_group, 1);
  EXPECT_EQ(kit_inst.zones[0].midi_channel, 10);
  EXPECT_EQ(kit_inst.zones[2].sample_path, "/Library/Samples/Kit");
  // Parsing from bytes alone resolves no sample, so all twelve count as unresolved, and the path
  // above is the stored folder.
  EXPECT_EQ(kit_inst.metadata["unresolved_sample_count"], 12);
  const auto drums = exs::detect_exs24_map_mode(kit);
  EXPECT_EQ(drums.mode, "drums");
  EXPECT_EQ(drums.source, "auto-detection");
  EXPECT_TRUE(qm::analysis::should_auto_apply_detection(drums)) << drums.confidence;

  const auto piano = parse(piano_bytes());
  const auto keys = exs::detect_exs24_map_mode(piano);
  EXPECT_EQ(keys.mode, "instrument");
  EXPECT_EQ(exs::build_detection_instrument_from_exs(piano).name, "Concert Grand Piano");
}

// The verdict is built without the metadata records; it must stay the one the
// classifier gives for the full detection instrument, evidence included.
TEST(Exs24MapModeAdapter, VerdictEqualsTheClassifierOnTheFullInstrument) {
  // Zone 3 is sent to group 7 where the kit has groups 0 and 1, and zone 5 to sample 40 where it
  // has 0 to 11. The kit row below parses its bytes again, because zones are held through shared
  // pointers and a copy could carry these edits.
  exs::EXSDocument broken = parse(drum_kit_bytes());
  broken.zones.at(3)->group_index = 7;    // a group the document lacks
  broken.zones.at(5)->sample_index = 40;  // a sample the document lacks
  broken.samples.at(0)->resolved_path = "/found/Kick.wav";
  const std::vector<std::pair<const char*, exs::EXSDocument>> documents = {
      {"kit", parse(drum_kit_bytes())}, {"piano", parse(piano_bytes())}, {"broken kit", broken}, {"empty", {}}};
  for (const auto& [label, doc] : documents) {
    SCOPED_TRACE(label);
    // The expected verdict takes the long way, building the full records and passing them to the
    // classifier, while the other call goes straight from the document.
    const auto want = qm::analysis::detect_map_mode(exs::build_detection_instrument_from_exs(doc));
    const auto got = exs::detect_exs24_map_mode(doc);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.source, want.source);
    // Scores and confidence are compared exactly, with no tolerance, so both ways have to reach
    // the same floating-point result and not merely a close one.
    EXPECT_EQ(got.confidence, want.confidence);
    EXPECT_EQ(got.drum_score, want.drum_score);
    EXPECT_EQ(got.instrument_score, want.instrument_score);
    EXPECT_EQ(got.reasons, want.reasons);
    EXPECT_EQ(got.warnings, want.warnings);
    // The sizes must match before the loop, which indexes both lists by the length of the first.
    // The evidence is compared place by place, so its order counts too.
    ASSERT_EQ(got.evidence.size(), want.evidence.size());
    for (std::size_t i = 0; i < got.evidence.size(); ++i) {
      EXPECT_EQ(got.evidence[i].code, want.evidence[i].code);
      EXPECT_EQ(got.evidence[i].target, want.evidence[i].target);
      EXPECT_EQ(got.evidence[i].score, want.evidence[i].score);
      EXPECT_EQ(got.evidence[i].message, want.evidence[i].message);
    }
    EXPECT_EQ(got.diagnostics.dump(), want.diagnostics.dump());
  }
}
