// qm-test-ramp-fx: an effect that takes parameter changes sample-accurately,
// as many example effects of plug-in SDKs do, with a processor class and an
// edit controller class of its own. In each process call it ramps every
// changed parameter from its current value toward the points of its queue
// across the block's slices, and recomputes what it derives from a value
// (its output gain) only when a ramp moves that value. At the end of every
// call, an empty one included, it stores each queue's last value as the
// parameter's current value without recomputing anything. So a change first
// handed over in an empty call, and again in the next block with audio,
// never moves a ramp and never reaches the gain.
//
// "Output" (-20..20 dB, default 0) reaches the audio only through the
// recomputed gain; "Drive" (0..1, default 0) is read in the audio loop itself:
// out = gain(output) * (1 + drive) * in. A state restore recomputes.
//
// Built with QM_TEST_RAMP_SYNTH it is an instrument ("QM Ramp Synth"): a
// sine at each held note's pitch, 0.5 * velocity / 127 at its peak, in place
// of the input, with a 10 ms release. Built with QM_TEST_RAMP_FORGETS its
// processor goes back to its defaults, gain included, on every activation,
// as many processors do: a value set before is lost unless the host hands it
// over again in a block it can ramp over.
#include <algorithm>
#include <cmath>

#include "base/source/fstreamer.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "plugin_factory.hpp"
#include "public.sdk/source/vst/vstcomponent.h"
#include "public.sdk/source/vst/vsteditcontroller.h"
#include "public.sdk/source/vst/vstparameters.h"

namespace qm::testplug {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr double MIN_DB = -20.0;
constexpr double MAX_DB = 20.0;
constexpr int32 STATE_VERSION = 1;
constexpr ParamID P_OUTPUT = 0;
constexpr ParamID P_DRIVE = 1;
constexpr int N_PARAMS = 2;

// The state blob both halves read: its version, then each parameter's
// normalised value. False for a blob of another version or cut short.
bool read_state(IBStream* state, double (&values)[N_PARAMS]) {
  if (!state) return false;
  IBStreamer s(state, kLittleEndian);
  int32 version = 0;
  if (!s.readInt32(version) || version != STATE_VERSION) return false;
  for (auto& v : values)
    if (!s.readDouble(v)) return false;
  return true;
}
const double DEFAULTS[N_PARAMS] = {(0.0 - MIN_DB) / (MAX_DB - MIN_DB), 0.0};

#ifdef QM_TEST_RAMP_SYNTH
constexpr bool SYNTH = true;
#define QM_RAMP_PROCESSOR_UID INLINE_UID(0x51A1C0DE, 0x7E575A07, 0x9A1B2C3D, 0x00000003)
#define QM_RAMP_CONTROLLER_UID INLINE_UID(0x51A1C0DE, 0x7E575A07, 0x9A1B2C3D, 0x00000004)
#else
constexpr bool SYNTH = false;
#define QM_RAMP_PROCESSOR_UID INLINE_UID(0x51A1C0DE, 0x7E575A07, 0x9A1B2C3D, 0x00000001)
#define QM_RAMP_CONTROLLER_UID INLINE_UID(0x51A1C0DE, 0x7E575A07, 0x9A1B2C3D, 0x00000002)
#endif
const TUID CONTROLLER_UID = QM_RAMP_CONTROLLER_UID;

constexpr int MAX_VOICES = 16;
constexpr double RELEASE_SECONDS = 0.01;

double gain_of(double normalized) {
  return std::pow(10.0, (MIN_DB + std::clamp(normalized, 0.0, 1.0) * (MAX_DB - MIN_DB)) / 20.0);
}

// One queue's ramp through a block: from the value at the start of the
// current slice toward the point that ends it.
struct Ramp {
  IParamValueQueue* queue = nullptr;
  int32 count = 0;
  int32 next = 0;  // the point the ramp heads for
  int32 from_offset = 0;
  double from_value = 0.0;
  int32 to_offset = 0;
  double to_value = 0.0;

