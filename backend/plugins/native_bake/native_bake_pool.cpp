// Started engines with their chain loaded, kept per pool key for later bakes
// of the same chain: at most six idle per key, each for at most 90 s, all
// stopped when the backend exits.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/backend_server.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"

namespace qm::plugins::bake_detail {
namespace fs = std::filesystem;

namespace {

// `released` is on the monotonic_now() scale. Releases append, so a list runs from the longest
// idle host to the latest.
struct Idle {
  double released;
  std::unique_ptr<NativeBakeHost> host;
};

using Stale = std::vector<std::unique_ptr<NativeBakeHost>>;

// Never destroyed: the idle timer and exit handlers may still reach it.
struct Pool {
  std::mutex lock;
  std::vector<std::pair<PoolKey, std::vector<Idle>>> idle;  // keys in first-release order
  std::optional<double> reaper_due;                         // the armed timer's time on the monotonic clock
  bool reaper_firing = false;
  std::uint64_t generation = 0;  // a timer thread of an older one ends
  std::condition_variable wake;
  std::thread reaper;
  std::optional<double> idle_limit;  // tests only
};

Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool();
    // The sweeps run while the static is still being initialised, so they must not call pool()
    // themselves. Other threads that arrive first wait here until they finish.
    sweep_abandoned_bake_folders();
    sweep_expired_bake_results();
    app::register_exit_handler("native_bake_pool", [] { shutdown_pool(); });
    return made;
  }();
  return *p;
}

double idle_limit(const Pool& p) { return p.idle_limit.value_or(POOL_IDLE_S); }

// The pointer leads into p.idle: use it under the lock, and not after a key was added or
// reap_locked() or drop_empty_keys() ran.
std::vector<Idle>* idle_list(Pool& p, const PoolKey& key) {
  for (auto& [k, list] : p.idle)
    if (k == key) return &list;
  return nullptr;
}

void drop_empty_keys(Pool& p) {
  std::erase_if(p.idle, [](const auto& entry) { return entry.second.empty(); });
}

// Lock held.
Stale reap_locked(Pool& p, double now) {
  // Hosts are handed back rather than stopped here, because stopping one can take two seconds and
  // the lock is held. The caller passes them to stop_all() after unlocking.
  Stale stale;
  for (auto& [key, list] : p.idle) {
    std::vector<Idle> keep;
    for (Idle& entry : list) {
      // The limit itself still counts as fresh: released at 100 with a limit of 90, a host stays
      // at 190 and goes just after. A dead engine goes at any age.
      if (now - entry.released > idle_limit(p) || !entry.host->alive()) stale.push_back(std::move(entry.host));
      else keep.push_back(std::move(entry));
    }
    // The front holds the oldest, so they go first: of eight live hosts, extra is 2 and entries 0
    // and 1 leave.
    const std::size_t extra = keep.size() > POOL_MAX_HOSTS ? keep.size() - POOL_MAX_HOSTS : 0;
    for (std::size_t i = 0; i < extra; ++i) stale.push_back(std::move(keep[i].host));
    // The entries just emptied must go too, as the next reap would call alive() on their null
    // hosts.
    keep.erase(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(extra));
    list = std::move(keep);
  }
  drop_empty_keys(p);
  return stale;
}

std::optional<double> delay_locked(const Pool& p, double now) {
  std::optional<double> earliest;
  for (const auto& [key, list] : p.idle)
    for (const Idle& entry : list) earliest = earliest ? std::min(*earliest, entry.released) : entry.released;
  if (!earliest) return std::nullopt;
  // Released at 100 with a limit of 90, seen at 130, gives 60.05 s. The slack makes the timer fire
  // after the strict limit has passed, and an overdue host still gets a delay of 0.05 s.
  return std::max(REAPER_SLACK_S, *earliest + idle_limit(p) - now + REAPER_SLACK_S);
}

void reaper_loop(std::uint64_t generation);

// Lock held. At most one timer is pending; a pending one is due no later
// than a newer host's own expiry, so it is never re-armed.
void arm_locked(Pool& p, double now) {
  if (p.reaper_due || p.reaper_firing) return;
  const auto delay = delay_locked(p, now);
  if (!delay) return;
  p.reaper_due = now + *delay;
  // The thread is started on first need and then reused. It blocks on the lock the caller holds,
  // so it sees the due time set above. After shutdown_pool() took the old thread, a later release
  // starts one here with the new generation.
  if (!p.reaper.joinable()) p.reaper = std::thread(reaper_loop, p.generation);
  p.wake.notify_all();
}

