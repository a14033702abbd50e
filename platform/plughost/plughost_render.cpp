/*
 * Plays MIDI through an instrument and audio through an effect, block by block. Each path checks
 * its arguments, calls prepare, queues events or fills the input scratch rows, calls run_block and
 * copies the output to the caller's rows. Whole renders go through render_rows, live blocks
 * through render_block and effects through process_into. They share the prepared setup, the event
 * and change queues and the notes in held_, so what one call leaves sounding can carry into the
 * next unless a reset comes between.
 */
#include <algorithm>
#include <cmath>

#include "platform/plughost/plughost_internal.hpp"
#include "platform/vst3/fresh_start.hpp"

namespace qm::plughost {

// ---------------------------------------------------------------------------
// Rendering from MIDI and processing audio

namespace {

// A MIDI message placed on a frame of the render.
struct TimedMessage {
  // Points into the caller's message list, which must outlive the render.
  std::int64_t frame;
  const MidiMessage* message;
};

}  // namespace

// Queues one note event for the next run_block; `offset` counts frames from the start of that
// block. A note-on with velocity 0 is treated as a note-off, as MIDI has it.
void PluginImpl::send_note(int channel, int note, int velocity, bool on, int32 offset) {
  Event e{};
  e.busIndex = 0;
  e.sampleOffset = offset;
  e.flags = Event::kIsLive;
  if (on && velocity > 0) {
    e.type = Event::kNoteOnEvent;
    e.noteOn.channel = static_cast<int16>(channel);
    e.noteOn.pitch = static_cast<int16>(note);
    e.noteOn.velocity = static_cast<float>(velocity) / 127.0f;
    // The id is kept in held_ so that the note-off can name the very note it ends.
    e.noteOn.noteId = held_.start(channel, note);
    events_.addEvent(e);
    return;
  }
  e.type = Event::kNoteOffEvent;
  e.noteOff.channel = static_cast<int16>(channel);
  e.noteOff.pitch = static_cast<int16>(note);
  e.noteOff.velocity = static_cast<float>(velocity) / 127.0f;
  // A note-off is queued only for an id that held_ hands back, so the message is matched to notes
  // this host started.
  held_.end(channel, note, [&](int32 id) {
    e.noteOff.noteId = id;
    events_.addEvent(e);
  });
}

// A controller the plug-in maps becomes a parameter change, even when it is 120 or 123; only an
// unmapped one reaches the note-ending code below.
void PluginImpl::send_controller(const MidiMessage& m, int32 offset) {
  // Channel 1, controller 7 is entry 135. The size test also covers a table that was left empty.
  const auto at = static_cast<std::size_t>(m.channel * 128 + m.control);
  if (at < controller_params_.size() && controller_params_[at] >= 0) {
    param_changes_.add_change(static_cast<ParamID>(controller_params_[at]), offset, m.value / 127.0);
    return;
  }
  // VST3 has no channel-mode messages: end the notes this host started.
  if (m.control == 120 || m.control == 123) {
    // 120 is all sound off and 123 all notes off. Both are played as ordinary note-offs, so
    // releases may still ring.
    for (int note = 0; note < 128; ++note)
      if (held_.held(m.channel, note)) send_note(m.channel, note, 0, false, offset);
  }
}

void PluginImpl::send_program(const MidiMessage& m, int32 offset) {
  if (!program_param_) return;
  // The program number is scaled by the step count: program 32 of 127 steps gives about 0.252. A
  // number past the last step stays at 1.0, and a parameter without steps gets 0.
  const double raw = program_steps_ > 0 ? std::min(1.0, static_cast<double>(m.program) / program_steps_) : 0.0;
  param_changes_.add_change(*program_param_, offset, raw);
}

// Runs before prepare and before anything is queued, so a refused render leaves the plug-in as it
// was.
std::int64_t PluginImpl::check_render(const std::vector<MidiMessage>& messages, const RenderOptions& o) const {
  if (!std::isfinite(o.duration) || o.duration < 0.0)
    throw ValueError("duration must be a finite number of seconds, 0 or more");
  if (!std::isfinite(o.sample_rate) || o.sample_rate <= 0.0) throw ValueError("sample_rate must be a positive number");
  if (o.buffer_size < 1) throw ValueError("buffer_size must be at least 1");
  const int channels = o.num_channels.value_or(2);
  if (channels < 1) throw ValueError("num_channels must be at least 1");
  // Duration and rate have passed already, so an empty result here can only mean too many frames.
  const std::optional<std::size_t> frames = render_frames(o);
  if (!frames) throw ValueError("duration is too long to render");
  for (const auto& m : messages) validate(m);
  if (!instrument) throw PluginError(class_name + " is an effect: it processes audio, it does not render MIDI");
  return static_cast<std::int64_t>(*frames);
}

AudioBuffer<float> PluginImpl::render(const std::vector<MidiMessage>& messages, const RenderOptions& o) {
  const std::int64_t frames = check_render(messages, o);
  const int channels = o.num_channels.value_or(2);
  AudioBuffer<float> out(static_cast<std::size_t>(channels), static_cast<std::size_t>(frames));
  std::vector<float*> rows;
  for (int c = 0; c < channels; ++c) rows.push_back(out.channel(static_cast<std::size_t>(c)).data());
  render_rows(messages, o, rows.data(), channels, frames);
  return out;
}

// Renders into the caller's memory. The shape must match exactly what the options ask for, as
// render_rows writes every frame of every row without a further check.
void PluginImpl::render_into(const std::vector<MidiMessage>& messages, const RenderOptions& o, float* const* rows,
                             int channels, std::size_t frames) {
  const std::int64_t expected = check_render(messages, o);
  if (channels != o.num_channels.value_or(2) || static_cast<std::int64_t>(frames) != expected)
    throw ValueError("the render makes " + std::to_string(o.num_channels.value_or(2)) + " rows of " +
                     std::to_string(expected) + " frames, got " + std::to_string(channels) + " rows of " +
                     std::to_string(frames));
  render_rows(messages, o, rows, channels, expected);
}

void PluginImpl::render_rows(const std::vector<MidiMessage>& messages, const RenderOptions& o, float* const* rows,
                             int channels, std::int64_t frames) {
  std::vector<TimedMessage> timed;
  timed.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.type == MidiMessage::Type::Clock) continue;
    // A message takes the frame its time falls in: 0.5 s at 44100 is frame 22050. One at or past
    // the end moves to the last frame rather than being dropped, so a late note-off still reaches
    // the plug-in.
    auto f = static_cast<std::int64_t>(std::floor(m.time * o.sample_rate));
    f = frames > 0 ? std::min(f, frames - 1) : 0;
    timed.push_back({f, &m});
  }
  // Stable, so messages on one frame keep the caller's order; a note-off followed by a note-on of
  // the same pitch must not swap.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const TimedMessage& a, const TimedMessage& b) { return a.frame < b.frame; });

  prepare(o.sample_rate, o.buffer_size, o.offline ? kOffline : kRealtime);
  // The restart comes after the setup and before the first message is queued, so no message of
  // this render is caught in it.
  if (o.reset) restart_processing();

  std::size_t next = 0;
  // Queues the messages before frame `end`, with offsets counted from `start`. `next` only moves
  // forward, so each message is sent once.
  auto queue_until = [&](std::int64_t end, std::int64_t start) {
    while (next < timed.size() && timed[next].frame < end) {
      const auto& m = *timed[next].message;
      const auto offset = static_cast<int32>(timed[next].frame - start);
      switch (m.type) {
        case MidiMessage::Type::NoteOn: send_note(m.channel, m.note, m.velocity, true, offset); break;
        case MidiMessage::Type::NoteOff: send_note(m.channel, m.note, m.velocity, false, offset); break;
        case MidiMessage::Type::ControlChange: send_controller(m, offset); break;
        case MidiMessage::Type::ProgramChange: send_program(m, offset); break;
        case MidiMessage::Type::Clock: break;
      }
      ++next;
    }
  };
  if (frames == 0) {
    // A render of no frames is still a performance of its messages, and no
    // audio of it follows for them to wait for: they go over in an empty call.
    queue_until(1, 0);
    run_block(0);
    return;
  }
  const auto& bus0 = buses_.output_storage.at(0).channels;
  const auto play = [&](std::int64_t start, int32 n) {
    run_block(n);
    const float* left = bus0.size() > 0 ? bus0[0].data() : nullptr;
    // A mono output serves as both sides; with no output channels both are null and the rows are
    // filled with silence.
    const float* right = bus0.size() > 1 ? bus0[1].data() : left;
    for (int c = 0; c < channels; ++c) {
      float* dst = rows[c] + start;
      // Only the first two rows carry sound; further ones are silent.
      if (!left || (channels > 1 && c >= 2)) {
        std::fill_n(dst, n, 0.0f);
      } else if (channels == 1) {
        // One row gets the average of both sides, which for a mono output is the signal itself.
        for (int32 i = 0; i < n; ++i) dst[i] = 0.5f * (left[i] + right[i]);
      } else {
        std::copy_n(c == 0 ? left : right, n, dst);
      }
    }
  };
  // Each message opens a call of its own, on its frame, at offset 0: some
  // plug-ins step through a call in chunks of their own and miss an event
  // that falls on a chunk's edge inside it (mda's pianos drop a note-off at
  // any nonzero multiple of 16 frames), and a missed note-off leaves a note
  // sounding. Every event still lands on its frame.
  for (std::int64_t start = 0; start < frames;) {
    // Everything on this frame is queued, so the next message lies beyond `start` and each block
    // below has at least one frame.
    queue_until(start + 1, start);
    std::int64_t end = std::min<std::int64_t>(start + o.buffer_size, frames);
    // A block is cut short at the next message. With 1000 frames, blocks of 512 and a message on
    // frame 300, the calls cover 0 to 300, 300 to 812 and 812 to 1000.
    if (next < timed.size()) end = std::min(end, timed[next].frame);
    play(start, static_cast<int32>(end - start));
    start = end;
  }
}

