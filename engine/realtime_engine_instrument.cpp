#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "engine/realtime_engine_internal.hpp"

namespace qm::rt {

// ---------------------------------------------------------------- offline instrument rendering

namespace {

// Decides when a rendered sound has settled: silent long enough, or steady
// (its windowed level neither falling nor rising) for three windows.
class SettleDetector {
 public:
  SettleDetector(double rate, bool tail, std::uint64_t max_tail_frames) {
    const double bps = rate > 0 ? rate / MAX_PASS_FRAMES : 1.0;
    threshold_ = tail ? 0.0001f : 0.00001f;
    minimum_ = tail ? 0 : static_cast<std::uint64_t>(std::ceil(bps));
    if (tail) {
      maximum_ = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(std::ceil(static_cast<double>(max_tail_frames) / rate * bps)));
    } else {
      maximum_ = std::max<std::uint64_t>({static_cast<std::uint64_t>(std::ceil(10 * bps)), minimum_, 1});
    }
    silent_needed_ = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::ceil(bps)));
    window_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(0.5 * bps)));
  }

  void add(float peak, double rms) {
    ++blocks_;
    if (!(peak >= threshold_) || !std::isfinite(peak)) ++silent_run_;
    else silent_run_ = 0;
    window_sum_ += rms * rms;
    if (++window_count_ < window_) return;
    const double level = std::sqrt(window_sum_ / static_cast<double>(window_count_));
    window_sum_ = 0;
    window_count_ = 0;
    if (!have_reference_) {
      have_reference_ = true;
      reference_ = previous_ = level;
      stable_ = 0;
    } else if (level < 0.944 * reference_) {
      reference_ = previous_ = level;
      stable_ = 0;
    } else if (level > 1.26 * previous_) {
      stable_ = 0;
      previous_ = level;
    } else {
      ++stable_;
      previous_ = level;
    }
  }
  bool settled() const {
    return blocks_ >= minimum_ && (blocks_ >= maximum_ || silent_run_ >= silent_needed_ || stable_ > 2);
  }
  bool keep_going() const { return blocks_ < maximum_ && silent_run_ < silent_needed_ && stable_ <= 2; }

 private:
  float threshold_;
  std::uint64_t minimum_, maximum_, silent_needed_, window_;
  std::uint64_t blocks_ = 0, silent_run_ = 0, window_count_ = 0, stable_ = 0;
  double window_sum_ = 0, reference_ = 0, previous_ = 0;
  bool have_reference_ = false;
};

void measure(const float* block, std::size_t samples, float& peak, double& rms) {
  peak = 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = block[i];
    if (!std::isfinite(x)) {
      peak = x;
      continue;
    }
    if (std::isfinite(peak)) peak = std::max(peak, std::fabs(x));
    sum += static_cast<double>(x) * x;
  }
  rms = std::sqrt(sum / 1024.0);
}

}  // namespace

bool RealtimeEngine::prepare_instrument_offline(std::uint32_t blocks, std::uint32_t pace_us, std::uint32_t settle_ms,
                                                std::string& error) {
  if (!state_) {
    error = "No engine.";
    return false;
  }
  EngineState& s = *state_;
  if (!has_instrument()) {
    error = "No instrument is loaded.";
    return false;
  }
  std::vector<float> block(static_cast<std::size_t>(MAX_PASS_FRAMES) * 2);
  auto pass = [&]() {
    using clock = std::chrono::steady_clock;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const std::uint64_t c = s.callbacks.load();
      auto deadline = clock::now() + std::chrono::milliseconds(1000);
      bool restarted = false;
      bool closed_once = false;
      for (;;) {
        if (s.device_waiters.load() != 0 && clock::now() < deadline) {
          ::sched_yield();
          continue;
        }
        std::unique_lock lock(s.device_mutex);
        if (!s.stream_open) {
          s.wait_for_callback();
          std::fill(block.begin(), block.end(), 0.0f);
          const bool ok = render(s, block.data(), MAX_PASS_FRAMES, BlockMode::Pump);
          lock.unlock();
          if (!ok) {
            error = "The instrument failed to process.";
            return false;
          }
          break;
        }
        if (!restarted) {
          const bool changed = device_change_count().load() != s.device_generation;
          lock.unlock();
          if (changed) {
            start_default_output();
            restarted = true;
            deadline = clock::now() + std::chrono::milliseconds(1000);
            continue;
          }
        } else {
          lock.unlock();
        }
        if (s.callbacks.load() != c) break;
        if (clock::now() >= deadline) {
          if (closed_once || s.in_callback.load()) {
            error = "The output device stopped processing.";
            return false;
          }
          {
            std::lock_guard close_lock(s.device_mutex);
            close_output(s);
          }
          closed_once = true;
          deadline = clock::now() + std::chrono::milliseconds(1000);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
      if (pace_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pace_us));
    }
    return true;
  };
  if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  if (!pass()) return false;
  if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  return pass();
}

