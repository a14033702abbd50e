#pragma once
// The in-process plug-in hosting layer: loads a plug-in into this process and
// runs it offline or block by block.
//
// On Linux it hosts VST3 bundles ("<name>.vst3", binary in
// Contents/<arch>-linux/<name>.so). Audio Unit paths (".component") fail with
// PluginLoadError "Audio Unit plug-ins are not available on this platform".
//
// Typical use:
//
//   auto plugin = qm::plughost::load_plugin("/path/Synth.vst3");
//   using qm::plughost::MidiMessage;
//   auto audio = plugin->render({MidiMessage::note_on(0, 69, 100, 0.0),
//                                MidiMessage::note_off(0, 69, 0, 0.5)},
//                               {.duration = 1.0, .sample_rate = 48000, .num_channels = 2,
//                                .buffer_size = 128, .reset = false});
//   // audio: qm::AudioBuffer<float>, channel-first, 2 x 48000
//
// Thread rules: every operation of one instance may be called from any thread;
// the instance serialises them with its own lock (the live worker renders on
// the audio thread while its command thread sets parameters). Loading and
// show_editor belong on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::plughost {

// Any failure of a loaded plug-in (refused state, failed process call, ...).
class PluginError : public qm::RuntimeError {
 public:
  using qm::RuntimeError::RuntimeError;
};

// A plug-in that could not be loaded: missing path, not a bundle, no binary,
// not a VST3 module, VST2 library, Audio Unit off macOS, several plug-ins in
// one bundle without a name, a class that fails to start.
class PluginLoadError : public PluginError {
 public:
  using PluginError::PluginError;
};

// show_editor could not open an editor window.
class EditorUnavailableError : public PluginError {
 public:
  using PluginError::PluginError;
};

// One timed MIDI message of a render call. `time` is in seconds from the start
// of the call. Channels are 0..15; notes, velocities, controllers, values and
// programs 0..127.
struct MidiMessage {
  enum class Type { NoteOn, NoteOff, ControlChange, ProgramChange, Clock };
  Type type = Type::NoteOn;
  int channel = 0;
  int note = 0;
  int velocity = 0;
  int control = 0;
  int value = 0;
  int program = 0;
  double time = 0.0;

  static MidiMessage note_on(int channel, int note, int velocity, double time = 0.0);
  static MidiMessage note_off(int channel, int note, int velocity = 0, double time = 0.0);
  static MidiMessage control_change(int channel, int control, int value, double time = 0.0);
  static MidiMessage program_change(int channel, int program, double time = 0.0);
  static MidiMessage clock(double time = 0.0);

  // From a message record: {"type": "note_on"|"note_off"|"control_change"|
  // "program_change"|"clock", "channel", "note", "velocity", "control",
  // "value", "program", "time"}; absent fields are 0. Throws ValueError for an
  // unknown type or an out-of-range field.
  static MidiMessage from_record(const qm::Json& record);
  qm::Json to_record() const;
};

std::vector<MidiMessage> midi_messages_from_records(const qm::Json& records);

// The named arguments of a render call.
struct RenderOptions {
  double duration = 0.0;            // seconds; frames = floor(duration * sample_rate)
  double sample_rate = 44100.0;     // Hz
  std::optional<int> num_channels;  // channels of the result; absent: 2
  int buffer_size = 128;            // frames per process call
  bool reset = true;                // false: continue the previous performance (voices, tails)
  // true: the plug-in is set up for offline processing, so it may take as
  // long as it needs (a disk-streaming instrument waits for its disk instead
  // of dropping audio); false: real-time processing, as live playback needs.
  // A change of mode prepares the plug-in again, which ends what was sounding
  // (an instrument's release plays out unheard first: see reset()).
  bool offline = false;
};

// The frames a render with these options makes, floor(duration *
// sample_rate); none for a duration or rate that render refuses.
std::optional<std::size_t> render_frames(const RenderOptions& options);

struct ParameterRange {
  std::optional<double> min;  // in the parameter's own units
  std::optional<double> max;
  std::optional<double> step;  // present for stepped parameters
};

class PluginImpl;

// A parameter of one instance (the instance stays alive while this exists).
// The raw value is the plug-in's normalised value, 0.0 to 1.0; the value is
// in the parameter's own units (dB, ms, Hz, ...), as the plug-in converts it.
class Parameter {
 public:
  const std::string& name() const { return name_; }  // as the plug-in reports it
  std::string identifier() const;                    // normalize_parameter_name(name())
  const std::string& units() const { return units_; }
  std::uint32_t id() const { return id_; }
  int step_count() const { return step_count_; }  // 0: continuous; 1: on/off
  bool is_boolean() const { return step_count_ == 1; }
  bool is_list() const { return is_list_; }
  bool is_read_only() const { return read_only_; }
  // The plug-in lets a host automate (set) it.
  bool is_automatable() const { return automatable_; }
  double default_raw_value() const { return default_raw_; }

