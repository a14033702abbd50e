/*
 * Holds the state that request handlers and worker hosts share, each piece a function-local static
 * behind an accessor, so it is built on first use and lives for the whole process. Output of a
 * live host goes through the deliver functions to whichever readers are attached at that moment,
 * and an exit nobody took is kept for the next readers. Plugin status figures are normalized
 * before they are stored, and a saved plugin state waits in a single slot until a host for the
 * same path takes it. Queues, cancel marks and caches guard themselves with their own mutex, and
 * callbacks and events are fired after it is released.
 */
#include "app/app_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::app {

// The handle is moved into a detached thread and destroyed there, so whoever drops the last
// reference does not have to wait for the process to stop.
LiveHostProc::~LiveHostProc() {
  if (!process) return;
  try {
    std::thread([p = std::move(process)]() mutable { p.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: stop it here rather than leave it unreaped.
    process.reset();
  }
}

// An exit that arrived while nobody listened is taken out under the lock, so only one set of
// readers gets it. Readers without on_exit leave it stored for a later set.
void LiveHostProc::attach_readers(std::shared_ptr<const LiveHostReaders> readers) {
  std::optional<int> pending;
  {
    std::lock_guard lock(readers_lock_);
    readers_ = std::move(readers);
    if (readers_ && readers_->on_exit) pending = std::exchange(undelivered_exit_, std::nullopt);
    // The parameter was moved from above, so it is filled again from the member for use after the
    // lock is gone.
    readers = readers_;
  }
  // Called without the lock, since on_exit may itself call readers() or attach new ones.
  if (pending) readers->on_exit(*pending);
}

// The returned shared pointer keeps this set of readers alive through a callback even if another
// thread attaches new ones meanwhile.
std::shared_ptr<const LiveHostReaders> LiveHostProc::readers() const {
  std::lock_guard lock(readers_lock_);
  return readers_;
}

void LiveHostProc::deliver_event(const Json& event) {
  // The flag is set whether or not readers are attached, and before they see the event, so a
  // reader reacting to it already finds the host marked ready.
  if (event.is_object() && event.value("type", Json()) == "standby_ready") standby_ready.store(true);
  auto r = readers();
  if (r && r->on_event) r->on_event(event);
}

// True means a reader took the line; false, also when nobody is attached, leaves it to the caller.
// The reader gets a mutable reference, so the text may be changed after the call.
bool LiveHostProc::deliver_complete_text(std::string& line) {
  auto r = readers();
  return r && r->on_complete_text && r->on_complete_text(line);
}

void LiveHostProc::deliver_stderr(const std::string& line) {
  auto r = readers();
  if (r && r->on_stderr) {
    r->on_stderr(line);
  } else {
    log_worker_stderr_line("WORKER-STDERR", line);
  }
}

void LiveHostProc::deliver_exit(int return_code) {
  std::shared_ptr<const LiveHostReaders> r;
  {
    // The check and the store share one lock with attach_readers, so an exit cannot slip between
    // them: either the readers are seen here, or attach_readers finds the stored code.
    std::lock_guard lock(readers_lock_);
    r = readers_;
    if (!r || !r->on_exit) {
      undelivered_exit_ = return_code;
      return;
    }
  }
  r->on_exit(return_code);
}

// A signal wins over the status and is returned negative: signal 9 gives -9, while a plain exit
// with status 3 gives 3.
int live_return_code(int exit_status, std::optional<int> exit_signal) {
  return exit_signal ? -*exit_signal : exit_status;
}

ParkedHost::ParkedHost(std::shared_ptr<LiveHostProc> proc_, std::string path_,
                       std::optional<std::vector<std::string>> cmd, std::int64_t sample_rate_, std::int64_t blocksize_,
                       std::string latency_, std::optional<std::string> output_device_)
    : proc(std::move(proc_)),
      path(std::move(path_)),
      launch_cmd(std::move(cmd)),
      sample_rate(sample_rate_),
      blocksize(blocksize_),
      latency(std::move(latency_)),
      output_device(std::move(output_device_)),
      parked_at(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}

// Takes no lock itself; the caller must already hold the one guarding stderr_tail. The oldest
// lines go first once the limit is passed.
void LiveWorkerState::add_stderr_line_locked(std::string line) {
  stderr_tail.push_back(std::move(line));
  while (stderr_tail.size() > STDERR_TAIL_LINES) stderr_tail.pop_front();
}

LiveWorkerState& live_worker() {
  static LiveWorkerState state;
  return state;
}

Json initial_plugin_load_status() { return Json{{"state", "idle"}, {"path", ""}, {"error", ""}, {"warning", ""}}; }
Json initial_plugin_meter_status() { return Json{{"left", 0.0}, {"right", 0.0}, {"gain_db", 0.0}}; }
// Has just five of the keys that normalized_plugin_engine writes, so a reader of this record must
// cope with flags such as stream_alive being absent.
Json initial_plugin_engine_status() {
  return Json{{"underruns", 0},
              {"callback_status", ""},
              {"queue_depth", 0},
              {"sample_rate", INITIAL_SAMPLE_RATE},
              {"blocksize", INITIAL_BLOCKSIZE}};
}

SharedRecord& plugin_load_status() {
  static SharedRecord record(initial_plugin_load_status());
  return record;
}
SharedRecord& plugin_meter_status() {
  static SharedRecord record(initial_plugin_meter_status());
  return record;
}
SharedRecord& plugin_engine_status() {
  static SharedRecord record(initial_plugin_engine_status());
  return record;
}
// One slot for the whole process. A null raw_state means nothing is held, which differs from an
// empty string, a held but empty state.
SharedRecord& pending_state_restore() {
  static SharedRecord record(Json{{"path", nullptr}, {"raw_state", nullptr}});
  return record;
}

// Replaces the whole record, so a warning left by an earlier load is cleared too.
void set_plugin_status(const std::string& state, const std::string& path, const std::string& error) {
  plugin_load_status().set(Json{{"state", state}, {"path", path}, {"error", error}, {"warning", ""}});
}

namespace {

double clamped(double value, double lo, double hi) {
  // NaN fails every comparison and would pass through min and max unchanged, so it is caught
  // first.
  if (std::isnan(value)) return lo;
  return std::min(std::max(value, lo), hi);
}

// An engine figure as an integer; `fallback` for an absent, null or
// unreadable value (a zero too when `zero_is_missing`), then held at `floor`.
std::int64_t engine_int(const Json& engine, std::string_view key, std::int64_t fallback, std::int64_t floor,
                        bool zero_is_missing = false) {
  const Json* v = find_key(engine, key);
  std::int64_t n = fallback;
  if (v != nullptr && !v->is_null()) {
    try {
      n = strict_int(*v);
    } catch (const std::exception&) {
      n = fallback;
    }
    // Done before the floor, otherwise a blocksize of 0 would become 1 instead of 1024. A negative
    // figure is not treated as missing: -5 ends at the floor of 1.
    if (zero_is_missing && n == 0) n = fallback;
  }
  return std::max(n, floor);
}

bool engine_flag(const Json& engine, std::string_view key, bool fallback) {
  const Json* v = find_key(engine, key);
  return v == nullptr || v->is_null() ? fallback : truthy(*v);
}

std::string engine_text(const Json& engine, std::string_view key) {
  const Json* v = find_key(engine, key);
  if (v == nullptr || v->is_null()) return "";
  // A value that is not a string is written out as JSON text, so the field is a string in every
  // case.
  return v->is_string() ? v->get<std::string>() : to_json_text(*v, JsonStyle::Protocol);
}

}  // namespace

// Out-of-range levels are held at the limits: a left of 1.7 is stored as 1.0, and a NaN gain as
// -48.
void set_plugin_meter(double left, double right, double gain_db) {
  plugin_meter_status().set(Json{{"left", clamped(left, 0.0, 1.0)},
                                 {"right", clamped(right, 0.0, 1.0)},
                                 {"gain_db", clamped(gain_db, -48.0, 12.0)}});
}

// Null is not an object, so every figure takes its fallback, for example 44100 for sample_rate and
// true for stream_alive.
Json default_plugin_engine_figures() { return normalized_plugin_engine(nullptr); }

// Builds a fresh record with a fixed set of keys; anything else in the input is dropped.
Json normalized_plugin_engine(const Json& engine) {
  const Json e = engine.is_object() ? engine : Json::object();
  return Json{{"underruns", engine_int(e, "underruns", 0, 0)},
              {"callback_status", engine_text(e, "callback_status")},
              {"queue_depth", engine_int(e, "queue_depth", 0, 0)},
              {"sample_rate", engine_int(e, "sample_rate", 44100, 1, true)},
              {"blocksize", engine_int(e, "blocksize", 1024, 1, true)},
              {"stream_alive", engine_flag(e, "stream_alive", true)},
              {"user_suspended", engine_flag(e, "user_suspended", false)},
              {"monitor_enabled", engine_flag(e, "monitor_enabled", true)},
              {"callback_running", engine_flag(e, "callback_running", false)},
              {"callbacks", engine_int(e, "callbacks", 0, 0)},
              {"processblock_called", engine_flag(e, "processblock_called", false)},
              {"callback_error", engine_text(e, "callback_error")},
              {"reset_error", engine_text(e, "reset_error")}};
}

void set_plugin_engine(const Json& engine) { plugin_engine_status().set(normalized_plugin_engine(engine)); }

bool hold_plugin_state_for_restore(const std::string& path, const std::string& raw_state) {
  // An empty state is held too: it still replaces an older one, so the next
  // host never gets a state that belongs to an earlier request.
  if (path.empty()) return false;
  pending_state_restore().set(Json{{"path", path}, {"raw_state", raw_state}});
  return true;
}

// Without a path, whatever is held is dropped; with one, only a state held for that path. Returns
// whether something was dropped.
bool discard_pending_plugin_state(const std::optional<std::string>& path) {
  return pending_state_restore().update([&](Json& held) {
    if (held["raw_state"].is_null()) return false;
    if (path && held["path"] != *path) return false;
    held = Json{{"path", nullptr}, {"raw_state", nullptr}};
    return true;
  });
}

// Hands a state out once: the slot is cleared in the same update that reads it. A state held for
// another path stays where it is.
Json take_pending_state(const std::string& path) {
  return pending_state_restore().update([&](Json& held) -> Json {
    if (held["raw_state"].is_null() || held["path"] != path) return nullptr;
    Json raw = held["raw_state"];
    held = Json{{"path", nullptr}, {"raw_state", nullptr}};
    // Tested after the slot is cleared, so an empty state is used up as well, and the caller sees
    // null as if nothing had been held.
    if (raw.is_string() && raw.get<std::string>().empty()) return nullptr;
    return raw;
  });
}

void EventQueue::put(Json event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  cv_.notify_one();
}

std::optional<Json> EventQueue::get(double timeout_s) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and events queued before the call, which are returned
  // without waiting. A timeout of 0 simply polls.
  if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !events_.empty(); })) {
    return std::nullopt;
  }
  Json out = std::move(events_.front());
  events_.pop_front();
  return out;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

