#pragma once
// The small operations the map classification is assembled from. Their
// numbers decide the verdict, so every bound, order and rounding here is part
// of its contract. Internal to the classification; exposed for its tests.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/map_mode.hpp"
#include "analysis/map_mode_tokens.hpp"
#include "common/value.hpp"

namespace qm::analysis::map_mode_detail {

using KeySet = std::bitset<128>;

// The integer rule of loosely typed fields: integers as they are, booleans as
// 1/0, reals cut toward zero, texts spelling a decimal integer; nullopt for
// everything else (non-finite reals, other texts, null, lists, records).
// Values past the 64-bit range saturate: every user clamps them anyway.
std::optional<std::int64_t> to_int(const Json& value);

// The converted value clamped to [minimum, maximum] (minimum wins when the
// bounds cross); `fallback` unchanged, not clamped, when conversion fails.
std::int64_t clamp_int(const Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback);

// Case folded; backslashes, slashes and runs of _ - . ( ) [ ] { } become a
// space; white space runs collapse to one space; no blank at either end.
std::string normalize_text(std::string_view text);
// Appends normalize_text(text) to `out`, with one blank between the two when
// both hold something: the same as normalising the two joined by a blank.
void append_normalized(std::string& out, std::string_view text);
// Empty values (null, false, 0, "", ...) give ""; other non-texts are taken
// in their text form first (true -> "true", 2.5 -> "2 5").
std::string normalize_text(const Json& value);

// Whether the normalised `token` occurs in `text` as a whole word or phrase.
// `text` is compared as it stands: pass normalize_text output.
bool contains_token(std::string_view text, std::string_view token);

std::vector<TokenHit> find_weighted_tokens(std::string_view text, const TokenTable& table);

double safe_ratio(std::int64_t value, std::int64_t total);

struct FlagShare {
  double ratio = 0.0;
  std::int64_t known_count = 0;
  bool operator==(const FlagShare&) const = default;
};
FlagShare optional_bool_ratio(std::int64_t true_count, std::int64_t false_count);

// Ordered (low, high) within 0..127 for keys and 1..127 for velocities.
std::pair<int, int> normalize_key_range(const DetectionZone& zone);
std::pair<int, int> normalize_velocity_range(const DetectionZone& zone);

// The first of choke group and exclusive group that converts to an integer
// above 0.
std::optional<std::int64_t> zone_choke_value(const DetectionZone& zone);
std::optional<std::int64_t> group_choke_value(const DetectionGroup& group);

// Appends one record with the score rounded to 3 places; nothing for a score
// of 0 or less.
void add_evidence(std::vector<DetectionEvidence>& evidence, std::string_view target, double score,
                  std::string_view code, std::string message);

// Compensated (Neumaier) sum of the scores for `target`, in list order.
double score_total(std::span<const DetectionEvidence> evidence, std::string_view target);

// From 0.2 to 0.99, three decimals.
double calculate_confidence(std::string_view mode, double drum_score, double instrument_score,
                            std::int64_t evidence_count, double known_feature_ratio);

// The share of the keys from the lowest to the highest mapped key that are
// mapped; 0.0 for fewer than two keys.
double contiguous_key_coverage(const KeySet& mapped_keys);

// A ratio as a whole percentage in messages: 0.75 -> "75%", 0.125 -> "12%".
std::string percent_text(double ratio);

// The counts, key sets and shares that describe the shape of a mapping.
struct LayoutStats {
  std::int64_t zone_count = 0;
  std::int64_t single_key_count = 0;
  std::int64_t narrow_zone_count = 0;
  std::int64_t medium_zone_count = 0;
  std::int64_t wide_zone_count = 0;
  std::int64_t root_inside_range_count = 0;
  std::int64_t root_matches_single_key_count = 0;
  std::int64_t known_optional_feature_count = 0;
  std::int64_t total_optional_feature_slots = 0;
  std::int64_t choke_zone_count = 0;
  std::int64_t choke_group_count = 0;
  std::int64_t known_midi_channel_count = 0;
  std::int64_t midi_channel_10_count = 0;
  std::int64_t velocity_layered_keys = 0;
  KeySet mapped_single_keys;
  KeySet all_covered_keys;
  std::array<std::int64_t, 129> width_counter{};  // index: width in keys, 1..128

  double single_key_ratio = 0.0;
  double narrow_zone_ratio = 0.0;
  double medium_zone_ratio = 0.0;
  double wide_zone_ratio = 0.0;
  double root_match_ratio = 0.0;
  double root_inside_range_ratio = 0.0;
  double midi_channel_10_ratio = 0.0;
  FlagShare pitch;
  FlagShare one_shot;
  FlagShare loop;
  FlagShare release;
  double pitch_off_ratio = 0.0;
  double contiguous_key_coverage = 0.0;
};

// The decision on the two rounded totals: drums only when the drum total
// leads by at least the configured margin (the difference is not rounded
// first), else the configured default; source "default" when both are 0.
struct Verdict {
  std::string mode;
  std::string source;
};
Verdict select_mode(double drum_score, double instrument_score, const DetectorConfig& config);

// The caveats of a verdict, in their fixed order: ambiguous margin, little
// information on the optional flags, a small map, a drum verdict below the
// auto-apply confidence.
std::vector<std::string> verdict_warnings(double drum_score, double instrument_score, double known_feature_ratio,
                                          std::int64_t zone_count, std::string_view mode, double confidence,
                                          const DetectorConfig& config);

LayoutStats gather_layout(std::span<const DetectionZone> zones, std::span<const DetectionGroup> groups);

}  // namespace qm::analysis::map_mode_detail
