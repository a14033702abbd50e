#pragma once
// Staging of an uploaded instrument file: the streamed body goes to an
// owner-only temporary file while its size is held to the upload limit and
// its SHA-256 is computed in the same pass.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_core.hpp"
#include "common/process.hpp"

namespace qm::app {

inline constexpr std::int64_t DEFAULT_UPLOAD_LIMIT = 1073741824;

// The largest body staging accepts (QUILLMERE_UPLOAD_LIMIT, set once at start).
std::int64_t upload_limit();
void set_upload_limit(std::int64_t bytes);

// Staged bodies are named "<prefix><pid>-<start ticks>-XXXXXXXX<suffix>"
// in the temporary folder: the owner's stamp, then a unique part.
inline constexpr std::string_view UPLOAD_STAGE_PREFIX = "qm-upload-";

// The owner's stamp of a staged body's file name, or nullopt for a name of
// another form.
std::optional<ProcessStamp> upload_stage_owner(std::string_view name);
// Removes, directly inside `folder` (the temporary folder when empty), the
// staged bodies whose owner no longer runs: a backend killed mid-upload
// leaves its staged file. Regular files of this user only. Returns how many
// went; never fails.
std::size_t sweep_dead_upload_stages(const std::string& folder = "") noexcept;

struct StagedUpload {
  std::string path;  // absolute name of the temporary file; the caller owns it
  std::int64_t size = 0;
  std::string digest;  // SHA-256, 64 lower-case hex digits
};

// Reads the body chunk by chunk into a new temporary file ending in `suffix`.
// HttpError 413 past the limit (a body of exactly the limit passes), 400 for
// an empty body; any other failure (client gone, write error) propagates. On
// every failure the temporary file is removed.
StagedUpload stream_upload_to_staging(http::Request& request, std::string_view suffix, std::string_view label,
                                      std::optional<std::int64_t> limit = std::nullopt);
// The same over any body source.
StagedUpload stream_body_to_staging(http::BodySource& body, std::string_view suffix, std::string_view label,
                                    std::optional<std::int64_t> limit = std::nullopt);

}  // namespace qm::app
