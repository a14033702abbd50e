#include "formats/exs24/exs24_map_mode_adapter.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "formats/exs24/exs24_constants.hpp"

namespace qm::formats::exs24 {

namespace analysis = qm::analysis;

namespace adapter_detail {

namespace {

// Only the integer rule's own refusals (wrong kind, not a whole number,
// overflow) mean "no value"; anything else is a real fault and propagates.
std::optional<std::int64_t> to_int(const Json& value) {
  try {
    return strict_int(value);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// The parsed records hold plain integers, which the integer rule takes as
// they are: their clamp needs no conversion.
std::int64_t clamp_stored(std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
  return std::max(minimum, std::min(maximum, value));
}

}  // namespace

std::int64_t clamp_midi_value(const Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback) {
  const auto number = to_int(value);
  if (!number) return fallback;
  return clamp_stored(*number, minimum, maximum);
}

VelocityRange effective_velocity_range(const EXSZone& zone, const EXSGroup* group) {
  std::int64_t zone_low = 0;
  std::int64_t zone_high = 127;
  if (zone.velocity_range_enabled) {
    zone_low = clamp_stored(zone.velocity_low, 0, 127);
    zone_high = clamp_stored(zone.velocity_high, 0, 127);
  }
  if (zone_high < zone_low) std::swap(zone_low, zone_high);

  std::int64_t group_low = 0;
  std::int64_t group_high = 127;
  if (group != nullptr) {
    group_low = clamp_stored(group->velocity_low, 0, 127);
    group_high = clamp_stored(group->velocity_high, 0, 127);
    if (group_high < group_low) std::swap(group_low, group_high);
  }

  VelocityRange out;
  std::int64_t low = std::max(zone_low, group_low);
  std::int64_t high = std::min(zone_high, group_high);
  if (high < low) {
    out.invalid_intersection = true;
    low = 1;
    high = 127;
  }
  out.low = std::max<std::int64_t>(1, low);
  out.high = std::max<std::int64_t>(1, high);
  return out;
}

Json effective_midi_channel(const EXSGroup* group) {
  if (group == nullptr || !(group->enable_by_type == EnableByType::MIDI_CHANNEL)) return nullptr;
  const std::int64_t channel = group->midi_channel;
  if (channel < 1 || channel > 16) return nullptr;
  return channel;
}

Json group_choke_value(const EXSGroup* group) {
  if (group == nullptr) return nullptr;
  const std::int64_t value = group->exclusive_group;
  if (value <= 0) return nullptr;
  return value;
}

bool is_round_robin_group(const EXSGroup& group) {
  return group.enable_by_type == EnableByType::ROUND_ROBIN || group.round_robin_position.has_value();
}

std::string source_name(const EXSDocument& document) {
  if (document.instrument != nullptr) {
    std::string name = strip(document.instrument->name);
    if (!name.empty()) return name;
  }
  if (document.source_path) return std::filesystem::path(*document.source_path).stem().string();
  return "EXS24 Instrument";
}

std::string sample_display_name(const EXSSample* sample, std::int64_t sample_index) {
  if (sample == nullptr) return "Missing EXS Sample " + std::to_string(sample_index);
  if (std::string file_name = strip(sample->file_name); !file_name.empty()) return file_name;
  if (std::string name = strip(sample->name); !name.empty()) return name;
  return "EXS Sample " + std::to_string(sample_index);
}

std::string sample_path_for_detection(const EXSSample* sample) {
  if (sample == nullptr) return "";
  if (sample->resolved_path) return *sample->resolved_path;
  if (std::string folder = strip(sample->file_path); !folder.empty()) return folder;
  return strip(sample->file_name);
}

}  // namespace adapter_detail

namespace {

using namespace adapter_detail;

// "<prefix><index>" made in one step: the ids of a large instrument fit
// the text's own storage, so none of them allocates.
template <std::size_t N>
std::string indexed_id(const char (&prefix)[N], std::int64_t index) {
  char buffer[N + 24];
  std::memcpy(buffer, prefix, N - 1);
  const auto end = std::to_chars(buffer + N - 1, buffer + sizeof buffer, index).ptr;
  return std::string(buffer, static_cast<std::size_t>(end - buffer));
}

std::string group_id(std::int64_t group_index) { return indexed_id("exs-group-", group_index); }

// Built straight into the object's storage: the keys are known to be
// distinct, and a 10 000-zone instrument makes 200 000 of these entries.
Json record_of(std::initializer_list<std::pair<const char*, Json>> items) {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(items.size());
  for (const auto& [key, value] : items) object.emplace_back(key, value);
  return out;
}

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

template <class Map>
std::vector<typename Map::value_type const*> ascending(const Map& map) {
  std::vector<typename Map::value_type const*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  const auto by_index = [](const auto* a, const auto* b) { return a->first < b->first; };
  // Parsed documents hold their records in index order already.
  if (!std::is_sorted(out.begin(), out.end(), by_index)) std::sort(out.begin(), out.end(), by_index);
  return out;
}

// Record by stored index. Stored indexes are nearly always 0..n-1, so they
// are looked up in a table of pointers; a document with scattered indexes
// falls back to the map's own search.
template <class Map>
class Lookup {
 public:
  using Record = std::remove_reference_t<decltype(*std::declval<typename Map::value_type>().second)>;

