// A slot's editor worker (a stand-in run through FX_EDITOR_WORKER): the
// outcome of each kind of run, raising and closing, and the native state
// file in its private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the one call of on_closed.
struct Closed {
  // Guards the fields below, which are written from whichever thread makes the callback and read
  // by the test.
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  int calls = 0;
  std::optional<std::string> state;
  // The returned function keeps a pointer to this object, which must therefore stay alive until
  // the editor run has made its call.
  std::function<void(const std::optional<std::string>&)> callback() {
    return [this](const std::optional<std::string>& s) {
      std::lock_guard lock(m);
      called = true;
      ++calls;
      state = s;
      cv.notify_all();
    };
  }
  // The predicate covers a call that came before the wait began, as well as wake-ups without a
  // call. False means that the limit passed.
  bool wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [this] { return called; });
  }
};

class FxSlotEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FX_EDITOR_WORKER", QM_FAKE_FX_EDITOR, 1);
    // Crashes are remembered for the whole process by plug-in path, so one left by another test
    // would change the results here.
    clear_editor_crashers();
  }
  void TearDown() override { ::unsetenv("FX_EDITOR_WORKER"); }
  // The mode travels as the last part of the plug-in path; the name is the same in each run, so
  // log lines can be compared with "Echo".
  static void point_at(FXSlot& slot, const std::string& mode) {
    slot.plugin_path = "/plugins/" + mode;
    slot.plugin_name = "Echo";
  }
};

