#pragma once
// Process-wide state that the route handlers and the worker monitors share:
// the live plug-in worker and its status records, parked and standby
// workers, the capture relay, the hardware capture worker, the plug-in
// registry maps, the state-capture handshake and the cancel sets of running
// jobs. Every value here is read and written from several threads, so each
// sits behind the mutex named beside it or is replaced whole under a lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "runtime/runtime_config.hpp"
#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/event.hpp"
#include "common/value.hpp"

namespace qm::app {

// A record that is only ever replaced whole: readers get a copy.
class SharedRecord {
 public:
  explicit SharedRecord(Json initial) : value_(std::move(initial)) {}
  Json get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(Json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Reads and replaces the record in one step; answers what `fn` answers.
  template <class Fn>
  auto update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  Json value_;
};

using Event = qm::Event;

// Who reads a live plug-in worker's pipes. A standby worker has none until
// it is taken over; its output is drained and dropped meanwhile.
struct LiveHostReaders {
  std::function<void(const Json& event)> on_event;         // every JSON line of standard output
  std::function<void(const std::string& line)> on_stderr;  // every standard-error line
  std::function<void(int return_code)> on_exit;            // once, after the output ended and the reap
  // A capture's complete record, as the worker wrote it: megabytes of
  // takes relayed as text instead of being read. False: not taken, the
  // line is read and goes to on_event like any other.
  std::function<bool(std::string& text)> on_complete_text;
};

// A live plug-in worker process and the tags the host control keeps on it.
// `generation` and `launch_cmd` are read and written under live_worker().lock.
struct LiveHostProc {
  LiveHostProc() = default;
  LiveHostProc(const LiveHostProc&) = delete;
  LiveHostProc& operator=(const LiveHostProc&) = delete;
  // Hands the process to a thread of its own that stops and reaps it, so
  // that dropping the last handle never blocks the dropper (which may hold
  // a lock the worker's readers need).
  ~LiveHostProc();

  std::shared_ptr<WorkerProcess> process;
  std::optional<std::int64_t> generation;
  std::optional<std::vector<std::string>> launch_cmd;
  std::atomic<bool> editor_open{false};
  // A standby worker said "standby_ready": it found an audio output and
  // waits for a load. One that found none retires without saying it.
  std::atomic<bool> standby_ready{false};
  // Why the last editor request failed; under live_worker().lock.
  std::optional<std::string> editor_error;

  int pid() const { return process ? process->pid() : -1; }
  bool running() const { return process && process->running(); }
  // Replaces the readers; an exit that happened while there were none is
  // delivered to the new readers at once.
  void attach_readers(std::shared_ptr<const LiveHostReaders> readers);
  std::shared_ptr<const LiveHostReaders> readers() const;
  // Called by the process's own reader threads.
  void deliver_event(const Json& event);
  // A line that is a capture's complete record: true when the readers took it.
  bool deliver_complete_text(std::string& line);
  void deliver_stderr(const std::string& line);
  void deliver_exit(int return_code);

 private:
  mutable std::mutex readers_lock_;
  std::shared_ptr<const LiveHostReaders> readers_;
  std::optional<int> undelivered_exit_;
};

// The exit status as the host control reads it: minus the signal number for
// a worker ended by a signal, else its exit code.
int live_return_code(int exit_status, std::optional<int> exit_signal);

// An idle live plug-in worker kept for reuse.
struct ParkedHost {
  using Settings = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;
  ParkedHost(std::shared_ptr<LiveHostProc> proc, std::string path, std::optional<std::vector<std::string>> launch_cmd,
             std::int64_t sample_rate, std::int64_t blocksize, std::string latency,
             std::optional<std::string> output_device);
  std::shared_ptr<LiveHostProc> proc;
  std::string path;
  std::optional<std::vector<std::string>> launch_cmd;
  std::int64_t sample_rate;
  std::int64_t blocksize;
  std::string latency;
  std::optional<std::string> output_device;
  double parked_at;  // wall-clock seconds
  // What a reuse must match exactly: a null device differs from "".
  Settings settings() const { return {sample_rate, blocksize, latency, output_device}; }
};

inline constexpr std::int64_t INITIAL_SAMPLE_RATE = 48000;
inline constexpr std::int64_t INITIAL_BLOCKSIZE = 128;
inline constexpr std::size_t STDERR_TAIL_LINES = 20;

// The live plug-in worker. `lock` guards every field; `stdin_lock` keeps one
// writer at a time on the worker's standard input.
struct LiveWorkerState {
  std::mutex lock;
  std::mutex stdin_lock;
  std::shared_ptr<LiveHostProc> proc;
  std::optional<std::string> path;
  std::int64_t generation = 0;
  std::deque<std::string> stderr_tail;  // at most STDERR_TAIL_LINES
  // Parked idle workers by park key (resolved path, launch command), oldest first.
  std::vector<std::pair<std::pair<std::string, std::vector<std::string>>, std::shared_ptr<ParkedHost>>> parked;
  std::optional<double> tempo;
  std::int64_t current_sample_rate = INITIAL_SAMPLE_RATE;
  std::int64_t current_blocksize = INITIAL_BLOCKSIZE;
  std::string current_latency = "low";
  std::string current_output_device;

