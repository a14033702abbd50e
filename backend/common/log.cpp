#include "common/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qm {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void log_raw(std::string_view line, LogStream stream) {
  std::FILE* out = stream == LogStream::Out ? stdout : stderr;
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(log_mutex());
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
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
