// qm-test-fx: a stereo gain and feedback delay. The output is
// gain * ((1 - mix) * dry + mix * wet), where wet is the input delayed by
// DELAY_SECONDS and fed back with "Feedback", so the effect keeps sounding
// after its input stops. One class is both component and edit controller (a
// single-component plug-in); its controller state is empty.
//
// Built with QM_TEST_FX_SOUNDS_ONLY_IN set to a program name, it renders
// silence in every other process: a plug-in that is mute in process and
// sounds in a native host.
//
// Built with QM_TEST_FX_RECORDS_TRANSPORT, it also logs the block length and
// transport of every process call (transport_log.hpp); its sound is the same.
//
// Other builds each show one trait of real effects:
// - QM_TEST_FX_DEFAULT_GAIN: the normalized default of "Gain" (0 makes an
//   effect that is silent until its gain is raised);
// - QM_TEST_FX_GAIN_IN_BLOCKS: the gain it renders with is taken only from
//   the changes of a block with audio (or a state restore); a change handed
//   over in a zero-frame block is dropped, as many real plug-ins do;
// - QM_TEST_FX_DELAY_SECONDS: the length of the delay line;
// - QM_TEST_FX_LATENCY_PARAM: a fourth parameter, "Latency" (0 to
//   MAX_TEST_LATENCY frames), delays the output by that many frames and is
//   reported as the processor's latency;
// - QM_TEST_FX_DEFAULT_MIX, QM_TEST_FX_DEFAULT_FEEDBACK: the plain defaults
//   of "Mix" and "Feedback" (a mix of 1 is all echo: silent until the delay
//   has passed);
// - QM_TEST_FX_ONE_THREAD: the edit controller keeps VST3's threading rule
//   as strict plug-ins do: it records the thread that created it and aborts
//   the process on a call from any other, its destruction included;
// - QM_TEST_FX_UNSET_BLOCKS: a filter memory the plug-in never initialises,
//   as real ones that leave it to whatever the heap held: a fresh instance
//   outputs NaN in every sample until that many blocks of audio have gone
//   through it (a reactivation does not clear it);
// - QM_TEST_FX_FULL_SCALE_DC: every sample it outputs is +1.0, whatever
//   comes in;
// - QM_TEST_FX_HEAP_MEMORY: a filter memory the plug-in never initialises
//   that holds a finite value, different in every instance made (what the
//   heap held), added to the output and dying away by 0.99 a sample of
//   audio (to 0 below 1e-9, as a denormal guard does); a reactivation does
//   not clear it. Two renders from two instances differ in their first
//   few thousand samples unless the host runs silence through each first.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/source/fstreamer.h"
#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/vstbus.h"
#include "public.sdk/source/vst/vstcomponent.h"
#include "test_synth.hpp"
#ifdef QM_TEST_FX_RECORDS_TRANSPORT
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "transport_log.hpp"
#endif

