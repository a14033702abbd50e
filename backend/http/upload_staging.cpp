/*
 * Copies a request body chunk by chunk into a new temporary file, counting and hashing on the way,
 * and hands back its path, size and digest. Until the last step the file belongs to a guard object
 * that deletes it when anything throws. Its name carries the stamp of the process that made it;
 * the sweep reads that stamp back and deletes files whose process is gone. The naming and the
 * parsing must therefore change together.
 */
#include "http/upload_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/process.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> g_upload_limit{DEFAULT_UPLOAD_LIMIT};

// Closes and removes the temporary file unless it was handed to the caller.
class StagingFile {
 public:
  StagingFile(std::string_view suffix) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // The owner's stamp in the name lets a later start remove what a killed
    // backend left, and never a live one's upload.
    std::string pattern = (ec ? std::string("/tmp") : temp.string()) + "/" + std::string(UPLOAD_STAGE_PREFIX) +
                          process_stamp_tag(current_process_stamp()) + "-XXXXXXXX" + std::string(suffix);
    // mkostemps writes the chosen name over the X's, so it needs a writable, terminated buffer;
    // the suffix length (4 for ".pdf") tells it where they end.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // 0600, exclusive
    if (fd_ < 0) throw_os_error(errno, pattern);
    path_ = buf.data();
  }
  ~StagingFile() {
    close_fd();
    if (!kept_) ::unlink(path_.c_str());
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path_);
      }
      // A write may take only part: of 65536 bytes with 40000 written, 25536 go round again.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      // Forgotten even on failure, so the destructor does not close a number that may by then
      // belong to another file.
      fd_ = -1;
      throw_os_error(errno, path_);
    }
    fd_ = -1;
  }
  std::string keep() {
    // From here on the caller has to remove the file.
    kept_ = true;
    return path_;
  }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

std::int64_t upload_limit() { return g_upload_limit.load(); }
void set_upload_limit(std::int64_t bytes) { g_upload_limit.store(bytes); }

StagedUpload stream_body_to_staging(http::BodySource& body, std::string_view suffix, std::string_view label,
                                    std::optional<std::int64_t> limit_in) {
  // Read once, so a change of the global limit does not touch an upload under way.
  const std::int64_t limit = limit_in.value_or(upload_limit());
  Sha256 digest;
  std::int64_t size = 0;
  StagingFile file(suffix);
  while (auto chunk = body.next_chunk()) {
    if (chunk->empty()) continue;
    size += static_cast<std::int64_t>(chunk->size());
    // Tested before the write, so the file never outgrows the limit. With a limit of 10, chunks of
    // 6 and 4 pass, and one more byte gives 413.
    if (size > limit) {
      throw http::HttpError(413,
                            "Upload exceeds the " + http::size_limit_text(limit, "", "QUILLMERE_UPLOAD_LIMIT", "file"));
    }
    digest.update(*chunk);
    file.write(*chunk);
  }
  // Closed before the result is made, so that a late write error fails the upload.
  file.close();
  if (size == 0) {
    throw http::HttpError(400, "No " + std::string(label) +
                                   " data received \u2014 the file was empty or the upload was interrupted.");
  }
  StagedUpload out;
  out.size = size;
  out.digest = hex_lower(digest.finish());
  out.path = file.keep();
  return out;
}

std::optional<ProcessStamp> upload_stage_owner(std::string_view name) {
  if (!name.starts_with(UPLOAD_STAGE_PREFIX)) return std::nullopt;
  const std::string_view rest = name.substr(UPLOAD_STAGE_PREFIX.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The tag holds one dash itself, so it ends at the second: "12-34-abcdefgh.pdf" gives "12-34".
  const std::size_t end = rest.find('-', dash + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_process_stamp_tag(rest.substr(0, end), false);
}

std::size_t sweep_dead_upload_stages(const std::string& folder) noexcept {
  std::size_t removed = 0;
  try {
    std::error_code ec;
    const fs::path base = folder.empty() ? fs::temp_directory_path(ec) : fs::path(folder);
    if (ec) return 0;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::optional<ProcessStamp> owner = upload_stage_owner(name);
      // Names that do not parse have no owner and are left alone.
      if (!owner || process_stamp_alive(*owner)) continue;
      // Only our own regular files: never a link or another user's file.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

StagedUpload stream_upload_to_staging(http::Request& request, std::string_view suffix, std::string_view label,
                                      std::optional<std::int64_t> limit) {
  // A request without a body is handled as an empty one and ends in the 400 above.
  if (!request.body) request.body = std::make_shared<http::MemoryBody>(std::string());
  return stream_body_to_staging(*request.body, suffix, label, limit);
}

}  // namespace qm::app
