#pragma once
// What the plug-in registry offers the live plug-in host control: the
// command writers of a live worker's standard input, the capture and
// restore of a plug-in's raw state across a restart, the failure records of
// plug-ins that crashed or failed to load, and the launch command of a
// plug-in's worker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "common/value.hpp"

namespace qm::plugins {

// Whether the in-process hosting library is part of this backend. It is
// linked in, so the answer never changes while the process runs.
bool plugin_host_library_available();

// One command as one JSON line, written and flushed whole under the stdin
// lock of live_worker(); false when the worker has ended, has no input or
// the write fails. Throws only when `command` cannot be encoded.
bool write_plugin_host_stdin(const std::shared_ptr<app::LiveHostProc>& proc, const Json& command);
// The same for the worker that is current at the call. Takes the host lock
// for the lookup only, so never call it while holding that lock.
bool send_to_plugin_host(const Json& command);
// The same for a command written already, one JSON object without its line
// end (a command of megabytes need not be held as a record as well).
bool send_line_to_plugin_host(std::string_view line);

// Asks the current worker for its raw state and waits up to `timeout_s`
// for the answer of that very worker: the `state` record, or {"error": ...}.
Json capture_plugin_state(double timeout_s = 10.0);
// Called by the event monitor with a worker's `state`/`state_error` answer;
// dropped unless `from` is the worker the running capture asked and the
// answer echoes that capture's `request_id`.
void deliver_state_capture(const std::shared_ptr<app::LiveHostProc>& from, const Json& request_id, Json result);

// The live plug-in's state for a project save: {"plugin_path", "raw_state",
// "state_size"}, or null when no plug-in is ready or the host changed (other
// plug-in, restart, exit) while the state was taken.
Json capture_instrument_plugin_project_state();
// A Kontakt Audio Unit request is served by the Kontakt 8 VST3 when that is
// installed: (path to load, whether it was replaced).
std::pair<std::string, bool> normalize_kontakt_plugin_path(const std::optional<std::string>& path);

// Sends `blob`, or the state held for `path`, to `proc` (the current worker
// when null) as `set_state`; whether the line was written.
bool restore_pending_state(const std::string& path, const std::shared_ptr<app::LiveHostProc>& proc = nullptr,
                           const std::optional<std::string>& blob = std::nullopt);
// Captures the current worker's raw state and holds it for the next load of
// `path`; may block up to 10 s.
bool remember_state_for_restart(const std::string& path);

// Whether a worker's error text blames the plug-in rather than the host.
bool worker_error_is_plugin_fault(const std::optional<std::string>& error);
// A worker status that means a crash: a signal (negative) other than the
// ones that end a process from outside (SIGKILL, SIGTERM, SIGINT, SIGHUP),
// or a Windows NTSTATUS error code.
bool exit_code_is_crash(std::optional<std::int64_t> return_code);

// Fingerprint of the plug-in host build: 16 hex digits, "" when it cannot
// be computed; computed once per process.
std::string plugin_host_build();
// The fingerprint of one host file (16 hex digits of SHA-256 over the app
// version line and the file). Throws OSError when it cannot be read.
std::string host_build_fingerprint(const std::filesystem::path& host);
// Removes the failure records that another host build wrote (all of them
// when this build has no fingerprint) and saves the blacklist when any went;
// manual entries stay. Run once at start, after the blacklist load.
void drop_failures_from_other_hosts();
// Records a failure of the plug-in at `path` in the blacklist and saves it.
// Never throws: a failure to record is logged.
void record_plugin_failure(const std::string& path, const std::string& error, const std::string& kind = "error");
// The blacklist name of a plug-in path: its last component without extension.
std::string plugin_failure_name(const std::string& path);

// The launch command of a plug-in's live worker, worked out once per path:
// the backend's own executable (the x86_64 translation form exists only on
// Apple silicon).
std::vector<std::string> plugin_launch_cmd(const std::string& plugin_path);

}  // namespace qm::plugins
