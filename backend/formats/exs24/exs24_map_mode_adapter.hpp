#pragma once
// Lets the drums-or-instrument classifier judge a parsed EXS24 instrument:
// groups, zones and the whole document become the classifier's detection
// records, with the stored values kept beside the interpreted ones in each
// record's metadata. Broken references are counted, never refused.
#include <cstdint>

#include "analysis/map_mode.hpp"
#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

qm::analysis::DetectionGroup build_detection_group_from_exs(std::int64_t group_index, const EXSGroup& group);

// `group` and `sample` are the zone's group and sample, null when the
// document has none under the zone's stored index.
qm::analysis::DetectionZone build_detection_zone_from_exs(std::int64_t zone_index, const EXSZone& zone,
                                                          const EXSGroup* group, const EXSSample* sample);

qm::analysis::DetectionInstrument build_detection_instrument_from_exs(const EXSDocument& document);

// The classifier's verdict under its default configuration, unchanged.
qm::analysis::MapModeDetectionResult detect_exs24_map_mode(const EXSDocument& document);

namespace adapter_detail {

// The rules below are the adapter's own; the import plan reads velocities
// differently on purpose (a stored ceiling of 0 is a real ceiling here).
std::int64_t clamp_midi_value(const Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback);
struct VelocityRange {
  std::int64_t low = 1;
  std::int64_t high = 127;
  bool invalid_intersection = false;
};
VelocityRange effective_velocity_range(const EXSZone& zone, const EXSGroup* group);
Json effective_midi_channel(const EXSGroup* group);
Json group_choke_value(const EXSGroup* group);
bool is_round_robin_group(const EXSGroup& group);
std::string source_name(const EXSDocument& document);
std::string sample_display_name(const EXSSample* sample, std::int64_t sample_index);
std::string sample_path_for_detection(const EXSSample* sample);

}  // namespace adapter_detail

}  // namespace qm::formats::exs24
