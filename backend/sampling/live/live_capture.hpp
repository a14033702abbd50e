#pragma once
// The live worker's two ways of sampling the instance the user plays: a
// real-time capture (every job's note played through the live stream and
// recorded from the callback's tap) and an offline render of the instance in
// its current state through the batch renderer, after which the live stream
// comes back and is checked with a test note.
//
// Both run on the run thread that start_render_thread starts and report
// through the engine's events only.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling {

class LiveEngine;

// The settings of one capture run, read once from the plan.
struct CaptureSettings {
  std::string output_dir;
  std::string project_name = "Instrument";
  int engine_sr = 48000;
  int sr = 48000;
  bool resample = false;
  std::string wav_subtype = "PCM_24";
  std::string channel_mode = "Auto";
  double sustain_time = 1.0;
  double release_time = 0.5;
  bool add_release = false;
  bool trim_silence = false;
  double trim_threshold = -60.0;
  bool use_zero = false;
  double input_gain_db = 0.0;
  double pre_trigger_s = 0.08;
  double overlap_s = 0.06;
  Json pre_trigger_ms = 80;  // as the plan gave them, for the legato record
  Json overlap_ms = 60;
  std::int64_t source_velocity = 1;
  double block_dur = 128.0 / 48000.0;
  int expected_ch = 0;  // 0: "Auto"
  std::filesystem::path samples_abs;
};

// Reads the plan (every value but output_dir has a default). Throws on a
// missing output_dir, an unusable project name ("Invalid project name: ...")
// or a value that cannot be converted.
CaptureSettings read_capture_settings(const Json& plan, int engine_sr, int engine_blocksize);

// Rate conversion, input gain, channel layout, DC removal, optional silence
// trim and the tail fade of one raw take (channel-first), the whole take as
// one part by the rule of the offline road's takes (finish_take_part), so a
// note captured live starts and ends as its offline take does.
AudioBuffer<float> finalize_take(AudioBuffer<float> audio, const CaptureSettings& s);

// What build_capture_region needs to know of a region besides its audio.
struct CaptureRegionSpec {
  std::int64_t root = 60;
  std::int64_t lo_key = 60, hi_key = 60;
  std::int64_t lo_vel = 0, hi_vel = 127;
  std::int64_t capture_velocity = 127;
  std::int64_t layer_index = 0;
  std::string layer_name = "Sustain";
  Json trigger = nullptr;
  std::int64_t rr = 1, rr_count = 1;
  Json extra = nullptr;
  // The take's part as it was recorded, before its finishing took its
  // offset away and cut its edges: what the take is checked as, when given.
  const AudioBuffer<float>* recorded = nullptr;
};

// Writes `audio` as `filename` (already reserved) in the samples folder with
// its sampler chunk and returns the region record. A failed write (or
// measure) removes the file and passes the failure on. With `durable` the
// take is synced and named later, by the group. `on_complete` hears of the
// region once its file is whole, before the file can take its name. A take
// holding a sample that is no number is refused (ValueError) before
// anything is written; full-scale DC is named in the record's "warnings".
// Both are judged on `spec.recorded` when given (what is written is also
// refused when it holds a sample that is no number).
Json build_capture_region(const AudioBuffer<float>& audio, const std::string& filename, const CaptureRegionSpec& spec,
                          const CaptureSettings& s, TakeSyncGroup* durable = nullptr,
                          const std::function<void(const Json& region)>& on_complete = {});

// The instrument text of a capture: its header, then one line per region in
// (pitch_keycenter, lovel, seq_position) order.
std::string capture_sfz_text(const std::string& project_name, std::vector<Json> regions);

// Writes the capture's autosampler.json and instrument for `regions` into
// its output folder, both durable or neither renamed, and returns the
// instrument's path. Throws RuntimeError "Could not write <what>: <why>",
// after telling `on_failure` the cause.
std::string write_capture_project_files(const CaptureSettings& s, const std::vector<Json>& regions,
                                        const std::function<void(const std::string&)>& on_failure = {});

// A "log" event of the engine's stream, as the capture and the offline
// render of the live instance send them.
Json log_event(const std::string& message);

// The real-time capture run.
void run_capture(LiveEngine& engine, const Json& plan);

// The offline render of the live instance in its current state. `services`
// replaces the batch renderer's helpers (tests).
void run_offline_render_live(LiveEngine& engine, const Json& plan, const BatchServices& services = {});

}  // namespace qm::sampling
