#pragma once
// Names of exported samples: the source name of a region (raw, canonical,
// articulation-aware), the canonical export stem, the stable four-character
// export logic id, and unique sample file names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "model/sample_names.hpp"

namespace qm::model {

// ---------------------------------------------------------------------------
// Export source name

// The first set value of "sample", "absolute_path", "filePath", "samplePath",
// "regionName", "displayName", "waveName", as stored; `fallback` otherwise.
Json export_source_candidate(const Json& region, const Json& fallback = "Region");
// Removes a trailing random name token after a hyphen-velocity marker
// ("Flute-C#5-V64-K7Q2" -> "Flute-C#5-V64").
std::string strip_random_name_token(const Json& text);
// The source file name without extension, made safe for file names.
std::string raw_export_source_stem(const Json& region, const Json& fallback = "Region", bool remove_token = false);
// Removes a retake counter after a trailing note-velocity token
// ("Bass_E1_v-100_3" -> "Bass_E1_v-100").
std::string strip_retake_suffix(std::string_view text);
// The raw name without the note, velocity and retake tokens earlier exports
// and sampling runs appended; may be empty.
std::string canonical_export_source_stem(const Json& region, const Json& fallback = "Region",
                                         bool remove_token = false);
// Removes trailing retake counters, round-robin and articulation markers.
std::string strip_source_articulation_and_rr(std::string_view text);
// The canonical name without round-robin and articulation markers; empty when
// only a marker is left.
std::string canonical_articulation_export_source_stem(const Json& region, const Json& fallback = "Region",
                                                      bool remove_token = false);

// Base name of a value as the naming uses it: text after the last "/",
// without extension (leading dots start none), trimmed.
std::string naming_base_name(const Json& value);
// The safe-name steps: unsafe characters and white space to "_", runs of "_"
// collapsed, blanks, dots and underscores trimmed.
std::string safe_name(std::string_view text);

// ---------------------------------------------------------------------------
// Canonical export stem

struct ExportStemOptions {
  std::int64_t index = 0;  // position in the export, for the fallback name
  bool add_layer_name = true;
  bool add_root_key_name = true;
  bool add_velocity = true;
  bool add_instrument_name = false;
  Json instrument_name = nullptr;
  bool keep_original_name = false;
  bool remove_token_names = true;
  bool canonical_articulation = false;
};

// The file stem of the sample an export writes for `region`; never empty.
// Throws OverflowError for an infinite root key or velocity.
std::string build_canonical_export_sample_stem(const Json& region, const ExportStemOptions& options = {});

// ---------------------------------------------------------------------------
// Export logic id and file names

// The region's source path ("absolute_path", "filePath", "samplePath",
// "sample"), normalised lexically as a POSIX path; "" when none is set.
std::string logic_id_source_identity(const Json& region);
// Lexical POSIX path normalisation (no file system access).
std::string normalize_posix_path(std::string_view path);
// The canonical JSON text of the region's identity (source and 24 keys).
std::string export_region_logical_identity(const Json& region);
// Four base-36 digits from the SHA-256 of the logical identity.
std::string export_region_logic_id(const Json& region);
// The id of the first 8 digest bytes (big-endian) modulo 36^4.
std::string logic_id_from_digest_prefix(std::uint64_t prefix);

// stem + "-" + id + extension (stem + extension without the id), with "_2",
// "_3", ... on a case-insensitive clash; the lower-cased name is added to
// `used_names`.
std::string build_export_sample_filename(std::string_view stem, const Json& region, UsedNames& used_names,
                                         std::string_view extension = ".wav", bool use_logic_id = true);

// The canonical stem with default options, plus "_" + side when set.
std::string build_region_display_name(const Json& project_name, const Json& region, const Json& side = nullptr);

}  // namespace qm::model
