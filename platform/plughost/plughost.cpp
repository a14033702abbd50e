#include "platform/plughost/plughost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "platform/plughost/plughost_internal.hpp"
#include "platform/vst3/class_choice.hpp"
#include "platform/vst3/class_role.hpp"
#include "platform/vst3/release_tail.hpp"

namespace qm::plughost {

namespace {

std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool ends_with_ci(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])));
    if (a != suffix[i]) return false;
  }
  return true;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and the process setup

PluginImpl::PluginImpl(const std::string& given_path, const std::optional<std::string>& plugin_name, PluginRole role) {
  // "<bundle>|class=<id>" names one class of the bundle.
  auto [bundle, class_id] = vst3::split_class_selector(given_path);
  bundle = strip_trailing_separators(bundle);
  path = class_id.empty() ? bundle : bundle + vst3::CLASS_SELECTOR + class_id;
  std::string error;
  module_ = vst3::Module::create(bundle, error);
  if (!module_) throw PluginLoadError(error);
  std::vector<const vst3::ClassInfo*> audio;
  for (const auto& c : module_->factory().classes())
    if (c.is_audio_module()) audio.push_back(&c);
  if (audio.empty()) throw PluginLoadError("The VST3 bundle contains no audio-effect class: " + bundle);
  std::vector<std::string> names;
  for (auto* c : audio) names.push_back(c->name);
  const vst3::ClassInfo* chosen = nullptr;
  if (!class_id.empty()) {
    chosen = vst3::choose_audio_class(module_->factory().classes(), class_id, false);
    if (!chosen)
      throw PluginLoadError("The plugin at " + bundle + " contains no audio class with the id " + class_id +
                            "; its plugins are: " + quoted_list(names));
  } else if (plugin_name) {
    for (auto* c : audio)
      if (c->name == *plugin_name) chosen = c;
    if (!chosen)
      throw PluginLoadError("The plugin at " + path + " contains no plugin named \"" + *plugin_name +
                            "\"; its plugins are: " + quoted_list(names));
  } else if (audio.size() > 1 && role != PluginRole::Any) {
    // The role's first class: an instrument host never starts an effect
    // that happens to be listed first, nor an effect slot an instrument.
    chosen = vst3::choose_audio_class(module_->factory().classes(), "", role == PluginRole::Instrument);
  } else if (audio.size() > 1) {
    throw PluginLoadError("The plugin at " + path + " contains " + std::to_string(audio.size()) +
                          " plugins; pass plugin_name with one of the following values: " + quoted_list(names));
  } else {
    chosen = audio.front();
  }
  class_name = chosen->name;

  host_ = std::make_unique<vst3::HostContext>();
  module_->factory().set_host_context(host_.get());
  provider_ = std::make_unique<vst3::PlugProvider>(module_, *chosen, &handler_);
  if (!provider_->setup_component_and_controller(host_.get(), relays_))
    throw PluginLoadError("VST3 component initialization failed: " + class_name + " (" + path + ")");
  processor_ = FUnknownPtr<IAudioProcessor>(provider_->component()).getInterface();
  if (!processor_) throw PluginLoadError("VST3 effect exposes no audio processor: " + path);
  controller_ = provider_->controller();
  if (!provider_->setup_note().empty())
    log_line("vst3-load", class_name + ": " + provider_->setup_note(), LogStream::Err);

  auto* component = provider_->component();
  // An effect host takes a class by the catalogue's rule ("Fx|Instrument"
  // is an effect), and also one listed as an instrument that names Fx and
  // has an audio input to process ("Spatial|Fx|Up-Downmix|Instrument"); a
  // sampler plays any class that takes notes as an instrument, those too.
  const vst3::ClassRole listed = vst3::sub_category_role(chosen->sub_categories);
  const bool audio_input = component->getBusCount(kAudio, kInput) > 0;
  const bool notes_only = !audio_input && component->getBusCount(kEvent, kInput) > 0;
  const bool effect_too = chosen->has_sub_category("Fx") && audio_input;
  instrument = role == PluginRole::Effect ? (listed == vst3::ClassRole::Instrument && !effect_too) ||
                                                (listed == vst3::ClassRole::Unknown && notes_only)
                                          : chosen->has_sub_category("Instrument") || notes_only;

  if (controller_) {
    // A separate controller starts from the component's own state.
    provider_->sync_controller_with_component();
    baseline_.take(controller_);
    if (FUnknownPtr<IMidiMapping> mapping(controller_); mapping) {
      controller_params_.assign(16 * 128, -1);
      for (int16 channel = 0; channel < 16; ++channel)
        for (CtrlNumber cc = 0; cc < 128; ++cc) {
          ParamID id = 0;
          if (mapping->getMidiControllerAssignment(0, channel, cc, id) == kResultOk)
            controller_params_[static_cast<std::size_t>(channel * 128 + cc)] = id;
        }
    }
    const int32 count = controller_->getParameterCount();
    for (int32 i = 0; i < count; ++i) {
      ParameterInfo info{};
      if (controller_->getParameterInfo(i, info) == kResultOk && (info.flags & ParameterInfo::kIsProgramChange)) {
        program_param_ = info.id;
        program_steps_ = info.stepCount;
        break;
      }
    }
  }
}

