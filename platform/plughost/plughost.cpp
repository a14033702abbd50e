#include "platform/plughost/plughost.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "platform/vst3/buses.hpp"
#include "platform/vst3/event_list.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/native_ui.hpp"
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

namespace {

// Until a caller renders at its own rate, the plug-in is prepared with these.
constexpr double DEFAULT_SAMPLE_RATE = 44100.0;
constexpr int DEFAULT_BLOCK = 512;
constexpr double HOST_TEMPO = 120.0;
constexpr int EVENT_CAPACITY = 4096;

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

// A MIDI message placed on a frame of the render.
struct TimedMessage {
  std::int64_t frame;
  const MidiMessage* message;
};

void check_range(const char* what, int value, int low, int high) {
  if (value < low || value > high)
    throw ValueError(std::string("MIDI ") + what + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                     ", got " + std::to_string(value));
}

void validate(const MidiMessage& m) {
  if (!std::isfinite(m.time) || m.time < 0.0)
    throw ValueError("MIDI message time must be a finite number of seconds, 0 or more");
  if (m.type == MidiMessage::Type::Clock) return;
  check_range("channel", m.channel, 0, 15);
  switch (m.type) {
    case MidiMessage::Type::NoteOn:
    case MidiMessage::Type::NoteOff:
      check_range("note", m.note, 0, 127);
      check_range("velocity", m.velocity, 0, 127);
      break;
    case MidiMessage::Type::ControlChange:
      check_range("control", m.control, 0, 127);
      check_range("value", m.value, 0, 127);
      break;
    case MidiMessage::Type::ProgramChange:
      check_range("program", m.program, 0, 127);
      break;
    case MidiMessage::Type::Clock:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MIDI messages

MidiMessage MidiMessage::note_on(int channel, int note, int velocity, double time) {
  MidiMessage m;
  m.type = Type::NoteOn;
  m.channel = channel;
  m.note = note;
  m.velocity = velocity;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::note_off(int channel, int note, int velocity, double time) {
  MidiMessage m = note_on(channel, note, velocity, time);
  m.type = Type::NoteOff;
  return m;
}
MidiMessage MidiMessage::control_change(int channel, int control, int value, double time) {
  MidiMessage m;
  m.type = Type::ControlChange;
  m.channel = channel;
  m.control = control;
  m.value = value;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::program_change(int channel, int program, double time) {
  MidiMessage m;
  m.type = Type::ProgramChange;
  m.channel = channel;
  m.program = program;
  m.time = time;
  return m;
}
MidiMessage MidiMessage::clock(double time) {
  MidiMessage m;
  m.type = Type::Clock;
  m.time = time;
  return m;
}

MidiMessage MidiMessage::from_record(const qm::Json& record) {
  if (!record.is_object()) throw ValueError("A MIDI message record must be an object");
  auto text_field = record.find("type");
  if (text_field == record.end() || !text_field->is_string()) throw ValueError("A MIDI message record needs a \"type\"");
  const std::string type = text_field->get<std::string>();
  auto int_field = [&record](const char* key) -> int {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return 0;
    if (it->is_number_integer() || it->is_boolean()) return it->is_boolean() ? (it->get<bool>() ? 1 : 0)
                                                                              : static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1000000, 1000000));
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e6) return static_cast<int>(v);
    }
    throw ValueError(std::string("MIDI message field \"") + key + "\" must be a whole number");
  };
  double time = 0.0;
  if (auto it = record.find("time"); it != record.end() && !it->is_null()) {
    if (!it->is_number()) throw ValueError("MIDI message field \"time\" must be a number");
    time = it->get<double>();
  }
  MidiMessage m;
  if (type == "note_on") m = note_on(int_field("channel"), int_field("note"), int_field("velocity"), time);
  else if (type == "note_off") m = note_off(int_field("channel"), int_field("note"), int_field("velocity"), time);
  else if (type == "control_change") m = control_change(int_field("channel"), int_field("control"), int_field("value"), time);
  else if (type == "program_change") m = program_change(int_field("channel"), int_field("program"), time);
  else if (type == "clock") m = clock(time);
  else throw ValueError("Unknown MIDI message type \"" + type + "\"");
  validate(m);
  return m;
}

qm::Json MidiMessage::to_record() const {
  qm::Json r = qm::Json::object();
  switch (type) {
    case Type::NoteOn:
    case Type::NoteOff:
      r["type"] = type == Type::NoteOn ? "note_on" : "note_off";
      r["channel"] = channel;
      r["note"] = note;
      r["velocity"] = velocity;
      break;
    case Type::ControlChange:
      r["type"] = "control_change";
      r["channel"] = channel;
      r["control"] = control;
      r["value"] = value;
      break;
    case Type::ProgramChange:
      r["type"] = "program_change";
      r["channel"] = channel;
      r["program"] = program;
      break;
    case Type::Clock:
      r["type"] = "clock";
      break;
  }
  r["time"] = time;
  return r;
}

std::vector<MidiMessage> midi_messages_from_records(const qm::Json& records) {
  std::vector<MidiMessage> out;
  if (records.is_null()) return out;
  if (!records.is_array()) throw ValueError("MIDI messages must be a list of records");
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(MidiMessage::from_record(r));
  return out;
}

std::string normalize_parameter_name(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      gap = true;
    }
  }
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
  return out;
}

