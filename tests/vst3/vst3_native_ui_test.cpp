// The main thread's UI pump, editor refusals and class choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/vst3/class_choice.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/native_ui.hpp"
#include "qm_test_plugins.hpp"

namespace qm::vst3 {
namespace {

TEST(NativeUiTest, PumpIntervalComesFromTheLeadingNumber) {
  // Values from 1 to 999 are taken and others give the default of 2, without clamping: 1000
  // becomes 2, not 999. Digits are read up to the first other character, so "7ms" is 7, and a
  // number too large for an int also gives 2.
  const std::pair<const char*, int> cases[] = {{nullptr, 2}, {"5", 5}, {"999", 999}, {"0", 2},  {"1000", 2},
                                               {"abc", 2},   {"", 2},  {"7ms", 7},   {"-5", 2}, {"99999999999", 2}};
  for (const auto& [text, ms] : cases) EXPECT_EQ(ui_pump_interval_from(text), ms) << (text ? text : "(unset)");
}

TEST(NativeUiTest, PumpRunsAtMostABatchAndNeverRunsAWake) {
  while (pending_native_ui_events() > 0) pump_native_ui();
  std::atomic<int> ran{0};
  for (int i = 0; i < 99; ++i) post_native_ui_event([&] { ++ran; });
  wake_native_ui();
  // The wake takes a place in the queue like an event: 99 + 1 = 100.
  EXPECT_EQ(pending_native_ui_events(), 100u);
  // One pump stops after 64 entries. The wake was posted last, so these are 64 real events, and 35
  // events and the wake remain.
  EXPECT_EQ(pump_native_ui(), UI_PUMP_BATCH);
  EXPECT_EQ(ran.load(), 64);
  EXPECT_EQ(pending_native_ui_events(), 36u);
  // What is left does not make the next pump wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pump_native_ui(), 36u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(ran.load(), 99);  // the wake took a place but ran nothing
}

TEST(NativeUiTest, AWakeFromAnotherThreadEndsTheWait) {
  while (pending_native_ui_events() > 0) pump_native_ui();
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    post_native_ui_event([&] { ran = true; });
  });
  // Pumps of the default interval until the event arrives.
  for (int i = 0; i < 1000 && !ran; ++i) pump_native_ui();
  poster.join();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(enter_native_ui_apartment());
  leave_native_ui_apartment();
}

TEST(NativeUiTest, EditorsAreRefusedWithTheFirstFailedCheck) {
  std::string error;
  // The null controller is the first check to fail, and its reason is the one reported. Closing
  // without a controller is accepted too.
  EXPECT_FALSE(open_vst3_editor(nullptr, "x", error));
  EXPECT_EQ(error, "VST3 has no editor controller.");
  close_vst3_editor(nullptr);
}

TEST(ClassChoiceTest, TheLastSelectorSplitsTheText) {
  // The text is split at the last "|class=", so an earlier one stays part of the path. An empty id
  // comes out the same whether the selector is missing or has nothing after it.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/p/a.vst3", "/p/a.vst3", ""},
      {"/p/a.vst3|class=ABC", "/p/a.vst3", "ABC"},
      {"/p/a.vst3|class=X|class=Y", "/p/a.vst3|class=X", "Y"},
      {"/p/a.vst3|class=", "/p/a.vst3", ""},
      {"|class=Z", "", "Z"},
  };
  for (const auto& [text, path, id] : cases) {
    const auto [p, i] = split_class_selector(text);
    EXPECT_EQ(p, path) << text;
    EXPECT_EQ(i, id) << text;
  }
}

TEST(ClassChoiceTest, RolesPickTheirTokenElseTheFirstAudioClass) {
  std::string error;
  auto module = Module::create(QM_TEST_MULTI_BUNDLE, error);
  ASSERT_TRUE(module) << error;
  const auto& classes = module->factory().classes();
  // The synth stands first in the factory, so the effect is found by its token and not by its
  // place.
  EXPECT_EQ(choose_audio_class(classes, "", false)->name, "QM Test FX");
  EXPECT_EQ(choose_audio_class(classes, "", true)->name, "QM Test Synth");
  // A controller class never counts, even by id.
  EXPECT_EQ(choose_audio_class(classes, "51A1C0DE7E575A019A1B2C3D00000002", false), nullptr);
  auto nonaudio = Module::create(QM_TEST_NONAUDIO_BUNDLE, error);
  ASSERT_TRUE(nonaudio) << error;
  // The non-audio bundle has a "Fx" sub-category on a class of another category.
  EXPECT_EQ(choose_audio_class(nonaudio->factory().classes(), "", false), nullptr);
}

}  // namespace
}  // namespace qm::vst3
