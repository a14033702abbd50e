// The two roads of a bake: the cached one every route takes (cache, pool, a
// fresh output folder per result) and the one-off render into a caller's
// folder.
#include "plugins/native_bake/native_fx_bake.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "model/decode_probe.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace bake_detail {

namespace {

bool needs_prepared_copy(const BakeRequest& request) {
  return HOST_READS_WAV_ONLY || std::fabs(request.input_gain_db) > GAIN_EPSILON_DB;
}

void remove_quietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// The bytes of `source` into a new file `target` (contents only).
void copy_bytes_new(const std::string& source, const std::string& target) {
  const int fd = create_exclusive(target, 0644);
  try {
    copy_file_to_fd(source, fd, target);
  } catch (...) {
    ::close(fd);
    remove_quietly(target);
    throw;
  }
  if (::close(fd) != 0) {
    const int code = errno;
    remove_quietly(target);
    throw_os_error(code, target);
  }
}

std::string thread_number() {
  std::ostringstream out;
  out << std::hash<std::thread::id>()(std::this_thread::get_id());
  return out.str();
}

bool is_store_temporary(std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".tmp"; }

// The render itself on a host the pool lends; the host goes back after a
// success and is stopped after a failure.
std::string render_on(NativeBakeHost& host, const BakeRequest& request, BakeClip* clip) {
  std::string prepared;
  try {
    std::string source = request.source_path;
    if (needs_prepared_copy(request)) {
      prepared = normalise_for_host(request.source_path, host.out_dir(), request.input_gain_db);
      source = prepared;
    }
    std::string out;
    try {
      out = host.render(source, request.tail_seconds, request.source_path, request.tempo, clip);
    } catch (const RuntimeError& e) {
      const std::string what = e.what();
      if (what.find("that are not numbers") == std::string::npos) throw;
      // The engine made the render again from fresh instances: the slots
      // that sounded are named, so the user knows what to take out.
      std::string slots;
      for (const ChainSlot& s : request.chain) {
        if (s.bypass) continue;
        slots += (slots.empty() ? "" : ", ") + std::to_string(s.slot) + " ('" +
                 model::path_stem(last_component(s.plugin_path.substr(0, s.plugin_path.find('|')))) + "')";
      }
      throw RuntimeError(what + " The chain of FX slot(s) " + slots + " gave them: the bake was refused.");
    }
    remove_quietly(prepared);
    return out;
  } catch (...) {
    remove_quietly(prepared);
    throw;
  }
}

struct StoreJob {
  int fd;
  std::string tmp;
  std::string cached;
  BakeClip clip;
};

// A render's clip beside its cache entry, "<entry>.clip": "<clipped> <peak>
// <held full scale>" (notes of older renders lack the last).
// Written before the entry appears and removed for a render that clipped
// nothing, so an entry never stands beside another render's clip.
bool note_clip(const std::string& cached, const BakeClip& clip) noexcept {
  const std::string note = clip_note_path(cached);
  std::error_code ec;
  if (clip.clipped == 0 && clip.held_full_scale == 0) {
    fs::remove(note, ec);
    return !ec;
  }
  try {
    char text[96];
    std::snprintf(text, sizeof text, "%lld %.17g %lld", static_cast<long long>(clip.clipped), clip.peak,
                  static_cast<long long>(clip.held_full_scale));
    atomic_write(note, text);
    return true;
  } catch (...) {
    return false;
  }
}

// Finishes cache stores off the bake's path, one at a time.
struct Finisher {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<StoreJob> jobs;
  bool busy = false;
  std::thread worker;
};

// Never destroyed: the worker waits on it until the process ends.
Finisher& finisher() {
  static Finisher* f = new Finisher();
  return *f;
}

void finish(const StoreJob& job) noexcept {
  bool ok = ::fsync(job.fd) == 0;
  ok = ::close(job.fd) == 0 && ok;
  if (ok && note_clip(job.cached, job.clip) && ::rename(job.tmp.c_str(), job.cached.c_str()) == 0) {
    const std::string folder = fs::path(job.cached).parent_path().string();
    // Results older than the cache now keeps go with the renders it let go.
    if (prune_cache(std::nullopt, folder) > 0) sweep_expired_bake_results(std::chrono::hours(1), folder);
    return;
  }
  remove_quietly(job.tmp);
}

void finisher_loop() {
  Finisher& f = finisher();
  std::unique_lock lock(f.mutex);
  for (;;) {
    f.wake.wait(lock, [&] { return !f.jobs.empty(); });
    const StoreJob job = std::move(f.jobs.front());
    f.jobs.pop_front();
    f.busy = true;
    lock.unlock();
    finish(job);
    lock.lock();
    f.busy = false;
    f.wake.notify_all();
  }
}

}  // namespace

std::string fresh_target(const BakeRequest& request) {
  const std::string folder = make_bake_output_folder();
  return path_join(folder, model::path_stem(last_component(request.source_path)) + ".wav");
}

std::string clip_note_path(const std::string& cached) { return cached + ".clip"; }