// ---------------------------------------------------------------------------
// The hosted instance

class PluginImpl : public std::enable_shared_from_this<PluginImpl> {
 public:
  PluginImpl(const std::string& path, const std::optional<std::string>& plugin_name);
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
  std::string raw_state();
  void set_raw_state(std::string_view blob);
  int latency();
  std::vector<Parameter> parameters();
  Parameter parameter(std::string_view name);
  void show_editor();

  // Parameter access (lock held by the caller).
  double get_raw(ParamID id) const { return controller_ ? controller_->getParamNormalized(id) : 0.0; }
  void set_raw(ParamID id, double raw);
  double to_plain(ParamID id, double raw) const { return controller_ ? controller_->normalizedParamToPlain(id, raw) : raw; }
  double to_raw(ParamID id, double plain) const { return controller_ ? controller_->plainParamToNormalized(id, plain) : plain; }
  std::string text_of(ParamID id, double raw) const;
  bool raw_from_text(ParamID id, const std::string& text, double& raw) const;

 private:
  void prepare(double sample_rate, int max_block, int32 mode);
  void ensure_prepared() {
    if (!active_) prepare(DEFAULT_SAMPLE_RATE, DEFAULT_BLOCK, mode_);
  }
  void restart_processing();
  // False only when a zero-frame (parameter flush) call is refused.
  bool run_block(int32 frames);
  void flush_parameters();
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
  std::unique_ptr<HostApplication> host_;  // not reference counted: its addRef/release do nothing
  std::unique_ptr<vst3::PlugProvider> provider_;
  vst3::RelaySlots relays_;
  IPtr<IAudioProcessor> processor_;
  IEditController* controller_ = nullptr;  // owned by the provider
  vst3::EditorParameterHandler handler_;
  vst3::ParameterChanges param_changes_{512, 64};
  vst3::EventList events_{EVENT_CAPACITY};
  std::optional<ParamID> program_param_;
  int32 program_steps_ = 0;

  bool active_ = false;
  double sample_rate_ = 0.0;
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
  std::bitset<16 * 128> held_;  // notes this host started and has not ended
};

