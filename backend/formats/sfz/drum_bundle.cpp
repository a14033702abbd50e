#include "formats/sfz/drum_bundle.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/text.hpp"

namespace qm::formats::sfz {

namespace fs = std::filesystem;

namespace {

std::mutex g_rename_mutex;
RenameFunction g_rename;

// rename(2), replacing; the failure reads as the system's error text.
void system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(from.string()) +
                      " -> " + qm::quoted(to.string()));
  }
}

void replace_rename(const fs::path& from, const fs::path& to) {
  RenameFunction seam;
  {
    std::lock_guard lock(g_rename_mutex);
    seam = g_rename;
  }
  if (seam) {
    seam(from, to);
  } else {
    system_rename(from, to);
  }
}

// Flushes a folder's entries (and, for a staged bundle, every file in it) so
// a power loss after the swap cannot leave empty files under valid names.
void fsync_tree(const fs::path& root, bool recursive) {
  std::error_code ec;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

fs::path make_backup_root(const fs::path& output_dir) {
  std::string pattern = (output_dir / ".sfz-backup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int code = errno;
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " +
                      qm::quoted((output_dir / ".sfz-backup-XXXXXX").string()));
  }
  return pattern;  // mkdtemp makes it 0700
}

}  // namespace

void set_swap_rename(RenameFunction rename) {
  std::lock_guard lock(g_rename_mutex);
  g_rename = std::move(rename);
}

std::optional<fs::path> swap_directory_into_place(const fs::path& staging, const fs::path& final_dir,
                                                  const fs::path& output_dir) {
  std::optional<fs::path> backup_root;
  fs::path backup_path;
  std::error_code ec;
  if (fs::exists(final_dir, ec)) {
    backup_root = make_backup_root(output_dir);
    backup_path = *backup_root / "previous";
    replace_rename(final_dir, backup_path);
  }
  fsync_tree(staging, true);
  try {
    replace_rename(staging, final_dir);
  } catch (const std::exception& replace_error) {
    if (!backup_root) throw;
    const std::exception_ptr replacement = std::current_exception();
    try {
      replace_rename(backup_path, final_dir);
    } catch (const std::exception& restore_error) {
      const std::string exc = replace_error.what();
      const std::string restore = restore_error.what();
      throw SfzExportError("SFZ drum kit export failed to replace \"" + final_dir.string() + "\" (" + exc +
                               "), and the previous export could not be restored (" + restore + "). It is intact at \"" +
                               backup_path.string() + "\" \u2014 move it back manually.",
                           {"Replacement failed: " + exc, "Rollback failed: " + restore,
                            "Previous export preserved at: " + backup_path.string()},
                           {}, replacement);
    }
    fs::remove_all(*backup_root, ec);
    throw;
  }
  fsync_tree(output_dir, false);
  return backup_root;
}

}  // namespace qm::formats::sfz
