#pragma once
// Rules that the bank writer and the export verification must apply alike,
// so that the verification rebuilds exactly what the writer wrote.
#include <cstdint>
#include <string>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// SoundFont 2 has no release trigger: a note-off sample would sound at
// note-on (or, with a note-off modulator, not at all in real players), so
// release regions are left out of the bank.
bool sf2_is_release_region(const Json& region);
// The regions that go into a bank, in order (release regions left out).
Json sf2_playable_regions(const Json& regions);
// Number of release regions in `regions`.
std::int64_t sf2_release_region_count(const Json& regions);

// Low velocity of a zone of round robin `rr`: raised by rr - 1 so that the
// takes of one key stay apart, never above 127 nor above `hivel` (an inverted
// range never sounds).
struct Sf2RrVelocity {
  std::int64_t lovel = 0;
  bool limited = false;  // the raise was cut back to `hivel`
};
Sf2RrVelocity sf2_rr_low_velocity(std::int64_t lovel, std::int64_t hivel, std::int64_t rr);

// What decides how a zone of a normalised region sounds: the whole record but
// its identity and names ("id", "name", "layerName"). Within one instrument,
// two zones of one stereo side whose keys are equal play the same sample with
// the same generators; only the first is kept, which loses nothing. Zones that
// differ in anything else (a pan twin, another sample on the same keys) stay.
std::string sf2_zone_sound_key(const Json& normalised_region);

// Longest bank name kept in "INAM": with its NUL it fills the 256 bytes that
// players accept for an INFO sub-chunk.
inline constexpr std::size_t SF2_BANK_NAME_MAX = 255;
// The bank name: ASCII only, trimmed, at most SF2_BANK_NAME_MAX characters,
// "Quillmere Bank" when nothing is left.
std::string sf2_bank_name(const std::string& project_name);

}  // namespace qm::formats::sf2