CaptureRelayState& capture_relay() {
  static CaptureRelayState state;
  return state;
}

StandbyPoolState& standby_pool() {
  static StandbyPoolState state;
  return state;
}

std::size_t native_standby_pool_size(const runtime::OptEnv& env) {
  std::optional<std::string> value;
  // A given environment is the only one consulted: if it lacks the key, the default applies and
  // the process environment is not read.
  if (env) {
    auto it = env->find("QUILLMERE_STANDBY_POOL_SIZE");
    if (it != env->end()) value = it->second;
  } else if (const char* v = std::getenv("QUILLMERE_STANDBY_POOL_SIZE")) {
    value = v;
  }
  if (!value) return NATIVE_STANDBY_POOL;
  const auto n = qm::parse_int(*value);
  // A value out of range falls back to the default rather than to the nearest limit. 0 is accepted
  // and gives an empty pool.
  if (!n || *n < 0 || *n > static_cast<std::int64_t>(MAX_NATIVE_STANDBY_POOL)) return NATIVE_STANDBY_POOL;
  return static_cast<std::size_t>(*n);
}

std::size_t standby_pool_size(std::string_view key) {
  return key == qm::current_executable().string() ? native_standby_pool_size() : OTHER_STANDBY_POOL;
}

HardwareCaptureState& hardware_capture() {
  static HardwareCaptureState state;
  return state;
}