  void load_next() {
    if (next < count) queue->getPoint(next, to_offset, to_value);
  }
  // The value at `frame`, which goes up by one from 0 between calls.
  double at(int32 frame) {
    while (next < count && frame >= to_offset) {
      from_offset = to_offset;
      from_value = to_value;
      ++next;
      load_next();
    }
    if (next >= count || to_offset <= from_offset) return from_value;
    return from_value + (to_value - from_value) * (frame - from_offset) / (to_offset - from_offset);
  }
};

struct Voice {
  bool on = false;
  int16 pitch = 0;
  double level = 0.0;
  double phase = 0.0;
  double release = 1.0;  // 1 while held, falling to 0 after the note ends
};

class Processor : public Component, public IAudioProcessor {
 public:
  Processor() {
    setControllerClass(FUID::fromTUID(CONTROLLER_UID));
    std::copy(DEFAULTS, DEFAULTS + N_PARAMS, current_);
    recompute();
  }

  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    if (SYNTH) {
      eventInputs.push_back(owned(new EventBus(STR16("MIDI In"), kMain, BusInfo::kDefaultActive, 16)));
    } else {
      audioInputs.push_back(owned(new AudioBus(STR16("Main In"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    }
    audioOutputs.push_back(owned(new AudioBus(STR16("Main Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    return kResultOk;
  }
  tresult PLUGIN_API setState(IBStream* state) override {
    double values[N_PARAMS];
    if (!read_state(state, values)) return kResultFalse;
    for (int i = 0; i < N_PARAMS; ++i) current_[i] = std::clamp(values[i], 0.0, 1.0);
    recompute();
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (!state) return kResultFalse;
    IBStreamer s(state, kLittleEndian);
    if (!s.writeInt32(STATE_VERSION)) return kResultFalse;
    for (double v : current_)
      if (!s.writeDouble(v)) return kResultFalse;
    return kResultOk;
  }
  tresult PLUGIN_API setActive(TBool state) override {
    for (auto& v : voices_) v = Voice{};
#ifdef QM_TEST_RAMP_FORGETS
    if (state) {
      std::copy(DEFAULTS, DEFAULTS + N_PARAMS, current_);
      recompute();
    }
#endif
    return Component::setActive(state);
  }

  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* ins, int32 n_in, SpeakerArrangement* outs,
                                        int32 n_out) override {
    if (n_in != (SYNTH ? 0 : 1) || n_out != 1 || outs[0] != SpeakerArr::kStereo) return kResultFalse;
    return SYNTH || ins[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (index != 0 || (SYNTH && dir == kInput)) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return 0; }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    if (setup.sampleRate <= 0) return kResultFalse;
    sample_rate_ = setup.sampleRate;
    return kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override {
    return SYNTH ? static_cast<uint32>(std::ceil(RELEASE_SECONDS * sample_rate_)) : 0;
  }

  tresult PLUGIN_API process(ProcessData& data) override {
    Ramp ramps[N_PARAMS];
    IParamValueQueue* queues[N_PARAMS] = {};
    if (auto* changes = data.inputParameterChanges) {
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        IParamValueQueue* q = changes->getParameterData(i);
        if (q && q->getParameterId() < N_PARAMS && q->getPointCount() > 0) queues[q->getParameterId()] = q;
      }
    }
    for (int p = 0; p < N_PARAMS; ++p) {
      if (!queues[p]) continue;
      ramps[p] = Ramp{queues[p], queues[p]->getPointCount(), 0, 0, current_[p]};
      ramps[p].load_next();
    }
    const bool rendered = data.numSamples <= 0 || render(data, queues, ramps);
    // The end of every call, an empty one too: each queue's last value is
    // the current one, with nothing recomputed.
    for (int p = 0; p < N_PARAMS; ++p) {
      int32 offset = 0;
      ParamValue value = 0.0;
      if (queues[p] && queues[p]->getPoint(queues[p]->getPointCount() - 1, offset, value) == kResultOk)
        current_[p] = std::clamp(value, 0.0, 1.0);
    }
    return rendered ? kResultOk : kResultFalse;
  }

  OBJ_METHODS(Processor, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
  void recompute() { gain_ = gain_of(current_[P_OUTPUT]); }

  bool render(ProcessData& data, IParamValueQueue* const* queues, Ramp* ramps) {
    if (data.numOutputs < 1 || data.outputs[0].numChannels < 2) return false;
    if (!SYNTH && (data.numInputs < 1 || data.inputs[0].numChannels < 2)) return false;
    if (SYNTH) take_events(data.inputEvents);
    auto& out = data.outputs[0];
    for (int32 s = 0; s < data.numSamples; ++s) {
      bool moved = false;
      for (int p = 0; p < N_PARAMS; ++p) {
        if (!queues[p]) continue;
        const double v = std::clamp(ramps[p].at(s), 0.0, 1.0);
        if (v != current_[p]) {
          current_[p] = v;
          moved = moved || p == P_OUTPUT;
        }
      }
      if (moved) recompute();
      const double scale = gain_ * (1.0 + current_[P_DRIVE]);
      if (SYNTH) {
        const float v = static_cast<float>(scale * next_tone_sample());
        out.channelBuffers32[0][s] = out.channelBuffers32[1][s] = v;
      } else {
        for (int c = 0; c < 2; ++c)
          out.channelBuffers32[c][s] = static_cast<float>(scale * data.inputs[0].channelBuffers32[c][s]);
      }
    }
    out.silenceFlags = 0;
    return true;
  }

  void take_events(IEventList* list) {
    if (!list) return;
    for (int32 i = 0; i < list->getEventCount(); ++i) {
      Event e{};
      if (list->getEvent(i, e) != kResultOk) continue;
      if (e.type == Event::kNoteOnEvent && e.noteOn.velocity > 0.0f) {
        Voice* v = std::find_if(voices_, voices_ + MAX_VOICES, [](const Voice& x) { return !x.on; });
        if (v == voices_ + MAX_VOICES) continue;
        *v = Voice{true, e.noteOn.pitch, 0.5 * e.noteOn.velocity, 0.0, 1.0};
      } else if (e.type == Event::kNoteOffEvent || e.type == Event::kNoteOnEvent) {
        const int16 pitch = e.type == Event::kNoteOffEvent ? e.noteOff.pitch : e.noteOn.pitch;
        for (auto& v : voices_)
          if (v.on && v.pitch == pitch && v.release >= 1.0) v.release = 1.0 - 1e-9;
      }
    }
  }

  double next_tone_sample() {
    double sum = 0.0;
    const double fall = 1.0 / (RELEASE_SECONDS * sample_rate_);
    for (auto& v : voices_) {
      if (!v.on) continue;
      sum += v.level * v.release * std::sin(v.phase);
      v.phase += 2.0 * M_PI * 440.0 * std::pow(2.0, (v.pitch - 69) / 12.0) / sample_rate_;
      if (v.phase > 2.0 * M_PI) v.phase -= 2.0 * M_PI;
      if (v.release < 1.0) {
        v.release -= fall;
        if (v.release <= 0.0) v = Voice{};
      }
    }
    return sum;
  }

  double current_[N_PARAMS] = {};
  double gain_ = 1.0;  // derived from "Output", recomputed only when it moves
  double sample_rate_ = 44100.0;
  Voice voices_[MAX_VOICES];
};

class Controller : public EditController {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    parameters.addParameter(new RangeParameter(STR16("Output"), P_OUTPUT, STR16("dB"), MIN_DB, MAX_DB, 0.0, 0,
                                               ParameterInfo::kCanAutomate));
    parameters.addParameter(
        new RangeParameter(STR16("Drive"), P_DRIVE, STR16(""), 0.0, 1.0, 0.0, 0, ParameterInfo::kCanAutomate));
    return kResultOk;
  }
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    double values[N_PARAMS];
    if (!read_state(state, values)) return kResultFalse;
    for (int i = 0; i < N_PARAMS; ++i) setParamNormalized(static_cast<ParamID>(i), values[i]);
    return kResultOk;
  }
};

FUnknown* create_processor() { return static_cast<IAudioProcessor*>(new Processor()); }
FUnknown* create_controller() { return static_cast<IEditController*>(new Controller()); }

}  // namespace

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {QM_RAMP_PROCESSOR_UID, "Audio Module Class", SYNTH ? "QM Ramp Synth" : "QM Ramp FX",
       SYNTH ? "Instrument|Synth" : "Fx|Dynamics", &create_processor},
      {QM_RAMP_CONTROLLER_UID, "Component Controller Class",
       SYNTH ? "QM Ramp Synth Controller" : "QM Ramp FX Controller", "", &create_controller},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
