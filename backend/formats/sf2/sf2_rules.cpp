/*
 * Picks the regions that go into a SoundFont 2 bank and forms the texts by which zones and
 * instruments are compared. The choice is made once, as pointers into the caller's array: release
 * regions go first, then covered takes, and the copying variants build on that result. Both key
 * functions share one canonical writer and differ in the member names they leave out.
 */
#include "formats/sf2/sf2_rules.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "model/export_plan.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::sf2 {

bool sf2_is_release_region(const Json& region) { return model::sf2_region_articulation(region) == "release"; }

// Input that is not an array gives no regions and zero counts. The pointers in the result go stale
// if `regions` is changed or destroyed.
Sf2BankRegionRefs sf2_bank_region_refs(const Json& regions) {
  Sf2BankRegionRefs out;
  if (!regions.is_array()) return out;
  std::vector<const Json*> playable;
  // A whole bank's regions are asked a batch at a time on the helper threads.
  constexpr std::size_t kBatch = 512;
  // Fewer than 1024 regions stay on one thread. The second callback changes `out` and `playable`
  // without a lock, so it depends on being called for one region at a time, in index order.
  qm::ordered_parallel_chunked(
      regions.size(), kBatch, regions.size() < 2 * kBatch ? 1u : qm::helper_threads(),
      [&](std::size_t i) { return sf2_is_release_region(regions[i]); },
      [&](std::size_t i, bool release) {
        if (release) ++out.release_regions_skipped;
        else playable.push_back(&regions[i]);
      });
  // Release regions are already gone here, so none can count as cover for a take. `rows[i]` and
  // `choice.kept[i]` belong to `playable[i]`; the three must keep the same order.
  const std::vector<model::RegionClass> rows = model::classify_regions(playable);
  // A first take is never covered by a lower one: only later takes go.
  const model::TakeChoice choice = model::choose_takes(rows, std::vector<bool>(rows.size(), true));
  out.round_robin_takes_dropped = choice.covered;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (choice.kept[i]) out.regions.push_back(playable[i]);
  return out;
}

// Copies the chosen records, so the result stays valid after `regions` is gone.
Sf2BankRegions sf2_bank_regions(const Json& regions) {
  Sf2BankRegionRefs refs = sf2_bank_region_refs(regions);
  Sf2BankRegions out;
  out.release_regions_skipped = refs.release_regions_skipped;
  out.round_robin_takes_dropped = refs.round_robin_takes_dropped;
  for (const Json* region : refs.regions) out.regions.push_back(*region);
  return out;
}

std::string sf2_round_robin_warning(std::int64_t dropped) {
  return std::to_string(dropped) + " round-robin take(s) dropped: SoundFont 2 plays every zone that matches";
}

Json sf2_playable_regions(const Json& regions) { return sf2_bank_regions(regions).regions; }

// Needs no take choice, but uses the same test as `release_regions_skipped`, so the two counts
// agree.
std::int64_t sf2_release_region_count(const Json& regions) {
  if (!regions.is_array()) return 0;
  return std::count_if(regions.begin(), regions.end(), [](const Json& r) { return sf2_is_release_region(r); });
}

namespace {

// The canonical text of the object of `record`'s members that `keep` keeps,
// written from the record itself: the copy of every kept member came to as
// much as the text (the keys are asked of every zone of a bank, several
// times).
template <typename Keep>
std::string kept_members_text(const Json& record, Keep keep) {
  // Names and values are only referred to, so `record` must stay unchanged until the text is
  // written.
  std::vector<std::pair<std::string_view, const Json*>> kept;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!keep(it.key(), it.value())) continue;
    kept.emplace_back(it.key(), &it.value());
  }
  // Byte order of UTF-8 is code-point order, the canonical writer's.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static const JsonFormat canonical = json_format(JsonStyle::Canonical);
  // The outer members are sorted by now, so only their writer skips sorting; nested objects still
  // go through `canonical`.
  static const JsonFormat presorted = [] {
    JsonFormat f = json_format(JsonStyle::Canonical);
    f.sort_keys = false;
    return f;
  }();
  // Filled completely before views are taken: a later reallocation would leave those views
  // dangling.
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const auto& member : kept) texts.push_back(to_json_text(*member.second, canonical, 1));
  std::vector<std::pair<std::string_view, std::string_view>> members;
  members.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) members.emplace_back(kept[i].first, texts[i]);
  return json_object_text(members, presorted);
}

}  // namespace

// Member order has no effect: {"pan":0,"id":1} and {"id":2,"pan":0} give the same key.
// "layerIndex" still counts here, unlike in the share text.
std::string sf2_zone_sound_key(const Json& normalised_region) {
  if (!normalised_region.is_object()) return to_json_text(normalised_region, JsonStyle::Canonical);
  return kept_members_text(normalised_region, [](const std::string& key, const Json& value) {
    return !value.is_null() && key != "id" && key != "name" && key != "layerName";
  });
}

namespace {
// A name added here must start with a letter listed in the switch below, or it will never be
// matched.
constexpr std::array<std::string_view, 13> SHARE_IDENTITY = {"id",
                                                             "name",
                                                             "layerName",
                                                             "layerIndex",
                                                             "sf2PresetIndex",
                                                             "sf2PresetBank",
                                                             "sf2PresetProgram",
                                                             "sf2PresetName",
                                                             "sf2PresetZoneIndex",
                                                             "exportInstrumentIndex",
                                                             "exportInstrumentName",
                                                             "drum_kit",
                                                             "sf2DrumPreset"};
}  // namespace

bool sf2_instrument_share_ignores(std::string_view key) {
  // Asked of every member of a whole bank's records: most names start
  // otherwise than any of these.
  if (key.empty()) return false;
  // "pan" is turned away here, while "extra" passes and is refused by the search. The empty name
  // must be gone before `key[0]` is read.
  switch (key[0]) {
    case 'i':
    case 'n':
    case 'l':
    case 's':
    case 'e':
    case 'd': break;
    default: return false;
  }
  return std::find(SHARE_IDENTITY.begin(), SHARE_IDENTITY.end(), key) != SHARE_IDENTITY.end();
}

std::string sf2_instrument_share_text(const Json& region) {
  if (!region.is_object()) return to_json_text(region, JsonStyle::Canonical);
  return kept_members_text(region, [](const std::string& k, const Json& value) {
    return !value.is_null() && !sf2_instrument_share_ignores(k);
  });
}

// Zone order is part of the key: the same zones in another order give a different one. Every
// region pointer is dereferenced unchecked, so none may be null.
std::string sf2_instrument_share_key(const Sf2InstrumentZones& zones, bool drum) {
  std::string key = drum ? "drum" : "melodic";
  for (const auto& [region, side] : zones) {
    key += '\n';
    key += side;
    key += '\t';
    key += sf2_instrument_share_text(*region);
  }
  return key;
}

std::string sf2_bank_name(const std::string& project_name) {
  std::string text = strip(model::ascii_only(project_name));
  // Once the text is ASCII, a cut by bytes cannot split a character. The cut can expose a trailing
  // space: 254 letters, a space and more text are cut to 255, then trimmed to 254.
  if (text.size() > SF2_BANK_NAME_MAX) text = rstrip(text.substr(0, SF2_BANK_NAME_MAX));
  return text.empty() ? std::string("Quillmere Bank") : text;
}

}  // namespace qm::formats::sf2
