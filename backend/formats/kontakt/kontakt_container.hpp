#pragma once
// Kontakt patches whose zone map lives in a compressed chunk-tree preset:
// recognised and described, never mapped (no region is made per file found).
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

// At least 64 bytes, "hsin" at offset 12, and the first u32 the file length.
bool is_kontakt_container(std::string_view data);
// "multi" for ".nkm" (any case), else "instrument".
std::string kontakt_container_kind(const std::string& path);
// The first existing folder of "<base> Samples", "<base>_Samples",
// "Samples", "Sample" beside the patch, absolute; nullopt for none.
std::optional<std::string> find_linked_samples_dir(const std::string& patch_path);
// The report's "sample_storage" and "error" for a file that holds nothing
// of Kontakt's ("kontakt_patch" false): see read_nki.
inline constexpr std::string_view NOT_KONTAKT_STORAGE = "not_kontakt";
inline constexpr std::string_view NOT_KONTAKT_ERROR =
    "This file is not a Kontakt instrument: it holds no Kontakt program, monolith or patch data.";
// The import result with no regions and a report that says why.
Json read_kontakt_container(std::string_view data, const std::string& patch_path, const std::string& project_name);
// Whether a WAV sampler-metadata record declares a usable loop.
bool smpl_loop_on(const Json& meta);

}  // namespace qm::formats::kontakt