  // Appends a standard-error line, keeping the last STDERR_TAIL_LINES; call
  // with `lock` held.
  void add_stderr_line_locked(std::string line);
};
LiveWorkerState& live_worker();

// Status records that the front-end polls, replaced whole by their writers.
SharedRecord& plugin_load_status();     // {"state": "idle", "path": "", "error": "", "warning": ""}
SharedRecord& plugin_meter_status();    // {"left": 0.0, "right": 0.0, "gain_db": 0.0}
SharedRecord& plugin_engine_status();   // underruns, callback_status, queue_depth, sample_rate, blocksize
SharedRecord& pending_state_restore();  // {"path": null, "raw_state": null}
Json initial_plugin_load_status();
Json initial_plugin_meter_status();
Json initial_plugin_engine_status();

// Helpers of the live plug-in host state, shared by the plug-in routes.
// The load status: {"state", "path", "error", "warning": ""}.
void set_plugin_status(const std::string& state, const std::string& path = "", const std::string& error = "");
// The meter levels, clamped to 0.0 .. 1.0, and the gain, clamped to
// -48.0 .. 12.0 dB.
void set_plugin_meter(double left = 0.0, double right = 0.0, double gain_db = 0.0);
// The thirteen engine figures read from a worker's engine report, each
// converted and held in range; a missing or zero rate or block size reads
// 44100 Hz and 1024 frames (the record a worker reports, not the initial one).
void set_plugin_engine(const Json& engine = nullptr);
Json normalized_plugin_engine(const Json& engine);
Json default_plugin_engine_figures();
// Keeps a plug-in's raw state to restore into the next host after a restart;
// false when the path is empty. An empty state is held, but taken as none.
bool hold_plugin_state_for_restore(const std::string& path, const std::string& raw_state);
// Drops the held state (only for `path` when given); whether one was dropped.
bool discard_pending_plugin_state(const std::optional<std::string>& path = std::nullopt);
// The raw state held for `path`, forgotten once taken; null when none.
Json take_pending_state(const std::string& path);

// Files searched for embedded sampler metadata (lower-cased name endings).
inline constexpr std::string_view SAMPLER_METADATA_EXTS[] = {".wav", ".aif", ".aiff"};
// Command-line marker of this backend's plug-in host workers.
inline constexpr std::string_view PLUGIN_HOST_ARGV_MARKER = "--qm-worker plugin_host";

// Standard-error lines of the window system that carry no information.
inline constexpr std::string_view APPKIT_NOISE_PATTERN = "ApplePersistenceIgnoreState";
// Lower and upper bound of a live current-state render stream's idle time-out.
inline constexpr double LIVE_RENDER_IDLE_TIMEOUT_MIN_S = 30.0;
inline constexpr double LIVE_RENDER_IDLE_TIMEOUT_MAX_S = 90.0;

// A thread-safe queue of worker events (the capture relay). The capture
// relay's events are objects, but for a complete record passed on as the
// worker wrote it: a string holding its text.
class EventQueue {
 public:
  void put(Json event);
  // The next event, waiting at most `timeout_s`; nullopt on time-out.
  std::optional<Json> get(double timeout_s);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> events_;
};

// The single relay of capture events from the monitor thread to a streaming
// route; null when no capture runs.
struct CaptureRelayState {
  std::mutex lock;
  std::shared_ptr<EventQueue> queue;
  // The worker the claimant's run was sent to: an abandoned run is cancelled
  // there even when another plug-in became current since.
  std::shared_ptr<LiveHostProc> worker;
};
CaptureRelayState& capture_relay();

// Prewarmed idle plug-in workers per interpreter key.
inline constexpr std::size_t NATIVE_STANDBY_POOL = 4;
inline constexpr std::size_t OTHER_STANDBY_POOL = 2;
struct StandbyPoolState {
  std::mutex lock;
  // Pools in the order their keys were first added, each oldest first.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<LiveHostProc>>>> procs;
};
StandbyPoolState& standby_pool();
// Standby workers kept for the backend's own executable: the setting
// QUILLMERE_STANDBY_POOL_SIZE (a whole number from 0 to
// MAX_NATIVE_STANDBY_POOL; 0 keeps none), NATIVE_STANDBY_POOL when it is
// absent or holds anything else.
inline constexpr std::size_t MAX_NATIVE_STANDBY_POOL = 16;
std::size_t native_standby_pool_size(const runtime::OptEnv& env = std::nullopt);
// The native size for the backend's own executable, two for any other
// interpreter key.
std::size_t standby_pool_size(std::string_view key);

struct HardwareCaptureState {
  std::mutex lock;
  std::shared_ptr<WorkerProcess> proc;
};
HardwareCaptureState& hardware_capture();

// The plug-in registry maps, loaded at start by their owner. `lock` guards
// the maps; `write_lock` keeps one writer of a registry file at a time.
struct PluginRegistryState {
  std::mutex lock;
  std::mutex write_lock;
  Json blacklist = Json::object();           // plug-in path -> failure record
  Json category_overrides = Json::object();  // plug-in path -> "instrument" | "effect"
  Json arch_cmd_cache = Json::object();      // plug-in path -> interpreter command
  Json arch_disk_cache = Json::object();     // binary path -> {bin, mtime, x86}
  std::optional<std::string> plugin_host_build;
};
PluginRegistryState& plugin_registry();
// Beginnings of worker error texts that are the host's fault, not the plug-in's.
const std::vector<std::string>& host_side_worker_errors();

// One state capture at a time: the route holds `lock`, the monitor thread
// stores the worker's answer in `result` and sets `event`.
struct StateCaptureState {
  std::mutex lock;
  Event event;
  SharedRecord result{nullptr};
  // The worker the running capture asked; an answer of any other worker is
  // dropped. Guarded by `asked_lock`, never held with `lock` of live_worker().
  std::mutex asked_lock;
  std::shared_ptr<LiveHostProc> asked;
  // The id the running capture sent; only an answer echoing it is taken.
  std::string asked_request_id;
};
StateCaptureState& state_capture();

// Semitone of each natural note letter (lower case keys only).
const std::map<char, int>& sfz_note_base();

// True only when QUILLMERE_SKIP_PREWARM is exactly "1".
bool skip_prewarm(const runtime::OptEnv& env = std::nullopt);

// ---------------------------------------------------------------------------
// Cancel sets of running jobs

// The cancel signals of running native sampling runs: a run adds its event
// when it starts and removes it when its stream ends; a cancel sets them all.
class NativeSamplingCancels {
 public:
  void add(const std::shared_ptr<Event>& cancel);
  void remove(const std::shared_ptr<Event>& cancel);
  // Sets every signal present; answers how many.
  std::size_t cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Event>> events_;
};
NativeSamplingCancels& native_sampling_cancels();
inline constexpr std::string_view NATIVE_SAMPLING_CANCELLED = "Create Samples was stopped before this note.";

// Cancel marks of batch trims. A mark lives until its job ends; the set is
// bounded by dropping marks of jobs that are not running, never the mark of
// a running job. A mark made while no job of its id runs stops only a job
// that starts within the grace (a cancel that overtook its batch's start),
// never a later one that reuses the id.
inline constexpr std::size_t BATCH_TRIM_CANCEL_MAX = 32;
inline constexpr std::chrono::milliseconds BATCH_TRIM_CANCEL_GRACE{3000};
class BatchTrimCancels {
 public:
  explicit BatchTrimCancels(std::chrono::milliseconds grace = BATCH_TRIM_CANCEL_GRACE) : grace_(grace) {}
  void job_started(const std::string& job_id);
  // Forgets the job and its mark.
  void job_finished(const std::string& job_id);
  void request_cancel(const std::string& job_id);
  bool is_cancelled(const std::string& job_id) const;
  std::size_t marks() const;

