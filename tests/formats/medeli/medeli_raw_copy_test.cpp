// Unchanged imported zones copied back from the kept bytes, and the cases
// that fall back to encoding the region anew.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "common/errors.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_raw_copy.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"

namespace qm::formats::medeli {
namespace {

// Two lower-case digits for each byte, the high half first: 0xC7 becomes "c7".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string to_upper_hex(const Json& text) {
  std::string out = text.get<std::string>();
  // The cast is needed because toupper() is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Shared by all tests here. Its loop of 2 to 6 is repeated in meta_of() and stereo_zones(), so a
// change has to be made in all three.
const Json REGION = {{"name", "Pad"},
                     {"lokey", 0},
                     {"hikey", 127},
                     {"lovel", 1},
                     {"hivel", 127},
                     {"pitch_keycenter", 60},
                     {"loop_mode", "loop_forward"},
                     {"loop_start", 2},
                     {"loop_end", 6}};

// What the reader keeps for a region whose zones were encoded from it.
Json meta_of(const Json& region, const std::vector<EncodedZone>& zones, std::int64_t extent) {
  // Zone i is given wave i and channel i. The fingerprint further down is taken from the same
  // region, so an unedited region matches what was kept.
  Json stored = Json::array();
  for (std::size_t i = 0; i < zones.size(); ++i)
    stored.push_back({{"record", hex(zones[i].record)},
                      {"entry", hex(zones[i].entry)},
                      {"block", hex(zones[i].block)},
                      {"wave", static_cast<std::int64_t>(i)},
                      {"extent", extent},
                      {"rate", 44100},
                      {"channel", static_cast<std::int64_t>(i)}});
  return {{"zones", stored},
          {"source", "x.voi:1000"},
          {"loop", {2, 6}},
          {"root", 60},
          {"fingerprint", fingerprint(region)}};
}

// A rising ramp from `base`: frames(8, 100) holds 100 to 107, so every value tells which channel
// and frame it came from.
std::vector<std::int16_t> frames(int n, std::int16_t base) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(base + i));
  return out;
}

// The right zone comes first and takes channel 0, the left one channel 1, in line with the
// channels meta_of() stores.
std::vector<EncodedZone> stereo_zones() {
  return {computed_zone(REGION, frames(8, 0), 2, 6, 'R', 0), computed_zone(REGION, frames(8, 100), 2, 6, 'L', 1)};
}

// Gives the message of the refusal, or an empty string when raw_zones() returns normally, whether
// or not it copied anything.
std::string damage(const Json& meta, const std::vector<std::vector<std::int16_t>>& channels) {
  try {
    (void)raw_zones(REGION, channels, meta);
  } catch (const VoiExportError& e) {
    return e.what();
  }
  return "";
}

TEST(MedeliRawCopy, UnchangedZonesComeBackByteForByte) {
  const auto zones = stereo_zones();
  const Json meta = meta_of(REGION, zones, 8);
  // The channels hold 10 frames while the stored extent is 8, so the copy has to cut the last two
  // off.
  const auto copied = raw_zones(REGION, {frames(10, 0), frames(10, 100)}, meta);
  ASSERT_TRUE(copied.has_value());
  ASSERT_EQ(copied->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*copied)[i].record, zones[i].record);
    EXPECT_EQ((*copied)[i].entry, zones[i].entry);
    EXPECT_EQ((*copied)[i].block, zones[i].block);
    EXPECT_EQ((*copied)[i].loop, (std::pair<std::int64_t, std::int64_t>{2, 6}));
    EXPECT_EQ((*copied)[i].order, static_cast<std::int64_t>(i));
    EXPECT_EQ((*copied)[i].rate, 44100);
    EXPECT_FALSE((*copied)[i].level_clipped.has_value());
  }
  EXPECT_EQ((*copied)[1].wave, frames(8, 100)) << "exactly the extent, from the zone's channel";
  // The id joins the source's name with the stored wave index, which lets zones of one stored wave
  // be recognised as sharing it.
  EXPECT_EQ((*copied)[0].wave_id, Json::array({"voi", "x.voi:1000", 0}));
  EXPECT_TRUE(level_clipped_names(*copied).empty());
}

