#pragma once
// Korg multisamples into regions: each zone's KSF found beside the KMP,
// converted into a plain mono 16-bit WAV in a workspace folder; one KMP at
// a time, or every KMP that a KSC list names.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::korg {

// The KSF's audio as little-endian 16-bit mono PCM bytes, and its rate.
// KorgKmpImportError for a file without usable SMD1 data, a format other
// than uncompressed 16-bit mono, or rate 0.
std::pair<std::string, std::int64_t> read_ksf_pcm(const std::string& path);

// The KSF's loop (start, exclusive end), or nullopt. KorgKmpImportError
// only from the chunk walk.
std::optional<std::pair<std::int64_t, std::int64_t>> read_ksf_loop(const std::string& path);

// name, project_name, regions, layers, zones_total, zones_resolved,
// missing_samples, key_mapping_mode.
qm::Json read_kmp(const std::string& kmp_path, const std::string& extract_dir);

// project_name, instruments (a read_kmp result or {name, error, regions}
// per listed KMP), extracted_samples_dir.
qm::Json read_ksc(const std::string& ksc_path, const std::string& extract_dir);

}  // namespace qm::formats::korg