  explicit Lookup(const Map& map) : map_(map) {
    std::int64_t top = -1;
    for (const auto& [index, record] : map) {
      if (index < 0) return;
      top = std::max(top, index);
    }
    if (top >= 2 * static_cast<std::int64_t>(map.size()) + 64) return;
    table_.assign(static_cast<std::size_t>(top + 1), nullptr);
    for (const auto& [index, record] : map) table_[static_cast<std::size_t>(index)] = record.get();
    dense_ = true;
  }

  const Record* operator()(std::int64_t key) const {
    if (dense_) {
      return key >= 0 && key < static_cast<std::int64_t>(table_.size()) ? table_[static_cast<std::size_t>(key)]
                                                                        : nullptr;
    }
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.get();
  }

 private:
  const Map& map_;
  std::vector<const Record*> table_;
  bool dense_ = false;
};

// Converts to what `make` returns: handed to emplace_back, the record is
// made straight in the list's storage (no temporary to move from and free).
template <class Make>
struct BuiltInPlace {
  Make make;
  operator std::invoke_result_t<Make&>() { return make(); }
};
template <class Make>
BuiltInPlace(Make) -> BuiltInPlace<Make>;

// The classifier reads none of the metadata records, so the verdict alone is
// built without them: on a large instrument they are most of the adapter's
// time (a 21-entry object per zone). The full records are the same in every
// other field.
enum class Records { WITH_METADATA, WITHOUT_METADATA };

analysis::DetectionGroup detection_group(std::int64_t group_index, const EXSGroup& group, Records records) {
  const Json choke = group_choke_value(&group);
  analysis::DetectionGroup out;
  out.id = group_id(group_index);
  // The stored name as it is: a name of blanks only is still a name.
  out.name = group.name.empty() ? "Group " + std::to_string(group_index) : group.name;
  out.exclusive_group = choke;
  out.round_robin_enabled = is_round_robin_group(group);
  out.round_robin_position = optional_json(group.round_robin_position);
  if (records == Records::WITHOUT_METADATA) return out;
  out.metadata = record_of({
      {"source_format", "exs24"},
      {"source_group_index", group_index},
      {"block_index", group.block_index},
      {"enable_by_type", group.enable_by_type},
      {"midi_channel_raw", group.midi_channel},
      {"release_trigger", group.release_trigger},
      {"velocity_low_raw", group.velocity_low},
      {"velocity_high_raw", group.velocity_high},
      {"exclusive_group_raw", group.exclusive_group},
      {"round_robin_position_raw", optional_json(group.round_robin_position)},
      {"muted", group.muted},
      {"polyphony", group.polyphony},
  });
  return out;
}

// Built in one initialisation: no field is first made and then assigned,
// and without metadata the record's own empty object (an allocation per
// zone) is never made.
analysis::DetectionZone detection_zone(std::int64_t zone_index, const EXSZone& zone, const EXSGroup* group,
                                       const EXSSample* sample, Records records) {
  const VelocityRange velocity = effective_velocity_range(zone, group);
  const std::int64_t group_index = zone.group_index;
  const std::int64_t sample_index = zone.sample_index;

  analysis::DetectionZone out{
      .id = indexed_id("exs-zone-", zone_index),
      .name = zone.name.empty() ? "Zone " + std::to_string(zone_index) : zone.name,
      .sample_name = sample_display_name(sample, sample_index),
      .sample_path = sample_path_for_detection(sample),
      .key_low = clamp_stored(zone.key_low, 0, 127),
      .key_high = clamp_stored(zone.key_high, 0, 127),
      .root_key = clamp_stored(zone.root_key, 0, 127),
      .velocity_low = velocity.low,
      .velocity_high = velocity.high,
      .midi_channel = effective_midi_channel(group),
      .pitch_tracking = zone.pitch_enabled,
      .one_shot = zone.one_shot,
      .release_trigger = group != nullptr && group->release_trigger,
      .reverse = zone.reverse,
      .loop_enabled = zone.loop_enabled,
      .choke_group = nullptr,
      .exclusive_group = group_choke_value(group),
      .group_id = indexed_id("exs-group-", group_index),
      .metadata = nullptr,
  };
  if (records == Records::WITHOUT_METADATA) return out;

  const auto from_group = [group](auto field) -> Json {
    return group == nullptr ? Json(nullptr) : Json(field(*group));
  };
  out.metadata = record_of({
      {"source_format", "exs24"},
      {"source_zone_index", zone_index},
      {"source_group_index", group_index},
      {"source_sample_index", sample_index},
      {"block_index", zone.block_index},
      {"velocity_range_enabled", zone.velocity_range_enabled},
      {"zone_velocity_low_raw", zone.velocity_low},
      {"zone_velocity_high_raw", zone.velocity_high},
      {"group_velocity_low_raw", from_group([](const EXSGroup& g) { return g.velocity_low; })},
      {"group_velocity_high_raw", from_group([](const EXSGroup& g) { return g.velocity_high; })},
      {"invalid_velocity_intersection", velocity.invalid_intersection},
      {"pitch_enabled_raw", zone.pitch_enabled},
      {"one_shot_raw", zone.one_shot},
      {"loop_enabled_raw", zone.loop_enabled},
      {"reverse_raw", zone.reverse},
      {"group_release_trigger", from_group([](const EXSGroup& g) { return g.release_trigger; })},
      {"group_exclusive_group", from_group([](const EXSGroup& g) { return g.exclusive_group; })},
      {"group_enable_by_type", from_group([](const EXSGroup& g) { return g.enable_by_type; })},
      {"group_midi_channel_raw", from_group([](const EXSGroup& g) { return g.midi_channel; })},
      {"sample_missing", sample == nullptr},
      {"sample_resolved", sample != nullptr && sample->resolved_path.has_value()},
  });
  return out;
}

analysis::DetectionInstrument detection_instrument(const EXSDocument& document, Records records) {
  analysis::DetectionInstrument out;
  out.groups.reserve(document.groups.size());
  out.zones.reserve(document.zones.size());
  for (const auto* entry : ascending(document.groups)) {
    out.groups.push_back(detection_group(entry->first, *entry->second, records));
  }
  std::int64_t missing_groups = 0;
  std::int64_t missing_samples = 0;
  const Lookup group_of(document.groups);
  const Lookup sample_of(document.samples);
  const auto zones = ascending(document.zones);
  // Each zone and sample record is an allocation of its own: on a large
  // instrument, waiting for them to arrive from memory is most of the work,
  // so the records a few zones ahead are asked for early.
  constexpr std::size_t AHEAD = 8;
  for (std::size_t i = 0; i < std::min(AHEAD, zones.size()); ++i) __builtin_prefetch(zones[i]->second.get());
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto* entry = zones[i];
    if (i + AHEAD < zones.size()) {
      const EXSZone* ahead = zones[i + AHEAD]->second.get();
      __builtin_prefetch(ahead);
      __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 192);
      __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 256);
    }
    if (i + AHEAD / 2 < zones.size()) {
      const EXSZone* soon_zone = zones[i + AHEAD / 2]->second.get();
      __builtin_prefetch(soon_zone->name.data());
      if (const EXSSample* soon = sample_of(soon_zone->sample_index)) {
        __builtin_prefetch(soon);
        __builtin_prefetch(reinterpret_cast<const char*>(soon) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(soon) + 128);
      }
    }
    // The texts of the next zone's sample, whose record has arrived by now.
    if (i + 1 < zones.size()) {
      if (const EXSSample* next = sample_of(zones[i + 1]->second->sample_index)) {
        __builtin_prefetch(next->file_name.data());
        __builtin_prefetch(next->file_path.data());
      }
    }
    const EXSZone& zone = *entry->second;
    const EXSGroup* group = group_of(zone.group_index);
    const EXSSample* sample = sample_of(zone.sample_index);
    if (group == nullptr) ++missing_groups;
    if (sample == nullptr) ++missing_samples;
    out.zones.emplace_back(BuiltInPlace{[&] { return detection_zone(entry->first, zone, group, sample, records); }});
  }
  out.name = source_name(document);
  if (records == Records::WITHOUT_METADATA) return out;

