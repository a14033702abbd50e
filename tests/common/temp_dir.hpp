#pragma once
// A new folder of its own, under the system's temporary folder unless the
// test names another parent, removed with everything in it when the test is
// done. Its path is canonical, so it compares equal to what the code under
// test resolves.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <system_error>

#include "ended_runs.hpp"

namespace qm::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qm-files", const std::filesystem::path& parent = {}) {
    std::filesystem::path base = parent;
    if (base.empty()) {
      base = std::filesystem::temp_directory_path();
    } else {
      std::filesystem::create_directories(base);
    }
    // Named by this run, so that what a killed run left is taken away by
    // the next one.
    sweep_ended_runs(prefix + "-", base);
    std::string tmpl = (base / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    allow(path_);
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // A test that took the owner's rights away from a folder inside (to see a
    // write or a listing refused) leaves them to be given back here.
    // Links are not followed: nothing outside the folder is touched.
    for (std::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->symlink_status(kind).type() == std::filesystem::file_type::directory) allow(it->path());
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  static void allow(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }

  std::filesystem::path path_;
};

}  // namespace qm::test
