// The render pass: the commands queued since the last pass, the block MIDI
// and the instrument, the voices, the effect slots with their groups and
// delay lines, the gains, the soft clip and the meters; and the output
// device's callback around it.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/realtime_engine_internal.hpp"

namespace qm::rt {

namespace {

// Keeps the highest float seen in an atomic word that holds its raw bits, so memcpy converts both
// ways without type punning. A NaN value fails the comparison and leaves the stored peak alone.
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

// Reads the raw monotonic clock, which clock adjustments do not slew, so the difference of two
// readings is a usable duration. The tv_sec cast comes before the multiplication so that the
// product is computed in 64 bits.
std::uint64_t raw_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Mirrors which notes and sustain pedals the instrument has been told are down, so append_panic
// can release exactly those. Each channel has two 64-bit words: note 100 lands in word 1, bit 36.
// A note-on with velocity 0 counts as a note-off, as MIDI defines it.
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

}  // namespace

// Queues one message for the instrument's next process call. A message that is invalid or finds
// the block full is refused before tracking, so held_notes and sustain_mask describe only what was
// really queued.
bool append_midi(EngineState& s, const midi::Message& m) {
  if (!m.valid() || s.block_midi_count >= BLOCK_MIDI_CAPACITY) return false;
  s.block_midi[s.block_midi_count++] = m;
  block_midi_track(s, m);
  // The exact match with 0xB0 limits this to the first MIDI channel; controllers on other channels
  // are queued but not remembered here. RealtimeEngine::live_controllers reads the four values
  // back.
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

// Releases pedals before notes, because a note-off under a held sustain pedal would leave the note
// ringing. It writes to the block directly instead of through append_midi, so it has to clear the
// tracking bits itself.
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
      // A full block ends the panic early. The bits of the notes not yet released stay set, so a
      // later panic can still send their note-offs.
      if (s.block_midi_count >= BLOCK_MIDI_CAPACITY) return;
      s.block_midi[s.block_midi_count++] =
          midi::Message{static_cast<std::uint8_t>(0x80 | c), static_cast<std::uint8_t>(n), 0, 0};
      word &= ~bit;
    }
  }
}

// Forgets held notes, pedals and controllers when the instrument changes, since the new one never
// received them. The swap count is compared as well as the pointer, because a new instrument may
// be allocated at the address of an old one.
void check_instrument_change(EngineState& s) {
  vst3::Effect* live = s.instrument.live.load(std::memory_order_acquire);
  // Read after the live pointer, the reverse of the order in which swap_instrument writes them, so
  // a pass that sees the new pointer also sees its count.
  const std::uint64_t swaps = s.instrument_swaps.load(std::memory_order_acquire);
  if (live == s.cached_instrument && swaps == s.cached_swaps) return;
  s.cached_instrument = live;
  s.cached_swaps = swaps;
  std::memset(s.held_notes, 0, sizeof s.held_notes);
  s.sustain_mask = 0;
  for (auto& c : s.live_controllers) c = -1;
}

namespace {

// Adds the bus to out, delayed by the given number of frames, through a circular stereo buffer.
// With delay 0 the read position equals the write position, so the frame just stored comes
// straight out. The delay must stay below DELAY_FRAMES, or the read would wrap onto the frame
// being written; callers clamp it.
void pass_delay(DelayLine& line, const float* bus, float* out, std::uint32_t frames, std::int32_t delay) {
  // A changed delay would expose old audio behind the write position, so the frames about to be
  // read are silenced first. With write at 5 and a delay of 3, frames 4, 3 and 2 are cleared.
  // Callers store -1 in line.delay to force this.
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
    // DELAY_FRAMES is added before the subtraction so that the unsigned index cannot drop below
    // zero.
    const std::uint32_t from = (line.write + DELAY_FRAMES - static_cast<std::uint32_t>(delay)) % DELAY_FRAMES;
    out[2 * i] += line.buffer[2 * from];
    out[2 * i + 1] += line.buffer[2 * from + 1];
    line.write = (line.write + 1) % DELAY_FRAMES;
  }
}