 private:
  std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  std::set<std::string> running_;
  std::map<std::string, std::chrono::steady_clock::time_point> cancelled_;  // id -> when marked
};
BatchTrimCancels& batch_trim_cancels();

// Descriptions of samples (waveform peaks, metadata), least recently used
// dropped beyond `capacity`.
class SampleAnalysisCache {
 public:
  explicit SampleAnalysisCache(std::size_t capacity = 64) : capacity_(capacity) {}
  std::optional<Json> get(const std::string& key);
  void put(const std::string& key, Json value);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<std::pair<std::string, Json>> entries_;  // oldest first
  std::unordered_map<std::string, std::list<std::pair<std::string, Json>>::iterator> index_;
};
SampleAnalysisCache& sample_analysis_cache();

// Effect renders served, with when they were last served (seconds).
class RenderCacheServed {
 public:
  void served(const std::string& path, double when_s);
  std::optional<double> last_served(const std::string& path) const;
  // Every path served so far, as one consistent snapshot.
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, double> served_;
};
RenderCacheServed& render_cache_served();
inline constexpr std::int64_t FX_RENDER_CACHE_MAX_BYTES = 2147483648LL;
inline constexpr double FX_RENDER_CACHE_RECENT_SECONDS = 600.0;
inline constexpr double FX_RENDER_CACHE_STALE_PART_SECONDS = 3600.0;
inline constexpr std::string_view MERGE_OUTPUT_NAME_PATTERN = R"(.+__merge__.+__\d{2,}\.wav)";

// ---------------------------------------------------------------------------
// Constants and types that the route stretches bind for their handlers

// A native sampling run was cancelled before a note.
class NativeSamplingStopped : public qm::RuntimeError {
 public:
  NativeSamplingStopped() : qm::RuntimeError(std::string(NATIVE_SAMPLING_CANCELLED)) {}
};

// Wraps the pre-rendered instrument of a native run so that a cancel takes
// effect at the next note, never inside one. `Inner` is callable with a list
// of MIDI messages (and further arguments); `starts_note` tells whether a
// list starts a note.
template <class Inner, class Messages>
class StoppableNativeInstrument {
 public:
  using StartsNote = std::function<bool(const Messages&)>;
  StoppableNativeInstrument(Inner inner, std::shared_ptr<Event> cancel, StartsNote starts_note)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), starts_note_(std::move(starts_note)) {}

