// The classes of qm-test-cases (see case_plugins.hpp).
#include "case_plugins.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/vstbus.h"
#include "public.sdk/source/vst/vstcomponent.h"

namespace qm::testplug::cases {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Longest delay in frames, and full scale of LatencyFx's parameter: a value of 0.25 stands for
// 1024 frames. Each delay buffer is one slot longer than this.
constexpr int MAX_DELAY = 4096;

// An effect with one main input and output bus of the given arrangements;
// it keeps the arrangements it was built with unless the host asks for
// exactly stereo in and out and `accept_stereo` holds.
class BaseFx : public Component, public IAudioProcessor, public IEditController {
 public:
  BaseFx(SpeakerArrangement in, SpeakerArrangement out, bool accept_stereo)
      : in_arr_(in), out_arr_(out), accept_stereo_(accept_stereo) {}

  // The base call comes first, so a failure there returns with no bus added. owned() takes over
  // the reference each new bus starts with, which leaves the bus list as its holder.
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    audioInputs.push_back(owned(new AudioBus(STR16("Main In"), kMain, BusInfo::kDefaultActive, in_arr_)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Main Out"), kMain, BusInfo::kDefaultActive, out_arr_)));
    return kResultOk;
  }
  // Component and IEditController each bring their own IPluginBase, so initialize and terminate
  // are overridden here to serve both. Without this forwarder the IEditController side would stay
  // pure virtual and the class abstract.
  tresult PLUGIN_API terminate() override { return Component::terminate(); }
  // Names no separate controller class. A host that wants a controller has to ask the component
  // itself for IEditController, which queryInterface grants only where acts_as_controller() holds.
  tresult PLUGIN_API getControllerClassId(TUID) override { return kResultFalse; }
  // One override answers for both IComponent and IEditController, whose state methods share a
  // signature. By default any state is accepted unread and getState writes nothing, so a saved
  // state is empty.
  tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }

  // The counts are tested before ins[0] and outs[0] are read, so an empty request touches no
  // array. With accept_stereo_ false every request is refused, even one for the arrangement
  // already in use; the host then has to read the real one from getBusArrangement. The classes
  // that do accept start out stereo, so the buses made in initialize still match.
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* ins, int32 n_in, SpeakerArrangement* outs,
                                        int32 n_out) override {
    if (!accept_stereo_ || n_in != 1 || n_out != 1 || ins[0] != SpeakerArr::kStereo || outs[0] != SpeakerArr::kStereo)
      return kResultFalse;
    in_arr_ = out_arr_ = SpeakerArr::kStereo;
    return kResultTrue;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = dir == kInput ? in_arr_ : out_arr_;
    return kResultOk;
  }
  // run() reads and writes channelBuffers32 only, so 64-bit processing is turned down here.
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return 0; }
  tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return 0; }
  // The frame count is tested before the buses: a call with no frames, as hosts make to flush
  // parameters, succeeds even without any bus, and run() sees neither an empty block nor a missing
  // bus.
  tresult PLUGIN_API process(ProcessData& data) override {
    if (data.numSamples <= 0) return kResultOk;
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultFalse;
    return run(data.inputs[0], data.outputs[0], data.numSamples);
  }

  // IEditController, for the classes that act as their own controller: no
  // parameters unless a class says otherwise.
  tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
  int32 PLUGIN_API getParameterCount() override { return 0; }
  tresult PLUGIN_API getParameterInfo(int32, ParameterInfo&) override { return kInvalidArgument; }
  tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128) override { return kInvalidArgument; }
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kInvalidArgument; }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue n) override { return n; }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue PLUGIN_API getParamNormalized(ParamID) override { return 0.0; }
  tresult PLUGIN_API setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
  // The host may pass null here, and the pointer is null until it calls, so each use loads it once
  // into a local and tests that copy before calling it.
  tresult PLUGIN_API setComponentHandler(IComponentHandler* handler) override {
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

  OBJ_METHODS(BaseFx, Component)
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // QUERY_INTERFACE returns from the function on a match, so the order is this class's own
    // interfaces first and Component's for the rest.
    QUERY_INTERFACE(iid, obj, IAudioProcessor::iid, IAudioProcessor)
    if (acts_as_controller()) {
      // The controller methods exist in every subclass, but a host can reach them only through
      // this branch. A class that answers false therefore looks like a plug-in without any
      // controller.
      QUERY_INTERFACE(iid, obj, IEditController::iid, IEditController)
    }
    return Component::queryInterface(iid, obj);
  }
  // Every inherited interface has its own addRef and release; this sends them all to the single
  // count that Component keeps.
  REFCOUNT_METHODS(Component)

 protected:
  virtual bool acts_as_controller() const { return false; }
  // Renders one block of the first input and output bus, with frames above zero. Returning
  // kResultFalse makes process() report the block as failed.
  virtual tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) = 0;

  SpeakerArrangement in_arr_;
  SpeakerArrangement out_arr_;
  bool accept_stereo_;
  std::atomic<IComponentHandler*> handler_{nullptr};
};

