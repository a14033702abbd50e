#include "formats/tx16wx/txperf_drum_model.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/txperf_documents.hpp"
#include "common/numeric.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::tx16wx {

namespace {

// One line a kind of a key's loss (its text with names and figures left
// out), in the order first met: a lone key's line as it was said, the keys
// of a kind counted, with the first few named and the first one's words.
// A General MIDI kit's 65 keys of one loss read as one line. Each loss is
// counted as it is said: a bank's range drums on each of their keys say
// tens of thousands of them.
class KeyedWarnings {
 public:
  void emplace_back(const std::string& label, std::string text) {
    const auto [at, fresh] = kinds_.try_emplace(kind_of(text));
    Kind& kind = at->second;
    if (fresh) {
      order_.push_back(&kind);
      kind.text = std::move(text);
    }
    // The lines of one key come together: a key that says a kind again
    // (another drum stacked on it) is counted once.
    if (!fresh && kind.last == label) return;
    kind.last = label;
    if (kind.labels.size() < 3) kind.labels.push_back(label);
    ++kind.count;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const Kind* kind : order_) {
      if (kind->count == 1) {
        lines.push_back(kind->labels.front() + ": " + kind->text);
        continue;
      }
      const std::string more = kind->count > 3 ? " and " + std::to_string(kind->count - 3) + " more" : std::string();
      std::string labels;
      for (std::size_t n = 0; n < kind->labels.size(); ++n) labels += (n > 0 ? "; " : "") + kind->labels[n];
      lines.push_back(std::to_string(kind->count) + " key(s) alike (" + labels + more + "), the first: " + kind->text);
    }
    return lines;
  }

 private:
  struct Kind {
    std::size_t count = 0;
    std::vector<std::string> labels;  // the first three
    std::string last;                 // the key it was said for last
    std::string text;                 // the first one's
  };

  static std::string kind_of(const std::string& text) {
    std::string key;
    char quote = 0;
    for (char c : text) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        key += "''";
      } else if (c >= '0' && c <= '9') {
        if (key.empty() || key.back() != '#') key += '#';
      } else if (c != '-' && c != '+') {
        key += c;
      }
    }
    return key;
  }

  std::map<std::string, Kind> kinds_;
  std::vector<const Kind*> order_;
};

// The text form of a value: a text as it is, anything else as printed.
std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// The text form of a non-empty value; "" for an empty one.
std::string text_or_empty(const Json& value) { return truthy(value) ? text_form(value) : std::string(); }

// The integer reading of `key`, the fallback for a missing key too.
Json int_of(const Json& record, std::string_view key, const Json& fallback = nullptr) {
  return as_int(model::entry(record, key), fallback);
}

// The record, list or map under `field`, checked: empty values read as none.
const Json* checked(const Json& value, bool want_list, const std::string& field) {
  if (!truthy(value)) return nullptr;
  if (want_list ? value.is_array() : value.is_object()) return &value;
  throw TypeError("drum-kit state: " + field + " must be " + (want_list ? "a list" : "a record"));
}

struct NoteMaps {
  std::map<std::int64_t, Json> icons;
  std::map<std::int64_t, std::string> instrument_names;
  std::map<std::int64_t, std::string> families;
  std::map<std::int64_t, std::string> names;
};

// Each entry keyed by a note (later entries win), others skipped.
template <typename Fn>
void for_each_note(const Json& state, std::string_view field, Fn&& fn) {
  const Json* map = checked(model::entry(state, field), false, "'" + std::string(field) + "'");
  if (map == nullptr) return;
  for (const auto& [key, value] : map->items()) {
    const Json note = as_int(Json(key));
    if (!note.is_null()) fn(note.get<std::int64_t>(), value);
  }
}

NoteMaps read_note_maps(const Json& state) {
  NoteMaps maps;
  for_each_note(state, "keyIcons", [&](std::int64_t note, const Json& value) {
    maps.instrument_names.erase(note);
    if (value.is_object()) {
      const Json& type = model::entry(value, "iconType");
      maps.icons[note] = truthy(type) ? type : model::entry(value, "iconId");
      const std::string sub = strip(text_or_empty(model::entry(value, "subName")));
      if (!sub.empty()) maps.instrument_names[note] = sub;
    } else {
      maps.icons[note] = value;
    }
  });
  for_each_note(state, "keyFamilies", [&](std::int64_t note, const Json& value) {
    if (truthy(value)) maps.families[note] = to_upper(strip(text_form(value)));
  });
  for_each_note(state, "keyNames", [&](std::int64_t note, const Json& value) {
    if (truthy(value)) maps.names[note] = text_form(value);
  });
  return maps;
}

