/*
 * Regions are split into note-on and release positions, each group is judged by its own rule, and
 * both verdicts meet in one flag per input position. The kept positions and the left-out names are
 * then read from those flags in a single pass, which restores input order whatever order the rules
 * worked in.
 */
#include "formats/medeli/medeli_playable.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "formats/medeli/medeli_kit_keys.hpp"
#include "model/export_plan.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace {

constexpr std::string_view FORMAT_NAME = "the MEDELI voice";

// Release rows by ascending take, then by input order; a later take is left
// out when the kept boxes of lower takes of its chain cover it wholly.
std::vector<std::size_t> kept_releases(const std::vector<qm::Json>& regions, const std::vector<std::size_t>& release) {
  const auto region_of = [&](std::size_t i) -> const qm::Json& { return regions[i]; };
  auto rows = qm::model::classify_for_export(release, region_of);
  // Coverage is tested only against boxes already recorded, so lower takes have to be visited
  // first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.round_robin < b.round_robin; });
  std::map<qm::model::ExportChain, std::vector<std::pair<std::int64_t, qm::model::ZoneBox>>> taken;
  std::vector<std::size_t> kept;
  for (const auto& row : rows) {
    auto& chain = taken[row.chain];
    std::vector<qm::model::ZoneBox> before;
    // Strictly lower: with takes 1, 1 and 2 on one box in a round robin, both rows of take 1 stay
    // and take 2 goes.
    for (const auto& [take, box] : chain)
      if (take < row.round_robin) before.push_back(box);
    // A row outside a round robin is kept even when covered, yet its box is recorded and can cover
    // later takes. A partly covered take stays whole.
    if (row.in_round_robin && qm::model::box_covered(row.box, before)) continue;
    chain.emplace_back(row.round_robin, row.box);
    kept.push_back(*row.item);
  }
  // These positions are in take order, so the caller may only flag and count them.
  return kept;
}

}  // namespace

PlayableSelection playable(const std::vector<qm::Json>& regions) {
  std::vector<std::size_t> note_on, release;
  for (std::size_t i = 0; i < regions.size(); ++i)
    (qm::model::export_articulation(regions[i]) == qm::model::ARTICULATION_RELEASE ? release : note_on).push_back(i);

  std::vector<bool> keep(regions.size(), false);
  PlayableSelection out;
  const auto region_of = [&](std::size_t i) -> const qm::Json& { return regions[i]; };
  const auto plan = qm::model::note_on_export_plan(note_on, region_of, FORMAT_NAME);
  for (const std::size_t* item : plan.kept) keep[*item] = true;
  // Assigned, not appended, so this must precede the warnings pushed below.
  out.warnings = plan.report.warnings;

  const std::vector<std::size_t> releases_kept = kept_releases(regions, release);
  for (std::size_t i : releases_kept) keep[i] = true;
  const std::size_t release_left_out = release.size() - releases_kept.size();
  if (release_left_out > 0)
    out.warnings.push_back(std::to_string(release_left_out) +
                           " release round-robin take(s) were left out: the MEDELI voice would play every take at "
                           "once at note-off.");

  // A voice has no exclusive class; only a kit's keys choke each other.
  std::size_t choked = 0;
  // Counted once both verdicts are in, so a region left out is not reported here.
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (keep[i] && choke(regions[i]) != 0) ++choked;
  if (choked > 0)
    out.warnings.push_back(std::to_string(choked) +
                           " region(s) with a choke group were written without it: a MEDELI voice has none; export "
                           "the kit as a MEDELI KIT to keep them.");

  // Stays an empty array, not null, when nothing is left out.
  out.left_out = qm::Json::array();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (keep[i]) {
      out.kept.push_back(i);
    } else {
      const qm::Json* name = qm::find_key(regions[i], "name");
      out.left_out.push_back(name == nullptr ? qm::Json(nullptr) : *name);
    }
  }
  return out;
}

}  // namespace qm::formats::medeli
