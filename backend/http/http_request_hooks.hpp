#pragma once
// Hooks that two request models run while they convert a request body: the
// sampling-plan zone fills both spellings of its ten paired keys, and a saved
// region drops loosely typed fields that do not convert instead of refusing
// the whole request.
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <array>

#include "common/value.hpp"

namespace qm::app {

// snake_case / camelCase pairs of a sampling-plan zone, in working order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> ZONE_KEY_PAIRS{{
    {"lo_key", "loKey"},
    {"hi_key", "hiKey"},
    {"root_key", "rootKey"},
    {"lo_vel", "loVel"},
    {"hi_vel", "hiVel"},
    {"capture_velocity", "captureVelocity"},
    {"round_robin", "roundRobin"},
    {"rr_count", "rrCount"},
    {"output_file_name", "outputFileName"},
    {"sequence_index", "sequenceIndex"},
}};

// Runs on the raw zone before any field converts. For an object, each pair in
// order: a non-null snake_case value is copied to the camelCase key, else a
// non-null camelCase value to the snake_case key. Changes `zone` in place and
// answers it; anything but an object passes unchanged.
Json& normalize_keys(Json& zone);

// The ordinary conversion of one field: raw JSON in, converted value out
// (nullopt for "absent"); a value that does not convert throws
// qm::http::RequestValidationError. Other failures are not conversion errors.
using FieldConversion = std::function<std::optional<Json>(const Json& raw)>;

// Fields marked so become absent when their value does not convert.
std::optional<Json> unparsed_is_absent(const Json& raw, const FieldConversion& convert);
// ppf_eg_fields: the whole map when it converts; otherwise, for an object,
// the entries that convert one by one, in order (absent when none does);
// absent for anything that is not an object.
std::optional<Json> numeric_eg_fields_only(const Json& raw, const FieldConversion& convert);

// The saved-region fields that carry `unparsed_is_absent`.
inline constexpr std::array<std::string_view, 7> UNPARSED_IS_ABSENT_FIELDS{
    "pitch_keytrack", "chokeGroup", "drum_one_shot", "drum_decay2", "drum_decay2_level", "medeli", "drum_kit"};
inline constexpr std::string_view NUMERIC_EG_FIELD = "ppf_eg_fields";

}  // namespace qm::app
