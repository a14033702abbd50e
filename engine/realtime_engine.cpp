#include "engine/realtime_engine.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/stereo_rows.hpp"

namespace qm::rt {

// ---------------------------------------------------------------- rings

StereoRing::StereoRing(std::uint32_t frames) : slots_(frames + 1), data_(static_cast<std::size_t>(frames + 1) * 2, 0.0f) {}

std::uint32_t StereoRing::available() const {
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  const std::uint32_t r = read_.load(std::memory_order_acquire);
  return (w + slots_ - r) % slots_;
}

std::uint32_t StereoRing::free_space() const { return slots_ - available() - 1; }

bool StereoRing::push(const float* frames, std::uint32_t count) {
  if (count > free_space()) return false;
  std::uint32_t w = write_.load(std::memory_order_relaxed);
  const std::uint32_t first = std::min(count, slots_ - w);
  std::memcpy(&data_[static_cast<std::size_t>(w) * 2], frames, sizeof(float) * 2 * first);
  if (count > first) std::memcpy(data_.data(), frames + 2 * first, sizeof(float) * 2 * (count - first));
  write_.store((w + count) % slots_, std::memory_order_release);
  return true;
}

std::uint32_t StereoRing::pop(float* out, std::uint32_t count) {
  const std::uint32_t take = std::min(count, available());
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  const std::uint32_t first = std::min(take, slots_ - r);
  std::memcpy(out, &data_[static_cast<std::size_t>(r) * 2], sizeof(float) * 2 * first);
  if (take > first) std::memcpy(out + 2 * first, data_.data(), sizeof(float) * 2 * (take - first));
  read_.store((r + take) % slots_, std::memory_order_release);
  return take;
}

void StereoRing::discard() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

// ---------------------------------------------------------------- state

namespace {

enum class CommandKind : std::uint8_t { StartVoice = 0, NoteOff, AllNotesOff, StopVoice, InstrumentMidi, InstrumentPanic };

struct EngineCommand {
  CommandKind kind = CommandKind::StartVoice;
  const SampleData* sample = nullptr;
  VoiceSettings settings;
  midi::Message midi;
};

struct EffectSlot {
  std::unique_ptr<vst3::Effect> owner;
  std::atomic<vst3::Effect*> live{nullptr};
  std::atomic<bool> bypass{false};
  std::atomic<std::int32_t> group{-1};
};

struct DelayLine {
  std::vector<float> buffer = std::vector<float>(static_cast<std::size_t>(DELAY_FRAMES) * 2, 0.0f);
  std::uint32_t write = 0;
  std::int32_t delay = -1;
  std::int32_t group = -1;
};

struct Voice {
  const SampleData* sample = nullptr;
  double position = 0.0;
  double step = 1.0;
  float gain = 1.0f;
  std::int32_t note = 0;
  bool one_shot = false;
  std::uint32_t start = 0, end = 0;
  std::uint32_t loop_start = 0, loop_end = 0;
  std::uint32_t release_length = 0;
  std::uint32_t attack_left = 0;
  std::uint32_t release_left = 0;
  bool releasing = false;
  std::uint64_t serial = 0;
  bool active = false;
  std::int32_t group = -1;
  float pan[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  std::uint32_t attack_length = 0;
  std::uint32_t decay_length = 0;
  std::uint32_t decay_left = 0;
  float sustain = 1.0f;
  std::uint64_t voice_token = 0;
};

void store_float_max(std::atomic<std::uint32_t>& word, float value) {
  std::uint32_t old_bits = word.load(std::memory_order_relaxed);
  float old;
  std::memcpy(&old, &old_bits, sizeof old);
  if (value > old) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    word.store(bits, std::memory_order_relaxed);
  }
}

float exchange_float(std::atomic<std::uint32_t>& word) {
  const std::uint32_t bits = word.exchange(0);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint64_t raw_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool rates_match(double a, double b) { return std::fabs(a - b) <= 0.5; }

bool usable_rate(std::optional<double> rate) {
  return rate && std::isfinite(*rate) && *rate >= MIN_ENGINE_RATE && *rate <= MAX_ENGINE_RATE;
}

// The offline renders' planar rows: three pairs (a pass's input and two the
// chain alternates between), each row one pass long. The rows start at
// different offsets within a 4 KiB page, so a plug-in's loads from one row
// and its stores to the next do not share the low address bits the
// processor may take for a dependence between them.
constexpr std::size_t ROW_STRIDE = MAX_PASS_FRAMES + 16;
constexpr std::size_t OFFLINE_ROW_FLOATS = 6 * ROW_STRIDE;

}  // namespace

struct EngineState {
  explicit EngineState(std::uint32_t frames)
      : frames(frames),
        input_ring(frames),
        capture_ring(CAPTURE_FRAMES),
        device_block(static_cast<std::size_t>(frames) * 2, 0.0f),
        dry_bus(static_cast<std::size_t>(frames) * 2, 0.0f) {
    for (auto& bus : group_buses) bus.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
    aux_storage.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
  }
  ~EngineState() {
    // The instrument goes first, then the slots from the last to the first.
    instrument.live = nullptr;
    instrument.owner.reset();
    for (int i = SLOT_COUNT - 1; i >= 0; --i) {
      slots[i].live = nullptr;
      slots[i].owner.reset();
    }
  }

  std::uint32_t frames;
  StereoRing input_ring;
  StereoRing capture_ring;
  std::atomic<bool> capture_enabled{false};
  EffectSlot slots[SLOT_COUNT];
  EffectSlot instrument;
  std::uint64_t instrument_generation = 0;
  midi::Message block_midi[BLOCK_MIDI_CAPACITY];
  std::uint32_t block_midi_count = 0;
  std::uint64_t held_notes[16][2] = {};
  std::uint16_t sustain_mask = 0;
  std::int32_t live_controllers[4] = {-1, -1, -1, -1};
  std::atomic<std::uint64_t> instrument_swaps{0};
  vst3::Effect* cached_instrument = nullptr;
  std::uint64_t cached_swaps = 0;
  std::vector<float> device_block;
  std::vector<float> dry_bus;
  DelayLine dry_delay;
  std::vector<float> group_buses[SLOT_COUNT];
  DelayLine group_delays[SLOT_COUNT];
  std::vector<float> aux_storage;

  std::unique_ptr<OutputDevice> device;
  std::uint32_t device_id = 0;
  bool stream_open = false;
  double rate = FALLBACK_ENGINE_RATE;
  std::atomic<bool> bypass{false};
  std::atomic<bool> offline_busy{false};
  alignas(64) float offline_rows[OFFLINE_ROW_FLOATS] = {};
  std::atomic<bool> output_held{false};
  bool instrument_offline = false;
  std::uint32_t last_render_latency = 0;
  float* aux_block = nullptr;
  std::atomic<RealtimeEngine::OutputRefusal> refusal{RealtimeEngine::OutputRefusal::None};
  std::atomic<std::int32_t> refused_rate{0};
  std::int32_t device_generation = 0;
  std::atomic<std::int32_t> device_waiters{0};
  std::mutex device_mutex;
  mutable std::mutex slot_mutex;
  std::atomic<bool> in_callback{false};
  std::atomic<std::int32_t> effect_group{-1};
  std::atomic<float> output_gain{1.0f};
  std::atomic<float> input_gain{1.0f};
  std::atomic<double> bend_ratio{1.0};
  std::atomic<double> tempo_bpm{120.0};
  std::atomic<std::uint32_t> low_latency{0};

  std::atomic<std::uint64_t> callbacks{0}, underruns{0}, process_errors{0}, late_callbacks{0}, clipped_samples{0};
  std::atomic<std::uint32_t> max_callback_us{0}, max_gap_us{0};
  std::atomic<std::uint64_t> last_callback_end{0};
  std::atomic<std::uint32_t> peak{0}, pre_peak{0};
  std::atomic<std::uint32_t> saturated{0};
  std::atomic<std::uint32_t> block_frames{0}, saved_buffer_frames{0}, io_buffers{0}, first_channels{0},
      second_channels{0};

  EngineCommand commands[COMMAND_CAPACITY];
  std::atomic<std::uint32_t> command_head{0};
  std::atomic<std::uint32_t> command_tail{0};
  std::mutex command_mutex;
  Voice voices[VOICE_COUNT];
  std::uint64_t voice_serial = 0;

