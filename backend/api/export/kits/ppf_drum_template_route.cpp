// POST /api/export/ppf-drum-template: a pack that holds a drum kit, checked
// and stored whole as the user's drum template. The new template first
// exists in full, on disk, beside the old one and then replaces it in one
// rename, so a drum-kit export reads either pack, never a part of one.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "api/export/frame/export_sources.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/documents.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;

bool names_a_pack(const fs::path& path) {
  std::error_code ec;
  return qm::to_lower(path.filename().string()).ends_with(".ppf") && fs::is_regular_file(path, ec);
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Copies `source` into an exclusive temporary beside `target`, syncs it and
// renames it over `target`; the temporary never outlives the call.
void replace_with_copy(const fs::path& source, const fs::path& target) {
  const fs::path part = target.parent_path() / (target.filename().string() + "." + qm::random_name_part() + ".part");
  int fd = qm::create_exclusive(part, 0644);
  try {
    qm::copy_file_to_fd(source, fd, part);
    if (::fsync(fd) != 0) qm::throw_os_error(errno, part);
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) qm::throw_os_error(errno, part);
    fs::rename(part, target);
  } catch (...) {
    close_quietly(fd);
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  std::error_code ec;
  if (!fs::remove(part, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot remove the temporary template", part, ec);
  }
}

}  // namespace

Json install_ppf_drum_template(const Json& payload) {
  // An empty path is the working folder itself, which is no pack.
  const std::string sent = text_or_empty(model::entry(payload, "path"));
  const fs::path source = sent.empty() ? fs::current_path() : fs::absolute(sent);
  if (!names_a_pack(source)) throw http::HttpError(400, "Choose a Genos .ppf file.");
  const std::optional<fs::path> real = pack_inside_allowed_roots(source.string());
  if (!real) throw app::outside_allowed_roots();

  ppf::DrumTemplate kit;
  try {
    kit = ppf::drum_template_from(*real);
  } catch (const ppf::PpfExportError& error) {
    throw http::HttpError(422, error.what());
  } catch (const ppf::PpfError& error) {
    throw http::HttpError(422, source.filename().string() + " is not a readable Genos PPF: " + error.what());
  }

  const fs::path target = app::user_drum_template_path();
  fs::create_directories(target.parent_path());
  replace_with_copy(*real, target);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = target.string();
  reply["donor"] = kit.name;
  return reply;
}

}  // namespace qm::api
