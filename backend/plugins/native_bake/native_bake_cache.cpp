// The bake render cache: stamps that identify files without reading them,
// the key of everything that changes a render, the engine's render rate and
// the pruning that keeps the folder under its limit.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <tuple>

#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins::bake_detail {
namespace fs = std::filesystem;

namespace {

// A function-local static, like the override below, so both exist from first use whatever the
// order in which other statics are initialised.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<double()>& clock_override() {
  static std::function<double()> c;
  return c;
}

// An empty rate with a recent probed_at means the last probe found none; that answer is reused
// like a real one. The infinite start makes the first age infinite, so the first call probes
// whatever the clock reads.
struct DeviceRate {
  std::mutex lock;
  std::optional<int> rate;
  double probed_at = -std::numeric_limits<double>::infinity();
};
DeviceRate& device_rate() {
  static DeviceRate d;
  return d;
}

Json optional_int(std::optional<int> v) { return v ? Json(*v) : Json(nullptr); }

// Every non-ASCII character as "?", as the digest of a state text wants.
std::string ascii_replaced(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // UTF-8 continuation bytes (10xxxxxx) add nothing, so a character of several bytes becomes one
    // "?". The bytes C3 A9 give "?" for C3, while A9 & C0 is 80 and is dropped.
    if (u < 0x80) out.push_back(c);
    else if ((u & 0xC0) != 0x80) out.push_back('?');
  }
  return out;
}

}  // namespace

