#include "api/export/sampler_formats/sf2_bank_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

// Closes descriptors of removed files on a thread of its own: the last
// close of a removed file gives back its pages, which for the bank and the
// staged copies (hundreds of megabytes, not yet written back) took longer
// than sending the bank. The thread owns nothing but the descriptors.
void close_in_background(const std::vector<int>& fds) noexcept {
  if (fds.empty()) return;
  try {
    std::thread([fds] {
      for (const int fd : fds) ::close(fd);
    }).detach();
  } catch (...) {
    for (const int fd : fds) ::close(fd);
  }
}

// Removes every entry of `folder`, a few at a time; links are removed,
// never followed. Each regular file is held open while it goes, so its
// pages are given back by close_in_background, not by the removal. Never
// fails: the folder's own removal reports what is left.
void remove_entries(const fs::path& folder) noexcept {
  std::vector<int> held;
  try {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Room for every descriptor before any is opened: the removers never
    // allocate while they hold one.
    held.reserve(entries.size());
    std::mutex held_mutex;
    std::atomic<std::size_t> next{0};
    // Each remover opens a regular file just before it removes it.
    const auto remove_some = [&]() noexcept {
      for (std::size_t k; (k = next++) < entries.size();) {
        std::error_code type_ec;
        if (entries[k].symlink_status(type_ec).type() == fs::file_type::regular) {
          const int fd = ::open(entries[k].path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            std::lock_guard lock(held_mutex);
            held.push_back(fd);
          }
        }
        std::error_code ignored;
        fs::remove_all(entries[k].path(), ignored);
      }
    };
    std::vector<std::thread> helpers;
    try {
      for (std::size_t t = 1; t < std::min<std::size_t>(entries.size(), 8); ++t) helpers.emplace_back(remove_some);
    } catch (...) {
      // Fewer helpers: the rest is removed on this thread.
    }
    remove_some();
    for (auto& t : helpers) t.join();
  } catch (const std::bad_alloc&) {
    // The folder's own removal takes what is left.
  }
  close_in_background(held);
}

}  // namespace

OpenBank::~OpenBank() {
  if (fd >= 0) close_in_background({fd});
}

std::shared_ptr<OpenBank> open_bank(const fs::path& path) {
  auto bank = std::make_shared<OpenBank>();
  bank->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (bank->fd < 0) qm::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(bank->fd, &st) != 0) qm::throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw http::HttpError(500, "Failed to create SF2 file.");
  bank->size = static_cast<std::uint64_t>(st.st_size);
  return bank;
}

void send_bank(const OpenBank& bank, http::StreamWriter& out) { out.write_file(bank.fd, 0, bank.size); }

BuildFolderRemoval::BuildFolderRemoval(std::unique_ptr<app::ExportBuildFolder> build) : build_(std::move(build)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    run();
  }
}

void BuildFolderRemoval::finish() {
  wait();
  if (reported_) return;
  reported_ = true;
  // A build folder left behind is worth a line; its removal is not.
  if (cleaned_) qm::log_raw_detail("[EXPORT SF2] tempDirCleaned=true");
  else qm::log_raw("[EXPORT SF2] tempDirCleaned=false");
}

void BuildFolderRemoval::run() noexcept {
  remove_entries(build_->path());
  cleaned_ = build_->remove();
}

}  // namespace qm::api
