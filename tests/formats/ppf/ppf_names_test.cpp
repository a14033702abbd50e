// Voice and wave names, the per-folder wave-name registry and atomic WAV
// writing, also from several threads and from a process killed mid-write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/ppf/ppf_names.hpp"
#include "tests/common/spawn_self.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
namespace fs = std::filesystem;

namespace {

std::size_t count_parts(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().find(".part") != std::string::npos;
  return n;
}

}  // namespace

TEST(PpfNames, DisplayAndSafeTitles) {
  ppf::PpfEntry blank;
  blank.title = "   ";
  EXPECT_EQ(ppf::voice_display_name(blank, std::string(" Piano ")), "Piano");
  EXPECT_EQ(ppf::voice_display_name(ppf::PpfEntry{}, std::nullopt), "");
  ppf::PpfEntry titled;
  titled.title = " Grand ";
  EXPECT_EQ(ppf::voice_display_name(titled, std::string("Piano")), "Grand");

  ppf::PpfPack pack;
  pack.title = "Night Keys";
  const std::vector<std::pair<std::optional<std::string>, std::string>> voices = {
      {"Pad / Strings", "Pad _ Strings"},
      {"***", "_"},
      {"   ", "PPF Voice"},
      {"", "Night Keys"},
      {std::nullopt, "Night Keys"},
      {"Cl\u00e9 \u6771\u4eac-1_x", "Cl\u00e9 \u6771\u4eac-1_x"},
      {"Tab\there", "Tab_here"},
      {"e\u0301t\u00e9", "e_t\u00e9"},
      {"  Lead  ", "Lead"},
  };
  for (const auto& [name, safe] : voices)
    EXPECT_EQ(ppf::_safe_voice_title(name, pack), safe) << name.value_or("(none)");
  EXPECT_EQ(ppf::_safe_voice_title(std::nullopt, ppf::PpfPack{}), "PPF Voice");

  std::set<std::string> claimed;
  EXPECT_EQ(ppf::_claim_title("Piano", claimed), "Piano");
  EXPECT_EQ(ppf::_claim_title("Piano", claimed), "Piano 2");
  EXPECT_EQ(ppf::_claim_title("Piano", claimed), "Piano 3");
  std::set<std::string> other = {"Piano", "Piano 2"};
  EXPECT_EQ(ppf::_claim_title("Piano", other), "Piano 3");

  EXPECT_EQ(ppf::_safe_wave_title(std::string("Kick #1 (hard)")), "Kick #1 _hard_");
  EXPECT_EQ(ppf::_safe_wave_title(std::nullopt), "");
  const std::string long_title(150, 'w');
  EXPECT_EQ(ppf::_safe_wave_title(long_title), std::string(100, 'w'));
  EXPECT_EQ(ppf::_safe_wave_title(std::string(99, 'a') + "  b"), std::string(99, 'a') + " ");
  EXPECT_EQ(ppf::fit_stem("\u6771\u4eac", 4), "\u6771");  // cut at a character boundary
}

TEST(PpfNames, FileNamesPerFolderForTheLifeOfTheProcess) {
  sc::ScratchDir dir("ppf-names");
  ppf::_WaveNames names(dir.path());
  auto [snare, had] = names.file_for("k1", std::string("Snare"), "Kit_001");
  EXPECT_EQ(snare, dir / "Snare.wav");
  EXPECT_FALSE(had);
  EXPECT_FALSE(names.file_for("k1", std::string("ignored"), "x").second);  // named, but no file yet
  sc::spit(snare, "x");
  EXPECT_EQ(names.file_for("k1", std::string("ignored"), "x"), std::make_pair(snare, true));
  EXPECT_EQ(names.file_for("k2", std::string("Snare"), "x").first, dir / "Snare 2.wav");
  // Fallbacks: none, empty or blank titles; other removed characters are no blank.
  EXPECT_EQ(names.file_for("k3", std::nullopt, "Kit_003").first, dir / "Kit_003.wav");
  EXPECT_EQ(names.file_for("k4", std::string("   "), "Kit_004").first, dir / "Kit_004.wav");
  EXPECT_EQ(names.file_for("k5", std::string("***"), "Kit_005").first, dir / "_.wav");

  // A file from an earlier run that the registry never saw.
  sc::ScratchDir other("ppf-names-old");
  sc::spit(other / "Snare.wav", "old");
  ppf::_WaveNames fresh(other.path());
  EXPECT_EQ(fresh.file_for("k1", std::string("Snare"), "x").first, other / "Snare 2.wav");

  // Two spellings of one folder share their names; paths keep each spelling.
  fs::create_symlink(dir.path(), other / "link");
  ppf::_WaveNames through_link(other / "link");
  EXPECT_EQ(through_link.file_for("k2", std::nullopt, "y").first, other / "link" / "Snare 2.wav");
  EXPECT_EQ(through_link.file_for("k9", std::string("Snare"), "y").first, other / "link" / "Snare 3.wav");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path().parent_path());
  ppf::_WaveNames relative(dir.path().filename());
  EXPECT_EQ(relative.file_for("k9", std::nullopt, "z").first, dir.path().filename() / "Snare 3.wav");
  fs::current_path(cwd);

  // Titles that would make names past 255 bytes are cut to fit.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\u6f22";
  const auto long_name = names.file_for("cjk", cjk, "x").first;
  EXPECT_LE(long_name.filename().string().size() + 22, 255u);
  const std::vector<std::int16_t> pcm = {1, 2, 3};
  ppf::_write_wav_atomic(long_name, pcm, 1, 8000);
  EXPECT_TRUE(fs::exists(long_name));
}