  double raw_value() const;
  // Applies the value at the plug-in's next block (and at once to its controller).
  void set_raw_value(double raw);
  double value() const;
  void set_value(double value);
  // The raw value that corresponds to `value` in the parameter's own units.
  double raw_value_for(double value) const;
  // The plug-in's display text of the current value.
  std::string text() const;
  ParameterRange range() const;
  // Stepped parameters with at most MAX_LISTED_VALUES values: the display text
  // of each step, in order. Empty otherwise.
  std::vector<std::string> value_texts() const;
  static constexpr int MAX_LISTED_VALUES = 1024;

  // The value as a record value: a boolean for an on/off parameter, the
  // display text for a list parameter, otherwise the number in the
  // parameter's own units.
  qm::Json typed_value() const;
  // Writes a boolean, a number (in the parameter's own units) or a text (one
  // of a list parameter's texts, else parsed by the plug-in). Throws
  // ValueError when the plug-in cannot read the value.
  void set_typed_value(const qm::Json& value);
  // The allowed values in order: [false, true] for an on/off parameter, the
  // texts of a list parameter, the numbers of another stepped parameter
  // (at most MAX_LISTED_VALUES); empty for a continuous one.
  std::vector<qm::Json> valid_values() const;

 private:
  friend class PluginImpl;
  std::shared_ptr<PluginImpl> impl_;
  std::uint32_t id_ = 0;
  bool automatable_ = false;
  std::string name_;
  std::string units_;
  int step_count_ = 0;
  bool is_list_ = false;
  bool read_only_ = false;
  double default_raw_ = 0.0;
};

// Lower-case, every run of characters other than ASCII letters and digits
// becomes one "_", no "_" at either end; a leading digit gets a "_" before it.
// "Tempo" -> "tempo", "Delay Time (ms)" -> "delay_time_ms", "2nd Osc" -> "_2nd_osc".
std::string normalize_parameter_name(std::string_view name);

class Plugin {
 public:
  virtual ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const;
  std::string name() const;         // the plug-in's class name
  std::string plugin_name() const;  // same as name()
  bool is_instrument() const;
  bool is_effect() const { return !is_instrument(); }

  // Renders an instrument from timed MIDI messages. The result is channel-first,
  // num_channels x floor(duration * sample_rate): left and right of the
  // plug-in's main output, their mean for one channel, silence in channels
  // beyond the second. Messages at or after the end
  // are played on the last frame. Clock messages are accepted and not passed
  // on: VST3 plug-ins follow the transport, which this host runs at 120 bpm.
  // Controllers reach the plug-in through its MIDI mapping; All Sound Off (120)
  // and All Notes Off (123) that the plug-in does not map end every note this
  // host started. A new sample rate, or a buffer_size larger than any before,
  // prepares the plug-in again, which ends what was sounding. Throws
  // ValueError for bad arguments, PluginError when the plug-in is an effect
  // or its processing fails.
  qm::AudioBuffer<float> render(const std::vector<MidiMessage>& messages, const RenderOptions& options);
  // render writing into rows the caller owns: `channels` rows of `frames`
  // frames each (the channel count and frames render would make, see
  // render_frames), every sample of them written, sample for sample what
  // render gives. A caller that renders a take piece after piece into one
  // buffer never joins the pieces afterwards. Throws like render, and
  // ValueError when the rows are not the shape render would make.
  void render_into(const std::vector<MidiMessage>& messages, const RenderOptions& options, float* const* rows,
                   int channels, std::size_t frames);

  // One block of a live performance, for a real-time audio thread: plays
  // `messages` at the block's first frame (their times are not read) and
  // writes `frames` frames of the main output into `out`, one row per
  // channel (`channels` rows; their mean for one channel, silence beyond the
  // second). It never waits: when another thread is inside the instance it
  // writes nothing and answers false, and the caller keeps the messages for
  // its next block. Nothing is allocated as long as the rate and the largest
  // block stay those of an earlier call (render once at the stream's settings
  // beforehand). Blocks are always processed in real-time mode. Throws like
  // render.
  bool try_render_block(const MidiMessage* messages, std::size_t count, float* const* out, int channels, int frames,
                        double sample_rate);

  // Runs audio through an effect: the result has the plug-in's output channel
  // count and the input's length. With `reset` the plug-in's state (tails,
  // delay lines) is cleared first; without it the previous call's tail goes on.
  qm::AudioBuffer<float> process(const qm::AudioBuffer<float>& input, double sample_rate, int buffer_size = 512,
                                 bool reset = true);