// Mono in, stereo out, with a different gain per side so that the channels can be told apart: an
// input of 0.25 gives 0.25 left and 0.5 right. Stereo input is refused both as an arrangement and
// as a block.
class MonoInFx final : public BaseFx {
 public:
  MonoInFx() : BaseFx(SpeakerArr::kMono, SpeakerArr::kStereo, false) {}
  tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) override {
    if (in.numChannels != 1 || out.numChannels != 2) return kResultFalse;
    for (int32 i = 0; i < frames; ++i) {
      out.channelBuffers32[0][i] = in.channelBuffers32[0][i];
      out.channelBuffers32[1][i] = 2.0f * in.channelBuffers32[0][i];
    }
    return kResultOk;
  }
};

// Sums the two inputs without halving, so 0.25 left and 0.5 right give 0.75. A block with only one
// side filled still shows in the output, and a host that feeds the wrong channel count gets a
// failed block.
class MonoOutFx final : public BaseFx {
 public:
  MonoOutFx() : BaseFx(SpeakerArr::kStereo, SpeakerArr::kMono, false) {}
  tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) override {
    if (in.numChannels != 2 || out.numChannels != 1) return kResultFalse;
    for (int32 i = 0; i < frames; ++i)
      out.channelBuffers32[0][i] = in.channelBuffers32[0][i] + in.channelBuffers32[1][i];
    return kResultOk;
  }
};

// Announces a 5.1 output it cannot be talked out of, and fails every block that has frames. A call
// with no frames still succeeds, since process() answers it before run().
class SixOutFx final : public BaseFx {
 public:
  SixOutFx() : BaseFx(SpeakerArr::kStereo, SpeakerArr::k51, false) {}
  tresult run(AudioBusBuffers&, AudioBusBuffers&, int32) override { return kResultFalse; }
};

// Halves both channels and exposes no controller, parameters or latency. It relies on two channels
// each way, as its stereo arrangement declares.
class PlainFx final : public BaseFx {
 public:
  PlainFx() : BaseFx(SpeakerArr::kStereo, SpeakerArr::kStereo, true) {}
  tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) override {
    for (int c = 0; c < 2; ++c)
      for (int32 i = 0; i < frames; ++i) out.channelBuffers32[c][i] = 0.5f * in.channelBuffers32[c][i];
    return kResultOk;
  }
};

// Delays its input by exactly the latency it reports, so a host that compensates correctly gets
// the input back in place. The latency can be changed by state or by parameter 0, and both ways go
// through set_latency().
class LatencyFx final : public BaseFx {
 public:
  LatencyFx() : BaseFx(SpeakerArr::kStereo, SpeakerArr::kStereo, true) {}