double monotonic_now() {
  {
    std::lock_guard lock(clock_mutex());
    // The override runs with the mutex held, so a test clock must not call monotonic_now() or
    // set_clock_for_testing() itself.
    if (clock_override()) return clock_override()();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock_for_testing(std::function<double()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

void reset_device_rate_for_testing() {
  std::lock_guard lock(device_rate().lock);
  device_rate().rate.reset();
  device_rate().probed_at = -std::numeric_limits<double>::infinity();
}

Json stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Json::array({nullptr, nullptr});
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return Json::array({ns, static_cast<std::int64_t>(st.st_size)});
}

Json plugin_stamp(const std::string& bundle) {
  Json out = stamp(bundle);
  // The result has four elements even when a file is missing, since stamp() then gives two nulls.
  // The plist counts separately because a folder's own mtime does not change when a file deeper
  // inside is rewritten.
  for (const Json& v : stamp(path_join(bundle, "Contents/Info.plist"))) out.push_back(v);
  return out;
}

std::string cache_dir() { return path_join({runtime::materialized_audio_root(), "fx-bake-cache", "native"}); }

bool session_lived(const std::string& source) {
  const std::string store = real_path(path_join(runtime::materialized_audio_root(), "PPF"));
  // The added slash keeps a sibling such as "PPF2/a.wav" from matching. Both sides are resolved
  // first, so a link into the store counts as lying in it.
  return real_path(source).rfind(store + "/", 0) == 0;
}

std::optional<int> render_rate(std::optional<int> rate, const std::string& binary) {
  if (!HOST_RENDERS_AT_DEVICE_RATE) return rate;
  DeviceRate& record = device_rate();
  // Held across the whole probe: bakes that arrive meanwhile wait for it and reuse its result
  // instead of starting an engine each.
  std::lock_guard lock(record.lock);
  const double now = monotonic_now();
  if (now - record.probed_at >= DEVICE_RATE_TTL_S) {
    NativeBakeHost probe(binary);
    std::optional<int> value;
    // The host's destructor stops the child but leaves its folder, so the probe's own folder has
    // to be removed here.
    auto clean = [&probe] {
      probe.stop();
      std::error_code ec;
      fs::remove_all(probe.out_dir(), ec);
    };
    try {
      probe.start();
      value = probe.render_rate();
    } catch (const RuntimeError&) {
      // A failed start is recorded as no rate for the same ten seconds, so a broken engine is not
      // started again for every bake. Other exceptions leave the record untouched, and the next
      // call probes anew.
      value.reset();
    } catch (const OSError&) {
      value.reset();
    } catch (...) {
      clean();
      throw;
    }
    clean();
    record.rate = value;
    record.probed_at = now;
  }
  return record.rate;
}

std::string cache_key_text(const BakeRequest& request, std::optional<int> rate, std::optional<int> rendered_at,
                           const std::string& binary) {
  const std::string source = real_path(request.source_path);
  Json chain = Json::array();
  for (const ChainSlot& s : request.chain) {
    const auto bundle = plugin_bundle_path(s.plugin_path);
    // A slot without a state and one with an empty state hash alike, which matches load_chain():
    // it sends no state for either.
    chain.push_back(Json::array({s.slot, s.plugin_path, plugin_stamp(bundle ? *bundle : s.plugin_path),
                                 sha256_hex(ascii_replaced(s.state_b64.value_or(""))), s.bypass}));
  }
  // Both the requested rate and the engine's actual one count, as does the engine binary's stamp,
  // so replacing the engine leaves its old renders unmatched.
  Json key = Json::array({source, stamp(source), round_to(request.tail_seconds, 6), optional_int(rate),
                          optional_int(rendered_at), chain, stamp(binary), HOST_READS_WAV_ONLY});
  // Added after the eight fixed elements only when they apply. The tag keeps the two apart: a gain
  // of -3 alone makes the ninth element a number, a tempo alone makes it ["tempo", 97.5].
  if (std::fabs(request.input_gain_db) > GAIN_EPSILON_DB) key.push_back(round_to(request.input_gain_db, 4));
  if (request.tempo) key.push_back(Json::array({"tempo", round_to(*request.tempo, 4)}));
  return to_json_text(key, JsonStyle::Protocol);
}

std::string cache_path(const BakeRequest& request, std::optional<int> rate, std::optional<int> rendered_at,
                       const std::string& binary) {
  return path_join(cache_dir(), sha256_hex(cache_key_text(request, rate, rendered_at, binary)) + ".wav");
}

std::size_t prune_cache(std::optional<std::uintmax_t> limit, const std::optional<std::string>& folder) {
  const std::uintmax_t cap = limit.value_or(CACHE_LIMIT_BYTES);
  std::size_t removed = 0;
  try {
    std::vector<std::tuple<double, std::uintmax_t, std::string>> entries;
    std::vector<std::string> notes;
    for (const auto& item : fs::directory_iterator(folder ? *folder : cache_dir())) {
      const std::string path = item.path().string();
      const std::string name = item.path().filename().string();
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".wav.clip") == 0) notes.push_back(path);
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
      if (!fs::is_regular_file(item.path())) continue;
      struct stat st {};
      // The entry vanished between listing and stat, or cannot be examined; the prune ends before
      // it has removed anything.
      if (::stat(path.c_str(), &st) != 0) return removed;
      const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
      entries.emplace_back(mtime, static_cast<std::uintmax_t>(st.st_size), path);
    }
    std::uintmax_t total = 0;
    for (const auto& e : entries) total += std::get<1>(e);
    // Tuples compare by mtime first, then by size and path, so the oldest render leads and ties
    // have a fixed order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [mtime, size, path] : entries) {
      // With a cap of 100 and sizes 50, 40, 30 from the oldest on, the total of 120 drops to 70
      // after one removal and the loop ends.
      if (total <= cap) break;
      // This remove throws on failure and so ends the prune; the one for the note does not, as a
      // render may have no note.
      fs::remove(path);
      std::error_code ec;
      fs::remove(path + ".clip", ec);
      total -= size;
      ++removed;
    }
    // A clip note goes with its entry; one whose entry never appeared (a
    // store killed before its rename) goes at the next prune.
    for (const std::string& note : notes) {
      std::error_code ec;
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(note, ec);
      if (ec || age < std::chrono::minutes(1)) continue;  // another process's store may be under way
      // Five is the length of ".clip", so "a.wav.clip" looks for "a.wav". When that check itself
      // fails, the note stays.
      if (!fs::exists(note.substr(0, note.size() - 5), ec) && !ec) fs::remove(note, ec);
    }
  } catch (...) {
    // Another prune or a store got there first: the next store prunes again.
  }
  return removed;
}

}  // namespace qm::plugins::bake_detail
