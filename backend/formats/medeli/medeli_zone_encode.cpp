/*
 * Converts one region and one channel of its audio into the bytes of a zone. computed_zone clamps
 * the key and velocity ranges, derives pitch, level and pan, and fills a zone record, a copy of
 * the block template and the four range bytes. Settings that cannot be clamped sensibly, such as a
 * pitch outside one signed byte or a volume that is not finite, end in VoiExportError. The result
 * also carries flags for clipped and silenced levels, from which the two functions at the end
 * build report text.
 */
#include "formats/medeli/medeli_zone_encode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "model/export_plan.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace {

// Returns a reference, so a missing key needs an object that outlives the call; the static null
// serves for that and makes a missing key read like a null one.
const qm::Json& value_of(const qm::Json& region, std::string_view key) {
  static const qm::Json null_value;
  const qm::Json* v = qm::find_key(region, key);
  return v == nullptr ? null_value : *v;
}

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

std::string region_name(const qm::Json& region) { return qm::value_text(value_of(region, "name")); }

// Little-endian, lowest byte first. The string must already reach four bytes past `at`.
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A volume or pan as a real: 0.0 when empty; a finite number or the export fails.
double finite_setting(const qm::Json& region, std::string_view key, std::string_view what) {
  const qm::Json& v = value_of(region, key);
  const double x = qm::truthy(v) ? qm::strict_real(v) : 0.0;
  if (!std::isfinite(x))
    throw VoiExportError(region_name(region) + ": " + std::string(what) + " is not a finite number");
  return x;
}

// Builds the fixed-size record. Loop points are frames counted from the start of the wave, not
// byte positions.
std::string zone_record(const qm::Json& region, std::int64_t loop_start, std::int64_t loop_end, std::int64_t layer) {
  const std::string name = region_name(region);
  if (layer < 0 || layer > 255) throw VoiExportError(name + ": too many velocity layers for the format");
  const std::int64_t u32_max = 0xFFFFFFFFLL;
  if (loop_start < 0 || loop_end < 0 || loop_start > u32_max || loop_end > u32_max)
    throw VoiExportError(name + ": loop points do not fit the format");
  // Starting from zeros, the bytes not set below stay 0.
  std::string r(static_cast<std::size_t>(RECORD_SIZE), '\0');
  // name_bytes returns exactly 128 bytes, so the record keeps its length and the offsets below
  // stay right.
  r.replace(0, 128, name_bytes(value_of(region, "name")));
  r.replace(128, 4, std::string("wav\x02", 4));
  put_u32(r, 136, static_cast<std::uint32_t>(loop_start));
  put_u32(r, 140, static_cast<std::uint32_t>(loop_end));
  r[144] = r[145] = static_cast<char>(127);
  put_u32(r, 146, static_cast<std::uint32_t>(SAMPLE_RATE));
  r[RECORD_LAYER] = static_cast<char>(layer);
  return r;
}

// Byte 25 and whether the volume asked for more than the byte holds.
std::pair<int, bool> level_byte(const qm::Json& region) {
  const double gain = std::pow(10.0, finite_setting(region, "volume", "volume") / 20.0);
  // A finite volume can still overflow here: 7000 dB asks for 10 to the power 350, which a double
  // cannot hold.
  if (!std::isfinite(gain)) throw VoiExportError(region_name(region) + ": volume is not a finite number");
  const double level = UNITY_LEVEL * gain;
  // The limit is 127.5 rather than 127, so a level of 127.3, which loses less than half a step, is
  // not reported as clipped.
  return {static_cast<int>(qm::model::clip_int(qm::Json(level), 0, 127, UNITY_LEVEL)), level > 127.5};
}

// (left, right) output levels of the region's pan.
std::pair<int, int> pan_levels(const qm::Json& region) {
  // Pan works as a balance: the near side stays at PAN_UNITY and the far side falls. At pan 50, p
  // is 0.5, so the left gets half of PAN_UNITY and the right all of it; at centre both get all of
  // it.
  const double p = std::clamp(finite_setting(region, "pan", "pan"), -100.0, 100.0) / 100.0;
  const auto level = [](double x) { return static_cast<int>(qm::model::clip_int(qm::Json(x), 0, 127, PAN_UNITY)); };
  return {level(PAN_UNITY * std::min(1.0, 1.0 - p)), level(PAN_UNITY * std::min(1.0, 1.0 + p))};
}

}  // namespace

std::string name_bytes(const qm::Json& name) {
  std::string text = qm::truthy(name) ? qm::value_text(name) : std::string("zone");
  const std::u32string chars = qm::utf8_decode(text);
  // A name that is printable ASCII throughout skips the clean-up and keeps its doubled spaces and
  // outer separators.
  if (!std::all_of(chars.begin(), chars.end(), printable_ascii)) {
    std::string kept;
    for (char32_t c : chars) {
      if (!printable_ascii(c)) continue;
      const char ch = static_cast<char>(c);
      // Dropping a character can bring two equal separators together: "A é B" would leave two
      // spaces and becomes "A B".
      if ((ch == ' ' || ch == '_' || ch == '-') && !kept.empty() && kept.back() == ch) continue;
      kept += ch;
    }
    const auto first = kept.find_first_not_of(" _-");
    kept = first == std::string::npos ? std::string() : kept.substr(first, kept.find_last_not_of(" _-") - first + 1);
    text = kept.empty() ? std::string("zone") : kept;
  }
  // Cutting at 127 leaves room for at least one closing NUL. The text is ASCII by now, so the cut
  // cannot split a character.
  std::string field = text.substr(0, 127);
  field.resize(128, '\0');
  return field;
}

