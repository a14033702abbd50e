/*
 * Turns a sampling payload or ready settings into one batch run under a single offline MIDI clock,
 * and fixes the order of its stages. The stages share the BatchRun's members: both render layers
 * come before the regions are organised, and finish() consumes what they gathered. Errors pass
 * through to the caller.
 */
#include "sampling/batch/sampling_batch.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/sampling_batch_run.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {

using namespace batch_detail;

double wall_seconds() {
  using namespace std::chrono;
  // The system clock, since the batch subtracts a start time given in seconds since the epoch; a
  // steady clock has another origin.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An empty label falls through to the note. A note that is present but no integer is given as
// text, and the target is then not consulted.
Json failure_label(const Json& job) {
  const Json* label = find_key(job, "label");
  if (label != nullptr && truthy(*label)) return *label;
  const Json* note = find_key(job, "note");
  // The note's name, as the note-by-note run and the real-time road name a
  // take (a take of several round robins with its own).
  if (note != nullptr && note->is_number_integer()) {
    const std::string name = midi_note_to_name(*note);
    const Json* rr = find_key(job, "rr");
    const Json* rr_count = find_key(job, "rr_count");
    // With rr 2 and rr_count 3 the name ends in "_RR2"; with rr_count 1 it stays bare.
    if (rr != nullptr && rr_count != nullptr && rr->is_number_integer() && rr_count->is_number_integer() &&
        rr_count->get<std::int64_t>() > 1)
      return name + "_RR" + std::to_string(rr->get<std::int64_t>());
    return name;
  }
  if (note != nullptr) return value_text(*note);
  const Json* target = find_key(job, "target");
  if (target != nullptr) return value_text(*target);
  return "";
}

// Only borrows: the target and both lambdas hold raw pointers, so `prepared` must keep its
// renderer and plugin alive while the result is used.
BatchInstrument BatchInstrument::of(PreparedPlugin& prepared) {
  BatchInstrument inst;
  inst.target = prepared.renderer.get();
  plughost::Plugin* plugin = prepared.plugin.get();
  if (plugin != nullptr) {
    inst.read_raw_state = [plugin] { return plugin->raw_state(); };
    inst.write_raw_state = [plugin](std::string_view blob) { plugin->set_raw_state(blob); };
  }
  return inst;
}

namespace batch_detail {

Json BatchRun::run() {
  set_up();
  StateCheck check = check_instance();
  std::string report = compose_report(check);
  if (check.same_instance) {
    sync_live_state(check.render_instance_id);
    settle_live_instance();
  }
  // The instance check is a step: the debug level's; the summary is not.
  log_raw_detail(report, LogStream::Err);
  emit_fn_(log_record(report));
  prepare_renderer();
  plan_layers();
  render_sustain_layer();
  render_legato_layers();
  std::vector<std::string> layers = organize_regions_by_round_robin(all_regions_, s_.round_robins, !s_.one_shot);
  // Logged before finish(), which moves all_regions_ away.
  perf_log_(fmt::format("[LEGATO BACKEND] render_sampling_batch returning total_regions={}", all_regions_.size()));
  return finish(layers);
}

}  // namespace batch_detail

Json render_sampling_batch(BatchInstrument plugin, const SamplingSettings& settings, std::int64_t latency,
                           bool restored, const EmitFn& emit_fn, BatchOptions options) {
  // Declared first so that it outlives the BatchRun temporary and covers the whole run.
  auto clock = offline_midi_clock(settings.midi.tempo);
  return BatchRun(plugin, settings, latency, restored, emit_fn, options).run();
}

Json render_sampling_batch(BatchInstrument plugin, const Json& payload, std::int64_t latency, bool restored,
                           const EmitFn& emit_fn, BatchOptions options) {
  return render_sampling_batch(std::move(plugin), SamplingSettings::from_payload(payload), latency, restored, emit_fn,
                               std::move(options));
}

}  // namespace qm::sampling
