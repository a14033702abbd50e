#pragma once
// Drum kit or melodic instrument: a verdict on an instrument's key map from
// the words in its names and the layout of its zones, with the evidence
// behind it, and the policy that says whether the verdict may be applied
// without asking the user.
//
// The records are format-neutral; each caller fills them from its own source.
// Fields that callers fill from loosely typed sources (region records, format
// readers) hold a Json value: null is "absent", and the classification
// converts what it reads (integers through the integer rule, optional flags
// only when they are exactly true or false).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::analysis {

// Map modes and the ways a result's mode was reached. A text is one of them
// only when it is exactly equal, case included.
inline constexpr std::string_view MODE_DRUMS = "drums";
inline constexpr std::string_view MODE_INSTRUMENT = "instrument";
inline constexpr std::string_view SOURCE_EXPLICIT = "explicit-format-metadata";
inline constexpr std::string_view SOURCE_AUTO = "auto-detection";
inline constexpr std::string_view SOURCE_DEFAULT = "default";

bool is_map_mode(std::string_view text);
bool is_map_mode(const Json& value);
inline bool is_map_mode(const std::string& text) { return is_map_mode(std::string_view(text)); }
inline bool is_map_mode(const char* text) { return is_map_mode(std::string_view(text)); }

struct DetectionZone {
  std::string id;
  std::string name;
  std::string sample_name;
  std::string sample_path;
  Json key_low = 0;
  Json key_high = 127;
  Json root_key;  // null: the source does not say
  Json velocity_low = 1;
  Json velocity_high = 127;
  Json midi_channel;
  Json pitch_tracking;
  Json one_shot;
  Json release_trigger;
  Json reverse;
  Json loop_enabled;
  Json choke_group;
  Json exclusive_group;
  std::optional<std::string> group_id;
  Json metadata = Json::object();
};

struct DetectionGroup {
  std::string id;
  std::string name;
  Json choke_group;
  Json exclusive_group;
  Json round_robin_enabled;
  Json round_robin_position;
  Json metadata = Json::object();
};

struct DetectionInstrument {
  std::string name;
  std::vector<DetectionZone> zones;
  std::vector<DetectionGroup> groups;
  std::string category;
  // Honoured only when exactly "drums" or "instrument"; any other text is no mode.
  std::optional<std::string> explicit_mode;
  std::string explicit_mode_reason;
  Json metadata = Json::object();
};

struct DetectionEvidence {
  std::string target;
  double score = 0.0;
  std::string code;
  std::string message;
};

struct MapModeDetectionResult {
  std::string mode;
  std::string source;
  double confidence = 0.0;
  double drum_score = 0.0;
  double instrument_score = 0.0;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::vector<DetectionEvidence> evidence;
  // Keys in a fixed order. zoneWidthDistribution has the width as its
  // (text) key, entries in ascending numeric order.
  Json diagnostics = Json::object();
};

// The tuning of the classification. Every field is const: a built
// configuration never changes, another tuning is a new record
// (DetectorConfig{.minimum_drum_margin = 3.0}).
struct DetectorConfig {
  const double minimum_drum_margin = 2.0;
  const int minimum_structural_zone_count = 6;
  const int minimum_mapped_keys = 4;
  const double recommended_auto_apply_confidence = 0.68;
  const std::string default_mode = std::string(MODE_INSTRUMENT);
};

inline const DetectorConfig DEFAULT_CONFIG{};

// Classifies the instrument. A pure computation: reads only its arguments and
// the constant token tables. Throws ValueError only for a configuration whose
// default_mode is no map mode.
MapModeDetectionResult detect_map_mode(const DetectionInstrument& instrument,
                                       const DetectorConfig& config = DEFAULT_CONFIG);

// True when the result's mode may be applied without asking: always for a
// mode the format stated, never for a default verdict, and for an automatic
// verdict from the configured confidence on.
bool should_auto_apply_detection(const MapModeDetectionResult& result, const DetectorConfig& config = DEFAULT_CONFIG);

// The sampler's initial map mode: the user's choice when it is exactly a map
// mode, else the result's mode when it may be applied, else the default mode.
std::string choose_initial_sampler_map_mode(const MapModeDetectionResult& result,
                                            const std::optional<std::string>& user_selected_mode = std::nullopt,
                                            const DetectorConfig& config = DEFAULT_CONFIG);

}  // namespace qm::analysis