// Runs one pass of at most MAX_PASS_FRAMES over an interleaved stereo buffer. The result is true
// when the instrument processed successfully, even if silently, or when a voice sounded.
bool render_pass(EngineState& s, float* buffer, std::uint32_t frames, RealtimeEngine::BlockMode mode) {
  using Mode = RealtimeEngine::BlockMode;
  check_instrument_change(s);
  // InstrumentOnly leaves the command queue untouched and plays the MIDI already in the block. The
  // other modes start with an empty block and fill it from the queue.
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
      // Clears the queue entry's sample so that a consumed entry no longer refers to it.
      c.sample = nullptr;
      head = (head + 1) % COMMAND_CAPACITY;
    }
    // Published once, after the loop, with release order: the entries are offered for reuse only
    // when this pass has finished with them.
    s.command_head.store(head, std::memory_order_release);
  }

  // The slots are copied once, so a swap on another thread cannot change the routing halfway
  // through the pass. listed collects the distinct groups of loaded slots in slot order: groups 3,
  // -1, 3, 5 give 3, 5. A bypassed slot still lists its group.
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
    else s.process_errors.fetch_add(1);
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
    // A voice whose group has no loaded effect stays on the main buffer.
    float* target = buffer;
    for (int k = 0; k < listed_count; ++k)
      if (listed[k] == v.group) target = s.group_buses[k].data();
    // A zero-frame pass renders no audio but still ends voices whose sample has fewer than two
    // frames, and reports the others as sounding.
    if (frames == 0) {
      if (frame_count(v.sample) < 2) end_voice(v);
      else voice_sounded = true;
      continue;
    }
    // render_voice stands on the left of the || so that it runs for this voice even when an
    // earlier one has already sounded.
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
  // Decides whether a slot takes part in this pass. A limit of 0 means no limit; with a limit of
  // 128, an effect reporting 128 frames runs and one reporting 129 is left out. skipped_locked
  // applies the same latency test for the command threads.
  auto runs = [&](int i) {
    if (!effects[i] || slot_bypass[i]) return false;
    const std::int32_t latency = std::max(0, effects[i]->latency_frames());
    return !(limit > 0 && static_cast<std::int64_t>(limit) < latency);
  };
  auto run_slot = [&](int i, float* bus, std::int32_t* sum) {
    const std::int32_t latency = std::max(0, effects[i]->latency_frames());
    // A zero-frame block has nothing for an effect to process: no call, and
    // no error.
    if (frames == 0 || effects[i]->process_stereo_rt(bus, bus, static_cast<int>(frames))) {
      // Latency is added only when the effect did its work, so a failed call does not shift the
      // group's alignment.
      if (sum) *sum += latency;
    } else {
      s.process_errors.fetch_add(1);
    }
  };
  if (listed_count == 0) {
    // Without groups nothing passes through the delay lines, so they are marked stale and start
    // from silence when grouping returns.
    s.dry_delay.delay = -1;
    for (auto& line : s.group_delays) line.delay = -1;
    if (effects_run)
      for (int i = 0; i < SLOT_COUNT; ++i)
        if (runs(i)) run_slot(i, buffer, nullptr);
  } else {
    // Groups run in parallel and are aligned to the slowest. If one group sums to 256 frames and
    // another to 64, the dry signal is delayed by 256, the first group by 0 and the second by 192.
    std::int32_t sums[SLOT_COUNT] = {};
    std::int32_t largest = 0;
    for (int k = 0; k < listed_count; ++k) {
      if (effects_run)
        for (int i = 0; i < SLOT_COUNT; ++i)
          if (groups[i] == listed[k] && effects[i] && runs(i)) run_slot(i, s.group_buses[k].data(), &sums[k]);
      largest = std::max(largest, sums[k]);
    }
    // pass_delay adds to its output, so the dry signal moves to its own bus and the buffer is
    // zeroed before the mix.
    std::copy_n(buffer, samples, s.dry_bus.data());
    std::fill_n(buffer, samples, 0.0f);
    pass_delay(s.dry_delay, s.dry_bus.data(), buffer, frames, std::min<std::int32_t>(largest, DELAY_FRAMES - 1));
    for (int k = 0; k < listed_count; ++k) {
      DelayLine& line = s.group_delays[k];
      // Delay lines belong to a position in listed, not to a group. When another group takes the
      // position, the old group's history must not leak into it.
      if (line.group != listed[k]) {
        line.group = listed[k];
        line.delay = -1;
      }
      pass_delay(line, s.group_buses[k].data(), buffer, frames,
                 std::min<std::int32_t>(largest - sums[k], DELAY_FRAMES - 1));
    }
    for (int k = listed_count; k < SLOT_COUNT; ++k) s.group_delays[k].delay = -1;
    // Ungrouped effects process the finished mix. Their latency hits all buses equally and needs
    // no compensation.
    if (effects_run)
      for (int i = 0; i < SLOT_COUNT; ++i)
        if (groups[i] < 0 && runs(i)) run_slot(i, buffer, nullptr);
  }

  // Pump ends here, so output gain, soft clip, meters and capture do not apply to it.
  if (mode == Mode::Pump) return result;

  const float out_gain = s.output_gain.load(std::memory_order_relaxed);
  if (out_gain != 1.0f)
    for (std::size_t i = 0; i < samples; ++i) buffer[i] *= out_gain;
  std::uint32_t saturated = 0;
  std::uint64_t clipped = 0;
  float pre = 0.0f, post = 0.0f;
  // The pre peak is taken after the output gain but before the clip, the post peak after it. Both
  // counters count samples, so one stereo frame can add two.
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
  // Captures the clipped output, and only when the whole pass fits; otherwise the pass is dropped
  // from the capture instead of being split.
  if (s.capture_enabled.load(std::memory_order_relaxed) && s.capture_ring.free_space() >= frames)
    s.capture_ring.push(buffer, frames);
  s.clipped_samples.fetch_add(clipped);
  store_float_max(s.peak, post);
  return result;
}

}  // namespace

