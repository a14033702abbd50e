/*
 * Holds the rules by which a kit decides what a region plays and which regions on one key survive.
 * Small readers turn a record's alternative field names into velocities, trigger, stereo side and
 * pitch shift; `separate_stacked_drums` compares regions through them and answers with positions,
 * not copies. The warning builders then put into words what was left out or cannot be held,
 * `kit_loss_warnings` gathering one line a kind from its own loop count and the other modules'
 * checks.
 */
#include "model/amp_envelope.hpp"
#include "model/kit_drums.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/text.hpp"
#include "model/decode_probe.hpp"
#include "model/merged_presets.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/wide_sources.hpp"
#include "model/midi_range.hpp"

namespace qm::model {

namespace {

// A whole number under the first of `keys` that holds one.
std::optional<std::int64_t> whole(const Json& region, std::initializer_list<std::string_view> keys) {
  // The first name with a readable value wins. Fractions are cut toward zero, 60.9 giving 60, and
  // text is stripped and parsed; unreadable text or a non-finite number moves on to the next name.
  for (std::string_view key : keys) {
    const Json& v = entry(region, key);
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
      if (const auto n = parse_int(strip(v.get<std::string>()))) return *n;
    }
  }
  return std::nullopt;
}

// The band in rising order, so 100 to 20 compares equal to 20 to 100. The low end is raised to 1,
// which makes 0-127 and 1-127 the same band.
std::pair<std::int64_t, std::int64_t> velocities(const Json& region) {
  const std::int64_t low = kit_low_velocity(region);
  const std::int64_t high =
      std::clamp<std::int64_t>(whole(region, {"hivel", "hiVel", "high_vel"}).value_or(127), 0, 127);
  return {std::min(low, high), std::max(low, high)};
}

}  // namespace

bool has_round_robin_field(const Json& region) {
  // Each name is asked on its own, so a `roundRobinIndex` of 0 does not hide a `seq_position` of
  // 2.
  for (std::string_view key : {"roundRobinIndex", "roundRobin", "round_robin", "seq_position", "rr"}) {
    const auto rr = whole(region, {key});
    if (rr && *rr >= 1) return true;
  }
  return false;
}

std::int64_t kit_low_velocity(const Json& region) {
  return std::clamp<std::int64_t>(whole(region, {"lovel", "loVel", "low_vel"}).value_or(1), 1, 127);
}

bool starts_at_velocity_zero(const Json& region) {
  // Reads the raw field, since `kit_low_velocity` has already lifted 0 to 1 and could not tell the
  // two apart.
  const auto low = whole(region, {"lovel", "loVel"});
  return low && *low == 0;
}

bool is_release_take(const Json& region) {
  for (std::string_view key : {"triggerMode", "trigger"}) {
    const Json& v = entry(region, key);
    if (!v.is_string()) continue;
    const std::string mode = to_lower(strip(v.get<std::string>()));
    // The first name holding text decides alone: "attack" under `triggerMode` answers false even
    // where `trigger` says "release".
    return mode == "release" || mode == "rel" || mode == "release_key" || mode == "releasekey" || mode == "release-key";
  }
  return false;
}

int stereo_side(const Json& region) {
  const Json& pan = entry(region, "pan");
  if (!pan.is_number()) return 0;
  const double p = pan.get<double>();
  // A pan is kept to two decimals by the readers: -99.5 is as hard as -100.
  if (p <= -99.5) return -1;
  if (p >= 99.5) return 1;
  return 0;
}

double key_shift_cents(const Json& region, std::int64_t key) {
  const auto root = whole(region, {"pitch_keycenter", "rootKey"});
  if (!root) return 0.0;
  // Root 60 on key 62 at 50 cents a key gives 2 * 50 = 100 cents; a key below the root gives a
  // negative shift.
  return static_cast<double>(key - *root) * key_tracking_cents(region);
}

