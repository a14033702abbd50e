/*
 * Merges the generators of a preset and an instrument into effective values, and turns loosely
 * typed drum fields into keys of a JSON region. In the merge, local amounts replace global ones on
 * each level, preset amounts are then added to instrument amounts, and key and velocity ranges are
 * intersected. The drum path is separate: read_int takes in the JSON values, small normalisers
 * bring them into range, build_sf2_drum_fields gathers the results and the apply functions write
 * them over a region. Nothing is kept between calls; the tables are constant.
 */
#include "formats/sf2/sf2_drum_mode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/text.hpp"

namespace qm::formats::sf2 {

namespace {

// These amounts hold two packed bytes, so they are intersected as ranges and kept out of the sums.
const std::set<int> RANGE_GENERATORS = {GEN_KEY_RANGE, GEN_VEL_RANGE};
// The merge ignores these on the preset level; the instrument's own amounts for them still count.
const std::set<int> PRESET_ILLEGAL_GENERATORS = {0, 1, 2, 3, 4, 12, 45, 46, 47, 50, 53, 54, 57, 58};
// For these a raw 0xFFFF reads as -1, for the others as 65535.
const std::set<int> SIGNED_GENERATORS = {6, 8, 10, 13, 15, 17, 24, 26, 28, 30, 33, 34, 35, 36, 38, 51, 52};
// Offsets a preset may give in either direction, with the legal range of the sum.
const std::map<int, Range> SIGNED_PRESET_OFFSETS = {
    {GEN_INITIAL_ATTENUATION, {0, 1440}}, {GEN_SUSTAIN_VOL_ENV, {0, 1440}}, {GEN_SCALE_TUNING, {0, 1200}}};

// Loosely typed integer reading: ints as they are, flags as 0/1, reals cut
// toward zero, decimal texts parsed; nothing else reads.
std::optional<std::int64_t> read_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // int64 ends near 9.22e18, and casting a double beyond it, or a NaN, is undefined behaviour,
    // so such values count as unreadable.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return parse_int(strip(value.get<std::string>()));
  return std::nullopt;
}

// A local amount replaces the global one for the same generator, ranges included; the two are
// never added or intersected.
GeneratorMap overlay(const GeneratorMap& global, const GeneratorMap& local) {
  GeneratorMap level = global;
  for (const auto& [op, amount] : local) level[op] = amount;
  return level;
}

std::optional<Range> level_range(const GeneratorMap& level, int op) {
  const auto it = level.find(op);
  if (it == level.end()) return std::nullopt;
  return unpack_sf2_range(it->second);
}

}  // namespace

// 0xFFF6 (65526) becomes -10. A value that is already signed comes out unchanged, since -10 masks
// to 65526 first.
std::int64_t signed16(std::int64_t value) {
  const std::int64_t v = value & 0xFFFF;
  return v >= 32768 ? v - 65536 : v;
}

std::int64_t generator_value(int op, std::int64_t raw) {
  return SIGNED_GENERATORS.count(op) != 0 ? signed16(raw) : (raw & 0xFFFF);
}

// The low byte is one end and the high byte the other: 0x7F24 gives 36..127. Swapped ends are put
// in order, so the result has first <= second.
Range unpack_sf2_range(std::int64_t value) {
  const std::int64_t raw = value & 0xFFFF;
  const int low = static_cast<int>(raw & 0xFF), high = static_cast<int>((raw >> 8) & 0xFF);
  return low <= high ? Range{low, high} : Range{high, low};
}

// A missing range means no limit. An empty result can mean either no limit on both sides or no
// overlap, so the caller has to remember whether a range was given.
std::optional<Range> intersect_sf2_ranges(const std::optional<Range>& first, const std::optional<Range>& second) {
  if (!first) return second;
  if (!second) return first;
  const int low = std::max(first->first, second->first), high = std::min(first->second, second->second);
  if (low > high) return std::nullopt;
  return Range{low, high};
}