  void wait_for_callback() const {
    while (in_callback.load()) ::sched_yield();
  }
};

// ---------------------------------------------------------------- free functions

const char* output_refusal_code(RealtimeEngine::OutputRefusal refusal) {
  switch (refusal) {
    case RealtimeEngine::OutputRefusal::NoOutputDevice: return "no-output-device";
    case RealtimeEngine::OutputRefusal::DeviceRateChanged: return "device-rate-changed";
    case RealtimeEngine::OutputRefusal::OutputHeld: return "output-held";
    case RealtimeEngine::OutputRefusal::OutputDeviceError: return "output-device-error";
    default: return "";
  }
}

void set_offline_sample_rate(double /*rate*/) {}

// ---------------------------------------------------------------- construction

RealtimeEngine::RealtimeEngine(std::uint32_t frames) : RealtimeEngine(frames, make_portaudio_device()) {}

RealtimeEngine::RealtimeEngine(std::uint32_t frames, std::unique_ptr<OutputDevice> device)
    : state_(std::make_unique<EngineState>(std::max(frames, MIN_ENGINE_FRAMES))) {
  EngineState& s = *state_;
  s.device = std::move(device);
  std::optional<double> rate;
  if (s.device) {
    s.device_id = s.device->default_device();
    if (s.device_id != 0) rate = s.device->nominal_rate(s.device_id);
  }
  s.rate = choose_engine_sample_rate(s.device_id != 0 ? rate : std::nullopt, std::getenv("QM_TEST_RATE"));
}

namespace {

void close_output(EngineState& s) {
  if (!s.stream_open) return;
  s.device->destroy();
  s.stream_open = false;
  s.wait_for_callback();
  const std::uint32_t saved = s.saved_buffer_frames.exchange(0);
  if (saved != 0) s.device->set_buffer_frames(s.device_id, saved);
}

}  // namespace

RealtimeEngine::~RealtimeEngine() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->device_mutex);
    close_output(*state_);
  }
  state_.reset();
}

void RealtimeEngine::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->device_mutex);
  close_output(*state_);
}

// ---------------------------------------------------------------- audio side

namespace {

void block_midi_track(EngineState& s, const midi::Message& m) {
  const unsigned c = m.status & 0x0F;
  const unsigned kind = m.status & 0xF0;
  const std::uint64_t bit = 1ull << (m.data1 & 63);
  std::uint64_t& word = s.held_notes[c][m.data1 >> 6];
  if (kind == 0x90 && m.data2 >= 1) word |= bit;
  else if (kind == 0x80 || (kind == 0x90 && m.data2 == 0)) word &= ~bit;
  else if (kind == 0xB0 && m.data1 == 64) {
    if (m.data2 >= 64) s.sustain_mask = static_cast<std::uint16_t>(s.sustain_mask | (1u << c));
    else s.sustain_mask = static_cast<std::uint16_t>(s.sustain_mask & ~(1u << c));
  }
}

bool append_midi(EngineState& s, const midi::Message& m) {
  if (!m.valid() || s.block_midi_count >= BLOCK_MIDI_CAPACITY) return false;
  s.block_midi[s.block_midi_count++] = m;
  block_midi_track(s, m);
  if (m.status == 0xB0) {
    switch (m.data1) {
      case 1: s.live_controllers[0] = m.data2; break;
      case 7: s.live_controllers[1] = m.data2; break;
      case 10: s.live_controllers[2] = m.data2; break;
      case 11: s.live_controllers[3] = m.data2; break;
      default: break;
    }
  }
  return true;
}

void append_panic(EngineState& s) {
  for (unsigned c = 0; c < 16 && s.block_midi_count < BLOCK_MIDI_CAPACITY; ++c) {
    if (!(s.sustain_mask & (1u << c))) continue;
    s.block_midi[s.block_midi_count++] = midi::Message{static_cast<std::uint8_t>(0xB0 | c), 64, 0, 0};
    s.sustain_mask = static_cast<std::uint16_t>(s.sustain_mask & ~(1u << c));
  }
  for (unsigned c = 0; c < 16; ++c) {
    for (unsigned n = 0; n < 128; ++n) {
      std::uint64_t& word = s.held_notes[c][n >> 6];
      const std::uint64_t bit = 1ull << (n & 63);
      if (!(word & bit)) continue;
      if (s.block_midi_count >= BLOCK_MIDI_CAPACITY) return;
      s.block_midi[s.block_midi_count++] = midi::Message{static_cast<std::uint8_t>(0x80 | c), static_cast<std::uint8_t>(n), 0, 0};
      word &= ~bit;
    }
  }
}

void check_instrument_change(EngineState& s) {
  vst3::Effect* live = s.instrument.live.load(std::memory_order_acquire);
  const std::uint64_t swaps = s.instrument_swaps.load(std::memory_order_acquire);
  if (live == s.cached_instrument && swaps == s.cached_swaps) return;
  s.cached_instrument = live;
  s.cached_swaps = swaps;
  std::memset(s.held_notes, 0, sizeof s.held_notes);
  s.sustain_mask = 0;
  for (auto& c : s.live_controllers) c = -1;
}

void release_sample(const SampleData* sample) {
  if (sample) const_cast<SampleData*>(sample)->users.fetch_sub(1);
}

void end_voice(Voice& v) {
  release_sample(v.sample);
  v.sample = nullptr;
  v.active = false;
}

std::uint32_t frame_count(const SampleData* sample) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(sample->samples.size() / 2, 0xFFFFFFFFu));
}

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

void start_voice(EngineState& s, const SampleData* sample, const VoiceSettings& v) {
  if (!sample || sample->samples.size() < 2) {
    release_sample(sample);
    return;
  }
  int chosen = -1;
  int active_count = 0;
  for (int i = 0; i < VOICE_COUNT; ++i) {
    if (s.voices[i].active) ++active_count;
    else if (chosen < 0) chosen = i;
  }
  if (chosen < 0) {
    for (int i = 0; i < VOICE_COUNT; ++i) {
      if (s.voices[i].releasing && (chosen < 0 || s.voices[i].release_left < s.voices[chosen].release_left)) chosen = i;
    }
  }
  if (chosen < 0) {
    for (int i = 0; i < VOICE_COUNT; ++i) {
      if (chosen < 0 || s.voices[i].serial < s.voices[chosen].serial) chosen = i;
    }
  }
  if (chosen < 0) chosen = 0;
  if (active_count >= 55) {
    int oldest = -1;
    for (int i = 0; i < VOICE_COUNT; ++i) {
      const Voice& w = s.voices[i];
      if (w.active && !w.releasing && (oldest < 0 || w.serial < s.voices[oldest].serial)) oldest = i;
    }
    if (oldest >= 0 && oldest != chosen) {
      Voice& w = s.voices[oldest];
      w.releasing = true;
      w.release_length = 256;
      w.release_left = 256;
    }
  }
  Voice& voice = s.voices[chosen];
  if (voice.sample) release_sample(voice.sample);
  voice.active = false;
  voice.sample = sample;
  const std::uint32_t f = frame_count(sample);
  voice.start = std::min(v.start_frame, f - 1);
  voice.end = v.end_frame >= 1 && v.end_frame <= f ? v.end_frame : f;
  if (voice.end <= voice.start) {
    release_sample(sample);
    voice.sample = nullptr;
    return;
  }
  voice.loop_start = v.loop_start;
  voice.loop_end = v.loop_end;
  if (!(voice.start <= v.loop_start && v.loop_end <= voice.end && v.loop_end > v.loop_start + 1)) {
    voice.loop_start = 0;
    voice.loop_end = 0;
  }
  voice.position = voice.start;
  const double tune = std::clamp(static_cast<double>(finite_or_zero(v.tune_semitones)), -96.0, 96.0);
  const double r = std::isfinite(sample->rate_factor) && sample->rate_factor > 0.0 ? sample->rate_factor : 1.0;
  voice.step = r * std::pow(2.0, (static_cast<double>(v.note - v.root_key) + tune) / 12.0);
  if (std::isfinite(v.gain) && v.gain >= 0.0f) voice.gain = std::min(v.gain, 16.0f);
  else voice.gain = std::clamp(static_cast<float>(v.velocity) / 127.0f, 0.0f, 1.0f);
  const float p = std::clamp(finite_or_zero(v.pan), -1.0f, 1.0f);
  if (p > 0.0f) {
    const float theta = p * static_cast<float>(M_PI) / 2.0f;
    voice.pan[0] = std::cos(theta); voice.pan[1] = 0.0f; voice.pan[2] = std::sin(theta); voice.pan[3] = 1.0f;
  } else {
    const float theta = (p + 1.0f) * static_cast<float>(M_PI) / 2.0f;
    voice.pan[0] = 1.0f; voice.pan[1] = std::cos(theta); voice.pan[2] = 0.0f; voice.pan[3] = std::sin(theta);
  }
  const double a = std::clamp(static_cast<double>(finite_or_zero(v.attack_seconds)), 0.0, 30.0);
  voice.attack_length = std::max<std::uint32_t>(128, static_cast<std::uint32_t>(a * s.rate));
  voice.attack_left = voice.attack_length;
  bool decay;
  if (!std::isfinite(v.sustain_level)) { voice.sustain = 1.0f; decay = false; }
  else if (v.sustain_level < 0.0f) { voice.sustain = 0.0f; decay = true; }
  else { voice.sustain = std::min(1.0f, v.sustain_level); decay = voice.sustain < 1.0f; }
  if (decay) {
    const double d = std::clamp(static_cast<double>(finite_or_zero(v.decay_seconds)), 0.0, 30.0);
    voice.decay_length = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::max(0.005, d) * s.rate));
  } else {
    voice.decay_length = 0;
  }
  voice.decay_left = voice.decay_length;
  voice.note = v.note;
  voice.one_shot = v.one_shot;
  const double x = std::isfinite(v.release_seconds) ? std::clamp(static_cast<double>(v.release_seconds), 0.005, 30.0) : 0.005;
  voice.release_length = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(x * s.rate));
  voice.release_left = 0;
  voice.releasing = false;
  const bool looped = voice.loop_start < voice.loop_end;
  if (v.released && !(voice.one_shot && !looped)) {
    voice.releasing = true;
    voice.release_left = voice.release_length;
  }
  voice.group = v.group;
  voice.voice_token = v.voice_token;
  voice.serial = ++s.voice_serial;
  voice.active = true;
}