PluginImpl::~PluginImpl() {
  if (active_) vst3::deactivate_processing(provider_->component(), processor_);
  relays_.disconnect();
  processor_ = nullptr;
  controller_ = nullptr;
  provider_.reset();  // terminates component and controller
  host_.reset();
  module_.reset();  // ModuleExit and unload, after the last object is gone
}

void PluginImpl::prepare(double sample_rate, int max_block, int32 mode, bool let_die) {
  // Smaller blocks fit the current setup; only a new rate, a larger block or
  // another process mode needs a new one (which ends what is sounding).
  if (active_ && sample_rate == sample_rate_ && max_block <= max_block_ && mode == mode_) return;
  if (active_ && sample_rate == sample_rate_) max_block = std::max(max_block, max_block_);
  if (let_die) let_release_die();
  auto* component = provider_->component();
  if (active_) {
    vst3::deactivate_processing(component, processor_);
    active_ = false;
  }
  std::string error;
  if (instrument) {
    if (component->getBusCount(kAudio, kOutput) < 1)
      throw PluginError("VST3 does not expose a stereo output and MIDI event input.");
    if (!vst3::negotiate_instrument_buses(component, processor_, max_block, buses_, error)) throw PluginError(error);
  } else {
    if (!vst3::negotiate_effect_buses(component, processor_, in_width_, out_width_, error)) throw PluginError(error);
    for (auto& s : scratch_) s.assign(static_cast<std::size_t>(max_block), 0.0f);
    in_ptrs_[0] = scratch_[0].data();
    in_ptrs_[1] = scratch_[1].data();
    out_ptrs_[0] = scratch_[2].data();
    out_ptrs_[1] = scratch_[3].data();
    in_bus_ = AudioBusBuffers{};
    in_bus_.numChannels = in_width_;
    in_bus_.channelBuffers32 = in_ptrs_;
    out_bus_ = AudioBusBuffers{};
    out_bus_.numChannels = out_width_;
    out_bus_.channelBuffers32 = out_ptrs_;
  }
  if (!vst3::activate_processing(component, processor_, instrument, sample_rate, max_block, mode, error))
    throw PluginError(error);
  mode_ = mode;
  sample_rate_ = sample_rate;
  max_block_ = max_block;
  vst3::init_transport(context_, sample_rate, HOST_TEMPO);
  held_.clear();
  active_ = true;
  // Plug-ins may derive what they compute from the rate only when a state
  // arrives (DX10's pitch tables): at every new rate the instance is given
  // its state again, the one the host wrote or, with none (or a change since),
  // the processor's own, whose values the controller already holds.
  if (sample_rate != state_rate_) {
    state_rate_ = sample_rate;
    if (!replay_state_.empty()) apply_state(replay_state_);
    else reapply_component_state();
  }
  resend_parameters();
}

