/*
 * Talks to the current live plug-in worker and keeps the failure records of plug-ins. Commands
 * leave as JSON lines under one stdin lock; a state capture writes such a command and then sleeps
 * until deliver_state_capture, running on another thread, hands it the matching answer. Around a
 * restart, remember_state_for_restart holds the captured state and restore_pending_state sends it
 * to the new worker. Failure records carry the fingerprint of the host build that saw them, so
 * drop_failures_from_other_hosts can discard those of another build. The host, stdin, capture and
 * registry locks are separate, and slow work is kept outside the host and registry locks.
 */
#include "plugins/catalogue/live_host_registry.hpp"

#include <csignal>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/registry/arch_cache.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// A path that ends in a slash gives "", so a caller that needs a name strips trailing slashes
// first.
std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The returned pointer shares ownership, so the worker object outlives the lock even if another
// thread replaces the current worker meanwhile.
std::shared_ptr<app::LiveHostProc> current_live_proc() {
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  return live.proc;
}

// Wall-clock seconds since the epoch rather than a steady clock, because the value is stored and
// read again by later runs.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A stored failure count as an integer. An unset count, and one that is no
// whole number (hand-edited text, a record, an overflowing number), counts
// as 0: refusing it would leave a plug-in that keeps crashing unrecorded.
std::int64_t stored_failures(const Json* value) {
  if (value == nullptr || !truthy(*value)) return 0;
  try {
    if (value->is_number_float()) {
      const double d = value->get<double>();
      // The bound stays below the int64 limit of about 9.22e18, since casting a larger double is
      // undefined. A stored 2.9 becomes 2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    if (value->is_string()) return parse_int(value->get<std::string>()).value_or(0);
    if (value->is_number_integer()) return strict_int(*value);
  } catch (const std::exception&) {
  }
  return 0;
}

std::string set_text_or_empty(const Json& entry, std::string_view key) {
  const Json* v = find_key(entry, key);
  if (!truthy(v)) return "";
  return v->is_string() ? v->get<std::string>() : value_text(*v);
}

// Fingerprints the separate host binary when there is one, otherwise this executable. Throws when
// neither is a regular file; plugin_host_build turns that into an empty fingerprint.
std::string compute_host_build() {
  fs::path host = runtime::native_fx_binary();
  std::error_code ec;
  if (!fs::is_regular_file(host, ec)) {
    // The hosting library is linked into the backend itself.
    host = current_executable();
    if (!fs::is_regular_file(host, ec)) {
      throw RuntimeError("neither the native host nor the hosting library's native module is installed");
    }
  }
  return host_build_fingerprint(host);
}

}  // namespace

bool plugin_host_library_available() { return true; }

