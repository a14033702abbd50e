// The sample voices: how a queued voice starts, releases and stops, how one
// sounds, and the command ring through which the command threads queue them.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/realtime_engine_internal.hpp"

namespace qm::rt {

namespace {

// Gives back one use of the sample, the counterpart of the count that queue_voice adds. Null is
// accepted, and nothing is freed here; only the counter changes.
void release_sample(const SampleData* sample) {
  if (sample) const_cast<SampleData*>(sample)->users.fetch_sub(1);
}

}  // namespace

// Clearing the pointer along with the count means an idle voice holds no sample, so start_voice
// can tell from the pointer alone whether a slot still owes a release.
void end_voice(Voice& v) {
  release_sample(v.sample);
  v.sample = nullptr;
  v.active = false;
}

// Samples are interleaved stereo, two floats to a frame, so 9 floats give 4 frames and the odd one
// is ignored. The cap keeps the count within 32 bits.
std::uint32_t frame_count(const SampleData* sample) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(sample->samples.size() / 2, 0xFFFFFFFFu));
}

namespace {

// std::clamp passes NaN through, and a NaN cast to an integer is undefined, so settings go through
// this before they are clamped.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

// Takes over the use count that came with the sample: each path either stores the sample in a
// voice or releases it exactly once.
void start_voice(EngineState& s, const SampleData* sample, const VoiceSettings& v) {
  // At least one whole frame is needed here, or f - 1 below would wrap around.
  if (!sample || sample->samples.size() < 2) {
    release_sample(sample);
    return;
  }
  // Slots are picked in three passes: the first idle one, else the releasing voice with the fewest
  // frames left, else the voice with the lowest serial, which is the oldest.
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
  // From 55 sounding voices on, each new start also sends the oldest held voice into a 256-frame
  // fade, about 5 ms at 48000 Hz. The chosen slot is exempt because it is overwritten right away.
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
  // A stolen voice still holds its sample, so that use is given back before the pointer is
  // replaced.
  if (voice.sample) release_sample(voice.sample);
  voice.active = false;
  voice.sample = sample;
  const std::uint32_t f = frame_count(sample);
  // Start is held to the last frame, and an end of 0 or past the sample means the whole sample.
  // With 1000 frames, start 500 and end 400 leave an empty range, and the slot stays idle.
  voice.start = std::min(v.start_frame, f - 1);
  voice.end = v.end_frame >= 1 && v.end_frame <= f ? v.end_frame : f;
  if (voice.end <= voice.start) {
    release_sample(sample);
    voice.sample = nullptr;
    return;
  }
  voice.loop_start = v.loop_start;
  voice.loop_end = v.loop_end;
  // A loop must lie within the played range and span at least two frames. Otherwise both ends
  // become 0, which the other functions read as no loop.
  if (!(voice.start <= v.loop_start && v.loop_end <= voice.end && v.loop_end > v.loop_start + 1)) {
    voice.loop_start = 0;
    voice.loop_end = 0;
  }
  voice.position = voice.start;
  const double tune = std::clamp(static_cast<double>(finite_or_zero(v.tune_semitones)), -96.0, 96.0);
  const double r = std::isfinite(sample->rate_factor) && sample->rate_factor > 0.0 ? sample->rate_factor : 1.0;
  // Source frames advanced per output frame: note 72 on root key 60 with no tuning and a rate
  // factor of 1 gives 2^(12/12) = 2, an octave up.
  voice.step = r * std::pow(2.0, (static_cast<double>(v.note - v.root_key) + tune) / 12.0);
  // A negative or non-finite gain means the velocity decides: velocity 64 gives 64/127, about 0.5.
  if (std::isfinite(v.gain) && v.gain >= 0.0f) voice.gain = std::min(v.gain, 16.0f);
  else voice.gain = std::clamp(static_cast<float>(v.velocity) / 127.0f, 0.0f, 1.0f);
  // The four values form a matrix: pan[0] and pan[1] feed left and right input to the left output,
  // pan[2] and pan[3] to the right output. Centre passes both channels unchanged; p = 1 silences
  // the left output and adds the left input to the right one.
  const float p = std::clamp(finite_or_zero(v.pan), -1.0f, 1.0f);
  if (p > 0.0f) {
    const float theta = p * static_cast<float>(M_PI) / 2.0f;
    voice.pan[0] = std::cos(theta);
    voice.pan[1] = 0.0f;
    voice.pan[2] = std::sin(theta);
    voice.pan[3] = 1.0f;
  } else {
    const float theta = (p + 1.0f) * static_cast<float>(M_PI) / 2.0f;
    voice.pan[0] = 1.0f;
    voice.pan[1] = std::cos(theta);
    voice.pan[2] = 0.0f;
    voice.pan[3] = std::sin(theta);
  }
  const double a = std::clamp(static_cast<double>(finite_or_zero(v.attack_seconds)), 0.0, 30.0);
  // With at least 128 frames of attack, and attack_left starting equal to attack_length, the first
  // frame has level 0 and the voice fades in without a click.
  voice.attack_length = std::max<std::uint32_t>(128, static_cast<std::uint32_t>(a * s.rate));
  voice.attack_left = voice.attack_length;
  bool decay;
  // A non-finite sustain holds full level with no decay, a negative one decays to silence, and a
  // level of 1 or more needs no decay.
  if (!std::isfinite(v.sustain_level)) {
    voice.sustain = 1.0f;
    decay = false;
  } else if (v.sustain_level < 0.0f) {
    voice.sustain = 0.0f;
    decay = true;
  } else {
    voice.sustain = std::min(1.0f, v.sustain_level);
    decay = voice.sustain < 1.0f;
  }
  if (decay) {
    const double d = std::clamp(static_cast<double>(finite_or_zero(v.decay_seconds)), 0.0, 30.0);
    voice.decay_length = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::max(0.005, d) * s.rate));
  } else {
    voice.decay_length = 0;
  }
  voice.decay_left = voice.decay_length;
  voice.note = v.note;
  voice.one_shot = v.one_shot;
  const double x = std::isfinite(v.release_seconds) ? std::clamp(static_cast<double>(v.release_seconds), 0.005, 30.0)
                                                    : 0.005;
  voice.release_length = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(x * s.rate));
  voice.release_left = 0;
  voice.releasing = false;
  const bool looped = voice.loop_start < voice.loop_end;
  // A voice can arrive already released, and then its release runs from the first frame. Unlooped
  // one-shots ignore this, as they do in note_off, and play to their end.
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
    // An unlooped one-shot ends by itself; a looped one would never end without this release.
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
    // The new fade must begin at the level the old one had reached. With f = 480 and level 0.5 the
    // length becomes 960 and 480 are left, so the gain goes on from 0.5 and reaches zero in 480
    // frames.
    const double level =
        v.releasing ? static_cast<double>(v.release_left) / std::max<std::uint32_t>(1, v.release_length) : 1.0;
    v.releasing = true;
    v.release_left = f;
    v.release_length = std::max<std::uint32_t>(f, static_cast<std::uint32_t>(f / std::max(0.0001, level)));
  }
}

