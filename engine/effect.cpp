#include "engine/effect.hpp"

#include "engine/au_effect.hpp"
#include "engine/stereo_rows.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "platform/vst3/class_choice.hpp"
#include "platform/vst3/event_list.hpp"
#include "platform/vst3/fresh_start.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/midi_mapping.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/native_ui.hpp"
#include "platform/vst3/note_ids.hpp"
#include "platform/vst3/parameter_changes.hpp"
#include "platform/vst3/plug_provider.hpp"
#include "platform/vst3/release_tail.hpp"
#include "platform/vst3/state_blob.hpp"
#include "platform/vst3/transport.hpp"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qm::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The plug provider of the engine's effects.
using QmPlugProvider = PlugProvider;

namespace {

std::string fs_stem(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

constexpr int MAX_MAPPED_CHANGES = 32;
constexpr double MIN_TEMPO = 30.0;
constexpr double MAX_TEMPO = 300.0;

bool processing_started(tresult r) { return r == kResultOk || r == kNotImplemented; }
}  // namespace

struct EffectState {
  std::string instance_id;
  // An Audio Unit loaded through this object: every operation goes to it.
  std::unique_ptr<au::Effect> au;
  Module::Ptr module;
  std::unique_ptr<HostContext> host_context;
  std::unique_ptr<QmPlugProvider> provider;
  RelaySlots relays;
  IPtr<IAudioProcessor> processor;
  IPtr<IEditController> controller;
  EditorParameterHandler handler{512};
  ParameterChanges param_changes{512};
  EventList events{128};
  NoteIds notes;  // the notes the engine started, so each note-off names its note
  InstrumentBuses instrument_buses;
  AudioBusBuffers main_in_buffers{};
  AudioBusBuffers main_out_buffers{};
  float* main_in_channels[2] = {nullptr, nullptr};
  float* main_out_channels[2] = {nullptr, nullptr};
  std::vector<float> scratch_in_left, scratch_in_right, scratch_out_left, scratch_out_right;
  int32 main_in_width = 2;
  int32 main_out_width = 2;
  int32 max_block = 0;
  double setup_sample_rate = 0.0;
  int32 process_mode = kRealtime;
  ProcessContext context{};
  TransportAdvance advance;
  std::atomic<double> host_tempo{120.0};
  std::atomic<bool> rewind_requested{false};
  int32 latency = 0;
  bool active = false;
  // Audio went through the processor since it was made: what it holds of
  // that (filter memory, envelopes, LFO phases) may outlast a reactivation.
  bool processed = false;
  // An editor was opened on this controller: the instance is never made
  // again under it.
  bool editor_opened = false;
  // False once the plug-in refused its own state to a new instance of it.
  bool renewable = true;
  bool instrument = false;
  // The peak of an instrument's last block (its main output).
  float last_peak = 0.0f;
  std::string class_name;
  MidiControllerMap midi_map;

  // Mapped controller changes of one instrument block, sized up front.
  struct MappedChange {
    ParamID id;
    ParamValue value;
    int32 offset;
  };
  std::array<MappedChange, MAX_MAPPED_CHANGES> mapped{};

  IComponent* component() const { return provider ? provider->component() : nullptr; }