// Splits a long block into passes. A zero-frame call still makes one pass, which lets Live and
// Pump drain the commands. In InstrumentOnly the first pass consumes the block MIDI, so later
// passes of the same call have none.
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

namespace {

// Renders one stereo block of `frames` from the input ring into `block`.
void render_from_ring(EngineState& s, float* block, std::uint32_t frames) {
  const std::uint32_t available = s.input_ring.available();
  const std::uint32_t got = s.input_ring.pop(block, std::min(frames, available));
  // Silences what the ring could not supply: with 200 of 512 frames available, the last 312 become
  // zero before voices and instrument are rendered.
  std::fill(block + 2 * static_cast<std::size_t>(got), block + 2 * static_cast<std::size_t>(frames), 0.0f);
  const bool sounded = render(s, block, frames, RealtimeEngine::BlockMode::Live);
  // An empty ring means there is no input and is not counted. Only a partly filled block during
  // which nothing else sounded is an underrun.
  if (available > 0 && available < frames && !sounded) s.underruns.fetch_add(1);
}

}  // namespace

void output_proc(DeviceBufferList& list, void* user) {
  EngineState& s = *static_cast<EngineState*>(user);
  // The flag stays raised until the last statement of the callback, after the effects and the
  // device memory are finished with.
  s.in_callback.exchange(true);
  const std::uint64_t t0 = raw_now_ns();
  s.io_buffers.store(list.count, std::memory_order_relaxed);
  s.first_channels.store(list.count > 0 ? list.buffers[0].channels : 0, std::memory_order_relaxed);
  s.second_channels.store(list.count > 1 ? list.buffers[1].channels : 0, std::memory_order_relaxed);
  const DeviceBuffer* b = list.buffers;
  // Two mono buffers: the interleaved block is rendered once and split into left and right. A
  // block longer than s.frames, or a second buffer shorter than the first, is answered with
  // silence and an error count.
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
    // Samples are 4-byte floats, so 12288 bytes with 6 channels make 512 frames. Channels past the
    // second are filled with silence below.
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
    // Other layouts are handled buffer by buffer. Stereo buffers are rendered in place, at 8 bytes
    // per frame; a buffer with any other channel count, such as a single mono one, is silenced and
    // counted as an error.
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
    // The time the block lasts, in whole microseconds: 512 frames at 48000 Hz give 10666, so a
    // callback taking 10667 counts as late.
    const auto budget = static_cast<std::uint32_t>(static_cast<double>(block_frames) * 1000000.0 / s.rate);
    if (budget != 0 && budget < duration) s.late_callbacks.fetch_add(1);
  }
  // The gap runs from the end of the previous callback to the start of this one. Zero means there
  // was no previous callback, and the t0 > last test keeps the unsigned difference from wrapping.
  const std::uint64_t last = s.last_callback_end.load(std::memory_order_relaxed);
  if (last != 0) {
    const auto gap =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(t0 > last ? (t0 - last) / 1000 : 0, 0xFFFFFFFFu));
    if (gap > s.max_gap_us.load(std::memory_order_relaxed)) s.max_gap_us.store(gap);
  }
  s.last_callback_end.store(t1, std::memory_order_relaxed);
  s.in_callback.exchange(false);
}

bool RealtimeEngine::render_block(float* buffer, std::uint32_t frames, BlockMode mode) {
  // A null buffer is accepted with zero frames, which lets a caller drain the commands without any
  // audio.
  if (!state_ || (!buffer && frames > 0)) return false;
  return render(*state_, buffer, frames, mode);
}

bool RealtimeEngine::render_test_block(float* buffer, std::uint32_t frames) {
  if (!state_ || !buffer) return false;
  // render mixes into what the buffer already holds, so it is zeroed first to give a block without
  // input.
  std::fill_n(buffer, static_cast<std::size_t>(frames) * 2, 0.0f);
  return render(*state_, buffer, frames, BlockMode::Live);
}

}  // namespace qm::rt
