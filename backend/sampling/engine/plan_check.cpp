#include "sampling/engine/plan_check.hpp"

#include <cmath>

#include "common/text.hpp"
#include "sampling/engine/sampling_settings.hpp"

namespace qm::sampling {

namespace {

constexpr std::int64_t MIN_PLAN_SAMPLE_RATE = 8000;

const Json* given(const Json& payload, const char* key) {
  const Json* v = find_key(payload, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<std::string> note_range_refusal(const Json& payload) {
  const auto note = [&](const char* key, std::int64_t fallback) {
    const Json* v = given(payload, key);
    return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
  };
  const std::int64_t start = note("start_note", 36), end = note("end_note", 84);
  // A note outside MIDI's range would be clamped in silence, and the run
  // would sample a range nobody asked for.
  for (const auto& [key, value] : {std::pair{"start_note", start}, std::pair{"end_note", end}}) {
    if (value < 0 || value > 127)
      return std::string(key) + " must lie between 0 and 127, got " + std::to_string(value) + ".";
  }
  if (start > end) {
    return "start_note (" + std::to_string(start) + ") is above end_note (" + std::to_string(end) +
           "): no note would be sampled.";
  }
  return std::nullopt;
}

std::optional<std::string> velocities_refusal(const Json& payload) {
  const Json* velocities = given(payload, "velocities");
  if (velocities == nullptr || !velocities->is_array()) return std::nullopt;
  // An empty list would be sampled at 127, a layer nobody asked for.
  if (velocities->empty()) return std::string("velocities is empty: give at least one velocity between 1 and 127.");
  for (const Json& v : *velocities) {
    // A velocity outside MIDI's range would be clamped silently and sampled
    // under a layer the user never asked for.
    if (v.is_number_integer() && (v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 127))
      return "velocities must lie between 1 and 127, got " + std::to_string(v.get<std::int64_t>()) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> times_refusal(const Json& payload) {
  const Json* sustain = given(payload, "sustain_time");
  if (sustain != nullptr && sustain->is_number() &&
      !(std::isfinite(sustain->get<double>()) && sustain->get<double>() > 0.0))
    return "sustain_time must be above 0 seconds, got " + value_text(*sustain) + ".";
  const Json* release = given(payload, "release_time");
  if (release != nullptr && release->is_number() &&
      !(std::isfinite(release->get<double>()) && release->get<double>() >= 0.0))
    return "release_time must be 0 seconds or more, got " + value_text(*release) + ".";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sampling_plan_refusal(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Json* mode = given(payload, "mode");
  // Only the automatic plan reads the note range and the velocity list.
  const bool automatic = mode == nullptr || !truthy(*mode) || *mode == "automatic";
  if (automatic) {
    if (auto refusal = note_range_refusal(payload)) return refusal;
    if (auto refusal = velocities_refusal(payload)) return refusal;
  }
  if (const Json* rr = given(payload, "round_robins");
      rr != nullptr && rr->is_number_integer() && rr->get<std::int64_t>() < 1)
    return "round_robins must be at least 1, got " + std::to_string(rr->get<std::int64_t>()) + ".";
  if (auto refusal = times_refusal(payload)) return refusal;
  if (const Json* depth = given(payload, "bit_depth")) {
    // Any other depth would be written as 24-bit without a word.
    const std::string text = depth->is_string() ? depth->get<std::string>() : value_text(*depth);
    if (text != "16" && text != "24" && text != "32" && text != "32float" && text != "float")
      return "bit_depth must be 16, 24 or 32, got " + quoted(text) + ".";
  }
  if (const Json* rate = given(payload, "sample_rate"); rate != nullptr && rate->is_number_integer()) {
    const std::int64_t hz = rate->get<std::int64_t>();
    if (hz < MIN_PLAN_SAMPLE_RATE || hz > MAX_SAMPLE_RATE)
      return "sample_rate must lie between " + std::to_string(MIN_PLAN_SAMPLE_RATE) + " and " +
             std::to_string(MAX_SAMPLE_RATE) + " Hz, got " + std::to_string(hz) + ".";
  }
  return std::nullopt;
}

}  // namespace qm::sampling
