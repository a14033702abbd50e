#pragma once
// The engine's private state, shared by the files that implement
// RealtimeEngine one concern each: the output stream and meters, the render
// pass, the sample voices and their command ring, the slots and the
// instrument position, the offline effect render and the offline instrument
// render. Nothing outside engine/realtime_engine*.cpp includes it.
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/realtime_engine.hpp"

namespace qm::rt {

enum class CommandKind : std::uint8_t {
  StartVoice = 0,
  NoteOff,
  AllNotesOff,
  StopVoice,
  InstrumentMidi,
  InstrumentPanic
};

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

// The offline renders' planar rows: three pairs (a pass's input and two the
// chain alternates between), each row one pass long. The rows start at
// different offsets within a 4 KiB page, so a plug-in's loads from one row
// and its stores to the next do not share the low address bits the
// processor may take for a dependence between them.
constexpr std::size_t ROW_STRIDE = MAX_PASS_FRAMES + 16;
constexpr std::size_t OFFLINE_ROW_FLOATS = 6 * ROW_STRIDE;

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

// Closes the output stream when one is open and gives the device back the
// buffer size it had; the caller holds the device lock.
void close_output(EngineState& s);

// The audio thread's entry for the output device.
void output_proc(DeviceBufferList& list, void* user);

// The block MIDI the next pass hands the instrument.
bool append_midi(EngineState& s, const midi::Message& m);
void append_panic(EngineState& s);
void check_instrument_change(EngineState& s);

// Renders `frames` in passes of at most MAX_PASS_FRAMES.
bool render(EngineState& s, float* buffer, std::uint32_t frames, RealtimeEngine::BlockMode mode);

// The sample voices, driven by the render pass.
void end_voice(Voice& v);
std::uint32_t frame_count(const SampleData* sample);
void start_voice(EngineState& s, const SampleData* sample, const VoiceSettings& v);
void note_off(EngineState& s, std::int32_t note);
void stop_voice(EngineState& s, std::uint64_t token, float seconds);
bool render_voice(Voice& v, float* target, std::uint32_t frames, double bend);

// Whether any slot holds an effect; the caller holds the slot lock.
bool any_effect(const EngineState& s);

// The loaded instrument, read under the slot lock; null with the error text
// when none is loaded.
vst3::Effect* loaded_instrument(EngineState& s, std::string& error);

}  // namespace qm::rt