  std::int64_t unresolved = 0;
  for (const auto& [index, sample] : document.samples) {
    if (!sample->resolved_path) ++unresolved;
  }

  Json issues = Json::array();
  for (const auto& issue : document.issues) {
    Json record = Json::object();
    record["severity"] = issue.severity;
    record["code"] = issue.code;
    record["message"] = issue.message;
    record["block_offset"] = optional_json(issue.block_offset);
    issues.push_back(std::move(record));
  }

  Json meta = Json::object();
  meta["source_format"] = "exs24";
  meta["source_path"] = document.source_path ? Json(*document.source_path) : Json(nullptr);
  meta["zone_count"] = document.zones.size();
  meta["group_count"] = document.groups.size();
  meta["sample_count"] = document.samples.size();
  meta["missing_group_references"] = missing_groups;
  meta["missing_sample_references"] = missing_samples;
  meta["unresolved_sample_count"] = unresolved;
  meta["parser_issue_count"] = document.issues.size();
  meta["parser_issues"] = std::move(issues);
  out.metadata = std::move(meta);
  return out;
}

}  // namespace

analysis::DetectionGroup build_detection_group_from_exs(std::int64_t group_index, const EXSGroup& group) {
  return detection_group(group_index, group, Records::WITH_METADATA);
}

analysis::DetectionZone build_detection_zone_from_exs(std::int64_t zone_index, const EXSZone& zone,
                                                      const EXSGroup* group, const EXSSample* sample) {
  return detection_zone(zone_index, zone, group, sample, Records::WITH_METADATA);
}

analysis::DetectionInstrument build_detection_instrument_from_exs(const EXSDocument& document) {
  return detection_instrument(document, Records::WITH_METADATA);
}

analysis::MapModeDetectionResult detect_exs24_map_mode(const EXSDocument& document) {
  return analysis::detect_map_mode(detection_instrument(document, Records::WITHOUT_METADATA));
}

}  // namespace qm::formats::exs24
