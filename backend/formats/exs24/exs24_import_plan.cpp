/*
 * Turns a parsed EXS document and a sample resolution report into an import plan, and the plan
 * into JSON. The builder takes the report from its options or runs the resolver, indexes its
 * entries by sample number, then joins them with the document's zones and groups to form samples,
 * groups and regions in ascending index order. Doubtful values are clamped or replaced and mostly
 * noted as warnings, with many raw values kept in metadata, whereas a malformed report entry
 * throws. Regions come before the unresolved list, the warnings and the diagnostics, which are
 * counted from them.
 */
#include "formats/exs24/exs24_import_plan.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"
#include "formats/exs24/exs24_resolver.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::exs24 {

using qm::Json;

namespace plan_detail {

namespace {

// Only the two conversion errors become an empty result; another exception from strict_int would
// pass through.
std::optional<std::int64_t> to_int(const Json& value) {
  try {
    return strict_int(value);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// A key that is present with a null value passes; only an absent key throws. Callers decide for
// themselves whether null is acceptable.
const Json& required(const Json& entry, const char* key) {
  const Json* value = find_key(entry, key);
  if (value == nullptr) throw KeyError(std::string("'") + key + "'");
  return *value;
}

std::string required_text(const Json& entry, const char* key) {
  const Json& value = required(entry, key);
  if (!value.is_string()) throw TypeError(std::string("resolution entry field '") + key + "' is not text");
  return value.get<std::string>();
}

// The key itself is still mandatory: null means no value, while a missing key throws through
// required.
std::optional<std::string> optional_text(const Json& entry, const char* key) {
  const Json& value = required(entry, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw TypeError(std::string("resolution entry field '") + key + "' is not text");
  return value.get<std::string>();
}

// One non-text item rejects the whole list, so no partly filled result gets out.
std::vector<std::string> text_list(const Json& entry, const char* key) {
  const Json& value = required(entry, key);
  if (!value.is_array()) throw TypeError(std::string("resolution entry field '") + key + "' is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw TypeError(std::string("resolution entry field '") + key + "' holds a non-text item");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json opt(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The fallback is returned as given and is not forced into the range. With limits 0 and 127 and a
// fallback of 60, 200 gives 127, -5 gives 0 and a value that is not an integer gives 60.
std::int64_t clamp(const Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback) {
  const auto number = to_int(value);
  if (!number) return fallback;
  return std::max(minimum, std::min(maximum, *number));
}

std::int64_t int_or(const Json& value, std::int64_t fallback) { return to_int(value).value_or(fallback); }

// Each bound is clamped first and the two are compared afterwards, so the result is ordered. A
// zone stored as 72 to 60 comes back as 60 to 72 with swapped set, which build_region reports as a
// warning.
KeyRange normalized_key_range(const EXSZone& zone) {
  const std::int64_t low = clamp(zone.key_low, MIDI_MIN, MIDI_MAX, 0);
  const std::int64_t high = clamp(zone.key_high, MIDI_MIN, MIDI_MAX, 127);
  if (low > high) return {high, low, true};
  return {low, high, false};
}

// Yields an ordered range whose bounds are both at least VELOCITY_MIN. Unreadable bounds open the
// range to 0 and 127 before the later steps apply.
std::pair<std::int64_t, std::int64_t> velocity_gate(const Json& raw_low, const Json& raw_high) {
  std::int64_t low = clamp(raw_low, MIDI_MIN, MIDI_MAX, 0);
  std::int64_t high = clamp(raw_high, MIDI_MIN, MIDI_MAX, 127);
  // A stored ceiling of 0 means the range was never set.
  if (high <= 0) high = VELOCITY_MAX;
  // The swap has to follow the ceiling replacement. A stored 64 and 0 means 64 up to VELOCITY_MAX;
  // swapping first would turn it into a range that ends at 64.
  if (low > high) std::swap(low, high);
  return {std::max(VELOCITY_MIN, low), std::max(VELOCITY_MIN, high)};
}

// With the range switched off the stored bounds are ignored altogether, whatever they hold, and
// the zone answers to the full range.
std::pair<std::int64_t, std::int64_t> zone_velocity_gate(const EXSZone& zone) {
  if (!zone.velocity_range_enabled) return {VELOCITY_MIN, VELOCITY_MAX};
  return velocity_gate(zone.velocity_low, zone.velocity_high);
}

// A zone without a group gets the full range, so intersecting with it in build_region leaves the
// zone's own range as it is.
std::pair<std::int64_t, std::int64_t> group_velocity_gate(const EXSGroup* group) {
  if (group == nullptr) return {VELOCITY_MIN, VELOCITY_MAX};
  return velocity_gate(group->velocity_low, group->velocity_high);
}

// Zero, negative and unreadable values all mean that the group chokes nothing. build_group still
// keeps the number itself in exclusive_group.
std::optional<std::int64_t> group_choke_value(const EXSGroup* group) {
  if (group == nullptr) return std::nullopt;
  const std::int64_t value = int_or(group->exclusive_group, 0);
  if (value > 0) return value;
  return std::nullopt;
}

// The stored channel counts only when the group is enabled by MIDI channel. Numbers outside 1 to
// 16 give no channel instead of being clamped, since clamping would bind the group to a channel it
// never named.
std::optional<std::int64_t> group_midi_channel(const EXSGroup* group) {
  if (group == nullptr || !(group->enable_by_type == EnableByType::MIDI_CHANNEL)) return std::nullopt;
  const std::int64_t channel = int_or(group->midi_channel, 0);
  if (channel >= 1 && channel <= 16) return channel;
  return std::nullopt;
}

// Either sign is enough. The test is for the presence of a position, not its value, so a position
// of 0 also turns round robin on.
bool group_round_robin_enabled(const EXSGroup* group) {
  if (group == nullptr) return false;
  if (group->enable_by_type == EnableByType::ROUND_ROBIN) return true;
  return group->round_robin_position.has_value();
}

// Combines one report entry with the document's sample of the same index. The sample may be null
// when the report lists an index the document lacks; the metadata then holds the source format
// alone. The entry's fields are all mandatory, and a missing or wrongly typed one throws.
ImportPlanSample build_sample(const Json& entry, const EXSSample* sample) {
  // Room for the source format and the ten fields taken from the sample; keep the number in step
  // when adding one.
  Json meta = object_with_room(11);
  append_new(meta, "source_format", FORMAT_NAME);
  if (sample != nullptr) {
    append_new(meta, "block_index", sample->block_index);
    append_new(meta, "block_name", sample->name);
    append_new(meta, "stored_directory", sample->file_path);
    append_new(meta, "stored_file_name", sample->file_name);
    append_new(meta, "sample_rate", sample->sample_rate);
    append_new(meta, "bit_depth", sample->bit_depth);
    append_new(meta, "channels", sample->channels);
    append_new(meta, "length_frames", sample->length_frames);
    append_new(meta, "sample_type", sample->sample_type);
    append_new(meta, "compressed", sample->compressed);
  }
  ImportPlanSample out;
  const Json& index = required(entry, "sample_index");
  if (!index.is_number_integer()) throw TypeError("resolution entry field 'sample_index' is not an integer");
  out.source_sample_index = index.get<std::int64_t>();
  out.name = required_text(entry, "sample_name");
  out.original_path = required_text(entry, "original_path");
  out.resolved_path = optional_text(entry, "resolved_path");
  out.resolution_status = required_text(entry, "status");
  out.resolution_strategy = optional_text(entry, "strategy");
  out.candidates = text_list(entry, "candidates");
  out.warnings = text_list(entry, "warnings");
  out.metadata = std::move(meta);
  return out;
}

// Copies a group with its numbers made readable: values that are not integers become 0. Velocity
// bounds go to the metadata only, because each region works out its own gate from the group again.
ImportPlanGroup build_group(std::int64_t group_index, const EXSGroup& group) {
  const auto [gate_low, gate_high] = group_velocity_gate(&group);
  ImportPlanGroup out;
  out.source_group_index = group_index;
  out.name = group.name.empty() ? "Group " + std::to_string(group_index) : group.name;
  // A polyphony of 0 or an unreadable one leaves the field unset, while polyphony_raw in the
  // metadata keeps what was stored.
  const std::int64_t polyphony = int_or(group.polyphony, 0);
  if (polyphony != 0) out.polyphony = polyphony;
  out.exclusive_group = int_or(group.exclusive_group, 0);
  out.choke_group = group_choke_value(&group);
  out.round_robin_enabled = group_round_robin_enabled(&group);
  out.round_robin_position = group.round_robin_position;
  out.release_trigger = group.release_trigger;
  out.midi_channel = group_midi_channel(&group);
  out.gain_db = static_cast<double>(int_or(group.volume_db, 0));
  out.pan = int_or(group.pan, 0);
  out.key_crossfade = int_or(group.key_crossfade, 0);
  out.key_crossfade_type = int_or(group.key_crossfade_type, 0);
  out.velocity_crossfade = int_or(group.velocity_crossfade, 0);
  out.velocity_crossfade_type = int_or(group.velocity_crossfade_type, 0);
  Json meta = Json::object();
  meta["source_format"] = FORMAT_NAME;
  meta["block_index"] = group.block_index;
  meta["muted"] = group.muted;
  meta["output"] = group.output;
  meta["gain_units"] = "dB";
  meta["polyphony_raw"] = group.polyphony;
  meta["unparsed_group_fields"] = Json::array({"coarse_tune", "fine_tune", "transpose"});
  meta["crossfade_encoding"] = "parser stores raw_byte - 128";
  meta["enable_by_type"] = group.enable_by_type;
  meta["midi_channel_raw"] = group.midi_channel;
  meta["velocity_gate_low"] = gate_low;
  meta["velocity_gate_high"] = gate_high;
  meta["velocity_low_raw"] = group.velocity_low;
  meta["velocity_high_raw"] = group.velocity_high;
  meta["release_trigger_time"] = group.release_trigger_time;
  meta["release_trigger_decay"] = group.release_trigger_decay;
  out.metadata = std::move(meta);
  return out;
}

// Resolves one zone against its group and its sample entry. A broken reference or an empty
// velocity range does not drop the zone: the region is still built, carries warning codes and is
// marked unplayable where it cannot sound. The group may be null, and sample_entry is looked at
// only when sample_exists is true.
ImportPlanRegion build_region(std::int64_t zone_index, const EXSZone& zone, const EXSGroup* group,
                              const Json* sample_entry, bool group_exists, bool sample_exists) {
  std::vector<std::string> warnings;
  const auto add = [&warnings](std::string_view code) { warnings.emplace_back(code); };

  const KeyRange keys = normalized_key_range(zone);
  if (keys.swapped) add(WARNING_KEY_RANGE_SWAPPED);

  const auto [zone_low, zone_high] = zone_velocity_gate(zone);
  const auto [group_low, group_high] = group_velocity_gate(group);

  // An unreadable ceiling counts here too, since int_or turns it into 0 while velocity_gate
  // substitutes 127; both cases rest on an assumed value. A zone with its range switched off is
  // left out because its bounds are not used.
  const bool zone_ceiling_unset = zone.velocity_range_enabled && int_or(zone.velocity_high, 0) <= 0;
  const bool group_ceiling_unset = group != nullptr && int_or(group->velocity_high, 0) <= 0;
  if (zone_ceiling_unset || group_ceiling_unset) add(WARNING_VELOCITY_CEILING_ASSUMED);

  // A note must pass both gates, so the effective range is their intersection. Zone 20 to 80 with
  // group 64 to 100 gives 64 to 80. Zone 20 to 40 with the same group gives 64 to 40, which is
  // empty, so both bounds are cleared and the region cannot be playable.
  std::optional<std::int64_t> effective_low = std::max(zone_low, group_low);
  std::optional<std::int64_t> effective_high = std::min(zone_high, group_high);
  if (*effective_low > *effective_high) {
    effective_low.reset();
    effective_high.reset();
    add(WARNING_INVALID_VELOCITY_INTERSECTION);
  }

  if (!group_exists) add(WARNING_BROKEN_GROUP_REFERENCE);

  const double zone_gain = static_cast<double>(int_or(zone.volume_adjust_db, 0));
  const double group_gain = group != nullptr ? static_cast<double>(int_or(group->volume_db, 0)) : 0.0;

  std::string status;
  std::optional<std::string> resolved;
  // The document decides first: if it has no such sample, the reference is broken even when the
  // report holds an entry for that index.
  if (!sample_exists) {
    status = STATUS_BROKEN_REFERENCE;
    add(WARNING_BROKEN_SAMPLE_REFERENCE);
  } else {
    // A sample that exists but has no entry, or an empty one, is treated as missing, so an
    // incomplete report still yields a region.
    if (sample_entry != nullptr && truthy(*sample_entry)) {
      status = required_text(*sample_entry, "status");
      resolved = optional_text(*sample_entry, "resolved_path");
    } else {
      status = "missing";
    }
    if (status == "missing") {
      add(WARNING_SAMPLE_MISSING);
    } else if (status == "ambiguous") {
      add(WARNING_SAMPLE_AMBIGUOUS);
    }
  }

  ImportPlanRegion out;
  out.source_zone_index = zone_index;
  // Left unset for a missing group; the builder later counts the unset ones for its warning about
  // broken group references. The sample index is kept even when it leads nowhere.
  if (group_exists) out.source_group_index = zone.group_index;
  out.source_sample_index = zone.sample_index;
  out.name = zone.name.empty() ? "Zone " + std::to_string(zone_index) : zone.name;
  out.key_low = keys.low;
  out.key_high = keys.high;
  // An unreadable root key falls back to the lowest key of the ordered range, not to the raw
  // key_low, which may be the upper one.
  out.root_key = clamp(zone.root_key, MIDI_MIN, MIDI_MAX, keys.low);
  out.zone_velocity_low = zone_low;
  out.zone_velocity_high = zone_high;
  out.group_velocity_low = group_low;
  out.group_velocity_high = group_high;
  out.effective_velocity_low = effective_low;
  out.effective_velocity_high = effective_high;
  // Needs a resolved status, an actual path and a non-empty velocity range. A status of resolved
  // with a null path is therefore not playable.
  out.playable = status == "resolved" && resolved.has_value() && effective_low.has_value();
  out.pitch_tracking = zone.pitch_enabled;
  out.coarse_tune = int_or(zone.coarse_tune, 0);
  out.fine_tune = int_or(zone.fine_tune, 0);
  out.zone_gain_db = zone_gain;
  out.group_gain_db = group_gain;
  // Both gains are in decibels, so they are added: -6 for the zone and 2 for the group make -4.
  out.effective_gain_db = zone_gain + group_gain;
  out.gain = out.effective_gain_db;
  out.zone_pan = int_or(zone.pan, 0);
  // Unlike the gain, the pan is the zone's alone; the group's pan is passed on in its own field
  // and not added in.
  out.pan = out.zone_pan;
  // Without a group these fields keep their defaults, so a value of 0 set here can be told apart
  // from having no group.
  if (group != nullptr) {
    out.group_pan = int_or(group->pan, 0);
    out.group_key_crossfade = int_or(group->key_crossfade, 0);
    out.group_key_crossfade_type = int_or(group->key_crossfade_type, 0);
    out.group_velocity_crossfade = int_or(group->velocity_crossfade, 0);
    out.group_velocity_crossfade_type = int_or(group->velocity_crossfade_type, 0);
  }
  out.one_shot = zone.one_shot;
  out.reverse = zone.reverse;
  out.release_trigger = group != nullptr && group->release_trigger;
  out.sample_start = int_or(zone.sample_start, 0);
  out.sample_end = int_or(zone.sample_end, 0);
  out.loop_enabled = zone.loop_enabled;
  out.loop_start = int_or(zone.loop_start, 0);
  out.loop_end = int_or(zone.loop_end, 0);
  out.loop_crossfade = int_or(zone.loop_crossfade, 0);
  out.loop_direction = int_or(zone.loop_direction, 0);
  out.loop_equal_power = zone.loop_equal_power;
  // Moved only now, because the playable test above still reads the status and the path.
  out.sample_resolution_status = std::move(status);
  out.resolved_sample_path = std::move(resolved);
  out.warnings = std::move(warnings);

  // Keeps the values as stored beside the cleaned ones above, so a swapped or clamped bound can be
  // traced back. The room asked for matches the fifteen entries appended below.
  Json meta = object_with_room(15);
  append_new(meta, "source_format", FORMAT_NAME);
  append_new(meta, "block_index", zone.block_index);
  append_new(meta, "options_raw", zone.options_raw);
  append_new(meta, "velocity_range_enabled", zone.velocity_range_enabled);
  append_new(meta, "zone_velocity_low_raw", zone.velocity_low);
  append_new(meta, "zone_velocity_high_raw", zone.velocity_high);
  append_new(meta, "group_velocity_low_raw", group != nullptr ? Json(group->velocity_low) : Json(nullptr));
  append_new(meta, "group_velocity_high_raw", group != nullptr ? Json(group->velocity_high) : Json(nullptr));
  append_new(meta, "key_low_raw", zone.key_low);
  append_new(meta, "key_high_raw", zone.key_high);
  append_new(meta, "gain_units", "dB");
  append_new(meta, "loop_options_raw", zone.loop_options_raw);
  append_new(meta, "loop_play_to_end_on_release", zone.loop_play_to_end_on_release);
  append_new(meta, "output", opt(zone.output));
  append_new(meta, "round_robin_position", group != nullptr ? opt(group->round_robin_position) : Json(nullptr));
  out.metadata = std::move(meta);
  return out;
}

// Tidies a path as text, without touching the file system: repeated separators, single dots and a
// trailing separator vanish, so "a//b/./c/" becomes "a/b/c". Parts named ".." stay, as dropping
// them could change the target where links are involved. An empty path becomes ".".
std::string pure_path_text(std::string_view path) {
  if (path.empty()) return ".";
  std::string root;
  if (path.front() == '/') {
    // POSIX keeps exactly two leading separators; one or three and more are one.
    const bool two = path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/');
    root = two ? "//" : "/";
  }
  std::string out = root;
  std::size_t start = 0;
  bool first = true;
  // The bound includes path.size() so that a trailing separator ends in one last empty part, which
  // is skipped. After the final part start is size + 1 and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // No separator goes before the first part, since the root already ends in one: "///a" gives
      // "/a", not "//a".
      if (!first) out += '/';
      out += part;
      first = false;
    }
    start = end + 1;
  }
  // Reached by relative paths made up of dots and separators only, such as "./.".
  if (out.empty()) return ".";
  return out;
}

}  // namespace plan_detail

namespace {

using namespace plan_detail;

// Samples and zones planned per helper task.
constexpr std::size_t ZONES_PER_TASK = 32;

Json opt_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json texts(const std::vector<std::string>& values) { return Json(values); }

// An absent or null count reads as 0, but one that strict_int refuses throws and ends the build.
std::int64_t report_count(const Json& report, std::string_view key) {
  const Json* value = model::non_null_entry(report, key);
  return value == nullptr ? 0 : strict_int(*value);
}

std::string index_list(const std::vector<std::int64_t>& indices) {
  std::string out = "[";
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(indices[i]);
  }
  return out + "]";
}

// The map-mode verdict reads the document only, so it may be reached on a
// helper while the samples are searched for; nothing of it runs after the
// plan has left. Without a helper it is reached where it is asked for.
class DetectionAside {
 public:
  // The helper captures the document by reference, so the document must outlive this object and
  // stay unchanged while the verdict is being reached.
  DetectionAside(const EXSDocument& document, bool aside) : document_(document) {
    if (aside) verdict_.emplace([&document] { return detect_exs24_map_mode(document); });
  }
  DetectionAside(const DetectionAside&) = delete;
  DetectionAside& operator=(const DetectionAside&) = delete;

  // Whether a helper may reach the verdict.
  bool aside() const { return verdict_.has_value(); }

  qm::analysis::MapModeDetectionResult take() {
    // Without a helper the work is done here, on the calling thread, and again on each call; the
    // builder calls it once.
    if (!verdict_) return detect_exs24_map_mode(document_);
    return verdict_->take();
  }

 private:
  const EXSDocument& document_;
  std::optional<Beside<qm::analysis::MapModeDetectionResult>> verdict_;
};

// Holds the detector's own verdict, so the diagnostics show it even where the user's choice has
// replaced it in the plan.
Json detection_record(const qm::analysis::MapModeDetectionResult& detection) {
  Json out = Json::object();
  out["mode"] = detection.mode;
  out["source"] = detection.source;
  out["confidence"] = detection.confidence;
  out["drum_score"] = detection.drum_score;
  out["instrument_score"] = detection.instrument_score;
  out["reasons"] = texts(detection.reasons);
  out["warnings"] = texts(detection.warnings);
  return out;
}

}  // namespace

// Runs in a fixed order: path, report, entry index, planned items, map mode, warnings, name,
// diagnostics. The document is only read. Exceptions from a malformed report are not caught here,
// so the caller gets either a whole plan or the error.
EXS24ImportPlan build_exs24_import_plan(const EXSDocument& document, const std::optional<std::string>& exs_path,
                                        const std::optional<std::vector<std::string>>& search_roots,
                                        const PlanOptions& options) {
  std::optional<std::string> resolved_exs_path;
  if (exs_path) {
    // Only a path passed by the caller is expanded and tidied; the document's own source path is
    // taken over as it stands and may be absent.
    resolved_exs_path = pure_path_text(expand_user(*exs_path));
  } else {
    resolved_exs_path = document.source_path;
  }

  // Started before the search so that both can overlap. A ready-made report leaves no search to
  // overlap with, and a single thread leaves no helper to spare; in both cases the verdict waits
  // for take().
  DetectionAside detection_aside(document, options.threads > 1 && !options.resolution);
  Json report;
  if (options.resolution) {
    // Copied, because the local report is handed away at the end and the caller's must survive.
    report = *options.resolution;
  } else {
    // The resolver writes into a document only when asked to; it is not.
    ResolveOptions resolve_options;
    resolve_options.apply_to_document = false;
    resolve_options.indexed = options.indexed_roots;
    // One helper fewer while the verdict is reached beside the search.
    resolve_options.threads = detection_aside.aside() ? options.threads - 1 : options.threads;
    report =
        resolve_exs24_samples(const_cast<EXSDocument*>(&document), resolved_exs_path, search_roots, resolve_options);
  }

  // Helpers the caller keeps busy with the report are not started again
  // for the zones.
  unsigned zone_threads = options.threads;
  // The callback sees the report before any region is planned and returns how many helpers it
  // keeps busy. With 8 threads and 3 taken, 5 remain; with 8 or more taken the count is held at 1,
  // which also avoids wrapping below zero in unsigned arithmetic.
  if (options.on_resolution) {
    const unsigned taken = options.on_resolution(report);
    zone_threads = zone_threads > taken ? zone_threads - taken : 1;
  }

  // The pointers refer into the local report, so it must not be changed or released while they are
  // in use. If two entries share an index, the later one wins.
  std::map<std::int64_t, const Json*> entries_by_index;
  if (const Json* samples = model::non_null_entry(report, "samples")) {
    for (const auto& entry : *samples) {
      const Json& index = required(entry, "sample_index");
      entries_by_index[strict_int(index)] = &entry;
    }
  }

  // Collects the indices known to only one side, ascending and without repeats. A document with
  // samples 0, 1, 2 and a report with 1, 2, 3 give 0 and 3. This leads to a warning only; planning
  // goes on.
  std::vector<std::int64_t> mismatched;
  {
    std::set<std::int64_t> document_indices;
    for (const auto& [index, sample] : document.samples) document_indices.insert(index);
    std::set<std::int64_t> all = document_indices;
    for (const auto& [index, entry] : entries_by_index) all.insert(index);
    for (std::int64_t index : all) {
      if (document_indices.count(index) != entries_by_index.count(index)) mismatched.push_back(index);
    }
  }

  EXS24ImportPlan plan;
  // A flat copy of the map, because the parallel jobs reach entries by position. It keeps the
  // map's ascending index order.
  const std::vector<std::pair<std::int64_t, const Json*>> sample_entries(entries_by_index.begin(),
                                                                         entries_by_index.end());

  // Sorted so that the plan's order depends on the indices and not on the order in which the
  // document holds its groups.
  std::vector<std::int64_t> group_keys = document.groups.keys();
  std::sort(group_keys.begin(), group_keys.end());
  for (std::int64_t index : group_keys) plan.groups.push_back(build_group(index, *document.groups.at(index)));

  std::vector<std::int64_t> zone_keys = document.zones.keys();
  std::sort(zone_keys.begin(), zone_keys.end());
  // Looks up what a zone refers to and turns a failed lookup into null or false, leaving
  // build_region to judge it. It runs on several threads at once, so it must stay free of writes
  // to shared state.
  const auto region_of = [&](std::int64_t index) {
    const EXSZone& zone = *document.zones.at(index);
    auto group_it = document.groups.find(zone.group_index);
    const EXSGroup* group = group_it == document.groups.end() ? nullptr : group_it->second.get();
    const bool sample_exists = document.samples.contains(zone.sample_index);
    auto entry_it = entries_by_index.find(zone.sample_index);
    const Json* entry = entry_it == entries_by_index.end() ? nullptr : entry_it->second;
    return build_region(index, zone, group, entry, group != nullptr, sample_exists);
  };
  // The samples, then the zones, are planned side by side (each reads the
  // document and the report only) and taken in that order.
  struct Planned {
    // Just one of the two is set for each job, which is how the collecting step knows where the
    // result belongs.
    std::optional<ImportPlanSample> sample;
    std::optional<ImportPlanRegion> region;
  };
  plan.samples.reserve(sample_entries.size());
  plan.regions.reserve(zone_keys.size());
  ordered_parallel_chunked(
      sample_entries.size() + zone_keys.size(), ZONES_PER_TASK, std::max(1u, zone_threads),
      [&](std::size_t i) {
        Planned out;
        // Jobs share one numbering, samples first. With 40 samples and 100 zones there are 140
        // jobs, and job 45 is the zone at position 5 of zone_keys.
        if (i < sample_entries.size()) {
          const auto& [index, entry] = sample_entries[i];
          auto sample = document.samples.find(index);
          // Samples are planned from the report's entries, so a document sample that the report
          // leaves out gets no plan entry and shows up only among the unmatched indices.
          out.sample = build_sample(*entry, sample == document.samples.end() ? nullptr : sample->second.get());
        } else {
          out.region = region_of(zone_keys[i - sample_entries.size()]);
        }
        return out;
      },
      [&plan](std::size_t, Planned planned) {
        if (planned.sample) plan.samples.push_back(std::move(*planned.sample));
        if (planned.region) plan.regions.push_back(std::move(*planned.region));
      });

  // Holds zone indices, not positions in plan.regions; the two differ as soon as the zone
  // numbering has gaps.
  for (const auto& region : plan.regions) {
    if (!region.playable) plan.unresolved_regions.push_back(region.source_zone_index);
  }

  // Taken even when the user has chosen a mode, since the diagnostics record the verdict in either
  // case.
  const auto detection = detection_aside.take();
  const Json& user_mode = options.user_selected_map_mode;
  std::optional<std::string> normalized_user_mode;
  // Case and surrounding blanks do not matter, so " Drums " is accepted as drums.
  if (user_mode.is_string()) normalized_user_mode = to_lower(strip(user_mode.get<std::string>()));
  bool ignored_user_mode = false;
  if (normalized_user_mode && (*normalized_user_mode == "drums" || *normalized_user_mode == "instrument")) {
    plan.suggested_map_mode = *normalized_user_mode;
    plan.map_mode_source = MAP_MODE_SOURCE_USER;
    plan.map_mode_confidence = 1.0;
    plan.map_mode_reasons = {"Map mode was chosen explicitly by the user."};
  } else {
    // Null and the empty text mean that no choice was made and pass without a word. Anything else
    // that was not accepted, such as "piano" or the number 5, is reported below, and the detected
    // mode is used.
    ignored_user_mode = !(user_mode.is_null() || (user_mode.is_string() && user_mode.get<std::string>().empty()));
    plan.suggested_map_mode = detection.mode;
    plan.map_mode_source = detection.source;
    plan.map_mode_confidence = detection.confidence;
    plan.map_mode_reasons = detection.reasons;
  }

  // The report's own warnings come first, followed by those found while planning.
  if (const Json* warnings = model::non_null_entry(report, "warnings")) {
    for (const auto& warning : *warnings) plan.warnings.push_back(warning.get<std::string>());
  }
  if (!mismatched.empty()) {
    plan.warnings.push_back("Sample resolution report does not match the document; unmatched sample indices: " +
                            index_list(mismatched));
  }
  if (ignored_user_mode) {
    plan.warnings.push_back("user_selected_map_mode " + value_repr(user_mode) +
                            " is not 'drums' or 'instrument' and was ignored");
  }
  if (document.instrument == nullptr) plan.warnings.emplace_back("EXS document has no instrument block");
  if (document.zones.empty()) plan.warnings.emplace_back("EXS document defines no zones");
  // Counts zones, not groups: three zones pointing at the same absent group are reported as 3.
  const auto broken_groups = std::count_if(plan.regions.begin(), plan.regions.end(),
                                           [](const auto& r) { return !r.source_group_index.has_value(); });
  if (broken_groups > 0) plan.warnings.push_back(std::to_string(broken_groups) + " zone(s) reference a missing group");
  const auto broken_samples = std::count_if(plan.regions.begin(), plan.regions.end(), [](const auto& r) {
    return r.sample_resolution_status == STATUS_BROKEN_REFERENCE;
  });
  if (broken_samples > 0) {
    plan.warnings.push_back(std::to_string(broken_samples) + " zone(s) reference a missing sample block");
  }

  std::string name;
  // The name is stripped before the next test, so one made of blanks falls through to the file
  // name. For "/x/Grand Piano.exs" that gives "Grand Piano", and the fixed text is the last
  // resort.
  if (document.instrument != nullptr && !document.instrument->name.empty()) name = strip(document.instrument->name);
  if (name.empty() && resolved_exs_path) name = std::filesystem::path(*resolved_exs_path).stem().string();
  if (name.empty()) name = "EXS24 Instrument";
  plan.instrument_name = std::move(name);

  // The first block of type 0 supplies the version, for example major 1 and minor 0 as "1.0".
  // Without such a block the version stays unset.
  for (const auto& block : document.blocks) {
    if (block.block_type == 0) {
      plan.format_version = std::to_string(block.version_major) + "." + std::to_string(block.version_minor);
      break;
    }
  }

  const auto playable =
      std::count_if(plan.regions.begin(), plan.regions.end(), [](const auto& r) { return r.playable; });
  Json issues = Json::array();
  for (const auto& issue : document.issues) {
    Json record = Json::object();
    record["severity"] = issue.severity;
    record["code"] = issue.code;
    record["message"] = issue.message;
    record["block_offset"] = opt_int(issue.block_offset);
    issues.push_back(std::move(record));
  }
  // The roots are copied out of the report because the plan outlives it.
  Json roots = Json::array();
  if (const Json* listed = model::non_null_entry(report, "search_roots")) {
    for (const auto& root : *listed) roots.push_back(root);
  }
  Json diagnostics = Json::object();
  diagnostics["zone_count"] = document.zones.size();
  diagnostics["group_count"] = document.groups.size();
  diagnostics["sample_count"] = document.samples.size();
  diagnostics["region_count"] = plan.regions.size();
  diagnostics["playable_region_count"] = playable;
  diagnostics["unresolved_region_count"] = plan.unresolved_regions.size();
  // These three counts are the report's own and refer to samples, while the region counts above
  // are made from the plan. One missing sample can leave many regions unplayable, so the numbers
  // need not agree.
  diagnostics["resolved_sample_count"] = report_count(report, "resolved_count");
  diagnostics["missing_sample_count"] = report_count(report, "missing_count");
  diagnostics["ambiguous_sample_count"] = report_count(report, "ambiguous_count");
  diagnostics["search_roots"] = std::move(roots);
  diagnostics["parser_issue_count"] = document.issues.size();
  diagnostics["parser_issues"] = std::move(issues);
  diagnostics["map_mode_detection"] = detection_record(detection);
  diagnostics["user_selected_map_mode"] = user_mode;
  diagnostics["trailing_bytes"] = document.trailing_data.size();
  diagnostics["unknown_block_count"] = document.unknown_blocks.size();
  plan.diagnostics = std::move(diagnostics);

  plan.source_path = resolved_exs_path;
  // The report is as large as the plan: freeing it is not the caller's wait.
  release_in_background(std::move(report));
  return plan;
}

namespace {

// Unset optional fields are written as null instead of being left out, so a reader finds the same
// keys in each record. The overloads for groups and regions do the same.
Json to_json(const ImportPlanSample& s) {
  Json out = Json::object();
  out["source_sample_index"] = s.source_sample_index;
  out["name"] = s.name;
  out["original_path"] = s.original_path;
  out["resolved_path"] = opt_text(s.resolved_path);
  out["resolution_status"] = s.resolution_status;
  out["resolution_strategy"] = opt_text(s.resolution_strategy);
  out["candidates"] = texts(s.candidates);
  out["warnings"] = texts(s.warnings);
  out["metadata"] = s.metadata;
  return out;
}

Json to_json(const ImportPlanGroup& g) {
  Json out = Json::object();
  out["source_group_index"] = g.source_group_index;
  out["name"] = g.name;
  out["polyphony"] = opt_int(g.polyphony);
  out["exclusive_group"] = g.exclusive_group;
  out["choke_group"] = opt_int(g.choke_group);
  out["round_robin_enabled"] = g.round_robin_enabled;
  out["round_robin_position"] = opt_int(g.round_robin_position);
  out["release_trigger"] = g.release_trigger;
  out["midi_channel"] = opt_int(g.midi_channel);
  out["gain_db"] = g.gain_db;
  out["pan"] = g.pan;
  out["key_crossfade"] = g.key_crossfade;
  out["key_crossfade_type"] = g.key_crossfade_type;
  out["velocity_crossfade"] = g.velocity_crossfade;
  out["velocity_crossfade_type"] = g.velocity_crossfade_type;
  out["metadata"] = g.metadata;
  return out;
}

Json to_json(const ImportPlanRegion& r) {
  Json out = Json::object();
  out["source_zone_index"] = r.source_zone_index;
  out["source_group_index"] = opt_int(r.source_group_index);
  // Written even for a broken reference, so the index that failed can be seen together with
  // sample_resolution_status.
  out["source_sample_index"] = opt_int(r.source_sample_index);
  out["name"] = r.name;
  out["key_low"] = r.key_low;
  out["key_high"] = r.key_high;
  out["root_key"] = r.root_key;
  out["zone_velocity_low"] = r.zone_velocity_low;
  out["zone_velocity_high"] = r.zone_velocity_high;
  out["group_velocity_low"] = r.group_velocity_low;
  out["group_velocity_high"] = r.group_velocity_high;
  // Both bounds are null together when the zone's and the group's velocity ranges do not meet.
  out["effective_velocity_low"] = opt_int(r.effective_velocity_low);
  out["effective_velocity_high"] = opt_int(r.effective_velocity_high);
  out["playable"] = r.playable;
  out["pitch_tracking"] = r.pitch_tracking;
  out["coarse_tune"] = r.coarse_tune;
  out["fine_tune"] = r.fine_tune;
  out["zone_gain_db"] = r.zone_gain_db;
  out["group_gain_db"] = r.group_gain_db;
  out["effective_gain_db"] = r.effective_gain_db;
  out["gain"] = r.gain;
  out["zone_pan"] = r.zone_pan;
  out["group_pan"] = opt_int(r.group_pan);
  out["pan"] = r.pan;
  out["group_key_crossfade"] = opt_int(r.group_key_crossfade);
  out["group_key_crossfade_type"] = opt_int(r.group_key_crossfade_type);
  out["group_velocity_crossfade"] = opt_int(r.group_velocity_crossfade);
  out["group_velocity_crossfade_type"] = opt_int(r.group_velocity_crossfade_type);
  out["one_shot"] = r.one_shot;
  out["reverse"] = r.reverse;
  out["release_trigger"] = r.release_trigger;
  out["sample_start"] = r.sample_start;
  out["sample_end"] = r.sample_end;
  out["loop_enabled"] = r.loop_enabled;
  out["loop_start"] = r.loop_start;
  out["loop_end"] = r.loop_end;
  out["loop_crossfade"] = r.loop_crossfade;
  out["loop_direction"] = r.loop_direction;
  out["loop_equal_power"] = r.loop_equal_power;
  out["sample_resolution_status"] = r.sample_resolution_status;
  out["resolved_sample_path"] = opt_text(r.resolved_sample_path);
  out["warnings"] = texts(r.warnings);
  out["metadata"] = r.metadata;
  return out;
}

}  // namespace

// Reads the finished plan without changing or recomputing anything. The arrays keep the plan's
// order, and the diagnostics are passed through as the builder left them.
Json import_plan_to_dict(const EXS24ImportPlan& plan) {
  Json out = Json::object();
  out["instrument_name"] = plan.instrument_name;
  out["source_path"] = opt_text(plan.source_path);
  out["format_name"] = plan.format_name;
  out["format_version"] = opt_text(plan.format_version);
  out["suggested_map_mode"] = plan.suggested_map_mode;
  out["map_mode_source"] = plan.map_mode_source;
  out["map_mode_confidence"] = plan.map_mode_confidence;
  out["map_mode_reasons"] = texts(plan.map_mode_reasons);
  Json samples = Json::array();
  for (const auto& s : plan.samples) samples.push_back(to_json(s));
  out["samples"] = std::move(samples);
  Json groups = Json::array();
  for (const auto& g : plan.groups) groups.push_back(to_json(g));
  out["groups"] = std::move(groups);
  Json regions = Json::array();
  for (const auto& r : plan.regions) regions.push_back(to_json(r));
  out["regions"] = std::move(regions);
  // These are zone indices, to be matched against source_zone_index in the regions and not against
  // array positions.
  out["unresolved_regions"] = Json(plan.unresolved_regions);
  out["warnings"] = texts(plan.warnings);
  out["diagnostics"] = plan.diagnostics;
  return out;
}

}  // namespace qm::formats::exs24