struct Entry {
  const Json* region;
  const std::string* layer_name;  // held by Entries::names
  Json layer_choke;
  std::int16_t key = -1;  // the key a range drum plays on here; -1: the region's own
};

// The kit's regions in order, each as many times as the keys it plays on,
// with the names of their layers.
struct Entries {
  std::vector<Entry> list;
  std::deque<std::string> names;
};

void add_regions(const Json& list, const std::string& field, const std::string* layer_name, const Json* layer_choke,
                 bool spread, Entries& entries) {
  const Json* regions = checked(list, true, field);
  if (regions == nullptr) return;
  for (const Json& region : *regions) {
    if (!truthy(region)) continue;
    if (!region.is_object()) throw TypeError("drum-kit state: each region of " + field + " must be a record");
    if (layer_name != nullptr) {
      // A region's own exclusive class (a General MIDI kit's hi-hats) where
      // the layer names none.
      const Json own = int_of(region, "chokeGroup");
      const bool layer_has = layer_choke->is_number_integer() && layer_choke->get<std::int64_t>() != 0;
      const bool own_has = own.is_number_integer() && own.get<std::int64_t>() != 0;
      const Json& choke = layer_has || !own_has ? *layer_choke : own;
      const auto keys = spread ? model::drum_spread_keys(region) : std::nullopt;
      if (!keys) {
        entries.list.push_back({&region, layer_name, choke});
        continue;
      }
      for (std::int64_t key = keys->first; key <= keys->second; ++key)
        entries.list.push_back({&region, layer_name, choke, static_cast<std::int16_t>(key)});
    } else {
      const std::string& name = entries.names.emplace_back(strip(text_or_empty(model::entry(region, "layerName"))));
      entries.list.push_back({&region, &name, int_of(region, "chokeGroup")});
    }
  }
}

Entries read_entries(const Json& state, bool spread) {
  Entries entries;
  const Json* layers = checked(model::entry(state, "layers"), true, "'layers'");
  if (layers == nullptr) {
    add_regions(model::entry(state, "regions"), "'regions'", nullptr, nullptr, false, entries);
    return entries;
  }
  static const Json EMPTY = Json::object();
  for (const Json& raw : *layers) {
    const Json& layer = truthy(raw) ? raw : EMPTY;
    if (!layer.is_object()) throw TypeError("drum-kit state: each layer of 'layers' must be a record");
    const std::string& name = entries.names.emplace_back(strip(text_or_empty(model::entry(layer, "name"))));
    const Json choke = int_of(layer, "chokeGroup");
    add_regions(model::entry(layer, "regions"), "a layer's 'regions'", &name, &choke, spread, entries);
  }
  return entries;
}

struct Bucket {
  std::vector<const Json*> regions;
  std::string layer_name;
  Json choke = nullptr;
  std::vector<const std::string*> layers;  // the layer of each region
  std::vector<std::int16_t> keys;          // the key each region plays on, as Entry::key
};

void add_to_bucket(Bucket& bucket, const Entry& entry) {
  bucket.regions.push_back(entry.region);
  bucket.layers.push_back(entry.layer_name);
  bucket.keys.push_back(entry.key);
  if (bucket.layer_name.empty() && !entry.layer_name->empty()) bucket.layer_name = *entry.layer_name;
  const bool unset = bucket.choke.is_null() ||
                     (bucket.choke.is_number_integer() && bucket.choke.get<std::int64_t>() == 0);
  if (unset && !entry.layer_choke.is_null()) bucket.choke = entry.layer_choke;
}

Json first_truthy_value(const Json& region, std::initializer_list<std::string_view> keys) {
  const Json* value = first_truthy(region, keys);
  return value != nullptr ? *value : Json(nullptr);
}