  template <class... Args>
  decltype(auto) operator()(const Messages& messages, Args&&... args) {
    if (cancel_ && cancel_->is_set() && starts_note_(messages)) {
      refused_.fetch_add(1);
      throw NativeSamplingStopped();
    }
    return inner_(messages, std::forward<Args>(args)...);
  }
  Inner& inner() { return inner_; }
  int refused() const { return refused_.load(); }

 private:
  Inner inner_;
  std::shared_ptr<Event> cancel_;
  StartsNote starts_note_;
  std::atomic<int> refused_{0};
};

// The hardware capture worker did not report its start in time.
class HardwareWorkerStalled : public qm::RuntimeError {
 public:
  using qm::RuntimeError::RuntimeError;
};
inline constexpr double HARDWARE_WORKER_STARTUP_TIMEOUT_S = 30.0;

// Trim fields laid over a region whose audio an effect bake already trimmed.
Json fx_baked_trim();
// Sample format of a source file -> format of its exported copy.
Json source_depth_subtypes();
// The apostrophe and the typographic single quotes, doubled when a value is
// quoted for a PowerShell single-quoted string.
inline constexpr std::string_view PS_SINGLE_QUOTES = "'\u2018\u2019\u201A\u201B";
// Picker outputs that mean the user cancelled.
inline constexpr std::string_view PICKER_CANCEL_MARKERS[] = {"-128", "user canceled", "user cancelled"};

}  // namespace qm::app