namespace {

// Holds the stdin lock for the whole line, so lines from different threads cannot interleave. An
// exception from the pipe counts as a failed write.
bool write_plugin_host_line(const std::shared_ptr<app::LiveHostProc>& proc, std::string_view line) {
  try {
    std::lock_guard lock(app::live_worker().stdin_lock);
    return proc->process->send_line(line);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool write_plugin_host_stdin(const std::shared_ptr<app::LiveHostProc>& proc, const Json& command) {
  if (!proc || !proc->running()) return false;
  // The command is encoded before the stdin lock is taken, so a large one does not hold up other
  // writers while it is turned into text.
  return write_plugin_host_line(proc, to_json_text(command, JsonStyle::Protocol));
}

bool send_to_plugin_host(const Json& command) {
  auto proc = current_live_proc();
  if (!proc || !proc->running()) return false;
  return write_plugin_host_stdin(proc, command);
}

bool send_line_to_plugin_host(std::string_view line) {
  auto proc = current_live_proc();
  if (!proc || !proc->running()) return false;
  return write_plugin_host_line(proc, line);
}

Json capture_plugin_state(double timeout_s) {
  auto& capture = app::state_capture();
  // Held through the whole wait, so captures run one at a time and a second caller queues behind
  // the first. The answer arrives under asked_lock instead; needing this lock there would block
  // delivery until the timeout.
  std::lock_guard hold(capture.lock);
  // An answer that slipped in between an earlier timeout and its forget() may have left the event
  // set; without the clear this wait would return at once with that old result.
  capture.event.clear();
  auto proc = current_live_proc();
  static std::atomic<std::uint64_t> last_request{0};
  const std::string request_id = "state-" + std::to_string(++last_request);
  {
    // The worker and request id are registered before the command is written, because a fast
    // answer that found nothing registered would be dropped.
    std::lock_guard asked(capture.asked_lock);
    capture.asked = proc;
    capture.asked_request_id = request_id;
  }
  auto forget = [&] {
    std::lock_guard asked(capture.asked_lock);
    capture.asked.reset();
    capture.asked_request_id.clear();
  };
  if (!proc || !write_plugin_host_stdin(proc, Json{{"type", "get_state"}, {"request_id", request_id}})) {
    forget();
    return Json{{"error", "Plugin host not running or not ready"}};
  }
  const bool answered = capture.event.wait(timeout_s);
  // From here on a late answer finds no asked worker and is dropped, so the result read below
  // cannot be replaced by it.
  forget();
  if (!answered) return Json{{"error", "Plugin state capture timed out after 10 seconds"}};
  return capture.result.get();
}

void deliver_state_capture(const std::shared_ptr<app::LiveHostProc>& from, const Json& request_id, Json result) {
  auto& capture = app::state_capture();
  std::lock_guard asked(capture.asked_lock);
  // The null test matters because `asked` is null between captures, and a null `from` would
  // otherwise match it.
  if (!from || capture.asked != from) return;
  // A late answer to an earlier capture must not serve this one.
  if (!request_id.is_string() || request_id.get<std::string>() != capture.asked_request_id) return;
  // The record is in place before the waiter can wake.
  capture.result.set(std::move(result));
  capture.event.set();
}

namespace {

// Identity of the host at one moment. The generation is compared as well as the worker and path,
// so a change that leaves those two equal is still noticed.
struct HostSnapshot {
  std::shared_ptr<app::LiveHostProc> proc;
  std::string path;
  std::int64_t generation = 0;
};

// Whether a plug-in is loaded and ready in the live host; read under the
// host lock, which the caller holds.
bool host_ready(const app::LiveWorkerState& live) {
  if (!live.proc || !live.proc->running() || !live.path || live.path->empty()) return false;
  const Json status = app::plugin_load_status().get();
  return status.value("state", "") == "ready" && status.value("path", "") == *live.path;
}

}  // namespace

// Takes the host identity, captures without the host lock, then checks that the identity still
// holds. The lock must be free during the capture because capture_plugin_state takes it to find
// the worker.
Json capture_instrument_plugin_project_state() {
  auto& live = app::live_worker();
  HostSnapshot before;
  {
    std::lock_guard lock(live.lock);
    if (!host_ready(live)) return nullptr;
    before = {live.proc, *live.path, live.generation};
  }
  const Json answer = capture_plugin_state();
  // An {"error": ...} answer has no raw_state and ends here as null.
  if (!answer.is_object() || !answer.contains("raw_state")) return nullptr;
  {
    // A state taken while the host changed would pair one plug-in's path
    // with another's state.
    std::lock_guard lock(live.lock);
    if (live.proc != before.proc || live.path != before.path || live.generation != before.generation ||
        !host_ready(live)) {
      return nullptr;
    }
  }
  const Json* raw = find_key(answer, "raw_state");
  const Json* size = find_key(answer, "state_size");
  std::int64_t state_size = 0;
  // A missing or zero size is reported as 0, a fractional one is truncated, and one that is no
  // number discards the whole capture.
  if (truthy(size)) {
    try {
      state_size = size->is_number_float() ? static_cast<std::int64_t>(size->get<double>()) : strict_int(*size);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return Json{{"plugin_path", before.path},
              {"raw_state", truthy(raw) && raw->is_string() ? raw->get<std::string>() : std::string()},
              {"state_size", state_size}};
}

// Matches "kontakt" anywhere in the path, ignoring ASCII case. With the VST3 installed,
// "/Library/Audio/Plug-Ins/Components/Kontakt 7.component" yields the Kontakt 8 VST3 path and
// true; a path that is already a VST3 comes back unchanged with false.
std::pair<std::string, bool> normalize_kontakt_plugin_path(const std::optional<std::string>& path) {
  static const std::string KONTAKT_8_VST3 = "/Library/Audio/Plug-Ins/VST3/Kontakt 8.vst3";
  const std::string requested = path.value_or("");
  std::string lower = requested;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("kontakt") == std::string::npos) return {requested, false};
  const bool audio_unit = (lower.size() >= 10 && lower.compare(lower.size() - 10, 10, ".component") == 0) ||
                          lower.find("/components/") != std::string::npos;
  std::error_code ec;
  if (audio_unit && fs::exists(KONTAKT_8_VST3, ec)) {
    log_raw("[KONTAKT LOAD] using VST3 path, ignoring AU component");
    return {KONTAKT_8_VST3, true};
  }
  return {requested, false};
}

bool restore_pending_state(const std::string& path, const std::shared_ptr<app::LiveHostProc>& proc,
                           const std::optional<std::string>& blob) {
  // An explicit blob wins, and the held state is then not asked for. With neither, nothing is sent
  // and the result is false.
  std::optional<std::string> state = blob;
  if (!state) {
    Json held = app::take_pending_state(path);
    if (held.is_string()) state = held.get<std::string>();
  }
  if (!state) return false;
  const Json command{{"type", "set_state"}, {"raw_state", *state}};
  const bool sent = proc ? write_plugin_host_stdin(proc, command) : send_to_plugin_host(command);
  log_raw("[PluginHost] state restore " + std::string(sent ? "sent" : "NOT sent") + " for " + last_component(path));
  return sent;
}

// Every failure ends in false and a log line or a silent return, never an exception, so a restart
// can go ahead without the state. An empty state is not held.
bool remember_state_for_restart(const std::string& path) {
  if (path.empty()) return false;
  try {
    Json result = capture_plugin_state();
    const Json* raw = find_key(result, "raw_state");
    if (raw == nullptr || !raw->is_string()) {
      const Json* err = find_key(result, "error");
      throw RuntimeError(err != nullptr && err->is_string() ? err->get<std::string>() : "no raw state in the answer");
    }
    const std::string state = raw->get<std::string>();
    if (state.empty() || !app::hold_plugin_state_for_restore(path, state)) return false;
    log_raw("[PluginHost] held " + std::to_string(state.size()) + " b64 chars of " + last_component(path) +
            " state across the restart");
    return true;
  } catch (const std::exception& e) {
    log_raw(std::string("[PluginHost] could not capture state before restart: ") + e.what());
    return false;
  }
}

bool worker_error_is_plugin_fault(const std::optional<std::string>& error) {
  if (!plugin_host_library_available()) return false;
  const std::string text = error.value_or("");
  for (const auto& prefix : app::host_side_worker_errors()) {
    // rfind with position 0 matches only at the start, so a host phrase quoted later in a
    // plug-in's message does not excuse the plug-in. A missing error is treated as empty text.
    if (text.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

bool exit_code_is_crash(std::optional<std::int64_t> return_code) {
  if (!return_code) return false;
  if (*return_code < 0) {
    // These end a process from outside (the backend's stop, a user's kill,
    // a closed terminal): nothing the plug-in did.
    const std::int64_t signal = -*return_code;
    // For example -11 (SIGSEGV) is a crash and -9 (SIGKILL) is not.
    return signal != SIGKILL && signal != SIGTERM && signal != SIGINT && signal != SIGHUP;
  }
  // NTSTATUS error codes start at 0xC0000000, so 0xC0000005 (access violation) counts as a crash
  // while an ordinary exit code such as 1 does not.
  return *return_code >= 0xC0000000LL;
}

std::string host_build_fingerprint(const fs::path& host) {
  Sha256 digest;
  // The version goes in first, so a new app version changes the fingerprint even when the host
  // file is byte for byte the same.
  digest.update("app=" + runtime::app_version() + "\n");
  std::ifstream in(host, std::ios::binary);
  if (!in) throw OSError("cannot read " + host.string());
  std::vector<char> chunk(runtime::SHA256_CHUNK_SIZE);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides what is hashed and not the stream state.
    if (in.gcount() > 0) digest.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw OSError("read error in " + host.string());
  return hex_lower(digest.finish()).substr(0, 16);
}

// The file is hashed with the registry lock released. Two first callers may both compute, but the
// first stored value wins and both return it. A failure is stored as "" and not tried again in
// this process.
std::string plugin_host_build() {
  auto& reg = app::plugin_registry();
  {
    std::lock_guard lock(reg.lock);
    if (reg.plugin_host_build) return *reg.plugin_host_build;
  }
  std::string build;
  try {
    build = compute_host_build();
  } catch (const std::exception& e) {
    log_raw(std::string("[BLACKLIST] could not fingerprint the plug-in host: ") + e.what());
    build.clear();
  }
  std::lock_guard lock(reg.lock);
  if (!reg.plugin_host_build) reg.plugin_host_build = build;
  return *reg.plugin_host_build;
}

void drop_failures_from_other_hosts() {
  // Fetched before the registry lock is taken below, because plugin_host_build takes that same
  // lock.
  const std::string current = plugin_host_build();
  std::size_t removed = 0;
  {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    if (!reg.blacklist.is_object()) return;
    Json kept = Json::object();
    for (const auto& [path, entry] : reg.blacklist.items()) {
      // Only a recorded failure has a kind; the user's own entries never go.
      const bool failure = entry.is_object() && truthy(find_key(entry, "kind"));
      const Json* host = failure ? find_key(entry, "host") : nullptr;
      // An empty current fingerprint matches nothing, so every recorded failure goes. A dropped
      // entry takes its failure count with it, and the next failure starts again at 1.
      const bool same_build = !current.empty() && truthy(host) && host->is_string() &&
                              host->get<std::string>() == current;
      if (failure && !same_build) {
        ++removed;
      } else {
        kept[path] = entry;
      }
    }
    // Leaves before the map is replaced, so an unchanged blacklist is neither rewritten nor saved.
    if (removed == 0) return;
    reg.blacklist = std::move(kept);
  }
  log_raw("[BLACKLIST] cleared " + std::to_string(removed) + " failure(s) recorded by an earlier plug-in host build");
  try {
    save_blacklist();
  } catch (const std::exception& e) {
    log_raw(std::string("[BLACKLIST] could not save the blacklist: ") + e.what());
  }
}

std::string plugin_failure_name(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string name = last_component(p);
  auto dot = name.rfind('.');
  auto first = name.find_first_not_of('.');
  // Cuts only at a dot that follows a real character: "/x/Synth.vst3/" gives "Synth", while
  // ".hidden" keeps its whole name.
  if (dot != std::string::npos && first != std::string::npos && dot > first) name.erase(dot);
  return name;
}

// Builds on the existing entry: its name, type and manufacturer are kept and its count goes up by
// one, so a stored 2 becomes 3. The error, kind, host and time are those of the latest failure.
void record_plugin_failure(const std::string& path, const std::string& error, const std::string& kind) {
  if (path.empty()) return;
  try {
    const std::string name = plugin_failure_name(path);
    Json existing = Json::object();
    {
      Json map = blacklist_snapshot();
      if (const Json* e = find_key(map, path); e != nullptr && e->is_object() && truthy(*e)) existing = *e;
    }
    const std::string stored_name = set_text_or_empty(existing, "name");
    Json record{{"name", stored_name.empty() ? name : stored_name},
                {"type", set_text_or_empty(existing, "type")},
                {"manufacturer", set_text_or_empty(existing, "manufacturer")},
                {"error", error.empty() ? std::string("Unknown error") : utf8_head(error, 500)},
                {"kind", kind},
                {"host", plugin_host_build()},
                {"failures", stored_failures(find_key(existing, "failures")) + 1},
                {"last_failed_at", now_seconds()}};
    set_blacklist_entry(path, record);
    log_raw("[BLACKLIST] recorded " + kind + " for " + name + ": " + utf8_head(error, 120));
  } catch (const std::exception& e) {
    log_raw("[BLACKLIST] could not record failure for " + path + ": " + e.what());
  }
}

// Binds the launch decision to the machine this process runs on; plugin_launch_cmd_on takes the
// platform as an argument.
std::vector<std::string> plugin_launch_cmd(const std::string& plugin_path) {
  return plugin_launch_cmd_on(plugin_path, default_arch_platform());
}

}  // namespace qm::plugins