TEST(MedeliRawCopy, StoredZonesThatNoLongerFitAreEncodedAnew) {
  const auto zones = stereo_zones();
  const Json meta = meta_of(REGION, zones, 8);
  const std::vector<std::vector<std::int16_t>> stereo = {frames(8, 0), frames(8, 100)};
  // Every false result in this test is an empty optional and not an exception: the kept data is
  // readable but no longer fits.
  EXPECT_FALSE(raw_zones(REGION, {frames(8, 0)}, meta)) << "stereo metadata, mono file";
  Json edited = REGION;
  edited["lokey"] = 12;
  EXPECT_FALSE(raw_zones(edited, stereo, meta)) << "an edited key range";
  EXPECT_FALSE(raw_zones(REGION, {frames(7, 0), frames(8, 100)}, meta)) << "a channel shorter than the extent";
  Json short_extent = meta;
  // The loop ends at 6, so an extent of 5 would cut into it.
  short_extent["zones"][1]["extent"] = 5;
  EXPECT_FALSE(raw_zones(REGION, stereo, short_extent)) << "an extent before the loop end";
  Json short_block = meta;
  // The bytes are cut before they are turned into hex, so the text remains readable and only its
  // length is wrong. Unreadable hex is refused with an error instead.
  short_block["zones"][0]["block"] = hex(zones[0].block.substr(0, 99));
  EXPECT_FALSE(raw_zones(REGION, stereo, short_block)) << "a 99-byte block";
  Json short_record = meta;
  short_record["zones"][0]["record"] = hex(zones[0].record.substr(0, 155));
  EXPECT_FALSE(raw_zones(REGION, stereo, short_record));
  Json short_entry = meta;
  short_entry["zones"][0]["entry"] = "0000";
  EXPECT_FALSE(raw_zones(REGION, stereo, short_entry));
  Json no_fingerprint = meta;
  // Without a stored fingerprint nothing proves the region unchanged, so it counts as changed.
  no_fingerprint.erase("fingerprint");
  EXPECT_FALSE(raw_zones(REGION, stereo, no_fingerprint));
  Json kit = meta;
  kit["kit_fingerprint"] = "36";
  // Stands in for the default fingerprint and looks at the low key alone, which gives "0" for this
  // region. The stored "36" therefore fails and the stored "0" passes.
  const FingerprintFn keys_only = [](const Json& r) { return r.value("lokey", Json()).dump(); };
  EXPECT_FALSE(raw_zones(REGION, stereo, kit, keys_only, "kit_fingerprint"));
  kit["kit_fingerprint"] = "0";
  EXPECT_TRUE(raw_zones(REGION, stereo, kit, keys_only, "kit_fingerprint"));
}

TEST(MedeliRawCopy, StoredFieldsFillTheirDefaults) {
  const auto zones = stereo_zones();
  Json meta = meta_of(REGION, zones, 8);
  for (auto& z : meta["zones"]) {
    // Without a stored channel, a zone takes the one at its own position.
    z.erase("channel");
    z["wave"] = 3;
  }
  // A rate of zero and a missing rate both become 44100.
  meta["zones"][0]["rate"] = 0;
  meta["zones"][1].erase("rate");
  const auto copied = raw_zones(REGION, {frames(8, 0), frames(8, 100)}, meta);
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)[0].wave, frames(8, 0));
  EXPECT_EQ((*copied)[1].wave, frames(8, 100));
  EXPECT_EQ((*copied)[0].rate, 44100);
  EXPECT_EQ((*copied)[1].rate, 44100);
  EXPECT_EQ((*copied)[0].wave_id, (*copied)[1].wave_id) << "one stored wave, one wave id";
  Json upper = meta_of(REGION, zones, 8);
  // Hex digits are accepted in either case.
  upper["zones"][0]["block"] = to_upper_hex(upper["zones"][0]["block"]);
  EXPECT_TRUE(raw_zones(REGION, {frames(8, 0), frames(8, 100)}, upper));
}

TEST(MedeliRawCopy, DamagedMetadataFailsTheExport) {
  const auto zones = stereo_zones();
  const std::vector<std::vector<std::int16_t>> stereo = {frames(8, 0), frames(8, 100)};
  const Json meta = meta_of(REGION, zones, 8);
  // Each change is made on a fresh copy, so the cases don't add up.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json m = meta;
    change(m);
    return damage(m, stereo);
  };
  // "zz" holds no hex digits; "abc" in the next case has an odd number of them and can't form
  // whole bytes.
  EXPECT_EQ(with([](Json& m) { m["zones"][0]["record"] = "zz"; }),
            "Pad: the kept Medeli zone data is damaged (record)");
  EXPECT_EQ(with([](Json& m) { m["zones"][0]["block"] = "abc"; }), "Pad: the kept Medeli zone data is damaged (block)");
  EXPECT_EQ(with([](Json& m) { m["zones"][1].erase("entry"); }), "Pad: the kept Medeli zone data is damaged (entry)");
  EXPECT_EQ(with([](Json& m) { m.erase("loop"); }), "Pad: the kept Medeli zone data is damaged (loop)");
  EXPECT_EQ(with([](Json& m) { m["zones"][0].erase("wave"); }), "Pad: the kept Medeli zone data is damaged (wave)");
  EXPECT_EQ(with([](Json& m) { m["zones"][0].erase("extent"); }), "Pad: the kept Medeli zone data is damaged (extent)");
  // With two channels only 0 and 1 are valid, so 2 is the first value out of range.
  EXPECT_EQ(with([](Json& m) { m["zones"][0]["channel"] = 2; }), "Pad: the kept Medeli zone data is damaged (channel)");
  EXPECT_EQ(with([](Json& m) { m["zones"][0]["channel"] = "left"; }),
            "Pad: the kept Medeli zone data is damaged (channel)");
  // An object of two entries has the right count for two channels, but zones must be an array.
  EXPECT_EQ(with([](Json& m) {
              m["zones"] = Json{{"a", 1}, {"b", 2}};
            }),
            "Pad: the kept Medeli zone data is damaged (zones)");
}

}  // namespace
}  // namespace qm::formats::medeli
