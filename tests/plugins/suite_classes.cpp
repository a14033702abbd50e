// qm-test-suite: a bundle of several effects as real example bundles are
// built, each effect a processor class with an edit controller class of its
// own (named by getControllerClassId, in the same factory). Each effect is a
// plain gain of one dB parameter (-20..20, default 0); the processor takes
// the gain only from the parameter changes of its process calls with audio
// (a zero-frame call leaves them) and from a state restore, never from its
// controller, so its state holds the last gain it rendered with.
//
// The build with QM_TEST_SUITE_RESETS adds what larger real bundles show:
// the parameter has a hash-like id above 2^31 (negative when read signed),
// the classes have ids of their own, and the processor forgets its gain on
// every activation and process setup (back to 0 dB), so a value it took
// before is lost unless the host sends it again in the next block.
#include <algorithm>
#include <cmath>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "plugin_factory.hpp"
#include "plugin_parts.hpp"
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
#ifdef QM_TEST_SUITE_RESETS
constexpr ParamID GAIN_ID = 0xB3E5A9C1u;
#define QM_SUITE_UID(n) INLINE_UID(0x51A1C0DE, 0x7E575A06, 0x9A1B2C3D, n)
#else
constexpr ParamID GAIN_ID = 0;
#define QM_SUITE_UID(n) INLINE_UID(0x51A1C0DE, 0x7E575A05, 0x9A1B2C3D, n)
#endif

struct EffectKind {
  TUID processor;
  TUID controller;
  const char16* parameter;
};

// Two effects, the trim first, so that a host taking the first class of the
// bundle is caught.
const EffectKind KINDS[] = {
    {QM_SUITE_UID(0x00000001), QM_SUITE_UID(0x00000002), STR16("Trim")},
    {QM_SUITE_UID(0x00000003), QM_SUITE_UID(0x00000004), STR16("Output")},
};

double normalized_default() { return (0.0 - MIN_DB) / (MAX_DB - MIN_DB); }
double gain_of(double normalized) {
  return std::pow(10.0, (MIN_DB + std::clamp(normalized, 0.0, 1.0) * (MAX_DB - MIN_DB)) / 20.0);
}

template <int KIND>
class Processor : public Component, public IAudioProcessor {
 public:
  Processor() { setControllerClass(FUID::fromTUID(KINDS[KIND].controller)); }

  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    audioInputs.push_back(owned(new AudioBus(STR16("Main In"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Main Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    return kResultOk;
  }
  tresult PLUGIN_API setState(IBStream* state) override {
    double value = 0;
    if (!read_one_value_state(state, STATE_VERSION, value)) return kResultFalse;
    normalized_ = std::clamp(value, 0.0, 1.0);
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    return write_one_value_state(state, STATE_VERSION, normalized_);
  }

  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* ins, int32 n_in, SpeakerArrangement* outs,
                                        int32 n_out) override {
    if (n_in != 1 || n_out != 1) return kResultFalse;
    return ins[0] == SpeakerArr::kStereo && outs[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return 0; }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
#ifdef QM_TEST_SUITE_RESETS
    normalized_ = normalized_default();
#endif
    return setup.sampleRate > 0 ? kResultOk : kResultFalse;
  }
#ifdef QM_TEST_SUITE_RESETS
  tresult PLUGIN_API setActive(TBool state) override {
    if (state) normalized_ = normalized_default();
    return Component::setActive(state);
  }
#endif
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return 0; }

  tresult PLUGIN_API process(ProcessData& data) override {
    if (data.numSamples <= 0) return kResultOk;
    if (ParamValue value = 0; last_change(data.inputParameterChanges, GAIN_ID, value))
      normalized_ = std::clamp(value, 0.0, 1.0);
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultFalse;
    auto& in = data.inputs[0];
    auto& out = data.outputs[0];
    if (in.numChannels < 2 || out.numChannels < 2) return kResultFalse;
    const auto gain = static_cast<float>(gain_of(normalized_));
    for (int32 c = 0; c < 2; ++c)
      for (int32 s = 0; s < data.numSamples; ++s) out.channelBuffers32[c][s] = gain * in.channelBuffers32[c][s];
    out.silenceFlags = 0;
    return kResultOk;
  }

  OBJ_METHODS(Processor, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
  double normalized_ = normalized_default();
};

template <int KIND>
class Controller : public EditController {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    parameters.addParameter(new RangeParameter(KINDS[KIND].parameter, GAIN_ID, STR16("dB"), MIN_DB, MAX_DB, 0.0, 0,
                                               ParameterInfo::kCanAutomate));
    return kResultOk;
  }
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    double value = 0;
    if (!read_one_value_state(state, STATE_VERSION, value)) return kResultFalse;
    return setParamNormalized(GAIN_ID, value);
  }
};

template <int KIND>
FUnknown* create_processor() {
  return static_cast<IAudioProcessor*>(new Processor<KIND>());
}
template <int KIND>
FUnknown* create_controller() {
  return static_cast<IEditController*>(new Controller<KIND>());
}

}  // namespace

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {QM_SUITE_UID(0x00000001), "Audio Module Class", "QM Suite Trim", "Fx|Tools", &create_processor<0>},
      {QM_SUITE_UID(0x00000002), "Component Controller Class", "QM Suite Trim Controller", "", &create_controller<0>},
      {QM_SUITE_UID(0x00000003), "Audio Module Class", "QM Suite Drive", "Fx|Distortion", &create_processor<1>},
      {QM_SUITE_UID(0x00000004), "Component Controller Class", "QM Suite Drive Controller", "", &create_controller<1>},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
