#pragma once
// Child processes of our own executable, and the worker side of the JSON-lines
// protocol.
#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm {

// Path of the running executable (/proc/self/exe).
std::filesystem::path current_executable();

struct WorkerSpawn {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::filesystem::path> cwd;
  std::string log_tag = "WORKER";  // stderr lines are logged as [tag] line
  // Called on the monitor thread for every stdout line that parses as JSON.
  std::function<void(const Json&)> on_message;
  // Called first for every non-blank stdout line: a line it takes (returns
  // true, and may move from) goes to no other handler. A reader that passes
  // a record of megabytes on as text takes it here instead of having it read.
  std::function<bool(std::string& line)> take_line;
  // Called for stdout lines that are not JSON (default: logged and skipped).
  std::function<void(const std::string&)> on_text;
  // False: every non-blank stdout line goes to on_text, none is parsed (for
  // programs whose output is plain text that may happen to look like JSON).
  bool parse_json = true;
  // Called once on the monitor thread after stdout closed and the child was reaped.
  std::function<void(int exit_status)> on_exit;
  // The same moment, with the signal that ended the child when one did
  // (tells a kill apart from a plain exit 128 + n); called after on_exit.
  std::function<void(int exit_status, std::optional<int> exit_signal)> on_exit_signal;
  // True: the exit handlers run only once every standard-error line was
  // handled too (a crash report that quotes the last lines needs them all).
  bool exit_after_stderr = false;
  // Called on the stderr thread for every stderr line, line end removed
  // (default: logged to our stderr as "[tag] line").
  std::function<void(const std::string&)> on_stderr;
  // With parse_json false: blank stdout lines reach on_text too, so the
  // output can be put together again as it was written.
  bool keep_blank_lines = false;
  // The room of the standard output pipe, when not the system's default (a
  // child that writes records of megabytes waits for its reader less often
  // with more); a size the system refuses leaves the default.
  std::size_t stdout_pipe_bytes = 0;
  // The child leads a process group of its own, and stop() ends the whole
  // group: helpers that the child started go with it.
  bool own_process_group = false;
  // The signal the child gets once this process ends without having stopped
  // it (a SIGKILL runs none of our clean-up, so the child must notice
  // itself): SIGTERM for a child whose own handler puts things right (our
  // workers sweep their staging, the hardware worker silences the synth,
  // others just end), SIGKILL for one with nothing to put right that could
  // otherwise linger, 0 for a child left to look after itself. It holds from
  // before the child's program starts, so a parent that dies during the
  // spawn is seen too.
  int parent_death_signal = SIGTERM;
};

// Spawns a child with pipes on stdin, stdout and stderr; a monitor thread reads
// JSON lines from stdout, another logs stderr. The child is always reaped.
class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerSpawn spec);  // throws OSError when the spawn fails
  ~WorkerProcess();                          // stop() with the default grace
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  int pid() const;
  // Writes `line` plus "\n" to the child's stdin; false when the pipe is closed.
  bool send_line(std::string_view line);
  // Writes `data` as it is, with no line end added.
  bool send_raw(std::string_view data);
  bool send_json(const Json& message);  // Protocol style
  // After a failed send: the errno that made it fail (EPIPE once the child
  // closed its input or ended, EBADF once close_stdin closed ours); 0 while
  // the input can still be written.
  int last_send_error() const;
  void close_stdin();
  bool running() const;
  // Waits for exit; nullopt on timeout. Exit status: code, or 128 + signal.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits only for the child to be reaped, not for its output to be handled
  // (callers that hold a lock an output handler may need); nullopt on timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // One signal to a child that was not reaped yet; the waiter still reaps it.
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // SIGTERM, then SIGKILL after `grace`; always reaps. Returns the exit status.
  // With own_process_group both signals go to the whole group, and the kill
  // follows unless every member of the group ended within `grace`.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // The signal that ended the child, once it was reaped and if one did; tells
  // "killed by signal 9" apart from a plain "exit 137".
  std::optional<int> exit_signal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One exchange with a child that reads its whole input and answers once: the