void note_off(EngineState& s, std::int32_t note) {
  for (Voice& v : s.voices) {
    if (!v.active || v.note != note) continue;
    if (v.one_shot && !(v.loop_start < v.loop_end)) continue;
    v.releasing = true;
    v.release_left = std::max<std::uint32_t>(1, v.release_length);
  }
}

void stop_voice(EngineState& s, std::uint64_t token, float seconds) {
  const double x = std::min(std::max(static_cast<double>(seconds), 0.0), 10.0);
  const std::uint32_t f = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(x * s.rate));
  for (Voice& v : s.voices) {
    if (!v.active || v.voice_token != token) continue;
    const double level =
        v.releasing ? static_cast<double>(v.release_left) / std::max<std::uint32_t>(1, v.release_length) : 1.0;
    v.releasing = true;
    v.release_left = f;
    v.release_length = std::max<std::uint32_t>(f, static_cast<std::uint32_t>(f / std::max(0.0001, level)));
  }
}

// Renders one voice; answers whether it rendered with a usable sample.
bool render_voice(Voice& v, float* target, std::uint32_t frames, double bend) {
  const std::uint32_t f = frame_count(v.sample);
  if (f < 2) {
    end_voice(v);
    return false;
  }
  const float* data = v.sample->samples.data();
  const bool looped = v.loop_start < v.loop_end;
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::uint32_t w = static_cast<std::uint32_t>(v.position);
    std::uint32_t partner;
    float edge = 1.0f;
    if (looped && !v.releasing) {
      if (v.position >= v.loop_end) {
        const double span = v.loop_end - v.loop_start;
        while (v.position >= v.loop_end) v.position -= span;
        w = static_cast<std::uint32_t>(v.position);
      }
      if (w >= f) { end_voice(v); return true; }
      partner = w + 1 < v.loop_end ? w + 1 : v.loop_start;
    } else {
      if (static_cast<std::uint64_t>(w) + 1 >= v.end || w >= f) { end_voice(v); return true; }
      const std::uint32_t e = std::min(v.end, f);
      edge = static_cast<std::uint64_t>(w) + 64 < e ? 1.0f : static_cast<float>(e > w ? e - w : 0) / 64.0f;
      partner = w + 1;
    }
    if (partner >= f) { end_voice(v); return true; }
    const float release_gain =
        v.releasing ? static_cast<float>(v.release_left) / static_cast<float>(std::max<std::uint32_t>(1, v.release_length))
                    : 1.0f;
    float env;
    if (v.attack_left > 0) {
      env = 1.0f - static_cast<float>(v.attack_left) / static_cast<float>(std::max<std::uint32_t>(1, v.attack_length));
      --v.attack_left;
    } else {
      env = v.sustain;
      if (v.decay_left > 0) {
        env += static_cast<float>(v.decay_left) / static_cast<float>(std::max<std::uint32_t>(1, v.decay_length)) *
               (1.0f - v.sustain);
        --v.decay_left;
      }
    }
    const float frac = static_cast<float>(v.position - w);
    const float l0 = data[2 * w], r0 = data[2 * w + 1];
    const float l = l0 + (data[2 * partner] - l0) * frac;
    const float r = r0 + (data[2 * partner + 1] - r0) * frac;
    const float amp = edge * release_gain * v.gain * env;
    target[2 * i] += (v.pan[0] * l + v.pan[1] * r) * amp;
    target[2 * i + 1] += (v.pan[2] * l + v.pan[3] * r) * amp;
    v.position += v.step * bend;
    if (v.releasing) {
      if (v.release_left > 0) --v.release_left;
      if (v.release_left == 0) { end_voice(v); return true; }
    }
  }
  return true;
}

void pass_delay(DelayLine& line, const float* bus, float* out, std::uint32_t frames, std::int32_t delay) {
  if (line.delay != delay) {
    for (std::int32_t k = 1; k <= delay; ++k) {
      const std::uint32_t idx = (line.write + DELAY_FRAMES - static_cast<std::uint32_t>(k)) % DELAY_FRAMES;
      line.buffer[2 * idx] = 0.0f;
      line.buffer[2 * idx + 1] = 0.0f;
    }
    line.delay = delay;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    line.buffer[2 * line.write] = bus[2 * i];
    line.buffer[2 * line.write + 1] = bus[2 * i + 1];
    const std::uint32_t from = (line.write + DELAY_FRAMES - static_cast<std::uint32_t>(delay)) % DELAY_FRAMES;
    out[2 * i] += line.buffer[2 * from];
    out[2 * i + 1] += line.buffer[2 * from + 1];
    line.write = (line.write + 1) % DELAY_FRAMES;
  }
}

bool render_pass(EngineState& s, float* buffer, std::uint32_t frames, RealtimeEngine::BlockMode mode) {
  using Mode = RealtimeEngine::BlockMode;
  check_instrument_change(s);
  if (mode != Mode::InstrumentOnly) {
    s.block_midi_count = 0;
    std::uint32_t head = s.command_head.load(std::memory_order_relaxed);
    const std::uint32_t tail = s.command_tail.load(std::memory_order_acquire);
    while (head != tail) {
      EngineCommand& c = s.commands[head];
      switch (c.kind) {
        case CommandKind::StartVoice: start_voice(s, c.sample, c.settings); break;
        case CommandKind::NoteOff: note_off(s, c.settings.note); break;
        case CommandKind::AllNotesOff:
          for (Voice& v : s.voices) end_voice(v);
          break;
        case CommandKind::StopVoice: stop_voice(s, c.settings.voice_token, c.settings.release_seconds); break;
        case CommandKind::InstrumentMidi: append_midi(s, c.midi); break;
        case CommandKind::InstrumentPanic: append_panic(s); break;
      }
      c.sample = nullptr;
      head = (head + 1) % COMMAND_CAPACITY;
    }
    s.command_head.store(head, std::memory_order_release);
  }

  vst3::Effect* effects[SLOT_COUNT];
  std::int32_t groups[SLOT_COUNT];
  bool slot_bypass[SLOT_COUNT];
  std::int32_t listed[SLOT_COUNT];
  int listed_count = 0;
  for (int i = 0; i < SLOT_COUNT; ++i) {
    effects[i] = s.slots[i].live.load(std::memory_order_acquire);
    groups[i] = s.slots[i].group.load(std::memory_order_relaxed);
    slot_bypass[i] = s.slots[i].bypass.load(std::memory_order_relaxed);
    if (!effects[i] || groups[i] < 0) continue;
    bool seen = false;
    for (int k = 0; k < listed_count; ++k) seen = seen || listed[k] == groups[i];
    if (!seen) listed[listed_count++] = groups[i];
  }

  bool result = false;
  if (vst3::Effect* instrument = s.instrument.live.load(std::memory_order_acquire)) {
    float* aux = mode == Mode::InstrumentOnly ? s.aux_block : nullptr;
    if (instrument->process_instrument_rt(buffer, static_cast<int>(frames), s.block_midi, s.block_midi_count, aux))
      result = true;
    else
      s.process_errors.fetch_add(1);
  }
  if (mode == Mode::InstrumentOnly) {
    s.block_midi_count = 0;
    return result;
  }
  const std::size_t samples = static_cast<std::size_t>(frames) * 2;
  for (int k = 0; k < listed_count; ++k) std::fill_n(s.group_buses[k].data(), samples, 0.0f);

  const double bend = s.bend_ratio.load(std::memory_order_relaxed);
  bool voice_sounded = false;
  for (Voice& v : s.voices) {
    if (!v.active) continue;
    float* target = buffer;
    for (int k = 0; k < listed_count; ++k)
      if (listed[k] == v.group) target = s.group_buses[k].data();
    if (frames == 0) {
      if (frame_count(v.sample) < 2) end_voice(v);
      else voice_sounded = true;
      continue;
    }
    voice_sounded = render_voice(v, target, frames, bend) || voice_sounded;
  }
  result = result || voice_sounded;

  const float in_gain = s.input_gain.load(std::memory_order_relaxed);
  if (in_gain != 1.0f) {
    for (std::size_t i = 0; i < samples; ++i) buffer[i] *= in_gain;
    for (int k = 0; k < listed_count; ++k)
      for (std::size_t i = 0; i < samples; ++i) s.group_buses[k][i] *= in_gain;
  }

  const std::uint32_t limit = s.low_latency.load(std::memory_order_relaxed);
  const bool effects_run = !s.bypass.load(std::memory_order_relaxed) && !s.offline_busy.load(std::memory_order_relaxed);
  auto runs = [&](int i) {
    if (!effects[i] || slot_bypass[i]) return false;
    const std::int32_t latency = std::max(0, effects[i]->latency_frames());
    return !(limit > 0 && static_cast<std::int64_t>(limit) < latency);
  };
  auto run_slot = [&](int i, float* bus, std::int32_t* sum) {
    const std::int32_t latency = std::max(0, effects[i]->latency_frames());
    if (effects[i]->process_stereo_rt(bus, bus, static_cast<int>(frames))) {
      if (sum) *sum += latency;
    } else {
      s.process_errors.fetch_add(1);
    }
  };
  if (listed_count == 0) {
    s.dry_delay.delay = -1;
    for (auto& line : s.group_delays) line.delay = -1;
    if (effects_run)
      for (int i = 0; i < SLOT_COUNT; ++i)
        if (runs(i)) run_slot(i, buffer, nullptr);
  } else {
    std::int32_t sums[SLOT_COUNT] = {};
    std::int32_t largest = 0;
    for (int k = 0; k < listed_count; ++k) {
      if (effects_run)
        for (int i = 0; i < SLOT_COUNT; ++i)
          if (groups[i] == listed[k] && effects[i] && runs(i)) run_slot(i, s.group_buses[k].data(), &sums[k]);
      largest = std::max(largest, sums[k]);
    }
    std::copy_n(buffer, samples, s.dry_bus.data());
    std::fill_n(buffer, samples, 0.0f);
    pass_delay(s.dry_delay, s.dry_bus.data(), buffer, frames, std::min<std::int32_t>(largest, DELAY_FRAMES - 1));
    for (int k = 0; k < listed_count; ++k) {
      DelayLine& line = s.group_delays[k];
      if (line.group != listed[k]) {
        line.group = listed[k];
        line.delay = -1;
      }
      pass_delay(line, s.group_buses[k].data(), buffer, frames,
                 std::min<std::int32_t>(largest - sums[k], DELAY_FRAMES - 1));
    }
    for (int k = listed_count; k < SLOT_COUNT; ++k) s.group_delays[k].delay = -1;
    if (effects_run)
      for (int i = 0; i < SLOT_COUNT; ++i)
        if (groups[i] < 0 && runs(i)) run_slot(i, buffer, nullptr);
  }

  if (mode == Mode::Pump) return result;

  const float out_gain = s.output_gain.load(std::memory_order_relaxed);
  if (out_gain != 1.0f)
    for (std::size_t i = 0; i < samples; ++i) buffer[i] *= out_gain;
  std::uint32_t saturated = 0;
  std::uint64_t clipped = 0;
  float pre = 0.0f, post = 0.0f;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = buffer[i];
    const float mag = std::fabs(x);
    pre = std::max(pre, mag);
    if (mag > SOFT_CLIP_KNEE) ++saturated;
    const float y = soft_clip(x);
    buffer[i] = y;
    const float out = std::fabs(y);
    post = std::max(post, out);
    if (out >= 0.999f) ++clipped;
  }
  s.saturated.fetch_add(saturated);
  store_float_max(s.pre_peak, pre);
  if (s.capture_enabled.load(std::memory_order_relaxed) && s.capture_ring.free_space() >= frames)
    s.capture_ring.push(buffer, frames);
  s.clipped_samples.fetch_add(clipped);
  store_float_max(s.peak, post);
  return result;
}

