/*
 * Decides at which cycle positions each region's zone sounds, so that every position of a round
 * robin can play. Release and legato regions are dropped and counted for warnings, and regions
 * outside the round robin go to all positions. The rest are joined into cells of touching boxes
 * within a chain; plan_cell then repeats each cell's takes over the full cycle and fills the gaps
 * that remain. Items and rows are held by pointer, so the caller's vectors must outlive the work,
 * and the returned plan still points at the items.
 */
#include "formats/kontakt/kontakt_v3_rr.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "model/region_schema.hpp"

namespace qm::formats::kontakt {

namespace {

// Serves for keys and velocities alike, both 0 to 127.
constexpr std::int64_t KEYS = 128;

// Indexes into the vector of these, not into the caller's rows, are what the cell functions pass
// around.
struct Playable {
  const ExportItem* item;
  const model::ExportRow<ExportItem>* row;
};

// Which (key, velocity range) the boxes sounding at one position cover:
// reach[k][v] is the highest top velocity of a box that holds key k and
// starts at or below velocity v (-1: none). A member is covered when, on each
// of its keys, one box reaches from its low to its high velocity. Built once
// per position and cell, so a member costs one pass over its keys.
class Coverage {
 public:
  explicit Coverage(const std::vector<model::ZoneBox>& boxes) : reach_(KEYS * KEYS, -1) {
    for (const model::ZoneBox& b : boxes) {
      // The bounds index the table directly, so a box must lie within 0 to 127 on both axes.
      for (std::int64_t k = b.lokey; k <= b.hikey; ++k) {
        std::int16_t& cell = at(k, b.lovel);
        cell = std::max<std::int16_t>(cell, static_cast<std::int16_t>(b.hivel));
      }
    }
    // Carries each top velocity upward. With boxes 0-63 and 40-100 on one key, velocities 0 to 39
    // hold 63 and those from 40 hold 100. A member 50-90 is then covered; 30-90 is not, because no
    // single box spans it.
    for (std::int64_t k = 0; k < KEYS; ++k) {
      for (std::int64_t v = 1; v < KEYS; ++v) at(k, v) = std::max(at(k, v), at(k, v - 1));
    }
  }
  bool covers(const model::ZoneBox& m) const {
    for (std::int64_t k = m.lokey; k <= m.hikey; ++k) {
      if (reach_[static_cast<std::size_t>(k * KEYS + m.lovel)] < m.hivel) return false;
    }
    return true;
  }

