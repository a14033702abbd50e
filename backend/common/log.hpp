#pragma once
// Log lines "[TAG] message", flushed at once. Workers keep stdout for protocol
// lines and log to stderr.
//
// The backend server turns on line times: every line it logs then starts with
// its local time in ISO 8601 with milliseconds ("2025-03-14T09:26:53.589 "),
// each line of a multi-line message too. Workers log without times; the
// backend gives their relayed lines its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class LogStream { Out, Err };

void log_line(std::string_view tag, std::string_view message, LogStream stream = LogStream::Out);
// A line of detail (one per region of an export or an import): written only
// when the detail level is on, so a busy backend's log grows by a few lines
// per job, not by one per region.
void log_detail(std::string_view tag, std::string_view message);
// The same for a line that carries its own tag(s), as log_raw writes it.
void log_raw_detail(std::string_view line, LogStream stream = LogStream::Out);
// Lines of one kind that grow with the job (a warning per sample): at the
// detail level each as "[TAG] kind: line", else their count in one line.
void log_each_in_detail(std::string_view tag, std::string_view kind, const std::vector<std::string>& lines);
// The same for `count` lines that `line` gives by their place, where they
// lie: a line may be long, and at the default level none is read.
void log_each_in_detail(std::string_view tag, std::string_view kind, std::size_t count,
                        const std::function<std::string(std::size_t)>& line);
// The detail level on or off for this process (off until turned on).
void set_log_detail(bool on);
bool log_detail_enabled();
// Whether `line` is what an audio library prints by itself about a server it
// could not reach (libjack's "Cannot connect to server socket", its shared
// memory notes, ALSA's and PortAudio's own diagnostics): chatter a person
// reading the log does not need at the default level.
bool is_audio_library_chatter(std::string_view line);
// A line a worker wrote on its standard error, as "[<tag>] <line>": at the
// default level, or at the debug level when it is audio-library chatter.
// Blank lines are dropped.
void log_worker_stderr_line(std::string_view tag, std::string_view line);
// A line without a tag, flushed.
void log_raw(std::string_view line, LogStream stream = LogStream::Out);
// The same without the flush, for a line that may wait for the next one.
void log_raw_unflushed(std::string_view line, LogStream stream = LogStream::Out);

// Line times on or off for this process (off until turned on).
void set_log_line_times(bool on);
// `text` as log_raw writes it, with the times when they are on, and a final
// line break. With the times, empty lines are left out (an empty text is
// nothing at all).
std::string log_text(std::string_view text);
// The local time now in the form the lines carry ("YYYY-MM-DDTHH:MM:SS.mmm").
std::string log_time_now();

// The backend's log file: past LOG_FILE_MAX_BYTES the file is renamed to
// "<path>.1" (the older ones moving to ".2" and ".3", the oldest dropped) and
// a new one begun, so the log never holds more than about four times the
// size on disk.
inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 10 * 1048576;
inline constexpr int LOG_FILE_GENERATIONS = 3;

// From now on every line of this process (both streams) goes to the file at
// `path` instead of standard output and standard error, appended, rotated as
// above; the folder is created. OSError when the file cannot be opened.
// An empty path goes back to the standard streams.
void set_log_file(const std::string& path, std::uint64_t max_bytes = LOG_FILE_MAX_BYTES,
                  int generations = LOG_FILE_GENERATIONS);

}  // namespace qm
