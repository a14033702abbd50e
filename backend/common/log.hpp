#pragma once
// Log lines "[TAG] message", flushed at once. Workers keep stdout for protocol
// lines and log to stderr.
//
// The backend server turns on line times: every line it logs then starts with
// its local time in ISO 8601 with milliseconds ("2025-03-14T09:26:53.589 "),
// each line of a multi-line message too. Workers log without times; the
// backend gives their relayed lines its own.
#include <string>
#include <string_view>

namespace qm {

enum class LogStream { Out, Err };

void log_line(std::string_view tag, std::string_view message, LogStream stream = LogStream::Out);
// A line without a tag, flushed.
void log_raw(std::string_view line, LogStream stream = LogStream::Out);
// The same without the flush, for a line that may wait for the next one.
void log_raw_unflushed(std::string_view line, LogStream stream = LogStream::Out);

// Line times on or off for this process (off until turned on).
void set_log_line_times(bool on);
// `text` as log_raw writes it, with the times when they are on, and a final
// line break.
std::string log_text(std::string_view text);
// The local time now in the form the lines carry ("YYYY-MM-DDTHH:MM:SS.mmm").
std::string log_time_now();

}  // namespace qm
