/*
 * Decides whether an export may take a path and whether a JSON sidecar describes a given SFZ file.
 * Both refusal functions share one existence test and one 409 answer, so a caller sees the same
 * error from either. The name cleaning that builds an export path is applied again in the
 * ownership test, which lets a sidecar be matched to a file whose name the cleaning changed.
 */
#include "app/http_file_conflict.hpp"

#include <filesystem>

#include "app/app_hooks.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

bool exists_or_link(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as taken.
  // A lookup that fails counts as nothing there.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

[[noreturn]] void raise_conflict(const std::string& path) {
  Json detail = Json::object();
  detail["code"] = "file_exists";
  detail["path"] = path;
  detail["message"] = fs::path(path).filename().string() + " already exists in the export folder.";
  throw http::HttpError(409, std::move(detail));
}

std::string file_stem(const std::string& name) {
  // The stem of a path's last component: its last extension removed.
  std::string base = fs::path(name).filename().string();
  std::size_t dot = base.rfind('.');
  // A leading dot starts no extension: "take.v2.sfz" gives "take.v2", while ".sfz" stays ".sfz".
  if (dot == std::string::npos || dot == 0) return base;
  return base.substr(0, dot);
}

}  // namespace

std::string refuse_existing_instrument_file(const std::string& output_dir, std::optional<std::string> project_name,
                                            const std::string& ext, bool overwrite) {
  std::string name = project_name && !project_name->empty() ? *project_name : std::string(DEFAULT_EXPORT_NAME);
  name = qm::strip(name);
  // A name made only of white space is empty after the trim, so the default is applied a second
  // time.
  if (name.empty()) name = std::string(DEFAULT_EXPORT_NAME);
  std::string path = (fs::path(output_dir) / safe_filename(name + ext)).string();
  if (!overwrite && exists_or_link(path)) raise_conflict(path);
  return path;
}

void file_exists_conflict(const std::string& out_path, bool overwrite) {
  if (!overwrite && exists_or_link(out_path)) raise_conflict(out_path);
}

bool sidecar_belongs_to_sfz(const std::string& sidecar_path, const std::string& sfz_path) {
  // Larger than any project document is read: it "belongs", so that its
  // reader refuses it with its reason.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(sidecar_path, ec);
  if (ec || !fs::is_regular_file(sidecar_path, ec) || size > static_cast<std::uintmax_t>(PROJECT_DOCUMENT_MAX_BYTES))
    return true;
  std::optional<Json> doc;
  try {
    // Its project name is all that is read of it.
    static const qm::KeepOnlyMembers name_only({"project_name"});
    doc = qm::parse_file_document(qm::read_file(sidecar_path), &name_only);
  } catch (const std::exception&) {
    return true;
  }
  if (!doc || !doc->is_object()) return true;
  const Json* raw = qm::find_key(*doc, "project_name");
  std::string name = qm::truthy(raw) ? qm::strip(qm::value_text(*raw)) : std::string();
  if (name.empty()) return true;
  std::string sfz_stem = qm::casefold(qm::strip(file_stem(sfz_path)));
  std::string cleaned = safe_filename(name + ".sfz");
  std::string from_filename = cleaned.substr(0, cleaned.rfind('.'));
  std::string from_stem = safe_stem(name);
  if (from_stem.empty()) from_stem = name;
  // With the project name "My Piano", the file "my piano.sfz" matches on the first candidate; the
  // other two cover names that the cleaning altered.
  for (const std::string& candidate : {name, from_filename, from_stem}) {
    if (!candidate.empty() && qm::casefold(candidate) == sfz_stem) return true;
  }
  return false;
}

}  // namespace qm::app