// Call without the pool lock: each engine may take its two seconds to quit.
void stop_all(Stale& hosts) {
  for (auto& host : hosts) retire(std::move(host));
  hosts.clear();
}

void reaper_loop(std::uint64_t generation) {
  Pool& p = pool();
  std::unique_lock lock(p.lock);
  while (p.generation == generation) {
    if (!p.reaper_due) {
      p.wake.wait(lock);
      continue;
    }
    // Computed anew after every wake, so an early or spurious one just waits again.
    const double remaining = *p.reaper_due - monotonic_now();
    if (remaining > 0) {
      p.wake.wait_for(lock, std::chrono::duration<double>(remaining));
      continue;
    }
    // Has to be cleared before arm_locked() below, which returns at once while a due time is set;
    // the timer would otherwise not be armed for the hosts that remain.
    p.reaper_due.reset();
    p.reaper_firing = true;
    const double now = monotonic_now();
    Stale stale = reap_locked(p, now);
    p.reaper_firing = false;
    arm_locked(p, now);
    // Unlocked while engines stop, so bakes can use the pool meanwhile. The generation is read
    // again only once the lock is back.
    lock.unlock();
    stop_all(stale);
    lock.lock();
  }
}

}  // namespace

std::size_t sweep_abandoned_bake_folders(std::chrono::seconds min_age) noexcept {
  std::size_t removed = 0;
  try {
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : fs::directory_iterator(system_temp_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(BAKED_DIR_PREFIX, 0) != 0) continue;
      struct stat st {};
      // lstat() does not follow links, so a link bearing the prefix fails the folder test. The uid
      // test passes over folders of other users in a shared temporary folder.
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      // A host that has not rendered yet has an empty folder too, so age is what marks one as
      // abandoned. An mtime in the future gives a negative age and is skipped.
      if (now - changed < min_age) continue;
      // rmdir: only an empty folder goes.
      if (::rmdir(entry.path().c_str()) == 0) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

std::size_t sweep_expired_bake_results(std::chrono::seconds min_age,
                                       const std::optional<std::string>& cache_folder) noexcept {
  std::size_t removed = 0;
  try {
    // The age the cache keeps: that of its oldest render, or none at all.
    struct timespec horizon {};
    ::clock_gettime(CLOCK_REALTIME, &horizon);
    std::error_code ec;
    // A missing or unreadable cache folder sets ec instead of throwing; if no render was seen, the
    // horizon stays at the present and min_age alone decides on age.
    for (fs::directory_iterator it(cache_folder ? *cache_folder : cache_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtim.tv_sec < horizon.tv_sec) horizon = st.st_mtim;
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : fs::directory_iterator(system_temp_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(BAKED_DIR_PREFIX, 0) != 0) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      // Both ages must be passed: with a minimum of one hour and an oldest cached render from
      // three hours ago, a folder of two hours stays and one of four may go.
      if (now - changed < min_age || st.st_mtim.tv_sec >= horizon.tv_sec) continue;
      // "<prefix><pid>-<start ticks>-XXXXXX"; older names carry no owner.
      const std::string rest = name.substr(BAKED_DIR_PREFIX.size());
      const std::size_t cut = rest.rfind('-');
      // The last dash splits off the random part: "4242-9917-AbCdEf" leaves "4242-9917" as the
      // owner. A rest without a dash names no owner.
      const auto owner = cut == std::string::npos ? std::nullopt : parse_process_stamp_tag(rest.substr(0, cut), false);
      if (owner && process_stamp_alive(*owner)) continue;
      bool only_files = true;
      std::error_code list_ec;
      for (fs::directory_iterator in(entry.path(), list_ec), stop; !list_ec && in != stop; in.increment(list_ec)) {
        std::error_code kind_ec;
        // is_regular_file() follows links, so the second test is what catches a link to a file.
        if (!in->is_regular_file(kind_ec) || in->is_symlink(kind_ec)) only_files = false;
      }
      // A listing that broke off proves nothing about the remaining entries, so the folder stays.
      if (list_ec || !only_files) continue;
      std::error_code remove_ec;
      fs::remove_all(entry.path(), remove_ec);
      if (!remove_ec) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

void retire(std::unique_ptr<NativeBakeHost> host) noexcept {
  if (!host) return;
  // The engine stops first, so that it no longer writes into the folder when the removal is tried.
  host->stop();
  std::error_code ec;
  fs::remove(host->out_dir(), ec);  // only when empty: results stay with their callers
}

std::unique_ptr<NativeBakeHost> acquire(const PoolKey& key, const BakeRequest& request, std::optional<int> rate,
                                        const std::string& binary) {
  Pool& p = pool();
  Stale stale;
  std::unique_ptr<NativeBakeHost> host;
  {
    std::lock_guard lock(p.lock);
    stale = reap_locked(p, monotonic_now());
    if (auto* list = idle_list(p, key); list != nullptr && !list->empty()) {
      // Takes the host released last, which leaves the longest idle ones to expire. The reap above
      // has just dropped dead engines, and the caller owns the host until release().
      host = std::move(list->back().host);
      list->pop_back();
    }
    drop_empty_keys(p);
  }
  stop_all(stale);
  if (host) return host;
  host = std::make_unique<NativeBakeHost>(binary, std::nullopt, rate);
  try {
    host->start();
    // The chain comes from the request, while later lookups go by the key, so the caller must pass
    // a key that describes this same request.
    host->load_chain(request.chain);
  } catch (...) {
    // Resetting the pointer alone would stop the engine but leave its empty output folder behind.
    retire(std::move(host));
    throw;
  }
  return host;
}

void release(const PoolKey& key, std::unique_ptr<NativeBakeHost> host) {
  if (!host) return;
  if (!host->alive()) {
    retire(std::move(host));
    return;
  }
  Pool& p = pool();
  Stale stale;
  {
    std::lock_guard lock(p.lock);
    const double now = monotonic_now();
    auto* list = idle_list(p, key);
    if (list == nullptr) {
      p.idle.emplace_back(key, std::vector<Idle>{});
      list = &p.idle.back().second;
    }
    list->push_back(Idle{now, std::move(host)});
    // Reaping after the push enforces the count: a seventh live host under one key pushes out the
    // oldest. `list` must not be used from here on.
    stale = reap_locked(p, now);
    arm_locked(p, now);
  }
  stop_all(stale);
}

void reap_at(double now) {
  Pool& p = pool();
  Stale stale;
  {
    std::lock_guard lock(p.lock);
    stale = reap_locked(p, now);
  }
  stop_all(stale);
}

std::optional<double> reaper_delay(double now) {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  return delay_locked(p, now);
}

std::size_t idle_count(const PoolKey& key) {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  const auto* list = idle_list(p, key);
  return list ? list->size() : 0;
}

std::size_t idle_total() {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  std::size_t n = 0;
  // Counts what is stored, so hosts that expired or died since the last reap are still included.
  for (const auto& [key, list] : p.idle) n += list.size();
  return n;
}

void set_pool_idle_for_testing(std::optional<double> seconds) {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  // A timer already armed keeps its due time; the new limit counts from the next reap or arming
  // on.
  p.idle_limit = seconds;
}

}  // namespace qm::plugins::bake_detail

namespace qm::plugins {

void shutdown_pool() {
  using namespace bake_detail;
  Pool& p = pool();
  Stale hosts;
  std::thread reaper;
  {
    std::lock_guard lock(p.lock);
    // Covers idle hosts only; one that a bake has taken through acquire() stays with that bake.
    for (auto& [key, list] : p.idle)
      for (Idle& entry : list) hosts.push_back(std::move(entry.host));
    p.idle.clear();
    p.reaper_due.reset();
    // Raised under the lock, so the timer thread sees it on its next check and leaves its loop.
    ++p.generation;
    // Moved out so that the join happens without the lock, which the thread needs in order to wake
    // and end.
    if (p.reaper.joinable()) reaper = std::move(p.reaper);
    p.wake.notify_all();
  }
  flush_stores();
  if (reaper.joinable()) {
    // A thread cannot join itself, so if shutdown runs on the timer thread it is detached instead.
    if (reaper.get_id() == std::this_thread::get_id()) reaper.detach();
    else reaper.join();
  }
  stop_all(hosts);
}

}  // namespace qm::plugins
