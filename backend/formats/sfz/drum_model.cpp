#include "formats/sfz/drum_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::sfz {

namespace {

const Json& null_json() {
  static const Json value = nullptr;
  return value;
}

const Json& empty_record() {
  static const Json value = Json::object();
  return value;
}

// A false value counts as an empty record; another kind of true value is an error.
const Json& record_or_empty(const Json& value, std::string_view what) {
  if (!truthy(value)) return empty_record();
  if (!value.is_object()) throw TypeError(std::string(what) + " must be a key/value record, not " + value_repr(value));
  return value;
}

const Json& list_or_empty(const Json& value, std::string_view what) {
  static const Json empty = Json::array();
  if (!truthy(value)) return empty;
  if (!value.is_array()) throw TypeError(std::string(what) + " must be a list, not " + value_repr(value));
  return value;
}

std::string stripped_text(const Json* value) { return truthy(value) ? strip(value_text(*value)) : std::string(); }

std::optional<std::int64_t> as_key(const Json& value) {
  return value.is_number_integer() ? std::optional<std::int64_t>(value.get<std::int64_t>()) : std::nullopt;
}

// "integer of A, else of B".
Json int_of(const Json& record, std::string_view first, std::string_view alias) {
  return as_int(model::entry(record, first), as_int(model::entry(record, alias)));
}

// --- Velocity bands of one bucket ---

struct Band {
  bool explicit_band;
  std::int64_t a;  // low velocity, or the layer position
  std::int64_t b;  // high velocity (0 for a position)
  std::vector<const Json*> regions;
  std::int64_t low = 0, high = 0;  // final bounds
};

std::vector<Band> gather_bands(const std::vector<const Json*>& regions) {
  std::vector<Band> bands;
  std::map<std::tuple<bool, std::int64_t, std::int64_t>, std::size_t> index;
  for (const Json* region : regions) {
    const Json low = int_of(*region, "lovel", "loVel");
    const Json high = int_of(*region, "hivel", "hiVel");
    std::tuple<bool, std::int64_t, std::int64_t> key;
    if (low.is_number_integer() && high.is_number_integer()) {
      // Velocity 0 is a note-off: a layer from 0 (SoundFont 2's default
      // range) plays exactly the notes of one from 1.
      const std::int64_t from = low.get<std::int64_t>();
      key = {true, from == 0 ? 1 : from, high.get<std::int64_t>()};
    } else {
      const Json position =
          as_int(model::entry(*region, "velocityLayerIndex"), as_int(model::entry(*region, "layerIndex"), 0));
      key = {false, position.get<std::int64_t>(), 0};
    }
    auto [it, inserted] = index.emplace(key, bands.size());
    if (inserted) bands.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), {}});
    bands[it->second].regions.push_back(region);
  }
  return bands;
}

// Final bounds, and the bands in ascending (low, high) order.
void settle_bands(std::vector<Band>& bands) {
  const bool any_index = std::any_of(bands.begin(), bands.end(), [](const Band& b) { return !b.explicit_band; });
  if (any_index) {
    // Index bands first by position, then explicit ones by low velocity; the
    // stated velocities give way to derived ones for the whole bucket.
    std::stable_sort(bands.begin(), bands.end(), [](const Band& x, const Band& y) {
      return std::make_pair(x.explicit_band ? 1 : 0, x.a) < std::make_pair(y.explicit_band ? 1 : 0, y.a);
    });
    const auto ranges = derive_velocity_ranges(static_cast<std::int64_t>(bands.size()));
    for (std::size_t i = 0; i < bands.size(); ++i) std::tie(bands[i].low, bands[i].high) = ranges[i];
  } else {
    for (auto& band : bands) band.low = band.a, band.high = band.b;
  }
  std::stable_sort(bands.begin(), bands.end(), [](const Band& x, const Band& y) {
    return std::make_pair(x.low, x.high) < std::make_pair(y.low, y.high);
  });
}

Json envelope_of(const Json& first);