SF2MergedGenerators merge_sf2_generators(const GeneratorMap& preset_global, const GeneratorMap& preset_local,
                                         const GeneratorMap& instrument_global, const GeneratorMap& instrument_local) {
  const GeneratorMap preset_level = overlay(preset_global, preset_local);
  const GeneratorMap instrument_level = overlay(instrument_global, instrument_local);
  GeneratorMap instrument_values, preset_offsets;
  for (const auto& [op, amount] : instrument_level)
    if (RANGE_GENERATORS.count(op) == 0) instrument_values[op] = generator_value(op, amount);
  for (const auto& [op, amount] : preset_level) {
    if (RANGE_GENERATORS.count(op) != 0 || PRESET_ILLEGAL_GENERATORS.count(op) != 0) continue;
    // The three listed generators are read as signed here although generator_value would not do
    // so: a preset attenuation of 0xFFCE is an offset of -50, not 65486.
    preset_offsets[op] = SIGNED_PRESET_OFFSETS.count(op) != 0 ? signed16(amount) : generator_value(op, amount);
  }
  GeneratorMap values = instrument_values;
  for (const auto& [op, offset] : preset_offsets) {
    // A generator the instrument lacks starts at 0, so its value is then the preset offset alone.
    std::int64_t sum = values[op] + offset;
    // Attenuation 100 with offset -200 would give -100 and is held at 0. Sums of other generators
    // are not clamped.
    if (const auto legal = SIGNED_PRESET_OFFSETS.find(op); legal != SIGNED_PRESET_OFFSETS.end())
      sum = std::clamp<std::int64_t>(sum, legal->second.first, legal->second.second);
    values[op] = sum;
  }
  const auto instrument_key = level_range(instrument_level, GEN_KEY_RANGE);
  const auto preset_key = level_range(preset_level, GEN_KEY_RANGE);
  const auto instrument_vel = level_range(instrument_level, GEN_VEL_RANGE);
  const auto preset_vel = level_range(preset_level, GEN_VEL_RANGE);
  // Tells "no range at all" from "no overlap", which look the same after the intersection. Keys
  // 36..40 against 50..60 leave no range but are constrained, so the pair is not playable.
  const bool key_constrained = instrument_key || preset_key;
  const bool vel_constrained = instrument_vel || preset_vel;
  auto key_range = intersect_sf2_ranges(instrument_key, preset_key);
  auto vel_range = intersect_sf2_ranges(instrument_vel, preset_vel);
  const bool playable = !((key_constrained && !key_range) || (vel_constrained && !vel_range));
  return {std::move(values), key_range, vel_range, playable, std::move(preset_offsets), std::move(instrument_values)};
}

// An unreadable bank counts as not a drum preset.
bool is_sf2_drum_preset(const Json& bank) {
  const auto v = read_int(bank);
  return v && *v == 128;
}

// An override outside 0..127, or an unreadable one, falls back to the sample's pitch. If that
// fails as well, the key is 60 with a warning, so the result stays within 0..127.
std::pair<int, std::vector<std::string>> normalize_sf2_root_key(const Json& overriding_root_key,
                                                                const Json& sample_original_pitch) {
  const std::int64_t over = read_int(overriding_root_key).value_or(-1);
  if (over >= 0 && over <= 127) return {static_cast<int>(over), {}};
  const auto pitch = read_int(sample_original_pitch);
  if (!pitch || *pitch < 0 || *pitch > 127) return {60, {"invalid_sample_original_pitch"}};
  return {static_cast<int>(*pitch), {}};
}

SampleMode decode_sf2_sample_mode(const Json& value) {
  // Only the low two bits count, so 7 acts as 3. Mode 2 keeps its number but does not loop, and an
  // unreadable value acts as 0.
  const int mode = static_cast<int>(read_int(value).value_or(0) & 3);
  if (mode == 1) return {1, "loop_continuous", true};
  if (mode == 3) return {3, "loop_sustain", true};
  return {mode, "loop_off", false};
}

// Anything outside 1..127 means no group; 0 is therefore never returned as a class.
std::optional<int> normalize_exclusive_class(const Json& value) {
  const auto v = read_int(value);
  if (!v || *v < 1 || *v > 127) return std::nullopt;
  return static_cast<int>(*v);
}

int normalize_scale_tuning(const Json& value) {
  const auto v = read_int(value);
  // A missing value gives 100 cents per key, while a readable one out of range is clamped: -5
  // gives 0, not 100.
  if (!v) return 100;
  return static_cast<int>(std::clamp<std::int64_t>(*v, 0, 1200));
}