  tresult PLUGIN_API setState(IBStream* state) override {
    char bytes[8] = {};
    int32 read = 0;
    // Refuses a null stream, a short read or a wrong tag before anything is changed, so a failed
    // setState leaves the current latency as it was.
    if (!state || state->read(bytes, 8, &read) != kResultOk || read != 8 || std::memcmp(bytes, "QLAT", 4) != 0)
      return kResultFalse;
    int32 value = 0;
    // Little-endian whatever the machine: 300 is stored as 44, 1, 0, 0 and read back as 44 + 1 *
    // 256. The unsigned cast keeps a byte above 127 from extending its sign over the higher bits.
    for (int i = 0; i < 4; ++i) value |= static_cast<int32>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
    set_latency(value);
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (!state) return kResultFalse;
    char bytes[8] = {'Q', 'L', 'A', 'T'};
    const int32 value = latency_.load();
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    int32 written = 0;
    return state->write(bytes, 8, &written);
  }
  uint32 PLUGIN_API getLatencySamples() override { return static_cast<uint32>(latency_.load()); }
  // Clears old audio on activation and deactivation alike, so nothing from an earlier run comes
  // out of the delay. The latency is kept, and pos_ needs no reset because every slot is zero.
  tresult PLUGIN_API setActive(TBool state) override {
    std::fill(delay_l_.begin(), delay_l_.end(), 0.0f);
    std::fill(delay_r_.begin(), delay_r_.end(), 0.0f);
    return Component::setActive(state);
  }
  int32 PLUGIN_API getParameterCount() override { return 1; }
  tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    // Zeroing the whole struct also sets the id to 0, the id that getParamNormalized and process
    // look for.
    info = ParameterInfo{};
    UString(info.title, 128).fromAscii("Latency");
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  // Reads the processor's own value, so the controller follows a change made by state or in
  // process(). At 1024 frames it returns 1024 / 4096 = 0.25.
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
    return id == 0 ? latency_.load() / static_cast<double>(MAX_DELAY) : 0.0;
  }
  // Parameter changes are taken before the base call, so they count even in a call with no frames.
  // Only the last point of a queue is used, and its value holds for the whole block: 0.1 becomes
  // lround(409.6) = 410 frames.
  tresult PLUGIN_API process(ProcessData& data) override {
    if (auto* changes = data.inputParameterChanges) {
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        int32 offset = 0;
        ParamValue value = 0;
        if (q && q->getParameterId() == 0 && q->getPointCount() > 0 &&
            q->getPoint(q->getPointCount() - 1, offset, value) == kResultOk)
          set_latency(static_cast<int32>(std::lround(std::clamp(value, 0.0, 1.0) * MAX_DELAY)));
      }
    }
    return BaseFx::process(data);
  }

 protected:
  bool acts_as_controller() const override { return true; }
  tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) override {
    const int32 latency = latency_.load();
    for (int32 i = 0; i < frames; ++i) {
      delay_l_[pos_] = in.channelBuffers32[0][i];
      delay_r_[pos_] = in.channelBuffers32[1][i];
      // The current frame is written before this read, so latency 0 passes the input straight
      // through. Adding the size first keeps the unsigned subtraction from wrapping: at pos_ 0
      // with latency 4096 it gives (0 + 4097 - 4096) % 4097 = 1, the oldest slot.
      const std::size_t from = (pos_ + delay_l_.size() - static_cast<std::size_t>(latency)) % delay_l_.size();
      out.channelBuffers32[0][i] = delay_l_[from];
      out.channelBuffers32[1][i] = delay_r_[from];
      pos_ = (pos_ + 1) % delay_l_.size();
    }
    return kResultOk;
  }

 private:
  void set_latency(int32 value) {
    // The clamp keeps the read index in run() valid, since a latency above the buffer size or
    // below zero would break its arithmetic.
    value = std::clamp<int32>(value, 0, MAX_DELAY);
    // exchange() returns the old value, so the host is told only of a real change; setting the
    // same latency again stays silent. The new value is already stored when restartComponent is
    // called, so a host that asks for the latency from inside that call gets it.
    if (latency_.exchange(value) != value)
      if (auto* h = handler_.load()) h->restartComponent(kLatencyChanged);
  }
  std::atomic<int32> latency_{0};
  // The extra slot makes the full MAX_DELAY possible: with 4096 slots, a latency of 4096 would
  // land on the frame just written and give no delay at all.
  std::vector<float> delay_l_ = std::vector<float>(MAX_DELAY + 1, 0.0f);
  std::vector<float> delay_r_ = std::vector<float>(MAX_DELAY + 1, 0.0f);
  std::size_t pos_ = 0;
};