PluginRegistryState& plugin_registry() {
  static PluginRegistryState state;
  return state;
}

const std::vector<std::string>& host_side_worker_errors() {
  // A stream whose audio server went away during a run ("The audio output
  // stopped") is the machine's fault too.
  static const std::vector<std::string> errors{"Failed to import audio host dependencies",
                                               "Failed to start audio stream", "Plugin editor",
                                               "No plugin path provided", "The audio output stopped"};
  return errors;
}

StateCaptureState& state_capture() {
  static StateCaptureState state;
  return state;
}

// Semitones above C within one octave, keyed by lower-case letters only, so callers must fold the
// case first.
const std::map<char, int>& sfz_note_base() {
  static const std::map<char, int> base{{'c', 0}, {'d', 2}, {'e', 4}, {'f', 5}, {'g', 7}, {'a', 9}, {'b', 11}};
  return base;
}

bool skip_prewarm(const runtime::OptEnv& env) {
  std::optional<std::string> value;
  if (env) {
    auto it = env->find("QUILLMERE_SKIP_PREWARM");
    if (it != env->end()) value = it->second;
  } else if (const char* v = std::getenv("QUILLMERE_SKIP_PREWARM")) {
    value = v;
  }
  // Only the exact text "1" counts; "true" or "01" does not.
  return value && *value == "1";
}

void NativeSamplingCancels::add(const std::shared_ptr<Event>& cancel) {
  std::lock_guard lock(mutex_);
  events_.insert(cancel);
}

