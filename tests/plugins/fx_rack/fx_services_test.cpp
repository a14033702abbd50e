// The FX rack's process-wide services: the main-thread queue, the library
// loader, the editor-crash memory and the value forms slots share.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_services.hpp"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;

// Queues one task from a request thread and waits until it sits in the
// queue, so tasks enter in a known order.
std::thread queue_from_thread(std::function<void()> task, double timeout_s = 30.0) {
  // A wake event left from an earlier task would let the wait below return before the new task is
  // queued, and the known order would be lost.
  pump_fx_main_thread_tasks(0);  // clears the wake event only
  // The thread owns its copy of the task, but whatever the task captured by reference stays with
  // the caller, who must pump the queue and join before those variables go away.
  std::thread t([task = std::move(task), timeout_s] {
    try {
      // Blocks until the task has been pumped or the timeout ends. Whatever it throws is
      // swallowed, as an exception leaving a thread function would terminate the process.
      run_fx_on_main_thread(task, timeout_s);
    } catch (...) {
    }
  });
  EXPECT_TRUE(wait_for_fx_main_thread_work(10.0));
  return t;
}

TEST(FxMainThreadQueue, RunsAtOnceOnTheMainThread) {
  // The test depends on the runner calling it on the process's main thread; from another thread
  // the direct call below would queue and wait.
  ASSERT_TRUE(on_process_main_thread());
  std::vector<std::thread> waiting;
  std::atomic<bool> ran{false};
  waiting.push_back(queue_from_thread([&] { ran = true; }));
  // Queue not empty and nobody pumping: the main thread still runs its own call.
  EXPECT_EQ(run_fx_on_main_thread([] { return 41 + 1; }), 42);
  // The direct call went past the queue and left the waiting task where it was.
  EXPECT_FALSE(ran);
  EXPECT_EQ(pump_fx_main_thread_tasks(), 1);
  for (auto& t : waiting) t.join();
  EXPECT_TRUE(ran);
}

TEST(FxMainThreadQueue, TenTasksArePumpedEightThenTwoInOrder) {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // The helper returns once task i is queued, so task i + 1 cannot overtake it. The index is
  // captured by value, as the loop variable has moved on when the task runs.
  for (int i = 0; i < 10; ++i)
    threads.push_back(queue_from_thread([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    }));
  // One pump without an argument runs eight tasks at most: ten queued give 8, then 2, then 0.
  EXPECT_EQ(pump_fx_main_thread_tasks(), 8);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pump_fx_main_thread_tasks(), 2);
  EXPECT_EQ(pump_fx_main_thread_tasks(), 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.size(), 10u);
  EXPECT_EQ(order.back(), 9);
}

TEST(FxMainThreadQueue, ZeroTasksRunsNothingButClearsTheWakeEvent) {
  std::atomic<bool> ran{false};
  auto t = queue_from_thread([&] { ran = true; });
  // Sets the event afresh, so the check below does not depend on what the helper's own wait left
  // behind.
  wake_fx_main_thread();
  EXPECT_TRUE(wait_for_fx_main_thread_work(0.0));
  EXPECT_EQ(pump_fx_main_thread_tasks(0), 0);
  // The event tells of a wake, not of the queue's length: the task is still queued, yet the wait
  // reports nothing.
  EXPECT_FALSE(wait_for_fx_main_thread_work(0.05));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pump_fx_main_thread_tasks(), 1);
  t.join();
  EXPECT_TRUE(ran);
}