Json cell_record(const Json& region) {
  const Json source = region_source_path(region);
  Json sample_name = nullptr;
  if (truthy(model::entry(region, "sample"))) {
    sample_name = model::entry(region, "sample");
  } else if (truthy(source)) {
    const std::string base = last_component(source.get<std::string>());
    if (!base.empty()) sample_name = base;
  }
  const Json& level = truthy(model::entry(region, "attenuationDb")) ? model::entry(region, "attenuationDb")
                                                                    : model::entry(region, "volume");
  Json cell = Json::object();
  cell["rrIndex"] = region_round_robin(region);
  cell["sampleId"] = first_truthy_value(region, {"samplePoolItemId", "id", "sample"});
  cell["sourcePath"] = source;
  cell["linkedPath"] = truthy(model::entry(region, "export_source_path")) ? model::entry(region, "export_source_path")
                                                                          : Json(nullptr);
  cell["sampleName"] = sample_name;
  cell["attenuationDb"] = as_float(level, 0.0);
  cell["pan"] = as_float(model::entry(region, "pan"), 0.0);
  cell["start"] = region_trim_field(region, model::TRIM_START_KEYS);
  cell["end"] = region_trim_field(region, model::TRIM_END_KEYS);
  cell["cutFade"] = model::entry(region, "cutFade");
  cell["captureVelocity"] = region_capture_velocity(region);
  cell["audibleId"] = truthy(model::entry(region, "audibleId")) ? model::entry(region, "audibleId") : Json(nullptr);
  return cell;
}

Json velocity_layers(const Bucket& bucket) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<const Json*>> bands;
  for (const Json* region : bucket.regions) {
    Json low = int_of(*region, "lovel", int_of(*region, "loVel", 1));
    if (low.is_number_integer() && low.get<std::int64_t>() == 0) low = 1;  // velocity 0 is a note-off
    const Json high = int_of(*region, "hivel", int_of(*region, "hiVel", 127));
    bands[{low.get<std::int64_t>(), high.get<std::int64_t>()}].push_back(region);
  }
  Json layers = Json::array();
  for (const auto& [band, regions] : bands) {
    std::vector<Json> cells;
    cells.reserve(regions.size());
    for (const Json* region : regions) cells.push_back(cell_record(*region));
    std::stable_sort(cells.begin(), cells.end(), [](const Json& a, const Json& b) {
      return a["rrIndex"].get<std::int64_t>() < b["rrIndex"].get<std::int64_t>();
    });
    Json layer = Json::object();
    layer["lowVelocity"] = band.first;
    layer["highVelocity"] = band.second;
    layer["roundRobins"] = Json(std::move(cells));
    layers.push_back(std::move(layer));
  }
  return layers;
}

template <typename T>
const T* note_entry(const std::map<std::int64_t, T>& map, const std::optional<std::int64_t>& note) {
  if (!note) return nullptr;
  const auto it = map.find(*note);
  return it != map.end() ? &it->second : nullptr;
}

std::string key_name(const NoteMaps& maps, const std::optional<std::int64_t>& note, const Bucket& bucket,
                     const Json& first) {
  if (const auto* sub = note_entry(maps.instrument_names, note); sub != nullptr && !sub->empty()) return strip(*sub);
  if (const auto* name = note_entry(maps.names, note); name != nullptr && !name->empty()) return strip(*name);
  if (!bucket.layer_name.empty()) return strip(bucket.layer_name);
  return strip(text_or_empty(first_truthy_value(first, {"regionName", "displayName"})));
}

// The cents the drum plays away from its sample's own pitch: a key plays
// its sample at the region's root, so a region whose root lies elsewhere
// carries the distance from it in its tuning, with the region's own detune.
double pitch_cents(const Json& region, const std::optional<std::int64_t>& note) {
  // A region record's coarse and fine tune where it has them; else the kit's
  // own whole cents under tune or fine.
  double cents = 0.0;
  if (find_key(region, "coarse_tune") != nullptr || find_key(region, "fine_tune") != nullptr) {
    cents = as_float(model::entry(region, "coarse_tune"), 0.0).get<double>() * 100.0 +
            as_float(model::entry(region, "fine_tune"), 0.0).get<double>();
  } else {
    cents = static_cast<double>(int_of(region, "tune", int_of(region, "fine", 0)).get<std::int64_t>());
  }
  if (!std::isfinite(cents)) cents = 0.0;
  if (note) cents += model::key_shift_cents(region, *note);
  return std::isfinite(cents) ? cents : 0.0;
}