  // The values to send again in the first block after an activation (those
  // moved from the controller's values at load: ParameterBaseline), handed
  // from the thread that activated the plug-in to the one that processes
  // it; the processing side never waits.
  vst3::ParameterBaseline baseline;
  // The rate the plug-in was set up at when a state last reached it (0: none yet).
  double state_rate = 0.0;
  std::mutex resend_mutex;
  std::vector<vst3::ParameterValue> resend;
  std::atomic<bool> resend_pending{false};
  void queue_resend() {
    std::vector<vst3::ParameterValue> values = baseline.moved(controller, 512);
    std::lock_guard lock(resend_mutex);
    resend.swap(values);
    resend_pending.store(!resend.empty(), std::memory_order_release);
  }
  void take_resend() {
    if (!resend_pending.load(std::memory_order_acquire)) return;
    std::unique_lock lock(resend_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the next block takes them
    for (const auto& v : resend)
      if (!param_changes.add_change(v.id, 0, v.value)) break;
    resend_pending.store(false, std::memory_order_relaxed);
  }

  // Transport at the start of a block: a pending rewind, the current tempo.
  // The flag is only exchanged when set: a locked exchange every block costs
  // more than the plain read that almost always finds it clear.
  void start_block_transport() {
    if (rewind_requested.load(std::memory_order_relaxed) && rewind_requested.exchange(false))
      vst3::rewind_transport(context);
    context.tempo = host_tempo.load();
  }
};

Effect::Effect() : state_(std::make_unique<EffectState>()) {}

Effect::~Effect() {
  if (state_) release_current_engine();
}

void Effect::release_current_engine() {
  auto& s = *state_;
  s.instance_id.clear();
  s.au.reset();
  if (s.controller) close_vst3_editor(s.controller);
  disconnect_component_and_controller();
  if (s.processor && s.active) deactivate_processing(s.component(), s.processor);
  s.active = false;
  s.instrument = false;
  s.controller = nullptr;
  s.processor = nullptr;
  s.provider.reset();  // terminates component and controller
  s.module.reset();    // the plug-in's code goes last
  s.host_context.reset();
}

void Effect::disconnect_component_and_controller() { state_->relays.disconnect(); }

bool Effect::load(const std::string& path, std::string& error, plugin::Role role) {
  release_current_engine();
  auto& s = *state_;
  const auto [bundle, class_id] = split_class_selector(path);
  if (bundle.size() >= 10 && bundle.ends_with(".component")) {
    auto unit = std::make_unique<au::Effect>();
    unit->set_tempo(s.host_tempo.load());
    if (!unit->load(bundle, error)) return false;
    s.au = std::move(unit);
    s.class_name = fs_stem(bundle);
    s.instance_id = plugin::new_instance_identity();
    return true;
  }
  try {
    s.module = Module::create(bundle, error);
  } catch (const std::exception& e) {
    error = std::string("Could not open the VST3 module: ") + e.what();
    s.module = nullptr;
  } catch (...) {
    error = "Could not open the VST3 module.";
    s.module = nullptr;
  }
  if (!s.module) return false;

  const ClassInfo* chosen =
      choose_audio_class(s.module->factory().classes(), class_id, role == plugin::Role::Instrument);
  if (!chosen) {
    error = class_id.empty() ? "The VST3 bundle contains no audio-effect class."
                             : "The VST3 bundle no longer contains this plug-in.";
    release_current_engine();
    return false;
  }
  s.host_context = std::make_unique<HostContext>();
  s.module->factory().set_host_context(s.host_context.get());
  // The handler goes with every controller the provider makes, before any
  // call that may reach it.
  s.provider = std::make_unique<QmPlugProvider>(s.module, *chosen, &s.handler);
  if (!s.provider->setup_component_and_controller(s.host_context.get(), s.relays)) {
    error = "VST3 component initialization failed.";
    release_current_engine();
    return false;
  }
  s.processor = FUnknownPtr<IAudioProcessor>(s.provider->component()).getInterface();
  if (!s.processor) {
    error = "VST3 effect exposes no audio processor.";
    release_current_engine();
    return false;
  }
  s.controller = s.provider->controller();
  // Before the first activation sends the controller's values back to the
  // processor: a controller out of step would send its own defaults over the
  // processor's values (mda's output level at 0, a delay's feedback).
  s.provider->sync_controller_with_component();
  s.baseline.take(s.controller);
  s.class_name = chosen->name;
  if (!s.provider->setup_note().empty())
    log_line("vst3-load", s.class_name + ": " + s.provider->setup_note(), LogStream::Err);
  s.instance_id = plugin::new_instance_identity();
  return true;
}

bool Effect::prepare_stereo(double sample_rate, int max_block, std::string& error, plugin::Role role) {
  if (state_->au) return state_->au->prepare_stereo(sample_rate, max_block, error, role);
  auto& s = *state_;
  if (!(sample_rate > 0.0) || max_block < 1 || !s.processor) {
    error = "Effect is not loaded or setup is invalid.";
    return false;
  }
  IComponent* component = s.component();
  if (!component) {
    error = "VST3 component is unavailable.";
    return false;
  }
  // A plug-in may only be set up again while inactive.
  if (s.active) {
    deactivate_processing(component, s.processor);
    s.active = false;
  }
  const bool instrument = role == plugin::Role::Instrument;
  const int32 audio_in = component->getBusCount(kAudio, kInput);
  const int32 audio_out = component->getBusCount(kAudio, kOutput);
  const int32 event_in = component->getBusCount(kEvent, kInput);
  if (audio_out < 1 || (instrument ? event_in < 1 : audio_in < 1)) {
    error = instrument ? "VST3 does not expose a stereo output and MIDI event input."
                       : "VST3 does not expose a stereo audio input and output.";
    return false;
  }
  if (instrument) {
    const bool ok = negotiate_instrument_buses(component, s.processor, max_block, s.instrument_buses, error);
    std::string text = "[instrument-routing] " + s.class_name + "\n" + s.instrument_buses.routing_report;
    if (text.ends_with('\n')) text.pop_back();  // log_raw ends the line itself
    log_raw(text, LogStream::Err);
    if (!ok) return false;
  } else {
    int in_width = 2;
    int out_width = 2;
    if (!negotiate_effect_buses(component, s.processor, in_width, out_width, error)) return false;
    s.main_in_width = in_width;
    s.main_out_width = out_width;
    if (in_width != 2 || out_width != 2)
      log_raw("[effect-routing] " + s.class_name + ": main bus " + std::to_string(in_width) + " in / " +
                  std::to_string(out_width) + " out (a mono side is adapted to the stereo pair)",
              LogStream::Err);
  }
  if (!activate_processing(component, s.processor, instrument, sample_rate, max_block, kRealtime, error)) return false;
  // As the in-process host does: at a new rate the plug-in gets its state
  // again, or what it derives from the rate at a state restore stays at the
  // rate it was made at (the bake and the rack would not agree).
  if (sample_rate != s.state_rate) {
    s.state_rate = sample_rate;
    if (!s.provider->reapply_component_state())
      log_line("vst3-load", s.class_name + ": refused its own state at a new rate", LogStream::Err);
  }
  s.queue_resend();
  s.latency = std::max<int32>(0, static_cast<int32>(s.processor->getLatencySamples()));
  s.max_block = max_block;
  s.setup_sample_rate = sample_rate;
  s.process_mode = kRealtime;
  init_transport(s.context, sample_rate, s.host_tempo.load());
  s.rewind_requested = false;
  for (auto* v : {&s.scratch_in_left, &s.scratch_in_right, &s.scratch_out_left, &s.scratch_out_right})
    v->assign(static_cast<std::size_t>(max_block), 0.0f);
  s.main_in_channels[0] = s.scratch_in_left.data();
  s.main_in_channels[1] = s.scratch_in_right.data();
  s.main_out_channels[0] = s.scratch_out_left.data();
  s.main_out_channels[1] = s.scratch_out_right.data();
  s.main_in_buffers = AudioBusBuffers{};
  s.main_in_buffers.numChannels = s.main_in_width;
  s.main_in_buffers.channelBuffers32 = s.main_in_channels;
  s.main_out_buffers = AudioBusBuffers{};
  s.main_out_buffers.numChannels = s.main_out_width;
  s.main_out_buffers.channelBuffers32 = s.main_out_channels;
  s.events.clear();
  s.notes.clear();
  s.instrument = instrument;
  s.midi_map.clear();
  if (instrument) s.midi_map = read_midi_map(s.controller);
  s.active = true;
  return true;
}

std::int32_t Effect::latency_frames() const { return state_->au ? state_->au->latency_frames() : state_->latency; }

bool Effect::latency_change_pending() const {
  return state_->au ? state_->au->latency_change_pending() : state_->handler.latency_change_pending();
}

bool Effect::refresh_latency_in_place() {
  if (state_->au) {
    std::string ignored;
    return state_->au->refresh_latency(ignored);
  }
  auto& s = *state_;
  s.handler.take_latency_change();
  if (s.active && s.processor && s.component())
    s.latency = std::max<int32>(0, static_cast<int32>(s.processor->getLatencySamples()));
  return true;
}

bool Effect::refresh_latency(std::string& error) {
  if (state_->au) return state_->au->refresh_latency(error);
  auto& s = *state_;
  IComponent* component = s.component();
  if (!component || !s.processor) {
    error = "Effect is not loaded.";
    return false;
  }
  if (s.handler.take_latency_change() && s.active) {
    s.processor->setProcessing(false);
    component->setActive(false);
    const bool back = component->setActive(true) == kResultOk;
    s.active = back && processing_started(s.processor->setProcessing(true));
    s.queue_resend();
  }
  if (!s.active) {
    error = "The plug-in did not come back after announcing a new latency (VST3 reactivation failed).";
    return false;
  }
  s.latency = std::max<int32>(0, static_cast<int32>(s.processor->getLatencySamples()));
  return true;
}

bool Effect::reset_processing() {
  if (state_->au) return false;
  auto& s = *state_;
  IComponent* component = s.component();
  if (!component || !s.processor || !s.active) return false;
  // As the in-process host does: many plug-ins keep their filter and
  // envelope memory, delay lines and LFO phases through a reactivation
  // (mda's), so an effect that has processed audio is made again with its
  // state, and the render that follows plays what a fresh load plays.
  if (s.processed && s.renewable && !s.instrument && !s.editor_opened) {
    if (!renew_effect()) return false;
    component = s.component();
  }
  let_release_die();
  s.processor->setProcessing(false);
  component->setActive(false);
  const bool back = component->setActive(true) == kResultOk;
  s.active = back && processing_started(s.processor->setProcessing(true));
  s.events.clear();
  s.notes.clear();
  s.queue_resend();
  return s.active;
}

void Effect::let_release_die() {
  auto& s = *state_;
  if (!s.instrument || !s.active || !s.processor) return;
  const int block = std::max<int32>(std::min(s.max_block, s.instrument_buses.max_block), 1);
  std::vector<float> out(2 * static_cast<std::size_t>(block));
  std::vector<midi::Message> offs;
  vst3::play_release_out(
      s.notes, s.last_peak, s.setup_sample_rate, block,
      [&offs](int channel, int pitch) {
        offs.push_back(
            midi::Message{static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(pitch), 0, 0});
      },
      [&]() -> std::optional<float> {
        const bool ok =
            process_instrument_rt(out.data(), block, offs.empty() ? nullptr : offs.data(), offs.size(), nullptr);
        offs.clear();
        if (!ok) return std::nullopt;
        return s.last_peak;
      });
}

bool Effect::renew_effect() {
  auto& s = *state_;
  const double rate = s.setup_sample_rate;
  const int32 block = s.max_block;
  const int32 mode = s.process_mode;
  const ProcessContext context = s.context;  // the transport runs on
  deactivate_processing(s.component(), s.processor);
  s.active = false;
  s.processor = nullptr;
  s.controller = nullptr;
  const bool renewed = s.provider->renew(s.host_context.get(), s.relays);
  if (s.component()) s.processor = FUnknownPtr<IAudioProcessor>(s.component()).getInterface();
  s.controller = s.provider->controller();
  std::string error;
  // The new instance gets its state again once it is set up at the rate.
  s.state_rate = 0.0;
  if (!s.processor || !prepare_stereo(rate, block, error, plugin::Role::Fx)) {
    log_line("vst3-load", s.class_name + ": a new instance for a clean render failed: " + error, LogStream::Err);
    return false;
  }
  if (mode != kRealtime) set_offline(true);
  s.context = context;
  // One that refuses its own state keeps its instance and is reset as
  // before, now and later.
  if (renewed) s.processed = false;
  else s.renewable = false;
  return true;
}

bool Effect::get_state(std::string& blob, std::string& error) {
  if (state_->au) return state_->au->get_state(blob, error);
  auto& s = *state_;
  IComponent* component = s.component();
  if (!component) {
    error = "Effect is not loaded.";
    return false;
  }
  auto component_stream = owned(new MemoryStream());
  if (component->getState(component_stream) != kResultOk) {
    error = "The plug-in refused to give its state.";
    return false;
  }
  std::string controller_state;
  if (s.controller) {
    auto controller_stream = owned(new MemoryStream());
    s.controller->getState(controller_stream);
    controller_state = stream_bytes(*controller_stream);
  }
  blob = pack_state_blob(stream_bytes(*component_stream), controller_state);
  return true;
}

bool Effect::set_state(const std::string& blob, std::string& error) {
  if (state_->au) return state_->au->set_state(blob, error);
  auto& s = *state_;
  IComponent* component = s.component();
  if (!component) {
    error = "Effect is not loaded.";
    return false;
  }
  std::string component_state;
  std::string controller_state;
  if (!unpack_state_blob(blob, component_state, controller_state, error)) return false;
  if (!component_state.empty()) {
    if (component->setState(stream_over(component_state)) != kResultOk) {
      // Some processors refuse the very state they gave while their
      // controller reads it: the values the controller took then reach the
      // processor as changes in its next block, as if set one by one.
      auto values = vst3::values_through_controller(component, s.controller, component_state, 512);
      if (!values) {
        error = "The plug-in refused its saved state.";
        return false;
      }
      std::lock_guard lock(s.resend_mutex);
      s.resend.swap(*values);
      s.resend_pending.store(!s.resend.empty(), std::memory_order_release);
    } else if (s.controller) {
      s.controller->setComponentState(stream_over(component_state));
    }
  }
  if (!controller_state.empty() && s.controller) s.controller->setState(stream_over(controller_state));
  s.state_rate = s.active ? s.setup_sample_rate : 0.0;
  if (s.active && !s.instrument) return refresh_latency(error);
  return true;
}

bool Effect::set_offline(bool offline) {
  if (state_->au) return state_->au->set_offline(offline);
  if (!state_) return false;
  auto& s = *state_;
  const int32 wanted = offline ? kOffline : kRealtime;
  if (!s.active || !s.processor || wanted == s.process_mode) return true;
  IComponent* component = s.component();
  if (!component) return false;
  let_release_die();
  s.processor->setProcessing(false);
  component->setActive(false);
  ProcessSetup setup{wanted, kSample32, s.max_block, s.setup_sample_rate};
  const bool ok = s.processor->setupProcessing(setup) == kResultOk;
  if (!ok) {
    ProcessSetup fallback{kRealtime, kSample32, s.max_block, s.setup_sample_rate};
    s.processor->setupProcessing(fallback);
  }
  component->setActive(true);
  s.processor->setProcessing(true);
  s.queue_resend();
  if (ok) s.process_mode = wanted;
  return ok;
}

bool Effect::set_aux_output_bus(int bus, std::string& error) {
  if (state_->au) return state_->au->set_aux_output_bus(bus, error);
  auto& s = *state_;
  if (!s.active || !s.instrument || !s.processor) {
    error = "No instrument is loaded.";
    return false;
  }
  const int32 requested = bus < 1 ? -1 : bus;
  auto& buses = s.instrument_buses;
  if (requested == buses.aux_bus) return true;
  const auto output_count = static_cast<int32>(buses.output_bus_list.size());
  auto stereo_bus = [&](int32 b) {
    return b >= 1 && b < output_count && buses.output_bus_list[static_cast<std::size_t>(b)].channels == 2;
  };
  if (requested >= 1 && !stereo_bus(requested)) {
    error = "Ambience output must be a stereo output bus.";
    return false;
  }
  IComponent* component = s.component();
  if (!component) {
    error = "No instrument is loaded.";
    return false;
  }
  const int32 old = buses.aux_bus;
  s.processor->setProcessing(false);
  component->setActive(false);
  if (old >= 1) component->activateBus(kAudio, kOutput, old, false);
  bool success = true;
  int32 chosen = -1;
  if (requested >= 1) {
    success = component->activateBus(kAudio, kOutput, requested, true) == kResultOk;
    if (success) {
      chosen = requested;
    } else if (old >= 1) {
      chosen = component->activateBus(kAudio, kOutput, old, true) == kResultOk ? old : -1;
    }
  }
  component->setActive(true);
  s.processor->setProcessing(true);
  s.queue_resend();
  buses.aux_bus = stereo_bus(chosen) ? chosen : -1;
  if (!success) {
    error = "The instrument refused the ambience output.";
    return false;
  }
  return true;
}

std::int32_t Effect::aux_output_bus() const {
  return state_->au ? state_->au->aux_output_bus() : state_->instrument_buses.aux_bus;
}

std::vector<OutputBusInfo> Effect::instrument_output_buses() const {
  if (state_->au) return state_->au->output_buses();
  return state_->instrument ? state_->instrument_buses.output_bus_list : std::vector<OutputBusInfo>{};
}

bool Effect::instrument_mode() const { return state_->au ? state_->au->instrument_mode() : state_->instrument; }
bool Effect::ready() const { return state_->au ? state_->au->ready() : state_->active; }

void Effect::set_tempo(double bpm) {
  if (state_->au) state_->au->set_tempo(bpm);
  if (std::isfinite(bpm)) state_->host_tempo = std::clamp(bpm, MIN_TEMPO, MAX_TEMPO);
}

double Effect::host_tempo() const { return state_->host_tempo.load(); }

void Effect::rewind_transport() {
  if (state_->au) state_->au->rewind_transport();
  state_->rewind_requested = true;
}

bool Effect::maps_controller(int controller) const {
  const auto& s = *state_;
  if (!s.midi_map.any) return false;
  return s.midi_map.lookup(0, controller).has_value();
}

const std::string& Effect::instance_id() const { return state_->instance_id; }
const std::string& Effect::class_name() const { return state_->class_name; }

bool Effect::open_editor(std::string& error) {
  if (state_->au) return state_->au->open_editor(error);
  auto& s = *state_;
  s.editor_opened = true;
  return open_vst3_editor(s.controller, s.class_name.empty() ? "Quillmere" : s.class_name, error);
}

namespace {

// Whether the object takes a block of `frames` frames now, as an effect or
// as an instrument.
bool takes_block(const EffectState& s, int frames, bool instrument) {
  return s.active && s.instrument == instrument && frames >= 1 && frames <= s.max_block;
}

// The plug-in's process call on the rows its buses point at, with the
// block's parameter changes and transport.
bool run_block(EffectState& s, int frames) {
  s.main_in_buffers.silenceFlags = 0;
  s.main_out_buffers.silenceFlags = 0;
  ProcessData data;
  data.processMode = s.process_mode;
  data.symbolicSampleSize = kSample32;
  data.numSamples = frames;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &s.main_in_buffers;
  data.outputs = &s.main_out_buffers;
  data.inputParameterChanges = &s.param_changes;
  data.processContext = &s.context;
  s.handler.transfer().transfer_changes_to(s.param_changes);
  s.take_resend();
  s.start_block_transport();
  if (s.processor->process(data) != kResultOk) return false;
  s.processed = true;
  s.advance(s.context, frames);
  s.param_changes.clear();
  return true;
}
}  // namespace

bool Effect::start_fresh() {
  if (state_->au) return false;
  auto& s = *state_;
  if (s.instrument) return reset_processing();
  ProcessContext kept = s.context;
  const bool fresh = vst3::start_fresh(
      s.setup_sample_rate,
      [&] {
        // Made again when it has processed audio; a new instance's memory,
        // whatever its allocation held, is written by the priming.
        const bool back = reset_processing();
        kept = s.context;
        return back;
      },
      [&](int frames) {
        if (!takes_block(s, frames, false)) return false;
        // The plug-in may write into its input: silence again every block.
        std::fill_n(s.scratch_in_left.data(), frames, 0.0f);
        std::fill_n(s.scratch_in_right.data(), frames, 0.0f);
        return run_block(s, frames);
      });
  // The priming is unheard: the transport runs on from where it stood.
  s.context = kept;
  return fresh;
}

bool Effect::process_stereo_rt(const float* in, float* out, int frames) {
  if (state_->au) return state_->au->process_stereo_rt(in, out, frames);
  auto& s = *state_;
  if (!takes_block(s, frames, false) || !in || !out) return false;
  const auto n = static_cast<std::size_t>(frames);
  float* in_l = s.scratch_in_left.data();
  float* in_r = s.scratch_in_right.data();
  if (s.main_in_width == 1) {
    for (std::size_t i = 0; i < n; ++i) in_l[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
  } else {
    rt::deinterleave_stereo(in, in_l, in_r, n);
  }
  if (!run_block(s, frames)) return false;
  const float* out_l = s.scratch_out_left.data();
  const float* out_r = s.main_out_width == 1 ? out_l : s.scratch_out_right.data();
  rt::interleave_stereo(out_l, out_r, out, n);
  return true;
}

bool Effect::rows_capable() const { return !state_->au; }

bool Effect::process_rows_rt(const float* in_l, const float* in_r, float* out_l, float* out_r, int frames) {
  auto& s = *state_;
  if (s.au || !takes_block(s, frames, false) || !in_l || !in_r || !out_l || !out_r) return false;
  const auto n = static_cast<std::size_t>(frames);
  if (s.main_in_width == 1) {
    float* mono = s.scratch_in_left.data();
    for (std::size_t i = 0; i < n; ++i) mono[i] = (in_l[i] + in_r[i]) * 0.5f;
  } else {
    s.main_in_channels[0] = const_cast<float*>(in_l);
    s.main_in_channels[1] = const_cast<float*>(in_r);
  }
  s.main_out_channels[0] = out_l;
  s.main_out_channels[1] = out_r;
  const bool ok = run_block(s, frames);
  s.main_in_channels[0] = s.scratch_in_left.data();
  s.main_in_channels[1] = s.scratch_in_right.data();
  s.main_out_channels[0] = s.scratch_out_left.data();
  s.main_out_channels[1] = s.scratch_out_right.data();
  if (ok && s.main_out_width == 1) std::copy_n(out_l, n, out_r);
  return ok;
}

bool Effect::process_stereo(const float* in, float* out, int frames, std::string& error) {
  if (state_->au) {
    if (state_->au->process_stereo_rt(in, out, frames)) return true;
    error = "The Audio Unit refused a block.";
    return false;
  }
  const auto& s = *state_;
  if (!takes_block(s, frames, false) || !in || !out) {
    error = "VST3 process block is invalid.";
    return false;
  }
  if (!process_stereo_rt(in, out, frames)) {
    error = "VST3 process call failed.";
    return false;
  }
  return true;
}

namespace {

// The value a mapped channel message carries to its parameter.
ParamValue mapped_value(const midi::Message& m) {
  switch (m.status & 0xF0) {
    case 0xD0: return m.data1 / 127.0;
    case 0xE0: return (m.data2 * 128 + m.data1) / 16383.0;
    default: return m.data2 / 127.0;
  }
}

// The MIDI map's controller number of a message, or -1 when none applies.
int mapped_controller(const midi::Message& m) {
  switch (m.status & 0xF0) {
    case 0xB0: return MidiControllerMap::slot_of(m.data1) >= 0 && m.data1 < 128 ? m.data1 : -1;
    case 0xD0: return kAfterTouch;
    case 0xE0: return kPitchBend;
    default: return -1;
  }
}

}  // namespace

bool Effect::process_instrument_rt(float* out, int frames, const midi::Message* messages, unsigned long count,
                                   float* aux) {
  if (state_->au) return state_->au->process_instrument_rt(out, frames, messages, count, aux);
  auto& s = *state_;
  if (!takes_block(s, frames, true) || !out || (count > 0 && !messages)) return false;
  auto& buses = s.instrument_buses;
  if (frames > buses.max_block || buses.output_buffers.empty()) {
    s.events.clear();
    return false;
  }
  const auto offset_of = [&](const midi::Message& m) { return std::clamp<int32>(m.frame_offset, 0, frames - 1); };
  // Each MIDI message opens a process call of its own on its frame, as the
  // offline render does: mda's pianos, among others, let a note-off at some
  // offsets inside a call pass unheard, and the note then sounds on. The
  // calls run in the order of their frames; the messages of one frame keep
  // the order they came in. No memory is taken: the next frame is found by
  // looking over the block's few messages again.
  bool first = true;
  float peak = 0.0f;
  for (int32 at = 0; at < frames;) {
    int32 next = frames;
    for (unsigned long i = 0; i < count; ++i)
      if (messages[i].valid()) {
        const int32 offset = offset_of(messages[i]);
        if (offset > at && offset < next) next = offset;
      }
    s.events.clear();
    int mapped = 0;
    for (unsigned long i = 0; i < count; ++i) {
      const midi::Message& m = messages[i];
      if (!m.valid() || offset_of(m) != at) continue;
      const int16 channel = m.status & 0x0F;
      const int kind = m.status & 0xF0;
      if (kind == 0x80 || kind == 0x90) {
        Event e{};
        e.busIndex = 0;
        e.sampleOffset = 0;
        e.ppqPosition = 0;
        e.flags = Event::kIsLive;
        if (kind == 0x90 && m.data2 >= 1) {
          e.type = Event::kNoteOnEvent;
          e.noteOn = NoteOnEvent{channel, static_cast<int16>(m.data1),    0.0f, m.data2 / 127.0f,
                                 0,       s.notes.start(channel, m.data1)};
          s.events.addEvent(e);
        } else {
          e.type = Event::kNoteOffEvent;
          s.notes.end(channel, m.data1, [&](int32 id) {
            e.noteOff = NoteOffEvent{channel, static_cast<int16>(m.data1), m.data2 / 127.0f, id, 0.0f};
            s.events.addEvent(e);
          });
        }
        continue;
      }
      const int controller = mapped_controller(m);
      if (controller < 0) continue;
      const int slot = MidiControllerMap::slot_of(controller);
      const auto id = s.midi_map.param[static_cast<std::size_t>(channel)][static_cast<std::size_t>(slot)];
      if (id < 0 || mapped >= MAX_MAPPED_CHANGES) continue;
      s.mapped[static_cast<std::size_t>(mapped++)] = {static_cast<ParamID>(id), mapped_value(m), 0};
    }
    const int32 n = next - at;
    buses.clear_for_block(n);
    if (first) {
      // The controller's changes and the values to send again go with the
      // block's first call.
      s.handler.transfer().transfer_changes_to(s.param_changes);
      s.take_resend();
      first = false;
    }
    for (int i = 0; i < mapped; ++i) {
      const auto& change = s.mapped[static_cast<std::size_t>(i)];
      int32 index = 0;
      if (auto* queue = s.param_changes.addParameterData(change.id, index)) {
        int32 point = 0;
        queue->addPoint(change.offset, change.value, point);
      }
    }
    s.start_block_transport();
    ProcessData data;
    data.processMode = s.process_mode;
    data.symbolicSampleSize = kSample32;
    data.numSamples = n;
    data.numInputs = static_cast<int32>(buses.input_buffers.size());
    data.inputs = buses.input_buffers.empty() ? nullptr : buses.input_buffers.data();
    data.numOutputs = static_cast<int32>(buses.output_buffers.size());
    data.outputs = buses.output_buffers.data();
    data.inputParameterChanges = &s.param_changes;
    data.inputEvents = &s.events;
    data.processContext = &s.context;
    const bool ok = s.processor->process(data) == kResultOk;
    if (ok) s.advance(s.context, n);
    s.param_changes.clear();
    s.events.clear();
    if (!ok) return false;
    // The block's peak is the loudest of its calls: the release check reads it.
    peak = std::max(peak, main_output_peak(buses, n));
    const auto count_n = static_cast<std::size_t>(n);
    const auto from = static_cast<std::size_t>(at) * 2;
    const float* left = buses.output_storage[0].channels[0].data();
    const float* right = buses.output_storage[0].channels[1].data();
    rt::interleave_stereo(left, right, out + from, count_n);
    if (buses.aux_bus >= 1) {
      const auto& ambience = buses.output_storage[static_cast<std::size_t>(buses.aux_bus)].channels;
      const float* al = ambience[0].data();
      const float* ar = ambience[1].data();
      if (aux) {
        rt::interleave_stereo(al, ar, aux + from, count_n);
      } else {
        for (std::size_t i = 0; i < count_n; ++i) {
          out[from + 2 * i] += al[i];
          out[from + 2 * i + 1] += ar[i];
        }
      }
    }
    at = next;
  }
  s.last_peak = peak;
  return true;
}

}  // namespace qm::vst3
