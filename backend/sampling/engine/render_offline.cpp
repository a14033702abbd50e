/*
 * Renders segments offline from timed MIDI and lays the results out as channel-first float audio.
 * GuardedRender gathers a segment's messages and options once, adding the calling thread's clock
 * messages; the target then gets up to two attempts, and the array it returns is turned into
 * (channels, frames). The clock is per thread and moves with each guarded render, so segments have
 * to be rendered in playing order on the thread that opened the scope. The block size and the
 * profile table are shared by the whole process.
 */
#include "sampling/engine/render_offline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "common/log.hpp"

namespace qm::sampling {

// ---- PluginRenderer -----------------------------------------------------------------

RenderResult PluginRenderer::render(const std::vector<MidiMessage>& messages, const RenderOptions& options) {
  // The result has rank 2 with channels as rows, even for one channel. The shape is read before
  // release() gives the sample storage away.
  AudioBuffer<float> audio = plugin_.render(messages, options);
  RenderedArray out;
  out.shape = {audio.channels(), audio.frames()};
  out.data = audio.release();
  return out;
}

// Failure shows only as an exception from the plug-in; a return means the rows were rendered, so
// the caller needs no second render.
bool PluginRenderer::render_into(const std::vector<MidiMessage>& messages, const RenderOptions& options,
                                 float* const* rows, int channels, std::size_t frames) {
  plugin_.render_into(messages, options, rows, channels, frames);
  return true;
}

std::optional<Json> PluginRenderer::reported_latency_samples() { return Json(plugin_.reported_latency_samples()); }

// The second test casts across to an unrelated base, so a target of another kind can be reset only
// if its class derives from both RenderTarget and ResettableInstance.
void reset_instance(RenderTarget& plugin) {
  if (auto* hosted = dynamic_cast<PluginRenderer*>(&plugin)) {
    hosted->plugin().reset();
  } else if (auto* own = dynamic_cast<ResettableInstance*>(&plugin)) {
    own->reset();
  } else {
    throw RuntimeError("instance has no reset");
  }
}

// ---- Block size ---------------------------------------------------------------------

std::atomic<int> OFFLINE_BLOCK_SAMPLES{DEFAULT_OFFLINE_BLOCK_SAMPLES};

// GuardedRender loads the value once when it is built, so a change made during a render does not
// reach that render or its retry.
void set_offline_block_samples(int frames) {
  if (frames < 1) throw ValueError("offline block size must be at least 1 frame, got " + std::to_string(frames));
  OFFLINE_BLOCK_SAMPLES.store(frames);
}

// ---- MIDI clock -----------------------------------------------------------------------

namespace {

// Renders passed to another thread carry no clock from this one, and a scope has to be destroyed
// on the thread that opened it, since its destructor clears the clock of the thread it runs on.
thread_local std::optional<OfflineClockState> offline_clock;

}  // namespace

double offline_clock_tempo(const Json& tempo) {
  if (tempo.is_boolean() || tempo.is_number() || tempo.is_string()) return lenient_real(tempo, 0.0);
  return 0.0;
}

// Hands out a copy, so changing it does not move the clock.
std::optional<OfflineClockState> offline_clock_state() { return offline_clock; }

OfflineMidiClockScope::OfflineMidiClockScope(const Json& tempo) : OfflineMidiClockScope(offline_clock_tempo(tempo)) {}

OfflineMidiClockScope::OfflineMidiClockScope(double bpm) {
  // With a clock already running, owns_ stays false, so the end of the inner scope leaves the
  // outer clock and its position alone.
  if (!std::isfinite(bpm) || !(bpm > 0.0) || offline_clock.has_value()) return;
  // A tempo out of range is clamped, not refused: 400 runs as 300 and 10 as 30. The accumulator
  // starts at 0, which puts the first message one full period after the start, not at time 0.
  offline_clock =
      OfflineClockState{std::clamp(bpm, OFFLINE_CLOCK_TEMPO_RANGE.first, OFFLINE_CLOCK_TEMPO_RANGE.second), 0.0};
  owns_ = true;
}

OfflineMidiClockScope::~OfflineMidiClockScope() {
  if (owns_) offline_clock.reset();
}

// Works in fractional frames. At 120 beats per minute and 48000 Hz the period is 48000 * 60 / (120
// * 24) = 1000 frames. A 2400-frame segment gets messages at frames 1000 and 2000 and leaves 400
// in the accumulator, so the next segment's first message falls at frame 600.
std::vector<MidiMessage> offline_midi_clock_messages(double duration, double sample_rate) {
  std::vector<MidiMessage> messages;
  if (!offline_clock) return messages;
  OfflineClockState& state = *offline_clock;
  const double sr = sample_rate;
  const double frames = duration * sr;
  const double period = sr * 60.0 / (state.tempo * 24.0);
  double position = period - state.accumulator;
  // The end is exclusive: with a period of 1000, a 2000-frame segment gets only the message at
  // 1000. The accumulator then holds 1000, and the message due at the boundary opens the next
  // segment at frame 0.
  while (position < frames) {
    // Times are seconds from the start of this segment, not of the whole run.
    messages.push_back(MidiMessage::clock(position / sr));
    position += period;
  }
  // The remainder is kept unrounded, so the spacing holds across segments of uneven length. A
  // segment shorter than the wait for the next message adds its whole length.
  state.accumulator = state.accumulator + frames - static_cast<double>(messages.size()) * period;
  return messages;
}

// ---- Rendering --------------------------------------------------------------------------

namespace {

// The arguments of a guarded render: the caller's messages with this
// thread's clock messages after them, taken once, before any attempt (a
// retried render must not move the clock twice).
class GuardedRender {
 public:
  // Building the object already advances the clock, whether or not the render succeeds. The
  // caller's messages are held by reference and must outlive it. Clock messages are appended as a
  // block, so the combined list is not merged by time.
  GuardedRender(const std::vector<MidiMessage>& midi_messages, double duration, double sample_rate,
                std::optional<int> num_channels, bool reset)
      : caller_(midi_messages), clock_(offline_midi_clock_messages(duration, sample_rate)) {
    if (!clock_.empty()) {
      combined_.reserve(midi_messages.size() + clock_.size());
      combined_ = midi_messages;
      combined_.insert(combined_.end(), clock_.begin(), clock_.end());
    }
    options.duration = duration;
    options.sample_rate = sample_rate;
    options.num_channels = num_channels;
    options.buffer_size = OFFLINE_BLOCK_SAMPLES.load();
    options.reset = reset;
    options.offline = true;
  }
  // Without clock messages the caller's own list is passed on, and no copy is made.
  const std::vector<MidiMessage>& messages() const { return clock_.empty() ? caller_ : combined_; }
  RenderOptions options;

