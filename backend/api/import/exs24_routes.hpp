#pragma once
// EXS24 instruments by path (POST /api/exs24/load), by upload (POST
// /api/exs24/load-upload) and through the project loader's ".exs" branch:
// one import step that allows the instrument's folder and the search roots,
// runs the EXS24 reader where the samples lie, allows the folders of the
// samples it found and answers the reader's record unchanged.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

// The validated EXS24LoadPayload, read once.
struct EXS24LoadRequest {
  std::string exs_path;                                  // as sent, never trimmed
  std::optional<std::vector<std::string>> search_roots;  // absolute, or relative to the instrument's folder
  std::optional<std::string> map_mode;                   // the user's choice, handed to the reader as is
  static EXS24LoadRequest from_json(const Json& payload);
};

// The shared import step. HttpError 404 or 422 from the reader's preparation
// error (by its code, with its message), 500 "Failed to parse EXS24 file:
// <error>" for any other failure of the reader, 422 for an instrument
// without a playable zone; else the reader's record.
Json load_exs24(const std::string& exs_path, const std::optional<std::vector<std::string>>& search_roots,
                const std::optional<std::string>& map_mode);

// The most search folders one load by path takes.
inline constexpr std::size_t MAX_EXS24_SEARCH_ROOTS = 256;

// 404 "EXS24 file not found: <path>" when nothing is at the path; the
// preparation's refusal of the file (404 or 422, as the import step) before
// any search folder is looked at; 422 for more than MAX_EXS24_SEARCH_ROOTS
// search folders; else the import step.
Json load_exs24_endpoint(const EXS24LoadRequest& request);

// The instrument as the raw request body: staged, kept in the private folder
// of its digest as "<safe stem>.exs" and imported with that folder as the
// only search root. The staged file never outlives the request.
Json load_exs24_upload_endpoint(http::Request& request);

// Binds both routes and the project loader's EXS24 branch.
void install_exs24_routes();

}  // namespace qm::api