PluginImpl::PluginImpl(const std::string& given_path, const std::optional<std::string>& plugin_name)
    : path(strip_trailing_separators(given_path)) {
  std::string error;
  module_ = vst3::Module::create(path, error);
  if (!module_) throw PluginLoadError(error);
  std::vector<const vst3::ClassInfo*> audio;
  for (const auto& c : module_->factory().classes())
    if (c.is_audio_module()) audio.push_back(&c);
  if (audio.empty()) throw PluginLoadError("The VST3 bundle contains no audio-effect class: " + path);
  std::vector<std::string> names;
  for (auto* c : audio) names.push_back(c->name);
  const vst3::ClassInfo* chosen = nullptr;
  if (plugin_name) {
    for (auto* c : audio)
      if (c->name == *plugin_name) chosen = c;
    if (!chosen)
      throw PluginLoadError("The plugin at " + path + " contains no plugin named \"" + *plugin_name +
                            "\"; its plugins are: " + quoted_list(names));
  } else if (audio.size() > 1) {
    throw PluginLoadError("The plugin at " + path + " contains " + std::to_string(audio.size()) +
                          " plugins; pass plugin_name with one of the following values: " + quoted_list(names));
  } else {
    chosen = audio.front();
  }
  class_name = chosen->name;

  host_ = std::make_unique<HostApplication>();
  module_->factory().set_host_context(host_.get());
  provider_ = std::make_unique<vst3::PlugProvider>(module_, *chosen);
  if (!provider_->setup_component_and_controller(host_.get(), relays_))
    throw PluginLoadError("VST3 component initialization failed: " + class_name + " (" + path + ")");
  processor_ = FUnknownPtr<IAudioProcessor>(provider_->component()).getInterface();
  if (!processor_) throw PluginLoadError("VST3 effect exposes no audio processor: " + path);
  controller_ = provider_->controller();
  if (!provider_->setup_note().empty())
    log_line("vst3-load", class_name + ": " + provider_->setup_note(), LogStream::Err);

  auto* component = provider_->component();
  const bool instrument_token = chosen->has_sub_category("Instrument");
  instrument = instrument_token || (component->getBusCount(kAudio, kInput) == 0 &&
                                    component->getBusCount(kEvent, kInput) > 0);

  if (controller_) {
    controller_->setComponentHandler(&handler_);
    // A separate controller starts from the component's own state.
    if (!provider_->single_component()) {
      auto stream = owned(new MemoryStream());
      if (component->getState(stream) == kResultOk) {
        auto copy = vst3::stream_over(vst3::stream_bytes(*stream));
        controller_->setComponentState(copy);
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
  if (controller_) controller_->setComponentHandler(nullptr);
  relays_.disconnect();
  processor_ = nullptr;
  controller_ = nullptr;
  provider_.reset();  // terminates component and controller
  host_.reset();
  module_.reset();  // ModuleExit and unload, after the last object is gone
}

void PluginImpl::prepare(double sample_rate, int max_block, int32 mode) {
  // Smaller blocks fit the current setup; only a new rate, a larger block or
  // another process mode needs a new one (which ends what is sounding).
  if (active_ && sample_rate == sample_rate_ && max_block <= max_block_ && mode == mode_) return;
  if (active_ && sample_rate == sample_rate_) max_block = std::max(max_block, max_block_);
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
  held_.reset();
  active_ = true;
}

void PluginImpl::restart_processing() {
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
  held_.reset();
  events_.clear();  // notes still waiting belong to the performance that ended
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
  if (r != kResultOk && frames == 0) return false;  // the changes wait for the next real block
  param_changes_.clear();
  events_.clear();
  if (r != kResultOk) throw PluginError("VST3 process call failed: " + class_name);
  vst3::advance_transport(context_, frames);
  return true;
}

void PluginImpl::flush_parameters() {
  ensure_prepared();
  // Some plug-ins refuse an empty block; their changes then reach them with
  // the next rendered one.
  run_block(0);
}

void PluginImpl::set_raw(ParamID id, double raw) {
  raw = std::clamp(raw, 0.0, 1.0);
  if (controller_) controller_->setParamNormalized(id, raw);
  param_changes_.add_change(id, 0, raw);
  flush_parameters();
}

std::string PluginImpl::text_of(ParamID id, double raw) const {
  if (!controller_) return {};
  String128 text{};
  if (controller_->getParamStringByValue(id, raw, text) != kResultOk) return {};
  return vst3::utf16_to_utf8(text, 128);
}

bool PluginImpl::raw_from_text(ParamID id, const std::string& text, double& raw) const {
  if (!controller_) return false;
  String128 wide{};
  vst3::utf8_to_utf16(text, wide, 128);
  ParamValue value = 0.0;
  if (controller_->getParamValueByString(id, wide, value) != kResultOk || !std::isfinite(value)) return false;
  raw = value;
  return true;
}

void PluginImpl::send_note(int channel, int note, int velocity, bool on, int32 offset) {
  Event e{};
  e.busIndex = 0;
  e.sampleOffset = offset;
  e.flags = Event::kIsLive;
  const auto key = static_cast<std::size_t>(channel * 128 + note);
  if (on && velocity > 0) {
    e.type = Event::kNoteOnEvent;
    e.noteOn.channel = static_cast<int16>(channel);
    e.noteOn.pitch = static_cast<int16>(note);
    e.noteOn.velocity = static_cast<float>(velocity) / 127.0f;
    e.noteOn.noteId = -1;
    held_.set(key);
  } else {
    e.type = Event::kNoteOffEvent;
    e.noteOff.channel = static_cast<int16>(channel);
    e.noteOff.pitch = static_cast<int16>(note);
    e.noteOff.velocity = static_cast<float>(velocity) / 127.0f;
    e.noteOff.noteId = -1;
    held_.reset(key);
  }
  events_.addEvent(e);
}

void PluginImpl::send_controller(const MidiMessage& m, int32 offset) {
  if (controller_) {
    FUnknownPtr<IMidiMapping> mapping(controller_);
    ParamID id = 0;
    if (mapping && mapping->getMidiControllerAssignment(0, static_cast<int16>(m.channel),
                                                        static_cast<CtrlNumber>(m.control), id) == kResultOk) {
      param_changes_.add_change(id, offset, m.value / 127.0);
      return;
    }
  }
  // VST3 has no channel-mode messages: end the notes this host started.
  if (m.control == 120 || m.control == 123) {
    for (int note = 0; note < 128; ++note)
      if (held_.test(static_cast<std::size_t>(m.channel * 128 + note))) send_note(m.channel, note, 0, false, offset);
  }
}

void PluginImpl::send_program(const MidiMessage& m, int32 offset) {
  if (!program_param_) return;
  const double raw = program_steps_ > 0 ? std::min(1.0, static_cast<double>(m.program) / program_steps_) : 0.0;
  param_changes_.add_change(*program_param_, offset, raw);
}

std::int64_t PluginImpl::check_render(const std::vector<MidiMessage>& messages, const RenderOptions& o) const {
  if (!std::isfinite(o.duration) || o.duration < 0.0) throw ValueError("duration must be a finite number of seconds, 0 or more");
  if (!std::isfinite(o.sample_rate) || o.sample_rate <= 0.0) throw ValueError("sample_rate must be a positive number");
  if (o.buffer_size < 1) throw ValueError("buffer_size must be at least 1");
  const int channels = o.num_channels.value_or(2);
  if (channels < 1) throw ValueError("num_channels must be at least 1");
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
    auto f = static_cast<std::int64_t>(std::floor(m.time * o.sample_rate));
    f = frames > 0 ? std::min(f, frames - 1) : 0;
    timed.push_back({f, &m});
  }
  std::stable_sort(timed.begin(), timed.end(), [](const TimedMessage& a, const TimedMessage& b) { return a.frame < b.frame; });

  prepare(o.sample_rate, o.buffer_size, o.offline ? kOffline : kRealtime);
  if (o.reset) restart_processing();

  std::size_t next = 0;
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
    queue_until(1, 0);
    run_block(0);
    return;
  }
  const auto& bus0 = buses_.output_storage.at(0).channels;
  for (std::int64_t start = 0; start < frames; start += o.buffer_size) {
    const auto n = static_cast<int32>(std::min<std::int64_t>(o.buffer_size, frames - start));
    queue_until(start + n, start);
    run_block(n);
    const float* left = bus0.size() > 0 ? bus0[0].data() : nullptr;
    const float* right = bus0.size() > 1 ? bus0[1].data() : left;
    for (int c = 0; c < channels; ++c) {
      float* dst = rows[c] + start;
      if (!left || (channels > 1 && c >= 2)) {
        std::fill_n(dst, n, 0.0f);
      } else if (channels == 1) {
        for (int32 i = 0; i < n; ++i) dst[i] = 0.5f * (left[i] + right[i]);
      } else {
        std::copy_n(c == 0 ? left : right, n, dst);
      }
    }
  }
}

void PluginImpl::render_block(const MidiMessage* messages, std::size_t count, float* const* out, int channels,
                              int frames, double sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate <= 0.0) throw ValueError("sample_rate must be a positive number");
  if (frames < 0) throw ValueError("frames must be 0 or more");
  if (channels < 1) throw ValueError("num_channels must be at least 1");
  for (std::size_t i = 0; i < count; ++i) validate(messages[i]);
  if (!instrument) throw PluginError(class_name + " is an effect: it processes audio, it does not render MIDI");
  prepare(sample_rate, std::max(frames, 1), kRealtime);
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

int PluginImpl::output_channels(double sample_rate, int buffer_size) {
  check_process_arguments(sample_rate, buffer_size, 1);
  if (instrument) throw PluginError(class_name + " is an instrument: render it from MIDI messages");
  prepare(sample_rate, buffer_size, mode_);
  return out_width_;
}

AudioBuffer<float> PluginImpl::process(const AudioBuffer<float>& input, double sample_rate, int buffer_size, bool reset) {
  check_process_arguments(sample_rate, buffer_size, input.channels());
  const int width = output_channels(sample_rate, buffer_size);
  AudioBuffer<float> out(static_cast<std::size_t>(width), input.frames());
  const float* in[2] = {input.channel(0).data(), input.channel(input.channels() > 1 ? 1 : 0).data()};
  float* rows[2] = {out.channel(0).data(), width > 1 ? out.channel(1).data() : nullptr};
  process_into(in, static_cast<int>(input.channels()), rows, width, input.frames(), sample_rate, buffer_size, reset);
  return out;
}

void PluginImpl::process_into(const float* const* in, int in_channels, float* const* out, int out_channels,
                              std::size_t frames, double sample_rate, int buffer_size, bool reset) {
  check_process_arguments(sample_rate, buffer_size, static_cast<std::size_t>(std::max(in_channels, 0)));
  if (out_channels != output_channels(sample_rate, buffer_size))
    throw ValueError("the plug-in writes " + std::to_string(out_width_) + " channels, got rows for " +
                     std::to_string(out_channels));
  if (reset) restart_processing();
  const float* in_l = in[0];
  const float* in_r = in[in_channels > 1 ? 1 : 0];
  for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(buffer_size)) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(buffer_size), frames - start);
    for (std::size_t i = 0; i < n; ++i) {
      const float l = in_l[start + i];
      const float r = in_r[start + i];
      if (in_width_ == 1) {
        scratch_[0][i] = (l + r) * 0.5f;
      } else {
        scratch_[0][i] = l;
        scratch_[1][i] = r;
      }
    }
    run_block(static_cast<int32>(n));
    for (int c = 0; c < out_width_; ++c) std::copy_n(scratch_[2 + c].begin(), n, out[c] + start);
  }
}

