#pragma once
// The import of one performance from a library that is already open, shared
// by the single-performance and the all-performance imports.
#include <cstddef>
#include <string>

#include "common/value.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l::detail {

qm::Json import_performance(const X7LFile& library, std::size_t perf_index, const std::string& folder);

// The final path component cut at its last dot (leading dots not counting).
std::string path_stem(const std::string& path);

}  // namespace qm::formats::x7l::detail
