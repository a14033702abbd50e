#pragma once
// The import plan of an EXS24 instrument: what every sample, group and zone
// will import as, worked out before any audio is read, with the suggested map
// mode, plan warnings and diagnostics. Odd stored values never fail a plan:
// they fall back to defaults and become warnings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

inline constexpr std::string_view FORMAT_NAME = "exs24";
inline constexpr std::string_view STATUS_BROKEN_REFERENCE = "broken-reference";
inline constexpr std::string_view MAP_MODE_SOURCE_USER = "user-selected";
inline constexpr std::string_view WARNING_KEY_RANGE_SWAPPED = "key_range_swapped";
inline constexpr std::string_view WARNING_INVALID_VELOCITY_INTERSECTION = "invalid_velocity_intersection";
inline constexpr std::string_view WARNING_BROKEN_SAMPLE_REFERENCE = "broken_sample_reference";
inline constexpr std::string_view WARNING_BROKEN_GROUP_REFERENCE = "broken_group_reference";
inline constexpr std::string_view WARNING_SAMPLE_MISSING = "sample_missing";
inline constexpr std::string_view WARNING_SAMPLE_AMBIGUOUS = "sample_ambiguous";
inline constexpr std::string_view WARNING_VELOCITY_CEILING_ASSUMED = "velocity_ceiling_unset_assumed";
inline constexpr std::int64_t MIDI_MIN = 0;
inline constexpr std::int64_t MIDI_MAX = 127;
inline constexpr std::int64_t VELOCITY_MIN = 1;
inline constexpr std::int64_t VELOCITY_MAX = 127;

struct ImportPlanSample {
  std::int64_t source_sample_index = 0;
  std::string name;
  std::string original_path;
  std::optional<std::string> resolved_path;
  std::string resolution_status;
  std::optional<std::string> resolution_strategy;
  std::vector<std::string> candidates;
  std::vector<std::string> warnings;
  qm::Json metadata = qm::Json::object();
};

struct ImportPlanGroup {
  std::int64_t source_group_index = 0;
  std::string name;
  std::optional<std::int64_t> polyphony;
  std::int64_t exclusive_group = 0;
  std::optional<std::int64_t> choke_group;
  bool round_robin_enabled = false;
  std::optional<std::int64_t> round_robin_position;
  bool release_trigger = false;
  std::optional<std::int64_t> midi_channel;
  double gain_db = 0.0;
  std::int64_t pan = 0;
  std::int64_t key_crossfade = 0;
  std::int64_t key_crossfade_type = 0;
  std::int64_t velocity_crossfade = 0;
  std::int64_t velocity_crossfade_type = 0;
  qm::Json metadata = qm::Json::object();
};

struct ImportPlanRegion {
  std::int64_t source_zone_index = 0;
  std::optional<std::int64_t> source_group_index;
  std::optional<std::int64_t> source_sample_index;
  std::string name;
  std::int64_t key_low = 0;
  std::int64_t key_high = 127;
  std::int64_t root_key = 60;
  std::int64_t zone_velocity_low = 1;
  std::int64_t zone_velocity_high = 127;
  std::int64_t group_velocity_low = 1;
  std::int64_t group_velocity_high = 127;
  std::optional<std::int64_t> effective_velocity_low;
  std::optional<std::int64_t> effective_velocity_high;
  bool playable = false;
  bool pitch_tracking = false;
  std::int64_t coarse_tune = 0;
  std::int64_t fine_tune = 0;
  double zone_gain_db = 0.0;
  double group_gain_db = 0.0;
  double effective_gain_db = 0.0;
  double gain = 0.0;
  std::int64_t zone_pan = 0;
  std::optional<std::int64_t> group_pan;
  std::int64_t pan = 0;
  std::optional<std::int64_t> group_key_crossfade;
  std::optional<std::int64_t> group_key_crossfade_type;
  std::optional<std::int64_t> group_velocity_crossfade;
  std::optional<std::int64_t> group_velocity_crossfade_type;
  bool one_shot = false;
  bool reverse = false;
  bool release_trigger = false;
  std::int64_t sample_start = 0;
  std::int64_t sample_end = 0;
  bool loop_enabled = false;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::int64_t loop_crossfade = 0;
  std::int64_t loop_direction = 0;
  bool loop_equal_power = false;
  std::string sample_resolution_status;
  std::optional<std::string> resolved_sample_path;
  std::vector<std::string> warnings;
  qm::Json metadata = qm::Json::object();
};

