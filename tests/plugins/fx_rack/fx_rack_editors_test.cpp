// Editors of the rack's slots against the fake hosting library and a
// stand-in editor worker (FX_EDITOR_WORKER): the refusals, a state handed
// back on close, an editor that is already open, and the crash memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_services.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeLibrary;
using testing::FakePluginSpec;

class FxRackEditorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FX_EDITOR_WORKER", QM_FAKE_FX_EDITOR, 1);
    clear_editor_crashers();
    lib_ = std::make_shared<FakeLibrary>();
    set_hosting_library(lib_);
    dir_ = fs::current_path() / ("qm-fx-rack-editors-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    rack_.shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    set_hosting_library(plughost_hosting_library());
    ::unsetenv("FX_EDITOR_WORKER");
  }
  // The stand-in worker picks what it does from the path's last component.
  void load(int slot, const std::string& mode, FakePluginSpec spec = {}) {
    const std::string path = (dir_ / mode).string();
    fs::create_directories(path);
    lib_->specs[path] = std::move(spec);
    rack_.slot(slot).load(path);
  }
  bool wait_generation(std::int64_t value) {
    for (int i = 0; i < 400 && rack_.editor_generation < value; ++i) std::this_thread::sleep_for(50ms);
    return rack_.editor_generation == value;
  }
  std::shared_ptr<FakeLibrary> lib_;
  fs::path dir_;
  FXRack rack_;
};

TEST_F(FxRackEditorsTest, RefusalsChangeNothing) {
  for (int index : {-1, 8}) {
    try {
      rack_.open_editor(index);
      FAIL() << index;
    } catch (const SlotIndexError& e) {
      EXPECT_EQ(std::string(e.what()), "slot_index out of range: " + std::to_string(index));
    }
  }
  rack_.slot(0).set_editor_error(std::string("earlier failure"));
  EXPECT_THROW(
      {
        try {
          rack_.open_editor(0);
        } catch (const qm::RuntimeError& e) {
          EXPECT_EQ(std::string(e.what()), "No FX plugin loaded in this slot.");
          throw;
        }
      },
      qm::RuntimeError);
  EXPECT_EQ(rack_.slot(0).editor_error(), "earlier failure");
  EXPECT_FALSE(rack_.any_editor_open());
}

TEST_F(FxRackEditorsTest, AClosedWorkerEditorHandsItsStateToTheSlot) {
  struct Case {
    const char* mode;
    std::string state_before;
    std::string state_after;  // the stand-in hands back "STATE" or nothing
  } cases[] = {
      {"closed_crash", "OTHER", "STATE"},
      {"noise", "OTHER", "OTHER"},
  };
  std::int64_t generation = 0;
  for (const auto& c : cases) {
    FakePluginSpec spec;
    spec.state = c.state_before;
    load(1, c.mode, spec);
    const Json opened = rack_.open_editor(1);
    EXPECT_EQ(opened, (Json{{"opened", true}, {"already_open", false}})) << c.mode;
    ASSERT_TRUE(wait_generation(++generation)) << c.mode;
    EXPECT_EQ(rack_.slot(1).plugin->raw_state(), c.state_after) << c.mode;
    EXPECT_FALSE(rack_.slot(1).editor_open()) << c.mode;
  }
  // Each close counts, with or without a state.
  rack_._on_editor_closed(1, std::nullopt);
  EXPECT_EQ(rack_.editor_generation, generation + 1);
}

// A worker that ends at once (a load failure, no editor window, a crash)
// means the window never opened: the open says so with the slot's error,
// and the loaded effect goes on processing. One still running, or one
// that opened and closed, did open.
TEST_F(FxRackEditorsTest, TheOpenTellsWhetherTheWindowOpened) {
  struct Case {
    const char* mode;
    bool opened;
    const char* error_start;
  } cases[] = {
      {"error", false, "Plugin load failed: no bundle"},
      {"exit3", false, "'Fake FX' crashed when its editor was opened (exit 3)"},
      {"ready_closed", true, ""},
      {"wait", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    load(5, c.mode);
    const Json answer = rack_.open_editor(5);
    EXPECT_EQ(answer["opened"], c.opened) << answer;
    EXPECT_EQ(answer["already_open"], false) << answer;
    if (c.opened) {
      EXPECT_FALSE(answer.contains("error")) << answer;
    } else {
      ASSERT_TRUE(answer["error"].is_string()) << answer;
      EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_start, 0), 0u) << answer;
      EXPECT_EQ(rack_.slot(5).editor_error(), answer["error"].get<std::string>());
      EXPECT_FALSE(rack_.slot(5).editor_open());
    }
    ASSERT_TRUE(rack_.slot(5).plugin) << "the effect stays loaded";
    AudioBuffer<float> in(1, 32, 0.25f);
    EXPECT_EQ(rack_.slot(5).process(in, 48000).at(0, 5), 0.25f);
    rack_.remove_slot(5);
    clear_editor_crashers();
  }
}

TEST_F(FxRackEditorsTest, AnOpenEditorIsOnlyRaised) {
  load(2, "wait");
  EXPECT_EQ(rack_.open_editor(2)["opened"], true);
  EXPECT_TRUE(rack_.any_editor_open());
  const Json again = rack_.open_editor(2);
  EXPECT_EQ(again["opened"], false);
  EXPECT_EQ(again["already_open"], true);
  EXPECT_TRUE(again["raised"].is_boolean());
  EXPECT_EQ(rack_.editor_generation, 0);
  rack_.remove_slot(2);  // kills the worker
  EXPECT_FALSE(rack_.any_editor_open());
}

// The worker's monitor thread outlives the rack that opened it: its report
// of the closed editor must find the rack gone, not touch freed memory.
TEST_F(FxRackEditorsTest, AnEditorThatEndsAfterItsRackIsGoneIsIgnored) {
  for (int round = 0; round < 5; ++round) {
    auto rack = std::make_unique<FXRack>();
    const std::string path = (dir_ / "wait").string();
    fs::create_directories(path);
    lib_->specs[path] = FakePluginSpec{};
    rack->slot(4).load(path);
    ASSERT_EQ(rack->open_editor(4)["opened"], true);
    rack->slot(4).close_editor();  // the worker dies now; its report follows
    rack->shutdown();
    rack.reset();
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(FxRackEditorsTest, APluginWhoseEditorCrashedIsNotOpenedAgain) {
  load(3, "segv");
  rack_.open_editor(3);
  ASSERT_TRUE(wait_generation(1));
  ASSERT_TRUE(rack_.slot(3).editor_error().has_value());
  try {
    rack_.open_editor(3);
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("'Fake FX' crashes when its editor is hosted here", 0), 0u) << e.what();
  }
  EXPECT_FALSE(rack_.slot(3).editor_open());
  // The slot still renders in process.
  AudioBuffer<float> in(1, 32, 0.25f);
  EXPECT_EQ(rack_.slot(3).process(in, 48000).at(0, 5), 0.25f);
}

}  // namespace
}  // namespace qm::plugins