double key_tracking_cents(const Json& region) {
  double tracking = 100.0;
  bool stated = false;
  for (std::string_view k : {"pitchTracking", "pitch_keytrack"}) {
    const Json& v = entry(region, k);
    if (v.is_number() && std::isfinite(v.get<double>())) {
      tracking = v.get<double>(), stated = true;
      break;
    }
    if (v.is_string()) {
      if (const auto read = parse_real(v.get<std::string>()); read && std::isfinite(*read)) {
        tracking = *read, stated = true;
        break;
      }
    }
  }
  // `fixed_pitch` counts only when neither tracking field gave a finite number, so a stated 100
  // beats it. `stated` is needed because a tracking of 100 looks the same as the default.
  if (!stated && truthy(entry(region, "fixed_pitch"))) tracking = 0.0;
  return tracking;
}

// Order matters: each region is compared only with those kept before it, so the first of a stack
// holds the key. Hard left, hard right and hard left again on one band, layer and trigger give
// `kept` 0 and 1, the pair (0, 1), and `left_out` 2.
DrumStack separate_stacked_drums(std::span<const Json* const> regions, std::span<const std::string> layers) {
  DrumStack out;
  const auto layer_of = [&](std::size_t i) { return i < layers.size() ? layers[i] : std::string(); };
  // Limits a stereo half to one partner; without it a third hard-panned region could join a drum
  // that is already complete.
  std::vector<bool> paired(regions.size(), false);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& region = *regions[i];
    // A stated round-robin place keeps the region before any comparison, even on the same
    // velocities as another.
    if (has_round_robin_field(region)) {
      out.kept.push_back(i);
      continue;
    }
    const auto band = velocities(region);
    const bool release = is_release_take(region);
    const auto meets = [&](std::size_t k) {
      return layer_of(k) == layer_of(i) && velocities(*regions[k]) == band && is_release_take(*regions[k]) == release;
    };
    if (const int side = stereo_side(region); side != 0) {
      const auto partner = std::find_if(out.kept.begin(), out.kept.end(), [&](std::size_t k) {
        // Round-robin regions are passed over as partners, though they sit in `kept` like the
        // rest.
        return meets(k) && !paired[k] && !has_round_robin_field(*regions[k]) && stereo_side(*regions[k]) == -side;
      });
      if (partner != out.kept.end()) {
        paired[*partner] = paired[i] = true;
        // The left half goes first whichever came first in the list, `side` being that of the
        // region at `i`.
        out.stereo_pairs.emplace_back(side < 0 ? i : *partner, side < 0 ? *partner : i);
        out.kept.push_back(i);
        continue;
      }
    }
    // Reached also by a hard-panned region that found no partner. `meets` does not ask about round
    // robin, so a kept round-robin region on the same band, layer and trigger also pushes out a
    // later region without a place.
    const bool stacked = std::any_of(out.kept.begin(), out.kept.end(), meets);
    (stacked ? out.left_out : out.kept).push_back(i);
  }
  return out;
}

std::string kit_region_label(const Json& region) {
  // Blank names are skipped after stripping; past these the file's stem serves, then a fixed
  // phrase, so the label is not built from an empty name.
  for (const char* key : {"regionName", "name", "displayName", "sample"}) {
    const std::string text = strip(text_or_empty(entry(region, key)));
    if (!text.empty()) return text;
  }
  const Json& path = entry(region, "absolute_path");
  if (path.is_string() && !path.get<std::string>().empty()) return path_stem(path.get<std::string>());
  return "a region";
}

std::string stacked_drum_warning(const std::string& drum_label, const Json& left_out, const Json& kept) {
  return drum_label + ": " + quoted(kit_region_label(left_out)) + " was left out: it plays the same key and " +
         "velocities as " + quoted(kit_region_label(kept)) +
         " and is no round-robin take of it, and one kit key holds one drum.";
}

