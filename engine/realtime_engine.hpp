#pragma once
// The engine that owns everything that sounds: the output stream, eight
// effect slots, the instrument position, 64 sample voices, the streamed input
// ring and the capture ring. Command threads hand effects over without locks
// the audio thread could wait on; the audio thread renders blocks without
// allocating, locking or throwing. Every buffer is sized at construction.
//
//   qm::rt::RealtimeEngine engine(16384);
//   engine.attach_effect(0, std::move(effect));
//   if (!engine.start_default_output())
//     report(qm::rt::output_refusal_code(engine.output_refusal()));
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effect.hpp"
#include "engine/midi_message.hpp"
#include "engine/soft_clip.hpp"
#include "platform/output/device.hpp"
#include "platform/output/output.hpp"

namespace qm::midi {

struct LiveControllers {
  std::int32_t mod_wheel = -1;
  std::int32_t volume = -1;
  std::int32_t pan = -1;
  std::int32_t expression = -1;
};

}  // namespace qm::midi

namespace qm::rt {

// Single-writer single-reader ring of stereo frames; holds at most the
// frames it was built for.
class StereoRing {
 public:
  explicit StereoRing(std::uint32_t frames);
  std::uint32_t available() const;
  std::uint32_t free_space() const;
  // All `count` interleaved frames, or none when they do not fit.
  bool push(const float* frames, std::uint32_t count);
  // Up to `count` frames; answers how many were taken.
  std::uint32_t pop(float* out, std::uint32_t count);
  // Reader side: drops everything written so far.
  void discard();

 private:
  std::uint32_t slots_;
  std::vector<float> data_;
  std::atomic<std::uint32_t> read_{0};
  std::atomic<std::uint32_t> write_{0};
};

// A decoded sample, owned by the voice sample cache.
struct SampleData {
  std::vector<float> samples;  // interleaved stereo
  double rate_factor = 1.0;
  std::atomic<std::int32_t> users{0};  // engine references; freed only at 0
};

struct VoiceSettings {
  std::int32_t note = 60;
  std::int32_t root_key = 60;
  std::int32_t velocity = 100;
  bool one_shot = false;
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;  // 0 = end of sample
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  float release_seconds = 0.045f;
  std::int32_t group = -1;
  bool released = false;
  float tune_semitones = 0.0f;
  float gain = -1.0f;  // negative: velocity / 127
  float pan = 0.0f;
  float attack_seconds = 0.0f;
  float decay_seconds = 0.0f;
  float sustain_level = 1.0f;
  std::uint64_t voice_token = 0;
};

struct SlotInfo {
  std::string instance_id;
  bool loaded = false;
  bool bypass = false;
  std::int32_t latency_frames = 0;
  bool skipped = false;
  std::int32_t group = -1;
};

struct InstrumentIdentity {
  std::string instance_id;
  std::uint64_t generation = 0;
};

struct EngineMetrics {
  std::uint64_t callbacks = 0;
  std::uint64_t underruns = 0;
  std::uint64_t process_errors = 0;
  float peak = 0.0f;
  std::uint32_t io_buffers = 0;
  std::uint32_t first_buffer_channels = 0;
  std::uint32_t second_buffer_channels = 0;
  std::int32_t sample_rate = 0;
  std::uint32_t block_frames = 0;
  std::uint64_t late_callbacks = 0;
  std::uint64_t clipped_samples = 0;
  std::uint32_t max_callback_us = 0;
  std::uint32_t max_gap_us = 0;
};

inline constexpr int SLOT_COUNT = 8;
inline constexpr int VOICE_COUNT = 64;
inline constexpr std::uint32_t COMMAND_CAPACITY = 64;
inline constexpr std::uint32_t BLOCK_MIDI_CAPACITY = 64;
inline constexpr std::uint32_t MAX_PASS_FRAMES = 512;
inline constexpr std::uint32_t MIN_ENGINE_FRAMES = 512;
inline constexpr std::uint32_t CAPTURE_FRAMES = 524288;
inline constexpr std::uint32_t DELAY_FRAMES = 65536;
inline constexpr std::uint32_t DEVICE_BUFFER_FRAMES = 128;

struct EngineState;

class RealtimeEngine {
 public:
  enum class OutputRefusal : std::uint8_t {
    None = 0,
    NoOutputDevice = 1,
    DeviceRateChanged = 2,
    OutputHeld = 3,
    OutputDeviceError = 4,
  };
  enum class BlockMode { Live, Pump, InstrumentOnly };

