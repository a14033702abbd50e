#pragma once
// Import by path: the front-end names a bank (SoundFont 2, GIG) on disk, the route extracts its
// samples into the private folder chosen by the bank's content and answers
// the regions, layers and instruments to load.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

// The names an instrument upload goes by, from its X-Filename header
// (`default_name` when absent): the whole percent-decoded text, its final
// "/" component (`default_name` when that is empty), and that component
// without its last extension with every character other than letters and
// digits of any script, "_", white space, "-" and "." made "_", trimmed
// (`default_stem` when nothing is left). The stem is safe as a file name.
struct UploadName {
  std::string decoded;
  std::string file;
  std::string stem;
};
UploadName upload_name(const std::optional<std::string>& header, std::string_view default_name,
                       std::string_view default_stem);

// The folders one import by path may allow as persisted roots: existing
// folders only (the storage rules refuse and log the too-broad and sensitive
// ones), held until the request succeeds (PendingRootScope). A file named by
// a relative path is refused (400): it would be looked for in the backend's
// working folder, which the user never chose.
class RequestRoots {
 public:
  explicit RequestRoots(std::string_view source_path);
  void folder(const std::string& path) const;
  // The same refusals, for this session only (a folder named by the
  // contents of the opened file).
  void session_folder(const std::string& path) const;
  // A folder the request names only to look for samples in: kept only
  // where the write gate admits it (app::PlaceOrigin::Searched).
  void searched_folder(const std::string& path) const;
  // The folder that holds the source file (the parent of its absolute form).
  void source_folder(const std::string& source_path) const;

 private:
  // The absolute form of an existing folder that may be allowed.
  std::optional<std::string> registrable(const std::string& path) const;
};

// Removes a staged upload on every way out unless it was released (moved
// elsewhere, say) by clearing `path`.
struct StagedFile {
  std::string path;
  void remove();
  ~StagedFile() { remove(); }
};

// POST /api/sf2/load with a validated SF2LoadPayload. HttpError 404 for a
// path to nothing, 500 for a file that cannot be identified or parsed, 422
// for a bank without a playable region.
Json load_sf2_endpoint(const Json& payload);
// The same as the route answers it: the reply record's text, written with
// each region record once however many instruments' layers hold it.
http::Response load_sf2_answer(const Json& payload);

// POST /api/gig/load with a validated GigLoadPayload: the same road, with
// the GIG reader, its texts and its reply keys ("format", "gig_path").
Json load_gig_endpoint(const Json& payload);

// POST /api/sf2/load-upload and /api/gig/load-upload: the bank as the raw
// request body (named by X-Filename), staged, read into the private folder
// of its digest, and the staged file removed on every way out.
Json load_sf2_upload_endpoint(http::Request& request);
Json load_gig_upload_endpoint(http::Request& request);

// Binds the import routes' handlers by name.
void install_import_routes();

}  // namespace qm::api
