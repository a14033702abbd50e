#pragma once
// The key banks of one waveform as voices: one key bank (mono), or a group
// of consecutive key banks that agree on every pairing field and play as one
// multi-channel sample. A group that disagrees is broken up: its head stands
// alone, marked irregular with the reasons.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::x7l {

inline constexpr std::array<std::string_view, 13> PAIRING_FIELDS = {
    "channels",     "key_low",     "key_high",  "velocity_low", "velocity_high", "root_key", "sample_rate",
    "sample_count", "wave_format", "loop_mode", "loop_start",   "loop_end",      "pcm_bytes"};

inline constexpr std::string_view STEREO_CHANNEL_ORDER_ASSUMPTION =
    "Within a validated channel group the first key bank is assumed Left and the second Right (file order). "
    "The pairing is verified; the L/R order is not.";

// The names of PAIRING_FIELDS whose values are not all equal across `group`.
qm::Json pairing_mismatches(const qm::Json& group);
// The voice records of a waveform's key banks (copies of the key-bank
// records, in file order); with `waveform_id`, key banks of another waveform
// break a group.
qm::Json group_voices(const qm::Json& keybanks, std::optional<std::int64_t> waveform_id = std::nullopt);

}  // namespace qm::formats::x7l
