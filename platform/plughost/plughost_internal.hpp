#pragma once
// The hosted instance behind Plugin and Parameter, shared by the files that
// implement it one concern each: loading and the process setup, rendering
// and processing, parameters. Only plughost*.cpp include it.
#include <mutex>

#include "platform/plughost/plughost.hpp"
#include "platform/vst3/buses.hpp"
#include "platform/vst3/event_list.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/native_ui.hpp"
#include "platform/vst3/note_ids.hpp"
#include "platform/vst3/parameter_changes.hpp"
#include "platform/vst3/plug_provider.hpp"
#include "platform/vst3/state_blob.hpp"
#include "platform/vst3/transport.hpp"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qm::plughost {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Until a caller renders at its own rate, the plug-in is prepared with these.
constexpr double DEFAULT_SAMPLE_RATE = 44100.0;
constexpr int DEFAULT_BLOCK = 512;
constexpr double HOST_TEMPO = 120.0;
constexpr int EVENT_CAPACITY = 4096;

// Throws ValueError naming the first field of `m` out of its range.
void validate(const MidiMessage& m);

// ---------------------------------------------------------------------------
// The hosted instance

class PluginImpl : public std::enable_shared_from_this<PluginImpl> {
 public:
  PluginImpl(const std::string& path, const std::optional<std::string>& plugin_name, PluginRole role);
  ~PluginImpl();

  mutable std::mutex mutex;
  std::string path;
  std::string class_name;
  bool instrument = false;

  AudioBuffer<float> render(const std::vector<MidiMessage>& messages, const RenderOptions& options);
  void render_into(const std::vector<MidiMessage>& messages, const RenderOptions& options, float* const* rows,
                   int channels, std::size_t frames);
  AudioBuffer<float> process(const AudioBuffer<float>& input, double sample_rate, int buffer_size, bool reset);
  int output_channels(double sample_rate, int buffer_size);
  void process_into(const float* const* in, int in_channels, float* const* out, int out_channels, std::size_t frames,
                    double sample_rate, int buffer_size, bool reset);
  void render_block(const MidiMessage* messages, std::size_t count, float* const* out, int channels, int frames,
                    double sample_rate);
  void reset();
  void start_fresh(double sample_rate);
  std::string raw_state();
  void set_raw_state(std::string_view blob);
  int latency();
  std::uint32_t tail(double sample_rate);
  std::vector<Parameter> parameters();
  Parameter parameter(std::string_view name);
  void show_editor();

  // Parameter access (lock held by the caller).
  double get_raw(ParamID id) const { return controller_ ? controller_->getParamNormalized(id) : 0.0; }
  void set_raw(ParamID id, double raw);
  double to_plain(ParamID id, double raw) const {
    return controller_ ? controller_->normalizedParamToPlain(id, raw) : raw;
  }
  double to_raw(ParamID id, double plain) const {
    return controller_ ? controller_->plainParamToNormalized(id, plain) : plain;
  }
  std::string text_of(ParamID id, double raw) const;
  bool raw_from_text(ParamID id, const std::string& text, double& raw) const;

 private:
  // `let_die`: false on the audio thread, where no release may be rendered
  // (let_release_die) before a new setup.
  void prepare(double sample_rate, int max_block, int32 mode, bool let_die = true);
  void ensure_prepared() {
    if (!active_) prepare(DEFAULT_SAMPLE_RATE, DEFAULT_BLOCK, mode_);
  }
  // Ends what was sounding: the plug-in is deactivated and activated again.
  // An effect that has processed audio since it was made is first made
  // again with its state (renew_instance), so a render from a reset plays
  // what a fresh load plays.
  void restart_processing();
  // Before a reactivation of an instrument whose last block still sounded:
  // the notes this host holds end and the release plays out, unheard
  // (vst3::play_release_out).
  void let_release_die();
  // A new component and controller of the class, with the old ones' state,
  // set up as these were.
  void renew_instance();
  // Queues, for the first block after an activation, every value the
  // controller moved from the processor's own since load (ParameterBaseline).
  void resend_parameters();
  void apply_state(std::string_view blob);
  // The processor's own state given back to it (at a new rate).
  void reapply_component_state();
  // Hands the waiting parameter changes and events to the processor, once.
  // False only when a zero-frame call is refused.
  bool run_block(int32 frames);
  // Hands the waiting parameter changes, if any, to the processor in a block
  // with audio: for a state read or a latency query, where no render does.
  void deliver_waiting_changes();
  void send_note(int channel, int note, int velocity, bool on, int32 offset);
  void send_controller(const MidiMessage& m, int32 offset);
  void send_program(const MidiMessage& m, int32 offset);
  // The frames a render of these arguments makes, after the checks every
  // render makes first.
  std::int64_t check_render(const std::vector<MidiMessage>& messages, const RenderOptions& options) const;
  // Renders `frames` frames into `rows`, writing every sample of them.
  void render_rows(const std::vector<MidiMessage>& messages, const RenderOptions& options, float* const* rows,
                   int channels, std::int64_t frames);
  Parameter make_parameter(const ParameterInfo& info);

  vst3::Module::Ptr module_;
  std::unique_ptr<vst3::HostContext> host_;  // not reference counted: its addRef/release do nothing
  std::unique_ptr<vst3::PlugProvider> provider_;
  vst3::RelaySlots relays_;
  IPtr<IAudioProcessor> processor_;
  IEditController* controller_ = nullptr;  // owned by the provider
  vst3::EditorParameterHandler handler_;
  vst3::ParameterChanges param_changes_{512, 64};
  vst3::EventList events_{EVENT_CAPACITY};
  std::optional<ParamID> program_param_;
  int32 program_steps_ = 0;
  // The parameter each MIDI controller reaches, channel * 128 + controller
  // (-1: none), asked of the controller once at load: it may be called only
  // on the thread that made it, and controllers arrive on the audio thread.
  std::vector<std::int64_t> controller_params_;
  // The controller's values once in step with the processor at load.
  vst3::ParameterBaseline baseline_;

  bool active_ = false;
  // Audio went through the processor since it was made: what it holds of
  // that (filter memory, envelopes, LFO phases) may outlast a reactivation.
  bool processed_ = false;
  // The peak of an instrument's last block (its main output).
  float last_peak_ = 0.0f;
  // False once the plug-in refused its own state to a new instance of it.
  bool renewable_ = true;
  double sample_rate_ = 0.0;
  // The last state set, until a parameter changes, and the rate the
  // plug-in was set up at when a state last reached it (0: none yet).
  std::string replay_state_;
  double state_rate_ = 0.0;
  int max_block_ = 0;
  int32 mode_ = kRealtime;  // the process mode of the current setup
  vst3::InstrumentBuses buses_;
  int in_width_ = 2;
  int out_width_ = 2;
  std::vector<float> scratch_[4];
  float* in_ptrs_[2] = {nullptr, nullptr};
  float* out_ptrs_[2] = {nullptr, nullptr};
  AudioBusBuffers in_bus_{};
  AudioBusBuffers out_bus_{};
  ProcessContext context_{};
  vst3::NoteIds held_;  // notes this host started and has not ended
};

}  // namespace qm::plughost
