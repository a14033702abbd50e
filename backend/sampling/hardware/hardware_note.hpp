#pragma once
// Playing one note on the hardware instrument and recording it, and the
// measurement of a test note.
#include <cstdint>
#include <optional>
#include <utility>

#include "common/audio_buffer.hpp"
#include "common/event.hpp"
#include "common/value.hpp"
#include "sampling/hardware/hardware_rig.hpp"

namespace qm::sampling {

struct NoteTiming {
  Json note;
  Json velocity;
  double sustain_s = 0.0;
  double release_s = 0.0;
  double pre_roll_ms = 0.0;
};

// Waits `seconds`, ending early when the flag is set; true when it was.
// Without a flag it sleeps and answers false.
bool _wait(double seconds, const qm::Event* cancel_event);

// Arms, waits the pre-roll, marks and sends the note-on, holds, sends the
// note-off, waits the release and returns (take, note-on frame). A cancel
// before the note-on sends nothing (frame 0); during the hold it releases
// the note at once and skips the release wait.
std::pair<AudioBuffer<float>, std::int64_t> record_one_note(MidiSender& sender, CaptureRecorder& recorder,
                                                            const NoteTiming& timing,
                                                            const qm::Event* cancel_event = nullptr);

// The peak of the last min(frames, 0.1 s) of the take, in dBFS.
double _tail_level_db(const AudioBuffer<float>& take, double sample_rate);

struct MeasureOptions {
  double lead_in_ms = 3.0;
  double onset_margin_db = 12.0;
  std::optional<double> onset_search_ms = 500.0;
  std::optional<double> measured_latency_ms;
};
// Records one note without cancellation and measures the raw take:
// {peak_db, noise_floor_db, onset_found, measured_latency_ms, clipped,
//  silent, frames, audio_peak_after_release_db}.
Json measure_note(MidiSender& sender, CaptureRecorder& recorder, const NoteTiming& timing,
                  const MeasureOptions& options);
// The measurement of a take already recorded.
Json measure_take(const AudioBuffer<float>& take, std::int64_t note_on_frame, double sample_rate, double pre_roll_ms,
                  const MeasureOptions& options);

}  // namespace qm::sampling