void PluginImpl::reset() {
  ensure_prepared();
  restart_processing();
}

std::string PluginImpl::raw_state() {
  if (!param_changes_.empty()) flush_parameters();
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
  std::string component_state, controller_state, error;
  if (!vst3::unpack_state_blob(blob, component_state, controller_state, error)) throw ValueError(error);
  // The restored state replaces any change still waiting for a block.
  param_changes_.clear();
  handler_.transfer().remove_changes();
  if (!component_state.empty()) {
    if (provider_->component()->setState(vst3::stream_over(component_state)) != kResultOk)
      throw PluginError("The plug-in refused its saved state.");
    if (controller_) controller_->setComponentState(vst3::stream_over(component_state));
  }
  if (controller_ && !controller_state.empty()) controller_->setState(vst3::stream_over(controller_state));
}

int PluginImpl::latency() {
  ensure_prepared();
  if (!param_changes_.empty()) run_block(0);
  if (handler_.take_latency_change()) restart_processing();
  return static_cast<int>(std::min<uint32>(processor_->getLatencySamples(), 1u << 30));
}

Parameter PluginImpl::make_parameter(const ParameterInfo& info) {
  Parameter p;
  p.impl_ = shared_from_this();
  p.id_ = info.id;
  p.name_ = vst3::utf16_to_utf8(info.title, 128);
  p.units_ = vst3::utf16_to_utf8(info.units, 128);
  p.step_count_ = info.stepCount;
  p.is_list_ = (info.flags & ParameterInfo::kIsList) != 0;
  p.read_only_ = (info.flags & ParameterInfo::kIsReadOnly) != 0;
  p.default_raw_ = info.defaultNormalizedValue;
  return p;
}