 private:
  const std::vector<MidiMessage>& caller_;
  std::vector<MidiMessage> clock_;
  std::vector<MidiMessage> combined_;
};

void log_raw_shape(const std::string& context, const std::vector<std::size_t>& shape) {
  log_line("RENDER", context + " raw output shape: " + model::shape_text(shape), LogStream::Err);
}

void log_normalized_shape(const std::string& context, std::size_t channels, std::size_t frames) {
  log_line("RENDER", context + " normalized shape: " + model::shape_text({channels, frames}), LogStream::Err);
  log_line("RENDER", "detected channels: " + std::to_string(channels), LogStream::Err);
}

}  // namespace

RenderResult render_plugin_safely(RenderTarget& plugin, const std::vector<MidiMessage>& midi_messages, double duration,
                                  double sample_rate, std::optional<int> num_channels, bool reset) {
  GuardedRender call(midi_messages, duration, sample_rate, num_channels, reset);
  try {
    return plugin.render(call.messages(), call.options);
  } catch (const std::exception&) {
    // Only the channel count is dropped; messages, block size and reset flag stay the same. An
    // exception from this second attempt reaches the caller.
    call.options.num_channels.reset();
    return plugin.render(call.messages(), call.options);
  }
}

std::optional<RenderResult> render_plugin_safely_into(RenderTarget& plugin,
                                                      const std::vector<MidiMessage>& midi_messages, double duration,
                                                      double sample_rate, std::optional<int> num_channels,
                                                      float* const* rows, std::size_t frames,
                                                      const std::string& context, bool log_shape) {
  // The return has two levels: an empty outer optional means the rows hold the audio, while an
  // outer value with an empty RenderResult inside means the target's plain render gave nothing.
  GuardedRender call(midi_messages, duration, sample_rate, num_channels, false);
  const int channels = num_channels.value_or(2);
  try {
    if (plugin.render_into(call.messages(), call.options, rows, channels, frames)) {
      const auto c = static_cast<std::size_t>(channels);
      if (log_shape) {
        log_raw_shape(context, {c, frames});
        log_normalized_shape(context, c, frames);
      }
      return std::nullopt;
    }
    // Reached when the target declined to render into rows, so this is still the first real
    // attempt, and a throw here leads to the retry below.
    return plugin.render(call.messages(), call.options);
  } catch (const std::exception&) {
    call.options.num_channels.reset();
    return plugin.render(call.messages(), call.options);
  }
}

AudioBuffer<float> rendered_audio_to_channel_first(const RenderResult& audio, std::optional<int> requested_channels,
                                                   const std::string& context, bool log_shape) {
  // The copy leaves the caller's array intact while the overload below takes over the samples.
  RenderResult copy = audio;
  return rendered_audio_to_channel_first(std::move(copy), requested_channels, context, log_shape);
}

AudioBuffer<float> rendered_audio_to_channel_first(RenderResult&& audio, std::optional<int> requested_channels,
                                                   const std::string& context, bool log_shape) {
  // Copied out because the samples are moved away later. An absent result becomes an empty shape
  // and is refused by the rank check.
  const std::vector<std::size_t> shape = audio ? audio->shape : std::vector<std::size_t>{};
  if (log_shape) log_raw_shape(context, shape);
  if (!audio || (shape.size() != 1 && shape.size() != 2))
    throw ValueError("Unsupported plugin render output shape: " + model::shape_text(shape));

  std::size_t expected = 1;
  for (std::size_t d : shape) expected *= d;
  // Any mismatch is refused, more samples as well as fewer, because the layouts below rely on the
  // product of the dimensions.
  if (audio->data.size() != expected) throw ValueError("rendered audio holds fewer samples than its shape");

  AudioBuffer<float> out;
  if (shape.size() == 1) {
    out = AudioBuffer<float>::adopt(1, shape[0], std::move(audio->data));
  } else {
    const std::size_t d0 = shape[0], d1 = shape[1];
    const std::size_t requested =
        requested_channels && *requested_channels > 0 ? static_cast<std::size_t>(*requested_channels) : 0;
    // A dimension up to the ceiling can be a channel count; the ceiling is 8, or the requested
    // count if larger. With 2 requested, (2, 48000) is kept and (48000, 2) is transposed. When
    // both sides are small or both large, the requested count decides, so (4, 2) is transposed;
    // failing that, the smaller side is taken as channels, and equal sides are kept as rows.
    const std::size_t ceiling = std::max<std::size_t>({2, requested == 0 ? 2 : requested, 8});
    bool transpose;
    if (d0 <= ceiling && d1 > ceiling) transpose = false;
    else if (d1 <= ceiling && d0 > ceiling) transpose = true;
    else if (d0 == requested && d1 != d0) transpose = false;
    else if (d1 == requested && d0 != d1) transpose = true;
    else transpose = !(d0 <= d1);
    if (!transpose) {
      out = AudioBuffer<float>::adopt(d0, d1, std::move(audio->data));
    } else {
      // Here each row is one frame of d1 channels, which is interleaved order, so the samples must
      // be rearranged and cannot be adopted as they lie.
      out = AudioBuffer<float>::from_interleaved(std::span<const float>(audio->data), d1);
    }
  }
  // Only a request for exactly 2 trims. A mono render stays mono, and a request for 1 keeps both
  // channels of a stereo render, so callers must read the channel count from the result.
  if (requested_channels && *requested_channels == 2 && out.channels() > 2) {
    // The first two rows lead the memory: the rest is cut off in place.
    const std::size_t frames = out.frames();
    std::vector<float> rows = out.release();
    rows.resize(2 * frames);
    out = AudioBuffer<float>::adopt(2, frames, std::move(rows));
  }
  if (log_shape) log_normalized_shape(context, out.channels(), out.frames());
  return out;
}

AudioBuffer<float> render_offline_segment(RenderTarget& plugin, const std::vector<MidiMessage>& midi_messages,
                                          double duration, double sample_rate, std::optional<int> num_channels,
                                          const std::string& context) {
  // The requested count is still used for the layout below, even if the retry rendered without it.
  RenderResult raw = render_plugin_safely(plugin, midi_messages, duration, sample_rate, num_channels, false);
  return rendered_audio_to_channel_first(std::move(raw), num_channels, context);
}

// ---- Instance services ----------------------------------------------------------------

std::string plugin_instance_label(const RenderTarget& plugin) {
  return std::to_string(static_cast<long long>(::getpid())) + ":" +
         std::to_string(reinterpret_cast<std::uintptr_t>(plugin.identity()));
}

std::int64_t resolve_reported_latency_samples(RenderTarget& plugin) {
  try {
    std::optional<Json> value = plugin.reported_latency_samples();
    // A null or zero value ends here; a negative one is raised to 0 below, and a throwing query or
    // conversion also gives 0.
    if (!value || !truthy(*value)) return 0;
    return std::max<std::int64_t>(strict_int(*value), 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Each total is loaded on its own, so a record taken while other threads are adding may mix
// earlier and later values.
Json PluginProfile::to_record() const {
  Json record = Json::object();
  record["_render_time_total"] = render_time_total.load();
  record["_write_time_total"] = write_time_total.load();
  record["_audio_seconds_total"] = audio_seconds_total.load();
  record["_samples_written_total"] = samples_written_total.load();
  record["_load_time"] = load_time.load();
  record["_apply_time"] = apply_time.load();
  record["_warmup_time"] = warmup_time.load();
  return record;
}

// The lock covers only the lookup. The returned reference is used after it is released, which
// works because entries stay in place and their fields are atomic.
PluginProfile& plugin_profile(const void* identity) {
  static std::mutex table_mutex;
  static std::map<const void*, std::unique_ptr<PluginProfile>> profiles;
  std::lock_guard<std::mutex> lock(table_mutex);
  auto& slot = profiles[identity];
  if (!slot) slot = std::make_unique<PluginProfile>();
  return *slot;
}

PluginProfile& plugin_profile(const RenderTarget& plugin) { return plugin_profile(plugin.identity()); }

// Each block is a guarded render without reset, so it carries on from the one before and also
// advances this thread's MIDI clock.
double drain_plugin_until_silent(RenderTarget& plugin, double sample_rate, std::optional<int> num_channels,
                                 double threshold_db, double max_drain_s, double block_s) {
  const double threshold = std::pow(10.0, threshold_db / 20.0);
  const double ratio = max_drain_s / block_s;
  // Part blocks are dropped: 0.12 s in blocks of 0.05 s gives 2. A zero, negative or non-finite
  // ratio gives no blocks, and max_drain_s is returned at once.
  const std::int64_t blocks = std::isfinite(ratio) && ratio > 0.0 ? static_cast<std::int64_t>(ratio) : 0;
  for (std::int64_t i = 0; i < blocks; ++i) {
    RenderResult block = render_plugin_safely(plugin, {}, block_s, sample_rate, num_channels, false);
    if (!block) return static_cast<double>(i + 1) * block_s;
    // A block that holds no sample has nothing sounding; a NaN peak is not silence.
    // Peaks compare in the samples' own precision.
    const float limit = static_cast<float>(threshold);
    bool silent = true;
    for (float s : block->data) {
      // A sample exactly at the limit still counts as sounding, and one such sample in any channel
      // settles the block.
      if (!(std::fabs(s) < limit)) {
        silent = false;
        break;
      }
    }
    if (silent) return static_cast<double>(i + 1) * block_s;
  }
  return max_drain_s;
}

}  // namespace qm::sampling
