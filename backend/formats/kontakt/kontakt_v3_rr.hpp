#pragma once
// Round-robin takes in a Kontakt v3 instrument: one Group per cycle
// position, switched by a cycling start criterion.
#include <string_view>

namespace qm::formats::kontakt {

// Replaces a Group's "<GroupStart/>"; "{position}" takes the Group's 0-based
// cycle position. Seven CR LF lines, no line end after the last.
inline constexpr std::string_view ROUND_ROBIN_START =
    "<GroupStart>\r\n"
    "            <StartCriteria index=\"0\" version=\"0.70\">\r\n"
    "              <V name=\"mode\" value=\"cycle_round_robin\"/>\r\n"
    "              <V name=\"cycleClass\" value=\"{position}\"/>\r\n"
    "              <V name=\"nextCriteria\" value=\"and\"/>\r\n"
    "            </StartCriteria>\r\n"
    "          </GroupStart>";

}  // namespace qm::formats::kontakt