namespace qm::testplug::fx {

using namespace Steinberg;
using namespace Steinberg::Vst;

const TUID PLUGIN_CID = INLINE_UID(0x51A1C0DE, 0x7E575A02, 0x9A1B2C3D, 0x00000001);

namespace {

#ifdef QM_TEST_FX_SOUNDS_ONLY_IN
bool in_sounding_program() {
  static const bool sounding = [] {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    return std::strcmp(base ? base + 1 : exe, QM_TEST_FX_SOUNDS_ONLY_IN) == 0;
  }();
  return sounding;
}
#endif

#ifdef QM_TEST_FX_RECORDS_TRANSPORT
TransportLog transport_log;

void record_transport(const ProcessData& data) {
  TransportEntry e;
  e.frames = data.numSamples;
  if (const ProcessContext* c = data.processContext) {
    e.has_context = true;
    e.state = c->state;
    e.sample_rate = c->sampleRate;
    e.tempo = c->tempo;
    e.project_quarters = c->projectTimeMusic;
    e.bar_position = c->barPositionMusic;
    e.project_samples = c->projectTimeSamples;
    e.continuous_samples = c->continousTimeSamples;
    e.numerator = c->timeSigNumerator;
    e.denominator = c->timeSigDenominator;
  }
  const std::uint64_t k = transport_log.count.load(std::memory_order_relaxed);
  transport_log.entries[k % TRANSPORT_LOG_CAPACITY] = e;
  transport_log.count.store(k + 1, std::memory_order_release);
}
#endif

#ifndef QM_TEST_FX_DEFAULT_GAIN
#define QM_TEST_FX_DEFAULT_GAIN 0.5
#endif
#ifndef QM_TEST_FX_DEFAULT_MIX
#define QM_TEST_FX_DEFAULT_MIX 0.5
#endif
#ifndef QM_TEST_FX_DEFAULT_FEEDBACK
#define QM_TEST_FX_DEFAULT_FEEDBACK 0.5
#endif
#ifndef QM_TEST_FX_DELAY_SECONDS
#define QM_TEST_FX_DELAY_SECONDS DELAY_SECONDS
#endif
#ifdef QM_TEST_FX_LATENCY_PARAM
constexpr unsigned P_LATENCY = PARAM_COUNT;
constexpr unsigned N_PARAMS = PARAM_COUNT + 1;
#else
constexpr unsigned N_PARAMS = PARAM_COUNT;
#endif

constexpr int32 STATE_VERSION = 1;
const char* TITLES[] = {"Gain", "Mix", "Feedback", "Latency"};
const double MAXIMA[] = {2.0, 1.0, MAX_FEEDBACK, static_cast<double>(MAX_TEST_LATENCY)};
// normalized: 1.0x, 0.5, 0.5 (unless the build says otherwise), 0 frames
const double DEFAULTS[] = {QM_TEST_FX_DEFAULT_GAIN, QM_TEST_FX_DEFAULT_MIX, QM_TEST_FX_DEFAULT_FEEDBACK / MAX_FEEDBACK,
                           0.0};

#ifdef QM_TEST_FX_ONE_THREAD
// The check a strict controller makes on entry.
#define QM_OWNER_THREAD_ONLY() check_owner_thread(__func__)
#else
#define QM_OWNER_THREAD_ONLY() (void)0
#endif

class Plugin : public Component, public IAudioProcessor, public IEditController {
 public:
  Plugin() {
    for (unsigned i = 0; i < N_PARAMS; ++i) params_[i] = DEFAULTS[i];
    block_gain_ = DEFAULTS[P_GAIN];
  }
  ~Plugin() override { QM_OWNER_THREAD_ONLY(); }

