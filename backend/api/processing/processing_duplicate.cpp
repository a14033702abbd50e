#include "api/processing/processing_duplicate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "app/storage/storage_paths.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "model/region_schema.hpp"

namespace qm::api {

namespace {

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The bytes go through a temporary renamed over the claimed name, so the copy
// is never seen half-written; mode and times follow once it is complete.
void copy_sample(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw_os_error(errno, source);
  atomic_write_with(fs::path(target),
                    [&](const fs::path& tmp) { fs::copy_file(source, tmp, fs::copy_options::overwrite_existing); });
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) throw_os_error(errno, target);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno, target);
}

}  // namespace

DuplicateRequest DuplicateRequest::from_json(const Json& payload) {
  DuplicateRequest r;
  r.sample_path = payload.at("sample_path").get<std::string>();
  const Json& op = payload.contains("operation") ? payload.at("operation") : Json();
  if (op.is_string()) r.operation = op.get<std::string>();
  return r;
}

std::string clean_operation_word(std::optional<std::string_view> operation) {
  std::string_view text = operation && !operation->empty() ? *operation : std::string_view("copy");
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    if (word_char(text[i])) {
      word.push_back(text[i++]);
      continue;
    }
    word.push_back('_');
    // Bytes of a non-ASCII character are outside the class too, so one run
    // of bytes is one run of characters.
    while (i < text.size() && !word_char(text[i])) ++i;
  }
  const auto first = word.find_first_not_of('_');
  if (first == std::string::npos) return "copy";
  const auto last = word.find_last_not_of('_');
  return word.substr(first, last - first + 1);
}

Json duplicate_sample_file(const DuplicateRequest& request) {
  const std::string source = app::safe_resolve_path(request.sample_path);
  if (!model::is_audio_sample_path(source)) throw http::HttpError(400, "Only audio files can be duplicated.");
  // A named pipe or a device under an audio name is no file to copy.
  app::require_openable_file(source);
  PathParts parts = split_sample_path(source);
  parts.folder = app::gated_folder_beside(source);
  // The operation is the request's text: the name made from it keeps the
  // room a file system gives a name.
  const std::string stem = app::cut_name_text(parts.stem + "_" + clean_operation_word(request.operation));
  std::string target;
  try {
    target = claim_asset_path(parts.folder, stem, parts.ext.empty() ? ".wav" : parts.ext);
    copy_sample(source, target);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (!target.empty()) fs::remove(target, ec);
    // A name too long for the disk, a file that cannot be read: the
    // request's, with the reason.
    if (http::HttpError answer = http::step_failure(e); answer.status() < 500) throw answer;
    throw;
  }
  return Json{{"status", "success"}, {"path", target}};
}

}  // namespace qm::api
