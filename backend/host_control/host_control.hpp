#pragma once
// The backend's side of the live plug-in worker: starting workers (standby
// or with a plug-in), following each worker's events and standard error,
// ending workers (stop, detach and reap, orphan sweep), the load watchdog,
// the parking cache of idle workers and the standby pools.
//
// Lock order: live_worker().lock before standby_pool().lock and the held
// state's lock; live_worker().stdin_lock innermost; capture_relay().lock is
// never held together with live_worker().lock. Functions whose names end
// in `_locked` expect the caller to hold live_worker().lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "common/value.hpp"
#include "plugins/catalogue/registry/arch_cache.hpp"

namespace qm::sampling {

using LiveProc = std::shared_ptr<app::LiveHostProc>;
using LaunchCmd = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Command lines and process start

// This backend's runtime marker, "--qm-runtime=<id>", fixed at first use.
const std::string& worker_runtime_marker();
// The command line of worker `name`: no interpreter when the launch
// command's first item is our own executable, else the launch command as
// interpreter. Throws RuntimeConfigError for an unknown worker.
std::vector<std::string> host_worker_cmd(const std::string& name, const LaunchCmd& launch_cmd,
                                         const std::vector<std::string>& args);
std::vector<std::string> plugin_host_cmd(const LaunchCmd& launch_cmd, const std::vector<std::string>& args);
// What a worker that loads its plug-in at start is followed as.
struct LiveReaderSpec {
  std::string path;
  std::int64_t generation = 0;
};
// Starts a live worker with pipes on all three streams, in the backend's
// folder, with the worker environment (no token). Throws OSError. With
// `readers` its event monitor and standard-error reader follow it from its
// first line: the caller holds live_worker().lock and makes it current
// before releasing the lock. Without, its output is drained and dropped
// until start_live_readers.
LiveProc spawn_live_worker(const std::vector<std::string>& argv,
                           const std::optional<LiveReaderSpec>& readers = std::nullopt);

// ---------------------------------------------------------------------------
// Readers of a worker's pipes

// Attaches the event monitor and the standard-error reader of a worker that
// was made current (or taken from standby) under `generation`.
void start_live_readers(const LiveProc& proc, const std::string& path, std::int64_t generation);
std::shared_ptr<const app::LiveHostReaders> make_live_readers(const LiveProc& proc, const std::string& path,
                                                              std::int64_t generation);

// ---------------------------------------------------------------------------
// Stop, detach, reap, sweep

void stop_plugin_host_locked();
LiveProc detach_plugin_host_locked();
// Waits for `proc` (may be null) on a thread of its own, escalating to
// SIGTERM and SIGKILL, then sweeps orphans.
void reap_plugin_host_async(LiveProc proc);

struct ProcessRow {
  int pid = 0;
  int ppid = 0;
  unsigned uid = 0;
  std::string line;  // the command line, arguments joined by blanks
};
std::vector<ProcessRow> list_processes_for_sweep();
// Kills live plug-in workers that carry `runtime_flag` (this backend's by
// default), belong to our user, are our own children and are not in
// `protected_pids`; true when one was signalled. A process that cannot be
// signalled is logged and passed over.
bool sweep_orphan_plugin_hosts(const std::set<int>& protected_pids,
                               const std::optional<std::string>& runtime_flag = std::nullopt);
// SIGKILL; throws OSError when the signal cannot be sent.
void terminate_pid(int pid);
// Process ids the sweep spares: standby workers, parked workers and, when
// given, the current one. Takes the locks one at a time.
std::set<int> protected_worker_pids(bool include_current);

// ---------------------------------------------------------------------------
// Load budget and watchdog

std::pair<double, std::string> plugin_load_budget(const std::string& path);
// The watchdog body: sleeps, then extends once or fails the load.
void plugin_load_watchdog(const std::string& path, std::int64_t generation, double timeout_s, const std::string& label,
                          bool second_chance = true);
// Runs the watchdog on a thread of its own.
void start_plugin_load_watchdog(const std::string& path, std::int64_t generation, double timeout_s,
                                const std::string& label, bool second_chance = true);

// ---------------------------------------------------------------------------
// Parking of idle workers

using ParkKey = std::pair<std::string, std::vector<std::string>>;
std::int64_t park_cache_size();
double park_max_idle_seconds();
ParkKey park_key(const std::string& plugin_path, const std::optional<LaunchCmd>& launch_cmd);
bool is_parked_proc_locked(const LiveProc& proc);
// Stops the worker of an entry that left the map, without waiting.
void kill_parked(const app::ParkedHost& entry);
void drop_parked_locked(const ParkKey& key, const std::string& reason);
void sweep_parked_locked();
bool park_plugin_host_locked(const LiveProc& proc, const std::string& path, const std::optional<LaunchCmd>& launch_cmd,
                             std::int64_t sample_rate, std::int64_t blocksize, const std::string& latency,
                             const std::optional<std::string>& output_device);
std::shared_ptr<app::ParkedHost> take_parked_host_locked(
    const std::string& plugin_path, const std::optional<LaunchCmd>& launch_cmd,
    const std::optional<app::ParkedHost::Settings>& settings = std::nullopt);
// Takes the host lock itself.
void drop_all_parked(const std::string& reason);
void shutdown_parked_hosts();

// ---------------------------------------------------------------------------
// Standby pools

void spawn_standby(const LaunchCmd& launch_cmd);
// The oldest running standby worker of the launch command's pool, or null;
// either way one replacement is started on a thread of its own.
LiveProc take_standby(const LaunchCmd& launch_cmd);
// Exit hook: kills the standby workers and the current worker, kills the
// parked ones, stops the hardware capture worker.
void shutdown_standby_hosts();

// ---------------------------------------------------------------------------
// Capture relay guard (the sampling routes' single claim on capture events)

inline constexpr const char* CAPTURE_BUSY = "A capture is already running";
// HTTP 409 CAPTURE_BUSY while a relay is claimed.
void reject_if_capture_busy();
// True when `relay` became the claimed relay; false when another holds it.
bool claim_capture_relay(const std::shared_ptr<app::EventQueue>& relay);
// Frees the relay only if `relay` still holds it.
void release_capture_relay(const std::shared_ptr<app::EventQueue>& relay);
// Sends a capture or render command to the current worker and, when
// `relay` is still the claimed relay, remembers that worker for a cancel.
bool send_capture_command(const std::shared_ptr<app::EventQueue>& relay, const Json& command);
// Asks the worker of the claimed run (or, without one, the current worker)
// to cancel its capture or render; never throws.
void cancel_abandoned_capture();
// The plan's tempo (or `tempo`), clamped, written back into the plan and
// kept for the next worker; nullopt when neither gives one.
std::optional<double> take_capture_tempo(Json& plan, std::optional<double> tempo = std::nullopt);
double clamp_tempo(double value);

// ---------------------------------------------------------------------------
// Routes

Json select_plugin_api(const Json& payload);
Json get_plugin_status();
Json restart_plugin_host_api();
// Restarts `stuck` (a worker whose render never came back) on its plug-in
// and settings when it is still the current worker, whatever capture holds
// the relay; false when another worker is current or the start failed.
bool restart_stuck_worker(const LiveProc& stuck);
// The plug-in load status once it is no longer "loading" (ready, error or
// none), or as it is after `limit`: what a restart that was started ended in.
Json await_plugin_load(std::chrono::milliseconds limit);
Json get_plugin_arch(const std::string& path);
// The same with the machine facts given (the route uses this machine's).
Json get_plugin_arch_on(const std::string& path, const plugins::ArchPlatform& platform);
// The MIDI and transport routes; `payload` is the validated request model.
Json note_on_api(const Json& payload);
Json note_off_api(const Json& payload);
Json keyswitch_hold_api(const Json& payload);
Json retrigger_api(const Json& payload);
Json control_change_api(const Json& payload);
Json panic_api();
Json reset_underruns_api();
Json set_plugin_gain(const Json& payload);
Json set_plugin_tempo(const Json& payload);
Json set_monitor_enabled_api(const Json& payload);
Json set_host_stream_suspended(const Json& payload);
Json open_editor(const Json& payload);
Json cancel_create_samples();

// Binds the standby prewarm, the exit hook and the plug-in host routes.
void install_host_control();

}  // namespace qm::sampling
