// The load watchdog and the parking cache of idle live plug-in workers.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

using namespace std::chrono_literals;

namespace {

// Yields the part after the last slash, so "/plugins/Synth.vst3" gives "Synth.vst3"; a path that
// ends in a slash gives an empty name.
std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wall-clock seconds since the epoch. The sweep subtracts an entry's parked_at from this value, so
// both must use the same clock and unit.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A variable that is set but empty comes back as an empty string, not as nullopt, so the callers'
// value_or defaults cover only an unset one.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// (48000, 128, 'low', None)
std::string settings_text(const app::ParkedHost::Settings& s) {
  const auto& [rate, block, latency, device] = s;
  return "(" + std::to_string(rate) + ", " + std::to_string(block) + ", " + value_repr(Json(latency)) + ", " +
         (device ? value_repr(Json(*device)) : std::string("None")) + ")";
}

// A thread that cannot be started is only logged: the job is dropped and the caller goes on
// without being told.
void detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    log_raw(std::string("[PLUGIN CACHE] could not start a background thread: ") + e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Load budget and watchdog

std::pair<double, std::string> plugin_load_budget(const std::string& path) {
  // The search covers the whole path, folder names included, and ignores case.
  if (to_lower(path).find("kontakt") != std::string::npos) return {180.0, "Kontakt"};
  return {90.0, "Plugin"};
}

// Sleeps without any lock, then takes live.lock to see whether the load it was started for is
// still pending. With a 90 s budget and second_chance set, a host that stays alive gets a warning
// at 90 s and the error at 180 s; a host that has died by 90 s gets the error at once.
void plugin_load_watchdog(const std::string& path, std::int64_t generation, double timeout_s, const std::string& label,
                          bool second_chance) {
  std::this_thread::sleep_for(std::chrono::duration<double>(timeout_s));
  LiveProc ended;  // released after the lock
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  const Json status = app::plugin_load_status().get();
  // Each load is told apart by generation as well as path, so a watchdog left over from an earlier
  // load of the same plug-in does not end the newer one.
  if (generation != live.generation || !live.path || *live.path != path || status.value("state", "") != "loading") {
    return;
  }
  const bool alive = live.proc && live.proc->running();
  const std::string tag = "[" + to_upper(label) + " LOAD] ";
  const std::string seconds = std::to_string(static_cast<std::int64_t>(std::trunc(timeout_s)));
  if (alive && second_chance) {
    log_raw(tag + seconds + "s elapsed, host still alive \u2014 extending once");
    // Only the warning is added. The state stays "loading", which the second watchdog needs to
    // find or it would return without acting.
    app::plugin_load_status().update([&](Json& record) {
      record["warning"] = label + " has been loading for " + seconds +
                          "s. Large libraries scan their content on first load; it may still finish. If it does "
                          "not, it is probably waiting on a license dialog it cannot show.";
    });
    // The new thread sleeps before it asks for live.lock, so starting it while the lock is held
    // does not block. Passing false makes this extension the last.
    start_plugin_load_watchdog(path, generation, timeout_s, label, false);
    return;
  }
  log_raw(tag + "load_plugin timeout/failure after " + seconds + "s");
  app::discard_pending_plugin_state(path);
  app::set_plugin_status("error", path,
                         label + " did not finish loading after " + seconds +
                             "s \u2014 the plugin may be waiting on a license/authorisation dialog it cannot show. "
                             "Try another plugin.");
  if (alive) live.proc->process->terminate();
  ended = std::move(live.proc);
  live.proc.reset();
}

void start_plugin_load_watchdog(const std::string& path, std::int64_t generation, double timeout_s,
                                const std::string& label, bool second_chance) {
  detached([=] { plugin_load_watchdog(path, generation, timeout_s, label, second_chance); });
}

// ---------------------------------------------------------------------------
// Parking

std::int64_t park_cache_size() {
  // Unset or unparsable text gives 1. Negative numbers become 0, which turns parking and reuse
  // off.
  auto text = env_text("QM_PLUGIN_CACHE_SIZE").value_or("1");
  auto n = parse_int(text);
  if (!n) return 1;
  return std::max<std::int64_t>(0, *n);
}

double park_max_idle_seconds() {
  auto text = env_text("QM_PLUGIN_CACHE_IDLE_SECONDS").value_or("900");
  auto v = parse_real(text);
  // NaN has to be caught here: std::max(0.0, NaN) yields 0.0, and the sweep takes 0 as no idle
  // limit.
  if (!v || std::isnan(*v)) return 900.0;
  return std::max(0.0, *v);
}

// A missing launch command and an empty one give the same key. If the path cannot be resolved, it
// is used as given, so a lookup still works with the same spelling.
ParkKey park_key(const std::string& plugin_path, const std::optional<LaunchCmd>& launch_cmd) {
  std::string resolved;
  try {
    resolved = real_path(plugin_path);
  } catch (const std::exception&) {
    resolved = plugin_path;
  }
  return {resolved, launch_cmd.value_or(LaunchCmd{})};
}

// Walks the parked list without locking, so the caller must hold live.lock. The match is by handle
// identity, not by pid or path.
bool is_parked_proc_locked(const LiveProc& proc) {
  if (!proc) return false;
  for (const auto& [key, entry] : app::live_worker().parked) {
    if (entry->proc == proc) return true;
  }
  return false;
}

// Asks the worker to shut down and returns without waiting; a background thread terminates it
// after 2 s and kills it after 1 s more. The entry is not removed from the cache here, the callers
// do that first.
void kill_parked(const app::ParkedHost& entry) {
  LiveProc proc = entry.proc;
  if (!proc || !proc->running()) return;
  {
    // Callers in this file already hold live.lock here, so the order is live.lock, then
    // stdin_lock. Taking them the other way round could deadlock.
    std::lock_guard in(app::live_worker().stdin_lock);
    proc->process->send_line(R"({"type": "shutdown"})");
  }
  detached([proc] {
    if (proc->process->wait_for_exit(2s)) return;
    proc->process->terminate();
    if (proc->process->wait_for_exit(1s)) return;
    proc->process->kill();
    // The handle's last owner reaps the process once it is gone.
  });
}

void drop_parked_locked(const ParkKey& key, const std::string& reason) {
  auto& parked = app::live_worker().parked;
  auto it = std::find_if(parked.begin(), parked.end(), [&](const auto& e) { return e.first == key; });
  if (it == parked.end()) return;
  auto entry = it->second;
  // key may refer into this very element, as when the budget loop passes parked.front().first, so
  // it must not be read after the erase. The entry was copied out beforehand for the same reason.
  parked.erase(it);
  log_raw("[PLUGIN CACHE] evict " + name_of(entry->path) + " (" + reason + ")");
  kill_parked(*entry);
}

void sweep_parked_locked() {
  const double idle_limit = park_max_idle_seconds();
  const double now = now_seconds();
  // The loop erases from the real list, so it walks a copy; the copy also keeps key and entry
  // valid after their element is gone.
  auto snapshot = app::live_worker().parked;
  for (const auto& item : snapshot) {
    // Named copies: clang cannot capture structured bindings in a lambda.
    const auto& key = item.first;
    const auto& entry = item.second;
    if (!entry->proc || !entry->proc->running()) {
      auto& parked = app::live_worker().parked;
      std::erase_if(parked, [&key = key](const auto& e) { return e.first == key; });
      log_raw("[PLUGIN CACHE] dropped " + name_of(entry->path) + " (host exited)");
      continue;
    }
    const double idle = now - entry->parked_at;
    // With a limit of 900, an entry idle for 901 s is evicted and one at exactly 900 s stays.
    if (idle_limit != 0.0 && idle > idle_limit) {
      drop_parked_locked(key, "idle " + std::to_string(static_cast<std::int64_t>(idle)) + "s");
    }
  }
}

// True means the cache now holds the worker; on false it was not added and remains the caller's to
// deal with. The caller must hold live.lock.
bool park_plugin_host_locked(const LiveProc& proc, const std::string& path, const std::optional<LaunchCmd>& launch_cmd,
                             std::int64_t sample_rate, std::int64_t blocksize, const std::string& latency,
                             const std::optional<std::string>& output_device) {
  if (!proc || !proc->running() || path.empty()) return false;
  if (proc->editor_open.load()) {
    log_raw("[PLUGIN CACHE] not parking " + name_of(path) + ": its editor is open");
    return false;
  }
  const std::int64_t size = park_cache_size();
  if (size == 0) return false;
  const ParkKey key = park_key(path, launch_cmd);
  sweep_parked_locked();
  // Keeps at most one entry per key, which the lookups rely on because they stop at the first
  // match.
  drop_parked_locked(key, "replaced by a newer instance");
  bool written = false;
  {
    std::lock_guard in(app::live_worker().stdin_lock);
    // Both lines go out under one hold of stdin_lock, so no other writer that takes it gets in
    // between. If the first fails, the second is not sent.
    written = proc->process->send_line(R"({"type": "panic"})") &&
              proc->process->send_line(R"({"type": "suspend_stream"})");
  }
  if (!written) {
    log_raw("[PLUGIN CACHE] could not park " + name_of(path) + ": the worker's input is closed");
    return false;
  }
  auto& parked = app::live_worker().parked;
  // New entries go to the back, so the loop below evicts the oldest first. With size 1 and A
  // parked, adding B gives two entries and A is dropped; size is at least 1 here, so B itself
  // stays.
  parked.emplace_back(key, std::make_shared<app::ParkedHost>(proc, path, launch_cmd, sample_rate, blocksize, latency,
                                                             output_device));
  while (static_cast<std::int64_t>(parked.size()) > size) drop_parked_locked(parked.front().first, "cache budget");
  log_raw("[PLUGIN CACHE] parked " + name_of(path) + " (" + std::to_string(parked.size()) + "/" + std::to_string(size) +
          ")");
  return true;
}

// A match leaves the cache whatever the outcome, and on success the caller owns the returned
// entry. Without settings, any parked configuration is accepted.
std::shared_ptr<app::ParkedHost> take_parked_host_locked(const std::string& plugin_path,
                                                         const std::optional<LaunchCmd>& launch_cmd,
                                                         const std::optional<app::ParkedHost::Settings>& settings) {
  if (park_cache_size() == 0) return nullptr;
  sweep_parked_locked();
  const ParkKey key = park_key(plugin_path, launch_cmd);
  auto& parked = app::live_worker().parked;
  auto it = std::find_if(parked.begin(), parked.end(), [&](const auto& e) { return e.first == key; });
  if (it == parked.end()) return nullptr;
  auto entry = it->second;
  parked.erase(it);
  if (!entry->proc || !entry->proc->running()) return nullptr;
  // A worker parked at 48000 is not handed out for a request at 44100. It is already off the list,
  // so it must be shut down here or nothing in the cache would end it.
  if (settings && entry->settings() != *settings) {
    log_raw("[PLUGIN CACHE] not reusing " + name_of(entry->path) + ": parked at " + settings_text(entry->settings()) +
            ", asked for " + settings_text(*settings));
    kill_parked(*entry);
    return nullptr;
  }
  return entry;
}

void drop_all_parked(const std::string& reason) {
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  // Keys are collected first because each drop erases from the list being walked.
  std::vector<ParkKey> keys;
  for (const auto& [key, entry] : live.parked) keys.push_back(key);
  for (const auto& key : keys) drop_parked_locked(key, reason);
}

// Kills directly instead of using kill_parked, whose detached thread may need 3 s and would be cut
// off when the process exits.
void shutdown_parked_hosts() {
  std::vector<std::shared_ptr<app::ParkedHost>> entries;
  {
    // At exit: wait a little for a route that holds the lock, never without bound.
    auto& live = app::live_worker();
    std::unique_lock lock(live.lock, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!lock.owns_lock()) return;
    for (auto& [key, entry] : live.parked) entries.push_back(entry);
    live.parked.clear();
  }
  for (const auto& entry : entries) {
    if (entry->proc && entry->proc->process) entry->proc->process->kill();
  }
  // One deadline is shared by all entries: they were all killed beforehand, so three workers take
  // at most about 500 ms together, not 1500.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  for (const auto& entry : entries) {
    if (!entry->proc || !entry->proc->process) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    entry->proc->process->wait_for_exit(std::max(left, 0ms));
  }
}

}  // namespace qm::sampling