// Plays one live block. Message times are checked but not used: all messages land on frame 0, in
// the order given. There is no reset, so notes carry on from block to block.
void PluginImpl::render_block(const MidiMessage* messages, std::size_t count, float* const* out, int channels,
                              int frames, double sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate <= 0.0) throw ValueError("sample_rate must be a positive number");
  if (frames < 0) throw ValueError("frames must be 0 or more");
  if (channels < 1) throw ValueError("num_channels must be at least 1");
  // The whole list is checked before the first message is queued, so a bad one cannot leave half a
  // block waiting.
  for (std::size_t i = 0; i < count; ++i) validate(messages[i]);
  if (!instrument) throw PluginError(class_name + " is an effect: it processes audio, it does not render MIDI");
  // A block of no frames is set up as one frame, so the setup never gets a maximum of 0.
  prepare(sample_rate, std::max(frames, 1), kRealtime, false);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& m = messages[i];
    switch (m.type) {
      case MidiMessage::Type::NoteOn: send_note(m.channel, m.note, m.velocity, true, 0); break;
      case MidiMessage::Type::NoteOff: send_note(m.channel, m.note, m.velocity, false, 0); break;
      case MidiMessage::Type::ControlChange: send_controller(m, 0); break;
      case MidiMessage::Type::ProgramChange: send_program(m, 0); break;
      case MidiMessage::Type::Clock: break;
    }
  }
  // An empty live block leaves its messages and changes to the next one
  // with audio.
  if (frames == 0) return;
  run_block(frames);
  const auto& bus0 = buses_.output_storage.at(0).channels;
  const float* left = bus0.size() > 0 ? bus0[0].data() : nullptr;
  const float* right = bus0.size() > 1 ? bus0[1].data() : left;
  const auto n = static_cast<std::size_t>(frames);
  for (int c = 0; c < channels; ++c) {
    float* dst = out[c];
    if (!left || (channels > 1 && c >= 2)) {
      std::fill_n(dst, n, 0.0f);
    } else if (channels == 1) {
      for (std::size_t i = 0; i < n; ++i) dst[i] = 0.5f * (left[i] + right[i]);
    } else {
      std::copy_n(c == 0 ? left : right, n, dst);
    }
  }
}

