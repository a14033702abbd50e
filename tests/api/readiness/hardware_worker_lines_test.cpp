// The capture worker's standard output read through a pipe the test
// writes: lines as written, the start-up stall and what restarts or ends
// its count, and the lines looked into before readiness.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/readiness/hardware_worker_lines.hpp"
#include "app/app_state.hpp"

namespace qm::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double TIMEOUT_S = 0.3;
constexpr double POLL_S = 0.02;

// A worker's output: the test writes, the source reads.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    lines = std::make_unique<HardwareWorkerLines>(fd_line_reader(fds[0]), TIMEOUT_S, POLL_S);
    write_fd = fds[1];
  }
  ~Pipe() { close(); }
  void write(const std::string& text) const {
    ASSERT_EQ(::write(write_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  std::unique_ptr<HardwareWorkerLines> lines;
  int write_fd = -1;
};

std::string stage_line(const std::string& stage, const std::string& message) {
  return "{\"type\": \"log\", \"stage\": \"" + stage + "\", \"message\": \"" + message + "\"}\n";
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST(HardwareWorkerLines, LinesComeBackAsWritten) {
  Pipe p;
  p.write("first\n{\"type\": \"progress\"}\r\n\xff\xfe bytes\nlast without end");
  p.close();
  std::vector<std::string> got;
  while (auto line = p.lines->next()) got.push_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"first\n", "{\"type\": \"progress\"}\r\n",
                                           "\xEF\xBF\xBD\xEF\xBF\xBD bytes\n", "last without end"}));
  EXPECT_FALSE(p.lines->next().has_value());  // the end stays the end

  Pipe silent;  // a worker that exits at once
  silent.close();
  const auto t0 = Clock::now();
  EXPECT_FALSE(silent.lines->next().has_value());
  EXPECT_LT(seconds_since(t0), TIMEOUT_S);
}

TEST(HardwareWorkerLines, SilenceBeforeReadinessStallsWithTheLastStep) {
  Pipe p;
  // The count starts when the last line arrives, which is no earlier than
  // its write; the reader may take all three in one read long before they
  // are handed out.
  const auto t0 = Clock::now();
  p.write(stage_line("starting", "Hardware worker started."));
  p.write(stage_line("loading", ""));  // an empty message keeps the step
  p.write("{\"stage\": broken\n");     // so does a line that is no JSON
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.lines->next().has_value());
  try {
    p.lines->next();
    FAIL() << "no stall";
  } catch (const app::HardwareWorkerStalled& e) {
    EXPECT_STREQ(e.what(), "Hardware worker started.");
  }
  EXPECT_GE(seconds_since(t0), TIMEOUT_S);
  EXPECT_LT(seconds_since(t0), TIMEOUT_S + 0.5);
  p.write("late\n");
  EXPECT_FALSE(p.lines->next().has_value());  // nothing after a stall

  Pipe never;  // no line at all: the first step's own text
  EXPECT_THROW(
      {
        try {
          never.lines->next();
        } catch (const app::HardwareWorkerStalled& e) {
          EXPECT_STREQ(e.what(), "starting the hardware worker");
          throw;
        }
      },
      app::HardwareWorkerStalled);
}

TEST(HardwareWorkerLines, AnyLineRestartsTheCountAndReadinessEndsTheWatch) {
  Pipe p;
  std::thread writer([&p] {
    // Lines closer together than the time-out, for three time-outs in all.
    for (int i = 0; i < 9; ++i) {
      p.write("{\"type\": \"log\", \"message\": \"tick\"}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    p.write(stage_line("midi_out", "Opening MIDI out"));
    p.write(stage_line("ready", "all set"));
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * TIMEOUT_S));  // silent once ready
    p.write(stage_line("loading", "after readiness"));
    p.close();
  });
  std::vector<std::string> got;
  EXPECT_NO_THROW({
    while (auto line = p.lines->next()) got.push_back(*line);
  });
  writer.join();
  EXPECT_EQ(got.size(), 12u);
  EXPECT_TRUE(p.lines->ready());
  // Neither the readiness line nor a later one names the step.
  EXPECT_EQ(p.lines->stage(), "Opening MIDI out");
  EXPECT_EQ(got.back(), stage_line("loading", "after readiness"));
}

}  // namespace
}  // namespace qm::api
