#pragma once
// A folder of its own for an export route run in process: `src` (an allowed
// root for the samples), a temporary folder the run's TMPDIR points at,
// the export's `out` and an X7L template in `lib`, all removed with the
// test; the allowed roots and TMPDIR are put back as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../formats/x7l/x7l_builder.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"

namespace qm::api {

class InProcessExportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (prefix() + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    for (const char* sub : {"src", "tmp", "lib"}) std::filesystem::create_directories(dir_ / sub);
    app::install_allowed_roots(
        std::make_shared<app::AllowedRoots>((dir_ / "roots.json").string(), (dir_ / "legacy.json").string()));
    app::register_session_root((dir_ / "src").string());
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    out_ = dir_ / "out";
    template_ = dir_ / "lib" / "Template.X7L";
    x7ltest::write_library(template_.string(), x7ltest::sample_library());
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    app::export_progress::finish();
    app::install_allowed_roots(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // The start of the folder's name, which tells whose it is.
  virtual std::string prefix() const = 0;

  std::filesystem::path dir_, out_, template_;
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace qm::api
