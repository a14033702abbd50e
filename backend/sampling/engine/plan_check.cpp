#include "sampling/engine/plan_check.hpp"

#include <algorithm>
#include <cmath>

#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sampling_jobs.hpp"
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
  if (velocities == nullptr || !is_integer_list(*velocities)) return std::nullopt;
  const std::size_t count = integer_list_size(*velocities);
  // An empty list would be sampled at 127, a layer nobody asked for.
  if (count == 0) return std::string("velocities is empty: give at least one velocity between 1 and 127.");
  for (std::size_t i = 0; i < count; ++i) {
    // A velocity outside MIDI's range would be clamped silently and sampled
    // under a layer the user never asked for.
    const Json v = integer_list_item(*velocities, i);
    if (v.is_number_integer() && (v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 127))
      return "velocities must lie between 1 and 127, got " + std::to_string(v.get<std::int64_t>()) + ".";
  }
  return std::nullopt;
}

// A legato take is played for every velocity listed, a repeated one too
// (legato layers are not merged), for each pair and round: a direction of
// more takes than a sampling plan may hold is refused before it is laid
// out, with the limit the automatic plan has (a full keyboard of every
// velocity stays within it, as its sustain plan does). The pairs are those
// sent, or one a neighbouring note of the automatic grid, at least one.
std::optional<std::string> legato_size_refusal(const Json& payload, bool automatic) {
  const Json* pairs = given(payload, "pairs");
  const bool legato = truthy(find_key(payload, "capture_legato_up")) ||
                      truthy(find_key(payload, "capture_legato_down"));
  if (pairs == nullptr && !legato) return std::nullopt;
  const Json* velocities = given(payload, "velocities");
  const std::size_t listed = velocities != nullptr ? integer_list_size(*velocities) : 0;
  const __int128 layers = listed == 0 ? 1 : static_cast<__int128>(listed);
  const Json* rr = given(payload, "round_robins");
  const __int128 rounds = rr != nullptr && rr->is_number_integer() ? std::max<std::int64_t>(1, rr->get<std::int64_t>())
                                                                   : 1;
  __int128 shared = 0;  // pairs that take the listed velocities
  __int128 own = 0;     // pairs that name a velocity of their own
  if (pairs != nullptr && pairs->is_array()) {
    for (const Json& pair : *pairs) {
      const Json* v = find_key(pair, "velocity");
      (v != nullptr && !v->is_null() ? own : shared) += 1;
    }
  } else {
    __int128 per_direction = 1;
    if (automatic) {
      const auto note = [&](const char* key, std::int64_t fallback) {
        const Json* v = given(payload, key);
        return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
      };
      const std::int64_t start = note("start_note", 36), end = note("end_note", 84);
      const std::int64_t step = std::max<std::int64_t>(1, note("step_size", 6));
      if (end > start) per_direction = std::max<__int128>(1, (end - start) / step);
    }
    shared = per_direction;
  }
  const __int128 takes = (shared * layers + own) * rounds;
  if (takes <= MAX_PLAN_JOBS) return std::nullopt;
  return "The legato plan would hold more than " + std::to_string(MAX_PLAN_JOBS) + " takes (" + std::to_string(listed) +
         " velocities a pair); narrow the velocities, the pairs, the note range or the round robins.";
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

// The clock runs within 30 to 300 beats per minute, and 0 asks for none: a
// tempo between would be run at 30 without a word (the door holds the top).
std::optional<std::string> tempo_refusal(const Json& payload) {
  const Json* tempo = given(payload, "tempo");
  if (tempo == nullptr || !tempo->is_number()) return std::nullopt;
  const double bpm = tempo->get<double>();
  if (bpm == 0.0 || (bpm >= OFFLINE_CLOCK_TEMPO_RANGE.first && bpm <= OFFLINE_CLOCK_TEMPO_RANGE.second))
    return std::nullopt;
  return "tempo must be 0 (no clock) or between 30 and 300 beats per minute, got " + value_text(*tempo) + ".";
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
  if (auto refusal = tempo_refusal(payload)) return refusal;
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
  if (auto refusal = legato_size_refusal(payload, automatic)) return refusal;
  return std::nullopt;
}

}  // namespace qm::sampling
