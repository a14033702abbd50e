/*
 * Runs the FX engine as a child process and talks to it in lines: commands go out as text, replies
 * come back as JSON objects. start() has to come first, because send() throws without a live
 * child; load_chain() then fills the slots and render() has the engine write a WAV into the output
 * folder. Loads, states and renders carry a fresh id that read_until() matches, so a late answer
 * to an abandoned request is not taken for the current one. The methods reach the child through a
 * shared pointer copied under a mutex, so a stop() from another thread cannot destroy it in
 * mid-call.
 */
#include "plugins/native_bake/native_bake_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "model/decode_probe.hpp"
#include "plugins/native_child.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A detail that is absent, empty or not a string also reads "no reply", as does a wait that ended
// without any reply.
std::string detail_of(const std::optional<Json>& reply) {
  if (reply) {
    const Json* d = find_key(*reply, "detail");
    if (d != nullptr && d->is_string() && !d->get<std::string>().empty()) return d->get<std::string>();
  }
  return "no reply";
}

// False for a missing reply too, so one test in the caller covers both a time-out and an error
// reply.
bool is_type(const std::optional<Json>& reply, std::string_view type) {
  if (!reply) return false;
  const Json* t = find_key(*reply, "type");
  return t != nullptr && t->is_string() && t->get<std::string>() == type;
}