// Works at first and then fails in steps: it refuses any state, refuses a second activation, and
// after FLAKY_GOOD_BLOCKS blocks refuses to process. The last good block also announces a new
// latency.
class FlakyFx final : public BaseFx {
 public:
  FlakyFx() : BaseFx(SpeakerArr::kStereo, SpeakerArr::kStereo, true) {}
  tresult PLUGIN_API setState(IBStream*) override { return kResultFalse; }
  tresult PLUGIN_API setProcessing(TBool) override { return kNotImplemented; }
  tresult PLUGIN_API setActive(TBool state) override {
    // The count goes up only when activating, so deactivation always reaches Component and the
    // first activation passes. Every later activation is refused for the life of the instance.
    if (state && activations_++ > 0) return kResultFalse;
    return Component::setActive(state);
  }
  uint32 PLUGIN_API getLatencySamples() override { return static_cast<uint32>(latency_.load()); }

 protected:
  bool acts_as_controller() const override { return true; }
  tresult run(AudioBusBuffers& in, AudioBusBuffers& out, int32 frames) override {
    // Counts only blocks that reach run(), not calls without frames, and is never reset. The block
    // that equals the limit still delivers audio after announcing the latency; the next one fails.
    if (++blocks_ > FLAKY_GOOD_BLOCKS) return kResultFalse;
    if (blocks_ == FLAKY_GOOD_BLOCKS) {
      latency_ = FLAKY_LATENCY;
      if (auto* h = handler_.load()) h->restartComponent(kLatencyChanged);
    }
    for (int c = 0; c < 2; ++c)
      for (int32 i = 0; i < frames; ++i) out.channelBuffers32[c][i] = in.channelBuffers32[c][i];
    return kResultOk;
  }

 private:
  int activations_ = 0;
  int blocks_ = 0;
  std::atomic<int32> latency_{0};
};