bool render(EngineState& s, float* buffer, std::uint32_t frames, RealtimeEngine::BlockMode mode) {
  if (frames == 0) return render_pass(s, buffer, 0, mode);
  bool result = false;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min(MAX_PASS_FRAMES, frames - done);
    result = render_pass(s, buffer + 2 * static_cast<std::size_t>(done), n, mode) || result;
    done += n;
  }
  return result;
}

// Renders one stereo block of `frames` from the input ring into `block`.
void render_from_ring(EngineState& s, float* block, std::uint32_t frames) {
  const std::uint32_t available = s.input_ring.available();
  const std::uint32_t got = s.input_ring.pop(block, std::min(frames, available));
  std::fill(block + 2 * static_cast<std::size_t>(got), block + 2 * static_cast<std::size_t>(frames), 0.0f);
  const bool sounded = render(s, block, frames, RealtimeEngine::BlockMode::Live);
  if (available > 0 && available < frames && !sounded) s.underruns.fetch_add(1);
}

void output_proc(DeviceBufferList& list, void* user) {
  EngineState& s = *static_cast<EngineState*>(user);
  s.in_callback.exchange(true);
  const std::uint64_t t0 = raw_now_ns();
  s.io_buffers.store(list.count, std::memory_order_relaxed);
  s.first_channels.store(list.count > 0 ? list.buffers[0].channels : 0, std::memory_order_relaxed);
  s.second_channels.store(list.count > 1 ? list.buffers[1].channels : 0, std::memory_order_relaxed);
  const DeviceBuffer* b = list.buffers;
  if (list.count == 2 && b[0].channels == 1 && b[1].channels == 1 && b[0].data && b[1].data) {
    const std::uint32_t n = b[0].bytes / 4;
    const std::uint32_t n1 = b[1].bytes / 4;
    if (n > s.frames || n1 < n) {
      std::memset(b[0].data, 0, b[0].bytes);
      std::memset(b[1].data, 0, b[1].bytes);
      s.process_errors.fetch_add(1);
    } else {
      float* block = s.device_block.data();
      render_from_ring(s, block, n);
      for (std::uint32_t i = 0; i < n; ++i) {
        b[0].data[i] = block[2 * i];
        b[1].data[i] = block[2 * i + 1];
      }
    }
  } else if (list.count == 1 && b[0].channels >= 2 && b[0].data) {
    const std::uint32_t c = b[0].channels;
    const std::uint32_t n = b[0].bytes / (c * 4);
    if (n > s.frames) {
      std::memset(b[0].data, 0, b[0].bytes);
      s.process_errors.fetch_add(1);
    } else {
      float* block = s.device_block.data();
      render_from_ring(s, block, n);
      for (std::uint32_t i = 0; i < n; ++i) {
        float* frame = b[0].data + static_cast<std::size_t>(i) * c;
        frame[0] = block[2 * i];
        frame[1] = block[2 * i + 1];
        for (std::uint32_t k = 2; k < c; ++k) frame[k] = 0.0f;
      }
    }
  } else {
    for (std::uint32_t j = 0; j < list.count && j < MAX_DEVICE_BUFFERS; ++j) {
      const DeviceBuffer& buffer = b[j];
      if (!buffer.data) continue;
      if (buffer.channels != 2) {
        std::memset(buffer.data, 0, buffer.bytes);
        s.process_errors.fetch_add(1);
        continue;
      }
      const std::uint32_t n = buffer.bytes / 8;
      if (n > s.frames) {
        std::memset(buffer.data, 0, buffer.bytes);
        s.process_errors.fetch_add(1);
        continue;
      }
      render_from_ring(s, buffer.data, n);
    }
  }
  s.callbacks.fetch_add(1);
  const std::uint64_t t1 = raw_now_ns();
  const auto duration = static_cast<std::uint32_t>(std::min<std::uint64_t>((t1 - t0) / 1000, 0xFFFFFFFFu));
  if (duration > s.max_callback_us.load(std::memory_order_relaxed)) s.max_callback_us.store(duration);
  const std::uint32_t block_frames = s.block_frames.load(std::memory_order_relaxed);
  if (block_frames != 0) {
    const auto budget = static_cast<std::uint32_t>(static_cast<double>(block_frames) * 1000000.0 / s.rate);
    if (budget != 0 && budget < duration) s.late_callbacks.fetch_add(1);
  }
  const std::uint64_t last = s.last_callback_end.load(std::memory_order_relaxed);
  if (last != 0) {
    const auto gap = static_cast<std::uint32_t>(std::min<std::uint64_t>(t0 > last ? (t0 - last) / 1000 : 0, 0xFFFFFFFFu));
    if (gap > s.max_gap_us.load(std::memory_order_relaxed)) s.max_gap_us.store(gap);
  }
  s.last_callback_end.store(t1, std::memory_order_relaxed);
  s.in_callback.exchange(false);
}

struct DefaultDevice {
  std::uint32_t id = 0;
  double rate = FALLBACK_ENGINE_RATE;
};

DefaultDevice read_default(OutputDevice& device) {
  DefaultDevice d;
  d.id = device.default_device();
  if (d.id == 0) return d;
  const std::optional<double> rate = device.nominal_rate(d.id);
  if (usable_rate(rate)) d.rate = *rate;
  return d;
}

bool device_still_usable(EngineState& s, std::uint32_t id) {
  if (id == 0 || !s.device->alive(id)) return false;
  const std::optional<double> rate = s.device->nominal_rate(id);
  return rate && rates_match(*rate, s.rate);
}

// The loaded instrument, read under the slot lock; null with the error text
// when none is loaded.
vst3::Effect* loaded_instrument(EngineState& s, std::string& error) {
  vst3::Effect* instrument;
  {
    std::lock_guard lock(s.slot_mutex);
    instrument = s.instrument.owner.get();
  }
  if (!instrument) error = "No instrument is loaded.";
  return instrument;
}

}  // namespace

bool RealtimeEngine::render_block(float* buffer, std::uint32_t frames, BlockMode mode) {
  if (!state_ || (!buffer && frames > 0)) return false;
  return render(*state_, buffer, frames, mode);
}

bool RealtimeEngine::render_test_block(float* buffer, std::uint32_t frames) {
  if (!state_ || !buffer) return false;
  std::fill_n(buffer, static_cast<std::size_t>(frames) * 2, 0.0f);
  return render(*state_, buffer, frames, BlockMode::Live);
}