BakeClip read_clip_note(const std::string& cached) noexcept {
  BakeClip clip;
  try {
    std::ifstream in(clip_note_path(cached));
    long long clipped = 0;
    double peak = 0.0;
    long long held = 0;
    if (!(in >> clipped >> peak) || !std::isfinite(peak)) return clip;
    if (!(in >> held) || held < 0) held = 0;
    if (clipped > 0) clip = BakeClip{clipped, peak, 0};
    clip.held_full_scale = held;
  } catch (...) {
  }
  return clip;
}

void store(const std::string& rendered, const std::string& cached, const BakeClip& clip) noexcept {
  static std::atomic<std::uint64_t> sequence{0};
  // The thread's id with a sequence number: a store still being finished
  // never shares its temporary with a later one of the same thread.
  const std::string tmp = cached + "." + std::to_string(::getpid()) + "." + thread_number() + "-" +
                          std::to_string(++sequence) + ".tmp";
  int fd = -1;
  try {
    const fs::path folder = fs::path(cached).parent_path();
    fs::create_directories(folder);
    // Temporaries of a store that was killed; a live store holds its lock.
    remove_abandoned_files(folder, is_store_temporary);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error(errno, tmp);
    ::flock(fd, LOCK_EX | LOCK_NB);
    copy_file_to_fd(rendered, fd, tmp);
  } catch (...) {
    if (fd >= 0) {
      ::close(fd);
      remove_quietly(tmp);
    }
    return;
  }
  // The flush to disk and the rename happen after the result was handed
  // over: the entry appears under its name only once it is durable.
  const StoreJob job{fd, tmp, cached, clip};
  Finisher& f = finisher();
  try {
    std::lock_guard lock(f.mutex);
    if (!f.worker.joinable()) f.worker = std::thread(finisher_loop);
    f.jobs.push_back(job);
  } catch (...) {
    finish(job);
    return;
  }
  f.wake.notify_all();
}

void flush_stores() {
  Finisher& f = finisher();
  std::unique_lock lock(f.mutex);
  f.wake.wait(lock, [&] { return f.jobs.empty() && !f.busy; });
}

std::pair<std::string, std::optional<int>> render_pooled(const BakeRequest& request, std::optional<int> rate,
                                                         std::optional<int> expected_rate, const std::string& binary,
                                                         BakeClip* clip) {
  const PoolKey key{binary, rate, expected_rate, request.chain};
  std::unique_ptr<NativeBakeHost> host = acquire(key, request, rate, binary);
  const std::optional<int> host_rate = host->render_rate() ? host->render_rate() : expected_rate;
  std::string out;
  try {
    out = render_on(*host, request, clip);
  } catch (...) {
    // A host that failed a bake may still answer its last command later.
    retire(std::move(host));
    throw;
  }
  release(key, std::move(host));
  return {out, host_rate};
}

std::string bake_cached(const BakeRequest& request, const std::optional<std::string>& binary, BakeClip* clip) {
  const std::optional<int> rate = source_sample_rate(request.source_path);
  const std::string binary_path = binary && !binary->empty() ? *binary : runtime::native_fx_binary();
  const std::optional<int> expected_rate = render_rate(rate, binary_path);
  const std::string cached = cache_path(request, rate, expected_rate, binary_path);
  const bool keep = !session_lived(request.source_path);

  if (keep && is_regular_file_follow(cached)) {
    const std::string target = fresh_target(request);
    try {
      // Every hit makes its entry the newest for the pruning.
      if (::utimensat(AT_FDCWD, cached.c_str(), nullptr, 0) != 0) throw_os_error(errno, cached);
      copy_bytes_new(cached, target);
      if (clip) *clip = read_clip_note(cached);
      return target;
    } catch (const OSError&) {
      std::error_code ec;
      fs::remove_all(fs::path(target).parent_path(), ec);
    }
  }

  BakeClip rendered_clip;
  auto [rendered, host_rate] = render_pooled(request, rate, expected_rate, binary_path, &rendered_clip);
  if (clip) *clip = rendered_clip;
  if (keep)
    store(rendered, host_rate == expected_rate ? cached : cache_path(request, rate, host_rate, binary_path),
          rendered_clip);
  const std::string target = fresh_target(request);
  std::error_code ec;
  fs::rename(rendered, target, ec);
  if (ec && ec.value() == EXDEV) {
    copy_bytes_new(rendered, target);
    remove_quietly(rendered);
  } else if (ec) {
    std::error_code ignored;
    fs::remove(fs::path(target).parent_path(), ignored);
    throw_os_error(ec.value(), rendered);
  }
  return target;
}

std::string bake_once(const BakeRequest& request, const std::optional<std::string>& binary,
                      const std::optional<std::string>& out_dir, BakeClip* clip) {
  const std::optional<int> rate = source_sample_rate(request.source_path);
  NativeBakeHost host(binary, out_dir, rate);
  StartedHost scope(host);
  scope->load_chain(request.chain);
  return render_on(*scope, request, clip);
}

}  // namespace bake_detail

std::string bake(const BakeRequest& request, const BakeOptions& options, BakeClip* clip) {
  if (!options.out_dir) return bake_detail::bake_cached(request, options.binary, clip);
  return bake_detail::bake_once(request, options.binary, options.out_dir, clip);
}

}  // namespace qm::plugins
