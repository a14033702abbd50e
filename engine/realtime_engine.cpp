/*
 * Opens and closes the output stream and gives command threads access to the engine's rings,
 * meters, levels and tempo. The constructor settles the engine rate from the default device, and
 * start_default_output later accepts only a device running at that rate. Starting, stopping and
 * destruction take device_mutex, and a global change counter tells a repeated start whether the
 * devices need another look. Audio passes through StereoRing, whose two indices let one writer and
 * one reader work without a lock. Public methods first check state_ and answer with a neutral
 * value when it is empty.
 */
#include "engine/realtime_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/realtime_engine_internal.hpp"

namespace qm::rt {

// ---------------------------------------------------------------- rings

StereoRing::StereoRing(std::uint32_t frames)
    : slots_(frames + 1), data_(static_cast<std::size_t>(frames + 1) * 2, 0.0f) {}

// Adding slots_ before subtracting keeps the unsigned difference from wrapping below zero. With 5
// slots, w = 1 and r = 4 this gives (1 + 5 - 4) % 5 = 2 frames.
std::uint32_t StereoRing::available() const {
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  const std::uint32_t r = read_.load(std::memory_order_acquire);
  return (w + slots_ - r) % slots_;
}

// One slot always stays empty, so equal indices mean an empty ring and never a full one. That is
// why the constructor allocates frames + 1.
std::uint32_t StereoRing::free_space() const { return slots_ - available() - 1; }

bool StereoRing::push(const float* frames, std::uint32_t count) {
  if (count > free_space()) return false;
  std::uint32_t w = write_.load(std::memory_order_relaxed);
  // A block that reaches the end of the buffer is copied in two parts. With 5 slots, w = 3 and
  // count = 3, two frames go to the end, one to the front, and the index becomes 1.
  const std::uint32_t first = std::min(count, slots_ - w);
  std::memcpy(&data_[static_cast<std::size_t>(w) * 2], frames, sizeof(float) * 2 * first);
  if (count > first) std::memcpy(data_.data(), frames + 2 * first, sizeof(float) * 2 * (count - first));
  // The release store comes after the copies, so a reader that sees the new index also sees the
  // samples.
  write_.store((w + count) % slots_, std::memory_order_release);
  return true;
}

std::uint32_t StereoRing::pop(float* out, std::uint32_t count) {
  const std::uint32_t take = std::min(count, available());
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  const std::uint32_t first = std::min(take, slots_ - r);
  std::memcpy(out, &data_[static_cast<std::size_t>(r) * 2], sizeof(float) * 2 * first);
  if (take > first) std::memcpy(out + 2 * first, data_.data(), sizeof(float) * 2 * (take - first));
  // Moving the index hands these slots back to the writer, so it must follow the copies out.
  read_.store((r + take) % slots_, std::memory_order_release);
  return take;
}

void StereoRing::discard() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

namespace {

// Takes the value and leaves zero bits, which are 0.0f, in one atomic step, so a level stored in
// between is not lost.
float exchange_float(std::atomic<std::uint32_t>& word) {
  const std::uint32_t bits = word.exchange(0);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool rates_match(double a, double b) { return std::fabs(a - b) <= 0.5; }

bool usable_rate(std::optional<double> rate) {
  return rate && std::isfinite(*rate) && *rate >= MIN_ENGINE_RATE && *rate <= MAX_ENGINE_RATE;
}

struct DefaultDevice {
  std::uint32_t id = 0;
  double rate = FALLBACK_ENGINE_RATE;
};

// An id of 0 means there is no default device. A missing or unusable rate is replaced by the
// fallback rate.
DefaultDevice read_default(OutputDevice& device) {
  DefaultDevice d;
  d.id = device.default_device();
  if (d.id == 0) return d;
  const std::optional<double> rate = device.nominal_rate(d.id);
  if (usable_rate(rate)) d.rate = *rate;
  return d;
}

// Unlike read_default this accepts no substitute rate: a device that reports none is not usable.
bool device_still_usable(EngineState& s, std::uint32_t id) {
  if (id == 0 || !s.device->alive(id)) return false;
  const std::optional<double> rate = s.device->nominal_rate(id);
  return rate && rates_match(*rate, s.rate);
}

}  // namespace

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
  // start_default_output compares devices with this rate and does not change it, so a device that
  // switches rate is refused rather than followed.
  s.rate = choose_engine_sample_rate(s.device_id != 0 ? rate : std::nullopt, std::getenv("QM_TEST_RATE"));
}

// Callers hold device_mutex. The stream is destroyed and a running callback waited for before the
// device gets its former buffer size back. The exchange with 0 clears the saved size, so it is
// restored once.
void close_output(EngineState& s) {
  if (!s.stream_open) return;
  s.device->destroy();
  s.stream_open = false;
  s.wait_for_callback();
  const std::uint32_t saved = s.saved_buffer_frames.exchange(0);
  if (saved != 0) s.device->set_buffer_frames(s.device_id, saved);
}

RealtimeEngine::~RealtimeEngine() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->device_mutex);
    close_output(*state_);
  }
  // The lock above has its own scope because the mutex lives inside state_ and must be released
  // before the state is freed.
  state_.reset();
}