// input is written and standard input closed on a thread of its own while
// both output streams are drained, so neither side can stall the other on a
// full pipe; the whole exchange has one time limit. A child that overruns
// it gets SIGTERM, then SIGKILL after `term_grace`, and is always reaped
// before the call returns. Output is decoded as UTF-8 with bad bytes
// replaced by U+FFFD; each stream keeps at most its last `max_stream_bytes`.
struct OneShotSpec {
  std::vector<std::string> argv;  // argv[0] is the program path; no shell
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> cwd;
  std::string input;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds term_grace{2000};
  std::size_t max_stream_bytes = 16u << 20;
  int parent_death_signal = SIGTERM;  // as WorkerSpawn's
};
struct OneShotResult {
  std::string out;
  std::string err;
  int exit_status = 0;             // code, or 128 + signal
  std::optional<int> exit_signal;  // the signal that ended the child
  bool timed_out = false;
};
// Throws OSError when the child cannot be started.
OneShotResult run_one_shot(const OneShotSpec& spec);

// A run of an outside program that gets no pipe of ours: standard input from
// /dev/null, standard output onto our standard error, no other descriptor,
// default signals, and a process group of its own. For a program that hands
// off to a longer-lived helper which may keep what it inherited open: the
// wait ends when the child itself does, not when its output closes. A child
// that overruns `timeout` has its whole group killed, and the child is always
// reaped before the call returns, unless it cannot be waited for at all.
struct PlainRunSpec {
  std::vector<std::string> argv;  // argv[0] is the program, looked up on PATH without a "/"; no shell
  std::map<std::string, std::string> env;
  std::chrono::milliseconds timeout{30000};
};
struct PlainRunResult {
  int exit_status = 0;  // code, or 128 + signal
  bool timed_out = false;
  int wait_error = 0;  // errno when the child could not be waited for (then nothing else is known)
};
// Throws OSError whose code() is the spawn's errno when the child cannot be
// started (ENOENT: no such program).
PlainRunResult run_without_pipes(const PlainRunSpec& spec);

// The process environment as a map.
std::map<std::string, std::string> environment_map();

// Worker side: one whole JSON line per record under one lock, flushed at once.
class JsonLinesWriter {
 public:
  explicit JsonLinesWriter(int fd = 1);
  bool write(const Json& message);  // false when the peer is gone
  bool write_raw_line(std::string_view line);
  // The line `head` + `rest`, written as one without joining them.
  bool write_raw_line(std::string_view head, std::string_view rest);

 private:
  int fd_;
  std::mutex mutex_;
};

// Worker side: keeps standard output for protocol lines only. The first call
// makes a private duplicate of descriptor 1 for the protocol and points
// descriptor 1 at standard error, so whatever a plug-in or a library prints
// lands in the log and never between two protocol lines. Later calls return
// the same writer; it lives until the process ends (threads that outlive the
// worker's main may still write). When the duplicate cannot be made the
// writer falls back to descriptor 1.
JsonLinesWriter& protocol_stdout();

// A process told apart from a later one that reuses its id: the id and the
// moment it started (clock ticks since boot, from /proc; 0 where that cannot
// be read). Debris that records its owner's stamp can be swept once the
// owner is gone, and never while it still works.
struct ProcessStamp {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
};
ProcessStamp current_process_stamp();
// The stamp of process `pid` (a zombie's too, until it is reaped).
ProcessStamp process_stamp(pid_t pid);
// True while the stamped process runs: the id is taken, by no zombie, and by
// a process that started at the stamp's moment (any, for a stamp without
// one, or where /proc cannot tell).
bool process_stamp_alive(const ProcessStamp& stamp);
// "<pid>-<start ticks>": the owner part of a debris name, so that a sweep can
// tell a killed owner's folder from a live one's even once the id is reused.
std::string process_stamp_tag(const ProcessStamp& stamp);
// The stamp of a tag: "<pid>-<start ticks>", or a bare "<pid>" (names of
// older builds, start 0) when `allow_bare_pid`; nullopt for anything else.
std::optional<ProcessStamp> parse_process_stamp_tag(std::string_view tag, bool allow_bare_pid);

}  // namespace qm
