// qm-test-contract: plug-ins that call back into every host interface the
// VST3 host contract promises, from every entry point, as real plug-ins do
// without checking (a controller's setComponentState calling
// restartComponent on its handler, a processor sending its controller a
// message from setActive). Each call records whether the interface was
// there (contract_log.hpp) instead of calling through a null one.
//
// Three classes, each a processor with an edit controller class of its own:
// "QM Contract FX" (Fx|Delay, stereo in and out), "QM Contract Both"
// (Spatial|Fx|Up-Downmix|Instrument: an effect with an event input as
// well) and "QM Contract Synth" (Instrument|Synth: events in, stereo out, a
// sine at the held note's pitch). The processor's state holds only "Level", a gain it applies;
// the controller's other parameters have names in Japanese, Korean, Arabic
// and Persian and a list "Mode", none of them in any state, so only the
// host keeps their values across a new instance.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract_log.hpp"
#include "plugin_factory.hpp"
#include "plugin_parts.hpp"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstpluginterfacesupport.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/vstcomponent.h"
#include "public.sdk/source/vst/vsteditcontroller.h"
#include "public.sdk/source/vst/vstparameters.h"

namespace qm::testplug {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

ContractLog contract_log;

constexpr int32 STATE_VERSION = 1;
constexpr ParamID LEVEL_ID = 0;
constexpr ParamID MODE_ID = 5;
constexpr const char* MESSAGE_ID = "qm-contract";

#define QM_CONTRACT_UID(n) INLINE_UID(0x51A1C0DE, 0xC0A7AC75, 0x9A1B2C3D, n)

enum Layout { LAYOUT_FX, LAYOUT_BOTH, LAYOUT_SYNTH };

struct Kind {
  TUID processor;
  TUID controller;
  Layout layout;
};

const Kind KINDS[] = {
    {QM_CONTRACT_UID(0x00000001), QM_CONTRACT_UID(0x00000002), LAYOUT_FX},
    {QM_CONTRACT_UID(0x00000003), QM_CONTRACT_UID(0x00000004), LAYOUT_BOTH},
    {QM_CONTRACT_UID(0x00000005), QM_CONTRACT_UID(0x00000006), LAYOUT_SYNTH},
};

// For hosts in other processes (the workers, the engine): with
// QM_TEST_CONTRACT_REPORT naming a folder, the first call of each kind that
// found, or missed, an interface appends one line to
// "<folder>/contract-<pid>.log": "offered" or "missing", then
// "<interface> from <entry point>".
void report(ContractEntry entry, ContractInterface iface, bool there) {
  const char* folder = std::getenv("QM_TEST_CONTRACT_REPORT");
  if (!folder || !*folder) return;
  const std::string file = std::string(folder) + "/contract-" + std::to_string(::getpid()) + ".log";
  const std::string line = std::string(there ? "offered " : "missing ") + CONTRACT_INTERFACE_NAMES[iface] + " from " +
                           CONTRACT_ENTRY_NAMES[entry] + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void mark(ContractEntry entry, ContractInterface iface, bool there) {
  auto& cell = contract_log.cells[entry][iface];
  if ((there ? cell.offered : cell.missing)++ == 0) report(entry, iface, there);
}

// The host context kept from initialize: its name, a message made through
// it, and its interface support query.
void call_host(ContractEntry entry, FUnknown* context) {
  bool app_ok = false;
  if (FUnknownPtr<IHostApplication> app(context); app) {
    String128 name{};
    IMessage* message = nullptr;
    TUID iid;
    std::memcpy(iid, IMessage::iid, sizeof(TUID));
    const bool made = app->createInstance(iid, iid, reinterpret_cast<void**>(&message)) == kResultOk && message;
    if (message) message->release();
    app_ok = app->getName(name) == kResultOk && made;
  }
  mark(entry, IFACE_HOST_APPLICATION, app_ok);
  bool support_ok = false;
  if (FUnknownPtr<IPlugInterfaceSupport> support(context); support) {
    support->isPlugInterfaceSupported(IUnitInfo::iid);
    support_ok = true;
  }
  mark(entry, IFACE_INTERFACE_SUPPORT, support_ok);
}

template <int KIND>
class Processor : public Component, public IAudioProcessor {
 public:
  Processor() { setControllerClass(FUID::fromTUID(KINDS[KIND].controller)); }

  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    call_host(ENTRY_INITIALIZE, hostContext);
    if (KINDS[KIND].layout != LAYOUT_SYNTH)
      audioInputs.push_back(owned(new AudioBus(STR16("In"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    if (KINDS[KIND].layout != LAYOUT_FX)
      eventInputs.push_back(owned(new EventBus(STR16("Events"), kMain, BusInfo::kDefaultActive, 16)));
    return kResultOk;
  }
  tresult PLUGIN_API setState(IBStream* state) override {
    call_host(ENTRY_SET_STATE, hostContext);
    mark(ENTRY_SET_STATE, IFACE_CONNECTION, peerConnection != nullptr);
    double value = 0;
    if (!read_one_value_state(state, STATE_VERSION, value)) return kResultFalse;
    level_ = std::clamp(value, 0.0, 1.0);
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override { return write_one_value_state(state, STATE_VERSION, level_); }
  tresult PLUGIN_API setActive(TBool state) override {
    call_host(ENTRY_SET_ACTIVE, hostContext);
    mark(ENTRY_SET_ACTIVE, IFACE_CONNECTION, peerConnection != nullptr);
    // Real processors tell their controller what changed with activation.
    if (state && peerConnection) {
      if (IPtr<IMessage> message = owned(allocateMessage()); message) {
        message->setMessageID(MESSAGE_ID);
        sendMessage(message);
      }
    }
    return Component::setActive(state);
  }

  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* ins, int32 n_in, SpeakerArrangement* outs,
                                        int32 n_out) override {
    const int32 want_in = KINDS[KIND].layout == LAYOUT_SYNTH ? 0 : 1;
    if (n_in != want_in || n_out != 1) return kResultFalse;
    if (n_in == 1 && ins[0] != SpeakerArr::kStereo) return kResultFalse;
    return outs[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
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
    return setup.sampleRate > 0 ? kResultOk : kResultFalse;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return 0; }

  tresult PLUGIN_API process(ProcessData& data) override {
    if (data.numSamples <= 0) return kResultOk;
    mark(ENTRY_PROCESS, IFACE_PARAMETER_CHANGES, data.inputParameterChanges != nullptr);
    mark(ENTRY_PROCESS, IFACE_PROCESS_CONTEXT, data.processContext != nullptr);
    if (ParamValue value = 0; last_change(data.inputParameterChanges, LEVEL_ID, value))
      level_ = std::clamp(value, 0.0, 1.0);
    if (data.numOutputs < 1 || data.outputs[0].numChannels < 2) return kResultFalse;
    take_notes(data.inputEvents);
    auto& out = data.outputs[0];
    const bool has_input = data.numInputs >= 1 && data.inputs[0].numChannels >= 2;
    const double rate = data.processContext && data.processContext->sampleRate > 0 ? data.processContext->sampleRate
                                                                                   : 48000.0;
    for (int32 s = 0; s < data.numSamples; ++s) {
      // The synth: a sine at the held note's pitch, at level * velocity.
      float tone = 0.0f;
      if (amplitude_ > 0.0) {
        tone = static_cast<float>(amplitude_ * std::sin(phase_));
        phase_ = std::fmod(phase_ + 2.0 * M_PI * hz_ / rate, 2.0 * M_PI);
      }
      for (int32 c = 0; c < 2; ++c)
        out.channelBuffers32[c][s] =
            has_input ? static_cast<float>(2.0 * level_) * data.inputs[0].channelBuffers32[c][s] : tone;
    }
    out.silenceFlags = 0;
    return kResultOk;
  }

  void take_notes(IEventList* events) {
    if (!events) return;
    for (int32 i = 0; i < events->getEventCount(); ++i) {
      Event e{};
      if (events->getEvent(i, e) != kResultOk) continue;
      if (e.type == Event::kNoteOnEvent && e.noteOn.velocity > 0) {
        hz_ = 440.0 * std::pow(2.0, (e.noteOn.pitch - 69) / 12.0);
        amplitude_ = level_ * e.noteOn.velocity;
        note_ = e.noteOn.pitch;
      } else if ((e.type == Event::kNoteOffEvent && e.noteOff.pitch == note_) ||
                 (e.type == Event::kNoteOnEvent && e.noteOn.pitch == note_)) {
        amplitude_ = 0.0;
        phase_ = 0.0;
      }
    }
  }

  OBJ_METHODS(Processor, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
  double level_ = 0.5;  // gain 2 * level: 1.0 at the default
  double hz_ = 440.0;
  double amplitude_ = 0.0;
  double phase_ = 0.0;
  int16 note_ = -1;
};

class Controller : public EditController {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    call_host(ENTRY_INITIALIZE, hostContext);
    parameters.addParameter(STR16("Level"), nullptr, 0, 0.5, ParameterInfo::kCanAutomate, LEVEL_ID);
    // "Hello" as the contract example spells it, then in four scripts.
    parameters.addParameter(u"\u30cf\u30ed\u30fc", nullptr, 0, 0.0, ParameterInfo::kCanAutomate, 1);
    parameters.addParameter(u"\uc548\ub155\ud558\uc138\uc694", nullptr, 0, 0.0, ParameterInfo::kCanAutomate, 2);
    parameters.addParameter(u"\u0645\u0631\u062d\u0628\u0627", nullptr, 0, 0.0, ParameterInfo::kCanAutomate, 3);
    parameters.addParameter(u"\u0633\u0644\u0627\u0645", nullptr, 0, 0.0, ParameterInfo::kCanAutomate, 4);
    auto* mode =
        new StringListParameter(STR16("Mode"), MODE_ID, nullptr, ParameterInfo::kCanAutomate | ParameterInfo::kIsList);
    mode->appendString(STR16("Is Yet"));
    mode->appendString(STR16("Is Not Yet"));
    mode->appendString(STR16("Never"));
    parameters.addParameter(mode);
    return kResultOk;
  }
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    call_all(ENTRY_SET_COMPONENT_STATE);
    double value = 0;
    if (!read_one_value_state(state, STATE_VERSION, value)) return kResultFalse;
    return EditController::setParamNormalized(LEVEL_ID, value);
  }
  tresult PLUGIN_API setState(IBStream* state) override {
    call_all(ENTRY_SET_STATE);
    return EditController::setState(state);
  }
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
    const tresult r = EditController::setParamNormalized(id, value);
    call_all(ENTRY_SET_PARAM_NORMALIZED);
    return r;
  }
  tresult PLUGIN_API notify(IMessage* message) override {
    if (message && std::strcmp(message->getMessageID(), MESSAGE_ID) == 0) {
      call_all(ENTRY_NOTIFY);
      return kResultOk;
    }
    return EditController::notify(message);
  }

 private:
  // What a controller reaches from here: the host context, its handler and
  // the handler's companions, and its processor through the connection.
  void call_all(ContractEntry entry) {
    call_host(entry, hostContext);
    IComponentHandler* handler = componentHandler;
    if (handler) {
      handler->beginEdit(LEVEL_ID);
      handler->performEdit(LEVEL_ID, getParamNormalized(LEVEL_ID));
      handler->endEdit(LEVEL_ID);
      handler->restartComponent(kParamValuesChanged);
    }
    mark(entry, IFACE_COMPONENT_HANDLER, handler != nullptr);
    FUnknownPtr<IComponentHandler2> second(handler);
    if (second) second->setDirty(true);
    mark(entry, IFACE_HANDLER2, second);
    FUnknownPtr<IUnitHandler> units(handler);
    if (units) units->notifyUnitSelection(kRootUnitId);
    mark(entry, IFACE_UNIT_HANDLER, units);
    mark(entry, IFACE_CONNECTION, peerConnection != nullptr);
  }
};

template <int KIND>
FUnknown* create_processor() {
  return static_cast<IAudioProcessor*>(new Processor<KIND>());
}
FUnknown* create_controller() { return static_cast<IEditController*>(new Controller()); }

}  // namespace

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {QM_CONTRACT_UID(0x00000001), "Audio Module Class", "QM Contract FX", "Fx|Delay", &create_processor<0>},
      {QM_CONTRACT_UID(0x00000002), "Component Controller Class", "QM Contract FX Controller", "", &create_controller},
      {QM_CONTRACT_UID(0x00000003), "Audio Module Class", "QM Contract Both", "Spatial|Fx|Up-Downmix|Instrument",
       &create_processor<1>},
      {QM_CONTRACT_UID(0x00000004), "Component Controller Class", "QM Contract Both Controller", "",
       &create_controller},
      {QM_CONTRACT_UID(0x00000005), "Audio Module Class", "QM Contract Synth", "Instrument|Synth",
       &create_processor<2>},
      {QM_CONTRACT_UID(0x00000006), "Component Controller Class", "QM Contract Synth Controller", "",
       &create_controller},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug

extern "C" __attribute__((visibility("default"))) qm::testplug::ContractLog* qm_test_contract_log() {
  return &qm::testplug::contract_log;
}
