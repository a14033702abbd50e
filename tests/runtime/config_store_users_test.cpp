// The users of a store that backends empty: a purge runs only when nobody
// else uses the store. Another user is stood in for by a second open of the
// lock file: the kernel keeps a flock per open file, so to the lock it is
// exactly another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime_config.hpp"
#include "runtime/store_users.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;
using qm::test::write_text;

const std::string IDENTITY = std::string(64, 'a') + "-m1";

// An open of the lock file that is not this process's own use.
class OtherUser {
 public:
  OtherUser(const fs::path& lock_file, int operation)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << lock_file;
    if (operation != 0) {
      EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0) << lock_file;
    }
  }
  ~OtherUser() { ::close(fd_); }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  // Whether this open could take the lock exclusively now (and lets it go).
  bool could_take_it_alone() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(fd_, LOCK_SH | LOCK_NB);
    return true;
  }
  void release() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

class StoreUsers : public ::testing::Test {
 protected:
  TempDir dir;
  EnvMap env{{"QUILLMERE_USER_DATA", dir.path().string()}};
  fs::path store() const { return dir / "materialized-audio"; }
  fs::path lock() const { return materialized_audio_lock_file(env); }
  void seed() { write_text(store() / "PPF" / "pack" / "take.wav", "x"); }
  std::optional<std::int64_t> purge() {
    return empty_store_if_unused(lock(), [&] { return purge_materialized_audio("PPF", env); });
  }
};

TEST_F(StoreUsers, ThePurgeRunsOnlyWhenNobodyElseUsesTheStore) {
  EXPECT_EQ(lock(), store() / ".users.lock");
  // No store at all: nothing to purge, and nothing made.
  EXPECT_EQ(purge(), 0);
  EXPECT_FALSE(fs::exists(store()));

  struct Case {
    const char* what;
    int other;  // the other user's lock, 0 for none
    std::optional<std::int64_t> purged;
  };
  const Case cases[] = {
      {"nobody uses it", 0, 1},
      {"another user", LOCK_SH, std::nullopt},
      {"another purge under way", LOCK_EX, std::nullopt},
  };
  for (const Case& c : cases) {
    seed();
    OtherUser other(lock(), c.other);
    EXPECT_EQ(purge(), c.purged) << c.what;
    EXPECT_EQ(fs::exists(store() / "PPF" / "pack" / "take.wav"), !c.purged) << c.what;
    EXPECT_TRUE(fs::exists(lock())) << c.what << ": the lock file outlives every purge";
  }
}

// This process's own use does not stop its purge, and survives it: a purge
// refused because of another user gives nothing of its own use away either.
TEST_F(StoreUsers, ThisProcesssOwnUseOutlivesItsPurges) {
  const fs::path pack = get_materialized_audio_dir("PPF", IDENTITY, env);
  write_text(fs::path(pack) / "take.wav", "x");
  OtherUser probe(lock(), 0);
  EXPECT_FALSE(probe.could_take_it_alone()) << "the folder's creation made this process a user";

  EXPECT_EQ(purge(), 1);
  EXPECT_FALSE(fs::exists(pack));
  EXPECT_FALSE(probe.could_take_it_alone()) << "still a user after its own purge";

  get_materialized_audio_dir("PPF", IDENTITY, env);
  {
    OtherUser other(lock(), LOCK_SH);
    EXPECT_EQ(purge(), std::nullopt);
    EXPECT_TRUE(fs::exists(pack));
  }
  EXPECT_FALSE(probe.could_take_it_alone()) << "still a user after a refused purge";
}

// A process that starts using the store while another purges it waits for
// the purge, so the purge never takes the new folder with it.
TEST_F(StoreUsers, ANewUserWaitsForAPurgeUnderWay) {
  fs::create_directories(store());
  OtherUser purging(lock(), LOCK_EX);
  std::atomic<bool> made{false};
  std::thread user([&] {
    get_materialized_audio_dir("PPF", IDENTITY, env);
    made = true;
  });
  // However slow the machine, the folder cannot come while the purge holds
  // the lock; a short look is enough to catch a user that does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(made.load());
  EXPECT_FALSE(fs::exists(store() / "PPF"));
  purging.release();
  user.join();
  EXPECT_TRUE(made.load());
  EXPECT_TRUE(fs::is_directory(store() / "PPF" / IDENTITY));
}

// A data folder removed under a running process and made again has a new
// lock file: the process's next use holds that one.
TEST_F(StoreUsers, AStoreMadeAgainIsHeldAgain) {
  get_materialized_audio_dir("PPF", IDENTITY, env);
  fs::remove_all(store());
  get_materialized_audio_dir("PPF", IDENTITY, env);
  OtherUser probe(lock(), 0);
  EXPECT_FALSE(probe.could_take_it_alone());
  seed();
  EXPECT_EQ(purge(), 2) << "this process alone uses the new store";
}

}  // namespace
}  // namespace qm::runtime
