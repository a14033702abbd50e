#pragma once
// What bake() is made of: source preparation, the render cache, the host
// pool and the two roads. Only the bake and its tests include this.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "plugins/native_bake/native_bake_host.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"

namespace qm::plugins::bake_detail {

inline constexpr int MAX_SLOTS = 8;
inline constexpr double MAX_TAIL_S = 30.0;
inline constexpr double MIN_TEMPO = 30.0;
inline constexpr double MAX_TEMPO = 300.0;
inline constexpr std::uintmax_t CACHE_LIMIT_BYTES = 6442450944ULL;
inline constexpr bool HOST_RENDERS_AT_DEVICE_RATE = true;
inline constexpr double DEVICE_RATE_TTL_S = 10.0;
inline constexpr bool HOST_READS_WAV_ONLY = false;
inline constexpr double GAIN_EPSILON_DB = 1e-6;
inline constexpr double POOL_IDLE_S = 90.0;
inline constexpr std::size_t POOL_MAX_HOSTS = 6;
inline constexpr double REAPER_SLACK_S = 0.05;

// Whether the real path of `path` lies in or below one of `roots`.
bool under(const std::string& path, const std::vector<std::string>& roots);

// --- source -----------------------------------------------------------------
// The header's rate when within 8000..384000; nullopt for anything else.
std::optional<int> source_sample_rate(const std::string& path);
// A 32-bit float WAV copy "<stem>.source.<pid>.wav" in `out_dir` with the
// gain applied. RuntimeError "could not decode '<name>' for rendering" /
// "could not prepare the source for rendering".
std::string normalise_for_host(const std::string& path, const std::string& out_dir, double gain_db = 0.0);

// --- cache ------------------------------------------------------------------
// [mtime ns, size] following links; [null, null] when it cannot be examined.
Json stamp(const std::string& path);
// The folder's stamp, then that of its Contents/Info.plist.
Json plugin_stamp(const std::string& bundle);
std::string cache_dir();
bool session_lived(const std::string& source);
// The rate the engine renders at: probed, reused for 10 s.
std::optional<int> render_rate(std::optional<int> rate, const std::string& binary);
// The key's JSON text and the cache file named by its digest.
std::string cache_key_text(const BakeRequest& request, std::optional<int> rate, std::optional<int> render_rate,
                           const std::string& binary);
std::string cache_path(const BakeRequest& request, std::optional<int> rate, std::optional<int> render_rate,
                       const std::string& binary);
// Oldest first until the folder (default: cache_dir()) holds at most
// `limit` bytes. Never fails.
// Returns how many renders went.
std::size_t prune_cache(std::optional<std::uintmax_t> limit = std::nullopt,
                        const std::optional<std::string>& folder = std::nullopt);

// Monotonic seconds; tests move it by hand.
double monotonic_now();
void set_clock_for_testing(std::function<double()> clock);
// Forgets the probed device rate, so the next render_rate() probes.
void reset_device_rate_for_testing();

// --- pool -------------------------------------------------------------------
struct PoolKey {
  std::string binary;
  std::optional<int> rate;
  std::optional<int> render_rate;
  std::vector<ChainSlot> chain;
  bool operator==(const PoolKey&) const = default;
};

std::unique_ptr<NativeBakeHost> acquire(const PoolKey& key, const BakeRequest& request, std::optional<int> rate,
                                        const std::string& binary);
void release(const PoolKey& key, std::unique_ptr<NativeBakeHost> host);
// Reaps stale idle hosts as of `now` and stops them (what every pool
// operation and the idle timer do).
void reap_at(double now);
// The idle timer's delay if it were armed at `now` with the pool as it is;
// nullopt while the pool is empty.
std::optional<double> reaper_delay(double now);
std::size_t idle_count(const PoolKey& key);
std::size_t idle_total();
// The idle limit the timer and the reaping use (POOL_IDLE_S unless a test
// shortens it to see the real timer fire).
void set_pool_idle_for_testing(std::optional<double> seconds);
// Stops a host of the cached road and removes its output folder when empty.
void retire(std::unique_ptr<NativeBakeHost> host) noexcept;
// Removes the empty bake folders of ours in the temporary folder that nothing
// touched for `min_age`: what pooled hosts of a killed backend left. Results
// are never empty, so no caller's file goes. Returns how many went.
std::size_t sweep_abandoned_bake_folders(std::chrono::seconds min_age = std::chrono::hours(1)) noexcept;
// Removes the result folders of ours in the temporary folder that are older
// than every render the cache in `cache_folder` (default: cache_dir()) still
// keeps and than `min_age`, whose owner process is gone (a folder naming no
// owner counts as gone) and that hold nothing but files. A results cache
// that keeps nothing keeps no age either. Returns how many went.
std::size_t sweep_expired_bake_results(std::chrono::seconds min_age = std::chrono::hours(1),
                                       const std::optional<std::string>& cache_folder = std::nullopt) noexcept;

// --- entry points -----------------------------------------------------------
std::string bake_cached(const BakeRequest& request, const std::optional<std::string>& binary, BakeClip* clip = nullptr);
std::string bake_once(const BakeRequest& request, const std::optional<std::string>& binary,
                      const std::optional<std::string>& out_dir, BakeClip* clip = nullptr);
std::pair<std::string, std::optional<int>> render_pooled(const BakeRequest& request, std::optional<int> rate,
                                                         std::optional<int> render_rate, const std::string& binary,
                                                         BakeClip* clip = nullptr);
std::string fresh_target(const BakeRequest& request);
// Copies the render into a temporary beside `cached` now; the flush, the
// note of its clip, the rename onto `cached` and the pruning follow on a
// background thread.
void store(const std::string& rendered, const std::string& cached, const BakeClip& clip = {}) noexcept;
// The note beside a cache entry of what its render clipped, and its reading
// (nothing clipped when there is none).
std::string clip_note_path(const std::string& cached);
BakeClip read_clip_note(const std::string& cached) noexcept;
// Waits until every store begun so far is finished (shutdown, tests).
void flush_stores();

}  // namespace qm::plugins::bake_detail