  struct TimedMidi {
    std::uint64_t frame = 0;
    midi::Message message;
  };

  // `frames` (at least 512) is the input ring's capacity and the size of
  // every block buffer. The first form plays through PortAudio.
  explicit RealtimeEngine(std::uint32_t frames);
  RealtimeEngine(std::uint32_t frames, std::unique_ptr<OutputDevice> device);
  ~RealtimeEngine();
  RealtimeEngine(const RealtimeEngine&) = delete;
  RealtimeEngine& operator=(const RealtimeEngine&) = delete;

  // Output device.
  bool start_default_output();
  void stop();
  OutputRefusal output_refusal() const;
  std::int32_t refused_device_rate() const;
  bool has_output_device() const;
  double sample_rate() const;
  bool render_test_block(float* buffer, std::uint32_t frames);
  // One block on the caller's thread (offline pump, instrument-only renders,
  // the test block); never overlaps a device callback.
  bool render_block(float* buffer, std::uint32_t frames, BlockMode mode);

  // Streamed input, capture and meters.
  bool enqueue(const float* frames, std::uint32_t count);
  void reset_after_stop();
  void set_capture(bool on);
  std::uint32_t drain_capture(std::vector<float>& out);
  float take_peak();
  float take_pre_peak();
  std::uint32_t take_saturated();
  EngineMetrics metrics() const;

  // Voice and instrument events (false: refused or the ring is full).
  bool queue_voice(const SampleData* sample, const VoiceSettings& settings);
  bool queue_note_off(std::int32_t note);
  bool queue_all_notes_off();
  bool queue_voice_stop(std::uint64_t token, float seconds);
  bool queue_instrument_midi(const midi::Message& message);
  bool queue_instrument_panic();

  // Instrument position.
  bool attach_instrument(std::unique_ptr<vst3::Effect> effect);
  std::unique_ptr<vst3::Effect> take_instrument();
  bool detach_instrument();
  bool has_instrument() const;
  std::vector<vst3::OutputBusInfo> instrument_output_buses() const;
  std::int32_t instrument_aux_bus() const;
  bool set_instrument_aux_bus(std::int32_t bus, std::string& error);
  InstrumentIdentity instrument_identity() const;
  bool get_instrument_state(std::string& state, std::string& error);
  bool open_instrument_editor(std::string& error);
  midi::LiveControllers live_controllers() const;