TEST(FxMainThreadQueue, AWaiterTimesOutAndTheTaskStillRunsLater) {
  std::atomic<bool> ran{false};
  std::string failure;
  double waited = 0;
  // Nobody pumps while this thread waits, so its 0.5 s must run out. The variables it writes are
  // read after join, which makes that possible without a lock.
  std::thread t([&] {
    const auto start = std::chrono::steady_clock::now();
    try {
      // A timeout does not take the task out of the queue. `ran` is captured by reference and must
      // therefore outlive the waiter, up to the pump further down.
      run_fx_on_main_thread([&] { ran = true; }, 0.5);
    } catch (const qm::RuntimeError& e) {
      failure = e.what();
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  t.join();
  EXPECT_EQ(failure, "FX plugin load timed out waiting for main thread.");
  // The lower limit leaves a little room for timer rounding, the upper one for a slow machine.
  EXPECT_GE(waited, 0.45);
  EXPECT_LT(waited, 5.0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pump_fx_main_thread_tasks(), 1);  // its outcome is dropped with the record
  EXPECT_TRUE(ran);
}

TEST(FxMainThreadQueue, ATaskFailureReachesItsWaiterWithItsKindAndMessage) {
  std::string kind;
  std::string message;
  std::thread t([&] {
    try {
      // The return type has to be spelled out, since a lambda that only throws would count as
      // returning void.
      run_fx_on_main_thread([]() -> int { throw qm::FileNotFoundError("Plugin file not found: /x"); }, 30.0);
    } catch (const qm::FileNotFoundError& e) {
      kind = "not-found";
      message = e.what();
    } catch (const std::exception& e) {
      kind = "other";
      message = e.what();
    }
  });
  while (!wait_for_fx_main_thread_work(0.01)) {
  }
  int ran = 0;
  while (ran == 0) ran = pump_fx_main_thread_tasks();
  t.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(kind, "not-found");
  EXPECT_EQ(message, "Plugin file not found: /x");
}

TEST(FxMainThreadQueue, MoveOnlyResultsCrossThreads) {
  std::unique_ptr<int> got;
  // A unique_ptr cannot be copied, so this compiles and works only if the result is moved all the
  // way to the waiter.
  std::thread t([&] { got = run_fx_on_main_thread([] { return std::make_unique<int>(7); }, 30.0); });
  while (!got) {
    pump_fx_main_thread_tasks();
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(*got, 7);
}

TEST(FxHostingLibraryLoader, AMissingLibraryIsRememberedAndOtherFailuresAreRetried) {
  auto lib = std::make_shared<testing::FakeLibrary>();
  lib->missing = true;
  set_hosting_library(lib);
  EXPECT_FALSE(hosting_library_loader().has_value());
  EXPECT_FALSE(hosting_library_loader().has_value());
  // Two calls but one bind: the second answer came from memory.
  EXPECT_EQ(lib->calls->binds, 1);

  auto flaky = std::make_shared<testing::FakeLibrary>();
  flaky->bind_failure = "dlopen exploded";
  // Setting another library also forgets the remembered miss, or the next call would answer
  // without trying to bind.
  set_hosting_library(flaky);
  EXPECT_THROW(hosting_library_loader(), qm::RuntimeError);
  flaky->bind_failure.reset();
  EXPECT_TRUE(hosting_library_loader().has_value());
  EXPECT_TRUE(hosting_library_loader().has_value());
  // The throwing call and the first good one each bind; the third call reuses the result. A
  // failure other than a missing library is thus not remembered.
  EXPECT_EQ(flaky->calls->binds, 2);
}

TEST(FxEditorCrashers, EmptyPathsNeverCountAsCrashed) {
  EXPECT_FALSE(editor_crashed_before(std::nullopt));
  add_editor_crasher("");
  add_editor_crasher("/p/Echo.vst3");
  EXPECT_FALSE(editor_crashed_before(std::string()));
  EXPECT_TRUE(editor_crashed_before(std::string("/p/Echo.vst3")));
  EXPECT_FALSE(editor_crashed_before(std::string("/p/Echo.vst3/")));  // exact text, no normalising
  // The memory is shared by the whole process, so it is emptied before other tests look at it.
  clear_editor_crashers();
  EXPECT_FALSE(editor_crashed_before(std::string("/p/Echo.vst3")));
}

TEST(FxRouting, NormalizeRoutingTable) {
  const Json group_g1 = Json::parse(R"({"type": "group", "groupId": "g1"})");
  const Json all = Json::parse(R"({"type": "all", "groupId": null})");
  // Refers to one of the two values above, which outlive the table. The rows fix the rules:
  // groupId wins over group_id whenever present, even as null; the type is matched with its exact
  // case; an id that is not text, or an input that is not an object, gives "all".
  struct Case {
    const char* input;
    const Json& expected;
  } cases[] = {
      {R"({"type": "group", "groupId": "g1"})", group_g1},
      {R"({"type": "group", "group_id": "g1"})", group_g1},
      {R"({"type": "group", "groupId": null, "group_id": "g1"})", all},
      {R"({"type": "group", "groupId": ""})", all},
      {R"({"type": "group", "groupId": 5})", all},
      {R"({"type": "Group", "groupId": "g1"})", all},
      {R"({"type": "all", "groupId": "g1"})", all},
      {R"({"groupId": "g1"})", all},
      {R"(["group", "g1"])", all},
      {R"("group")", all},
      {"null", all},
  };
  for (const auto& c : cases) {
    const Json out = normalize_routing(Json::parse(c.input));
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_EQ(out.begin().key(), "type") << c.input;  // key order is part of the record
  }
  // The id is kept exactly, blanks included.
  EXPECT_EQ(normalize_routing(Json::parse(R"({"type": "group", "groupId": " d "})"))["groupId"], " d ");
}

TEST(FxParamValues, JsonSafeValueTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities and NaN have no JSON number and become texts. A plain text stays as it is, while an
  // object's text is interpreted: the text "True" stays text, but an object printing "True"
  // becomes the boolean. An object that cannot be printed gives null.
  struct Case {
    ParamValue in;
    Json expected;
  } cases[] = {
      {ParamValue(Json(std::nan(""))), "nan"},
      {ParamValue(Json(inf)), "inf"},
      {ParamValue(Json(-inf)), "-inf"},
      {ParamValue(Json(0.5)), 0.5},
      {ParamValue(Json(3)), 3},
      {ParamValue(Json(nullptr)), nullptr},
      {ParamValue(Json(true)), true},
      {ParamValue(Json("True")), "True"},  // texts pass unchanged
      {ParamValue(Json(" 0.25 ")), " 0.25 "},
      {ParamValue::object([] { return std::string("True"); }), true},
      {ParamValue::object([] { return std::string("False"); }), false},
      {ParamValue::object([] { return std::string(" 0.25 "); }), 0.25},
      {ParamValue::object([] { return std::string("Hall"); }), "Hall"},
      {ParamValue::object([] { return std::string("inf"); }), "inf"},
      {ParamValue::object([]() -> std::string { throw std::runtime_error("no text"); }), nullptr},
      {ParamValue(Json::array({1, "a"})), "[1, 'a']"},
  };
  for (const auto& c : cases) {
    const Json out = json_safe_param_value(c.in);
    EXPECT_EQ(out, c.expected) << c.expected.dump();
    // The JSON library finds 3 and 3.0 equal, so the type is compared as well.
    EXPECT_EQ(out.type(), c.expected.type()) << c.expected.dump();
  }
}

}  // namespace
}  // namespace qm::plugins
