#pragma once
// A child of the native host clients: a WorkerProcess whose standard output
// lines are queued for whoever waits for a reply, its standard error dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "common/audio_buffer.hpp"
#include "common/process.hpp"

namespace qm::plugins {

class NativeChild {
 public:
  // Throws OSError when the program cannot be started.
  NativeChild(std::vector<std::string> argv, std::string log_tag);
  ~NativeChild();  // kills a child still running and reaps it
  NativeChild(const NativeChild&) = delete;
  NativeChild& operator=(const NativeChild&) = delete;

  bool alive() const;
  int pid() const;
  bool send_line(const std::string& line);
  void close_stdin();

  // The next output line; nullopt at the end of output (`ended` true) or when
  // nothing came by `deadline`.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline, bool& ended);
  // Whether a line is waiting or comes by `deadline` (without taking it).
  bool readable_by(std::chrono::steady_clock::time_point deadline);
  void drop_pending_lines();

  // Waits for the exit; nullopt when still running at the limit. A child
  // ended by a signal gives minus the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill();

 private:
  struct Lines {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<WorkerProcess> process_;
};

// Lenient reading of a reply: bytes that are not UTF-8 become U+FFFD.
std::string lenient_utf8(const std::string& text);

// The temporary WAV files both clients exchange with their child: channel-
// first float rows as 32-bit float, and back. Throw OSError on failure.
void write_float_wav(const std::filesystem::path& path, const AudioBuffer<float>& audio, int sample_rate);
AudioBuffer<float> read_float_wav(const std::filesystem::path& path);

}  // namespace qm::plugins