// The limits of a kit key's own shift and fine tune.
constexpr std::int64_t KEY_SHIFT_LIMIT = 12;
constexpr std::int64_t KEY_FINE_LIMIT = 50;

// A key's pitch as its shift in semitones (with the region's own
// transposition) and its fine tune in cents, and the cents that do not fit.
struct KeyPitch {
  std::int64_t transpose = 0;
  std::int64_t tune = 0;
  std::int64_t lost = 0;
};

KeyPitch key_pitch(const Json& first, const std::optional<std::int64_t>& note) {
  const Json own = int_of(first, "transpose", 0);
  const auto cents = static_cast<std::int64_t>(std::clamp(round_half_even(pitch_cents(first, note)), -1.0e6, 1.0e6));
  // Whole semitones to the shift, the rest (-50..50) to the fine tune.
  std::int64_t semis = (cents >= 0 ? cents + KEY_FINE_LIMIT : cents - KEY_FINE_LIMIT + 1) / 100;
  const std::int64_t fine = cents - semis * 100;
  if (!own.is_number_integer()) return {0, fine, 0};
  const std::int64_t base = own.get<std::int64_t>();
  const std::int64_t wanted = base + semis;
  KeyPitch out;
  out.transpose = std::clamp(wanted, std::min(base, -KEY_SHIFT_LIMIT), std::max(base, KEY_SHIFT_LIMIT));
  out.tune = fine;
  out.lost = (wanted - out.transpose) * 100;
  return out;
}

Json key_record(const NoteMaps& maps, const std::optional<std::int64_t>& note, const Bucket& bucket) {
  const Json& first = *bucket.regions.front();
  const Json* icon_entry = note_entry(maps.icons, note);
  const Json icon = icon_entry != nullptr ? *icon_entry : Json(nullptr);
  Json family = nullptr;
  if (const auto* explicit_family = note_entry(maps.families, note);
      explicit_family != nullptr && !explicit_family->empty()) {
    family = *explicit_family;
  } else {
    family = drum_family_for_icon(icon);
  }
  const bool defaulted = family.is_null();
  Json key = Json::object();
  key["midiNote"] = note ? Json(*note) : Json(nullptr);
  key["name"] = key_name(maps, note, bucket, first);
  key["iconId"] = truthy(icon) ? icon : Json(nullptr);
  key["drumFamily"] = defaulted ? Json(std::string(DEFAULT_DRUM_FAMILY)) : family;
  key["familyDefaulted"] = defaulted;
  key["chokeGroup"] = bucket.choke.is_null() ? Json(0) : bucket.choke;
  key["pan"] = as_float(model::entry(first, "pan"), 0.0);
  const KeyPitch pitch = key_pitch(first, note);
  key["transpose"] = pitch.transpose;
  key["tune"] = pitch.tune;
  key["attenuationDb"] = as_float(model::entry(first, "attenuationDb"), 0.0);
  key["envelope"] = region_envelope(first);
  key["velocityLayers"] = velocity_layers(bucket);
  return key;
}

}  // namespace

Json region_midi_note(const Json& region) {
  for (const std::string_view key : {"lokey", "loKey", "pitch_keycenter", "rootKey"}) {
    const Json note = int_of(region, key);
    if (!note.is_null()) return note;
  }
  return nullptr;
}

Json region_trim_field(const Json& region, std::span<const std::string_view> keys) {
  if (model::trim_baked_in(region)) return nullptr;
  for (const std::string_view key : keys) {
    const Json value = int_of(region, key);
    if (!value.is_null()) return value;
  }
  return nullptr;
}

Json region_envelope(const Json& region) {
  static constexpr std::pair<std::string_view, std::string_view> ENVELOPE_FIELDS[] = {
      {"attack", "ampeg_attack"}, {"decay", "ampeg_decay"}, {"sustain", "ampeg_sustain"}, {"release", "ampeg_release"}};
  Json envelope = Json::object();
  bool any = false;
  for (const auto& [field, key] : ENVELOPE_FIELDS) {
    const Json value = as_float(model::entry(region, key), nullptr);
    any = any || !value.is_null();
    envelope[std::string(field)] = value;
  }
  return any ? envelope : Json(nullptr);
}

