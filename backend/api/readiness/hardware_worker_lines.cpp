/*
 * Turns a worker's output into lines that a caller pulls one at a time, with a watch for a worker
 * that goes silent before it reports ready. A detached thread blocks in the reader and fills a
 * shared queue; next() takes from that queue in timed waits, so a quiet worker still gives control
 * back for the stall check and the idle callback. Each line restarts the silence clock, and stage
 * messages are remembered as the text of a later stall error.
 */
#include "api/readiness/hardware_worker_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/value.hpp"

namespace qm::api {

namespace {

// Steady clock, so a change of the system time can neither trigger nor delay the stall check.
double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string decoded(const std::string& raw) {
  return qm::is_valid_utf8(raw) ? raw : qm::utf8_encode(qm::utf8_decode(raw));
}

}  // namespace

// Takes ownership of fd. Copies of the returned reader share one buffer through the shared_ptr.
// Input "ab\ncd" yields "ab\n", then "cd" without a newline once the input ends.
LineReader fd_line_reader(int fd) {
  struct Source {
    explicit Source(int descriptor) : fd(descriptor) {}
    qm::UniqueFd fd;
    std::string pending;
    bool done = false;
  };
  auto source = std::make_shared<Source>(fd);
  return [source]() -> std::optional<std::string> {
    for (;;) {
      const auto eol = source->pending.find('\n');
      if (eol != std::string::npos) {
        std::string line = source->pending.substr(0, eol + 1);
        source->pending.erase(0, eol + 1);
        // Decoding waits for a whole line, so a character split across two reads is not mistaken
        // for bad UTF-8.
        return decoded(line);
      }
      if (source->done) {
        if (source->pending.empty()) return std::nullopt;
        std::string last;
        last.swap(source->pending);
        return decoded(last);
      }
      char buf[4096];
      const ssize_t n = ::read(source->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read error counts as the end too; looping once more hands out an unfinished last line
        // first.
        source->done = true;
        continue;
      }
      source->pending.append(buf, static_cast<std::size_t>(n));
    }
  };
}

struct HardwareWorkerLines::Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> items;  // nullopt: the end
};

HardwareWorkerLines::HardwareWorkerLines(LineReader read, std::optional<double> startup_timeout_s, double poll_s)
    : read_(std::move(read)),
      startup_timeout_s_(startup_timeout_s.value_or(app::HARDWARE_WORKER_STARTUP_TIMEOUT_S)),
      poll_s_(poll_s),
      queue_(std::make_shared<Queue>()) {}

HardwareWorkerLines::~HardwareWorkerLines() = default;

std::optional<std::string> HardwareWorkerLines::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    last_ = monotonic_s();
    // The thread owns what it reads from and the queue it fills, so it may
    // outlive this source; it ends with the worker's output.
    std::thread([queue = queue_, read = read_] {
      try {
        while (std::optional<std::string> line = read()) {
          std::lock_guard lock(queue->mutex);
          queue->items.push_back(std::move(line));
          queue->cv.notify_one();
        }
      } catch (...) {
      }
      // Also reached after a reader exception; without this end mark next() would poll on forever.
      std::lock_guard lock(queue->mutex);
      queue->items.push_back(std::nullopt);
      queue->cv.notify_one();
    }).detach();
  }
  for (;;) {
    std::optional<std::string> item;
    {
      std::unique_lock lock(queue_->mutex);
      const bool got =
          queue_->cv.wait_for(lock, std::chrono::duration<double>(poll_s_), [this] { return !queue_->items.empty(); });
      if (!got) {
        // Unlocked so the reader thread can push while the callback runs; the callback may throw
        // out of next().
        lock.unlock();
        // Checked only after an empty wait: with a 0.2 s poll and a 1 s limit, silence is reported
        // roughly 1 to 1.2 s after the last line.
        if (!ready_ && monotonic_s() - last_ > startup_timeout_s_) {
          ended_ = true;
          throw app::HardwareWorkerStalled(stage_);
        }
        if (idle_) idle_();
        continue;
      }
      item = std::move(queue_->items.front());
      queue_->items.pop_front();
    }
    if (!item) {
      ended_ = true;
      return std::nullopt;
    }
    last_ = monotonic_s();
    // The text search spares most lines a parse. Stage lines are still returned to the caller, and
    // "ready" ends the stall watch for good.
    if (!ready_ && item->find("\"stage\"") != std::string::npos) {
      const std::optional<Json> parsed = qm::try_parse_json(qm::strip(*item));
      if (parsed && parsed->is_object()) {
        const Json* stage = qm::find_key(*parsed, "stage");
        if (stage != nullptr && *stage == "ready") {
          ready_ = true;
        } else if (const Json* message = qm::find_key(*parsed, "message"); qm::truthy(message)) {
          stage_ = message->is_string() ? message->get<std::string>() : qm::value_text(*message);
        }
      }
    }
    return item;
  }
}

}  // namespace qm::api