std::vector<Parameter> PluginImpl::parameters() {
  std::vector<Parameter> out;
  if (!controller_) return out;
  const int32 count = controller_->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo info{};
    if (controller_->getParameterInfo(i, info) == kResultOk) out.push_back(make_parameter(info));
  }
  return out;
}

Parameter PluginImpl::parameter(std::string_view name) {
  auto all = parameters();
  for (auto& p : all)
    if (p.name() == name) return p;
  for (auto& p : all)
    if (normalize_parameter_name(p.name()) == name) return p;
  throw KeyError(class_name + " has no parameter named \"" + std::string(name) + "\"");
}

void PluginImpl::show_editor() {
  std::string error;
  vst3::refuse_vst3_editor(controller_, error);
  throw EditorUnavailableError(error);
}

// ---------------------------------------------------------------------------
// Parameter

std::string Parameter::identifier() const { return normalize_parameter_name(name_); }

double Parameter::raw_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->get_raw(id_);
}

void Parameter::set_raw_value(double raw) {
  if (!std::isfinite(raw)) throw ValueError("A raw parameter value must be a finite number from 0.0 to 1.0");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->set_raw(id_, raw);
}

double Parameter::value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->to_plain(id_, impl_->get_raw(id_));
}

void Parameter::set_value(double value) {
  if (!std::isfinite(value)) throw ValueError("A parameter value must be a finite number");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->set_raw(id_, impl_->to_raw(id_, value));
}

