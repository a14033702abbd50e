/*
 * Runs a child process behind a line queue and moves float audio in and out of WAV files. The
 * callbacks set in the constructor push output lines and the end mark into one shared record, and
 * next_line, readable_by and drop_pending_lines work on that record under its mutex. The other
 * child methods pass straight to the process object. The WAV functions keep no state and turn
 * libsndfile failures into OSError.
 */
#include "plugins/native_child.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

NativeChild::NativeChild(std::vector<std::string> argv, std::string log_tag) : lines_(std::make_shared<Lines>()) {
  WorkerSpawn spec;
  spec.argv = std::move(argv);
  // Plug-in code runs in the child: it never sees the bearer token.
  spec.env = runtime::worker_env();
  spec.log_tag = std::move(log_tag);
  spec.parse_json = false;
  spec.keep_blank_lines = true;
  // The callbacks hold their own reference to the record instead of `this`, so a late callback
  // never touches a destroyed NativeChild.
  auto lines = lines_;
  spec.on_text = [lines](const std::string& line) {
    {
      std::lock_guard lock(lines->mutex);
      lines->lines.push_back(line);
    }
    // Notified after the lock is released, so a woken reader does not at once block on the mutex.
    lines->cv.notify_all();
  };
  spec.on_exit = [lines](int) {
    {
      std::lock_guard lock(lines->mutex);
      lines->ended = true;
    }
    lines->cv.notify_all();
  };
  spec.on_stderr = [](const std::string&) {};
  process_ = std::make_unique<WorkerProcess>(std::move(spec));
}

NativeChild::~NativeChild() {
  if (process_->running()) process_->kill();
  process_->stop(std::chrono::milliseconds(0));
}

bool NativeChild::alive() const { return process_->running(); }
int NativeChild::pid() const { return process_->pid(); }
bool NativeChild::send_line(const std::string& line) { return process_->send_line(line); }
void NativeChild::close_stdin() { process_->close_stdin(); }

// Queued lines win over the end mark: with two lines left after the exit, two calls return them
// with `ended` false and the third returns nullopt with `ended` true. After a plain timeout
// `ended` is false.
std::optional<std::string> NativeChild::next_line(std::chrono::steady_clock::time_point deadline, bool& ended) {
  std::unique_lock lock(lines_->mutex);
  lines_->cv.wait_until(lock, deadline, [&] { return !lines_->lines.empty() || lines_->ended; });
  ended = false;
  if (!lines_->lines.empty()) {
    std::string line = std::move(lines_->lines.front());
    lines_->lines.pop_front();
    return line;
  }
  ended = lines_->ended;
  return std::nullopt;
}

// Also true once output has ended with nothing queued, so a caller still needs next_line to tell a
// line from the end.
bool NativeChild::readable_by(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(lines_->mutex);
  return lines_->cv.wait_until(lock, deadline, [&] { return !lines_->lines.empty() || lines_->ended; });
}

// Leaves the end mark alone, so a later next_line still reports the end.
void NativeChild::drop_pending_lines() {
  std::lock_guard lock(lines_->mutex);
  lines_->lines.clear();
}

std::optional<int> NativeChild::wait(std::chrono::milliseconds limit) {
  auto status = process_->wait(limit);
  if (!status) return std::nullopt;
  // The signal is looked at only once an exit is known; a child ended by SIGKILL (9) gives -9.
  if (auto sig = process_->exit_signal()) return -*sig;
  return status;
}

void NativeChild::kill() { process_->kill(); }

std::string lenient_utf8(const std::string& text) {
  return is_valid_utf8(text) ? text : utf8_sanitize(text, "\xEF\xBF\xBD");
}

void write_float_wav(const std::filesystem::path& path, const AudioBuffer<float>& audio, int sample_rate) {
  SF_INFO info{};
  info.channels = static_cast<int>(audio.channels());
  info.samplerate = sample_rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw OSError("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  auto interleaved = audio.interleaved();
  const auto frames = static_cast<sf_count_t>(audio.frames());
  const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
  const int closed = sf_close(file);
  // Checked after the close, so the handle is released on a short write too, and an error that
  // shows up only at closing still counts.
  if (written != frames || closed != 0) throw OSError("cannot write " + path.string());
}

AudioBuffer<float> read_float_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(path, &info);
  if (file == nullptr) throw OSError("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  std::vector<float> samples(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0) * info.channels));
  const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // Shrinks to the frames really read: if a stereo header promises 1000 frames and 900 arrive,
  // 1800 samples remain and no silence is added.
  samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * info.channels));
  return AudioBuffer<float>::from_interleaved(samples, static_cast<std::size_t>(info.channels));
}

}  // namespace qm::plugins
