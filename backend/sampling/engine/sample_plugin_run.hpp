#pragma once
// What the parts of one sampling run share: the run's fixed settings and
// state (Run), the take a job renders, the small helpers of its log lines
// and values, and the two steps of a job, its render and the processing of
// its take. Only the sampling run uses them.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/take_writer.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling::run_detail {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

constexpr double SILENCE_AMP = 0.0005623413251903491;  // -65 dBFS

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::int64_t ms_of(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

inline void err_line(const std::string& line) { log_raw(line, LogStream::Err); }
// A line per take or per step: written at the debug level only.
inline void err_detail(const std::string& line) { log_raw_detail(line, LogStream::Err); }

inline std::string true_false(bool b) { return b ? "True" : "False"; }

inline const Json& job_value(const Json& job, std::string_view key) {
  const Json* v = find_key(job, key);
  if (!v) throw KeyError(qm::quoted(key));
  return *v;
}

inline std::string error_type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

// C++ keeps no call stack in its errors: the "traceback" is the error's type and message.
inline std::string traceback_text(const std::exception& e) { return "  " + error_type_name(e) + ": " + e.what(); }

// The frames [begin, end) of `audio` in new memory, written once: never
// cleared before the copy fills it.
inline AudioBuffer<float> frame_slice(const AudioBuffer<float>& audio, std::size_t begin, std::size_t end) {
  std::vector<float> out;
  out.reserve(audio.channels() * (end - begin));
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    auto src = audio.channel(c);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(begin),
               src.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return AudioBuffer<float>::adopt(audio.channels(), end - begin, std::move(out));
}

inline AudioBuffer<float> drop_head(const AudioBuffer<float>& audio, std::size_t n) {
  return frame_slice(audio, n, audio.frames());
}

inline MidiMessage midi(const Json& record) { return MidiMessage::from_record(record); }

inline Json note_record(const char* type, std::int64_t channel, std::int64_t note, std::int64_t velocity, double time) {
  return Json{{"type", type}, {"channel", channel}, {"note", note}, {"velocity", velocity}, {"time", time}};
}

inline std::string records_text(const std::vector<MidiMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m.to_record());
  return value_text(list);
}

// The run's own checks of its typed settings, worded as a payload's value
// would be.
inline double checked_seconds(double v, const char* name) {
  if (!std::isfinite(v) || v < 0.0)
    throw ValueError(std::string(name) + " must be a finite number of seconds of at least 0, got " +
                     value_repr(Json(v)));
  return v;
}

inline double checked_number(double v, const char* name) {
  if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number, got " + value_repr(Json(v)));
  return v;
}

// One estimator for the run's takes, whichever thread estimates: its window
// is made once per take length.
struct SharedDcEstimator {
  std::mutex mutex;
  DcOffsetEstimator estimator;
  // The per-channel offsets of `audio` when any is worth removing, else none.
  std::vector<double> offsets_to_remove(const AudioBuffer<float>& audio) {
    std::vector<double> dc;
    {
      std::lock_guard lock(mutex);
      dc = estimator(audio);
    }
    return qm::sampling::offsets_to_remove(resting_dc_offset(audio, std::move(dc)));
  }
};

// A rendered take its writers share: each cuts its own part, and the first
// to need it estimates the take's offset.
struct SharedTake {
  AudioBuffer<float> audio;
  std::shared_ptr<SharedDcEstimator> estimator;
  std::once_flag dc_once;
  std::vector<double> dc;
  const std::vector<double>& offsets() {
    std::call_once(dc_once, [this] { dc = estimator->offsets_to_remove(audio); });
    return dc;
  }
};

// Everything one run fixes at set-up and every job reads.
struct Run {
  explicit Run(SamplePluginParams& params) : p(params) {}
  SamplePluginParams& p;
  RenderTarget* plugin = nullptr;
  std::int64_t sample_rate = 44100;
  double sr = 44100.0;
  double sustain_time = 0.0;
  double release_time = 0.0;
  double trim_threshold = -60.0;
  double input_gain_db = 0.0;
  std::string channel_mode = "Auto";
  bool debug_audio = false;
  fs::path samples_dir;
  std::vector<Json> jobs;
  std::vector<int> hold_notes;
  int hold_vel = 100;
  int ch = 0;
  double pre_roll_s = 0.2;
  AmbienceSource* ambience = nullptr;
  TakeRunContext ctx;
  Json prof = Json{{"render_time", 0.0}, {"write_time", 0.0}, {"audio_seconds", 0.0}, {"samples_written", 0}};
  std::vector<Json> sample_info_list;
  std::vector<Json> failed_jobs;
  // Before the writes: a pending write's task holds its take's claim.
  ClaimTurns claim_turns;
  PendingWrites pending_writes;
  std::size_t takes_handed_over = 0;
  // Shared with the writer threads, which estimate most takes' offsets.
  std::shared_ptr<SharedDcEstimator> dc_estimator = std::make_shared<SharedDcEstimator>();
  std::function<void(const std::string&)> perf_log;
  // Seconds the takes spent between their render and their file write, on
  // this thread and the writers' (the name claims and the writes not counted).
  double process_time = 0.0;
};

inline void add_seconds(Json& prof, const char* key, double seconds) { prof[key] = prof[key].get<double>() + seconds; }

inline void record_write_failure(Run& run, const std::string& label, const Json& note, const Json& velocity,
                                 const std::exception& e, bool perf) {
  err_line("[SAMPLING WRITE ERROR] " + label + " failed: " + e.what());
  err_line(traceback_text(e));
  run.failed_jobs.push_back(Json{{"note", note}, {"velocity", velocity}, {"label", label}, {"error", e.what()}});
  if (perf) run.perf_log("job failed note=" + label + " error=" + e.what());
}

inline void collect_oldest_write(Run& run, bool perf_on_failure) {
  const std::string label = run.pending_writes.front().label_name;
  const Json note = run.pending_writes.front().note, velocity = run.pending_writes.front().velocity;
  try {
    run.process_time += drain_one_pending_write(run.pending_writes, run.prof, run.perf_log, run.sample_info_list);
  } catch (const std::exception& e) {
    record_write_failure(run, label, note, velocity, e, perf_on_failure);
  }
}

struct JobState {
  std::vector<fs::path> unqueued_claims;
};

// The render of one job: the take and its ambience, channel-first.
struct Take {
  AudioBuffer<float> audio;
  std::optional<AudioBuffer<float>> ambience;
  std::int64_t pdc_trimmed = 0;
};

// The render of job `index`: its note, the ambience take when the
// instrument offers one, channel-first.
Take render_job(Run& run, std::size_t index, std::int64_t note, int velocity, const std::string& label_name,
                int num_channels, Clock::time_point& render_start);

// The job's take cut into its parts, each measured and handed to the
// writers in `pool`.
void process_take(Run& run, std::size_t index, const Json& job, std::int64_t note, int velocity,
                  const std::string& label_name, std::int64_t rr, std::int64_t rr_count, Take take,
                  Clock::time_point job_start, JobState& state, WriterPool& pool);

}  // namespace qm::sampling::run_detail
