#include "common/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qm {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_line_times{false};

void write_text(std::string_view line, LogStream stream, bool flush) {
  std::FILE* out = stream == LogStream::Out ? stdout : stderr;
  const std::string text = log_text(line);
  std::lock_guard lock(log_mutex());
  std::fwrite(text.data(), 1, text.size(), out);
  if (flush) std::fflush(out);
}

}  // namespace

void set_log_line_times(bool on) { g_line_times = on; }

std::string log_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return buf;
}

std::string log_text(std::string_view text) {
  if (!g_line_times) {
    std::string out(text);
    out.push_back('\n');
    return out;
  }
  const std::string stamp = log_time_now();
  std::string out;
  out.reserve(text.size() + stamp.size() + 2);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += stamp;
    if (!line.empty()) {
      out.push_back(' ');
      out.append(line);
    }
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void log_raw(std::string_view line, LogStream stream) { write_text(line, stream, true); }

void log_raw_unflushed(std::string_view line, LogStream stream) { write_text(line, stream, false); }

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
