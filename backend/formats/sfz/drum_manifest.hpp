#pragma once
// manifest.txt of an SFZ drum-kit bundle: the plain-text account of one
// export, read by the user beside the kit.
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/drum_plan.hpp"

namespace qm::formats::sfz {

// The whole text: summary, region table (columns as wide as their widest
// cell in characters), choke mapping, capability report, conversions,
// warnings, release note and source paths; lines end with "\n". The same
// inputs always give the same text. A group, take or plan entry without a
// field the text needs throws KeyError.
std::string serialize_manifest(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& plan,
                               const Json& paths_by_region, std::string_view profile, std::string_view sfz_filename,
                               const Json& choke_numbers, const Json& capabilities, const Json& warnings,
                               const Json& conversions, bool include_source_paths = true);

}  // namespace qm::formats::sfz