TEST_F(FxSlotEditorTest, OutcomeOfEachKindOfRun) {
  const std::string crash = "'Echo' crashed when its editor was opened";
  const std::string tail =
      ". This is the plugin, not the rack \xE2\x80\x94 it still loads and processes audio fine. Adjust it in its own "
      "standalone editor.";
  // An empty error means the run ended well, a null log means that no fixed line is looked for,
  // and an empty state means the callback was given none. A run can fail without counting as a
  // crash, as "error" and "not_object" do; "closed_crash" still hands over its state and reports
  // no error.
  struct Case {
    const char* mode;
    std::optional<std::string> error;
    bool crashed;
    const char* log;
    std::optional<std::string> state;
  } cases[] = {
      {"ready_closed", std::nullopt, false, "[FXRack] slot 2: editor closed for Echo\n", std::string("U1RBVEU=")},
      {"segv", crash + " (segfault)" + tail, true, nullptr, std::nullopt},
      {"exit3", crash + " (exit 3)" + tail, true, nullptr, std::nullopt},
      {"error", std::string("Plugin load failed: no bundle"), false,
       "[FXRack] slot 2: editor FAILED: Plugin load failed: no bundle\n", std::nullopt},
      {"closed_crash", std::nullopt, false, "[FXRack] slot 2: editor closed for Echo\n", std::string("U1RBVEU=")},
      {"noise", std::nullopt, false, "[FXRack] slot 2: editor closed for Echo\n", std::nullopt},
      {"not_object", std::string("the editor worker sent a line that is not a JSON object"), false, nullptr,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FXSlot slot(2);
    point_at(slot, c.mode);
    // Rows that expect no error show through this that a new run clears the old message.
    slot.set_editor_error("from before");
    Closed closed;
    ::testing::internal::CaptureStdout();
    slot.spawn_editor(qm::base64_encode("STATE"), closed.callback());
    // Whether the slot still reads as open here depends on how fast the
    // worker ends; a running editor is checked in its own test below. A
    // failure reported while stdout is captured would be swallowed with it.
    const bool ended = closed.wait();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << c.mode;
    // Checked right after the callback, so the slot must have let go of its process before it
    // calls on_closed. A callback may then find the editor closed.
    EXPECT_FALSE(slot.editor_open()) << c.mode;
    EXPECT_FALSE(slot.has_editor_process()) << c.mode;
    EXPECT_EQ(slot.editor_error(), c.error) << c.mode;
    // Each row has its own path, so a crash noted for one does not mark the next.
    EXPECT_EQ(editor_crashed_before(slot.plugin_path), c.crashed) << c.mode;
    EXPECT_EQ(slot.to_dict()["editor_crashed"], c.crashed) << c.mode;
    EXPECT_EQ(closed.state, c.state) << c.mode;
    if (c.log) {
      EXPECT_NE(out.find(c.log), std::string::npos) << c.mode << ": " << out;
    }
    // The log line of a crash repeats the slot's error text, so it is built from that and not
    // written out in the table.
    if (c.crashed) {
      EXPECT_NE(out.find("[FXRack] slot 2: editor FAILED: " + *c.error), std::string::npos) << out;
    }
    if (std::string(c.mode) == "ready_closed") {
      EXPECT_NE(out.find("[FXRack] slot 2: editor open for Echo\n"), std::string::npos) << out;
      EXPECT_EQ(slot.editor_window_pid(), 4242);  // kept after the run
    }
    if (std::string(c.mode) == "noise") {
      EXPECT_NE(out.find("editor open for Echo"), std::string::npos);  // logged although the pids were refused
      EXPECT_FALSE(slot.editor_window_pid().has_value());
    }
  }
}

TEST_F(FxSlotEditorTest, TheReportedWindowIsKnownWhileTheWorkerRuns) {
  FXSlot slot(0);
  point_at(slot, "ready_closed");
  Closed closed;
  ::testing::internal::CaptureStdout();
  slot.spawn_editor(std::nullopt, closed.callback());
  // The window's pid arrives from the worker at some later moment, so it is polled for, with a
  // limit that keeps a silent worker from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!slot.editor_window_pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slot.editor_window_pid(), 4242);
  EXPECT_TRUE(slot.editor_open());
  EXPECT_FALSE(slot.raise_editor());  // no window can be raised on this platform
  ASSERT_TRUE(closed.wait());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(closed.state, std::nullopt);  // the worker got null and answered it
}

TEST_F(FxSlotEditorTest, ClosingARunningEditorIsNotACrash) {
  FXSlot slot(4);
  point_at(slot, "wait");
  EXPECT_FALSE(slot.close_editor());  // nothing to close yet
  Closed closed;
  ::testing::internal::CaptureStdout();
  slot.spawn_editor(std::nullopt, closed.callback());
  // Waits for the window's pid before closing, so that a worker that is really up gets closed and
  // not one still starting.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!slot.editor_window_pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(slot.close_editor());
  // The slot reads as closed as soon as close_editor returns, before the callback has been waited
  // for.
  EXPECT_FALSE(slot.editor_open());
  ASSERT_TRUE(closed.wait());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[FXRack] slot 4: editor closed for Echo"), std::string::npos) << out;
  // The worker is ended from outside here, which must leave neither an error nor an entry in the
  // crash memory.
  EXPECT_FALSE(slot.editor_error().has_value());
  EXPECT_FALSE(editor_crashed_before(slot.plugin_path));
  // Closing and the worker's own end must together lead to a single callback.
  EXPECT_EQ(closed.calls, 1);
}

TEST_F(FxSlotEditorTest, AFailingCallbackIsLoggedAndAMissingOverrideRefused) {
  FXSlot slot(1);
  point_at(slot, "ready_closed");
  std::promise<void> done;
  ::testing::internal::CaptureStdout();
  // Signals first and throws afterwards, so the test knows the callback was reached. The slot has
  // to catch the exception and log it.
  slot.spawn_editor(std::nullopt, [&done](const std::optional<std::string>&) {
    done.set_value();
    throw qm::RuntimeError("rack gone");
  });
  done.get_future().wait();
  // The promise is fulfilled before the throw, so the log line may not be written yet when the
  // wait returns; the pause gives it time.
  std::this_thread::sleep_for(200ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[FXRack] slot 1: applying editor settings failed: rack gone"), std::string::npos) << out;

  ::setenv("FX_EDITOR_WORKER", "/nonexistent/fx-editor", 1);
  try {
    // The override is set but names no file, so the spawn must throw. No callback is needed, since
    // no worker starts.
    slot.spawn_editor(std::nullopt, nullptr);
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "FX editor host is missing (fx_editor_worker).");
  }
  // A refused start must not leave the slot marked as open.
  EXPECT_FALSE(slot.editor_open());
}

// Gives each test its own temporary folder through TMPDIR, under which the slot's state folder is
// made, and puts the old setting back afterwards.
class FxNativeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("qm-fx-state-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // Copied into a string, since the pointer from getenv may no longer hold once setenv has
    // changed the variable.
    old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is unset again; setting it to some text would not be the same to later
    // tests.
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(FxNativeStateTest, RoundTripInAPrivateFolder) {
  FXSlot slot(3);
  EXPECT_FALSE(slot.get_native_state_b64().has_value());
  EXPECT_FALSE(slot.set_native_state_b64(std::string()).has_value());
  EXPECT_FALSE(slot.native_state_path.has_value());
  // The length is given because the first byte is zero, where a plain C string would end.
  const std::string b64 = qm::base64_encode(std::string("\x00\x01\x02", 3));
  const std::optional<std::string> path = slot.set_native_state_b64(b64);
  ASSERT_TRUE(path.has_value());
  // The file is named after the slot index, so slots do not overwrite each other's state.
  EXPECT_EQ(*path, runtime::fx_state_dir() + "/slot3.bin");
  EXPECT_EQ(slot.native_state_path, path);
  EXPECT_EQ(fs::file_size(*path), 3u);
  EXPECT_EQ(slot.get_native_state_b64(), b64);
  // Checks the state folder and the one above it: both must be open to their owner alone.
  for (const fs::path& level : {fs::path(*path).parent_path(), fs::path(*path).parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  // A second restore replaces the first; an empty file reads as empty text.
  slot.set_native_state_b64(qm::base64_encode("second"));
  EXPECT_EQ(slot.get_native_state_b64(), qm::base64_encode("second"));
  std::ofstream(*path, std::ios::trunc).close();
  EXPECT_EQ(slot.get_native_state_b64(), "");

  ::testing::internal::CaptureStdout();
  // Three characters without padding are not valid base64. The restore answers nothing, logs the
  // reason and leaves the path of the earlier state in place.
  EXPECT_FALSE(slot.set_native_state_b64(std::string("abc")).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[FXRack] slot 3: could not restore native state: ", 0), 0u);
  EXPECT_EQ(slot.native_state_path, path);
}

TEST_F(FxNativeStateTest, AKilledWritersLeftoverIsSweptAndFreshOnesKept) {
  const fs::path dir = runtime::fx_state_dir();
  fs::create_directories(dir);
  // Both levels get the owner-only mode that the slot gives folders it makes itself, so that the
  // sweep is what this test is about.
  fs::permissions(dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path stale = dir / ".slot0.bin.tmp-0123456789ab";
  const fs::path fresh = dir / ".slot1.bin.tmp-ba9876543210";
  std::ofstream(stale) << "half";
  std::ofstream(fresh) << "half";
  // Backdates one leftover by two hours; the other keeps the present time. Age decides between
  // them.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  FXSlot slot(0);
  // Called for its side effect: asking for the path also sweeps old temporary files out of the
  // folder.
  slot.native_editor_state_path();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));  // a writer may still be at work
}

TEST_F(FxNativeStateTest, PlantedLinksAndFilesAreRefused) {
  // A link planted where the state folder goes.
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Stands at the upper of the two folder levels, before the slot has made anything there.
  fs::create_directory_symlink(elsewhere, tmp_ / "quillmere_fx_state");
  FXSlot slot(0);
  try {
    slot.native_editor_state_path();
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find((tmp_ / "quillmere_fx_state").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  ::testing::internal::CaptureStdout();
  // The same refusal seen through a restore: no exception reaches the caller, just an empty result
  // and a log line.
  EXPECT_FALSE(slot.set_native_state_b64(qm::base64_encode("x")).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("could not restore native state"), std::string::npos);
  // Nothing may have been created through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A file where a folder level goes.
  fs::remove(tmp_ / "quillmere_fx_state");
  // The upper level is now a real folder, so the check gets as far as the lower one, where a file
  // blocks the way.
  fs::create_directories(tmp_ / "quillmere_fx_state");
  std::ofstream(runtime::fx_state_dir()) << "x";
  EXPECT_THROW(slot.native_editor_state_path(), qm::RuntimeError);
  // Cleared so that the next call can create the folder.
  fs::remove(runtime::fx_state_dir());

  // A link planted at the state file: restoring replaces the link, never
  // writes through it, and reading does not follow it.
  const std::string path = slot.native_editor_state_path();
  const fs::path victim = tmp_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, path);
  // Set by hand because reading goes by this field, which no restore has filled yet.
  slot.native_state_path = path;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(slot.get_native_state_b64().has_value());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("could not read native state"), std::string::npos);
  // The new state is put in place of the link itself, so the returned path is a regular file
  // again.
  EXPECT_EQ(slot.set_native_state_b64(qm::base64_encode("new")), path);
  EXPECT_FALSE(fs::is_symlink(path));
  // The link's target is read back to show that its content was left as it was.
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace qm::plugins
