// The cancel of a hardware capture against stand-in workers: nothing
// running, a worker that reads the cancel line, one that has exited, and
// one that no longer reads its input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "api/readiness/hardware_stream.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "common/process.hpp"
#include "http/http_core.hpp"

namespace qm::api {
namespace {

struct Slot {
  explicit Slot(std::shared_ptr<WorkerProcess> proc) {
    std::lock_guard lock(app::hardware_capture().lock);
    app::hardware_capture().proc = std::move(proc);
  }
  ~Slot() {
    std::lock_guard lock(app::hardware_capture().lock);
    app::hardware_capture().proc.reset();
  }
};

// Nothing to cancel is refused as a conflict, never answered as a stop.
void expect_not_running() {
  try {
    const Json answer = cancel_hardware_capture();
    ADD_FAILURE() << "answered " << answer.dump();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), "No hardware capture is running.");
  }
}

TEST(HardwareCancel, NothingRunningOrAWorkerThatHasExited) {
  install_hardware_stream_routes();
  EXPECT_TRUE(app::route_handler_bound("cancel_hardware_capture"));
  expect_not_running();

  WorkerSpawn spec;
  spec.argv = {"/bin/true"};
  spec.on_message = [](const Json&) {};
  auto done = std::make_shared<WorkerProcess>(std::move(spec));
  ASSERT_TRUE(done->wait(std::chrono::milliseconds(5000)).has_value());
  Slot slot(done);
  expect_not_running();
}

TEST(HardwareCancel, TheWorkerGetsTheCancelLine) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> echoed;
  WorkerSpawn spec;
  spec.argv = {"/bin/cat"};
  spec.on_message = [&](const Json& j) {
    std::lock_guard lock(mutex);
    echoed.push_back(j);
    cv.notify_all();
  };
  auto cat = std::make_shared<WorkerProcess>(std::move(spec));
  Slot slot(cat);
  EXPECT_EQ(cancel_hardware_capture(), Json({{"ok", true}}));
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !echoed.empty(); });
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0], Json({{"type", "cancel"}}));
  }
  EXPECT_TRUE(cat->running());  // the route never waits for nor stops it
  cat->stop();
}

TEST(HardwareCancel, AWorkerThatNoLongerReadsIsTerminatedWithTheWritesOwnError) {
  struct Case {
    const char* what;
    bool close_ours;  // else the worker closes its own input
    const char* reason;
  };
  const Case cases[] = {
      {"the worker closed its input", false, "Cancelled by signal ([Errno 32] Broken pipe)."},
      {"our end was closed", true, "Cancelled by signal ([Errno 9] Bad file descriptor)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerSpawn spec;
    // Says so once its input is closed, then waits to be stopped.
    spec.argv = {"/bin/sh", "-c", "exec 0<&-; echo closed; exec sleep 30"};
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    spec.parse_json = false;
    spec.on_text = [&](const std::string&) {
      std::lock_guard lock(mutex);
      closed = true;
      cv.notify_all();
    };
    auto sleeper = std::make_shared<WorkerProcess>(std::move(spec));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return closed; }));
    }
    if (c.close_ours) sleeper->close_stdin();
    Slot slot(sleeper);
    EXPECT_EQ(cancel_hardware_capture(), Json({{"ok", true}, {"reason", c.reason}}));
    EXPECT_TRUE(sleeper->wait(std::chrono::milliseconds(5000)).has_value());
    EXPECT_EQ(sleeper->exit_signal(), SIGTERM);
  }
}

}  // namespace
}  // namespace qm::api