Json velocity_layer(const Band& band, const KeyBucket& bucket, const Json& drum_envelope) {
  std::vector<Json> takes;
  takes.reserve(band.regions.size());
  for (const Json* region : band.regions) {
    takes.push_back(build_round_robin(*region, bucket, band.low, band.high));
    // A drum's velocity layers decay each as sampled: a take keeps its own
    // envelope where the drum's (its first region's) differs.
    Json own = envelope_of(*region);
    if (own != drum_envelope) takes.back()["envelope"] = std::move(own);
  }
  struct Key {
    std::int64_t index, stack_index;
    std::string id;
  };
  std::vector<Key> keys;
  std::vector<std::size_t> order(takes.size());
  for (std::size_t i = 0; i < takes.size(); ++i) {
    order[i] = i;
    keys.push_back({takes[i]["index"].get<std::int64_t>(), takes[i]["stackIndex"].get<std::int64_t>(),
                    value_text(takes[i]["id"])});
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return std::tie(keys[x].index, keys[x].stack_index, keys[x].id) <
           std::tie(keys[y].index, keys[y].stack_index, keys[y].id);
  });
  Json round_robins = Json::array();
  Json stacked = Json::array();
  std::vector<std::string> seen;
  for (std::size_t i : order) {
    const std::string stack = takes[i]["stackName"].get<std::string>();
    if (std::find(seen.begin(), seen.end(), stack) == seen.end()) {
      seen.push_back(stack);
      stacked.push_back(stack);
    }
    round_robins.push_back(std::move(takes[i]));
  }
  Json layer = qm::object_with_room(5);
  layer["id"] = value_text(bucket.midi_key) + ":" + std::to_string(band.low) + "-" + std::to_string(band.high);
  layer["velocityLow"] = band.low;
  layer["velocityHigh"] = band.high;
  layer["roundRobins"] = std::move(round_robins);
  layer["stackedVoices"] = std::move(stacked);
  return layer;
}

Json choked_by_list(const KeyBucket& bucket, const Json& choke_group, const Json& layer_meta) {
  const Json& raw = bucket.choked_by_group_ids;
  Json candidates = Json::array();
  if (raw.is_array()) {
    candidates = raw;
  } else if (!raw.is_null()) {
    candidates.push_back(raw);
  }
  Json kept = Json::array();
  for (const auto& id : candidates)
    if (is_active_choke(id)) kept.push_back(id);
  const Json& directional = model::entry(layer_meta, "directionalChoke");
  const bool directional_only = directional.is_boolean() && directional.get<bool>();
  // A drum in a choke group that names no other source cuts its own ringing hit.
  if (!choke_group.is_null() && kept.empty() && !directional_only) kept.push_back(choke_group);
  return kept;
}

std::string assignment_name(const KeyBucket& bucket, const KeyTexts& key_names, const Json& first) {
  if (const auto key = as_key(bucket.midi_key)) {
    const auto it = key_names.find(*key);
    if (it != key_names.end() && !it->second.empty()) return strip(it->second);
  }
  if (!bucket.layer_name.empty()) return strip(bucket.layer_name);
  return stripped_text(first_truthy(first, {"regionName", "displayName", "layerName"}));
}

