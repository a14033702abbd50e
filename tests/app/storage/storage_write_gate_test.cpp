// The write gate: which places a route may create something in, which may
// become allowed roots, and how a relative path is kept inside its base.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/storage/write_gate.hpp"
#include "common/paths.hpp"
#include "http/http_core.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::StorageEnv;
using qm::test::StorageSandbox;

TEST(WriteGate, RefusesSystemTreesKeyFoldersAndEveryPlaceNobodyListed) {
  StorageSandbox box;
  const std::string home = box.home().string();
  fs::create_directories(box.home() / ".gnupg");
  fs::create_directory_symlink(box.home() / ".gnupg", box.work() / "innocent");
  fs::create_directory_symlink("/usr/share", box.work() / "shared");
  struct Case {
    std::string path;
    bool write_refused;
    bool read_refused;
  } cases[] = {
      {"/", true, false},
      {"//", true, false},
      {"/usr/local/share/out", true, false},
      {"/bin/x", true, false},
      {"/sbin/x", true, false},
      {"/lib/x", true, false},
      {"/lib64/x", true, false},
      {"/libexec/x", true, false},
      {"/opt/x", true, false},
      {"/srv/x", true, false},
      {"/var/x", true, false},
      {"/var/lib/x", true, false},
      {"/var/tmp/x", false, false},
      {"/var/tmpx", true, false},
      {"/etc", true, true},
      {"/etc/ssl/x", true, true},
      {"/boot/x", true, true},
      {"/proc/self/x", true, true},
      {"/sys/x", true, true},
      {"/dev/shm/x", true, true},
      {"/run/x", true, true},
      // A drive, another user's home, a mount point or a top-level folder of
      // its own is read from, but written into only once the user picks it.
      {"/run/media/me/Drive/Out", true, false},
      {"/media/me/Drive", true, false},
      {"/mnt/x", true, false},
      {"/home/qm-gate-another-user/x", true, false},
      {"/lost+found/x", true, false},
      {"/qm-gate-unlisted/x", true, false},
      {"/etc/../tmp/x", false, false},
      {"/tmp/x", false, false},
      {"/library/x", true, false},
      {"/etcetera/x", true, false},
      {home + "/.ssh", true, true},
      {home + "/.ssh/x", true, true},
      {home + "/.gnupg/private-keys-v1.d", true, true},
      {(box.work() / "innocent" / "x").string(), true, true},
      {(box.work() / "shared" / "x").string(), true, false},
      {home + "/.sshx/x", false, false},
      {home + "/Music/out", false, false},
      {(box.work() / "out").string(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(place_refusal(c.path, PlaceUse::Write).has_value(), c.write_refused);
    EXPECT_EQ(place_refusal(c.path, PlaceUse::Read).has_value(), c.read_refused);
  }
}

TEST(WriteGate, WholeFoldersAreNeverWrittenIntoThoughWhatLiesBelowMayBe) {
  StorageSandbox box;
  const std::string home = box.home().string();
  const std::string data = box.appdata().string();
  const std::string temp = box.tmp().string();
  fs::create_directory_symlink("/", box.work() / "link_root");
  fs::create_directory_symlink(box.home(), box.work() / "link_home");
  fs::create_directories(box.home() / ".config");
  box.roots().register_root("/srv/qm-gate-library");
  box.roots().register_root("/mnt/qm-gate-library");
  box.roots().register_chosen_root("/mnt/qm-gate-drive");
  box.roots().register_chosen_root("/srv/qm-gate-chosen");
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/qm-gate-newdir", true},
      {"/home", true},
      {"/work", true},
      {"/tmp", true},
      {"/tmp/", true},
      {"/var/tmp", true},
      {"/tmp/qm-gate-out", false},
      {"/var/tmp/qm-gate-out", false},
      {temp, true},
      {temp + "/out", false},
      {home, true},
      {home + "/", true},
      {parent_folder(home), true},
      {home + "/Music", false},
      {home + "/.config", true},
      {home + "/.config/qm/out", true},
      {home + "/.configured/out", false},
      {data, true},
      {data + "/.allowed_roots.json", true},
      {data + "/autosave/x", true},
      {data + "/materialized-audio/SF2", true},
      // Without a documents folder the user's projects are kept in the data folder.
      {data + "/Projects/Set", false},
      {(box.work() / "link_root").string(), true},
      {(box.work() / "link_root" / "qm-gate-newdir").string(), true},
      {(box.work() / "link_root" / "etc" / "x").string(), true},
      {(box.work() / "link_home").string(), true},
      {(box.work() / "link_home" / "Music").string(), false},
      {"/proc/self/root", true},
      {"/proc/self/root/qm-gate-newdir", true},
      {"/proc/self/root" + home, true},
      {"/proc/self/root" + home + "/Music/out", false},
      {"/proc/self/fd/0/x", true},
      // A root is a folder to read from: it opens writing only when the user
      // picked it, and never inside a system tree.
      {"/srv/qm-gate-library/out", true},
      {"/srv/qm-gate-chosen/out", true},
      {"/srv/qm-gate-other", true},
      {"/mnt/qm-gate-library/out", true},
      {"/mnt/qm-gate-drive/out", false},
      {"/mnt/qm-gate-drive-2/out", true},
      {std::string("/tmp/qm-gate\0/etc", 17), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(place_refusal(c.path, PlaceUse::Write).has_value(), c.refused);
  }
  // The working folder's link leads where the working folder is.
  EXPECT_EQ(place_refusal("/proc/self/cwd/x", PlaceUse::Write),
            place_refusal(fs::current_path().string() + "/x", PlaceUse::Write));
  // Reading keeps its own rule: the settings folder and the data folder can
  // be imported from.
  EXPECT_FALSE(place_refusal(home + "/.config/qm", PlaceUse::Read));
  EXPECT_FALSE(place_refusal(data + "/materialized-audio", PlaceUse::Read));
}

TEST(WriteGate, TheAccountsHomeAndTheBackendsOwnFoldersPassInsideASystemTree) {
  StorageSandbox box;
  // HOME alone names no place of the user's: a home below /var that the
  // account does not name opens nothing there. Nothing here is created.
  StorageEnv home("HOME", "/var/lib/qm-gate-user");
  StorageEnv data("QUILLMERE_USER_DATA", "/opt/qm-gate-data");
  EXPECT_TRUE(place_refusal("/var/lib/qm-gate-user/Music/out", PlaceUse::Write));
  EXPECT_TRUE(place_refusal("/var/lib/qm-gate-user/.ssh/x", PlaceUse::Write));
  EXPECT_FALSE(place_refusal("/opt/qm-gate-data/Projects/Set", PlaceUse::Write));
  EXPECT_TRUE(place_refusal("/opt/qm-gate-data/autosave", PlaceUse::Write));
  EXPECT_TRUE(place_refusal("/var/lib/other/x", PlaceUse::Write));
  EXPECT_TRUE(place_refusal("/opt/other", PlaceUse::Write));
  // The account's home passes whatever HOME says (root's is /root, one
  // level deep), its key folders and the home as a whole do not.
  const std::string account = account_home_folder();
  if (!account.empty() && account != "/") {
    EXPECT_FALSE(place_refusal(account + "/Music/qm-gate-out", PlaceUse::Write));
    EXPECT_TRUE(place_refusal(account + "/.ssh/x", PlaceUse::Write));
    EXPECT_TRUE(place_refusal(account, PlaceUse::Write));
  }
  // A home at the top opens nothing.
  StorageEnv top("HOME", "/");
  EXPECT_TRUE(place_refusal("/etc/x", PlaceUse::Write));
}

// A HOME the account does not name counts when the folder is the user's
// own, outside the system trees: a home kept on another disk. A folder
// beside it, or a HOME the user does not own, opens nothing.
TEST(WriteGate, AHomeOfTheUsersOwnOutsideTheSystemTreesIsWrittenInto) {
  StorageSandbox box;
  // The homes lie in a place nobody listed, which the test makes its own:
  // a folder of /mnt where it may make one (it runs as root in CI), else
  // the build tree when that lies outside the temporary folders and the
  // account's home, where everything is written into.
  const std::string name = "qm-gate-homes-" + std::to_string(::getpid());
  fs::path base = fs::path("/mnt") / name;
  std::error_code made;
  fs::create_directories(base, made);
  if (made) {
    base = fs::path(QM_TEST_BUILD_DIR) / name;
    const std::string tree = fs::weakly_canonical(QM_TEST_BUILD_DIR).string();
    std::vector<fs::path> open_places = {"/tmp", "/var/tmp", fs::temp_directory_path()};
    if (const std::string account = account_home_folder(); !account.empty()) open_places.emplace_back(account);
    for (const fs::path& place : open_places) {
      if (is_within(tree, fs::weakly_canonical(place).string()))
        GTEST_SKIP() << "cannot make " << (fs::path("/mnt") / name) << " (" << made.message()
                     << "), and the build tree lies in " << place << ", where everything is written into";
    }
  }
  fs::create_directories(base / "home");
  fs::create_directories(base / "beside");
  struct Cleanup {
    fs::path at;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(at, ec);
    }
  } cleanup{base};
  {
    StorageEnv home("HOME", (base / "home").string());
    EXPECT_FALSE(place_refusal((base / "home" / "Music" / "out").string(), PlaceUse::Write));
    EXPECT_TRUE(place_refusal((base / "home").string(), PlaceUse::Write)) << "the home as a whole";
    EXPECT_TRUE(place_refusal((base / "home" / ".ssh" / "x").string(), PlaceUse::Write));
    EXPECT_TRUE(place_refusal((base / "beside" / "out").string(), PlaceUse::Write));
  }
  if (::getuid() == 0) {
    // Owned by another user: named by HOME alone.
    ASSERT_EQ(::chown((base / "home").c_str(), 12345, 12345), 0);
    StorageEnv home("HOME", (base / "home").string());
    EXPECT_TRUE(place_refusal((base / "home" / "Music" / "out").string(), PlaceUse::Write));
  }
  // A HOME inside a system tree opens nothing there, owned or not.
  StorageEnv system_home("HOME", "/var/lib");
  EXPECT_TRUE(place_refusal("/var/lib/qm-gate-x/out", PlaceUse::Write));
}

TEST(WriteGate, ARelativePathStaysInsideItsBase) {
  StorageSandbox box;
  const std::string base = box.work().string();
  EXPECT_EQ(gated_write_path("out/Set", base), base + "/out/Set");
  EXPECT_EQ(gated_write_path("a/../out", base), base + "/out");
  EXPECT_EQ(gated_write_path("  ", base), "");
  EXPECT_EQ(gated_write_path((box.work() / "abs").string(), "/elsewhere"), (box.work() / "abs").string());
  // Without a base a relative path would land in the working folder.
  for (const char* relative : {"out", "../../../../etc/passwd", "."}) {
    SCOPED_TRACE(relative);
    try {
      (void)gated_write_path(relative);
      ADD_FAILURE() << "accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }
  try {
    (void)gated_write_path(std::string("/etc\0/var/tmp/x", 15));
    ADD_FAILURE() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(e.detail().get<std::string>().find("NUL"), std::string::npos);
  }
  EXPECT_EQ(gated_write_path("~/out", base), box.home().string() + "/out");
  for (const char* leaving : {"..", "../x", "a/../../x", "../../../../etc/x"}) {
    SCOPED_TRACE(leaving);
    try {
      (void)gated_write_path(leaving, base);
      ADD_FAILURE() << "accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_NE(e.detail().get<std::string>().find("may not lead out of it"), std::string::npos);
    }
  }
  try {
    (void)gated_write_path("/usr/x", base);
    ADD_FAILURE() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.detail().get<std::string>(),
              "Refusing to write into /usr/x: folders inside /usr hold system or key files and are never used as "
              "sample or output folders.");
  }
}

}  // namespace
}  // namespace qm::app