  // Effect slots.
  bool attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect);
  bool attach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect> effect, std::unique_ptr<vst3::Effect>& previous);
  std::unique_ptr<vst3::Effect> take_effect(std::int32_t slot);
  bool detach_effect(std::int32_t slot);
  bool detach_effect(std::int32_t slot, std::unique_ptr<vst3::Effect>& previous);
  bool move_effect(std::int32_t from, std::int32_t to);
  bool has_effect() const;
  bool has_effect(std::int32_t slot) const;
  std::string slot_instance_id(std::int32_t slot) const;
  std::vector<SlotInfo> slot_infos() const;
  bool get_slot_state(std::int32_t slot, std::string& state, std::string& error);
  bool open_effect_editor(std::int32_t slot, std::string& error);
  void set_slot_bypass(std::int32_t slot, bool on);
  bool slot_bypass(std::int32_t slot) const;
  std::uint32_t slot_latency_frames(std::int32_t slot) const;
  bool slot_skipped(std::int32_t slot) const;
  void set_slot_group(std::int32_t slot, std::int32_t group);
  std::int32_t slot_group(std::int32_t slot) const;
  void set_effect_group(std::int32_t group);
  std::int32_t effect_group() const;
  void set_bypass(bool on);
  bool bypass() const;
  void set_low_latency_frames(std::uint32_t limit);
  std::uint32_t low_latency_frames() const;

  // Offline effect rendering and latency. A render runs the loaded slots that
  // are not bypassed, read once when it starts: a bypass switched during a
  // render counts from the next one (for the per-block entry: from the next
  // block call or flush). With the flush, `out` lines up with `input`: the
  // frames the chain delays its output by (offline_latency_frames) are
  // rendered on past the tail and dropped from the front. A held render
  // (flush false) continues the one before it and keeps the delay.
  bool render_offline(const float* input, std::uint32_t frames, std::uint32_t tail_frames, std::vector<float>& out,
                      std::string& error, bool flush = true);
  // render_offline for audio that never sits in memory whole: begin does
  // everything before the first block (the checks, the stream closed, the
  // opening flush); each block call processes `frames` interleaved frames
  // from `in` to `out` (they may be the same) in the same 512-frame steps,
  // so a stream cut into multiples of 512 frames renders exactly as one
  // buffer would; end runs the closing flush and lets the live stream
  // process effects again. end must follow every begin that answered true.
  // The blocks come out as the chain gives them, delayed by its latency:
  // their caller makes up for it as render_offline does.
  bool begin_offline_render(std::string& error, bool flush = true);
  bool render_offline_block(const float* in, float* out, std::uint32_t frames, std::string& error);
  void end_offline_render(bool flush = true);
  // Before a render made again because the last one gave samples that are
  // no number: every slot of the offline chain starts fresh once more, as
  // the opening flush starts it (Effect::start_fresh), for a render begun
  // without that flush. False when a slot refused.
  bool prime_offline(std::string& error);
  // The latency, in frames, that the slots an offline render would run now
  // report together.
  std::uint32_t offline_latency_frames() const;
  std::int32_t effect_latency_frames() const;
  std::int32_t refresh_changed_latencies();

  // Offline instrument rendering. `out` (and `aux_out`) receive
  // frames + tail interleaved stereo frames, the tail a multiple of 512
  // frames up to max_tail_frames; the instrument's latency is trimmed.
  bool prepare_instrument_offline(std::uint32_t blocks, std::uint32_t pace_us, std::uint32_t settle_ms,
                                  std::string& error);
  bool render_instrument_offline(std::int32_t note, std::int32_t velocity, std::uint32_t hold_frames,
                                 std::uint32_t release_frames, std::vector<float>& out, std::string& error,
                                 std::string* instance_id = nullptr, midi::LiveControllers* controllers = nullptr,
                                 std::vector<float>* aux_out = nullptr, std::uint64_t max_tail_frames = 0);
  bool render_instrument_events(const std::vector<TimedMidi>& events, std::uint64_t frames, std::vector<float>& out,
                                std::string& error, std::string* instance_id = nullptr,
                                midi::LiveControllers* controllers = nullptr, std::vector<float>* aux_out = nullptr,
                                std::uint64_t max_tail_frames = 0);
  std::uint32_t last_render_latency_frames() const;

  // Levels and transport.
  void set_input_gain_db(float db);
  void set_output_gain_db(float db);
  float input_gain() const;
  float output_gain() const;
  void set_tempo(double bpm);
  double tempo() const;
  void set_sample_bend_semitones(float semitones);
  double bend_ratio() const;

  // Test entry points: the number of active voices, and the block MIDI an
  // offline render appends directly.
  int active_voices() const;
  bool append_block_midi(const midi::Message& message);
  void append_panic_midi();
  std::uint32_t block_midi_count() const;
  const midi::Message* block_midi() const;

 private:
  std::unique_ptr<EngineState> state_;
};

const char* output_refusal_code(RealtimeEngine::OutputRefusal refusal);
void set_offline_sample_rate(double rate);

}  // namespace qm::rt
