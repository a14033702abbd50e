#pragma once
// The capture worker's standard output as a pull source of lines for the
// hardware sampling stream, with the guard on the worker's start-up: until
// the worker says it is ready, a silence longer than the start-up time-out
// ends the source with HardwareWorkerStalled naming its last step.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::api {

// One line as read, line end included (a last line may have none); nullopt
// at the end of the output or on a read error. Blocking.
using LineReader = std::function<std::optional<std::string>()>;

// Lines of an open descriptor (taken over and closed by the reader), with
// undecodable bytes replaced by U+FFFD.
LineReader fd_line_reader(int fd);

class HardwareWorkerLines {
 public:
  // The reader runs on a thread of its own from the first pull on, and keeps
  // reading until the output ends even when nobody pulls any more.
  explicit HardwareWorkerLines(LineReader read, std::optional<double> startup_timeout_s = std::nullopt,
                               double poll_s = 1.0);
  ~HardwareWorkerLines();
  HardwareWorkerLines(const HardwareWorkerLines&) = delete;
  HardwareWorkerLines& operator=(const HardwareWorkerLines&) = delete;

  // The next line exactly as the worker wrote it; nullopt once the output
  // has ended. Throws app::HardwareWorkerStalled before readiness.
  std::optional<std::string> next();

  // Called on the pulling thread each time a poll passes without a line; it
  // may throw to end the pull (a departed client).
  void on_idle(std::function<void()> idle) { idle_ = std::move(idle); }

  bool ready() const { return ready_; }
  const std::string& stage() const { return stage_; }

 private:
  struct Queue;
  LineReader read_;
  double startup_timeout_s_;
  double poll_s_;
  std::shared_ptr<Queue> queue_;  // shared with the reader thread
  std::function<void()> idle_;
  bool started_ = false;
  bool ended_ = false;
  bool ready_ = false;
  std::string stage_ = "starting the hardware worker";
  double last_ = 0.0;  // monotonic seconds of the last line
};

}  // namespace qm::api