void PluginImpl::restart_processing() {
  // Many plug-ins keep their filter and envelope memory, delay lines and
  // LFO phases through a reactivation (mda's), so a reset alone would let
  // a probe or an earlier render colour the next one. An effect starts
  // from a new instance instead; an instrument's may take long to load
  // (its samples): what it still sounds plays out first, so no voice is cut
  // in its release.
  if (processed_ && renewable_ && !instrument) renew_instance();
  let_release_die();
  auto* component = provider_->component();
  processor_->setProcessing(false);
  component->setActive(false);
  const bool ok = component->setActive(true) == kResultOk;
  const tresult r = ok ? processor_->setProcessing(true) : kResultFalse;
  if (!ok || (r != kResultOk && r != kNotImplemented)) {
    active_ = false;
    throw PluginError("The plug-in did not come back after a reset (VST3 reactivation failed).");
  }
  vst3::rewind_transport(context_);
  held_.clear();
  events_.clear();  // notes still waiting belong to the performance that ended
  resend_parameters();
}

void PluginImpl::let_release_die() {
  if (!instrument || !active_) return;
  vst3::play_release_out(
      held_, last_peak_, sample_rate_, std::max(max_block_, 1),
      [this](int channel, int pitch) { send_note(channel, pitch, 0, false, 0); },
      [this]() -> std::optional<float> {
        run_block(std::max(max_block_, 1));
        return last_peak_;
      });
}

void PluginImpl::renew_instance() {
  // What was set since the last block belongs to the state the new one takes.
  deliver_waiting_changes();
  if (active_) {
    vst3::deactivate_processing(provider_->component(), processor_);
    active_ = false;
  }
  processor_ = nullptr;
  controller_ = nullptr;
  const bool renewed = provider_->renew(host_.get(), relays_);
  processor_ = FUnknownPtr<IAudioProcessor>(provider_->component()).getInterface();
  controller_ = provider_->controller();
  // One that refuses its own state keeps its instance and is reset as
  // before, now and later.
  if (renewed) processed_ = false;
  else renewable_ = false;
  // The new instance gets its state again once it is set up at the rate.
  state_rate_ = 0.0;
  prepare(sample_rate_, max_block_, mode_);
}

void PluginImpl::resend_parameters() {
  // The controller holds what the host set and what the state restored.
  for (const auto& v : baseline_.moved(controller_, 512))
    if (!param_changes_.add_change(v.id, 0, v.value)) break;  // no room left
}

bool PluginImpl::run_block(int32 frames) {
  ProcessData data{};
  data.processMode = mode_;
  data.symbolicSampleSize = kSample32;
  data.numSamples = frames;
  if (instrument) {
    buses_.clear_for_block(frames);
    data.numInputs = static_cast<int32>(buses_.input_buffers.size());
    data.inputs = buses_.input_buffers.empty() ? nullptr : buses_.input_buffers.data();
    data.numOutputs = static_cast<int32>(buses_.output_buffers.size());
    data.outputs = buses_.output_buffers.data();
  } else {
    in_bus_.silenceFlags = 0;
    out_bus_.silenceFlags = 0;
    data.numInputs = 1;
    data.inputs = &in_bus_;
    data.numOutputs = 1;
    data.outputs = &out_bus_;
  }
  handler_.transfer().transfer_changes_to(param_changes_);
  data.inputParameterChanges = &param_changes_;
  data.inputEvents = &events_;
  data.processContext = &context_;
  const tresult r = processor_->process(data);
  // Every change and event goes to the processor once. Plug-ins that ramp
  // toward a change take it as their current value at the end of any call,
  // an empty one included: handed over again, it no longer moves anything.
  param_changes_.clear();
  events_.clear();
  if (frames == 0) return r == kResultOk;
  processed_ = true;
  if (r != kResultOk) throw PluginError("VST3 process call failed: " + class_name);
  if (instrument) last_peak_ = vst3::main_output_peak(buses_, frames);
  vst3::advance_transport(context_, frames);
  return true;
}

