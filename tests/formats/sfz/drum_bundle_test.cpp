// The staged folder swap over real folders, with the rename seam failing
// the replacement and the restore on demand, and the export error type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "formats/sfz/drum_bundle.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;

// Each test gets its own output folder holding a finished staging folder at .sfz-export-a/Kit,
// with Kit beside it as the target. The staged new.sfz and the earlier old-only.wav carry
// different names, so the files found afterwards tell which bundle ended up where.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time out of each other's
    // folders.
    out_ = fs::temp_directory_path() / ("qm_drum_swap_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_ / ".sfz-export-a" / "Kit");
    std::ofstream(out_ / ".sfz-export-a" / "Kit" / "new.sfz") << "new";
    staging_ = out_ / ".sfz-export-a" / "Kit";
    final_ = out_ / "Kit";
  }
  void TearDown() override {
    // The rename hook outlives a test, so it is reset here, where a failed ASSERT cannot skip it;
    // otherwise a throwing hook would reach the next test.
    set_swap_rename(nullptr);
    fs::remove_all(out_);
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 matches only at the start of the name, so it works as a prefix test.
      if (name.rfind(".sfz-backup-", 0) == 0) names.push_back(name);
    }
    return names;
  }
  void old_bundle() {
    fs::create_directories(final_);
    std::ofstream(final_ / "old-only.wav") << "old";
  }
  // Fails every rename whose source is `failing`.
  void fail_renames_from(std::set<fs::path> failing) {
    // The set is captured by value because the hook runs after this helper has returned.
    set_swap_rename([failing](const fs::path& from, const fs::path& to) {
      if (failing.count(from) != 0) throw qm::OSError("[Errno 18] Invalid cross-device link: " + from.string());
      fs::rename(from, to);
    });
  }

  fs::path out_, staging_, final_;
};

TEST_F(Swap, WithoutAnEarlierBundleNothingIsBackedUp) {
  EXPECT_FALSE(swap_directory_into_place(staging_, final_, out_).has_value());
  EXPECT_TRUE(fs::exists(final_ / "new.sfz"));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(backups().empty());
}

TEST_F(Swap, AnEarlierBundleOrFileIsReplacedWhole) {
  old_bundle();
  const auto backup = swap_directory_into_place(staging_, final_, out_);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->filename().string().rfind(".sfz-backup-", 0), 0u);
  // Masking with perms::all drops special bits such as setgid, which a parent folder may pass on,
  // leaving only rwx for the owner to compare.
  EXPECT_EQ(fs::status(*backup).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(*backup / "previous" / "old-only.wav"));
  EXPECT_TRUE(fs::exists(final_ / "new.sfz"));
  EXPECT_FALSE(fs::exists(final_ / "old-only.wav")) << "the old bundle is replaced, not merged";
  // A successful swap leaves the backup on disk and returns its path, so the caller removes it.
  fs::remove_all(*backup);

  // A plain file at the destination goes the same way; a second swap gets a
  // backup root of its own.
  fs::remove_all(final_);
  std::ofstream(final_) << "a file";
  // The first swap moved the staging folder away, so an empty one is made for the second.
  fs::create_directories(staging_);
  const auto second = swap_directory_into_place(staging_, final_, out_);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->filename(), backup->filename());
  EXPECT_TRUE(fs::is_regular_file(*second / "previous"));
  EXPECT_TRUE(fs::is_directory(final_));
}

TEST_F(Swap, FailedReplacementRestoresTheEarlierBundle) {
  old_bundle();
  // Only the move into place starts from the staging path; moving the old bundle aside and back
  // starts elsewhere and still works.
  fail_renames_from({staging_});
  try {
    swap_directory_into_place(staging_, final_, out_);
    ADD_FAILURE();
  } catch (const SfzExportError&) {
    ADD_FAILURE() << "the replacement's own error is expected";
  } catch (const qm::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid cross-device link"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(final_ / "old-only.wav"));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(fs::exists(staging_)) << "the staging folder is the caller's to remove";
}

TEST_F(Swap, FailedRestoreNamesWhereTheEarlierBundleIs) {
  old_bundle();
  fs::path backup_path;
  set_swap_rename([&](const fs::path& from, const fs::path& to) {
    // The move aside is known by its target name and succeeds, which also reveals the backup path.
    // Of the later moves, one from staging is the replacement and any other the restore, so each
    // fails with its own text.
    if (to.filename() == "previous") {
      backup_path = to;
      fs::rename(from, to);
      return;
    }
    throw qm::OSError(from == staging_ ? "replace broke" : "restore broke");
  });
  try {
    swap_directory_into_place(staging_, final_, out_);
    ADD_FAILURE();
  } catch (const SfzExportError& e) {
    EXPECT_EQ(std::string(e.what()), "SFZ drum kit export failed to replace \"" + final_.string() +
                                         "\" (replace broke), and the previous export could not be restored "
                                         "(restore broke). It is intact at \"" +
                                         backup_path.string() + "\" \u2014 move it back manually.");
    EXPECT_EQ(e.errors(),
              (std::vector<std::string>{"Replacement failed: replace broke", "Rollback failed: restore broke",
                                        "Previous export preserved at: " + backup_path.string()}));
    EXPECT_TRUE(e.warnings().empty());
    // Rethrowing a null exception_ptr is undefined, so this must stop the test. The cause is the
    // replacement's error, not the later restore's.
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      EXPECT_STREQ(cause.what(), "replace broke");
    }
  }
  EXPECT_TRUE(fs::exists(backup_path / "old-only.wav"));
  // The backup root must survive here, as it holds the only copy of the earlier bundle.
  EXPECT_EQ(backups().size(), 1u);
}

TEST(SfzExportErrorType, ListsAreCopiesAndTheCauseIsOptional) {
  std::vector<std::string> errors{"a"};
  const SfzExportError e("m", errors, {"w"});
  // Growing the caller's vector after construction would show in errors() if the exception only
  // referred to it.
  errors.push_back("b");
  EXPECT_EQ(e.errors(), std::vector<std::string>{"a"});
  EXPECT_FALSE(e.cause());
}

}  // namespace
}  // namespace qm::formats::sfz
