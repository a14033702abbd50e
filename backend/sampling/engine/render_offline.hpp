#pragma once
// The guarded offline render of a plug-in instance and the services around
// it: the per-thread MIDI clock, the layout of rendered audio, the instance
// label, the reported latency, the per-instance timing profile and the drain
// that renders silence until the instance's tail has died away.
//
// Everything renders through RenderTarget, so a plain object offering the
// render call can stand in for a hosted plug-in (PluginRenderer wraps one).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"
#include "platform/plughost/plughost.hpp"

namespace qm::sampling {

using plughost::MidiMessage;
using plughost::RenderOptions;

// What a render call hands back: an array of any rank as the library made it
// (rank 1 mono, rank 2 with channels as rows or columns), or nothing.
using RenderedArray = model::SampleArray<float>;
using RenderResult = std::optional<RenderedArray>;

// Anything that renders offline from timed MIDI.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
  // `options.num_channels` is absent on the retry of render_plugin_safely.
  virtual RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) = 0;
  // The render written into rows the caller owns (`channels` rows of
  // `frames` frames, the shape a hosted plug-in's render makes), for a
  // target that renders that way; false, with nothing rendered, for one
  // that does not.
  virtual bool render_into(const std::vector<MidiMessage>& /*messages*/, const RenderOptions& /*options*/,
                           float* const* /*rows*/, int /*channels*/, std::size_t /*frames*/) {
    return false;
  }
  // The reported latency as the instance gives it; nullopt when the kind of
  // instance has no such notion (then it is never asked).
  virtual std::optional<Json> reported_latency_samples() { return std::nullopt; }
  // The identity of the instance behind this target: labels and profiles
  // are keyed by it, so two wrappers of one plug-in share them.
  virtual const void* identity() const { return this; }
  // Whether the target plays any note it is sent, as a hosted instrument
  // does; one that serves only the renders made for it (pre-rendered audio)
  // is sent no note of the run's own making.
  virtual bool plays_any_note() const { return true; }
};

// A hosted plug-in as a render target (the plug-in must outlive it).
class PluginRenderer : public RenderTarget {
 public:
  explicit PluginRenderer(plughost::Plugin& plugin) : plugin_(plugin) {}
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override;
  bool render_into(const std::vector<MidiMessage>& messages, const RenderOptions& options, float* const* rows,
                   int channels, std::size_t frames) override;
  std::optional<Json> reported_latency_samples() override;
  const void* identity() const override { return &plugin_; }
  plughost::Plugin& plugin() { return plugin_; }

 private:
  plughost::Plugin& plugin_;
};

// An instrument with a reset of its own (hosted plug-ins have one through
// PluginRenderer). Runs that reset between takes ignore a failed reset.
class ResettableInstance {
 public:
  virtual ~ResettableInstance() = default;
  virtual void reset() = 0;
};

// Resets the instance behind the target: a hosted plug-in's own reset, or a
// ResettableInstance's. RuntimeError "instance has no reset" for any other
// target; the hosting library's failure passes on.
void reset_instance(RenderTarget& plugin);

// ---- Block size ---------------------------------------------------------------

inline constexpr int DEFAULT_OFFLINE_BLOCK_SAMPLES = 128;
// The buffer size of every guarded render in this process. A payload's
// "blocksize" may change it; the value stays for every later render.
extern std::atomic<int> OFFLINE_BLOCK_SAMPLES;
// Validated assignment: ValueError for a size below 1.
void set_offline_block_samples(int frames);

// ---- MIDI clock ---------------------------------------------------------------

inline constexpr std::pair<double, double> OFFLINE_CLOCK_TEMPO_RANGE{30.0, 300.0};

struct OfflineClockState {
  double tempo = 0.0;        // beats per minute, inside the range
  double accumulator = 0.0;  // frames since the last clock message
};

// The calling thread's clock state (absent without a running clock).
std::optional<OfflineClockState> offline_clock_state();

// While open on a thread, every guarded render on that thread carries clock
// messages. A tempo that is null, unreadable, not finite or not above 0, or a
// clock already running on this thread, makes a scope that does nothing.
class [[nodiscard]] OfflineMidiClockScope {
 public:
  explicit OfflineMidiClockScope(const Json& tempo);
  explicit OfflineMidiClockScope(double bpm);
  ~OfflineMidiClockScope();
  OfflineMidiClockScope(const OfflineMidiClockScope&) = delete;
  OfflineMidiClockScope& operator=(const OfflineMidiClockScope&) = delete;
  bool owns_clock() const { return owns_; }

 private:
  bool owns_ = false;
};

inline OfflineMidiClockScope offline_midi_clock(const Json& tempo) { return OfflineMidiClockScope(tempo); }
inline OfflineMidiClockScope offline_midi_clock(double bpm) { return OfflineMidiClockScope(bpm); }

// The beats per minute a payload's tempo asks for: a number, a numeric text
// or a truth value read leniently; anything else, or what does not read, 0.
double offline_clock_tempo(const Json& tempo);

// The clock messages of one segment; advances this thread's clock. Empty
// without a clock.
std::vector<MidiMessage> offline_midi_clock_messages(double duration, double sample_rate);

