#pragma once
// The one entry of the Kontakt reader: reads the file once, refuses
// DRM-encrypted files, and hands the bytes to the first reader that
// understands them (v3 program, monolith, chunk-tree container), with a
// generic reader of raw zone records and sample names as the last resort.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

// Larger files are refused rather than read into memory whole.
inline constexpr std::uint64_t NKI_MAX_FILE_BYTES = std::uint64_t{8} << 30;
inline constexpr std::string_view NKI_DRM_ERROR = "This Kontakt file is DRM encrypted and cannot be opened directly.";

// The import result, or nullopt (with a log line) when nothing exists at
// the path, it cannot be read, or it is larger than 8 GiB.
std::optional<Json> read_nki(const std::string& nki_path, const Json& extract_dir = nullptr);
// Why the last read_nki of this thread that gave nothing refused its file,
// one sentence for the user naming the file by its last component ("huge.nki
// cannot be read: file is larger than 8 GiB"); empty after any other outcome.
std::string last_nki_read_refusal();
bool is_nki_encrypted(std::string_view data);
bool is_nki_monolith(std::string_view data);

}  // namespace qm::formats::kontakt