// ---------------------------------------------------------------- output device

bool RealtimeEngine::start_default_output() {
  if (!state_) return false;
  EngineState& s = *state_;
  if (!s.device) {
    s.refusal = OutputRefusal::NoOutputDevice;
    s.refused_rate = 0;
    return false;
  }
  s.device_waiters.fetch_add(1);
  std::unique_lock lock(s.device_mutex);
  s.device_waiters.fetch_sub(1);
  if (!s.stream_open && s.instrument_offline && !s.output_held.load()) {
    std::unique_lock slots(s.slot_mutex);
    if (s.instrument.owner) s.instrument.owner->set_offline(false);
    s.instrument_offline = false;
  }
  if (s.stream_open) {
    const std::int32_t g = device_change_count().load();
    if (g == s.device_generation) return true;
    const DefaultDevice d = read_default(*s.device);
    bool stay;
    if (d.id != 0 && rates_match(d.rate, s.rate)) stay = d.id == s.device_id;
    else stay = device_still_usable(s, s.device_id);
    if (stay) {
      s.device_generation = g;
      return true;
    }
    close_output(s);
  }
  if (s.output_held.load()) {
    s.refusal = OutputRefusal::OutputHeld;
    s.refused_rate = 0;
    return false;
  }
  s.device->refresh();
  s.device_generation = device_change_count().load();
  const DefaultDevice d = read_default(*s.device);
  std::uint32_t chosen = 0;
  bool fallback = false;
  if (d.id != 0 && rates_match(d.rate, s.rate)) {
    chosen = d.id;
  } else if (device_still_usable(s, s.device_id)) {
    chosen = s.device_id;
    fallback = true;
  } else {
    s.refusal = d.id != 0 ? OutputRefusal::DeviceRateChanged : OutputRefusal::NoOutputDevice;
    s.refused_rate = d.id != 0 ? static_cast<std::int32_t>(std::lround(d.rate)) : 0;
    return false;
  }
  s.device_id = chosen;
  if (const auto saved = s.device->buffer_frames(chosen)) s.saved_buffer_frames = *saved;
  s.device->set_buffer_frames(chosen, DEVICE_BUFFER_FRAMES);
  if (const auto frames = s.device->buffer_frames(chosen)) s.block_frames = *frames;
  if (!s.device->create(chosen, s.rate, &output_proc, &s)) {
    s.refusal = OutputRefusal::OutputDeviceError;
    s.refused_rate = 0;
    return false;
  }
  if (!s.device->start()) {
    s.device->destroy();
    s.refusal = OutputRefusal::OutputDeviceError;
    s.refused_rate = 0;
    return false;
  }
  s.stream_open = true;
  const DefaultDevice again = read_default(*s.device);
  if (again.id != d.id || std::fabs(again.rate - d.rate) > 0.5) device_change_count().fetch_add(1);
  else if (fallback && !device_still_usable(s, chosen)) device_change_count().fetch_add(1);
  s.refusal = OutputRefusal::None;
  s.refused_rate = 0;
  return true;
}

RealtimeEngine::OutputRefusal RealtimeEngine::output_refusal() const {
  return state_ ? state_->refusal.load() : OutputRefusal::None;
}

std::int32_t RealtimeEngine::refused_device_rate() const { return state_ ? state_->refused_rate.load() : 0; }

bool RealtimeEngine::has_output_device() const { return state_ && state_->device_id != 0; }

double RealtimeEngine::sample_rate() const { return state_ ? state_->rate : FALLBACK_ENGINE_RATE; }

// ---------------------------------------------------------------- input, capture, meters

bool RealtimeEngine::enqueue(const float* frames, std::uint32_t count) {
  if (!state_ || !frames) return false;
  if (count == 0) return true;
  return state_->input_ring.push(frames, count);
}

void RealtimeEngine::reset_after_stop() {
  if (!state_) return;
  std::lock_guard lock(state_->device_mutex);
  if (!state_->stream_open) state_->input_ring.discard();
}

void RealtimeEngine::set_capture(bool on) {
  if (!state_) return;
  if (on) {
    state_->capture_enabled = false;
    state_->capture_ring.discard();
    state_->capture_enabled = true;
  } else {
    state_->capture_enabled = false;
  }
}

std::uint32_t RealtimeEngine::drain_capture(std::vector<float>& out) {
  if (!state_) return 0;
  float chunk[1024];
  std::uint32_t total = 0;
  for (;;) {
    const std::uint32_t got = state_->capture_ring.pop(chunk, 512);
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + 2 * static_cast<std::size_t>(got));
    total += got;
  }
  return total;
}

float RealtimeEngine::take_peak() { return state_ ? exchange_float(state_->peak) : 0.0f; }
float RealtimeEngine::take_pre_peak() { return state_ ? exchange_float(state_->pre_peak) : 0.0f; }
std::uint32_t RealtimeEngine::take_saturated() { return state_ ? state_->saturated.exchange(0) : 0; }

EngineMetrics RealtimeEngine::metrics() const {
  EngineMetrics m;
  if (!state_) return m;
  const EngineState& s = *state_;
  m.callbacks = s.callbacks;
  m.underruns = s.underruns;
  m.process_errors = s.process_errors;
  const std::uint32_t bits = s.peak.load();
  std::memcpy(&m.peak, &bits, sizeof m.peak);
  m.io_buffers = s.io_buffers;
  m.first_buffer_channels = s.first_channels;
  m.second_buffer_channels = s.second_channels;
  m.sample_rate = static_cast<std::int32_t>(std::lround(s.rate));
  m.block_frames = s.block_frames;
  m.late_callbacks = s.late_callbacks;
  m.clipped_samples = s.clipped_samples;
  m.max_callback_us = s.max_callback_us;
  m.max_gap_us = s.max_gap_us;
  return m;
}

// ---------------------------------------------------------------- command ring

namespace {

bool push_command(EngineState& s, const EngineCommand& command) {
  std::lock_guard lock(s.command_mutex);
  const std::uint32_t tail = s.command_tail.load(std::memory_order_relaxed);
  const std::uint32_t next = (tail + 1) % COMMAND_CAPACITY;
  if (s.command_head.load(std::memory_order_acquire) == next) return false;
  s.commands[tail] = command;
  s.command_tail.store(next, std::memory_order_release);
  return true;
}

}  // namespace

bool RealtimeEngine::queue_voice(const SampleData* sample, const VoiceSettings& settings) {
  if (!state_ || !sample) return false;
  if (static_cast<std::uint32_t>(settings.note) > 127 || static_cast<std::uint32_t>(settings.root_key) > 127 ||
      static_cast<std::uint32_t>(settings.velocity) - 1u > 126u)
    return false;
  auto* counted = const_cast<SampleData*>(sample);
  counted->users.fetch_add(1);
  EngineCommand c;
  c.kind = CommandKind::StartVoice;
  c.sample = sample;
  c.settings = settings;
  if (!push_command(*state_, c)) {
    counted->users.fetch_sub(1);
    return false;
  }
  return true;
}

bool RealtimeEngine::queue_note_off(std::int32_t note) {
  if (!state_ || note < 0 || note > 127) return false;
  EngineCommand c;
  c.kind = CommandKind::NoteOff;
  c.settings.note = note;
  return push_command(*state_, c);
}

bool RealtimeEngine::queue_all_notes_off() {
  if (!state_) return false;
  EngineCommand c;
  c.kind = CommandKind::AllNotesOff;
  return push_command(*state_, c);
}

bool RealtimeEngine::queue_voice_stop(std::uint64_t token, float seconds) {
  if (!state_ || token == 0 || !std::isfinite(seconds) || seconds < 0.0f || seconds > 10.0f) return false;
  EngineCommand c;
  c.kind = CommandKind::StopVoice;
  c.settings.voice_token = token;
  c.settings.release_seconds = seconds;
  return push_command(*state_, c);
}

bool RealtimeEngine::queue_instrument_midi(const midi::Message& message) {
  if (!state_ || !message.valid()) return false;
  EngineCommand c;
  c.kind = CommandKind::InstrumentMidi;
  c.midi = message;
  return push_command(*state_, c);
}

bool RealtimeEngine::queue_instrument_panic() {
  if (!state_) return false;
  EngineCommand c;
  c.kind = CommandKind::InstrumentPanic;
  return push_command(*state_, c);
}

// ---------------------------------------------------------------- instrument position

