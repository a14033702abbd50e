#pragma once
// The take writer of a sampling run: finds a sustain loop for a sustained
// take (Kontakt loop capture or the automatic loop search), optionally bakes
// the loop crossfade, applies the deferred end fade, reports progress, writes
// the portion as a verified WAV file with sampler metadata over its claimed
// name, and builds the portion's region record. It runs on the run's writer
// threads; everything in TakeRunContext is read-only while takes are in
// flight, and the hooks in it must be safe to call from several threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/value.hpp"
#include "sampling/engine/engine_loop.hpp"
#include "sampling/engine/region_record.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling {

// (current, total, label, velocity, peak_db)
using ProgressCallback = std::function<void(std::int64_t current, std::int64_t total, const std::string& label,
                                            std::int64_t velocity, double peak_db)>;
using PerfCallback = std::function<void(const std::string& message)>;

struct TakeRunContext {
  std::int64_t sample_rate = 44100;
  bool one_shot = false;
  Json auto_loop_mode = "None";  // "None": no automatic search; "Search + XFade" bakes the crossfade
  Json auto_loop_start_pct = 40.0;
  Json auto_loop_end_pct = 90.0;
  Json loop_crossfade_pct = 20.0;
  bool loop_search_enabled = false;
  Json kontakt_loop_capture = nullptr;  // {enabled, analyze_after_s, quality_threshold, min_loop_ms, max_loop_ms}
  PerfCallback perf_callback;           // the caller's hook, not the run's perf_log
  ProgressCallback progress_callback;
  // Told each take's region record once its WAV is written (named now, or
  // by `durable` soon after); called from the writer threads.
  std::function<void(const Json& region)> on_written;
  // Told each take's region record once its WAV is whole, before it can take
  // its name; called from the writer threads.
  std::function<void(const Json& region)> on_complete;
  std::int64_t total_steps = 0;
  std::string samples_relative_dir = "Samples";
  std::filesystem::path samples_absolute_dir;
  std::string channel_mode = "Auto";  // "Auto", "Mono" or "Stereo"
  bool debug_audio = false;
  std::string wav_subtype = "PCM_24";
  Json bit_depth = "24";
  bool plugin_state_given = false;
  bool plugin_state_restored = false;
  LoopEngine loop_engine;            // best-loop search and crossfade
  SmartAutoLoopFn smart_auto_loop;   // the loop search service (Kontakt loop capture)
  TakeSyncGroup* durable = nullptr;  // syncs and names the written takes; none: each take on its own
};

// Whether the Kontakt loop capture is on: a non-empty record whose "enabled" is true.
bool loop_capture_enabled(const Json& kontakt_loop_capture);

// Finishes and writes one portion; returns its region record and the seconds
// the write took. Errors propagate (the claimed file is the caller's).
WriteOutcome analyze_loop_and_write(TakeInputs take, const TakeRunContext& ctx);

// analyze_loop_and_write that, on any error, first removes the claimed file
// (withdrawn from `ctx.durable` when it was handed over, else while it is
// still empty), then passes the same error on. The write task a run submits
// for each portion.
WriteOutcome analyze_loop_and_write_claimed(TakeInputs take, const TakeRunContext& ctx);

}  // namespace qm::sampling