std::optional<CellTrim> rr_trim(const Json& cell) {
  const Json& start = model::entry(cell, "start");
  const Json& end = model::entry(cell, "end");
  const bool no_start = start.is_null() || (start.is_number() && start.get<double>() == 0.0);
  if (no_start && end.is_null()) return std::nullopt;
  const auto bound = [](const Json& v) { return v.is_null() ? std::optional<std::int64_t>() : strict_int(v); };
  return CellTrim{bound(start), bound(end)};
}

std::string plan_key_text(const PlanKey& key) {
  if (!key.trimmed) return key.source;
  const auto bound = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
  return "(" + value_repr(Json(key.source)) + ", " + bound(key.start) + ", " + bound(key.end) + ")";
}

Json build_txperf_drum_model(const Json& project_state) { return build_txperf_drum_model(project_state, false); }

Json build_txperf_drum_model(const Json& project_state, bool drums_on_each_key) {
  static const Json EMPTY = Json::object();
  const Json& state = truthy(project_state) ? project_state : EMPTY;
  if (!state.is_object()) throw TypeError("drum-kit state must be a record");
  std::string kit_name;
  if (truthy(model::entry(state, "kitName"))) {
    kit_name = text_form(model::entry(state, "kitName"));
  } else if (truthy(model::entry(state, "project_name"))) {
    kit_name = text_form(model::entry(state, "project_name"));
  }
  const NoteMaps maps = read_note_maps(state);
  std::map<std::int64_t, Bucket> by_note;
  std::optional<Bucket> no_note;
  std::size_t from_zero = 0;
  const Entries entries = read_entries(state, drums_on_each_key);
  for (const Entry& entry : entries.list) {
    const Json note = entry.key >= 0 ? Json(std::int64_t{entry.key}) : region_midi_note(*entry.region);
    if (note.is_null()) {
      if (!no_note) no_note = Bucket{{}, *entry.layer_name, entry.layer_choke, {}, {}};
      add_to_bucket(*no_note, entry);
      continue;
    }
    const auto [it, fresh] = by_note.try_emplace(note.get<std::int64_t>());
    if (fresh) it->second = Bucket{{}, *entry.layer_name, entry.layer_choke, {}, {}};
    add_to_bucket(it->second, entry);
  }
  Json keys = Json::array();
  Json warnings = Json::array();
  // Each key's losses, said one line a kind once the keys are done.
  KeyedWarnings keyed;
  const auto add_key = [&](const std::optional<std::int64_t>& note, Bucket bucket) {
    // A range drum's record on this key is made for this key alone and goes
    // with it: a bank's range drums on each of their keys are tens of
    // thousands of records.
    std::deque<Json> on_key;
    for (std::size_t i = 0; i < bucket.regions.size(); ++i) {
      if (bucket.keys[i] < 0) continue;
      Json& copy = on_key.emplace_back(*bucket.regions[i]);
      copy["lokey"] = std::int64_t{bucket.keys[i]};
      copy["hikey"] = std::int64_t{bucket.keys[i]};
      bucket.regions[i] = &copy;
    }
    const std::string label = "drum \"" + key_name(maps, note, bucket, *bucket.regions.front()) + "\", MIDI key " +
                              (note ? std::to_string(*note) : std::string("None"));
    // Zones stacked on one key without a round-robin place are other drums,
    // never takes: the first keeps the key, the others are named.
    std::vector<std::string> layer_names;
    layer_names.reserve(bucket.layers.size());
    for (const std::string* name : bucket.layers) layer_names.push_back(*name);
    const model::DrumStack stack = model::separate_stacked_drums(bucket.regions, layer_names);
    const Json* attack = nullptr;
    for (std::size_t i : stack.kept)
      if (attack == nullptr && !model::is_release_take(*bucket.regions[i])) attack = bucket.regions[i];
    const Json& first = attack != nullptr ? *attack : *bucket.regions[stack.kept.front()];
    for (const std::string& line : model::stacked_drum_warnings(label, bucket.regions, stack.left_out, first))
      keyed.emplace_back(label, line.substr(label.size() + 2));
    // A key's cells are round robins: a release take or a stereo drum's
    // second mono half would play as another take, so each is named (the
    // export merges stereo halves into one stereo sample before this).
    std::vector<bool> dropped(bucket.regions.size(), false);
    for (const auto& [left, right] : stack.stereo_pairs) {
      dropped[right] = true;
      keyed.emplace_back(label, quoted(model::kit_region_label(*bucket.regions[right])) +
                                    " was left out: it is the right half of the stereo drum " +
                                    quoted(model::kit_region_label(*bucket.regions[left])) +
                                    ", and a kit key plays one sample a take.");
    }
    for (std::size_t i : stack.kept) {
      if (dropped[i] || !model::is_release_take(*bucket.regions[i])) continue;
      dropped[i] = true;
      keyed.emplace_back(label, quoted(model::kit_region_label(*bucket.regions[i])) +
                                    " was left out: it is a release take, and a TXPERF kit key plays on note-on only.");
    }
    std::vector<const Json*> kept;
    for (std::size_t i : stack.kept)
      if (!dropped[i]) kept.push_back(bucket.regions[i]);
    if (kept.empty()) return;
    bucket.regions = std::move(kept);
    for (const Json* region : bucket.regions) from_zero += model::starts_at_velocity_zero(*region) ? 1 : 0;
    // One key holds one tuning: a sample of it that plays at another pitch
    // than the first is named.
    std::size_t detuned = 0;
    for (const Json* region : bucket.regions)
      if (std::fabs(pitch_cents(*region, note) - pitch_cents(first, note)) >= 1.0) ++detuned;
    // One key plays one amplitude envelope, its first sample's, over every
    // velocity layer: a layer that decays otherwise is named.
    std::size_t reshaped = 0;
    const std::string key_envelope = drum_aeg(region_envelope(*bucket.regions.front()));
    for (const Json* region : bucket.regions)
      if (drum_aeg(region_envelope(*region)) != key_envelope) ++reshaped;
    if (reshaped != 0)
      keyed.emplace_back(label, std::to_string(reshaped) + " sample(s) with an amp envelope apart from the first "
                                                           "were written with its envelope: a kit key holds one.");
    // A stage longer than the kit's envelope holds plays at its longest.
    const Json stated = region_envelope(*bucket.regions.front());
    for (const char* stage : {"attack", "decay", "release"}) {
      const Json& v = model::entry(stated, stage);
      if (v.is_number() && v.get<double>() > ENVELOPE_LONGEST_SECONDS + 1e-9) {
        keyed.emplace_back(label, "holds an amp envelope stage longer than " +
                                      std::to_string(static_cast<int>(ENVELOPE_LONGEST_SECONDS)) +
                                      " s, the longest a kit key holds; it was written at that length.");
        break;
      }
    }
    const KeyPitch pitch = key_pitch(first, note);
    if (detuned != 0)
      keyed.emplace_back(label, std::to_string(detuned) + " sample(s) tuned apart from the first were written "
                                                          "at its tuning: a kit key holds one tuning.");
    if (pitch.lost != 0)
      keyed.emplace_back(label, "plays " + std::to_string(pitch.transpose * 100 + pitch.tune + pitch.lost) +
                                    " cents from its sample's pitch; a kit key shifts at most " +
                                    std::to_string(KEY_SHIFT_LIMIT) + " semitones, so it plays " +
                                    std::to_string(pitch.lost) + " cents off.");
    keys.push_back(key_record(maps, note, bucket));
  };
  for (auto& [note, bucket] : by_note) add_key(note, std::move(bucket));
  if (no_note) add_key(std::nullopt, std::move(*no_note));
  for (std::string& line : keyed.lines()) warnings.push_back(std::move(line));
  if (from_zero != 0) warnings.push_back(model::velocity_zero_warning(from_zero));
  // Its members' room at once: a record's list that grows copies what it
  // holds (its keys are const), here a whole kit's keys.
  Json kit = object_with_room(3);
  kit["kitName"] = strip(kit_name);
  kit["keys"] = std::move(keys);
  if (!warnings.empty()) kit[std::string(model::KIT_BUILD_WARNINGS)] = std::move(warnings);
  return kit;
}

}  // namespace qm::formats::tx16wx