namespace {

void check_process_arguments(double sample_rate, int buffer_size, std::size_t channels) {
  if (!std::isfinite(sample_rate) || sample_rate <= 0.0) throw ValueError("sample_rate must be a positive number");
  if (buffer_size < 1) throw ValueError("buffer_size must be at least 1");
  if (channels < 1 || channels > 2)
    throw ValueError("process takes 1 or 2 channels of audio, got " + std::to_string(channels));
}

}  // namespace

// Answering takes a real setup at this rate and block size, because the width is read from the
// prepared buses. The current process mode is kept.
int PluginImpl::output_channels(double sample_rate, int buffer_size) {
  check_process_arguments(sample_rate, buffer_size, 1);
  if (instrument) throw PluginError(class_name + " is an instrument: render it from MIDI messages");
  prepare(sample_rate, buffer_size, mode_);
  return out_width_;
}

// Brings the plug-in to a clean start at this rate. An instrument only needs a reset. An effect is
// set up with the priming block size, then restarted and run on silence by the shared routine
// through the two callbacks.
void PluginImpl::start_fresh(double sample_rate) {
  if (instrument) {
    reset();
    return;
  }
  (void)output_channels(sample_rate, vst3::PRIME_BLOCK);
  vst3::start_fresh(
      sample_rate,
      [this] {
        // Counted as played, so that an effect is made again even when the
        // one it has has never rendered: its memory may be what the heap held.
        processed_ = true;
        restart_processing();  // throws when the plug-in does not come back
        return true;
      },
      [this](int frames) {
        // The plug-in may write into its input: silence again every block.
        for (auto& row : {&scratch_[0], &scratch_[1]}) std::fill(row->begin(), row->end(), 0.0f);
        return run_block(frames);
      });
  // The render that follows plays from the transport's start, as one from a
  // reset does.
  vst3::rewind_transport(context_);
}