  // The channel count process answers at this rate and block size (the
  // plug-in is set up for them, as process would). Throws like process.
  int output_channels(double sample_rate, int buffer_size = 512);
  // process writing into rows the caller owns: `in` holds `in_channels` rows
  // and `out` output_channels() rows, `frames` frames each, and the result is
  // sample for sample that of process. A caller that renders again and again
  // keeps its pages instead of faulting in fresh ones on every call. `out`
  // may be `in` itself. Throws like process, and ValueError when
  // `out_channels` is not the plug-in's output channel count.
  void process_into(const float* const* in, int in_channels, float* const* out, int out_channels, std::size_t frames,
                    double sample_rate, int buffer_size = 512, bool reset = true);

  // Clears sounding voices and tails (deactivates and reactivates the plug-in)
  // and rewinds the transport. An instrument that still sounds has the notes
  // this host holds ended and its release rendered, unheard, until it falls
  // below -60 dBFS (8 s at most) before that: some synths keep a voice's
  // state through a reactivation, and a note struck later on it opens louder.
  void reset();

  // How every render of an effect starts (vst3::start_fresh, as the engine
  // starts its own): a new instance of its class with this one's state
  // (what reset() makes after a render, here even before any), set up at
  // this rate and reset, then primed with vst3::prime_frames of silence,
  // unheard, so memory the plug-in never initialises is written and what
  // runs from its activation has run alike before the next process call
  // (made without a reset) is heard. An effect that refuses its own state
  // is reset instead; an instrument is only reset.
  void start_fresh(double sample_rate);

  // The whole state as the "QMV1" blob; writing one back restores it.
  std::string raw_state();
  void set_raw_state(std::string_view blob);

  // The latency the plug-in reports, in frames (0 when none).
  int reported_latency_samples();
  // The tail the plug-in reports at this rate, in frames: how long it goes
  // on sounding after its input falls silent; INFINITE_TAIL for one that
  // may never end.
  std::uint32_t reported_tail_samples(double sample_rate);
  static constexpr std::uint32_t INFINITE_TAIL = 0xFFFFFFFFu;

  std::vector<Parameter> parameters();
  // By reported name, or by identifier; throws KeyError when there is none.
  Parameter parameter(std::string_view name);

  // Opens the plug-in's editor window and returns when it is closed. Throws
  // EditorUnavailableError: "VST3 has no editor controller.", "This VST3 does
  // not provide an editor.", or, on this platform, that editor windows need a
  // display and cannot be shown here.
  void show_editor();

 protected:
  explicit Plugin(std::shared_ptr<PluginImpl> impl);
  std::shared_ptr<PluginImpl> impl_;
};

// What the caller hosts a plug-in as, which picks the class of a bundle of
// several when neither a class id nor a name chooses one.
enum class PluginRole { Any, Instrument, Effect };

class VST3Plugin : public Plugin {
 public:
  // Loads the bundle at `path`, which may end in "|class=<32 upper-case hex
  // digits>" to choose one audio class by its id. Otherwise, with several
  // audio classes in the bundle, `plugin_name` chooses one (its exact class
  // name), else `role` its first instrument or effect class (the first
  // audio class when none has the role's token); with neither, the load is
  // refused. Throws PluginLoadError.
  explicit VST3Plugin(const std::string& path, const std::optional<std::string>& plugin_name = std::nullopt,
                      PluginRole role = PluginRole::Any);
  // The names of the audio classes a bundle holds, in factory order.
  static std::vector<std::string> get_plugin_names_for_file(const std::string& path);
};

// Audio Units exist only on macOS: constructing one always throws
// PluginLoadError("Audio Unit plug-ins are not available on this platform").
class AudioUnitPlugin : public Plugin {
 public:
  explicit AudioUnitPlugin(const std::string& path, const std::optional<std::string>& plugin_name = std::nullopt);
  static std::vector<std::string> get_plugin_names_for_file(const std::string& path);
};

// Delivers the messages that plug-ins sent between their halves from other
// threads (an audio callback, a worker). Call it regularly on the thread that
// loaded the plug-ins, as a UI loop would; messages sent on that thread
// arrive at once without it. Returns how many were delivered.
std::size_t deliver_plugin_messages();

inline constexpr const char* AUDIO_UNIT_UNAVAILABLE = "Audio Unit plug-ins are not available on this platform";

// The generic loader: a path ending in ".component" is an Audio Unit (and
// fails here), anything else is opened as a VST3 module.
std::unique_ptr<Plugin> load_plugin(const std::string& path,
                                    const std::optional<std::string>& plugin_name = std::nullopt,
                                    PluginRole role = PluginRole::Any);

}  // namespace qm::plughost