void PluginImpl::deliver_waiting_changes() {
  handler_.transfer().transfer_changes_to(param_changes_);
  if (param_changes_.empty()) return;
  ensure_prepared();
  // Many plug-ins recompute what they derive from a value (a gain, a filter)
  // only while rendering audio toward it, so the changes go over in a block
  // of one frame of silence, never in an empty one.
  if (!instrument)
    for (int c = 0; c < 2; ++c) scratch_[c][0] = 0.0f;
  run_block(1);
}

void PluginImpl::reset() {
  ensure_prepared();
  restart_processing();
}

std::string PluginImpl::raw_state() {
  // The processor writes the state: what was set since its last block must
  // have reached it first.
  deliver_waiting_changes();
  auto component_stream = owned(new MemoryStream());
  if (provider_->component()->getState(component_stream) != kResultOk)
    throw PluginError("The plug-in refused to give its state.");
  std::string controller_state;
  if (controller_) {
    auto controller_stream = owned(new MemoryStream());
    controller_->getState(controller_stream);
    controller_state = vst3::stream_bytes(*controller_stream);
  }
  return vst3::pack_state_blob(vst3::stream_bytes(*component_stream), controller_state);
}

void PluginImpl::set_raw_state(std::string_view blob) {
  apply_state(blob);
  // Plug-ins may derive what they compute from the rate they are set up at
  // when a state arrives (a synth's tuning): a state applied before the
  // plug-in is set up at the rate it renders at is applied again once it is.
  replay_state_ = std::string(blob);
  state_rate_ = active_ ? sample_rate_ : 0.0;
}

void PluginImpl::reapply_component_state() {
  // Changes still waiting for a block stay: they are newer than this state.
  if (!provider_->reapply_component_state())
    log_line("vst3-load", class_name + ": refused its own state at a new rate", LogStream::Err);
}

void PluginImpl::apply_state(std::string_view blob) {
  std::string component_state, controller_state, error;
  if (!vst3::unpack_state_blob(blob, component_state, controller_state, error)) throw ValueError(error);
  // The restored state replaces any change still waiting for a block.
  param_changes_.clear();
  handler_.transfer().remove_changes();
  if (!component_state.empty()) {
    if (provider_->component()->setState(vst3::stream_over(component_state)) != kResultOk) {
      // Some processors refuse the very state they gave while their
      // controller reads it: the values the controller took then reach the
      // processor as changes, as if set one by one.
      const auto values = vst3::values_through_controller(provider_->component(), controller_, component_state, 512);
      if (!values) throw PluginError("The plug-in refused its saved state.");
      for (const vst3::ParameterValue& v : *values) param_changes_.add_change(v.id, 0, v.value);
      log_line("vst3-load", class_name + ": its processor refused its saved state; its values were sent as changes",
               LogStream::Err);
    } else if (controller_) {
      controller_->setComponentState(vst3::stream_over(component_state));
    }
  }
  if (controller_ && !controller_state.empty()) controller_->setState(vst3::stream_over(controller_state));
}

int PluginImpl::latency() {
  ensure_prepared();
  // A processor reports the latency of the values it has taken.
  deliver_waiting_changes();
  if (handler_.take_latency_change()) restart_processing();
  return static_cast<int>(std::min<uint32>(processor_->getLatencySamples(), 1u << 30));
}

std::uint32_t PluginImpl::tail(double sample_rate) {
  // Set up at the rate asked about, as the render that follows will be.
  prepare(sample_rate, active_ && sample_rate == sample_rate_ ? max_block_ : DEFAULT_BLOCK, mode_);
  return processor_->getTailSamples();
}

void PluginImpl::show_editor() {
  std::string error;
  vst3::refuse_vst3_editor(controller_, error);
  throw EditorUnavailableError(error);
}

std::size_t deliver_plugin_messages() { return vst3::deliver_relay_messages(); }