// Renders one voice; answers whether it rendered with a usable sample.
bool render_voice(Voice& v, float* target, std::uint32_t frames, double bend) {
  // Adds into target rather than overwriting it, so voices can be mixed in turn. Reading between
  // two frames needs at least two of them.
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
    // The loop holds only until release; a releasing voice runs on past loop_end towards the end
    // of its range.
    if (looped && !v.releasing) {
      if (v.position >= v.loop_end) {
        // Subtracting the span keeps the fraction: in a loop from 100 to 200, position 200.5
        // becomes 100.5. The last loop frame, 199, interpolates towards frame 100.
        const double span = v.loop_end - v.loop_start;
        while (v.position >= v.loop_end) v.position -= span;
        w = static_cast<std::uint32_t>(v.position);
      }
      if (w >= f) {
        end_voice(v);
        return true;
      }
      partner = w + 1 < v.loop_end ? w + 1 : v.loop_start;
    } else {
      if (static_cast<std::uint64_t>(w) + 1 >= v.end || w >= f) {
        end_voice(v);
        return true;
      }
      const std::uint32_t e = std::min(v.end, f);
      // Fades the last 64 frames so that the end does not click: 32 frames before the end the edge
      // gain is 32/64 = 0.5.
      edge = static_cast<std::uint64_t>(w) + 64 < e ? 1.0f : static_cast<float>(e > w ? e - w : 0) / 64.0f;
      partner = w + 1;
    }
    if (partner >= f) {
      end_voice(v);
      return true;
    }
    const float release_gain = v.releasing ? static_cast<float>(v.release_left) /
                                                 static_cast<float>(std::max<std::uint32_t>(1, v.release_length))
                                           : 1.0f;
    float env;
    if (v.attack_left > 0) {
      env = 1.0f - static_cast<float>(v.attack_left) / static_cast<float>(std::max<std::uint32_t>(1, v.attack_length));
      --v.attack_left;
    } else {
      // Decay slides from full level to sustain: with sustain 0.25 and half the decay left, the
      // level is 0.25 + 0.5 * 0.75 = 0.625.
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
      if (v.release_left == 0) {
        end_voice(v);
        return true;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- command ring

namespace {

// The mutex puts the queueing threads in line. Equal head and tail mean empty, so one entry stays
// unused: with a capacity of 4, tail 3 and head 0 count as full, and the command is refused, not
// waited for.
bool push_command(EngineState& s, const EngineCommand& command) {
  std::lock_guard lock(s.command_mutex);
  const std::uint32_t tail = s.command_tail.load(std::memory_order_relaxed);
  const std::uint32_t next = (tail + 1) % COMMAND_CAPACITY;
  if (s.command_head.load(std::memory_order_acquire) == next) return false;
  s.commands[tail] = command;
  // The release store comes after the entry is written, so whoever acquires the new tail also sees
  // the whole command.
  s.command_tail.store(next, std::memory_order_release);
  return true;
}

}  // namespace

bool RealtimeEngine::queue_voice(const SampleData* sample, const VoiceSettings& settings) {
  if (!state_ || !sample) return false;
  // The unsigned casts turn negative values into huge ones, so one comparison checks both ends.
  // Velocity 0 wraps around and is refused; 1 to 127 pass.
  if (static_cast<std::uint32_t>(settings.note) > 127 || static_cast<std::uint32_t>(settings.root_key) > 127 ||
      static_cast<std::uint32_t>(settings.velocity) - 1u > 126u)
    return false;
  auto* counted = const_cast<SampleData*>(sample);
  // Counted before the push, so the sample already reads as in use while the command waits in the
  // ring; a full ring takes the count back. True means queued, not yet sounding.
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
  // Token 0 is refused, and the 0 to 10 second range matches the limits in stop_voice.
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

}  // namespace qm::rt
