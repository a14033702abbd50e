// What killed exports and sampling runs of an earlier backend left in the
// folders they wrote into goes when the backend starts again, before anyone
// reruns them: a half-written library whose writer's lock is gone, and a
// killed run's empty claimed takes with their markers and part files. A
// complete take, and the claims of a run still at work, stay.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../http/http_backend_process.hpp"
#include "common/process.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(StartDebris, TheNextStartSweepsWhatKilledRunsLeftInTheirFolders) {
  const fs::path root = fs::temp_directory_path() / ("qm_start_debris_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path out = root / "out";
  const fs::path samples = out / "Samples";
  fs::create_directories(samples);
  fs::create_directories(root / "data");
  write_text(root / "data" / ".allowed_roots.json", "[\"" + fs::canonical(out).string() + "\"]");

  // This process's id with another start: an owner that is gone.
  const std::string dead = process_stamp_tag(ProcessStamp{::getpid(), 1});
  const std::string live = process_stamp_tag(current_process_stamp());
  const fs::path library_tmp = out / ".Set.x7l.tmp-0123456789ab";
  write_text(library_tmp, std::string(4096, 'x'));
  const fs::path writing_tmp = out / ".Other.x7l.tmp-0123456789ac";
  write_text(writing_tmp, "being written");
  const int held = ::open(writing_tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_text(samples / "A_60_127.wav", "");
  write_text(samples / ("." + std::string("A_60_127.wav.") + dead + ".claim"), "");
  write_text(samples / "A_60_127.wav.part", "half a take");
  write_text(samples / "B_62_127.wav", "RIFF a complete take");
  write_text(samples / ("." + std::string("B_62_127.wav.") + dead + ".claim"), "");
  write_text(samples / "C_64_127.wav", "");
  write_text(samples / ("." + std::string("C_64_127.wav.") + live + ".claim"), "");

  BackendProcess be({{"QM_INTERNAL_TOKEN", "start-debris-token"}, {"QUILLMERE_USER_DATA", (root / "data").string()}},
                    free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  for (int i = 0; i < 100 && (fs::exists(library_tmp) || fs::exists(samples / "A_60_127.wav")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(library_tmp));
  EXPECT_TRUE(fs::exists(writing_tmp));
  EXPECT_FALSE(fs::exists(samples / "A_60_127.wav"));
  EXPECT_FALSE(fs::exists(samples / ("." + std::string("A_60_127.wav.") + dead + ".claim")));
  EXPECT_FALSE(fs::exists(samples / "A_60_127.wav.part"));
  EXPECT_TRUE(fs::exists(samples / "B_62_127.wav"));
  EXPECT_FALSE(fs::exists(samples / ("." + std::string("B_62_127.wav.") + dead + ".claim")));
  EXPECT_TRUE(fs::exists(samples / "C_64_127.wav"));
  EXPECT_TRUE(fs::exists(samples / ("." + std::string("C_64_127.wav.") + live + ".claim")));
  ::close(held);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::sampling