bool RealtimeEngine::render_instrument_offline(std::int32_t note, std::int32_t velocity, std::uint32_t hold_frames,
                                               std::uint32_t release_frames, std::vector<float>& out,
                                               std::string& error, std::string* instance_id,
                                               midi::LiveControllers* controllers, std::vector<float>* aux_out,
                                               std::uint64_t max_tail_frames) {
  if (instance_id) instance_id->clear();
  if (note < 0 || note > 127 || velocity < 1 || velocity > 127) {
    error = "Note or velocity out of range.";
    return false;
  }
  if (hold_frames == 0) {
    error = "Nothing to render.";
    return false;
  }
  std::vector<TimedMidi> events(2);
  events[0].frame = 0;
  events[0].message = {0x90, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity), 0};
  events[1].frame = hold_frames;
  events[1].message = {0x80, static_cast<std::uint8_t>(note), 0, 0};
  return render_instrument_events(events, static_cast<std::uint64_t>(hold_frames) + release_frames, out, error,
                                  instance_id, controllers, aux_out, max_tail_frames);
}

bool RealtimeEngine::render_instrument_events(const std::vector<TimedMidi>& events, std::uint64_t frames,
                                              std::vector<float>& out, std::string& error, std::string* instance_id,
                                              midi::LiveControllers* controllers, std::vector<float>* aux_out,
                                              std::uint64_t max_tail_frames) {
  if (instance_id) instance_id->clear();
  if (!state_) {
    error = "No engine.";
    return false;
  }
  EngineState& s = *state_;
  vst3::Effect* instrument = loaded_instrument(s, error);
  if (!instrument) return false;
  if (instance_id) *instance_id = instrument->instance_id();
  if (frames == 0 || events.empty()) {
    error = "Nothing to render.";
    return false;
  }
  if (aux_out && instrument->aux_output_bus() < 1) {
    error = "No ambience output is chosen for this instrument.";
    return false;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const midi::Message& m = events[i].message;
    if (m.status < 0x80 || m.data1 > 127 || m.data2 > 127 || (i > 0 && events[i].frame < events[i - 1].frame)) {
      error = "Invalid or unsorted render event.";
      return false;
    }
  }
  // A render longer than the engine accepts for any file cannot be held in memory sensibly.
  if (frames > static_cast<std::uint64_t>(s.rate * 3600.0) ||
      max_tail_frames > static_cast<std::uint64_t>(s.rate * 3600.0)) {
    error = "Nothing to render.";
    return false;
  }

  s.output_held = true;
  {
    std::lock_guard lock(s.device_mutex);
    close_output(s);
  }
  s.offline_busy = true;
  s.wait_for_callback();
  struct Release {
    EngineState& s;
    ~Release() {
      s.aux_block = nullptr;
      s.offline_busy = false;
      s.output_held = false;
    }
  } release{s};
  if (!s.instrument_offline && instrument->set_offline(true)) s.instrument_offline = true;
  s.block_midi_count = 0;
  check_instrument_change(s);
  if (controllers) {
    controllers->mod_wheel = instrument->maps_controller(1) ? s.live_controllers[0] : -1;
    controllers->volume = instrument->maps_controller(7) ? s.live_controllers[1] : -1;
    controllers->pan = instrument->maps_controller(10) ? s.live_controllers[2] : -1;
    controllers->expression = instrument->maps_controller(11) ? s.live_controllers[3] : -1;
  }
  std::vector<float> block(static_cast<std::size_t>(MAX_PASS_FRAMES) * 2);
  std::vector<float> aux;
  if (aux_out) aux.assign(block.size(), 0.0f);

  append_panic(s);
  append_midi(s, midi::Message{0xE0, 0, 64, 0});

  SettleDetector settle(s.rate, false, 0);
  do {
    std::fill(block.begin(), block.end(), 0.0f);
    if (!render(s, block.data(), MAX_PASS_FRAMES, BlockMode::InstrumentOnly)) {
      error = "The instrument failed to process.";
      return false;
    }
    float peak;
    double rms;
    measure(block.data(), block.size(), peak, rms);
    settle.add(peak, rms);
  } while (!settle.settled());

  instrument->rewind_transport();
  instrument->refresh_latency_in_place();
  std::int32_t h = instrument->latency_frames();
  if (!(s.rate > 0 && h > 0 && h <= static_cast<std::int32_t>(s.rate))) h = 0;
  s.last_render_latency = static_cast<std::uint32_t>(h);

  const std::uint64_t length = frames + static_cast<std::uint64_t>(h);
  out.assign(static_cast<std::size_t>(length) * 2, 0.0f);
  if (aux_out) aux_out->assign(static_cast<std::size_t>(length) * 2, 0.0f);
  std::size_t next_event = 0;
  auto render_one = [&](std::uint32_t n) {
    s.aux_block = aux_out ? aux.data() : nullptr;
    std::fill_n(block.begin(), static_cast<std::size_t>(n) * 2, 0.0f);
    const bool ok = render(s, block.data(), n, BlockMode::InstrumentOnly);
    s.aux_block = nullptr;
    if (!ok) error = "The instrument failed to process.";
    return ok;
  };
  for (std::uint64_t start = 0; start < length; start += MAX_PASS_FRAMES) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_PASS_FRAMES, length - start));
    while (next_event < events.size() && events[next_event].frame < start + n) {
      midi::Message m = events[next_event].message;
      m.frame_offset =
          static_cast<std::int32_t>(events[next_event].frame > start ? events[next_event].frame - start : 0);
      if (!append_midi(s, m)) {
        error = "Could not queue the note.";
        return false;
      }
      ++next_event;
    }
    if (!render_one(n)) return false;
    std::copy_n(block.begin(), static_cast<std::size_t>(n) * 2, out.begin() + static_cast<std::ptrdiff_t>(2 * start));
    if (aux_out)
      std::copy_n(aux.begin(), static_cast<std::size_t>(n) * 2,
                  aux_out->begin() + static_cast<std::ptrdiff_t>(2 * start));
  }

  if (max_tail_frames >= MAX_PASS_FRAMES) {
    const std::uint64_t look = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(s.rate));
    float last_peak = 0.0f;
    for (std::size_t i = static_cast<std::size_t>(2 * (length - look)); i < out.size(); ++i) {
      last_peak = std::max(last_peak, std::fabs(out[i]));
      if (aux_out) last_peak = std::max(last_peak, std::fabs((*aux_out)[i]));
    }
    if (last_peak >= 0.0001f) {
      for (; next_event < events.size(); ++next_event) {
        midi::Message m = events[next_event].message;
        m.frame_offset = 0;
        if (!append_midi(s, m)) {
          error = "Could not queue the note.";
          return false;
        }
      }
      SettleDetector tail(s.rate, true, max_tail_frames);
      std::uint64_t tail_frames = 0;
      while (tail.keep_going() && tail_frames + MAX_PASS_FRAMES <= max_tail_frames) {
        if (!render_one(MAX_PASS_FRAMES)) return false;
        out.insert(out.end(), block.begin(), block.end());
        if (aux_out) aux_out->insert(aux_out->end(), aux.begin(), aux.end());
        tail_frames += MAX_PASS_FRAMES;
        float peak, aux_peak = 0.0f;
        double rms, aux_rms = 0.0;
        measure(block.data(), block.size(), peak, rms);
        if (aux_out) measure(aux.data(), aux.size(), aux_peak, aux_rms);
        tail.add(std::isfinite(peak) && std::isfinite(aux_peak) ? std::max(peak, aux_peak) : peak + aux_peak,
                 std::max(rms, aux_rms));
      }
    }
  }

  append_panic(s);
  std::fill(block.begin(), block.end(), 0.0f);
  render(s, block.data(), MAX_PASS_FRAMES, BlockMode::InstrumentOnly);

  out.erase(out.begin(), out.begin() + 2 * h);
  if (aux_out) aux_out->erase(aux_out->begin(), aux_out->begin() + 2 * h);
  return true;
}

std::uint32_t RealtimeEngine::last_render_latency_frames() const { return state_ ? state_->last_render_latency : 0; }

}  // namespace qm::rt