std::vector<std::string> stacked_drum_warnings(const std::string& drum_label, std::span<const Json* const> regions,
                                               std::span<const std::size_t> left_out, const Json& kept) {
  struct Name {
    std::string text;
    std::size_t first = 0;  // its first region left out
    std::size_t count = 0;
  };
  std::vector<Name> names;
  for (std::size_t i : left_out) {
    std::string text = kit_region_label(*regions[i]);
    const auto at = std::find_if(names.begin(), names.end(), [&](const Name& n) { return n.text == text; });
    // Searching a list rather than a map keeps the order first met: "Kick", "Snare", "Kick" give a
    // line counting 2 regions for "Kick", then a single one for "Snare".
    if (at != names.end()) ++at->count;
    else names.push_back({std::move(text), i, 1});
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const Name& name : names)
    out.push_back(name.count == 1 ? stacked_drum_warning(drum_label, *regions[name.first], kept)
                                  : drum_label + ": " + std::to_string(name.count) + " regions " + quoted(name.text) +
                                        " were left out: they play the same key and velocities as " +
                                        quoted(kit_region_label(kept)) +
                                        " and are no round-robin takes of it, and one kit key holds one drum.");
  return out;
}

std::string velocity_zero_warning(std::size_t count) {
  return std::to_string(count) +
         " region(s) start at velocity 0 and were written from velocity 1: velocity 0 is a note-off.";
}

std::optional<std::pair<std::int64_t, std::int64_t>> drum_spread_keys(const Json& region) {
  const Json& low = entry(region, "lokey");
  const Json& high = entry(region, "hikey");
  if (!region.is_object() || !low.is_number_integer() || !high.is_number_integer() ||
      high.get<std::int64_t>() <= low.get<std::int64_t>())
    return std::nullopt;
  const std::int64_t from = std::clamp<std::int64_t>(low.get<std::int64_t>(), 0, 127);
  // The upper end is held to at least `from`, so the range cannot turn over: -5 to 130 gives 0 to
  // 127, and 130 to 140 gives 127 to 127.
  return std::pair{from, std::clamp<std::int64_t>(high.get<std::int64_t>(), from, 127)};
}

std::vector<std::string> kit_loss_warnings(std::string_view kit, const Json& layers, const KitHolds& holds) {
  // The layers' records where they lie: a copy of each was a whole kit's
  // records twice over.
  std::vector<const Json*> regions;
  if (layers.is_array())
    for (const Json& layer : layers) {
      const Json& list = entry(layer, "regions");
      if (list.is_array())
        for (const Json& region : list) regions.push_back(&region);
    }
  return kit_loss_warnings(kit, std::span<const Json* const>(regions), holds);
}

std::vector<std::string> kit_loss_warnings(std::string_view kit, std::span<const Json* const> regions,
                                           const KitHolds& holds) {
  std::vector<std::string> out;
  if (auto w = merged_presets_warning(kit, regions)) out.push_back(std::move(*w));
  // A kit key answers to its key alone.
  if (auto w = keyswitch_loss_warning(kit, regions)) out.push_back(std::move(*w));
  if (!holds.loops) {
    std::size_t looped = 0;
    // Counts entries, not distinct records: a looped region listed for three keys adds 3.
    for (const Json* region : regions)
      looped += canonical_loop_mode(entry(*region, "loop_mode"), entry(*region, "loop_start"),
                                    entry(*region, "loop_end")) != "loop_off"
                    ? 1
                    : 0;
    if (looped > 0)
      out.push_back(std::string(kit) + " plays each drum through once: " + std::to_string(looped) +
                    " region(s) were written without their loop.");
  }
  if (!holds.envelope)
    if (auto w = amp_envelope_loss_warning(kit, regions)) out.push_back(std::move(*w));
  // A kit that stores no envelope names the delay and hold with it.
  VoiceHolds voice = holds.voice;
  if (!holds.envelope) voice.amp_delay_hold = true;
  for (std::string& w : voice_loss_warnings(kit, regions, voice)) out.push_back(std::move(w));
  if (auto w = midi_range_warning(kit, outside_midi_range(regions))) out.push_back(std::move(*w));
  if (holds.copies_channels)
    if (auto w = wide_sources_warning(kit, regions)) out.push_back(std::move(*w));
  return out;
}

}  // namespace qm::model