Json envelope_of(const Json& first) {
  Json envelope = Json::object();
  for (const char* key :
       {"ampeg_delay", "ampeg_attack", "ampeg_hold", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) {
    const Json& v = model::entry(first, key);
    if (!v.is_null()) envelope[key] = as_float(v, 0.0);
  }
  return envelope;
}

// --- Key buckets of the project state ---

struct RegionEntry {
  const Json* region;
  std::string layer_name;
  const Json* choke_group;
  const Json* choked_by;
  const Json* layer;
};

const Json* choked_by_of(const Json& record) {
  const Json& choked_by = model::entry(record, "chokedBy");
  return truthy(choked_by) ? &choked_by : &model::entry(record, "chokedByGroupIds");
}

const Json& region_record(const Json& region) {
  if (!region.is_object()) throw TypeError("region must be a key/value record, not " + value_repr(region));
  return region;
}

std::vector<RegionEntry> region_entries(const Json& state) {
  std::vector<RegionEntry> entries;
  const Json& layers = model::entry(state, "layers");
  if (truthy(layers)) {
    // The layers hide the flat region list completely. Room for every
    // region first: a bank's entries grown by doubling held twice their
    // room while they grew.
    std::size_t total = 0;
    for (const auto& raw_layer : list_or_empty(layers, "layers")) {
      const Json& regions = model::entry(raw_layer, "regions");
      total += regions.is_array() ? regions.size() : 0;
    }
    entries.reserve(total);
    for (const auto& raw_layer : list_or_empty(layers, "layers")) {
      const Json& layer = record_or_empty(raw_layer, "layer entry");
      const std::string name = stripped_text(find_key(layer, "name"));
      for (const auto& region : list_or_empty(model::entry(layer, "regions"), "layer regions")) {
        if (!truthy(region)) continue;
        // A region's own exclusive class (a General MIDI kit's hi-hats)
        // where the layer names none.
        const Json& own = model::entry(region_record(region), "chokeGroup");
        const Json* choke = is_active_choke(model::entry(layer, "chokeGroup")) || !is_active_choke(own)
                                ? &model::entry(layer, "chokeGroup")
                                : &own;
        entries.push_back({&region_record(region), name, choke, choked_by_of(layer), &layer});
      }
    }
    return entries;
  }
  const Json& regions = list_or_empty(model::entry(state, "regions"), "regions");
  entries.reserve(regions.size());
  for (const auto& region : regions) {
    if (!truthy(region)) continue;
    const std::string name = stripped_text(first_truthy(region_record(region), {"layerName", "groupName"}));
    entries.push_back({&region, name, &model::entry(region, "chokeGroup"), choked_by_of(region), &empty_record()});
  }
  return entries;
}

std::vector<KeyBucket> key_buckets(const std::vector<RegionEntry>& entries) {
  // Absent keys are equal to each other and to no integer.
  using Triple = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::string>;
  struct Keys {
    Json low, high, midi;
  };
  const auto keys_of = [](const Json& region) {
    Keys k{int_of(region, "lokey", "loKey"), int_of(region, "hikey", "hiKey"),
           int_of(region, "pitch_keycenter", "rootKey")};
    if (k.low.is_null()) k.low = k.midi;
    if (k.high.is_null()) k.high = k.low;
    if (k.midi.is_null()) k.midi = k.low;
    return k;
  };
  // The buckets are counted first and given their room: a bank's buckets
  // grown by doubling held twice their room while they grew.
  std::map<Triple, std::size_t> index;
  std::vector<std::size_t> bucket_of;
  bucket_of.reserve(entries.size());
  for (const auto& entry : entries) {
    const Keys k = keys_of(*entry.region);
    bucket_of.push_back(
        index.emplace(Triple{as_key(k.low), as_key(k.high), entry.layer_name}, index.size()).first->second);
  }
  std::vector<KeyBucket> buckets;
  buckets.reserve(index.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RegionEntry& entry = entries[i];
    if (bucket_of[i] == buckets.size()) {
      Keys k = keys_of(*entry.region);
      buckets.push_back({std::move(k.low),
                         std::move(k.high),
                         std::move(k.midi),
                         entry.layer_name,
                         *entry.choke_group,
                         *entry.choked_by,
                         entry.layer,
                         {}});
    }
    KeyBucket& bucket = buckets[bucket_of[i]];
    if (!is_active_choke(bucket.choke_group_id) && is_active_choke(*entry.choke_group))
      bucket.choke_group_id = *entry.choke_group;
    if (!truthy(bucket.choked_by_group_ids) && truthy(*entry.choked_by)) bucket.choked_by_group_ids = *entry.choked_by;
    bucket.regions.push_back(entry.region);
  }
  return buckets;
}

KeyTexts key_texts(const Json& state, std::string_view key) {
  KeyTexts out;
  const Json& raw = record_or_empty(model::entry(state, key), key);
  for (const auto& [raw_key, raw_value] : raw.items()) {
    const Json midi = as_int(Json(raw_key));
    if (!midi.is_number_integer() || !truthy(raw_value)) continue;
    out[midi.get<std::int64_t>()] = value_text(raw_value);
  }
  return out;
}

std::int64_t key_sort_value(const Json& key) {
  return key.is_number_integer() ? key.get<std::int64_t>() : MAX_MIDI_KEY + 1;
}

void sort_assignments(Json& assignments) {
  struct Keyed {
    std::int64_t low, high;
    std::string name, id;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const Json& a = assignments[i];
    keys.push_back(
        {key_sort_value(a["keyLow"]), key_sort_value(a["keyHigh"]), value_text(a["name"]), value_text(a["id"]), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(x.low, x.high, x.name, x.id) < std::tie(y.low, y.high, y.name, y.id);
  });
  Json sorted = Json::array();
  for (const auto& k : keys) sorted.push_back(std::move(assignments[k.position]));
  assignments = std::move(sorted);
}

}  // namespace

DrumPitch drum_pitch(const KeyBucket& bucket) {
  if (bucket.regions.empty()) throw ValueError("key bucket has no regions");
  const Json& first = *bucket.regions.front();
  const Json& tracking_key = model::entry(first, "pitchTracking");
  const Json& tracking = tracking_key.is_null() ? model::entry(first, "pitch_keytrack") : tracking_key;
  DrumPitch pitch;
  const auto low = as_key(bucket.key_low), high = as_key(bucket.key_high);
  if (low && high && *low == *high) {
    pitch.center = *low;
    pitch.tracking = tracking.is_null() ? 0.0 : as_float(tracking, 0.0).get<double>();
    return pitch;
  }
  // A drum over a key range tracks the keys as the region did, its record's
  // default of 100 cents a key where it states none.
  pitch.center = as_int(model::entry(first, "pitch_keycenter"), bucket.midi_key);
  pitch.tracking = low && pitch.center.is_number_integer()
                       ? model::key_shift_cents(first, pitch.center.get<std::int64_t>() + 1) -
                             model::key_shift_cents(first, pitch.center.get<std::int64_t>())
                       : (tracking.is_null() ? 0.0 : as_float(tracking, 0.0).get<double>());
  return pitch;
}

double take_shift_cents(const Json& region, const KeyBucket& bucket) {
  const auto low = as_key(bucket.key_low);
  if (!low) return 0.0;
  const DrumPitch pitch = drum_pitch(bucket);
  const double written = pitch.center.is_number_integer()
                             ? static_cast<double>(*low - pitch.center.get<std::int64_t>()) * pitch.tracking
                             : 0.0;
  const double shift = model::key_shift_cents(region, *low) - written;
  return std::isfinite(shift) ? shift : 0.0;
}

Json build_round_robin(const Json& region, const KeyBucket& bucket, std::int64_t velocity_low,
                       std::int64_t velocity_high) {
  const std::int64_t index = region_round_robin(region);
  std::string stack_name = stripped_text(first_truthy(region, {"micPosition", "stackName", "stack"}));
  if (const auto half = bucket.stereo_halves.find(&region); stack_name.empty() && half != bucket.stereo_halves.end())
    stack_name = half->second < 0 ? "Left" : "Right";
  const Json stack_index = as_int(model::entry(region, "stackIndex"));
  const Json source_path = region_source_path(region);
  const Json* identity_key = first_truthy(region, {"samplePoolItemId", "id", "sampleId"});
  const Json& identity = identity_key ? *identity_key : source_path;

  std::string id;
  if (const Json* own = first_truthy(region, {"regionId", "id"})) {
    id = value_text(*own);
  } else {
    id = value_text(bucket.midi_key) + ":" + std::to_string(velocity_low) + "-" + std::to_string(velocity_high) +
         ":rr" + std::to_string(index) + ":" + (stack_name.empty() ? std::string("-") : stack_name) + ":" +
         value_text(identity);
  }

  Json sample_end = int_of(region, "sampleEnd", "end");
  // Region ends are exclusive everywhere else; a take's end is the last frame
  // played, so the one conversion happens here.
  if (sample_end.is_number_integer() && sample_end.get<std::int64_t>() >= 1)
    sample_end = sample_end.get<std::int64_t>() - 1;

  const Json* region_name = find_key(region, "regionName");
  Json metadata = qm::object_with_room(1);
  metadata["regionName"] = truthy(region_name) ? *region_name : model::entry(region, "displayName");

  // Room for its members first, and for the source's frame count the
  // export adds: a growing record copies the members it holds.
  Json take = qm::object_with_room(19);
  take["id"] = id;
  take["index"] = index;
  take["stackName"] = stack_name;
  take["stackIndex"] = stack_index.is_null() ? Json(0) : stack_index;
  take["sampleId"] = truthy(identity) ? Json(value_text(identity)) : Json(nullptr);
  take["samplePath"] = source_path;
  take["sampleStart"] = int_of(region, "sampleStart", "start");
  take["sampleEnd"] = sample_end;
  take["loop"] = region_loop(region);
  take["playbackMode"] = region_playback_mode(region, nullptr);
  take["gainDb"] = as_float(model::entry(region, "gainDb"), as_float(model::entry(region, "volume"), 0.0));
  take["pan"] = as_float(model::entry(region, "pan"), 0.0);
  // A take's own tuning when the kit carries one; else the region's whole
  // detune, whichever fields hold it ("tune" from readers that keep semitones
  // only).
  Json coarse = 0, fine = 0;
  if (find_key(region, "coarseTune") != nullptr || find_key(region, "fineTune") != nullptr) {
    coarse = as_int(model::entry(region, "coarseTune"), as_int(model::entry(region, "coarse_tune"), 0));
    fine = as_int(model::entry(region, "fineTune"), as_int(model::entry(region, "fine_tune"), 0));
  } else {
    const model::TuneSplit tuning = model::split_tune(region);
    coarse = tuning.coarse;
    fine = tuning.fine;
  }
  // The distance from the take's own root, so it plays at its project pitch.
  const double shift = take_shift_cents(region, bucket);
  if (shift != 0.0 && coarse.is_number_integer() && fine.is_number_integer()) {
    const double total = round_half_even(static_cast<double>(coarse.get<std::int64_t>()) * 100.0 +
                                         static_cast<double>(fine.get<std::int64_t>()) + shift);
    const auto cents = static_cast<std::int64_t>(std::clamp(total, -1.0e12, 1.0e12));
    coarse = cents / 100;
    fine = cents % 100;
  }
  take["coarseTune"] = std::move(coarse);
  take["fineTune"] = std::move(fine);
  take["triggerMode"] = region_trigger_mode(region, nullptr);
  take["reverse"] = region_reverse(region);
  take["metadata"] = std::move(metadata);
  return take;
}

Json build_assignment(const KeyBucket& bucket, const KeyTexts& key_names, const KeyTexts& key_categories) {
  // The kit builder makes a bucket for its first region; an empty one is a caller's fault.
  if (bucket.regions.empty()) throw ValueError("key bucket has no regions");
  const Json& first = *bucket.regions.front();
  const Json& layer_meta = record_or_empty(bucket.layer_meta ? *bucket.layer_meta : null_json(), "layer entry");
  const std::string name = assignment_name(bucket, key_names, first);

  std::vector<Band> bands = gather_bands(bucket.regions);
  settle_bands(bands);
  Json layers = Json::array();
  const Json drum_envelope = envelope_of(first);
  for (const auto& band : bands) layers.push_back(velocity_layer(band, bucket, drum_envelope));

  const Json choke_group = is_active_choke(bucket.choke_group_id) ? bucket.choke_group_id : Json(nullptr);
  const std::string choke_mode = to_lower(stripped_text(find_key(layer_meta, "chokeMode")));
  const Json& release = model::entry(layer_meta, "chokeReleaseSeconds");
  const std::string articulation = stripped_text(find_key(first, "articulation"));

  Json metadata = qm::object_with_room(3);
  metadata["layerName"] = bucket.layer_name;
  metadata["sparse"] = truthy(find_key(layer_meta, "sparseVelocityMapping")) ||
                       truthy(find_key(first, "sparseVelocityMapping"));
  metadata["intentionalStacking"] = truthy(find_key(layer_meta, "intentionalStacking"));

  const Json* assignment_id = find_key(first, "assignmentId");
  Json a = qm::object_with_room(22);
  a["id"] = truthy(assignment_id) ? value_text(*assignment_id)
                                  : value_text(bucket.key_low) + ":" + value_text(bucket.key_high) + ":" + name;
  a["name"] = name;
  a["midiKey"] = bucket.midi_key;
  a["keyLow"] = bucket.key_low;
  a["keyHigh"] = bucket.key_high;
  const DrumPitch pitch = drum_pitch(bucket);
  a["pitchKeyCenter"] = pitch.center;
  a["velocityLayers"] = std::move(layers);
  a["chokeGroupId"] = choke_group;
  a["chokedByGroupIds"] = choked_by_list(bucket, choke_group, layer_meta);
  a["chokeMode"] = choke_mode.empty() ? Json(nullptr) : Json(choke_mode);
  a["chokeReleaseSeconds"] = release.is_null() ? Json(nullptr) : as_float(release, nullptr);
  a["triggerMode"] = region_trigger_mode(first);
  a["playbackMode"] = region_playback_mode(first);
  a["gainDb"] = as_float(model::entry(first, "assignmentGainDb"), 0.0);
  a["pan"] = as_float(model::entry(first, "assignmentPan"), 0.0);
  a["coarseTune"] = as_int(model::entry(first, "assignmentCoarseTune"), 0);
  a["fineTune"] = as_int(model::entry(first, "assignmentFineTune"), 0);
  a["pitchTracking"] = pitch.tracking;
  a["envelope"] = envelope_of(first);
  a["articulation"] = articulation.empty() ? Json(nullptr) : Json(articulation);
  a["metadata"] = std::move(metadata);
  if (const auto key = as_key(bucket.midi_key)) {
    const auto it = key_categories.find(*key);
    if (it != key_categories.end() && !it->second.empty()) a["category"] = it->second;
  }
  return a;
}

namespace {

// `taking`: the state is the caller's to give up, and the records its
// buckets point to may be let go.
Json build_kit(const Json& project_state, bool taking) {
  const Json& state = record_or_empty(project_state, "project state");
  const std::string kit_name = stripped_text(first_truthy(state, {"kitName", "project_name"}));
  const KeyTexts key_names = key_texts(state, "keyNames");
  const KeyTexts key_categories = key_texts(state, "keyCategories");

  Json assignments = Json::array();
  Json warnings = Json::array();
  std::size_t from_zero = 0;
  // The records lie in the arenas of the threads that read the request,
  // which the kit's records do not take from: they are let go off this
  // thread, so that the kit's own small blocks are not made of theirs, and
  // their pages given back often enough that the kit grows as they go, not
  // on top of them.
  qm::LetGoOffThread<Json> let_go;
  for (auto& bucket : key_buckets(region_entries(state))) {
    // Every region of the bucket, the left-out ones included, for the
    // letting go once the drum is built.
    const std::vector<const Json*> sent = taking ? bucket.regions : std::vector<const Json*>{};
    // Zones stacked on one key without a round-robin place are other drums,
    // never takes: the first keeps the key, the others are named.
    const model::DrumStack stack = model::separate_stacked_drums(bucket.regions);
    if (!stack.left_out.empty()) {
      const std::string label = "drum \"" + assignment_name(bucket, key_names, *bucket.regions.front()) + "\", " +
                                drum_keys_text(bucket.key_low, bucket.key_high, bucket.midi_key);
      for (std::string& line :
           model::stacked_drum_warnings(label, bucket.regions, stack.left_out, *bucket.regions[stack.kept.front()]))
        warnings.push_back(std::move(line));
    }
    for (const auto& [left, right] : stack.stereo_pairs) {
      bucket.stereo_halves[bucket.regions[left]] = -1;
      bucket.stereo_halves[bucket.regions[right]] = 1;
    }
    if (!stack.left_out.empty()) {
      std::vector<const Json*> kept;
      for (std::size_t i : stack.kept) kept.push_back(bucket.regions[i]);
      bucket.regions = std::move(kept);
    }
    for (const Json* region : bucket.regions) from_zero += model::starts_at_velocity_zero(*region) ? 1 : 0;
    assignments.push_back(build_assignment(bucket, key_names, key_categories));
    // The assignment holds what it needs of them (copies, never pointers):
    // the state being ours, its records go through the pointers that the
    // buckets hold into it.
    for (const Json* region : sent) let_go.take(std::move(const_cast<Json&>(*region)));
  }
  let_go.finish();
  if (from_zero != 0) warnings.push_back(model::velocity_zero_warning(from_zero));
  sort_assignments(assignments);

  const Json& velocity_to_volume = model::entry(state, "velocityToVolume");
  const Json* mode_value = find_key(state, "roundRobinMode");
  std::string mode =
      to_upper(strip(truthy(mode_value) ? value_text(*mode_value) : std::string(ROUND_ROBIN_SEQUENTIAL)));
  if (!contains(ROUND_ROBIN_MODES, mode)) mode = ROUND_ROBIN_SEQUENTIAL;
  const Json& layers = model::entry(state, "layers");

  Json metadata = Json::object();
  metadata["velocityToVolume"] = velocity_to_volume.is_null() ? Json(nullptr) : as_float(velocity_to_volume, 100.0);
  metadata["roundRobinMode"] = mode;
  metadata["sourceLayerCount"] = truthy(layers) ? static_cast<std::int64_t>(layers.size()) : std::int64_t{0};

  const Json* id = find_key(state, "id");
  // Room for its members first: an object that grows copies the members it
  // holds (their keys are constant), and its drums are a bank's.
  Json kit = qm::object_with_room(5);
  kit["id"] = truthy(id) ? value_text(*id) : value_text(sanitize_name(kit_name, "drumkit"));
  kit["name"] = kit_name;
  kit["drumAssignments"] = std::move(assignments);
  kit["metadata"] = std::move(metadata);
  if (!warnings.empty()) kit[std::string(model::KIT_BUILD_WARNINGS)] = std::move(warnings);
  return kit;
}

}  // namespace

Json build_sfz_drum_kit(const Json& project_state) { return build_kit(project_state, false); }

Json build_sfz_drum_kit_taking(Json& project_state) { return build_kit(project_state, true); }

}  // namespace qm::formats::sfz