  tresult PLUGIN_API initialize(FUnknown* context) override {
    QM_OWNER_THREAD_ONLY();
    const tresult r = Component::initialize(context);
    if (r != kResultOk) return r;
    audioInputs.push_back(owned(new AudioBus(STR16("Main In"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Main Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    return kResultOk;
  }
  tresult PLUGIN_API terminate() override {
    QM_OWNER_THREAD_ONLY();
    return Component::terminate();
  }

  // IComponent state: the normalized parameters.
  tresult PLUGIN_API setState(IBStream* state) override {
    if (!state) return kResultFalse;
    IBStreamer s(state, kLittleEndian);
    int32 version = 0;
    double values[N_PARAMS];
    if (!s.readInt32(version) || version != STATE_VERSION) return kResultFalse;
    for (auto& v : values)
      if (!s.readDouble(v)) return kResultFalse;
    for (unsigned i = 0; i < N_PARAMS; ++i) params_[i] = std::clamp(values[i], 0.0, 1.0);
    block_gain_ = params_[P_GAIN].load();  // a restore recalculates
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (!state) return kResultFalse;
    IBStreamer s(state, kLittleEndian);
    if (!s.writeInt32(STATE_VERSION)) return kResultFalse;
    for (unsigned i = 0; i < N_PARAMS; ++i)
      if (!s.writeDouble(params_[i].load())) return kResultFalse;
    return kResultOk;
  }
  tresult PLUGIN_API setActive(TBool state) override {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    pos_ = 0;
    std::fill(late_left_.begin(), late_left_.end(), 0.0f);
    std::fill(late_right_.begin(), late_right_.end(), 0.0f);
    late_pos_ = 0;
    return Component::setActive(state);
  }

  // IAudioProcessor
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
  uint32 PLUGIN_API getLatencySamples() override { return latency_frames(); }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    if (setup.sampleRate <= 0) return kResultFalse;
    const auto n = static_cast<std::size_t>(std::max(1.0, std::round(QM_TEST_FX_DELAY_SECONDS * setup.sampleRate)));
    left_.assign(n, 0.0f);
    right_.assign(n, 0.0f);
    pos_ = 0;
    late_left_.assign(MAX_TEST_LATENCY + 1, 0.0f);
    late_right_.assign(MAX_TEST_LATENCY + 1, 0.0f);
    late_pos_ = 0;
    sample_rate_ = setup.sampleRate;
    return kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return static_cast<uint32>(sample_rate_ * 3.0); }

  tresult PLUGIN_API process(ProcessData& data) override {
#ifdef QM_TEST_FX_RECORDS_TRANSPORT
    record_transport(data);
#endif
#ifdef QM_TEST_FX_GAIN_IN_BLOCKS
    if (data.numSamples <= 0) return kResultOk;  // recalculates only with audio to render
#endif
    if (auto* changes = data.inputParameterChanges) {
      for (int32 i = 0; i < changes->getParameterCount(); ++i) {
        auto* q = changes->getParameterData(i);
        int32 offset = 0;
        ParamValue value = 0;
        if (q && q->getPointCount() > 0 && q->getPoint(q->getPointCount() - 1, offset, value) == kResultOk &&
            q->getParameterId() < N_PARAMS) {
          params_[q->getParameterId()] = std::clamp(value, 0.0, 1.0);
          if (q->getParameterId() == P_GAIN) block_gain_ = std::clamp(value, 0.0, 1.0);
        }
      }
    }
    if (data.numSamples <= 0) return kResultOk;
    if (data.numInputs < 1 || data.numOutputs < 1 || left_.empty()) return kResultFalse;
    auto& in = data.inputs[0];
    auto& out = data.outputs[0];
    if (in.numChannels < 2 || out.numChannels < 2) return kResultFalse;
#ifdef QM_TEST_FX_GAIN_IN_BLOCKS
    const float gain = static_cast<float>(block_gain_ * MAXIMA[P_GAIN]);
#else
    const float gain = static_cast<float>(plain(P_GAIN));
#endif
    const std::size_t late = latency_frames();
    const std::size_t late_n = late_left_.size();
    const float mix = static_cast<float>(plain(P_MIX));
    const float fb = static_cast<float>(plain(P_FEEDBACK));
    const std::size_t n = left_.size();
    for (int32 s = 0; s < data.numSamples; ++s) {
      const float dl = in.channelBuffers32[0][s];
      const float dr = in.channelBuffers32[1][s];
      const float wl = left_[pos_];
      const float wr = right_[pos_];
      left_[pos_] = dl + wl * fb;
      right_[pos_] = dr + wr * fb;
      pos_ = (pos_ + 1) % n;
      const float ol = gain * ((1.0f - mix) * dl + mix * wl);
      const float or_ = gain * ((1.0f - mix) * dr + mix * wr);
      if (late == 0) {
        out.channelBuffers32[0][s] = ol;
        out.channelBuffers32[1][s] = or_;
        continue;
      }
      late_left_[late_pos_] = ol;
      late_right_[late_pos_] = or_;
      const std::size_t from = (late_pos_ + late_n - late) % late_n;
      out.channelBuffers32[0][s] = late_left_[from];
      out.channelBuffers32[1][s] = late_right_[from];
      late_pos_ = (late_pos_ + 1) % late_n;
    }
#ifdef QM_TEST_FX_SOUNDS_ONLY_IN
    if (!in_sounding_program())
      for (int32 s = 0; s < data.numSamples; ++s) out.channelBuffers32[0][s] = out.channelBuffers32[1][s] = 0.0f;
#endif
#ifdef QM_TEST_FX_UNSET_BLOCKS
    spoil_unset_memory(data);
#endif
#ifdef QM_TEST_FX_FULL_SCALE_DC
    for (int32 s = 0; s < data.numSamples; ++s) out.channelBuffers32[0][s] = out.channelBuffers32[1][s] = 1.0f;
#endif
#ifdef QM_TEST_FX_HEAP_MEMORY
    for (int32 s = 0; s < data.numSamples; ++s) {
      out.channelBuffers32[0][s] += heap_memory_;
      out.channelBuffers32[1][s] += heap_memory_;
      heap_memory_ *= 0.99f;
      if (std::fabs(heap_memory_) < 1e-9f) heap_memory_ = 0.0f;
    }
#endif
    out.silenceFlags = 0;
    return kResultOk;
  }

  // IEditController
  tresult PLUGIN_API setComponentState(IBStream*) override {  // one object: nothing to sync
    QM_OWNER_THREAD_ONLY();
    return kResultOk;
  }
  int32 PLUGIN_API getParameterCount() override {
    QM_OWNER_THREAD_ONLY();
    return N_PARAMS;
  }
  tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
    QM_OWNER_THREAD_ONLY();
    if (index < 0 || index >= static_cast<int32>(N_PARAMS)) return kInvalidArgument;
    info = ParameterInfo{};
    info.id = static_cast<ParamID>(index);
    UString(info.title, 128).fromAscii(TITLES[index]);
    UString(info.shortTitle, 128).fromAscii(TITLES[index]);
    UString(info.units, 128).fromAscii(index == P_GAIN ? "x" : index == 3 ? "frames" : "");
    info.stepCount = index == 3 ? MAX_TEST_LATENCY : 0;
    info.defaultNormalizedValue = DEFAULTS[index];
    info.unitId = kRootUnitId;
    info.flags = ParameterInfo::kCanAutomate;
    return kResultOk;
  }
  tresult PLUGIN_API getParamStringByValue(ParamID id, ParamValue n, String128 text) override {
    QM_OWNER_THREAD_ONLY();
    if (id >= N_PARAMS) return kInvalidArgument;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", normalizedParamToPlain(id, n));
    UString(text, 128).fromAscii(buf);
    return kResultOk;
  }
  tresult PLUGIN_API getParamValueByString(ParamID id, TChar* text, ParamValue& n) override {
    QM_OWNER_THREAD_ONLY();
    if (id >= N_PARAMS || !text) return kInvalidArgument;
    char buf[64];
    UString(text, 128).toAscii(buf, sizeof buf);
    char* end = nullptr;
    const double v = std::strtod(buf, &end);
    if (end == buf) return kResultFalse;
    n = plainParamToNormalized(id, v);
    return kResultOk;
  }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID id, ParamValue n) override {
    QM_OWNER_THREAD_ONLY();
    return id < N_PARAMS ? std::clamp(n, 0.0, 1.0) * MAXIMA[id] : n;
  }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID id, ParamValue v) override {
    QM_OWNER_THREAD_ONLY();
    return id < N_PARAMS ? std::clamp(v / MAXIMA[id], 0.0, 1.0) : v;
  }
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
    QM_OWNER_THREAD_ONLY();
    return id < N_PARAMS ? params_[id].load() : 0.0;
  }
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue n) override {
    QM_OWNER_THREAD_ONLY();
    if (id >= N_PARAMS) return kInvalidArgument;
    params_[id] = std::clamp(n, 0.0, 1.0);
    return kResultOk;
  }
  tresult PLUGIN_API setComponentHandler(IComponentHandler*) override {
    QM_OWNER_THREAD_ONLY();
    return kResultOk;
  }
  IPlugView* PLUGIN_API createView(FIDString) override {
    QM_OWNER_THREAD_ONLY();
    return nullptr;
  }

#ifdef QM_TEST_FX_UNSET_BLOCKS
  void spoil_unset_memory(ProcessData& data) {
    if (unset_blocks_ < QM_TEST_FX_UNSET_BLOCKS) {
      ++unset_blocks_;
      memory_ = std::nanf("");
    } else {
      memory_ = 0.0f;
    }
    for (int32 c = 0; c < data.outputs[0].numChannels; ++c)
      for (int32 s = 0; s < data.numSamples; ++s) data.outputs[0].channelBuffers32[c][s] += memory_;
  }
#endif

