#pragma once
// Rules that the bank writer and the export verification must apply alike,
// so that the verification rebuilds exactly what the writer wrote.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// SoundFont 2 has no release trigger: a note-off sample would sound at
// note-on (or, with a note-off modulator, not at all in real players), so
// release regions are left out of the bank.
bool sf2_is_release_region(const Json& region);
// The regions that go into a bank, in order (sf2_bank_regions).
Json sf2_playable_regions(const Json& regions);
// Number of release regions in `regions`.
std::int64_t sf2_release_region_count(const Json& regions);

// SoundFont 2 has no round robin: a player sounds every zone that matches a
// note. A round-robin take (round robin 2 or later) whose keys and
// velocities earlier takes of its layer already cover is left out, so the
// first take of each position plays alone; a take that is the only one on
// some of its keys stays. Release regions are left out as well.
struct Sf2BankRegions {
  Json regions = Json::array();  // in order
  std::int64_t release_regions_skipped = 0;
  std::int64_t round_robin_takes_dropped = 0;
};
Sf2BankRegions sf2_bank_regions(const Json& regions);
// The same choice as pointers into `regions`, which must outlive them: the
// writer and the verification read a whole bank's records where they lie.
struct Sf2BankRegionRefs {
  std::vector<const Json*> regions;  // in order
  std::int64_t release_regions_skipped = 0;
  std::int64_t round_robin_takes_dropped = 0;
};
Sf2BankRegionRefs sf2_bank_region_refs(const Json& regions);
// "N round-robin take(s) dropped: SoundFont 2 plays every zone that matches".
std::string sf2_round_robin_warning(std::int64_t dropped);

// The members of the object `record` for which `keep(key, value)` holds, in
// their order. The record's keys are distinct: each is appended without a
// search.
template <typename Keep>
Json sf2_members_where(const Json& record, Keep keep) {
  Json out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  for (auto it = record.begin(); it != record.end(); ++it)
    if (keep(it.key(), it.value())) members.emplace_back(it.key(), it.value());
  return out;
}

// What decides how a zone of a normalised region sounds: the whole record but
// its identity and names ("id", "name", "layerName") and its null members,
// which every reader takes as absent (the writer's zone records leave them
// out, the records checked against the bank hold them). Within one instrument,
// two zones of one stereo side whose keys are equal play the same sample with
// the same generators; only the first is kept, which loses nothing. Zones that
// differ in anything else (a pan twin, another sample on the same keys) stay.
std::string sf2_zone_sound_key(const Json& normalised_region);

// The zones of one SoundFont 2 instrument: each zone's normalised region
// and its stereo side ("L", "R" or empty for a mono zone), in zone order.
using Sf2InstrumentZones = std::vector<std::pair<const Json*, std::string>>;
// What decides how an instrument made from the regions of a source preset
// sounds, apart from the preset it serves: two presets of a bank read back
// whole that used one instrument of the source with the same zone values
// give equal keys, and the bank writes that instrument once for both. Equal
// keys mean equal zones: every sound field of every zone (sf2_zone_sound_key
// without the preset's and layer's identity) and the drum flag, which
// decides the zones' release.
std::string sf2_instrument_share_key(const Sf2InstrumentZones& zones, bool drum);
// The part of that key one zone's record gives (without its side), so a
// caller can make the records' parts side by side: the key is "drum" or
// "melodic", then for each zone a line break, its side, a tab and its part.
std::string sf2_instrument_share_text(const Json& region);
// Whether a member of that name is left out of the part (with the members
// that hold null): the preset's and layer's identity.
bool sf2_instrument_share_ignores(std::string_view key);

// The zones seen so far under their keys and sound keys, for the first-only
// rule above. A sound key is the text of a whole record: a bank of thousands
// of zones kept tens of megabytes of them, so a digest of it is what is kept,
// and records of an equal key and digest are told apart by their sounds.
template <typename Key>
class Sf2SeenSounds {
 public:
  // The earlier record `region` repeats: the first added under an equal key
  // and `digest` (its sound key's) whose sound `same(earlier)` says is its
  // own. Null when there is none: `region` is then added.
  template <typename Same>
  const Json* repeated_or_added(const Key& key, std::size_t digest, const Json* region, Same&& same) {
    std::vector<const Json*>& met = seen_[{key, digest}];
    for (const Json* earlier : met)
      if (same(*earlier)) return earlier;
    met.push_back(region);
    return nullptr;
  }

 private:
  std::map<std::pair<Key, std::size_t>, std::vector<const Json*>> seen_;
};

// Longest bank name kept in "INAM": with its NUL it fills the 256 bytes that
// players accept for an INFO sub-chunk.
inline constexpr std::size_t SF2_BANK_NAME_MAX = 255;
// The bank name: ASCII only, trimmed, at most SF2_BANK_NAME_MAX characters,
// "Quillmere Bank" when nothing is left.
std::string sf2_bank_name(const std::string& project_name);

}  // namespace qm::formats::sf2