std::pair<std::int64_t, std::int64_t> split_tune(const qm::Json& tune) {
  // Both parts come from the same whole number of cents, so they add up to it again. 1.7 semitones
  // are 170 cents, giving coarse 2 and fine -30.
  const std::int64_t cents = qm::round_to_int(qm::strict_real(tune) * 100.0);
  const std::int64_t coarse = qm::round_to_int(static_cast<double>(cents) / 100.0);
  return {coarse, std::clamp<std::int64_t>(cents - 100 * coarse, -50, 50)};
}

EncodedZone computed_zone(const qm::Json& region, std::vector<std::int16_t> wave, std::int64_t loop_start,
                          std::int64_t loop_end, std::optional<char> side, std::int64_t layer,
                          std::string_view block_template, std::optional<std::int64_t> coarse) {
  using qm::model::clip_int;
  // The writes below use fixed block offsets, so a short template has to be refused first.
  if (block_template.size() < static_cast<std::size_t>(BLOCK_SIZE))
    throw qm::ValueError("zone block template shorter than " + std::to_string(BLOCK_SIZE) + " bytes");
  const std::int64_t lokey = clip_int(value_of(region, "lokey"), 0, 127, 0);
  const std::int64_t hikey = clip_int(value_of(region, "hikey"), 0, 127, 127);
  // Velocity starts at 1 because the entry stores lovel - 1; a 0 would wrap to byte 255.
  const std::int64_t lovel = clip_int(value_of(region, "lovel"), 1, 127, 1);
  const std::int64_t hivel = clip_int(value_of(region, "hivel"), 1, 127, 127);
  const std::int64_t root = clip_int(value_of(region, "pitch_keycenter"), 0, 127, 60);
  const auto [semis, fine] = split_tune(qm::Json(qm::model::tune_semitones(region)));
  // Root 72 tuned up 2 semitones gives 64 - 72 + 2 = -6, stored below as 250. A given `coarse`
  // replaces this sum alone; the fine tuning still comes from the region.
  const std::int64_t pitch = coarse ? *coarse : 64 - root + semis;
  if (pitch < -128 || pitch > 127) throw VoiExportError(region_name(region) + ": root/tune out of the format's range");

  EncodedZone z;
  z.record = zone_record(region, loop_start, loop_end, layer);
  z.block = std::string(block_template);
  // The flag is OR-ed in so that the template's other bits in this byte survive.
  if (qm::model::export_articulation(region) == "release") z.block[2] = static_cast<char>(z.block[2] | RELEASE_FLAG);
  const auto [level, clipped] = level_byte(region);
  z.block[25] = static_cast<char>(level);
  const auto [left, right] = pan_levels(region);
  // A channel zone has the opposite level set to 0, which is what is_left and is_right look for
  // when zones are read. A zone without a side keeps both pan levels.
  z.block[LEFT_LEVEL] = static_cast<char>(side == 'R' ? 0 : left);
  z.block[RIGHT_LEVEL] = static_cast<char>(side == 'L' ? 0 : right);
  z.block[53] = static_cast<char>(pitch & 255);
  z.block[FINE_TUNE] = static_cast<char>(fine & 255);
  // Without an envelope from the region, the template's own envelope bytes and switch stay. The
  // offset is worked out from the block itself, and the replacement has the same length, so the
  // block does not grow.
  if (const auto aeg = aeg_bytes_from_adsr(region)) {
    z.block.replace(aeg_offset(z.block), aeg->size(), *aeg);
    z.block[AEG_SWITCH_OFFSET] = static_cast<char>(z.block[AEG_SWITCH_OFFSET] | AEG_SWITCH_ON);
  }
  // Low bounds are stored one below their value and high bounds as they are: keys 60 to 72 at
  // velocities 1 to 127 become 59, 0, 72, 127. Key 0 stays 0, as nothing lies below it.
  z.entry = std::string{static_cast<char>(std::max<std::int64_t>(lokey - 1, 0)), static_cast<char>(lovel - 1),
                        static_cast<char>(hikey), static_cast<char>(hivel)};
  z.wave = std::move(wave);
  z.loop = {loop_start, loop_end};
  z.side = side;
  z.level_clipped = clipped;
  // A volume of -96 dB or less is not flagged, so it does not count towards the silenced-zones
  // warning.
  z.silenced = level == 0 && finite_setting(region, "volume", "volume") > -96.0;
  z.name = value_of(region, "name");
  return z;
}

std::optional<std::string> silenced_zones_warning(std::size_t count) {
  if (count == 0) return std::nullopt;
  // Level 1 is -40 dB; a volume below half of it rounds to silence.
  return std::to_string(count) +
         " zone(s) with a volume below -46 dB were written silent: the lowest MEDELI level above silence is -40 dB.";
}

// The set does both the sorting and the removal of duplicates. Copied zones have no clipped flag
// and are passed over; an empty name appears as "zone", as in name_bytes.
std::vector<std::string> level_clipped_names(const std::vector<EncodedZone>& zones) {
  std::set<std::string> names;
  for (const auto& z : zones)
    if (z.level_clipped.value_or(false))
      names.insert(qm::truthy(z.name) ? qm::value_text(z.name) : std::string("zone"));
  return {names.begin(), names.end()};
}

}  // namespace qm::formats::medeli
