// Zone encoding: names, tuning, level, pan, coarse pitch, entry and envelope
// bytes, the refusals, and what the decoders read back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"
#include "formats/medeli/medeli_zones.hpp"

namespace qm::formats::medeli {
namespace {

// The cast through unsigned char keeps bytes above 127 positive where char is signed; without it a
// stored 0x80 would compare as -128 instead of 128.
int byte(const std::string& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// Fixes the wave at three frames, the loop at 0 to 3 and the layer at 0, so a test varies just the
// region and, for a stereo half, the side.
EncodedZone zone_of(const Json& region, std::optional<char> side = {}) {
  return computed_zone(region, {1, 2, 3}, 0, 3, side, 0);
}

// Returns the refusal's text, or an empty string when the zone encodes. Only VoiExportError is
// caught, so an unrelated exception still fails the calling test.
std::string voi_error(const Json& region, std::int64_t layer = 0, std::int64_t loop_end = 3) {
  try {
    (void)computed_zone(region, {}, 0, loop_end, {}, layer);
  } catch (const VoiExportError& e) {
    return e.what();
  }
  return "";
}

TEST(MedeliZoneEncode, NamesBecomeTheirFields) {
  // A plain printable name keeps its edge blanks and double underscores. Once a character has been
  // dropped the rest is tidied: "__x--" shrinks to "x", and the two blanks in "Pino  Soft" become
  // one. Null, the number 0 and names with nothing left fall back to "zone".
  const std::vector<std::pair<Json, std::string>> table = {
      {" a__b ", " a__b "}, {"\xc3\xa9__x--", "x"},
      {"\xc3\xa9", "zone"}, {nullptr, "zone"},
      {"", "zone"},         {0, "zone"},
      {12, "12"},           {"Pi\xc3\xa9no  Soft", "Pino Soft"},
      {"a\tb", "ab"},
  };
  for (const auto& [name, text] : table) {
    const std::string field = name_bytes(name);
    ASSERT_EQ(field.size(), 128u);
    EXPECT_EQ(field.substr(0, field.find('\0')), text) << name.dump();
    EXPECT_EQ(field.substr(text.size()), std::string(128 - text.size(), '\0'));
  }
  // Of 200 characters 127 survive, because the last of the 128 bytes stays NUL to end the text.
  const std::string long_name = name_bytes(std::string(200, 'k'));
  EXPECT_EQ(long_name.substr(0, 127), std::string(127, 'k'));
  EXPECT_EQ(long_name[127], '\0');
}

TEST(MedeliZoneEncode, TuningSplitsIntoSemitonesAndCents) {
  // The semitone is the nearest whole number, with ties going to the even one, and the cents carry
  // the signed rest: 1.5 gives 2 and -50, 2.5 gives 2 and 50. Cents round the same way, so 0.125
  // is 12.5 cents and becomes 12.
  const std::vector<std::pair<Json, std::pair<std::int64_t, std::int64_t>>> table = {
      {0.5, {0, 50}},   {1.5, {2, -50}},   {2.5, {2, 50}},   {-0.5, {0, -50}},  {-1.5, {-2, 50}},
      {0.994, {1, -1}}, {12.34, {12, 34}}, {0.125, {0, 12}}, {"1.5", {2, -50}}, {0, {0, 0}}};
  for (const auto& [tune, split] : table) EXPECT_EQ(split_tune(tune), split) << tune.dump();
}

TEST(MedeliZoneEncode, LevelByteAndClipFlag) {
  // The level follows 100 * 10^(dB/20), so -6 dB gives 50.1, stored as 50. The flag depends on the
  // rounded value: 2.11 dB is 127.497 and still fits, while 2.12 dB is 127.64, would round to 128,
  // and is capped and flagged.
  const std::vector<std::tuple<Json, int, bool>> table = {{nullptr, 100, false}, {0, 100, false},    {-6, 50, false},
                                                          {2, 126, false},       {2.11, 127, false}, {2.12, 127, true},
                                                          {6, 127, true},        {-50, 0, false}};
  for (const auto& [volume, level, clipped] : table) {
    const EncodedZone z = zone_of(Json{{"volume", volume}});
    EXPECT_EQ(byte(z.block, 25), level) << volume.dump();
    EXPECT_EQ(z.level_clipped, clipped) << volume.dump();
  }
}

TEST(MedeliZoneEncode, PanSetsTheOutputLevels) {
  // 64 is full level, and a pan lowers just the side it moves away from: 30 leaves the left at 64
  // * 0.7 = 44.8, rounded to 45. A pan of 250 counts as 100.
  const std::vector<std::tuple<Json, int, int>> table = {{0, 64, 64},  {-100, 64, 0}, {100, 0, 64}, {50, 32, 64},
                                                         {30, 45, 64}, {-25, 64, 48}, {250, 0, 64}, {nullptr, 64, 64}};
  for (const auto& [pan, left, right] : table) {
    const EncodedZone z = zone_of(Json{{"pan", pan}});
    EXPECT_EQ(byte(z.block, LEFT_LEVEL), left) << pan.dump();
    EXPECT_EQ(byte(z.block, RIGHT_LEVEL), right) << pan.dump();
  }
  // A side mutes the other output, and the pan still lowers its own. A left half panned hard right
  // therefore ends with both levels at 0.
  const EncodedZone left_of_right_pan = zone_of(Json{{"pan", 100}}, 'L');
  EXPECT_EQ(byte(left_of_right_pan.block, LEFT_LEVEL), 0);
  EXPECT_EQ(byte(left_of_right_pan.block, RIGHT_LEVEL), 0);
  const EncodedZone right = zone_of(Json{{"pan", -25}}, 'R');
  EXPECT_EQ(byte(right.block, LEFT_LEVEL), 0);
  EXPECT_EQ(byte(right.block, RIGHT_LEVEL), 48);
}

TEST(MedeliZoneEncode, CoarsePitchByteAndItsRange) {
  // The byte is 64 minus the root plus the tune's semitones, in two's complement: root 127 gives
  // -63, stored as 193, and tune -65 takes it to the lower limit, -128. An absent root and the
  // text "C4" give the same byte as root 60.
  const std::vector<std::pair<Json, int>> table = {
      {Json{{"pitch_keycenter", 60}}, 4},
      {Json{{"pitch_keycenter", 64}}, 0},
      {Json{{"pitch_keycenter", 127}}, 193},
      {Json{{"pitch_keycenter", 60}, {"tune", -12}}, 248},
      {Json{{"pitch_keycenter", 127}, {"tune", -65}}, 128},
      {Json::object(), 4},
      {Json{{"pitch_keycenter", "C4"}}, 4},
  };
  for (const auto& [region, pitch] : table) EXPECT_EQ(byte(zone_of(region).block, 53), pitch) << region.dump();
  // Root 0 with tune 64 makes 128, one more than a signed byte can hold.
  EXPECT_EQ(voi_error(Json{{"name", "Pad"}, {"pitch_keycenter", 0}, {"tune", 64}}),
            "Pad: root/tune out of the format's range");
  EXPECT_EQ(voi_error(Json{{"pitch_keycenter", 0}, {"tune", 64}}), "None: root/tune out of the format's range");
  // With a pitch byte passed in, here 5, that value is stored, and the root and tune refused above
  // are accepted.
  const EncodedZone kit =
      computed_zone(Json{{"pitch_keycenter", 0}, {"tune", 64}}, {}, 0, 0, {}, 0, DEFAULT_KIT_BLOCK, 5);
  EXPECT_EQ(byte(kit.block, 53), 5);
  EXPECT_EQ(byte(zone_of(Json{{"tune", -0.5}}).block, FINE_TUNE), 206);
}

TEST(MedeliZoneEncode, ValuesTheFormatCannotHoldAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(voi_error(Json{{"name", "A"}, {"volume", inf}}), "A: volume is not a finite number");
  EXPECT_EQ(voi_error(Json{{"name", "A"}, {"volume", std::nan("")}}), "A: volume is not a finite number");
  // 1e308 is itself finite, but the gain computed from it is not, so it meets the same refusal as
  // infinity.
  EXPECT_EQ(voi_error(Json{{"name", "A"}, {"volume", 1e308}}), "A: volume is not a finite number");
  EXPECT_EQ(voi_error(Json{{"name", "A"}, {"pan", -inf}}), "A: pan is not a finite number");
  EXPECT_EQ(voi_error(Json{{"name", "A"}}, 256), "A: too many velocity layers for the format");
  EXPECT_EQ(voi_error(Json{{"name", "A"}}, -1), "A: too many velocity layers for the format");
  EXPECT_EQ(voi_error(Json{{"name", "A"}}, 0, 4294967296LL), "A: loop points do not fit the format");
  // The largest values that still fit: a layer of one byte and a loop end of 32 bits. One more of
  // either is refused above.
  EXPECT_EQ(voi_error(Json{{"name", "A"}}, 255, 4294967295LL), "");
  EXPECT_THROW(zone_of(Json{{"volume", "loud"}}), qm::ValueError);
}

TEST(MedeliZoneEncode, RecordEntryAndBlockBytes) {
  const Json region = {{"name", "Soft"}, {"lokey", 60}, {"hikey", 72}, {"lovel", 20}, {"release_trigger", true}};
  const EncodedZone z = computed_zone(region, {5, 6, 7, 8}, 1, 3, {}, 9);
  // The explicit lengths matter here and below: a string built from the bare literal would stop at
  // its first NUL.
  EXPECT_EQ(z.record.substr(0, 5), std::string("Soft\0", 5));
  EXPECT_EQ(z.record.substr(128, 8), std::string("wav\x02\0\0\0\0", 8));
  EXPECT_EQ(z.record.substr(136, 14), std::string("\x01\0\0\0\x03\0\0\0\x7f\x7f\x44\xac\0\0", 14));
  EXPECT_EQ(byte(z.record, RECORD_LAYER), 9);
  // Low bounds are stored one less than their value, key 60 as 0x3b and velocity 20 as 0x13; the
  // high bounds 72 and 127 are stored unchanged.
  EXPECT_EQ(z.entry, std::string("\x3b\x13\x48\x7f", 4));
  EXPECT_EQ(byte(z.block, 2), 0x80);
  EXPECT_EQ(z.block.substr(80, 10), DEFAULT_BLOCK.substr(80, 10)) << "no envelope: the template's bytes";
  EXPECT_EQ(byte(z.block, AEG_SWITCH_OFFSET), 0);
  EXPECT_EQ(z.wave, (std::vector<std::int16_t>{5, 6, 7, 8}));
  EXPECT_EQ(z.loop, (std::pair<std::int64_t, std::int64_t>{1, 3}));
  EXPECT_FALSE(z.order.has_value());
  EXPECT_EQ(z.name, "Soft");
  for (const auto& [lokey, floor] : std::vector<std::pair<Json, int>>{{0, 0}, {1, 0}, {60, 59}, {nullptr, 0}})
    EXPECT_EQ(byte(zone_of(Json{{"lokey", lokey}}).entry, 0), floor);
  const EncodedZone defaults = zone_of(Json::object());
  EXPECT_EQ(defaults.entry, std::string("\0\0\x7f\x7f", 4));
  EXPECT_EQ(byte(zone_of(Json{{"lokey", 80}, {"hikey", 10}}).entry, 2), 10) << "no order is enforced";
  EXPECT_EQ(byte(zone_of(Json::object()).block, 2), 0x00);
}

TEST(MedeliZoneEncode, EncodedBytesDecodeBackToTheRegion) {
  // The decoded values are compared exactly, so a new row needs numbers the stored bytes can
  // reproduce; others would come back slightly changed.
  for (const double attack : {0.0, 0.0178, 0.2, 1.225, 17.1401})
    for (const double sustain : {0.0, 50.39, 100.0})
      for (const int lokey : {0, 1, 2, 60, 127}) {
        const Json region = {{"lokey", lokey},
                             {"hikey", 127},
                             {"lovel", 10},
                             {"hivel", 99},
                             {"ampeg_attack", attack},
                             {"ampeg_decay", 2.8511},
                             {"ampeg_sustain", sustain},
                             {"ampeg_release", 0.9951}};
        const EncodedZone z = zone_of(region);
        EXPECT_EQ(byte(z.block, AEG_SWITCH_OFFSET), 0x80);
        const Json back = adsr_from_block(z.block);
        EXPECT_EQ(back["ampeg_attack"], attack);
        EXPECT_EQ(back["ampeg_decay"], 2.8511);
        EXPECT_EQ(back["ampeg_sustain"], sustain);
        EXPECT_EQ(back["ampeg_release"], 0.9951);
        // Keys 0 and 1 are both stored as 0, so a low key of 1 reads back as 0.
        EXPECT_EQ(entry_key_range(z.entry), (std::array<int, 4>{lokey == 1 ? 0 : lokey, 127, 10, 99}));
      }
}

TEST(MedeliZoneEncode, ClippedLevelsAreListedOncePerName) {
  std::vector<EncodedZone> zones;
  for (const auto& [name, volume] :
       std::vector<std::pair<Json, double>>{{"B", 6}, {"A", 6}, {"B", 6}, {"C", 0}, {nullptr, 6}})
    zones.push_back(zone_of(Json{{"name", name}, {"volume", volume}}));
  // A default-built zone carries no clip flag, so "D" must stay out of the list.
  EncodedZone copied;
  copied.name = "D";
  zones.push_back(copied);
  EXPECT_EQ(level_clipped_names(zones), (std::vector<std::string>{"A", "B", "zone"}));
}

}  // namespace
}  // namespace qm::formats::medeli