namespace {

std::unique_ptr<vst3::Effect> swap_instrument(EngineState& s, std::unique_ptr<vst3::Effect> incoming) {
  std::lock_guard lock(s.slot_mutex);
  if (incoming) incoming->set_tempo(s.tempo_bpm.load());
  std::unique_ptr<vst3::Effect> previous = std::move(s.instrument.owner);
  ++s.instrument_generation;
  s.instrument.owner = std::move(incoming);
  s.instrument_swaps.fetch_add(1);
  s.instrument.live.exchange(s.instrument.owner.get());
  s.wait_for_callback();
  return previous;
}

std::unique_ptr<vst3::Effect> swap_effect(EngineState& s, int slot, std::unique_ptr<vst3::Effect> incoming) {
  std::lock_guard lock(s.slot_mutex);
  if (incoming) incoming->set_tempo(s.tempo_bpm.load());
  EffectSlot& target = s.slots[slot];
  std::unique_ptr<vst3::Effect> previous = std::move(target.owner);
  target.owner = std::move(incoming);
  target.bypass = false;
  target.live.exchange(target.owner.get());
  s.wait_for_callback();
  return previous;
}

bool valid_slot(std::int32_t slot) { return static_cast<std::uint32_t>(slot) < SLOT_COUNT; }

bool any_effect(const EngineState& s) {
  for (const auto& slot : s.slots)
    if (slot.owner) return true;
  return false;
}

void clear_bypass_when_empty(EngineState& s) {
  std::lock_guard lock(s.slot_mutex);
  if (!any_effect(s)) s.bypass = false;
}

bool skipped_locked(const EngineState& s, int slot) {
  const EffectSlot& e = s.slots[slot];
  if (!e.owner) return false;
  const std::uint32_t limit = s.low_latency.load();
  return limit > 0 && !e.bypass.load() &&
         static_cast<std::int64_t>(limit) < std::max<std::int32_t>(0, e.owner->latency_frames());
}

}  // namespace

bool RealtimeEngine::attach_instrument(std::unique_ptr<vst3::Effect> effect) {
  if (!state_ || !effect || !effect->instrument_mode()) return false;
  swap_instrument(*state_, std::move(effect));
  return true;
}

std::unique_ptr<vst3::Effect> RealtimeEngine::take_instrument() {
  if (!state_) return nullptr;
  return swap_instrument(*state_, nullptr);
}

bool RealtimeEngine::detach_instrument() {
  if (!state_) return false;
  swap_instrument(*state_, nullptr);
  return true;
}

bool RealtimeEngine::has_instrument() const {
  if (!state_) return false;
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner != nullptr;
}

std::vector<vst3::OutputBusInfo> RealtimeEngine::instrument_output_buses() const {
  if (!state_) return {};
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner ? state_->instrument.owner->instrument_output_buses()
                                  : std::vector<vst3::OutputBusInfo>{};
}

std::int32_t RealtimeEngine::instrument_aux_bus() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->slot_mutex);
  return state_->instrument.owner ? state_->instrument.owner->aux_output_bus() : -1;
}

bool RealtimeEngine::set_instrument_aux_bus(std::int32_t bus, std::string& error) {
  if (!state_) return false;
  EngineState& s = *state_;
  vst3::Effect* instrument = loaded_instrument(s, error);
  if (!instrument) return false;
  s.output_held = true;
  {
    std::lock_guard lock(s.device_mutex);
    close_output(s);
  }
  s.wait_for_callback();
  const bool ok = instrument->set_aux_output_bus(bus, error);
  s.output_held = false;
  return ok;
}

InstrumentIdentity RealtimeEngine::instrument_identity() const {
  InstrumentIdentity identity;
  if (!state_) return identity;
  std::lock_guard lock(state_->slot_mutex);
  if (state_->instrument.owner) identity.instance_id = state_->instrument.owner->instance_id();
  identity.generation = state_->instrument_generation;
  return identity;
}

bool RealtimeEngine::get_instrument_state(std::string& state, std::string& error) {
  if (!state_) return false;
  vst3::Effect* instrument;
  {
    std::lock_guard lock(state_->slot_mutex);
    instrument = state_->instrument.owner.get();
  }
  if (!instrument) {
    error = "No instrument is loaded.";
    return false;
  }
  return instrument->get_state(state, error);
}

bool RealtimeEngine::open_instrument_editor(std::string& error) {
  if (!state_) return false;
  vst3::Effect* instrument;
  {
    std::lock_guard lock(state_->slot_mutex);
    instrument = state_->instrument.owner.get();
  }
  if (!instrument) {
    error = "No instrument is loaded.";
    return false;
  }
  return instrument->open_editor(error);
}

midi::LiveControllers RealtimeEngine::live_controllers() const {
  midi::LiveControllers c;
  if (!state_) return c;
  c.mod_wheel = state_->live_controllers[0];
  c.volume = state_->live_controllers[1];
  c.pan = state_->live_controllers[2];
  c.expression = state_->live_controllers[3];
  return c;
}

// ---------------------------------------------------------------- slots

bool RealtimeEngine::attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect) {
  if (!state_ || !valid_slot(slot) || !effect) return false;
  swap_effect(*state_, slot, std::move(effect));
  return true;
}

bool RealtimeEngine::attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect,
                                   std::unique_ptr<vst3::Effect>& previous) {
  if (!state_ || !valid_slot(slot) || !effect) return false;
  previous = swap_effect(*state_, slot, std::move(effect));
  return true;
}

std::unique_ptr<vst3::Effect> RealtimeEngine::take_effect(std::int32_t slot) {
  if (!state_ || !valid_slot(slot)) return nullptr;
  auto previous = swap_effect(*state_, slot, nullptr);
  clear_bypass_when_empty(*state_);
  return previous;
}

bool RealtimeEngine::detach_effect(std::int32_t slot) {
  std::unique_ptr<vst3::Effect> previous;
  return detach_effect(slot, previous);
}

bool RealtimeEngine::detach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect>& previous) {
  if (!state_ || !valid_slot(slot)) return false;
  previous = swap_effect(*state_, slot, nullptr);
  state_->slots[slot].group = -1;
  clear_bypass_when_empty(*state_);
  return true;
}

bool RealtimeEngine::move_effect(std::int32_t from, std::int32_t to) {
  if (!state_ || !valid_slot(from) || !valid_slot(to)) return false;
  if (from == to) return true;
  EngineState& s = *state_;
  std::lock_guard lock(s.slot_mutex);
  const int lo = std::min(from, to), hi = std::max(from, to);
  for (int i = lo; i <= hi; ++i) s.slots[i].live.exchange(nullptr);
  s.wait_for_callback();
  struct Taken {
    std::unique_ptr<vst3::Effect> owner;
    bool bypass;
    std::int32_t group;
  };
  std::vector<Taken> taken;
  for (int i = lo; i <= hi; ++i)
    taken.push_back({std::move(s.slots[i].owner), s.slots[i].bypass.load(), s.slots[i].group.load()});
  if (from < to) std::rotate(taken.begin(), taken.begin() + 1, taken.end());
  else std::rotate(taken.rbegin(), taken.rbegin() + 1, taken.rend());
  for (int i = lo; i <= hi; ++i) {
    Taken& t = taken[static_cast<std::size_t>(i - lo)];
    s.slots[i].owner = std::move(t.owner);
    s.slots[i].bypass = t.bypass;
    s.slots[i].group = t.group;
  }
  for (int i = lo; i <= hi; ++i) s.slots[i].live.exchange(s.slots[i].owner.get());
  s.wait_for_callback();
  return true;
}

bool RealtimeEngine::has_effect() const {
  if (!state_) return false;
  std::lock_guard lock(state_->slot_mutex);
  return any_effect(*state_);
}

bool RealtimeEngine::has_effect(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return false;
  std::lock_guard lock(state_->slot_mutex);
  return state_->slots[slot].owner != nullptr;
}

std::string RealtimeEngine::slot_instance_id(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return {};
  std::lock_guard lock(state_->slot_mutex);
  return state_->slots[slot].owner ? state_->slots[slot].owner->instance_id() : std::string{};
}

std::vector<SlotInfo> RealtimeEngine::slot_infos() const {
  if (!state_) return {};
  std::vector<SlotInfo> infos(SLOT_COUNT);
  std::lock_guard lock(state_->slot_mutex);
  for (int i = 0; i < SLOT_COUNT; ++i) {
    const EffectSlot& e = state_->slots[i];
    SlotInfo& info = infos[static_cast<std::size_t>(i)];
    info.loaded = e.owner != nullptr;
    if (e.owner) {
      info.instance_id = e.owner->instance_id();
      info.latency_frames = e.owner->latency_frames();
    }
    info.bypass = e.bypass.load();
    info.skipped = skipped_locked(*state_, i);
    info.group = e.group.load();
  }
  return infos;
}

bool RealtimeEngine::get_slot_state(std::int32_t slot, std::string& state, std::string& error) {
  if (!state_ || !valid_slot(slot)) return false;
  vst3::Effect* effect;
  {
    std::lock_guard lock(state_->slot_mutex);
    effect = state_->slots[slot].owner.get();
  }
  if (!effect) {
    error = "No effect is loaded in that slot.";
    return false;
  }
  return effect->get_state(state, error);
}

bool RealtimeEngine::open_effect_editor(std::int32_t slot, std::string& error) {
  if (!state_ || !valid_slot(slot)) return false;
  vst3::Effect* effect;
  {
    std::lock_guard lock(state_->slot_mutex);
    effect = state_->slots[slot].owner.get();
  }
  if (!effect) {
    error = "No effect is loaded in that slot.";
    return false;
  }
  return effect->open_editor(error);
}

void RealtimeEngine::set_slot_bypass(std::int32_t slot, bool on) {
  if (state_ && valid_slot(slot)) state_->slots[slot].bypass = on;
}

bool RealtimeEngine::slot_bypass(std::int32_t slot) const {
  return state_ && valid_slot(slot) && state_->slots[slot].bypass.load();
}

