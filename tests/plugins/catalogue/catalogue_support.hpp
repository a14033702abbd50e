#pragma once
// A private sandbox for the catalogue tests: its own application-data,
// program and plug-in folders, scanner settings pointing into it, and
// copies of the real test bundles.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::test {

namespace fs = std::filesystem;

inline void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class CatalogueSandbox {
 public:
  CatalogueSandbox() {
    fs::create_directories(root_ / "appdata");
    fs::create_directories(root_ / "base");
    fs::create_directories(root_ / "plugins");
    settings_.platform = "linux";
    settings_.search_dirs_vst3 = {(root_ / "sys-vst3").string(), (root_ / "user-vst3").string()};
    settings_.search_dirs_vst2 = {(root_ / "sys-vst").string(), (root_ / "user-vst").string()};
    settings_.search_dirs_au = {};
    settings_.app_data_dir = root_ / "appdata";
    settings_.paths_config_file = root_ / "appdata" / plugins::PATHS_FILE_NAME;
    settings_.paths_defaults_file = root_ / "base" / plugins::PATHS_FILE_NAME;
    settings_.cache_file = root_ / "appdata" / plugins::CACHE_FILE_NAME;
    settings_.engine = (root_ / "no-engine").string();
    settings_.processors = 4;
  }
  CatalogueSandbox(const CatalogueSandbox&) = delete;
  CatalogueSandbox& operator=(const CatalogueSandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path plugins() const { return root_ / "plugins"; }
  plugins::ScannerSettings& settings() { return settings_; }

  // Points the user's search-path file at `folders`.
  void configure(const std::vector<fs::path>& folders) {
    std::string text = "[";
    for (std::size_t i = 0; i < folders.size(); ++i) text += (i ? ", \"" : "\"") + folders[i].string() + "\"";
    put_file(settings_.paths_config_file, text + "]");
  }

 private:
  TempDir scratch_{"qm_catalogue"};
  fs::path root_ = scratch_.path();
  plugins::ScannerSettings settings_;
};

// A copy of a real test bundle as `target` (a folder ending ".vst3"); the
// library inside is renamed to match the folder when `rename_library`.
inline void copy_bundle(const fs::path& bundle, const fs::path& target, bool rename_library = false) {
  fs::create_directories(target.parent_path());
  fs::copy(bundle, target, fs::copy_options::recursive);
  if (!rename_library) return;
  const fs::path arch = target / "Contents" / QM_TEST_BUNDLE_ARCH;
  for (const auto& entry : fs::directory_iterator(arch)) {
    fs::rename(entry.path(), arch / (target.stem().string() + ".so"));
  }
}

}  // namespace qm::test