  OBJ_METHODS(Plugin, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  DEF_INTERFACE(IEditController)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
#ifdef QM_TEST_FX_ONE_THREAD
  void check_owner_thread(const char* call) const {
    if (std::this_thread::get_id() == owner_) return;
    std::fprintf(stderr, "QM One Thread FX: %s called off the thread that created the controller\n", call);
    std::abort();
  }
  const std::thread::id owner_ = std::this_thread::get_id();
#endif
  double plain(unsigned id) const { return params_[id].load() * MAXIMA[id]; }
  std::uint32_t latency_frames() const {
#ifdef QM_TEST_FX_LATENCY_PARAM
    return static_cast<std::uint32_t>(std::lround(plain(P_LATENCY)));
#else
    return 0;
#endif
  }

  std::atomic<double> params_[N_PARAMS];
  // The gain the audio is rendered with (the gain-in-blocks build takes it
  // from blocks with audio only).
  double block_gain_ = 0.5;
  std::vector<float> left_, right_;
  std::size_t pos_ = 0;
  std::vector<float> late_left_, late_right_;  // the latency build's output delay
  std::size_t late_pos_ = 0;
  double sample_rate_ = 44100.0;
#ifdef QM_TEST_FX_UNSET_BLOCKS
  // What the heap held: no constructor, reset or setup writes it.
  float memory_ = std::nanf("");
  long long unset_blocks_ = 0;
#endif
#ifdef QM_TEST_FX_HEAP_MEMORY
  // What the heap held, another value in each instance: no reset or setup
  // writes it.
  static inline std::atomic<int> instances_made_{0};
  float heap_memory_ = 0.1f * static_cast<float>(instances_made_.fetch_add(1) % 5 + 1);
#endif
};

}  // namespace

FUnknown* create_plugin() { return static_cast<IAudioProcessor*>(new Plugin()); }

}  // namespace qm::testplug::fx

#ifdef QM_TEST_FX_RECORDS_TRANSPORT
extern "C" __attribute__((visibility("default"))) qm::testplug::TransportLog* qm_test_transport_log() {
  return &qm::testplug::fx::transport_log;
}
#endif
