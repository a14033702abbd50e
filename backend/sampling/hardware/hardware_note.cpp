#include "sampling/hardware/hardware_note.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "sampling/hardware/capture_postprocess.hpp"

namespace qm::sampling {

bool _wait(double seconds, const qm::Event* cancel_event) {
  if (cancel_event != nullptr) return cancel_event->wait(std::max(0.0, seconds));
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return false;
}

std::pair<AudioBuffer<float>, std::int64_t> record_one_note(MidiSender& sender, CaptureRecorder& recorder,
                                                            const NoteTiming& timing, const qm::Event* cancel_event) {
  recorder.arm();
  if (_wait(timing.pre_roll_ms / 1000.0, cancel_event)) return {recorder.snapshot(), 0};
  const std::int64_t note_on_frame = recorder.mark_note_on();
  // Once a note-on was attempted its note-off is always attempted too: a
  // half-sent note-on must not leave a note hanging.
  std::exception_ptr failure;
  try {
    sender.note_on(timing.note, timing.velocity);
    _wait(timing.sustain_s, cancel_event);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    sender.note_off(timing.note);
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);
  if (timing.release_s > 0) _wait(timing.release_s, cancel_event);
  return {recorder.snapshot(), note_on_frame};
}

double _tail_level_db(const AudioBuffer<float>& take, double sample_rate) {
  if (take.empty()) return -90.0;
  const std::size_t n =
      std::min<std::size_t>(take.frames(), static_cast<std::size_t>(std::max(0.0, 0.1 * sample_rate)));
  if (n == 0) return -90.0;
  AudioBuffer<float> tail(take.channels(), n);
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const auto row = take.channel(c);
    std::copy(row.end() - static_cast<std::ptrdiff_t>(n), row.end(), tail.channel(c).begin());
  }
  return peak_db_of(tail);
}

Json measure_take(const AudioBuffer<float>& take, std::int64_t note_on_frame, double sample_rate, double pre_roll_ms,
                  const MeasureOptions& options) {
  AlignOptions align;
  align.note_on_frame = note_on_frame;
  align.measured_latency_ms = options.measured_latency_ms;
  align.pre_roll_ms = pre_roll_ms;
  align.lead_in_ms = options.lead_in_ms;
  align.onset_margin_db = options.onset_margin_db;
  align.onset_search_ms = options.onset_search_ms;
  const Json record = align_capture_head(take, sample_rate, align).second;
  const double peak = peak_db_of(take);
  const bool aligned = record["alignment"] == "aligned";
  Json m = Json::object();
  m["peak_db"] = peak;
  m["noise_floor_db"] = record["noise_floor_db"];
  m["onset_found"] = aligned;
  m["measured_latency_ms"] = aligned ? record["latency_ms"] : Json(nullptr);
  m["clipped"] = peak >= -0.05;
  m["silent"] = record["silent"].get<bool>();
  m["frames"] = static_cast<std::int64_t>(take.channels() == 0 ? 0 : take.frames());
  m["audio_peak_after_release_db"] = _tail_level_db(take, sample_rate);
  return m;
}

Json measure_note(MidiSender& sender, CaptureRecorder& recorder, const NoteTiming& timing,
                  const MeasureOptions& options) {
  auto [take, note_on_frame] = record_one_note(sender, recorder, timing, nullptr);
  return measure_take(take, note_on_frame, recorder.sample_rate(), timing.pre_roll_ms, options);
}

}  // namespace qm::sampling