SF2DrumFields build_sf2_drum_fields(const DrumFieldInputs& in) {
  std::vector<std::string> warnings;
  auto [root_key, root_warnings] = normalize_sf2_root_key(in.overriding_root_key, in.sample_original_pitch);
  for (auto& w : root_warnings)
    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
  const SampleMode mode = decode_sf2_sample_mode(in.sample_modes);
  const int correction =
      static_cast<int>(std::clamp<std::int64_t>(read_int(in.sample_pitch_correction).value_or(0), -128, 127));
  const std::int64_t coarse = read_int(in.coarse_tune).value_or(0);
  const std::int64_t fine = read_int(in.fine_tune).value_or(0);
  // Coarse tune counts semitones, hence the factor 100: coarse -1, fine 25 and correction 5 total
  // -70 cents.
  return {is_sf2_drum_preset(in.preset_bank),
          root_key,
          normalize_scale_tuning(in.scale_tuning),
          normalize_exclusive_class(in.exclusive_class),
          mode.loop_mode,
          mode.loop_enabled,
          mode.mode,
          correction,
          coarse * 100 + fine + correction,
          std::move(warnings)};
}

Json apply_sf2_drum_fields_to_region(Json region, const SF2DrumFields& fields) {
  // The region's own warnings are read before any key is written.
  Json merged = Json::array();
  // With no new warnings the region's own entry stays as it is. Otherwise both lists are joined,
  // own ones first and duplicates dropped, and an own value that is not an array is replaced.
  if (!fields.warnings.empty()) {
    const Json* own = find_key(region, "warnings");
    auto add = [&merged](const Json& w) {
      if (std::find(merged.begin(), merged.end(), w) == merged.end()) merged.push_back(w);
    };
    if (own != nullptr && own->is_array())
      for (const auto& w : *own) add(w);
    for (const auto& w : fields.warnings) add(w);
  }
  // `own` points into `region`, so the merging has to be finished before this move.
  Json result = std::move(region);
  result["pitch_keycenter"] = fields.root_key;
  result["pitch_keytrack"] = fields.pitch_keytrack;
  result["sf2ScaleTuning"] = fields.pitch_keytrack;
  result["loop_mode"] = fields.loop_mode;
  result["sf2SampleMode"] = fields.sf2_sample_mode;
  result["samplePitchCorrection"] = fields.sample_pitch_correction;
  result["totalTuneCents"] = fields.total_tune_cents;
  // Without a group the key is not touched, so a chokeGroup already in the region remains.
  if (fields.choke_group) result["chokeGroup"] = *fields.choke_group;
  result["sf2DrumPreset"] = fields.is_drum_preset;
  if (!fields.warnings.empty()) result["warnings"] = std::move(merged);
  return result;
}

Json apply_sf2_drum_fields_preserving_app_loop_mode(Json region, const SF2DrumFields& fields) {
  // Has to come first, because it writes the SF2 name into loop_mode, which is then overwritten
  // below.
  Json result = apply_sf2_drum_fields_to_region(std::move(region), fields);
  // Keeps the difference between continuous and sustain loops, which both become "loop_forward" in
  // loop_mode.
  result["sf2LoopMode"] = fields.loop_mode;
  result["loop_mode"] = fields.loop_mode == "loop_continuous" || fields.loop_mode == "loop_sustain" ? "loop_forward"
                                                                                                    : "loop_off";
  return result;
}

// Bank 128 wins over any generic detection. Otherwise a given detection is passed on unchanged,
// and only a null one yields the low-confidence instrument default, which is not applied
// automatically.
Json build_sf2_map_mode_detection(const Json& preset_bank, const Json& generic_detection) {
  if (is_sf2_drum_preset(preset_bank))
    return Json{{"mode", "drums"},
                {"source", "explicit-format-metadata"},
                {"confidence", 0.99},
                {"drum_score", 100.0},
                {"instrument_score", 0.0},
                {"auto_apply", true},
                {"reasons", Json::array({"SF2 preset uses the official percussion bank 128"})},
                {"warnings", Json::array()}};
  if (generic_detection.is_null())
    return Json{{"mode", "instrument"},
                {"source", "default"},
                {"confidence", 0.2},
                {"drum_score", 0.0},
                {"instrument_score", 0.0},
                {"auto_apply", false},
                {"reasons", Json::array({"SF2 preset is not in bank 128 and no generic detection was provided"})},
                {"warnings", Json::array({"Preset was not explicitly identified as drums"})}};
  return generic_detection;
}

}  // namespace qm::formats::sf2