// A synth that reports what the host sent it. Main's left channel carries a per-block report, its
// right channel the held notes as delayed sines, and the other two buses constant levels.
class MultiOutSynth final : public Component, public IAudioProcessor, public IEditController, public IMidiMapping {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    eventInputs.push_back(owned(new EventBus(STR16("MIDI In"), kMain, BusInfo::kDefaultActive, 16)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Main"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    // With flags 0 the two aux buses start inactive, unlike Main, so a host has to activate them
    // itself.
    audioOutputs.push_back(owned(new AudioBus(STR16("Ambience"), kAux, 0, SpeakerArr::kStereo)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Mono"), kAux, 0, SpeakerArr::kMono)));
    return kResultOk;
  }
  tresult PLUGIN_API terminate() override { return Component::terminate(); }
  tresult PLUGIN_API getControllerClassId(TUID) override { return kResultFalse; }
  tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    // One bit per output bus: Main and Mono active give 1 + 4 = 5. The mask starts at 0 although
    // Main is active by default, so it shows what the host really asked for.
    if (type == kAudio && dir == kOutput && index >= 0 && index < 3) {
      if (state) active_outs_ |= 1 << index;
      else active_outs_ &= ~(1 << index);
    }
    return Component::activateBus(type, dir, index, state);
  }
  // Drops held notes and delayed audio on either transition, so a note left hanging does not sound
  // after a reactivation. The frame counter t_ and the latency carry on.
  tresult PLUGIN_API setActive(TBool state) override {
    for (auto& n : held_) n = 0.0f;
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    return Component::setActive(state);
  }

  tresult PLUGIN_API setBusArrangements(SpeakerArrangement*, int32 n_in, SpeakerArrangement* outs,
                                        int32 n_out) override {
    // The count is tested before outs[0] is read. Nothing is stored on success, because
    // getBusArrangement reports a fixed stereo, stereo, mono layout.
    if (n_in != 0 || n_out != 3 || outs[0] != SpeakerArr::kStereo) return kResultFalse;
    return kResultTrue;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (dir != kOutput || index < 0 || index > 2) return kInvalidArgument;
    arr = index == 2 ? SpeakerArr::kMono : SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return static_cast<uint32>(latency_.load()); }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    sample_rate_ = setup.sampleRate;
    return kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return 0; }

  tresult PLUGIN_API process(ProcessData& data) override {
    // Latency is 0 until the first process call, which raises it and tells the host while audio is
    // already running. A call with no frames is enough to trigger it.
    if (latency_.load() == 0) {
      latency_ = SYNTH_LATENCY;
      if (auto* h = handler_.load()) h->restartComponent(kLatencyChanged);
    }
    float report[CASE_REPORT_SIZE] = {};
    // Bend and sustain start at -1 because 0 is a valid normalized value; -1 thus means that no
    // point arrived in this block.
    report[CASE_REPORT_BEND] = report[CASE_REPORT_SUSTAIN] = -1.0f;
    report[CASE_REPORT_ACTIVE_OUTS] = static_cast<float>(active_outs_);
    if (auto* changes = data.inputParameterChanges) {
      report[CASE_REPORT_QUEUES] = static_cast<float>(changes->getParameterCount());
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        if (!q) continue;
        report[CASE_REPORT_POINTS] += static_cast<float>(q->getPointCount());
        int32 offset = 0;
        ParamValue value = 0;
        if (q->getPointCount() > 0 && q->getPoint(q->getPointCount() - 1, offset, value) == kResultOk) {
          // Ids 4 and 3 are those getMidiControllerAssignment gives to pitch bend and sustain, so
          // the two places must change together. Other ids show only in the queue and point
          // counts.
          if (q->getParameterId() == 4) report[CASE_REPORT_BEND] = static_cast<float>(value);
          if (q->getParameterId() == 3) report[CASE_REPORT_SUSTAIN] = static_cast<float>(value);
        }
      }
    }
    if (auto* events = data.inputEvents) {
      report[CASE_REPORT_EVENTS] = static_cast<float>(events->getEventCount());
      for (int32 i = 0; i < events->getEventCount(); ++i) {
        Event e{};
        if (events->getEvent(i, e) != kResultOk) continue;
        // Offset and velocity are overwritten by each event, so the last one wins: a note-on at
        // frame 10 and its note-off at 200 report offset 200, with one note-on and one note-off
        // counted.
        report[CASE_REPORT_OFFSET] = static_cast<float>(e.sampleOffset);
        if (e.type == Event::kNoteOnEvent) {
          report[CASE_REPORT_NOTE_ONS] += 1.0f;
          report[CASE_REPORT_VELOCITY] = e.noteOn.velocity;
          // held_ is settled before any audio is made, so a note sounds from the start of the
          // block whatever its offset, and one that starts and ends within a block is not heard.
          // The range test guards the 128-entry array.
          if (e.noteOn.pitch >= 0 && e.noteOn.pitch < 128) held_[e.noteOn.pitch] = e.noteOn.velocity;
        } else if (e.type == Event::kNoteOffEvent) {
          report[CASE_REPORT_NOTE_OFFS] += 1.0f;
          report[CASE_REPORT_VELOCITY] = e.noteOff.velocity;
          if (e.noteOff.pitch >= 0 && e.noteOff.pitch < 128) held_[e.noteOff.pitch] = 0.0f;
        }
      }
    }
    // Comes after the events and parameters, so a call with no frames still changes the held
    // notes, though its report is not written anywhere.
    if (data.numSamples <= 0) return kResultOk;
    if (data.numOutputs < 3) return kResultFalse;
    const int32 n = data.numSamples;
    float* left = data.outputs[0].channelBuffers32[0];
    float* right = data.outputs[0].channelBuffers32[1];
    // One report value per frame, then silence. A block shorter than CASE_REPORT_SIZE carries only
    // the first values.
    for (int32 i = 0; i < n; ++i) left[i] = i < CASE_REPORT_SIZE ? report[i] : 0.0f;
    const auto latency = static_cast<std::size_t>(latency_.load());
    for (int32 i = 0; i < n; ++i) {
      float sample = 0.0f;
      for (int note = 0; note < 128; ++note) {
        if (held_[note] <= 0.0f) continue;
        // Equal temperament around note 69 at 440 Hz, so note 81 gives 880 Hz. Phase comes from
        // the running counter t_, not from the note-on, and therefore continues smoothly across
        // blocks.
        const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        sample += 0.5f * held_[note] *
                  static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(t_) / sample_rate_));
      }
      ++t_;
      delay_[pos_] = sample;
      right[i] = delay_[(pos_ + delay_.size() - latency) % delay_.size()];
      pos_ = (pos_ + 1) % delay_.size();
    }
    for (int32 i = 0; i < n; ++i) {
      // A different constant for each aux channel, so a swapped or misrouted channel shows at
      // once. They are written whether or not the bus is active, so the host must supply buffers
      // for all three outputs.
      data.outputs[1].channelBuffers32[0][i] = 0.125f;
      data.outputs[1].channelBuffers32[1][i] = 0.25f;
      data.outputs[2].channelBuffers32[0][i] = 0.5f;
    }
    return kResultOk;
  }

  // IEditController: no parameters of its own beyond the mapped ones.
  tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
  int32 PLUGIN_API getParameterCount() override { return 0; }
  tresult PLUGIN_API getParameterInfo(int32, ParameterInfo&) override { return kInvalidArgument; }
  tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128) override { return kInvalidArgument; }
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kInvalidArgument; }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue n) override { return n; }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue PLUGIN_API getParamNormalized(ParamID) override { return 0.0; }
  tresult PLUGIN_API setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
  tresult PLUGIN_API setComponentHandler(IComponentHandler* handler) override {
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

  // Channels share one id per controller, except that sustain is mapped on channel 0 alone. A
  // refusal leaves id untouched, so the caller must go by the result.
  tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) override {
    if (bus != 0 || channel < 0 || channel > 15) return kResultFalse;
    switch (cc) {
      case kCtrlModWheel: id = 1; return kResultTrue;
      case kCtrlVolume: id = 2; return kResultTrue;
      case kCtrlSustainOnOff:
        if (channel != 0) return kResultFalse;
        id = 3;
        return kResultTrue;
      case kPitchBend: id = 4; return kResultTrue;
      default: return kResultFalse;
    }
  }

  OBJ_METHODS(MultiOutSynth, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  DEF_INTERFACE(IEditController)
  DEF_INTERFACE(IMidiMapping)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
  std::atomic<int32> latency_{0};
  std::atomic<IComponentHandler*> handler_{nullptr};
  int active_outs_ = 0;
  float held_[128] = {};
  double sample_rate_ = 48000.0;
  std::int64_t t_ = 0;
  // SYNTH_LATENCY must not exceed MAX_DELAY, or the read position in process() would no longer
  // fall that many frames back.
  std::vector<float> delay_ = std::vector<float>(MAX_DELAY + 1, 0.0f);
  std::size_t pos_ = 0;
};

}  // namespace

// FUnknown is a base along several paths, so the cast picks one and settles the ambiguity. Each
// create function returns a new object whose first reference belongs to the caller.
FUnknown* create_mono_in_fx() { return static_cast<IAudioProcessor*>(new MonoInFx()); }
FUnknown* create_latency_fx() { return static_cast<IAudioProcessor*>(new LatencyFx()); }
FUnknown* create_six_out_fx() { return static_cast<IAudioProcessor*>(new SixOutFx()); }
FUnknown* create_plain_fx() { return static_cast<IAudioProcessor*>(new PlainFx()); }
FUnknown* create_flaky_fx() { return static_cast<IAudioProcessor*>(new FlakyFx()); }
FUnknown* create_multi_out_synth() { return static_cast<IAudioProcessor*>(new MultiOutSynth()); }
FUnknown* create_mono_out_fx() { return static_cast<IAudioProcessor*>(new MonoOutFx()); }

}  // namespace qm::testplug::cases
