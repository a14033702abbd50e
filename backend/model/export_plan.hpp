#pragma once
// Export planning for writers whose formats play every matching zone at
// note-on: what each region is played as (articulation), which round-robin
// take it is, which layer it belongs to whatever its take, its key-by-velocity
// box, whether another take of its chain sounds on the same keys and
// velocities, and which items such a writer keeps.
#include <functional>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/region_schema.hpp"

namespace qm::model {

// ---------------------------------------------------------------------------
// Articulation, take and layer identity

// A free label reduced to ASCII digits and lower-case letters, round-robin
// tags taken out ("Legato-Up RR2" -> "legatoup").
std::string articulation_key(const Json& text);
// "sustain", "release", "legato_up" or "legato_down".
std::string export_articulation(const Json& region);
// The round-robin take number, from 1.
std::int64_t export_round_robin(const Json& region);
// Equal for every take of one layer: "#chain:<name>", a cleaned, case-folded
// layer or group name, "#layer<index>", or "".
std::string export_layer_identity(const Json& region);

// ---------------------------------------------------------------------------
// Key-by-velocity boxes

// Inclusive ranges, 0..127, low <= high.
struct ZoneBox {
  std::int64_t lokey = 0;
  std::int64_t hikey = 127;
  std::int64_t lovel = 0;
  std::int64_t hivel = 127;
  bool operator==(const ZoneBox&) const = default;
};

// From lokey/low_key, hikey/high_key, lovel/low_vel, hivel/high_vel (defaults
// 0, 127, 0, 127); a reversed range is swapped.
ZoneBox zone_box(const Json& region);
// The boxes share at least one (key, velocity) point.
bool boxes_overlap(const ZoneBox& a, const ZoneBox& b);
// Every point of `box` lies in at least one of `others`; false for no others.
bool box_covered(const ZoneBox& box, std::span<const ZoneBox> others);

// ---------------------------------------------------------------------------
// Classification rows

// The takes of one round robin share a chain.
struct ExportChain {
  std::int64_t instrument = 0;  // exportInstrumentIndex, 0..2^30
  std::string articulation;
  std::string layer;  // export_layer_identity
  auto operator<=>(const ExportChain&) const = default;
  bool operator==(const ExportChain&) const = default;
};

// The classification of one region.
struct RegionClass {
  std::string articulation;
  std::int64_t round_robin = 1;
  ExportChain chain;
  ZoneBox box;
  // Another take of the same chain has a box that overlaps this one.
  bool in_round_robin = false;
};

// One row per region, in order.
std::vector<RegionClass> classify_regions(std::span<const Json* const> regions);
// The same into rows the caller holds, one per region: row i is row_at(i),
// each made in its place.
void classify_regions_in(std::span<const Json* const> regions, const std::function<RegionClass&(std::size_t)>& row_at);

// A region's class with the item it was read from.
template <typename Item>
struct ExportRow : RegionClass {
  const Item* item = nullptr;    // the caller's item itself
  const Json* region = nullptr;  // what region_of answered for it
};

// region_of for items that are region records themselves.
struct IdentityRegion {
  const Json& operator()(const Json& item) const { return item; }
};

// Calls region_of once per item, in order. It must answer a reference that
// outlives the rows (a record inside the item, or the item itself).
template <typename Item, typename RegionOf = IdentityRegion>
std::vector<ExportRow<Item>> classify_for_export(const std::vector<Item>& items, RegionOf region_of = {}) {
  static_assert(std::is_lvalue_reference_v<decltype(region_of(items.front()))>,
                "region_of must answer a reference to a record that outlives the rows");
  std::vector<const Json*> regions;
  regions.reserve(items.size());
  for (const Item& item : items) regions.push_back(&region_of(item));
  // Classified where the rows lie: a long list's classes are not made apart
  // and then moved over, with both held at once.
  std::vector<ExportRow<Item>> rows(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    rows[i].item = &items[i];
    rows[i].region = regions[i];
  }
  classify_regions_in(regions, [&rows](std::size_t i) -> RegionClass& { return rows[i]; });
  return rows;
}

// ---------------------------------------------------------------------------
// Note-on export plan

struct NoteOnReport {
  std::int64_t release_regions_skipped = 0;
  std::int64_t legato_regions_skipped = 0;
  std::int64_t round_robin_takes_skipped = 0;
  std::int64_t round_robin_takes_partly_overlapping = 0;
  std::vector<std::string> warnings;
  // The report record, keys in the order above.
  Json to_json() const;
};

// The answer lines of a report's counts, one per kind of loss (the
// `warnings` plan_note_on gives): a writer that plans several groups sums
// their counts and says each kind once.
std::vector<std::string> note_on_warnings(const NoteOnReport& counts, std::string_view format_name);

// The round-robin takes a note-on-only writer keeps. The candidate rows are
// walked in take order (input order within a take); a take whose box the
// kept lower takes of its chain cover wholly is left out, since the format
// would sound it together with them. Rows that are no candidate are neither
// kept nor counted.
struct TakeChoice {
  std::vector<bool> kept;               // by row
  std::int64_t covered = 0;             // takes left out
  std::int64_t partly_overlapping = 0;  // kept takes that share some points with a lower take
};
TakeChoice choose_takes(std::span<const RegionClass> rows, const std::vector<bool>& candidate);

// Which rows a note-on-only writer keeps (positions in input order) and why
// the others were left out.
std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on(std::span<const RegionClass> rows,
                                                               std::string_view format_name = "this format");
// The same, from the regions themselves: classified as classify_regions
// does, without a row of texts per region.
std::pair<std::vector<std::size_t>, NoteOnReport> plan_note_on(std::span<const Json* const> regions,
                                                               std::string_view format_name = "this format");

template <typename Item>
struct NoteOnPlan {
  std::vector<const Item*> kept;  // the kept items, in input order
  NoteOnReport report;
};

// Leaves out release and legato regions and round-robin takes that lower
// kept takes of their chain cover wholly; `format_name` names the target in
// the warnings.
template <typename Item, typename RegionOf = IdentityRegion>
NoteOnPlan<Item> note_on_export_plan(const std::vector<Item>& items, RegionOf region_of = {},
                                     std::string_view format_name = "this format") {
  static_assert(std::is_lvalue_reference_v<decltype(region_of(items.front()))>,
                "region_of must answer a reference to a record that outlives the plan");
  std::vector<const Json*> regions;
  regions.reserve(items.size());
  for (const Item& item : items) regions.push_back(&region_of(item));
  auto [positions, report] = plan_note_on(std::span<const Json* const>(regions), format_name);
  NoteOnPlan<Item> plan;
  plan.kept.reserve(positions.size());
  for (std::size_t p : positions) plan.kept.push_back(&items[p]);
  plan.report = std::move(report);
  return plan;
}

}  // namespace qm::model