// Wraps a sampling entry point: the wrapped call takes the tempo first and
// runs the entry point with the other arguments inside a clock scope.
template <typename F>
auto with_offline_midi_clock(F render) {
  return [render = std::move(render)](const Json& tempo, auto&&... args) -> decltype(auto) {
    auto scope = offline_midi_clock(tempo);
    return render(std::forward<decltype(args)>(args)...);
  };
}

// ---- Rendering ------------------------------------------------------------------

// Renders `duration` seconds with the block size of OFFLINE_BLOCK_SAMPLES and
// this thread's clock messages after the caller's; a failed call is repeated
// once without the channel count. Returns the target's result unchanged.
RenderResult render_plugin_safely(RenderTarget& plugin, const std::vector<MidiMessage>& midi_messages, double duration,
                                  double sample_rate, std::optional<int> num_channels, bool reset = false);

// render_plugin_safely into `rows`: `num_channels` rows (2 when absent) of
// the segment's frames (plughost::render_frames). When the target renders
// into rows the first attempt goes straight there and nothing comes back,
// with the shape lines of rendered_audio_to_channel_first logged when
// `log_shape` asks; else, and on the retry, the target's result comes back
// as render_plugin_safely gives it, the rows left as they were or
// unspecified.
std::optional<RenderResult> render_plugin_safely_into(RenderTarget& plugin,
                                                      const std::vector<MidiMessage>& midi_messages, double duration,
                                                      double sample_rate, std::optional<int> num_channels,
                                                      float* const* rows, std::size_t frames,
                                                      const std::string& context, bool log_shape);

// The rendered array as float32 channel-first (channels, frames). An absent
// result is refused like any array that is not one- or two-dimensional:
// ValueError "Unsupported plugin render output shape: <shape>".
AudioBuffer<float> rendered_audio_to_channel_first(const RenderResult& audio, std::optional<int> requested_channels = 2,
                                                   const std::string& context = "render", bool log_shape = false);
// The same, taking the rendered samples over where their layout allows
// (channel rows already, or one channel) instead of copying them.
AudioBuffer<float> rendered_audio_to_channel_first(RenderResult&& audio, std::optional<int> requested_channels = 2,
                                                   const std::string& context = "render", bool log_shape = false);

// render_plugin_safely without reset, then rendered_audio_to_channel_first.
AudioBuffer<float> render_offline_segment(RenderTarget& plugin, const std::vector<MidiMessage>& midi_messages,
                                          double duration, double sample_rate, std::optional<int> num_channels,
                                          const std::string& context = "");

// ---- Instance services ------------------------------------------------------------

// "<pid>:<identity>" in decimal.
std::string plugin_instance_label(const RenderTarget& plugin);

// The latency the instance reports, never below 0; 0 for none or any value
// that does not convert to a whole number.
std::int64_t resolve_reported_latency_samples(RenderTarget& plugin);

// Timing totals of one instance for the life of the process. Fields are
// atomic: the loader, sampling runs and their writer threads share a record.
struct PluginProfile {
  std::atomic<double> render_time_total{0.0};
  std::atomic<double> write_time_total{0.0};
  std::atomic<double> audio_seconds_total{0.0};
  std::atomic<std::int64_t> samples_written_total{0};
  std::atomic<double> load_time{0.0};
  std::atomic<double> apply_time{0.0};
  std::atomic<double> warmup_time{0.0};

  // {"_render_time_total", "_write_time_total", "_audio_seconds_total",
  //  "_samples_written_total" (integer), "_load_time", "_apply_time", "_warmup_time"}
  Json to_record() const;
};

// The instance's profile, made on first use; the same record on every later
// call for that identity. Records are never removed.
PluginProfile& plugin_profile(const RenderTarget& plugin);
PluginProfile& plugin_profile(const void* identity);

inline constexpr double DRAIN_THRESHOLD_DB = -65.0;
inline constexpr double DRAIN_MAX_SECONDS = 0.3;
inline constexpr double DRAIN_BLOCK_SECONDS = 0.05;

// Between two takes of one instance a run renders the panic for
// TAKE_PANIC_SECONDS, then drains the instance for at most
// INTER_TAKE_DRAIN_MAX_SECONDS: a long tail gets time to die away before
// the next note, and a note that never stops costs no more than that.
inline constexpr double TAKE_PANIC_SECONDS = 0.03;
inline constexpr double INTER_TAKE_DRAIN_MAX_SECONDS = 2.0;

// The panic before a take: All Sound Off, then All Notes Off.
inline std::vector<MidiMessage> take_panic_messages() {
  return {MidiMessage::control_change(0, 120, 0, 0.0), MidiMessage::control_change(0, 123, 0, 0.0)};
}

// Renders empty blocks of `block_s` until one peaks below the threshold (or
// renders nothing); returns (blocks rendered) * block_s, or `max_drain_s`
// when int(max_drain_s / block_s) blocks all sounded.
double drain_plugin_until_silent(RenderTarget& plugin, double sample_rate, std::optional<int> num_channels,
                                 double threshold_db = DRAIN_THRESHOLD_DB, double max_drain_s = DRAIN_MAX_SECONDS,
                                 double block_s = DRAIN_BLOCK_SECONDS);

}  // namespace qm::sampling
