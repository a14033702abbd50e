#pragma once
// Log lines "[TAG] message", flushed at once. Workers keep stdout for protocol
// lines and log to stderr.
#include <string_view>

namespace qm {

enum class LogStream { Out, Err };

void log_line(std::string_view tag, std::string_view message, LogStream stream = LogStream::Out);
// A line without a tag, flushed.
void log_raw(std::string_view line, LogStream stream = LogStream::Out);

}  // namespace qm
