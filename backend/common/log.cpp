/*
 * Sends log text to a size-limited file when one is open, otherwise to stdout or stderr. The
 * tagged calls build a line and pass it through log_raw to write_text, which stamps it, rotates
 * the file if needed and writes, all under one mutex, so texts from different threads don't mix.
 * The switches for detail and line times are atomics, read without that mutex.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "common/errors.hpp"

namespace qm {
namespace {

// Built on first use, so a log call made while other statics are still being initialised finds a
// ready mutex.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_line_times{false};
std::atomic<bool> g_detail{false};

// The log file, when one is set; guarded by log_mutex.
struct LogFile {
  std::string path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t max_bytes = LOG_FILE_MAX_BYTES;
  int generations = LOG_FILE_GENERATIONS;
};

LogFile& log_file() {
  static LogFile f;
  return f;
}

// Takes `size` from the file's present length, so what an earlier run left counts toward the
// limit. On failure `size` is untouched and errno still holds the reason, which set_log_file
// reports.
int open_log(const std::string& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd;
}

std::string generation_name(const std::string& path, int n) { return path + "." + std::to_string(n); }

// The current file becomes ".1", each older one moves up by one, the oldest
// is dropped. A rename that fails leaves that generation where it is: the
// log goes on in a new file either way.
void rotate(LogFile& f) {
  ::close(f.fd);
  f.fd = -1;
  if (f.generations > 0) {
    ::unlink(generation_name(f.path, f.generations).c_str());
    // Runs from the oldest down, so no rename overwrites a generation that has yet to move. With 3
    // generations: .3 is deleted, .2 becomes .3, .1 becomes .2, then the current file becomes .1.
    for (int n = f.generations - 1; n >= 1; --n)
      ::rename(generation_name(f.path, n).c_str(), generation_name(f.path, n + 1).c_str());
    ::rename(f.path.c_str(), generation_name(f.path, 1).c_str());
  } else {
    ::unlink(f.path.c_str());
  }
  // If this open fails, fd stays -1 and write_text uses the stream until set_log_file installs a
  // file.
  f.fd = open_log(f.path, f.size);
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // A write may take only part of the text, so the loop resumes at `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the backend
    done += static_cast<std::size_t>(n);
  }
}

std::string stamped_text(std::string_view text, bool with_pid);

void write_text(std::string_view line, LogStream stream, bool flush) {
  std::FILE* out = stream == LogStream::Out ? stdout : stderr;
  std::lock_guard lock(log_mutex());
  LogFile& f = log_file();
  // Two backends may share one log file: there each timed line names the
  // process that wrote it.
  const std::string text = stamped_text(line, !f.path.empty() && f.fd >= 0);
  if (!f.path.empty()) {
    // The limit is checked before writing, so a text is never split over two files. With a limit
    // of 100 and 90 bytes present, 10 more still fit, while 11 rotate first. An empty file is not
    // rotated: a text larger than the limit goes into it whole.
    if (f.fd >= 0 && f.size > 0 && f.size + text.size() > f.max_bytes) rotate(f);
    if (f.fd >= 0) {
      write_all(f.fd, text);
      f.size += text.size();
      return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
  if (flush) std::fflush(out);
}

}  // namespace

void set_log_line_times(bool on) { g_line_times = on; }

void set_log_detail(bool on) { g_detail = on; }

bool log_detail_enabled() { return g_detail; }

void log_detail(std::string_view tag, std::string_view message) {
  if (g_detail) log_line(tag, message);
}

void log_raw_detail(std::string_view line, LogStream stream) {
  if (g_detail) log_raw(line, stream);
}

void log_each_in_detail(std::string_view tag, std::string_view kind, const std::vector<std::string>& lines) {
  log_each_in_detail(tag, kind, lines.size(), [&lines](std::size_t i) { return lines[i]; });
}

// With detail off, `line` is never called, so building the texts costs nothing; 3 items of kind
// "file" then give the single line "3 file(s); each at the debug level".
void log_each_in_detail(std::string_view tag, std::string_view kind, std::size_t count,
                        const std::function<std::string(std::size_t)>& line) {
  if (count == 0) return;
  if (g_detail) {
    for (std::size_t i = 0; i < count; ++i) log_line(tag, std::string(kind) + ": " + line(i));
    return;
  }
  log_line(tag, std::to_string(count) + " " + std::string(kind) + "(s); each at the debug level");
}

// Opens the new file before touching the current one, so a throw leaves logging as it was. An
// empty path closes the file and returns to the streams. A folder that can't be created shows up
// as the failed open.
void set_log_file(const std::string& path, std::uint64_t max_bytes, int generations) {
  LogFile next;
  if (!path.empty()) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    next.path = path;
    next.max_bytes = max_bytes;
    next.generations = generations < 0 ? 0 : generations;
    next.fd = open_log(path, next.size);
    if (next.fd < 0) {
      const int code = errno;
      throw OSError("cannot open the log file " + path + ": " + std::strerror(code), code);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::lock_guard lock(log_mutex());
  LogFile& f = log_file();
  if (f.fd >= 0) ::close(f.fd);
  // Hands the descriptor over: LogFile has no destructor, so the end of `next` doesn't close it.
  f = next;
}

std::string log_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return buf;
}

namespace {

// With times off, the text passes unchanged plus a line break, even when empty. With times on, its
// lines share one stamp: "a\n\nb" gives two stamped lines, and an empty text gives nothing.
std::string stamped_text(std::string_view text, bool with_pid) {
  if (!g_line_times) {
    std::string out(text);
    out.push_back('\n');
    return out;
  }
  std::string stamp = log_time_now();
  if (with_pid) stamp += " [pid " + std::to_string(::getpid()) + "]";
  std::string out;
  out.reserve(text.size() + stamp.size() + 2);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A time with nothing after it tells the reader nothing: an empty line
    // (a text's closing line break among them) is left out.
    if (!line.empty()) {
      out += stamp;
      out.push_back(' ');
      out.append(line);
      out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string log_text(std::string_view text) { return stamped_text(text, false); }

void log_raw(std::string_view line, LogStream stream) { write_text(line, stream, true); }

void log_raw_unflushed(std::string_view line, LogStream stream) { write_text(line, stream, false); }

bool is_audio_library_chatter(std::string_view line) {
  // What libjack, alsa-lib and PortAudio's host APIs print with no server or
  // device behind them; each begins its line the same way every time.
  static constexpr std::string_view PREFIXES[] = {
      "Cannot connect to server",
      "Cannot open shm",
      "Cannot read socket",
      "Cannot write socket",
      "jack server is not running",
      "JackShm",
      "JackClient",
      "JackSocket",
      "JackPosix",
      "Jack: ",
      "connect(2) call to",
      "attempt to connect to server failed",
      "ALSA lib ",
      "Expression '",
      "Cannot lock down",
  };
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  for (std::string_view prefix : PREFIXES) {
    // substr stops at the line's end, so a line shorter than the prefix just compares unequal.
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Trims the line first, so one of blanks alone is dropped; library chatter appears only with
// detail on.
void log_worker_stderr_line(std::string_view tag, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.empty()) return;
  if (is_audio_library_chatter(line)) {
    log_detail(tag, line);
    return;
  }
  log_line(tag, line);
}

void log_line(std::string_view tag, std::string_view message, LogStream stream) {
  std::string text;
  text.reserve(tag.size() + message.size() + 3);
  text.push_back('[');
  text.append(tag);
  text.append("] ");
  text.append(message);
  log_raw(text, stream);
}

}  // namespace qm