void RealtimeEngine::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->device_mutex);
  close_output(*state_);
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
  // Counts this thread as a waiter only until it holds device_mutex.
  s.device_waiters.fetch_add(1);
  std::unique_lock lock(s.device_mutex);
  s.device_waiters.fetch_sub(1);
  // Returns the instrument to live mode before a stream can call it. slot_mutex is taken inside
  // device_mutex; taking them in the opposite order elsewhere could deadlock.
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
    // A default device at the engine's rate wins, so the stream moves unless it already plays
    // there. If the default is missing or has another rate, the current device is kept while it is
    // alive and still at the engine's rate. An engine at 48000 Hz thus stays put when a 44100 Hz
    // device becomes the default.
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
  // Read before the devices are examined, so a change counted while the stream is being opened
  // leaves this value behind and the next start checks again.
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
    // Neither the default nor the previous device fits. The refused rate is kept only when a
    // default device exists; 0 stands for none.
    s.refusal = d.id != 0 ? OutputRefusal::DeviceRateChanged : OutputRefusal::NoOutputDevice;
    s.refused_rate = d.id != 0 ? static_cast<std::int32_t>(std::lround(d.rate)) : 0;
    return false;
  }
  s.device_id = chosen;
  // The present size is saved before the engine asks for its own. Reading it back afterwards
  // matters because the device may settle on another size.
  if (const auto saved = s.device->buffer_frames(chosen)) s.saved_buffer_frames = *saved;
  s.device->set_buffer_frames(chosen, DEVICE_BUFFER_FRAMES);
  if (const auto frames = s.device->buffer_frames(chosen)) s.block_frames = *frames;
  // The callback receives a pointer to this state, so the state must outlive the stream; the
  // destructor closes the stream first for that reason.
  if (!s.device->create(chosen, s.rate, &output_proc, &s)) {
    s.refusal = OutputRefusal::OutputDeviceError;
    s.refused_rate = 0;
    return false;
  }
  if (!s.device->start()) {
    // stream_open is still false here, so close_output would skip this stream; it has to be
    // destroyed on the spot.
    s.device->destroy();
    s.refusal = OutputRefusal::OutputDeviceError;
    s.refused_rate = 0;
    return false;
  }
  s.stream_open = true;
  // Looks once more for a change during opening. Raising the counter makes it differ from
  // device_generation, so the next start does not take its early exit.
  const DefaultDevice again = read_default(*s.device);
  if (again.id != d.id || std::fabs(again.rate - d.rate) > 0.5) device_change_count().fetch_add(1);
  else if (fallback && !device_still_usable(s, chosen)) device_change_count().fetch_add(1);
  s.refusal = OutputRefusal::None;
  s.refused_rate = 0;
  return true;
}

// These are atomic loads without device_mutex, so asking for the reason does not wait for a start
// in progress.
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
  // Discarding moves the reader's index, so it is done only while no stream is open. Holding
  // device_mutex keeps one from opening meanwhile.
  if (!state_->stream_open) state_->input_ring.discard();
}

void RealtimeEngine::set_capture(bool on) {
  if (!state_) return;
  if (on) {
    // Capture goes off while old frames are dropped, so a new recording does not begin with the
    // last one's remains. Switching off leaves the ring alone, and drain_capture can still fetch
    // the end. Both calls act as the ring's reader and must not overlap.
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
    // The chunk holds 1024 floats, which is 512 stereo frames. Frames are appended to out, and
    // those arriving during the loop are taken too.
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
  // Loads the peak without clearing it, unlike take_peak. The fields are read one after another,
  // so they need not describe the same instant.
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

// ---------------------------------------------------------------- levels and transport

namespace {
float db_to_gain(float db) {
  // Clamping would let NaN through, so non-finite input becomes 0 dB, a gain of 1, first. The
  // range then gives gains from about 0.004 to 3.98; -6 dB gives about 0.5.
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
  // A non-finite tempo is ignored and the former one stays, whereas the gain and bend setters fall
  // back to neutral.
  if (!state_ || !std::isfinite(bpm)) return;
  bpm = std::clamp(bpm, 30.0, 300.0);
  // slot_mutex keeps the owners in place while each loaded plug-in is told the new tempo.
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
  // Twelve semitones double the ratio: +12 gives 2.0, -12 gives 0.5 and 0 gives 1.0.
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

bool RealtimeEngine::append_block_midi(const midi::Message& message) { return state_ && append_midi(*state_, message); }

void RealtimeEngine::append_panic_midi() {
  if (state_) append_panic(*state_);
}

std::uint32_t RealtimeEngine::block_midi_count() const { return state_ ? state_->block_midi_count : 0; }

// Points into the engine's own state, so it must not be used after the engine is gone;
// block_midi_count gives the number of messages.
const midi::Message* RealtimeEngine::block_midi() const { return state_ ? state_->block_midi : nullptr; }

}  // namespace qm::rt
