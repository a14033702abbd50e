// Sets of files published together: a publisher killed at any point leaves,
// once the next sweep has run, either the folder as it was or the whole new
// set; a failure part-way puts back what was published.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/staged_set.hpp"
#include "../spawn_self.hpp"
#include "../temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything a publication may change: each entry of the folder (a link as
// "-> target"), the link's target and the replaced file's mode.
struct Layout {
  fs::path folder, elsewhere;

  explicit Layout(const fs::path& root) : folder(root / "out"), elsewhere(root / "elsewhere") {
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    put(folder / "keep.txt", "not ours");
    put(folder / "b.wav", "old b");
    ::chmod((folder / "b.wav").c_str(), 0600);
    put(elsewhere / "linked.bin", "old link");
    fs::create_symlink("../elsewhere/linked.bin", folder / "linked.wav");
    put(folder / "export_manifest.json", "{}");
  }

  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      out[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : get(e.path());
    }
    out["<linked.bin>"] = get(elsewhere / "linked.bin");
    struct stat st {};
    ::stat((folder / "b.wav").c_str(), &st);
    out["<b.wav mode>"] = std::to_string(st.st_mode & 07777);
    return out;
  }
};

const std::vector<std::string> kNames = {"a.wav", "b.wav", "linked.wav", "c.wav", "export_manifest.json"};

void stage_all(StagedSet& set) {
  for (const std::string& name : kNames) put(set.staged(name), "new " + name);
}

constexpr const char* KILLED_SET_FOLDER = "QM_TEST_KILLED_SET_FOLDER";
constexpr const char* KILLED_SET_STEP = "QM_TEST_KILLED_SET_STEP";

// The export killed at a step of its publishing (-1: while its files are
// still being written): this program started again.
[[maybe_unused]] const bool g_killed_set = [] {
  const char* folder = std::getenv(KILLED_SET_FOLDER);
  const char* step = std::getenv(KILLED_SET_STEP);
  if (folder == nullptr || step == nullptr) return false;
  const long kill_at = std::atol(step);
  set_publish_step_hook_for_testing([kill_at](std::size_t at) {
    if (static_cast<long>(at) == kill_at) ::raise(SIGKILL);
  });
  StagedSet set(folder);
  stage_all(set);
  if (kill_at < 0) ::raise(SIGKILL);
  set.publish(kNames);
  ::_exit(3);  // the step hook should have killed it
}();

constexpr const char* KILLED_LARGE_SET_FOLDER = "QM_TEST_KILLED_LARGE_SET_FOLDER";

// A set of a wave per region of a bank: its record is written in many
// pieces.
std::vector<std::string> many_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("Grand Piano take " + std::to_string(10000 + i) + " soft.wav");
  return names;
}

// Killed just before the last of such a set's renames.
[[maybe_unused]] const bool g_killed_large_set = [] {
  const char* folder = std::getenv(KILLED_LARGE_SET_FOLDER);
  if (folder == nullptr) return false;
  const std::vector<std::string> names = many_names();
  set_publish_step_hook_for_testing([last = 2 * names.size() - 1](std::size_t at) {
    if (at == last) ::raise(SIGKILL);
  });
  StagedSet set(folder);
  for (const std::string& name : names) put(set.staged(name), "new");
  set.publish(names);
  ::_exit(3);  // the step hook should have killed it
}();

TEST(StagedSet, AKillAtAnyPointLeavesTheOldFolderOrTheWholeNewSet) {
  test::TempDir box("qm-staged");
  std::map<std::string, std::string> before, after;
  {
    // The two ends: the folder untouched and the set published whole.
    test::TempDir ref("qm-staged-ref");
    Layout layout(ref.path());
    before = layout.state();
    StagedSet set(layout.folder);
    stage_all(set);
    set.publish(kNames);
    after = layout.state();
  }
  ASSERT_NE(before, after);
  EXPECT_EQ(after.at("b.wav"), "new b.wav");
  EXPECT_EQ(after.at("<linked.bin>"), "new linked.wav") << "a link is published where it points";
  EXPECT_EQ(after.at("linked.wav"), before.at("linked.wav"));
  EXPECT_EQ(after.at("<b.wav mode>"), "384") << "a replaced file keeps its mode";

  const long last_step = 2 * static_cast<long>(kNames.size());
  // -1: killed while the files are still being written.
  for (long kill_at = -1; kill_at <= last_step; ++kill_at) {
    const fs::path root = box.path() / std::to_string(kill_at + 1);
    Layout layout(root);
    const pid_t child =
        test::spawn_self({{KILLED_SET_FOLDER, layout.folder.string()}, {KILLED_SET_STEP, std::to_string(kill_at)}});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "kill at " << kill_at;
    EXPECT_EQ(sweep_staged_sets(layout.folder), 1u) << "kill at " << kill_at;
    // Only the last rename makes the set; every kill before it is undone.
    EXPECT_EQ(layout.state(), kill_at == last_step ? after : before) << "kill at " << kill_at;
  }
}

// The record of thousands of files, read back whole by the sweep, puts
// back every file published before the kill and the ones they replaced.
TEST(StagedSet, ASetOfThousandsKilledBeforeItsLastFileIsPutBackWhole) {
  test::TempDir box("qm-staged");
  const fs::path folder = box.path() / "out";
  fs::create_directories(folder);
  const std::vector<std::string> names = many_names();
  for (std::size_t i = 0; i < names.size(); i += 100) put(folder / names[i], "old " + names[i]);
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(folder)) before[e.path().filename().string()] = get(e.path());
  const pid_t child = test::spawn_self({{KILLED_LARGE_SET_FOLDER, folder.string()}});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(sweep_staged_sets(folder), 1u);
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(folder)) after[e.path().filename().string()] = get(e.path());
  EXPECT_EQ(after.size(), 30u);
  EXPECT_EQ(after, before);
}

TEST(StagedSet, AFailurePartWayPutsBackWhatWasPublished) {
  test::TempDir box("qm-staged");
  Layout layout(box.path());
  // A folder where a file is to go: its rename fails after two others.
  fs::create_directories(layout.folder / "c.wav");
  const auto before = layout.state();
  {
    StagedSet set(layout.folder);
    stage_all(set);
    EXPECT_ANY_THROW(set.publish(kNames));
  }
  EXPECT_EQ(layout.state(), before);
}

TEST(StagedSet, SweepsOnlyFoldersOfGoneOwners) {
  test::TempDir box("qm-staged");
  const ProcessStamp me = current_process_stamp();
  const std::string gone = process_stamp_tag(ProcessStamp{me.pid, me.start_ticks + 1});
  const fs::path f = box.path();
  const std::string prefix(STAGED_SET_PREFIX);
  fs::create_directories(f / (prefix + gone + "-aaaaaa"));
  put(f / (prefix + gone + "-aaaaaa") / "x.wav", "x");
  fs::create_directories(f / (prefix + process_stamp_tag(me) + "-bbbbbb"));
  fs::create_directories(f / (prefix + "cccccc"));
  put(f / (prefix + gone + "-file"), "no folder");
  EXPECT_EQ(sweep_staged_sets(f), 1u);
  EXPECT_FALSE(fs::exists(f / (prefix + gone + "-aaaaaa")));
  EXPECT_TRUE(fs::is_directory(f / (prefix + process_stamp_tag(me) + "-bbbbbb")));
  EXPECT_TRUE(fs::is_directory(f / (prefix + "cccccc")));
  EXPECT_TRUE(fs::is_regular_file(f / (prefix + gone + "-file")));
}

}  // namespace
}  // namespace qm
