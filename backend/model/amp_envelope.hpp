#pragma once
// A region's amplitude envelope as the region record carries it
// (ampeg_delay, ampeg_attack, ampeg_hold, ampeg_decay and ampeg_release in
// seconds, ampeg_sustain in percent), and the rest of what shapes its sound
// past the sample (pitch envelope, low-pass filter, effect sends), for
// writers whose format has no place for some of it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::model {

// The four stages every envelope of a writer holds, in stage order.
inline constexpr std::string_view AMP_ENVELOPE_FIELDS[] = {"ampeg_attack", "ampeg_decay", "ampeg_sustain",
                                                           "ampeg_release"};
// The delay before the attack and the hold at its peak, which a bank sets
// where it needs them (a piano's long hold, a cymbal's).
inline constexpr std::string_view AMP_DELAY_HOLD_FIELDS[] = {"ampeg_delay", "ampeg_hold"};
// The pitch envelope: stages in seconds, sustain in percent of the depth,
// depth in cents.
inline constexpr std::string_view PITCH_ENVELOPE_FIELDS[] = {"pitcheg_delay", "pitcheg_attack",  "pitcheg_hold",
                                                             "pitcheg_decay", "pitcheg_sustain", "pitcheg_release",
                                                             "pitcheg_depth"};
// A low-pass filter: cutoff in Hz, resonance in dB.
inline constexpr std::string_view FILTER_FIELDS[] = {"cutoff", "resonance"};
// The reverb and chorus sends, in percent.
inline constexpr std::string_view SEND_FIELDS[] = {"reverb_send", "chorus_send"};

// Every field of those parts, part by part in the order above: what a
// writer's record carries of a region past its four-stage envelope.
inline constexpr std::array<const char*, 13> VOICE_FIELDS = {"ampeg_delay",     "ampeg_hold",      "pitcheg_delay",
                                                             "pitcheg_attack",  "pitcheg_hold",    "pitcheg_decay",
                                                             "pitcheg_sustain", "pitcheg_release", "pitcheg_depth",
                                                             "cutoff",          "resonance",       "reverb_send",
                                                             "chorus_send"};

// What a writer's record carries of a region before VOICE_FIELDS, in that
// order: its sample, mapping, bounds, loop, level, tuning and four-stage
// envelope.
inline constexpr std::array<const char*, 27> REGION_CORE_FIELDS = {"sample",
                                                                   "pitch_keycenter",
                                                                   "lokey",
                                                                   "hikey",
                                                                   "lovel",
                                                                   "hivel",
                                                                   "start",
                                                                   "end",
                                                                   "sampleStart",
                                                                   "sampleEnd",
                                                                   "trimStart",
                                                                   "trimEnd",
                                                                   "cutAfterLoopApplied",
                                                                   "cutFade",
                                                                   "loop_start",
                                                                   "loop_end",
                                                                   "loop_mode",
                                                                   "sf2LoopMode",
                                                                   "volume",
                                                                   "pan",
                                                                   "fine_tune",
                                                                   "coarse_tune",
                                                                   "tune",
                                                                   "ampeg_attack",
                                                                   "ampeg_decay",
                                                                   "ampeg_sustain",
                                                                   "ampeg_release"};

// A writer's key list laid end to end from its parts (VOICE_FIELDS among
// them), at compile time.
template <std::size_t... N>
constexpr std::array<const char*, (N + ...)> joined_keys(const std::array<const char*, N>&... parts) {
  std::array<const char*, (N + ...)> out{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

// True when the region gives a stage of its amplitude envelope: one of the
// four fields holds a finite number (or a text spelling one), or a delay or
// hold longer than none.
bool has_amp_envelope(const Json& region);

// What a region sets of each part of its sound a writer may not hold: a
// delay or hold longer than none; a pitch envelope of some depth; a cutoff
// or a resonance; a send above none.
bool has_amp_delay_hold(const Json& region);
bool has_pitch_envelope(const Json& region);
bool has_filter(const Json& region);
bool has_sends(const Json& region);

// The warning of a writer whose format keeps no amplitude envelope, for
// `regions` (a list of region records): "<format> stores no amp envelope: N
// region(s) were written without theirs (ampeg_delay, ampeg_attack,
// ampeg_hold, ampeg_decay, ampeg_sustain, ampeg_release); they play with the
// player's own.". Nothing when no region gives one.
std::optional<std::string> amp_envelope_loss_warning(std::string_view format, const Json& regions);
// The same over records that lie where they are, in several lists.
std::optional<std::string> amp_envelope_loss_warning(std::string_view format, std::span<const Json* const> regions);

// What a writer's format holds of the parts of a sound past the four-stage
// amp envelope. A writer that stores no amp envelope at all names the delay
// and hold in that warning, and says so here by holding them.
struct VoiceHolds {
  bool amp_delay_hold = false;
  bool pitch_envelope = false;
  bool filter = false;
  bool sends = false;
};

// One line for each part the writer `format` (a capitalised article and
// name, "A Nord project") does not hold and some of `regions` set, with the
// count of those regions and the fields they were written without:
//   "<format> stores no amp envelope delay or hold: N region(s) ..."
//   "<format> stores no pitch envelope: N region(s) ..."
//   "<format> stores no filter: N region(s) ..."
//   "<format> stores no effect sends: N region(s) ..."
std::vector<std::string> voice_loss_warnings(std::string_view format, const Json& regions, const VoiceHolds& holds);
std::vector<std::string> voice_loss_warnings(std::string_view format, std::span<const Json* const> regions,
                                             const VoiceHolds& holds);

}  // namespace qm::model
