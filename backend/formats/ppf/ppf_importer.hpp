#pragma once
// Importing Yamaha PPF voices into the region model: one voice as one
// instrument, or every voice of a pack as one project of layered
// instruments. Samples go to a private folder chosen by the pack's content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

// Mixed into the identity of the private sample folder: a change of the
// extraction rules moves imports to new folders.
inline constexpr int PPF_MATERIALIZER_VERSION = 1;

struct PpfInstrumentOptions {
  std::int64_t voice_index = 0;
  const PpfPack* pack = nullptr;        // already parsed; then the file is not parsed again
  std::optional<std::string> digest{};  // SHA-256 hex of the pack file; absent: computed here
  std::set<std::string>* claimed_titles = nullptr;
};

// The instrument record: format, project_name, regions (normalised),
// layers, layer_adsr, layer_choke, ppf_uvf_key, ppf_source_path,
// ppf_voice_index, extracted_samples_dir, mode, import_report. Nothing is
// written into `output_dir`. Every failure reaches the caller (PpfError for
// the reader's refusals, MaterializationError, file-system errors).
qm::Json read_ppf_instrument(const std::filesystem::path& ppf_path, const std::filesystem::path& output_dir,
                             const PpfInstrumentOptions& options = {});

// The project record: instruments (nested, one per imported voice),
// activeInstrumentId, project_name, mode, import_report. The file is read,
// parsed and hashed once; a voice that fails is listed in `skipped`.
// PpfError "no voice in this pack could be imported; ..." when none imports.
qm::Json read_ppf_all(const std::filesystem::path& ppf_path, const std::filesystem::path& output_dir);

}  // namespace qm::formats::ppf