AudioBuffer<float> PluginImpl::process(const AudioBuffer<float>& input, double sample_rate, int buffer_size,
                                       bool reset) {
  // Must come before the channel access below, which needs at least one input channel.
  check_process_arguments(sample_rate, buffer_size, input.channels());
  // The output is as wide as the plug-in's bus, not as the input: a mono input can give two
  // channels.
  const int width = output_channels(sample_rate, buffer_size);
  AudioBuffer<float> out(static_cast<std::size_t>(width), input.frames());
  // A mono input is read as both left and right.
  const float* in[2] = {input.channel(0).data(), input.channel(input.channels() > 1 ? 1 : 0).data()};
  float* rows[2] = {out.channel(0).data(), width > 1 ? out.channel(1).data() : nullptr};
  process_into(in, static_cast<int>(input.channels()), rows, width, input.frames(), sample_rate, buffer_size, reset);
  return out;
}

// Each block is copied into the scratch rows before any of its output is written, so `out` may be
// the same rows as `in`.
void PluginImpl::process_into(const float* const* in, int in_channels, float* const* out, int out_channels,
                              std::size_t frames, double sample_rate, int buffer_size, bool reset) {
  // A negative count becomes 0 here, so the error names 0 instead of a huge unsigned number.
  check_process_arguments(sample_rate, buffer_size, static_cast<std::size_t>(std::max(in_channels, 0)));
  // The comparison also prepares the plug-in, which has to happen before the restart and before
  // the scratch rows are filled.
  if (out_channels != output_channels(sample_rate, buffer_size))
    throw ValueError("the plug-in writes " + std::to_string(out_width_) + " channels, got rows for " +
                     std::to_string(out_channels));
  if (reset) restart_processing();
  const float* in_l = in[0];
  const float* in_r = in[in_channels > 1 ? 1 : 0];
  // The last block is shorter when the frames do not divide evenly: 1000 frames in blocks of 512
  // make 512 and 488.
  for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(buffer_size)) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(buffer_size), frames - start);
    for (std::size_t i = 0; i < n; ++i) {
      const float l = in_l[start + i];
      const float r = in_r[start + i];
      // A mono plug-in gets the average of both sides. For a mono input both are the same row, so
      // its level does not change.
      if (in_width_ == 1) {
        scratch_[0][i] = (l + r) * 0.5f;
      } else {
        scratch_[0][i] = l;
        scratch_[1][i] = r;
      }
    }
    run_block(static_cast<int32>(n));
    // Scratch rows 0 and 1 are the input, 2 and 3 the output.
    for (int c = 0; c < out_width_; ++c) std::copy_n(scratch_[2 + c].begin(), n, out[c] + start);
  }
}

// Gives the frame count of a render without throwing; an empty result means arguments no render
// accepts. A part of a frame is dropped: 0.00001 s at 44100 is 0 frames, which is a valid render.
std::optional<std::size_t> render_frames(const RenderOptions& o) {
  if (!std::isfinite(o.duration) || o.duration < 0.0 || !std::isfinite(o.sample_rate) || o.sample_rate <= 0.0)
    return std::nullopt;
  const double frames = std::floor(o.duration * o.sample_rate);
  // Tested on the double, before the cast. At 44100 the limit is about 63 hours.
  if (frames > 1e10) return std::nullopt;
  return static_cast<std::size_t>(frames);
}

}  // namespace qm::plughost
