/*
 * Prepares a batch before its layers are planned and rendered. It installs the log function,
 * clears what stopped runs left, works out whether the render uses the live editor instance, and
 * brings that instance to a settled state. The steps pass their results on through members: set_up
 * has to run first because the others log through perf_log_, the state sync leaves a flag that the
 * settle reads, and prepare_renderer fills the settings shared by the sampling calls. The instance
 * check and its report fill one StateCheck between them.
 */
#include "sampling/batch/sampling_batch_run.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "sampling/engine/run_debris.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;
using namespace batch_detail;

// Turns a filled check into one text block. Its values must be complete beforehand, since nothing
// is worked out here except the explanation, which reads "n/a" when the instances are the same.
std::string StateCheck::text() const {
  std::vector<std::string> lines = {
      "LIVE VST RENDER CHECK",
      "- active plugin name: " + active_plugin_name,
      "- live plugin instance id: " + live_instance_id,
      "- render plugin instance id: " + render_instance_id,
      "- same instance: " + bool_text(same_instance),
      "- same instance explanation: " +
          std::string(same_instance ? "n/a"
                                    : "render is not using the live editor object; this is only acceptable for "
                                      "non-Create-Samples legacy calls with an explicit current state transfer"),
      "- plugin reloaded before render: " + bool_text(plugin_reloaded_before_render),
      "- plugin reset before render: " + bool_text(plugin_reset_before_render),
      "- using initial state: " + bool_text(using_initial_state),
      "- render path: " + render_path,
      "- current GUI-edited instance used: " + bool_text(current_gui_edited_instance_used),
      "- captured current state: " + captured_current_state,
      "- state byte size: " + std::to_string(state_size),
      "- current state hash/checksum: " + current_hash,
      "- render state hash/checksum: " + render_hash,
      "- initial state hash/checksum: " + initial_hash,
      "- current state differs from initial: " + differs,
      "- state applied to render instance: " + state_applied,
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Puts the break between lines only, so the text neither starts nor ends with one.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace batch_detail {

// The log function is assigned before anything else because the steps below, and the sweep they
// call, use it.
void BatchRun::set_up() {
  t_worker_start_ = options_.t_worker_start.value_or(wall_seconds());
  perf_log_ = [this](const std::string& message) {
    std::string line = std::string(PERF_PREFIX) + message;
    // Steps and times of the run: the debug level's (the event always goes).
    log_raw_detail(line, LogStream::Err);
    emit_fn_(log_record(line));
  };
  perf_log_("[LEGATO BACKEND] render_sampling_batch entered");
  profile_ = instrument_.target != nullptr ? &plugin_profile(*instrument_.target) : nullptr;
  // The totals sit in the instance's profile and not in this batch, so they are set to zero here
  // to make them cover this run alone.
  if (profile_ != nullptr) {
    profile_->render_time_total = 0.0;
    profile_->write_time_total = 0.0;
    profile_->audio_seconds_total = 0.0;
    profile_->samples_written_total = 0;
  }
  // A block size of zero or less leaves the current one unchanged.
  if (s_.blocksize > 0) set_offline_block_samples(static_cast<int>(s_.blocksize));
  sweep_dead_runs();
  for (const std::string& w : s_.warnings) {
    // Each settings warning is shown at once and also kept in the batch's own list, where warnings
    // from the sampling calls join it.
    emit_fn_(log_record(w));
    warnings_.push_back(w);
  }
}

// Without an output folder nothing is swept, not even the temporary folder. If the temporary
// folder cannot be found, the error code keeps that from throwing and only the second sweep is
// left out.
void BatchRun::sweep_dead_runs() {
  if (s_.output_dir.empty()) return;
  register_run_output(s_.output_dir);
  std::size_t removed = sweep_output_debris(s_.output_dir);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) removed += sweep_state_folders(temp);
  if (removed > 0) perf_log_(fmt::format("removed {} entries left by a stopped run", removed));
}

// Throws if there is no plugin instance, but not if its state cannot be read: the hash then
// becomes "unknown" and the batch goes on.
StateCheck BatchRun::check_instance() {
  StateCheck check;
  check.render_instance_id = instrument_.target != nullptr ? plugin_instance_label(*instrument_.target) : "none";
  check.state_size = s_.plugin_state_size;
  check.active_plugin_name = s_.active_plugin_name;
  check.live_instance_id = s_.live_instance_id;
  perf_log_("batch start");
  perf_log_("batch start enter");
  perf_log_("validate plugin enter");
  // All three conditions are needed. A live id of "unknown" proves nothing even if the labels
  // match, and a reloaded plugin is no longer the object the user edited.
  check.same_instance = check.live_instance_id != "unknown" && check.render_instance_id == check.live_instance_id &&
                        !options_.reloaded;
  if (instrument_.target == nullptr) throw RuntimeError("No plugin instance available for Auto Sample render.");
  perf_log_("validate plugin done");

  if (check.same_instance) {
    // The live instance needs no transferred state, so none is read here and render_state_bytes_
    // stays empty; this text stands in place of a hash.
    check.render_hash = "pending-live-sync";
    return check;
  }
  try {
    {
      // The access is held only for the read and ends with this block, so hashing the bytes does
      // not keep others waiting for the state.
      LiveStateAccess access(options_.plugin_state_lock);
      if (!instrument_.read_raw_state) throw RuntimeError("the instrument offers no raw state");
      render_state_bytes_ = instrument_.read_raw_state();
    }
    check.render_hash = sha256_hex(*render_state_bytes_);
    // The size from the settings wins; the size of the bytes read is used only when that is zero.
    if (check.state_size == 0) check.state_size = static_cast<std::int64_t>(render_state_bytes_->size());
  } catch (const std::exception&) {
    check.render_hash = "unknown";
  }
  return check;
}

// Completes a check that check_instance has begun, as it builds on same_instance and render_hash.
// Values given in the settings come before those derived here.
std::string BatchRun::compose_report(StateCheck& check) const {
  bool reloaded = options_.reloaded;
  check.current_hash = s_.current_state_hash;
  check.initial_hash = s_.initial_state_hash;
  check.plugin_reloaded_before_render = s_.plugin_reloaded_before_render.value_or(reloaded);
  check.plugin_reset_before_render = s_.plugin_reset_before_render;
  check.using_initial_state = s_.using_initial_state.value_or(reloaded && !truthy(s_.plugin_state));
  check.render_path = s_.render_path.value_or(check.same_instance ? "plugin_host_worker live instance"
                                                                  : "separate sampling_worker instance");
  check.current_gui_edited_instance_used = s_.current_gui_edited_instance_used.value_or(check.same_instance);
  check.captured_current_state = check.same_instance ? "live object" : bool_text(truthy(s_.plugin_state));
  // Without a reload this is true whatever the hashes say. After a reload it takes both equal
  // hashes and a restored state: equal hashes with restored_ false still give "false".
  check.state_applied = bool_text(!reloaded || (check.render_hash == check.current_hash && restored_));
  // If either hash is "unknown" this reads "false", so "false" can also mean that no comparison
  // was possible.
  check.differs = bool_text(check.initial_hash != "unknown" && check.current_hash != "unknown" &&
                            check.initial_hash != check.current_hash);
  return check.text();
}

// Uses two nested handlers. The inner one turns a standard exception into a warning and lets the
// batch go on; the outer one sees whatever else escapes, including a throw from the reporting
// itself, logs the time spent and passes it on.
void BatchRun::sync_live_state(const std::string& render_instance_id) {
  bool debug = strip(env_value("BRANNOCK_DEBUG_AUDIO").value_or("")) == "1";
  double sync_start = wall_seconds();
  perf_log_("raw_state sync enter");
  try {
    try {
      bool forced = s_.force_raw_state_sync || strip(env_value("BRANNOCK_FORCE_RAW_STATE_SYNC").value_or("")) == "1";
      if (forced) {
        if (debug) {
          stderr_line("[LIVE STATE SYNC] Starting raw_state synchronization (instance " + render_instance_id + ")...");
        }
        {
          LiveStateAccess access(options_.plugin_state_lock);
          // Both functions are tested before either is called, so a state is never read without a
          // way to write it back.
          if (!instrument_.read_raw_state || !instrument_.write_raw_state) {
            throw RuntimeError("the instrument offers no raw state");
          }
          std::string bytes = instrument_.read_raw_state();
          // Set before the write, not after: a write that fails may still have disturbed the
          // instance, and the settle must then not be skipped.
          state_rewritten_ = true;
          instrument_.write_raw_state(bytes);
        }
        perf_log_("raw_state sync done ms " + std::to_string(elapsed_ms(sync_start)));
      } else {
        perf_log_("raw_state sync done skipped live instance");
      }
    } catch (const std::exception& e) {
      std::string warning =
          std::string("[LIVE STATE SYNC WARNING] GUI state synchronization is unavailable or failed: ") + e.what();
      stderr_line(warning);
      emit_fn_(log_record(warning));
      perf_log_("Kontakt raw_state sync timed out; continuing with live plugin state");
    }
  } catch (...) {
    perf_log_("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));
    throw;
  }
  perf_log_("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));
}

// The wait comes from the settings, then from the environment, then from the default of 150 ms.
void BatchRun::settle_live_instance() {
  perf_log_("silent settle enter");
  double settle_ms = 150.0;
  if (const std::optional<double>& asked = s_.settle_time_ms.get()) {
    settle_ms = *asked;
  } else if (auto env = env_value("BRANNOCK_STATE_SETTLE_MS"); env && !env->empty()) {
    settle_ms = strict_real(Json(*env));
  }
  // Limits the wait to between 0 and 200 ms: 500 becomes 0.2 s, and a negative value becomes no
  // wait.
  double wait_s = std::max(0.0, std::min(settle_ms, 200.0)) / 1000.0;
  // The settle is there so that the instrument is silent before the first
  // note: an instance whose output was already silent for the whole settle
  // just before the batch took it over has settled, and waiting again would
  // only add to every run. A state written back since is a fresh start.
  if (wait_s > 0.0 && !state_rewritten_ && options_.silent_before_ms && options_.silent_before_ms() >= wait_s * 1000.0)
    wait_s = 0.0;
  if (wait_s > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
  perf_log_("silent settle done");
}

// Fills shared_, whose settings pointer is null until now and is dereferenced by each parameter
// builder, so this must run before rendering. perf_log_ is copied, so it has to be set already.
void BatchRun::prepare_renderer() {
  perf_log_("prepare renderer enter");
  shared_.settings = &s_;
  shared_.plugin = instrument_.target;
  shared_.latency = latency_;
  shared_.restored = restored_;
  shared_.perf_log = perf_log_;
  shared_.should_cancel = [this] { return cancel_(); };
  perf_log_("prepare renderer done");
}

}  // namespace batch_detail

}  // namespace qm::sampling