std::uint32_t RealtimeEngine::slot_latency_frames(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return 0;
  std::lock_guard lock(state_->slot_mutex);
  const auto& owner = state_->slots[slot].owner;
  return owner ? static_cast<std::uint32_t>(std::max<std::int32_t>(0, owner->latency_frames())) : 0;
}

bool RealtimeEngine::slot_skipped(std::int32_t slot) const {
  if (!state_ || !valid_slot(slot)) return false;
  std::lock_guard lock(state_->slot_mutex);
  return skipped_locked(*state_, slot);
}

void RealtimeEngine::set_slot_group(std::int32_t slot, std::int32_t group) {
  if (state_ && valid_slot(slot)) state_->slots[slot].group = group < 0 ? -1 : group;
}

std::int32_t RealtimeEngine::slot_group(std::int32_t slot) const {
  return state_ && valid_slot(slot) ? state_->slots[slot].group.load() : -1;
}

void RealtimeEngine::set_effect_group(std::int32_t group) {
  if (!state_) return;
  state_->effect_group = group;
  for (auto& slot : state_->slots) slot.group = group < 0 ? -1 : group;
}

std::int32_t RealtimeEngine::effect_group() const { return state_ ? state_->effect_group.load() : -1; }

void RealtimeEngine::set_bypass(bool on) {
  if (state_) state_->bypass = on;
}
bool RealtimeEngine::bypass() const { return state_ && state_->bypass.load(); }

void RealtimeEngine::set_low_latency_frames(std::uint32_t limit) {
  if (state_) state_->low_latency = limit;
}
std::uint32_t RealtimeEngine::low_latency_frames() const { return state_ ? state_->low_latency.load() : 0; }

// ---------------------------------------------------------------- offline effect rendering

namespace {

// The slots an offline render runs, in slot order: every loaded slot that is
// not bypassed (groups, the chain bypass and the low-latency limit are
// live-only). Read once per render or per call of the per-block entry, so a
// bypass switched meanwhile takes effect at the next one, whichever path the
// chain takes. `rows` when every one of them takes planar rows.
struct OfflineChain {
  vst3::Effect* effects[SLOT_COUNT];
  int count = 0;
  bool rows = false;
};

OfflineChain offline_chain(EngineState& s) {
  OfflineChain chain;
  bool rows = true;
  for (auto& slot : s.slots) {
    if (!slot.owner || slot.bypass.load()) continue;
    rows = rows && slot.owner->rows_capable();
    chain.effects[chain.count++] = slot.owner.get();
  }
  chain.rows = rows && chain.count > 0;
  return chain;
}

// The chain over one block read from `source` and written to `block` (the
// same block when processing in place); a chain that processes nothing
// copies.
bool process_chain_offline(const OfflineChain& chain, const float* source, float* block, std::uint32_t frames) {
  for (int k = 0; k < chain.count; ++k) {
    if (!chain.effects[k]->process_stereo_rt(source, block, static_cast<int>(frames))) return false;
    source = block;
  }
  if (source != block) std::copy_n(source, 2 * static_cast<std::size_t>(frames), block);
  return true;
}

// How many passes ahead of the one being processed an offline render asks
// for its memory.
constexpr std::size_t PREFETCH_PASSES = 2;

// How far a growing output grows at a time: a multiple of the passes, well
// within the second-level cache.
constexpr std::size_t GROWTH_FRAMES = 16 * MAX_PASS_FRAMES;

// Output from this size on is written with streaming stores: it does not fit
// the caches, so reading each line in before writing it (and evicting the
// working set for it) buys nothing; what the caller reads back comes from
// memory either way.
constexpr std::size_t STREAMING_OUTPUT_BYTES = std::size_t{4} << 20;
// A growing output's steps are written while the memory their growth just
// zeroed is cached: they stay below the streaming size.
static_assert(2 * GROWTH_FRAMES * sizeof(float) < STREAMING_OUTPUT_BYTES);

constexpr std::size_t LINE_BYTES = 64;
constexpr std::size_t PASS_BYTES = 2 * MAX_PASS_FRAMES * sizeof(float);

// Asks for the interleaved pass at `pass` (null: none) into the caches ahead
// of its turn, `write` when it is to be written, so that the plug-ins'
// processing of the passes in between hides the memory's latency, which the
// conversions to and from the rows would otherwise wait for at every pass.
// The pass's first and last bytes are read outright first: measured here,
// prefetches alone into pages not touched yet still left the conversions
// waiting, and with the pages touched they no longer do. Always inlined: on
// its own the compiler finds it without effects and drops its calls.
[[gnu::always_inline]] inline void fetch_pass_ahead(const float* pass, bool write) {
  if (!pass) return;
  const volatile char* ends = reinterpret_cast<const volatile char*>(pass);
  (void)ends[0];
  (void)ends[PASS_BYTES - 1];
  const char* bytes = reinterpret_cast<const char*>(pass);
  for (std::size_t b = 0; b < PASS_BYTES; b += LINE_BYTES) {
    if (write) {
      __builtin_prefetch(bytes + b, 1, 2);
    } else {
      __builtin_prefetch(bytes + b, 0, 2);
    }
  }
}

// The rows of one pass's input: the first `given` of `frames` frames read
// from interleaved `source`, silence after them.
void load_pass_rows(float* const* rows, const float* source, std::uint32_t given, std::uint32_t frames) {
  given = std::min(given, frames);
  if (given > 0) deinterleave_stereo(source, rows[0], rows[1], given);
  if (given < frames) {
    std::fill(rows[0] + given, rows[0] + frames, 0.0f);
    std::fill(rows[1] + given, rows[1] + frames, 0.0f);
  }
}

// The chain over `frames` frames into interleaved `out`, in 512-frame passes:
// the first `given` frames read from interleaved `source` (which may be
// `out`), silence after them. Through the rows when every running slot takes
// them (the plug-ins read and write them directly, so the signal stays in
// them from the first slot to the last: one conversion in and one out,
// however long the chain); else through the interleaved blocks, in place
// where input and silence meet.
//
// On the rows the next pass's input is converted before the current pass's
// result: right behind the plug-ins' last instructions, whose retirement the
// processor waits for anyway, the conversion's loads of the input fetched
// ahead complete in their shadow. The input rows are a pair of their own, so
// that the chain's result survives the next pass's conversion.
bool process_offline(EngineState& s, const OfflineChain& chain, const float* source, std::size_t given, float* out,
                     std::size_t frames) {
  const bool streaming = chain.rows && 2 * frames * sizeof(float) >= STREAMING_OUTPUT_BYTES;
  float* rows = s.offline_rows;
  float* const input_rows[2] = {rows, rows + ROW_STRIDE};
  float* const pair[2][2] = {{rows + 2 * ROW_STRIDE, rows + 3 * ROW_STRIDE},
                             {rows + 4 * ROW_STRIDE, rows + 5 * ROW_STRIDE}};
  const auto pass_frames = [&](std::size_t done) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(MAX_PASS_FRAMES, frames - done));
  };
  const auto pass_given = [&](std::size_t done, std::uint32_t n) {
    return static_cast<std::uint32_t>(done < given ? std::min<std::size_t>(given - done, n) : 0);
  };
  if (chain.rows && frames > 0) load_pass_rows(input_rows, source, pass_given(0, pass_frames(0)), pass_frames(0));
  bool ok = true;
  for (std::size_t done = 0; done < frames && ok; done += MAX_PASS_FRAMES) {
    const std::uint32_t n = pass_frames(done);
    const std::uint32_t left = pass_given(done, n);
    const float* from = left > 0 ? source + 2 * done : nullptr;
    float* to = out + 2 * done;
    const std::size_t ahead = done + PREFETCH_PASSES * MAX_PASS_FRAMES;
    const float* ahead_in = ahead + MAX_PASS_FRAMES <= given ? source + 2 * ahead : nullptr;
    const float* ahead_out = !streaming && ahead + MAX_PASS_FRAMES <= frames ? out + 2 * ahead : nullptr;
    // In place both are the same lines: asked for once, to be written.
    fetch_pass_ahead(ahead_in == ahead_out ? nullptr : ahead_in, false);
    fetch_pass_ahead(ahead_out, true);
    if (chain.rows) {
      const float* const* result = input_rows;
      for (int k = 0; k < chain.count && ok; ++k) {
        float* const* next = pair[k % 2];
        ok = chain.effects[k]->process_rows_rt(result[0], result[1], next[0], next[1], static_cast<int>(n));
        result = next;
      }
      if (!ok) break;
      const std::size_t following = done + MAX_PASS_FRAMES;
      if (following < frames) {
        const std::uint32_t next_n = pass_frames(following);
        const std::uint32_t next_left = pass_given(following, next_n);
        load_pass_rows(input_rows, next_left > 0 ? source + 2 * following : nullptr, next_left, next_n);
      }
      if (streaming) {
        interleave_stereo_streaming(result[0], result[1], to, n);
      } else {
        interleave_stereo(result[0], result[1], to, n);
      }
    } else if (left == n) {
      ok = process_chain_offline(chain, from, to, n);
    } else {
      if (left > 0 && from != to) std::copy_n(from, 2 * static_cast<std::size_t>(left), to);
      std::fill(to + 2 * static_cast<std::size_t>(left), to + 2 * static_cast<std::size_t>(n), 0.0f);
      ok = process_chain_offline(chain, to, to, n);
    }
  }
  if (streaming) streaming_stores_done();
  return ok;
}

