#pragma once
// SFZ text of one region record: the one-line form that every sampling run
// writes into its instrument file, and the block form of the project export.
// Both share the generator of the optional opcodes (trims, loop, level, pan,
// tuning, round robin, layer, choke group, trigger, loop crossfade, envelope).
//
// Pure functions: the caller's record is never changed and nothing is read
// or written. The caller adds the line break after a one-line region and
// writes the header and "<group>" lines itself.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::sampling {

// Loop modes written as they are.
inline constexpr std::array<std::string_view, 4> SFZ_LOOP_MODES = {"no_loop", "one_shot", "loop_continuous",
                                                                   "loop_sustain"};
// Loop modes under which a drum one-shot region is written as one-shot.
inline constexpr std::array<std::string_view, 6> SFZ_NOT_LOOPING = {"",         "none",    "off",
                                                                    "loop_off", "no_loop", "one_shot"};

struct SfzEnvelopeField {
  std::string_view key;
  int precision;
};
// The amplitude-envelope opcodes in writing order, with their decimals.
inline constexpr std::array<SfzEnvelopeField, 4> SFZ_ENVELOPE_FIELDS = {
    {{"ampeg_attack", 4}, {"ampeg_decay", 4}, {"ampeg_sustain", 2}, {"ampeg_release", 4}}};

// The number with exactly `precision` decimals (correctly rounded, ties to
// even), then trailing zeros and a trailing point removed: 0.5 -> "0.5",
// 0.0 -> "0", -0.00001 -> "-0". nullopt when the value does not read as a
// finite number (the opcode is then omitted).
std::optional<std::string> sfz_float(const Json& value, int precision = 4);

// " loop_mode=<mode>" for the SFZ loop modes, " loop_mode=loop_continuous
// loop_type=alternate" for "loop_bidi", " loop_mode=loop_continuous" for any
// other value (the region model's "loop_forward" among them).
std::string sfz_loop_mode_opcodes(const Json& mode);

// The stored value of the first key whose value is present and not null
// (0, false and "" count as found), or null when there is none.
Json sfz_trim_value(const Json& region, std::initializer_list<std::string_view> keys);

// The optional opcodes, each as " name=value", in their fixed order; empty
// when there are none. Strict integer fields that are null or not integer
// numerals throw ValueError. With `state_no_loop`, a "loop_off" region says
// loop_mode=no_loop where its loop mode goes: players that otherwise take a
// loop from the sample (or loop every sample) then leave it unlooped.
std::string sfz_region_extra_opcodes(const Json& region, bool state_no_loop = false);

// "<region> sample=... pitch_keycenter=K lokey=L hikey=H lovel=V1 hivel=V2"
// followed by the optional opcodes; no line break. A record without "sample"
// throws KeyError; a sample text holding a line break throws ValueError (it
// would split the instrument file).
std::string build_sfz_region_line(const Json& region);

// "<region>\nsample=...\n<mapping>\n[<opcodes>\n]": the mapping line is
// "key=K" when the key range is that one key, else "lokey= hikey=
// pitch_keycenter=", plus " lovel= hivel=" unless the range is 0..127. The
// opcodes state no_loop (this is the form other players read).
std::string build_sfz_region_block(const Json& region);

}  // namespace qm::sampling