double Parameter::raw_value_for(double value) const {
  if (!std::isfinite(value)) throw ValueError("A parameter value must be a finite number");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::clamp(impl_->to_raw(id_, value), 0.0, 1.0);
}

std::string Parameter::text() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->text_of(id_, impl_->get_raw(id_));
}

ParameterRange Parameter::range() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ParameterRange r;
  r.min = impl_->to_plain(id_, 0.0);
  r.max = impl_->to_plain(id_, 1.0);
  if (step_count_ > 0) r.step = (*r.max - *r.min) / step_count_;
  return r;
}

std::vector<std::string> Parameter::value_texts() const {
  std::vector<std::string> out;
  if (step_count_ < 1 || step_count_ + 1 > MAX_LISTED_VALUES) return out;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (int i = 0; i <= step_count_; ++i) out.push_back(impl_->text_of(id_, static_cast<double>(i) / step_count_));
  return out;
}

qm::Json Parameter::typed_value() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const double raw = impl_->get_raw(id_);
  if (step_count_ == 1) return raw >= 0.5;
  if (is_list_) return impl_->text_of(id_, raw);
  return impl_->to_plain(id_, raw);
}

void Parameter::set_typed_value(const qm::Json& value) {
  if (value.is_boolean()) {
    set_raw_value(value.get<bool>() ? 1.0 : 0.0);
    return;
  }
  if (value.is_number()) {
    set_value(value.get<double>());
    return;
  }
  if (!value.is_string()) throw ValueError("Parameter " + name_ + " takes a number, a boolean or a text");
  const std::string text = value.get<std::string>();
  if (step_count_ >= 1 && step_count_ + 1 <= MAX_LISTED_VALUES) {
    const auto texts = value_texts();
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) {
        set_raw_value(static_cast<double>(i) / step_count_);
        return;
      }
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  double raw = 0.0;
  if (!impl_->raw_from_text(id_, text, raw))
    throw ValueError("Parameter " + name_ + " does not accept the value \"" + text + "\"");
  impl_->set_raw(id_, raw);
}

std::vector<qm::Json> Parameter::valid_values() const {
  std::vector<qm::Json> out;
  if (step_count_ == 1) return {false, true};
  if (step_count_ < 1 || step_count_ + 1 > MAX_LISTED_VALUES) return out;
  if (is_list_) {
    for (auto& t : value_texts()) out.emplace_back(t);
    return out;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (int i = 0; i <= step_count_; ++i) out.emplace_back(impl_->to_plain(id_, static_cast<double>(i) / step_count_));
  return out;
}

std::size_t deliver_plugin_messages() { return vst3::deliver_relay_messages(); }

std::optional<std::size_t> render_frames(const RenderOptions& o) {
  if (!std::isfinite(o.duration) || o.duration < 0.0 || !std::isfinite(o.sample_rate) || o.sample_rate <= 0.0)
    return std::nullopt;
  const double frames = std::floor(o.duration * o.sample_rate);
  if (frames > 1e10) return std::nullopt;
  return static_cast<std::size_t>(frames);
}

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

Parameter Plugin::parameter(std::string_view name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->parameter(name);
}

void Plugin::show_editor() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->show_editor();
}

VST3Plugin::VST3Plugin(const std::string& path, const std::optional<std::string>& plugin_name)
    : Plugin(std::make_shared<PluginImpl>(path, plugin_name)) {}

std::vector<std::string> VST3Plugin::get_plugin_names_for_file(const std::string& path) {
  std::string error;
  auto module = vst3::Module::create(strip_trailing_separators(path), error);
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

std::unique_ptr<Plugin> load_plugin(const std::string& path, const std::optional<std::string>& plugin_name) {
  const std::string bare = strip_trailing_separators(path);
  if (ends_with_ci(bare, ".component")) return std::make_unique<AudioUnitPlugin>(path, plugin_name);
  return std::make_unique<VST3Plugin>(path, plugin_name);
}

}  // namespace qm::plughost