void NativeSamplingCancels::remove(const std::shared_ptr<Event>& cancel) {
  std::lock_guard lock(mutex_);
  events_.erase(cancel);
}

// Returns how many events were flagged. They stay registered until remove is called for them, and
// the copied pointers keep each one alive while it is set.
std::size_t NativeSamplingCancels::cancel_all() {
  // Set outside the lock: a run that ends meanwhile only has a flag set
  // that nobody reads any more.
  std::vector<std::shared_ptr<Event>> events;
  {
    std::lock_guard lock(mutex_);
    events.assign(events_.begin(), events_.end());
  }
  for (const auto& e : events) e->set();
  return events.size();
}

std::size_t NativeSamplingCancels::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

NativeSamplingCancels& native_sampling_cancels() {
  static NativeSamplingCancels cancels;
  return cancels;
}

// A cancel may arrive before its job starts. A mark no older than grace_ is kept and stops the job
// at once; an older one is dropped so that it cannot stop a later job with the same id.
void BatchTrimCancels::job_started(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  running_.insert(job_id);
  auto mark = cancelled_.find(job_id);
  if (mark != cancelled_.end() && std::chrono::steady_clock::now() - mark->second > grace_) cancelled_.erase(mark);
}

void BatchTrimCancels::job_finished(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  running_.erase(job_id);
  cancelled_.erase(job_id);
}

void BatchTrimCancels::request_cancel(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  // Sweeps only when the limit is reached. If every marked job is running nothing is removed, and
  // the map may then grow past the limit.
  if (cancelled_.size() >= BATCH_TRIM_CANCEL_MAX) {
    // Only marks of jobs that are not running may go: a running job's mark
    // is what stops it.
    for (auto it = cancelled_.begin(); it != cancelled_.end();) {
      it = running_.count(it->first) ? std::next(it) : cancelled_.erase(it);
    }
  }
  // A repeated request renews the time, and with it the grace period that job_started measures.
  cancelled_[job_id] = std::chrono::steady_clock::now();
}

// The age of a mark plays no part here; it is judged once, in job_started.
bool BatchTrimCancels::is_cancelled(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return cancelled_.count(job_id) != 0;
}

std::size_t BatchTrimCancels::marks() const {
  std::lock_guard lock(mutex_);
  return cancelled_.size();
}

BatchTrimCancels& batch_trim_cancels() {
  static BatchTrimCancels cancels;
  return cancels;
}

// Entries are kept in order of use, the least recently used in front, so a hit moves to the back.
// Returns a copy, which stays valid after eviction.
std::optional<Json> SampleAnalysisCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without invalidating iterators, so the one stored in index_ stays
  // correct.
  entries_.splice(entries_.end(), entries_, it->second);
  return it->second->second;
}

void SampleAnalysisCache::put(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    // A known key is overwritten in place and counts as used; the size does not change, so no
    // eviction is needed.
    it->second->second = std::move(value);
    entries_.splice(entries_.end(), entries_, it->second);
    return;
  }
  entries_.emplace_back(key, std::move(value));
  index_[key] = std::prev(entries_.end());
  while (entries_.size() > capacity_) {
    // The index entry goes first because its key is read from the front node. With a capacity of
    // 64, the 65th distinct key pushes out the one unused for longest.
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
}

std::size_t SampleAnalysisCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SampleAnalysisCache& sample_analysis_cache() {
  static SampleAnalysisCache cache(64);
  return cache;
}

// The caller supplies the time, and the latest call wins even if its time is earlier than the
// stored one.
void RenderCacheServed::served(const std::string& path, double when_s) {
  std::lock_guard lock(mutex_);
  served_[path] = when_s;
}

std::optional<double> RenderCacheServed::last_served(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = served_.find(path);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

// A snapshot: paths served after the lock is released are not in it.
std::vector<std::string> RenderCacheServed::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(served_.size());
  for (const auto& entry : served_) out.push_back(entry.first);
  return out;
}

RenderCacheServed& render_cache_served() {
  static RenderCacheServed served;
  return served;
}

Json fx_baked_trim() {
  return Json{{"sampleStart", 0},  {"trimStart", 0},       {"start", 0},         {"offset", 0},
              {"sample_start", 0}, {"sampleEnd", nullptr}, {"trimEnd", nullptr}, {"end", nullptr}};
}

// DOUBLE is the one entry that changes, to FLOAT; the others map to themselves.
Json source_depth_subtypes() {
  return Json{
      {"PCM_16", "PCM_16"}, {"PCM_24", "PCM_24"}, {"PCM_32", "PCM_32"}, {"FLOAT", "FLOAT"}, {"DOUBLE", "FLOAT"}};
}

}  // namespace qm::app
