/*
 * Renders one job of a sampling run into a channel-first take, with an ambience take when the run
 * has a source for it. The instrument is one continuing performance, so render_job first silences
 * what the previous job left, then sets the articulation, then renders the sustain and the release
 * or tail in that order. TakeRows gathers the kept pieces in one buffer, while renders made only
 * to move the instrument on are thrown away. Lead-in and latency are cut between sustain and
 * release, and gain and channel fitting come last.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "sampling/engine/sample_plugin_run.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/unheard_first_note.hpp"

namespace qm::sampling::run_detail {

namespace {

// Frames of `seconds` as a render makes them; none where render would refuse.
std::optional<std::size_t> segment_frames(double seconds, double sr) {
  RenderOptions o;
  o.duration = seconds;
  o.sample_rate = sr;
  return plughost::render_frames(o);
}

// A take's rows, rendered piece after piece where they stay: every row keeps
// room for the pieces still to come, so the take is never joined from its
// pieces afterwards. A target that does not render into rows hands each
// piece back, and it is copied in as the join would have.
class TakeRows {
 public:
  // samples_ holds the rows back to back, each room_ floats long, so frame f of channel c lies at
  // c * room_ + f. channels_ and room_ must stay declared before samples_, whose size is computed
  // from them.
  TakeRows(int channels, std::size_t room)
      : channels_(static_cast<std::size_t>(channels)), room_(room), samples_(channels_ * room_) {}

  // Renders the next piece onto the end of every row, as
  // rendered_audio_to_channel_first(render_plugin_safely(...)) renders it.
  void render(RenderTarget& plugin, const std::vector<MidiMessage>& messages, double duration, double sr,
              int num_channels, const std::string& context, bool log_shape = false) {
    const std::optional<std::size_t> frames = segment_frames(duration, sr);
    std::optional<RenderResult> result;
    // Rendering in place needs a known length and rows that match the requested channels. Once a
    // piece of other channels has come, nothing more is written into the rows.
    if (frames && static_cast<std::size_t>(num_channels) == channels_ && !odd_channels_) {
      // Growing replaces samples_, so the row pointers may be taken only after this.
      make_room(*frames);
      std::vector<float*> rows;
      for (std::size_t c = 0; c < channels_; ++c) rows.push_back(samples_.data() + c * room_ + end_);
      result = render_plugin_safely_into(plugin, messages, duration, sr, num_channels, rows.data(), *frames, context,
                                         log_shape);
      // An empty result means the piece already lies in the rows and only the indices move on.
      // Otherwise the piece came back as a buffer and is appended below.
      if (!result) {
        odd_.reset();
        last_ = end_;
        end_ += *frames;
        ++pieces_;
        return;
      }
    } else {
      result = render_plugin_safely(plugin, messages, duration, sr, num_channels, false);
    }
    append(rendered_audio_to_channel_first(std::move(*result), num_channels, context, log_shape));
  }

  // The peak of the last piece rendered.
  double last_peak() const {
    // A piece that was set aside still answers with its own peak and length, so tail detection
    // goes on as usual.
    if (odd_) return take_peak_amp(*odd_);
    double peak = 0.0;
    for (std::size_t c = 0; c < channels_; ++c)
      peak = std::max(peak, take_peak_amp(std::span<const float>(samples_.data() + c * room_ + last_, end_ - last_)));
    return peak;
  }

  std::size_t last_frames() const { return odd_ ? odd_->frames() : end_ - last_; }
  std::size_t frames() const { return end_ - head_; }
  // Moves only the start index, never past the end; the samples stay in place until finish or a
  // growth closes the gap.
  void drop_head(std::size_t n) { head_ += std::min(n, frames()); }

  // The take, its rows moved together where the room was not all used.
  AudioBuffer<float> finish() && {
    // A channel mismatch surfaces here rather than when the piece arrived, so the remaining pieces
    // are rendered first.
    if (odd_channels_)
      throw ValueError("cannot join audio of " + std::to_string(channels_) + " and " + std::to_string(*odd_channels_) +
                       " channels");
    const std::size_t frames = end_ - head_;
    // With room 10, head 2 and end 8, row 1 moves from offset 12 to offset 6. Going up through the
    // channels is needed: a row's new place ends no later than the next row's old start, so no
    // unread samples are overwritten. A row can overlap its own old place, hence memmove.
    if (head_ != 0 || frames != room_)
      for (std::size_t c = 0; c < channels_; ++c)
        std::memmove(samples_.data() + c * frames, samples_.data() + c * room_ + head_, frames * sizeof(float));
    samples_.resize(channels_ * frames);
    return AudioBuffer<float>::adopt(channels_, frames, std::move(samples_));
  }

 private:
  void append(AudioBuffer<float> piece) {
    // The first piece's channels are the take's; a later piece of other
    // channels fails the take once every piece is rendered.
    if (pieces_ == 0 && piece.channels() != channels_) {
      // Nothing has been stored yet, so the buffer can be laid out anew with the same room per
      // row. If this count differs from the requested one, later pieces also take the copying
      // path.
      channels_ = piece.channels();
      samples_.assign(channels_ * room_, 0.0f);
    }
    ++pieces_;
    odd_.reset();
    // After the first mismatch every later piece is set aside too, even one whose channels fit,
    // because the take can no longer be joined.
    if (piece.channels() != channels_ || odd_channels_) {
      if (!odd_channels_ && piece.channels() != channels_) odd_channels_ = piece.channels();
      odd_ = std::move(piece);
      return;
    }
    // This may close up the dropped head and change end_ and room_, so the offsets below are
    // computed after it.
    make_room(piece.frames());
    for (std::size_t c = 0; c < channels_; ++c)
      std::copy(piece.channel(c).begin(), piece.channel(c).end(),
                samples_.begin() + static_cast<std::ptrdiff_t>(c * room_ + end_));
    last_ = end_;
    end_ += piece.frames();
  }

  // Ensures that `frames` more fit behind end_ in every row. last_ is not adjusted here; the
  // callers set it from the new end_ once the piece is in.
  void make_room(std::size_t frames) {
    if (end_ + frames <= room_) return;
    const std::size_t kept = end_ - head_;
    // At least doubling keeps a long tail from copying the take at every block. With room 100,
    // head 10, end 90 and 40 new frames, 80 are kept, the room becomes 200 and the new piece
    // starts at 80.
    const std::size_t room = std::max(kept + frames, 2 * room_);
    std::vector<float> grown(channels_ * room);
    for (std::size_t c = 0; c < channels_; ++c)
      std::copy_n(samples_.data() + c * room_ + head_, kept, grown.data() + c * room);
    samples_ = std::move(grown);
    room_ = room;
    end_ = kept;
    head_ = 0;
  }

  std::size_t channels_;
  std::size_t room_;
  std::vector<float> samples_;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::size_t last_ = 0;
  // Tells the first piece, which may set the take's channels, from later ones, which may not.
  std::size_t pieces_ = 0;
  // A piece whose channels are not the take's, kept for its peak.
  std::optional<AudioBuffer<float>> odd_;
  // Set once, by the first mismatch, and never cleared; it both blocks further joining and
  // supplies the count for the error in finish.
  std::optional<std::size_t> odd_channels_;
};

// Frames of `seconds` as a render makes them (0 where render would refuse).
std::size_t render_frames_of(double seconds, double sr) { return segment_frames(seconds, sr).value_or(0); }

// Before a run's first take: the take's note once, unheard, offline.
void play_first_note_unheard(Run& run, std::int64_t note, int num_channels) {
  RenderTarget& plugin = *run.plugin;
  if (!plugin.plays_any_note()) return;
  const double sr = run.sr;
  if (run.debug_audio) err_line("[MIDI] Before the first take: note " + std::to_string(note) + " played unheard");
  UnheardNoteSteps steps;
  // The lambdas hold references to locals of this function, so the steps must be used before it
  // returns.
  steps.play = [&](const std::vector<MidiMessage>& messages, double seconds) {
    (void)render_plugin_safely(plugin, messages, seconds, sr, num_channels, false);
  };
  // The same panic and optional reset as between two takes, so the unheard note is cleared away as
  // a real one would be.
  steps.silence = [&] {
    (void)render_plugin_safely(plugin, take_panic_messages(), TAKE_PANIC_SECONDS, sr, num_channels, false);
    if (run.p.preserve_plugin_state) return;
    try {
      reset_instance(plugin);
    } catch (const std::exception&) {
    }
    (void)render_plugin_safely(plugin, {}, 0.05, sr, num_channels, true);
  };
  steps.wait_until_gone = [&](double threshold_db, double max_s) {
    (void)drain_plugin_until_silent(plugin, sr, num_channels, threshold_db, max_s);
  };
  sampling::play_first_note_unheard(note, steps);
}

}  // namespace

// Jobs must be rendered one after another on the same instance, since each starts from the state
// the last one left. render_start is written only just before the sustain, so drains and pre-roll
// don't count as render time, and a failure before that leaves the caller's value.
Take render_job(Run& run, std::size_t index, std::int64_t note, int velocity, const std::string& label_name,
                int num_channels, Clock::time_point& render_start) {
  RenderTarget& plugin = *run.plugin;
  const SamplePluginParams& p = run.p;
  const double sr = run.sr;

  // Notes and tails of the previous take would otherwise sound into the start of this one.
  if (index > 0) {
    if (run.debug_audio) err_line("[MIDI] Before " + label_name + ": CC120 All Sound Off, CC123 All Notes Off");
    (void)render_plugin_safely(plugin, take_panic_messages(), TAKE_PANIC_SECONDS, sr, num_channels, false);
    if (p.preserve_plugin_state) {
      if (run.debug_audio) err_line("[STATE PRESERVE] Skipping plugin.reset() before " + label_name);
    } else {
      // A failed reset does not fail the job; the panic before it and the drain after it still
      // quieten the instrument.
      try {
        reset_instance(plugin);
      } catch (const std::exception&) {
      }
      (void)render_plugin_safely(plugin, {}, 0.05, sr, num_channels, true);
    }
    // Bounded by a maximum, so an instrument that never falls silent delays the job but cannot
    // stall it.
    const double drained =
        drain_plugin_until_silent(plugin, sr, num_channels, DRAIN_THRESHOLD_DB, INTER_TAKE_DRAIN_MAX_SECONDS);
    if (drained >= 1.0)
      err_line(
          fmt::format("[INTER-NOTE DRAIN] note {}: {:.2f}s to silence \u2014 plugin has long tail", note, drained));
  } else {
    if (run.debug_audio) err_line("[MIDI] Before " + label_name + ": no reset; draining warmup only");
    (void)drain_plugin_until_silent(plugin, sr, num_channels, -65.0, 0.5);
    // Comes after the warm-up drain and only for index 0; later jobs follow a note that has
    // already been played.
    play_first_note_unheard(run, note, num_channels);
  }

  // Articulation pre-roll.
  std::vector<MidiMessage> articulation;
  const auto keyswitch = p.midi.keyswitch_note.get();
  if (keyswitch) articulation.push_back(midi(note_record("note_on", run.ch, *keyswitch, run.hold_vel, 0.0)));
  const auto cc = p.midi.articulation_cc.get();
  const auto cc_value = p.midi.articulation_cc_value.get();
  // A controller without a value, or a value without a controller, sends nothing.
  if (cc && cc_value)
    articulation.push_back(midi(
        Json{{"type", "control_change"}, {"channel", run.ch}, {"control", *cc}, {"value", *cc_value}, {"time", 0.0}}));
  const auto program = p.midi.articulation_program.get();
  if (program)
    articulation.push_back(
        midi(Json{{"type", "program_change"}, {"channel", run.ch}, {"program", *program}, {"time", 0.0}}));
  double preroll_time = 0.0;
  if (!articulation.empty()) {
    if (run.debug_audio)
      err_line("[MIDI ART] Sending setup: " + records_text(articulation) + " and waiting pre-roll " +
               float_text(run.pre_roll_s) + "s");
    const auto t0 = Clock::now();
    (void)render_plugin_safely(plugin, articulation, run.pre_roll_s, sr, num_channels, false);
    // The keyswitch is only tapped: it is released before the take begins, unlike the hold notes,
    // which sound through the whole take.
    if (keyswitch)
      (void)render_plugin_safely(plugin, {midi(note_record("note_off", run.ch, *keyswitch, 0, 0.0))}, 0.05, sr,
                                 num_channels, false);
    preroll_time = seconds_since(t0);
  }
  perf_detail(run.perf_log, "keyswitch/cc/preroll ms " + std::to_string(ms_of(preroll_time)) + " note=" + label_name);

  // With hold notes, they start at time 0 and the sampled note follows after the pre-roll. The
  // sustain render is longer by this lead, which is cut off again below; without hold notes there
  // is no lead.
  const double hold_lead_s = run.hold_notes.empty() ? 0.0 : run.pre_roll_s;
  std::vector<MidiMessage> note_list;
  for (int h : run.hold_notes) note_list.push_back(midi(note_record("note_on", run.ch, h, run.hold_vel, 0.0)));
  note_list.push_back(midi(note_record("note_on", 0, note, velocity, hold_lead_s)));
  if (run.debug_audio) {
    Json holds = Json::array();
    for (int h : run.hold_notes) holds.push_back(h);
    err_line("[MIDI] " + label_name + ": NOTE_ON note=" + std::to_string(note) + " velocity=" +
             std::to_string(velocity) + " time=" + float_text(hold_lead_s) + " holds=" + value_text(holds));
  }

  // Room for the sustain and the tail most takes have: the blocks up to the
  // release time and the silent one after them, two at least (within 16). A
  // longer tail makes more room as it goes.
  const double longest_tail = max_tail_time(p.max_tail_seconds, run.release_time);
  // Only a guess at the memory needed: too little costs a growth, too much is closed up in finish,
  // and the audio is the same either way.
  std::size_t tail_room = 0;
  if (p.add_release && !p.auto_tail_detect) {
    tail_room = render_frames_of(run.release_time, sr);
  } else if (p.add_release) {
    // A release of 0.5 s with a longest tail of 1 s gives 2 blocks, or 1 s of room. A release of 2
    // s with a longest tail of 2.5 s gives 4 blocks, or 2 s.
    std::size_t blocks = 1;
    for (double e = TAIL_BLOCK_S; e < longest_tail && (blocks < 2 || e < run.release_time) && blocks < 16;
         e += TAIL_BLOCK_S)
      ++blocks;
    tail_room = blocks * render_frames_of(TAIL_BLOCK_S, sr);
  }

  render_start = Clock::now();
  Take take;
  TakeRows rows(num_channels, render_frames_of(run.sustain_time + hold_lead_s, sr) + tail_room);
  rows.render(plugin, note_list, run.sustain_time + hold_lead_s, sr, num_channels, label_name + " sustain");
  // Asked for before the note-off render, because the source offers the ambience of the note just
  // rendered.
  if (run.ambience) take.ambience = run.ambience->take_ambience();
  if (hold_lead_s > 0.0) {
    // A lead of 0.2 s at 44100 Hz is 8820 frames. The ambience gets the same cut so that it stays
    // aligned with the dry take, and a render no longer than the lead is left whole.
    const auto lead = static_cast<std::size_t>(std::trunc(hold_lead_s * sr));
    if (rows.frames() > lead) rows.drop_head(lead);
    if (take.ambience && take.ambience->frames() > lead) take.ambience = drop_head(*take.ambience, lead);
  }
  // Cut while the rows hold only the sustain; the release is appended afterwards without a gap, so
  // the whole take shifts earlier by the latency. pdc_trimmed stays 0 when nothing was cut.
  if (p.plugin_latency_samples > 0 && static_cast<std::int64_t>(rows.frames()) > p.plugin_latency_samples) {
    const auto latency = static_cast<std::size_t>(p.plugin_latency_samples);
    rows.drop_head(latency);
    take.pdc_trimmed = p.plugin_latency_samples;
    if (take.ambience && take.ambience->frames() > latency) take.ambience = drop_head(*take.ambience, latency);
  }

  const std::vector<MidiMessage> note_off = {midi(note_record("note_off", 0, note, 0, 0.0))};
  if (run.debug_audio)
    err_line("[MIDI] " + label_name + ": NOTE_OFF note=" + std::to_string(note) + " velocity=0 time=0.0");
  // The note must be released even when no release is kept, or it would go on sounding; this audio
  // is discarded.
  if (!p.add_release) {
    (void)render_plugin_safely(plugin, note_off, 0.05, sr, num_channels, false);
  } else if (!p.auto_tail_detect) {
    rows.render(plugin, note_off, run.release_time, sr, num_channels, label_name + " release", run.debug_audio);
  } else {
    // The first block carries the note-off and the following ones no messages. Each is judged
    // after it is rendered, so the block that ends the tail is part of the take, and the longest
    // tail bounds the loop.
    rows.render(plugin, note_off, TAIL_BLOCK_S, sr, num_channels, label_name + " release");
    TailEnd tail(run.release_time, longest_tail, sr);
    while (!tail.ends_after(rows.last_peak(), rows.last_frames()))
      rows.render(plugin, {}, TAIL_BLOCK_S, sr, num_channels, label_name + " tail");
  }
  take.audio = std::move(rows).finish();
  perf_detail(run.perf_log,
              "render audio ms " + std::to_string(ms_of(seconds_since(render_start))) + " note=" + label_name);

  // Hold notes are let go only now, so that their release is not heard in the take.
  if (!run.hold_notes.empty()) {
    std::vector<MidiMessage> offs;
    for (int h : run.hold_notes) offs.push_back(midi(note_record("note_off", run.ch, h, 0, 0.0)));
    (void)render_plugin_safely(plugin, offs, 0.05, sr, num_channels, false);
  }
  if (run.debug_audio) {
    err_line("[RENDER] combined output shape: (" + std::to_string(take.audio.channels()) + ", " +
             std::to_string(take.audio.frames()) + ")");
    err_line("[RENDER] combined detected channels: " + std::to_string(take.audio.channels()));
  }
  // Applied after tail detection, so the gain does not change where a tail ends. 6 dB gives a
  // factor of about 1.995, and the ambience gets the same one to keep its balance with the dry
  // take.
  if (run.input_gain_db != 0.0) {
    const double factor = std::pow(10.0, run.input_gain_db / 20.0);
    scale_take(take.audio, factor);
    if (take.ambience) scale_take(*take.ambience, factor);
  }
  take.audio = fit_take_channels(std::move(take.audio), run.channel_mode);
  if (take.ambience) take.ambience = fit_take_channels(std::move(*take.ambience), run.channel_mode);
  return take;
}

}  // namespace qm::sampling::run_detail
