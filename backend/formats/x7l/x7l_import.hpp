#pragma once
// Importing an X7L library into the region model: one performance (a layer
// per part and a release layer for Key Off elements, with the import
// report), every waveform as a layer without any performance, or every
// performance at once as one instrument per distinct part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::x7l {

// nullopt (after a "[X7L IMPORTER]" line on standard output) when nothing is
// at the path or it does not open as a library. ValueError for a library
// without performances and for a selector that fits none; other errors pass
// through. An empty `extract_dir` counts as absent (the private folder).
std::optional<qm::Json> read_x7l(const std::string& x7l_path,
                                 const std::optional<std::string>& extract_dir = std::nullopt,
                                 const qm::Json& performance = nullptr);

// Every waveform as one layer, with a key-bank coverage summary. The
// library's errors reach the caller.
qm::Json read_x7l_library(const std::string& x7l_path, const std::optional<std::string>& extract_dir = std::nullopt);

// Every performance, one instrument per distinct part. ValueError when no
// performance gives an instrument.
qm::Json read_x7l_all(const std::string& x7l_path, const std::optional<std::string>& extract_dir = std::nullopt);

// What makes two parts the same sound: the name and, over the regions sorted
// by (lokey, lovel), each region's sample file name, ranges, root, loop
// points, volume, pan, tune and release trigger.
qm::Json part_fingerprint(std::string_view name, const qm::Json& regions);

}  // namespace qm::formats::x7l
