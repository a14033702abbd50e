/*
 * Redirects process-wide state while an object lives and puts it back afterwards: StorageEnv
 * handles one environment variable, StorageSandbox several of them plus the program folder and the
 * installed allowed roots. The sandbox makes its folders first, then points the variables and the
 * program folder at them, and installs the roots last. Use one sandbox at a time, since its end
 * leaves no roots installed rather than an earlier set.
 */
#pragma once
// A sandbox for the storage tests: its own home, application-data, program
// and temporary folders (HOME, QUILLMERE_USER_DATA, TMPDIR and the program
// folder point into it), and a fresh allowed-root set on its state file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/storage/allowed_roots.hpp"
#include "app/storage/storage_paths.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::test {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream closes on return, which flushes it, so callers can read the file straight away.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file and an empty one both come back as an empty string.
  out << in.rdbuf();
  return out.str();
}

// Sets a variable, or unsets it when given nullopt, until the end of the scope.
class StorageEnv {
 public:
  StorageEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned. `old_`
    // stays empty if the variable was unset, so the destructor unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~StorageEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the old value a second time, perhaps too early.
  StorageEnv(const StorageEnv&) = delete;
  StorageEnv& operator=(const StorageEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class StorageSandbox {
 public:
  StorageSandbox() {
    for (const char* sub : {"home", "appdata", "base", "tmp", "work"}) fs::create_directories(root_ / sub);
    home_env_ = std::make_unique<StorageEnv>("HOME", (root_ / "home").string());
    data_env_ = std::make_unique<StorageEnv>("QUILLMERE_USER_DATA", (root_ / "appdata").string());
    // Cleared so that a value from the developer's own shell cannot steer the tests.
    data_env2_ = std::make_unique<StorageEnv>("QM_USER_DATA", std::nullopt);
    tmp_env_ = std::make_unique<StorageEnv>("TMPDIR", (root_ / "tmp").string());
    docs_env_ = std::make_unique<StorageEnv>("QM_DOCUMENTS_ROOT", std::nullopt);
    previous_base_ = app::storage_base_dir();
    app::set_storage_base_dir((root_ / "base").string());
    reset_roots();
  }
  // The variables are restored in the body, before the members go, so none still names the scratch
  // folder when `scratch_` is destroyed.
  ~StorageSandbox() {
    app::install_allowed_roots(nullptr);
    app::set_storage_base_dir(previous_base_);
    home_env_.reset();
    data_env_.reset();
    data_env2_.reset();
    tmp_env_.reset();
    docs_env_.reset();
  }
  StorageSandbox(const StorageSandbox&) = delete;
  StorageSandbox& operator=(const StorageSandbox&) = delete;

  // A fresh, empty allowed-root set on the sandbox's state files.
  std::shared_ptr<app::AllowedRoots> reset_roots() {
    roots_ = std::make_shared<app::AllowedRoots>(roots_file(), legacy_roots_file());
    app::install_allowed_roots(roots_);
    return roots_;
  }
  // The reference is good until the next reset_roots, which replaces the object.
  app::AllowedRoots& roots() { return *roots_; }

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path appdata() const { return root_ / "appdata"; }
  fs::path base() const { return root_ / "base"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path work() const { return root_ / "work"; }
  std::string roots_file() const { return (appdata() / ".allowed_roots.json").string(); }
  std::string legacy_roots_file() const { return (base() / ".allowed_roots.json").string(); }

 private:
  // Must stay declared before `root_`, which is initialised from it.
  TempDir scratch_{"qm-storage"};
  fs::path root_ = scratch_.path();
  std::string previous_base_;
  // Held by pointer so that each can be made in the constructor body, after the folders exist.
  std::unique_ptr<StorageEnv> home_env_, data_env_, data_env2_, tmp_env_, docs_env_;
  std::shared_ptr<app::AllowedRoots> roots_;
};

}  // namespace qm::test
