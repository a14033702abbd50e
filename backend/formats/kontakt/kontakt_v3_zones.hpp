#pragma once
// One K2_Zone element per region: key and velocity range, root key, level,
// pan, tuning, loop and the folder/file encoding of its sample, written line
// by line in the template's layout (CR LF, fixed indentation).
#include <cstdint>
#include <string>

#include "common/value.hpp"

namespace qm::formats::kontakt {

// Attribute-value escaping: & first, then < > and the double quote; the
// apostrophe stays.
std::string xml_escape(const std::string& text);
// "@d", folder length (3 digits), folder, "F-0001", file length x 1000 (6
// digits), file; lengths in code points. KontaktV3ExportError past 999.
std::string file_ex2(const std::string& folder, const std::string& file);
// "0", "1", else printf's %.9g.
std::string zone_value(double value);

struct ZoneLevelTexts {
  std::string volume;  // linear gain
  std::string pan;     // -1 .. 1
  std::string tune;    // frequency ratio
};
// Never fails: unreadable or non-finite values count as 0 dB, centre, no detune.
ZoneLevelTexts zone_levels(const qm::Json& region);

// Whether a zone (and the copy of its sample) keeps the region's loop: a
// loop mode outside the "no loop" spellings and both loop points set.
bool zone_loops(const qm::Json& region);

// The whole zone element, CR LF after every line. Key, velocity and (when
// looping) loop values that are not integers end the call with the
// conversion error.
std::string zone_xml(std::int64_t index, const qm::Json& region, const std::string& samples_folder_name,
                     const std::string& sample_filename, std::int64_t group_idx = 0);

}  // namespace qm::formats::kontakt
