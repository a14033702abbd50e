#pragma once
// Round-robin takes in a Kontakt v3 instrument: one Group per cycle
// position, switched by a cycling start criterion.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "model/export_plan.hpp"

namespace qm::formats::kontakt {

// A region whose sample file exists, with that file's path (held once for
// every region that names it).
struct ExportItem {
  const qm::Json* region = nullptr;
  const std::string* path = nullptr;
};
using ExportRows = std::vector<model::ExportRow<ExportItem>>;

// An item that is written, and the 0-based cycle positions (Groups) its zone
// sounds in, ascending.
struct PlanEntry {
  const ExportItem* item = nullptr;
  std::vector<std::int64_t> positions;
};

struct RoundRobinPlan {
  std::vector<PlanEntry> plan;
  std::vector<std::string> warnings;
};

// Key ranges and velocity ranges both overlap, bounds inclusive.
bool boxes_touch(const model::ZoneBox& a, const model::ZoneBox& b);

// Positions for every playable item when some chain cycles through `takes`
// (> 1) takes: release and legato regions left out, regions outside the
// round robin at every position, each cell of touching takes repeated to the
// full cycle, and a take added where the other takes of its cell would leave
// one of its keys silent. `rows` is classify_for_export of `usable`.
RoundRobinPlan round_robin_plan(const std::vector<ExportItem>& usable, const ExportRows& rows, std::int64_t takes);

// Replaces a Group's "<GroupStart/>"; "{position}" takes the Group's 0-based
// cycle position. Seven CR LF lines, no line end after the last.
inline constexpr std::string_view ROUND_ROBIN_START = "<GroupStart>\r\n"
                                                      "            <StartCriteria index=\"0\" version=\"0.70\">\r\n"
                                                      "              <V name=\"mode\" value=\"cycle_round_robin\"/>\r\n"
                                                      "              <V name=\"cycleClass\" value=\"{position}\"/>\r\n"
                                                      "              <V name=\"nextCriteria\" value=\"and\"/>\r\n"
                                                      "            </StartCriteria>\r\n"
                                                      "          </GroupStart>";

}  // namespace qm::formats::kontakt