// ---------------------------------------------------------------------------
// Plugin

Plugin::Plugin(std::shared_ptr<PluginImpl> impl) : impl_(std::move(impl)) {}
Plugin::~Plugin() = default;

const std::string& Plugin::path() const { return impl_->path; }
std::string Plugin::name() const { return impl_->class_name; }
std::string Plugin::plugin_name() const { return impl_->class_name; }
bool Plugin::is_instrument() const { return impl_->instrument; }

bool Plugin::try_render_block(const MidiMessage* messages, std::size_t count, float* const* out, int channels,
                              int frames, double sample_rate) {
  std::unique_lock<std::mutex> lock(impl_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  impl_->render_block(messages, count, out, channels, frames, sample_rate);
  return true;
}

AudioBuffer<float> Plugin::render(const std::vector<MidiMessage>& messages, const RenderOptions& options) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->render(messages, options);
}

void Plugin::render_into(const std::vector<MidiMessage>& messages, const RenderOptions& options, float* const* rows,
                         int channels, std::size_t frames) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->render_into(messages, options, rows, channels, frames);
}

AudioBuffer<float> Plugin::process(const AudioBuffer<float>& input, double sample_rate, int buffer_size, bool reset) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->process(input, sample_rate, buffer_size, reset);
}

int Plugin::output_channels(double sample_rate, int buffer_size) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->output_channels(sample_rate, buffer_size);
}

void Plugin::process_into(const float* const* in, int in_channels, float* const* out, int out_channels,
                          std::size_t frames, double sample_rate, int buffer_size, bool reset) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->process_into(in, in_channels, out, out_channels, frames, sample_rate, buffer_size, reset);
}

void Plugin::reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reset();
}

void Plugin::start_fresh(double sample_rate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->start_fresh(sample_rate);
}

std::string Plugin::raw_state() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->raw_state();
}

void Plugin::set_raw_state(std::string_view blob) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->set_raw_state(blob);
}

int Plugin::reported_latency_samples() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->latency();
}

std::vector<Parameter> Plugin::parameters() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->parameters();
}

std::uint32_t Plugin::reported_tail_samples(double sample_rate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tail(sample_rate);
}

Parameter Plugin::parameter(std::string_view name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->parameter(name);
}

void Plugin::show_editor() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->show_editor();
}

VST3Plugin::VST3Plugin(const std::string& path, const std::optional<std::string>& plugin_name, PluginRole role)
    : Plugin(std::make_shared<PluginImpl>(path, plugin_name, role)) {}

std::vector<std::string> VST3Plugin::get_plugin_names_for_file(const std::string& path) {
  std::string error;
  auto module = vst3::Module::create(strip_trailing_separators(vst3::split_class_selector(path).first), error);
  if (!module) throw PluginLoadError(error);
  std::vector<std::string> names;
  for (const auto& c : module->factory().classes())
    if (c.is_audio_module()) names.push_back(c.name);
  return names;
}

namespace {
std::shared_ptr<PluginImpl> refuse_audio_unit(const std::string& path) {
  throw PluginLoadError(std::string(AUDIO_UNIT_UNAVAILABLE) + ": " + path);
}
}  // namespace

AudioUnitPlugin::AudioUnitPlugin(const std::string& path, const std::optional<std::string>&)
    : Plugin(refuse_audio_unit(path)) {}

std::vector<std::string> AudioUnitPlugin::get_plugin_names_for_file(const std::string& path) {
  throw PluginLoadError(std::string(AUDIO_UNIT_UNAVAILABLE) + ": " + path);
}

std::unique_ptr<Plugin> load_plugin(const std::string& path, const std::optional<std::string>& plugin_name,
                                    PluginRole role) {
  const std::string bare = strip_trailing_separators(vst3::split_class_selector(path).first);
  if (ends_with_ci(bare, ".component")) return std::make_unique<AudioUnitPlugin>(path, plugin_name);
  return std::make_unique<VST3Plugin>(path, plugin_name, role);
}

}  // namespace qm::plughost