// Synced or not, a file is published whole, once, and never rewritten.
TEST(PpfNames, AtomicWavWritesOnceAcrossThreads) {
  for (const auto sync : {ppf::WavSync::FileAndFolder, ppf::WavSync::File, ppf::WavSync::None}) {
    SCOPED_TRACE(static_cast<int>(sync));
    sc::ScratchDir dir("ppf-wav");
    const auto path = dir / "Kick.wav";
    std::vector<std::int16_t> pcm(2 * 44100);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(i % 2 ? -int(i % 3000) : int(i % 5000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { ppf::_write_wav_atomic(path, pcm, 2, 44100, sync); });
    for (auto& t : threads) t.join();
    const std::string info = sc::sh("sndfile-info " + sc::q(path));
    EXPECT_NE(info.find("Channels    : 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : 44100"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate : 44100"), std::string::npos) << info;
    EXPECT_EQ(count_parts(dir.path()), 0u);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ppf::_write_wav_atomic(path, std::vector<std::int16_t>{9}, 1, 8000, sync);  // an existing file is never rewritten
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_size, after.st_size);
    // A failing write leaves neither the file nor its temporary.
    EXPECT_THROW(ppf::_write_wav_atomic(dir / "bad.wav", pcm, 2, 0, sync), qm::Error);
    EXPECT_FALSE(fs::exists(dir / "bad.wav"));
    EXPECT_EQ(count_parts(dir.path()), 0u);
  }
}

constexpr const char* KILLED_WRITER_PATH = "QM_TEST_PPF_KILLED_WRITER_PATH";
constexpr const char* KILLED_WRITER_SYNC = "QM_TEST_PPF_KILLED_WRITER_SYNC";

// This program started again as the writer that is killed, before any test
// or thread of its own: a fork of the test itself could wait for ever on an
// allocator lock another of its threads held at the fork.
[[maybe_unused]] const bool g_killed_writer = [] {
  const char* path = std::getenv(KILLED_WRITER_PATH);
  const char* sync = std::getenv(KILLED_WRITER_SYNC);
  if (path == nullptr || sync == nullptr) return false;
  std::vector<std::int16_t> pcm(std::size_t{100} << 20, 7);  // 200 MiB of samples
  ppf::_write_wav_atomic(path, pcm, 2, 44100, static_cast<ppf::WavSync>(std::atoi(sync)));
  ::_exit(0);
}();

// Also unsynced: the rename, not the sync, keeps the final name whole.
TEST(PpfNames, AKilledWriterLeavesNoFileUnderTheFinalName) {
  for (const auto sync : {ppf::WavSync::FileAndFolder, ppf::WavSync::None}) {
    SCOPED_TRACE(static_cast<int>(sync));
    sc::ScratchDir dir("ppf-kill");
    const auto path = dir / "Long.wav";
    const pid_t child = qm::test::spawn_self(
        {{KILLED_WRITER_PATH, path.string()}, {KILLED_WRITER_SYNC, std::to_string(static_cast<int>(sync))}});
    // Kill it once its temporary has appeared and is being filled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        std::error_code ec;
        if (e.path().string().find(".part.wav") != std::string::npos && fs::file_size(e.path(), ec) > (1u << 20))
          writing = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(writing);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(path));
  }
}