bool executable_file(const std::string& path) {
  // The regular-file test is needed as well: access() with X_OK also succeeds on a folder that may
  // be searched.
  return !path.empty() && is_regular_file_follow(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string make_bake_output_folder() {
  // The owner's stamp in the name: a sweep never takes a folder of a
  // process that still runs.
  std::string pattern = path_join(system_temp_dir(), std::string(BAKED_DIR_PREFIX) +
                                                         process_stamp_tag(current_process_stamp()) + "-XXXXXX");
  // mkdtemp() replaces the six X in place, so afterwards the pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
  return pattern;
}

std::string general_number(double x) {
  char buf[64];
  // Tail and tempo reach the engine with six significant digits: 128.12345 is sent as 128.123.
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

NativeBakeHost::NativeBakeHost(const std::optional<std::string>& binary, const std::optional<std::string>& out_dir,
                               std::optional<int> sample_rate)
    : binary_(binary && !binary->empty() ? *binary : runtime::native_fx_binary()),
      out_dir_(out_dir && !out_dir->empty() ? *out_dir : make_bake_output_folder()),
      sample_rate_(sample_rate) {
  std::error_code ec;
  // A folder that already exists is no error here, so the one just made by
  // make_bake_output_folder() passes too.
  fs::create_directories(out_dir_, ec);
  if (ec) throw_os_error(ec.value(), out_dir_);
}

// The output folder stays, since it may hold renders that callers still use; whoever wants it gone
// removes it.
NativeBakeHost::~NativeBakeHost() { stop(); }

std::shared_ptr<NativeChild> NativeBakeHost::child() const {
  // The lock covers just the copy. The caller's copy then keeps the child object alive even if
  // stop() empties proc_ right after.
  std::lock_guard lock(proc_mutex_);
  return proc_;
}

bool NativeBakeHost::alive() const {
  auto proc = child();
  return proc && proc->alive();
}

int NativeBakeHost::pid() const {
  auto proc = child();
  return proc && proc->alive() ? proc->pid() : 0;
}

void NativeBakeHost::start() {
  if (!executable_file(binary_)) throw RuntimeError("native FX host is not available in this installation");
  std::vector<std::string> argv{binary_, "--service"};
  // A rate of 0 counts as none, and the engine then gets no "--rate" argument.
  if (sample_rate_ && *sample_rate_ != 0) {
    argv.emplace_back("--rate");
    argv.push_back(std::to_string(*sample_rate_));
  }
  auto proc = std::make_shared<NativeChild>(std::move(argv), "NativeBake");
  {
    std::lock_guard lock(proc_mutex_);
    proc_ = std::move(proc);
  }
  auto ready = read_until({"ready"}, STARTUP_TIMEOUT_S);
  if (!ready) {
    stop();
    throw RuntimeError("native FX host did not report ready");
  }
  const Json* rate = find_key(*ready, "sampleRate");
  if (rate != nullptr && rate->is_number() && rate->get<double>() > 0.0) {
    const double value = rate->get<double>();
    // The bound is checked before the cast because converting a double beyond the int range is
    // undefined. A fraction is cut off: 44100.5 becomes 44100.
    if (value < 2147483647.0) render_rate_ = static_cast<int>(value);
  }
}

void NativeBakeHost::stop() noexcept {
  std::shared_ptr<NativeChild> proc;
  {
    std::lock_guard lock(proc_mutex_);
    // Taking the pointer out makes a second stop() return at once and a later send() report that
    // nothing runs. The wait below happens outside the lock, so alive() and pid() do not block on
    // it.
    proc = std::move(proc_);
  }
  if (!proc) return;
  try {
    if (proc->alive()) {
      const bool ended = proc->send_line("quit") && proc->wait(std::chrono::milliseconds(2000)).has_value();
      if (!ended) proc->kill();
    }
  } catch (...) {
    // kill() gets its own try because an exception leaving this noexcept method would end the
    // process.
    try {
      proc->kill();
    } catch (...) {
    }
  }
  // The child is reaped when the last owner lets go of it (its destructor).
}

void NativeBakeHost::send(const std::string& command) {
  auto proc = child();
  if (!proc || !proc->alive()) throw RuntimeError("native FX host is not running");
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. A command is one line, so a line break inside a path would split it in two.
  if (command.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    throw RuntimeError("refusing a host command that spans lines");
  if (!proc->send_line(command)) throw OSError("[Errno 32] Broken pipe", EPIPE);
}

std::optional<Json> NativeBakeHost::read_until(const std::vector<std::string>& wanted, double timeout,
                                               std::optional<std::uint64_t> request_id) {
  auto proc = child();
  if (!proc) return std::nullopt;
  // One deadline for the whole wait: lines that are skipped do not extend it, however many arrive.
  const auto deadline = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    bool ended = false;
    auto line = proc->next_line(deadline, ended);
    if (!line) return std::nullopt;
    // A plug-in's error text in another encoding still reaches the caller.
    auto parsed = try_parse_json(lenient_utf8(*line));
    if (!parsed || !parsed->is_object()) continue;
    const Json* type = find_key(*parsed, "type");
    if (type == nullptr || !type->is_string() ||
        std::find(wanted.begin(), wanted.end(), type->get<std::string>()) == wanted.end())
      continue;
    if (request_id) {
      const Json* rid = find_key(*parsed, "requestId");
      if (rid == nullptr || !rid->is_number_integer() || rid->is_number_float()) continue;
      // A signed id is checked for its sign before the cast, as -1 would otherwise become
      // 18446744073709551615 and be compared as a valid id.
      if (rid->is_number_unsigned()
              ? rid->get<std::uint64_t>() != *request_id
              : rid->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(rid->get<std::int64_t>()) != *request_id)
        continue;
    }
    return parsed;
  }
}

void NativeBakeHost::load_chain(const std::vector<ChainSlot>& chain) {
  // Slots are loaded one after another, each plug-in before its state. A throw leaves the earlier
  // slots loaded, so the caller has to discard the host, as acquire() does.
  for (const ChainSlot& entry : chain) {
    const std::string slot = std::to_string(entry.slot);
    std::uint64_t rid = take_id();
    send("load-slot " + std::to_string(rid) + " " + slot + " " + entry.plugin_path);
    auto reply = read_until({"plugin-ready", "plugin-error"}, LOAD_TIMEOUT_S, rid);
    if (!is_type(reply, "plugin-ready"))
      throw RuntimeError("could not load '" + last_component(entry.plugin_path) + "' into slot " + slot + ": " +
                         detail_of(reply));
    if (entry.state_b64 && !entry.state_b64->empty()) {
      rid = take_id();
      send("set-state " + std::to_string(rid) + " " + slot + " " + *entry.state_b64);
      reply = read_until({"state-set", "state-error"}, LOAD_TIMEOUT_S, rid);
      if (!is_type(reply, "state-set"))
        throw RuntimeError("could not restore the state of slot " + slot + ": " + detail_of(reply));
    }
    // Sent without an id and not waited for; should a line come back, render() skips it because it
    // waits for render replies only.
    if (entry.bypass) send("bypass-slot " + slot + " 1");
  }
}

std::string NativeBakeHost::render(const std::string& source_path, double tail_seconds,
                                   const std::optional<std::string>& label, std::optional<double> tempo,
                                   BakeClip* clip) {
  // One render at a time: this keeps another call's tempo from slipping in between the two
  // commands, and two waits from consuming each other's replies.
  std::lock_guard guard(render_lock_);
  const std::uint64_t rid = take_id();
  const std::string named = label && !label->empty() ? *label : source_path;
  const std::string stem = model::path_stem(last_component(named));
  // The id keeps names apart when one host renders the same source repeatedly: stem "vox" with id
  // 7 gives "vox.7.wav".
  const std::string out = path_join(out_dir_, stem + "." + std::to_string(rid) + ".wav");
  // Sent before every render, with the default when none is given, since a pooled engine has seen
  // the tempo of an earlier bake.
  send("set-tempo " + general_number(tempo ? *tempo : DEFAULT_TEMPO));
  send("render-file " + std::to_string(rid) + " " + general_number(tail_seconds) + " " + out + "\t" + source_path);
  auto reply = read_until({"render-done", "render-error"}, RENDER_TIMEOUT_S, rid);
  if (!is_type(reply, "render-done")) throw RuntimeError("render failed: " + detail_of(reply));
  if (!is_regular_file_follow(out)) throw RuntimeError("render reported done but produced no file");
  if (clip) {
    *clip = BakeClip{};
    const Json* clipped = find_key(*reply, "clippedSamples");
    const Json* peak = find_key(*reply, "peak");
    if (clipped && clipped->is_number_integer()) clip->clipped = clipped->get<std::int64_t>();
    // The peak is taken only when samples clipped, so the clipped count has to be read before it.
    if (peak && peak->is_number() && clip->clipped > 0) clip->peak = peak->get<double>();
    const Json* held = find_key(*reply, "heldFullScale");
    if (held && held->is_number_integer()) clip->held_full_scale = held->get<std::int64_t>();
  }
  return out;
}

}  // namespace qm::plugins