 private:
  std::int16_t& at(std::int64_t key, std::int64_t vel) { return reach_[static_cast<std::size_t>(key * KEYS + vel)]; }
  std::vector<std::int16_t> reach_;
};

// Groups the round-robin members by union-find. Touching is transitive here: if A touches B and B
// touches C, all three share a cell even when A and C are apart.
std::vector<std::vector<std::size_t>> touching_cells(const std::vector<Playable>& playable,
                                                     const std::vector<std::size_t>& rr) {
  std::map<std::size_t, std::size_t> parent;
  for (std::size_t i : rr) parent[i] = i;
  const auto root = [&](std::size_t i) {
    while (parent[i] != i) {
      // Points the node at its grandparent on the way up, which keeps later walks short.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (std::size_t a = 0; a < rr.size(); ++a) {
    const std::size_t i = rr[a];
    for (std::size_t b = a + 1; b < rr.size(); ++b) {
      const std::size_t j = rr[b];
      // Boxes of different chains stay apart even when they overlap, since each chain cycles by
      // itself.
      if (playable[i].row->chain == playable[j].row->chain && boxes_touch(playable[i].row->box, playable[j].row->box)) {
        const std::size_t rj = root(j);
        parent[root(i)] = rj;
      }
    }
  }
  std::vector<std::vector<std::size_t>> cells;
  std::map<std::size_t, std::size_t> cell_of_root;
  // Walking the members in their original order makes the order of cells, and of members inside
  // them, repeatable.
  for (std::size_t i : rr) {
    const std::size_t r = root(i);
    auto [it, fresh] = cell_of_root.emplace(r, cells.size());
    if (fresh) cells.emplace_back();
    cells[it->second].push_back(i);
  }
  return cells;
}

// Positions of one cell's members, with gaps filled; returns how many added
// positions overlap a box already sounding there.
std::int64_t plan_cell(const std::vector<Playable>& playable, const std::vector<std::size_t>& members,
                       std::int64_t takes, std::vector<std::set<std::int64_t>>& groups_of) {
  std::set<std::int64_t> take_set;
  for (std::size_t m : members) take_set.insert(playable[m].row->round_robin);
  const std::vector<std::int64_t> cell_takes(take_set.begin(), take_set.end());
  const auto n = static_cast<std::int64_t>(cell_takes.size());
  for (std::size_t m : members) {
    // The rank among the cell's distinct takes counts, not the take number. Takes 2 and 5 in a
    // cycle of 4 get ranks 0 and 1, so take 5 sounds at positions 1 and 3.
    const auto position = static_cast<std::int64_t>(
        std::lower_bound(cell_takes.begin(), cell_takes.end(), playable[m].row->round_robin) - cell_takes.begin());
    for (std::int64_t g = 0; g < takes; ++g) {
      if (g % n == position) groups_of[m].insert(g);
    }
  }
  std::int64_t overlapped = 0;
  for (std::int64_t g = 0; g < takes; ++g) {
    // Holds only the boxes placed by the repeat above. Members added below are not put in, so the
    // outcome does not depend on the order of members.
    std::vector<model::ZoneBox> in_g;
    for (std::size_t m : members) {
      if (groups_of[m].count(g) != 0) in_g.push_back(playable[m].row->box);
    }
    std::optional<Coverage> coverage;
    for (std::size_t m : members) {
      if (groups_of[m].count(g) != 0) continue;
      const model::ZoneBox& box = playable[m].row->box;
      // Built on first need, as a position where every member already sounds has nothing to check.
      if (!coverage) coverage.emplace(in_g);
      if (coverage->covers(box)) continue;
      groups_of[m].insert(g);
      if (std::any_of(in_g.begin(), in_g.end(), [&](const model::ZoneBox& o) { return boxes_touch(box, o); })) {
        ++overlapped;
      }
    }
  }
  return overlapped;
}

}  // namespace

// A shared edge counts: keys 0-60 and 60-72 touch at key 60 if their velocities meet as well.
bool boxes_touch(const model::ZoneBox& a, const model::ZoneBox& b) {
  return a.lokey <= b.hikey && b.lokey <= a.hikey && a.lovel <= b.hivel && b.lovel <= a.hivel;
}

RoundRobinPlan round_robin_plan(const std::vector<ExportItem>& usable, const ExportRows& rows, std::int64_t takes) {
  std::int64_t release = 0, legato = 0;
  std::vector<Playable> playable;
  // Item i and row i describe the same region, so both vectors must be in the same order.
  for (std::size_t i = 0; i < usable.size() && i < rows.size(); ++i) {
    const std::string& articulation = rows[i].articulation;
    if (articulation == model::ARTICULATION_RELEASE) {
      ++release;
    } else if (articulation == model::ARTICULATION_LEGATO_UP || articulation == model::ARTICULATION_LEGATO_DOWN) {
      ++legato;
    } else {
      playable.push_back({&usable[i], &rows[i]});
    }
  }
  std::vector<std::size_t> rr;
  for (std::size_t i = 0; i < playable.size(); ++i) {
    if (playable[i].row->in_round_robin) rr.push_back(i);
  }
  std::vector<std::set<std::int64_t>> groups_of(playable.size());
  for (std::size_t i = 0; i < playable.size(); ++i) {
    if (playable[i].row->in_round_robin) continue;
    for (std::int64_t g = 0; g < takes; ++g) groups_of[i].insert(g);
  }
  std::int64_t overlapped = 0;
  for (const std::vector<std::size_t>& cell : touching_cells(playable, rr)) {
    overlapped += plan_cell(playable, cell, takes, groups_of);
  }

  RoundRobinPlan result;
  for (std::size_t i = 0; i < playable.size(); ++i) {
    // The set yields the positions sorted and without duplicates, as PlanEntry promises.
    result.plan.push_back({playable[i].item, std::vector<std::int64_t>(groups_of[i].begin(), groups_of[i].end())});
  }
  if (release != 0) {
    result.warnings.push_back(std::to_string(release) +
                              " Note Off (release) region(s) were left out: Kontakt v3 as written here plays every "
                              "zone at note-on, so the release tail would sound together with the note.");
  }
  if (legato != 0) {
    result.warnings.push_back(std::to_string(legato) +
                              " legato region(s) were left out: Kontakt v3 as written here has no legato trigger, so "
                              "they would sound on every note.");
  }
  if (overlapped != 0) {
    result.warnings.push_back(std::to_string(overlapped) +
                              " round-robin zone(s) were added to a Group where another take only partly covers "
                              "their keys or velocities, so no key goes silent; where they overlap, both sound.");
  }
  return result;
}

}  // namespace qm::formats::kontakt