// Runs the flush's blocks of silence through the chain; false at the first
// refused block.
bool flush_chain_offline(EngineState& s, const OfflineChain& chain) {
  float scratch[MAX_PASS_FRAMES * 2];
  const auto blocks = static_cast<std::uint32_t>(s.rate / MAX_PASS_FRAMES) + 1;
  for (std::uint32_t b = 0; b < blocks; ++b)
    if (!process_offline(s, chain, scratch, 0, scratch, MAX_PASS_FRAMES)) return false;
  return true;
}

}  // namespace

bool RealtimeEngine::begin_offline_render(std::string& error, bool flush) {
  if (!state_) {
    error = "No effect is loaded.";
    return false;
  }
  EngineState& s = *state_;
  {
    std::lock_guard lock(s.slot_mutex);
    if (!any_effect(s)) {
      error = "No effect is loaded.";
      return false;
    }
  }
  {
    std::lock_guard lock(s.device_mutex);
    close_output(s);
  }
  s.offline_busy = true;
  s.wait_for_callback();
  if (flush && !flush_chain_offline(s, offline_chain(s))) {
    s.offline_busy = false;
    error = "The effect refused a block.";
    return false;
  }
  return true;
}

bool RealtimeEngine::render_offline_block(const float* in, float* out, std::uint32_t frames, std::string& error) {
  if (!process_offline(*state_, offline_chain(*state_), in, frames, out, frames)) {
    error = "The effect refused a block.";
    return false;
  }
  return true;
}

void RealtimeEngine::end_offline_render(bool flush) {
  if (!state_) return;
  EngineState& s = *state_;
  // A refusal here only cuts the flush short; the render stands.
  if (flush) flush_chain_offline(s, offline_chain(s));
  s.offline_busy = false;
}

bool RealtimeEngine::render_offline(const float* input, std::uint32_t frames, std::uint32_t tail_frames,
                                    std::vector<float>& out, std::string& error, bool flush) {
  if (!state_) {
    error = "No effect is loaded.";
    return false;
  }
  {
    std::lock_guard lock(state_->slot_mutex);
    if (!any_effect(*state_)) {
      error = "No effect is loaded.";
      return false;
    }
  }
  if (!input && frames > 0) {
    error = "No input audio.";
    return false;
  }
  if (!begin_offline_render(error, false)) return false;
  EngineState& s = *state_;
  // Whatever ends the render, an output that cannot be allocated or an
  // exception out of a plug-in included, the live stream processes effects
  // again.
  struct LiveAgain {
    EngineState& s;
    ~LiveAgain() { s.offline_busy = false; }
  } live_again{s};
  // One reading of the chain for the flushes and every pass between them.
  const OfflineChain chain = offline_chain(s);
  if (flush && !flush_chain_offline(s, chain)) {
    error = "The effect refused a block.";
    return false;
  }
  const std::size_t total = static_cast<std::size_t>(frames) + tail_frames;
  // Every sample of the result is written by the chain. A vector that
  // already holds as much is only cut to size. One that grows does so a
  // stretch at a time, each processed while the memory its growth just
  // zeroed is still in the caches: one pass over new memory, not two.
  bool ok = true;
  if (out.size() >= 2 * total) {
    out.resize(2 * total);
    ok = process_offline(s, chain, input, frames, out.data(), total);
  } else {
    out.clear();
    out.reserve(2 * total);
    for (std::size_t done = 0; done < total && ok;) {
      const std::size_t n = std::min<std::size_t>(GROWTH_FRAMES, total - done);
      out.resize(2 * (done + n));
      const std::size_t given = done < frames ? frames - done : 0;
      ok = process_offline(s, chain, given > 0 ? input + 2 * done : nullptr, given, out.data() + 2 * done, n);
      done += n;
    }
  }
  if (!ok) {
    // A refused block ends the render without the closing flush.
    error = "The effect refused a block.";
    return false;
  }
  // A refusal here only cuts the flush short; the render stands.
  if (flush) flush_chain_offline(s, chain);
  return true;
}

std::int32_t RealtimeEngine::effect_latency_frames() const {
  if (!state_) return 0;
  const EngineState& s = *state_;
  std::lock_guard lock(s.slot_mutex);
  const std::uint32_t limit = s.low_latency.load();
  bool any_group = false;
  for (const auto& slot : s.slots)
    if (slot.owner && slot.group.load() >= 0) any_group = true;
  std::int64_t serial = 0;
  std::int32_t groups[SLOT_COUNT];
  std::int64_t sums[SLOT_COUNT] = {};
  int listed = 0;
  for (const auto& slot : s.slots) {
    if (!slot.owner || slot.bypass.load()) continue;
    const std::int32_t latency = std::max<std::int32_t>(0, slot.owner->latency_frames());
    if (limit > 0 && static_cast<std::int64_t>(limit) < latency) continue;
    const std::int32_t group = slot.group.load();
    if (!any_group || group < 0) {
      serial += latency;
      continue;
    }
    int k = 0;
    while (k < listed && groups[k] != group) ++k;
    if (k == listed) groups[listed++] = group;
    sums[k] += latency;
  }
  std::int64_t largest = 0;
  for (int k = 0; k < listed; ++k) largest = std::max(largest, sums[k]);
  return static_cast<std::int32_t>(std::min<std::int64_t>(largest + serial, INT32_MAX));
}

std::int32_t RealtimeEngine::refresh_changed_latencies() {
  if (!state_) return 0;
  std::int32_t count = 0;
  for (auto& slot : state_->slots) {
    vst3::Effect* effect;
    {
      std::lock_guard lock(state_->slot_mutex);
      effect = slot.owner.get();
      if (!effect || !effect->latency_change_pending()) continue;
    }
    ++count;
    effect->refresh_latency_in_place();
  }
  return count;
}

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
  if (frames > static_cast<std::uint64_t>(s.rate * 3600.0) || max_tail_frames > static_cast<std::uint64_t>(s.rate * 3600.0)) {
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
      m.frame_offset = static_cast<std::int32_t>(events[next_event].frame > start ? events[next_event].frame - start : 0);
      if (!append_midi(s, m)) {
        error = "Could not queue the note.";
        return false;
      }
      ++next_event;
    }
    if (!render_one(n)) return false;
    std::copy_n(block.begin(), static_cast<std::size_t>(n) * 2, out.begin() + static_cast<std::ptrdiff_t>(2 * start));
    if (aux_out)
      std::copy_n(aux.begin(), static_cast<std::size_t>(n) * 2, aux_out->begin() + static_cast<std::ptrdiff_t>(2 * start));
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

// ---------------------------------------------------------------- levels and transport

namespace {
float db_to_gain(float db) {
  if (!std::isfinite(db)) db = 0.0f;
  db = std::clamp(db, -48.0f, 12.0f);
  return std::pow(10.0f, db / 20.0f);
}
}  // namespace

void RealtimeEngine::set_input_gain_db(float db) {
  if (state_) state_->input_gain = db_to_gain(db);
}
void RealtimeEngine::set_output_gain_db(float db) {
  if (state_) state_->output_gain = db_to_gain(db);
}
float RealtimeEngine::input_gain() const { return state_ ? state_->input_gain.load() : 1.0f; }
float RealtimeEngine::output_gain() const { return state_ ? state_->output_gain.load() : 1.0f; }

void RealtimeEngine::set_tempo(double bpm) {
  if (!state_ || !std::isfinite(bpm)) return;
  bpm = std::clamp(bpm, 30.0, 300.0);
  std::lock_guard lock(state_->slot_mutex);
  state_->tempo_bpm = bpm;
  if (state_->instrument.owner) state_->instrument.owner->set_tempo(bpm);
  for (auto& slot : state_->slots)
    if (slot.owner) slot.owner->set_tempo(bpm);
}

double RealtimeEngine::tempo() const { return state_ ? state_->tempo_bpm.load() : 120.0; }

void RealtimeEngine::set_sample_bend_semitones(float semitones) {
  if (!state_) return;
  if (!std::isfinite(semitones)) semitones = 0.0f;
  semitones = std::clamp(semitones, -48.0f, 48.0f);
  state_->bend_ratio = std::pow(2.0, static_cast<double>(semitones) / 12.0);
}

double RealtimeEngine::bend_ratio() const { return state_ ? state_->bend_ratio.load() : 1.0; }

// ---------------------------------------------------------------- test entry points

int RealtimeEngine::active_voices() const {
  if (!state_) return 0;
  int n = 0;
  for (const Voice& v : state_->voices) n += v.active ? 1 : 0;
  return n;
}

bool RealtimeEngine::append_block_midi(const midi::Message& message) {
  return state_ && append_midi(*state_, message);
}

void RealtimeEngine::append_panic_midi() {
  if (state_) append_panic(*state_);
}

std::uint32_t RealtimeEngine::block_midi_count() const { return state_ ? state_->block_midi_count : 0; }

const midi::Message* RealtimeEngine::block_midi() const { return state_ ? state_->block_midi : nullptr; }

}  // namespace qm::rt