struct EXS24ImportPlan {
  std::string instrument_name;
  std::optional<std::string> source_path;
  std::string format_name = std::string(FORMAT_NAME);
  std::optional<std::string> format_version;
  std::string suggested_map_mode;
  std::string map_mode_source;
  double map_mode_confidence = 0.0;
  std::vector<std::string> map_mode_reasons;
  std::vector<ImportPlanSample> samples;
  std::vector<ImportPlanGroup> groups;
  std::vector<ImportPlanRegion> regions;
  std::vector<std::int64_t> unresolved_regions;
  std::vector<std::string> warnings;
  qm::Json diagnostics = qm::Json::object();
};

struct IndexedSearchRoots;

struct PlanOptions {
  qm::Json user_selected_map_mode = nullptr;
  // A resolution report the caller already holds: the file system is then
  // not searched again.
  std::optional<qm::Json> resolution;
  // Helper threads for the resolution and the zones; 1: the calling thread.
  unsigned threads = 1;
  // Shown the resolution report before the plan is made from it, so that a
  // caller may start on the files it found meanwhile; answers how many of
  // the helper threads it keeps busy, which the zones then go without.
  std::function<unsigned(const qm::Json& report)> on_resolution;
  // Search roots indexed ahead (ResolveOptions::indexed).
  IndexedSearchRoots* indexed_roots = nullptr;
};

// Reads the document only; the resolver is asked not to write what it finds
// back into it. Fails (qm::KeyError) for a report entry without
// "sample_index"; every irregularity of the instrument is a warning instead.
EXS24ImportPlan build_exs24_import_plan(const EXSDocument& document, const std::optional<std::string>& exs_path,
                                        const std::optional<std::vector<std::string>>& search_roots,
                                        const PlanOptions& options = {});

// Plain JSON: every record as an object of its fields in order.
qm::Json import_plan_to_dict(const EXS24ImportPlan& plan);

namespace plan_detail {

// The plan's value rules (the map-mode adapter has its own on purpose).
std::int64_t clamp(const qm::Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback);
std::int64_t int_or(const qm::Json& value, std::int64_t fallback);
struct KeyRange {
  std::int64_t low = 0;
  std::int64_t high = 127;
  bool swapped = false;
};
KeyRange normalized_key_range(const EXSZone& zone);
std::pair<std::int64_t, std::int64_t> velocity_gate(const qm::Json& raw_low, const qm::Json& raw_high);
std::pair<std::int64_t, std::int64_t> zone_velocity_gate(const EXSZone& zone);
std::pair<std::int64_t, std::int64_t> group_velocity_gate(const EXSGroup* group);
std::optional<std::int64_t> group_choke_value(const EXSGroup* group);
std::optional<std::int64_t> group_midi_channel(const EXSGroup* group);
bool group_round_robin_enabled(const EXSGroup* group);

ImportPlanSample build_sample(const qm::Json& entry, const EXSSample* sample);
ImportPlanGroup build_group(std::int64_t group_index, const EXSGroup& group);
ImportPlanRegion build_region(std::int64_t zone_index, const EXSZone& zone, const EXSGroup* group,
                              const qm::Json* sample_entry, bool group_exists, bool sample_exists);

// Repeated separators, "." components and a trailing separator dropped;
// ".." kept (it may cross a symbolic link).
std::string pure_path_text(std::string_view path);

}  // namespace plan_detail

}  // namespace qm::formats::exs24
