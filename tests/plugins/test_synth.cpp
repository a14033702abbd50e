/*
 * Renders a small polyphonic synth as two separate objects, a processor that makes the sound and a
 * controller that holds the editable parameters. Both use the same range table and the same state
 * layout, in which values are normalized from 0 to 1 until to_plain gives them their unit. A call
 * to process collects and sorts the parameter points and note events, then goes through the block
 * sample by sample, applying what is due, mixing the voices and delaying the sum by the set
 * latency. setupProcessing has to come before it, since it sets the rate and sizes the buffers.
 */
#include "test_synth.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/source/fstreamer.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "public.sdk/source/vst/vstbus.h"
#include "public.sdk/source/vst/vstcomponent.h"
#include "public.sdk/source/vst/vstparameters.h"
#include "public.sdk/source/vst/vsteditcontroller.h"

namespace qm::testplug::synth {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Both ids are repeated in the class table of synth_classes.cpp and must stay equal to it: the
// host creates the controller from the id that the processor reports.
const TUID PROCESSOR_CID = INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000001);
const TUID CONTROLLER_CID = INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000002);

namespace {

// Goes up whenever the number, order or meaning of the stored values changes, because read_params
// rejects any other version instead of misreading it.
constexpr int32 STATE_VERSION = 1;
constexpr char CONTROLLER_MAGIC[4] = {'Q', 'T', 'S', 'C'};
// Processor::setupProcessing sends under these two names and Controller::notify looks for them, so
// both sides have to use the same strings.
constexpr const char* MODE_MESSAGE = "qm-process-mode";
constexpr const char* MODE_ATTRIBUTE = "mode";

#ifdef QM_TEST_SYNTH_DEFAULT_RELEASE_MS
constexpr double DEFAULT_RELEASE_MS = QM_TEST_SYNTH_DEFAULT_RELEASE_MS;
#else
constexpr double DEFAULT_RELEASE_MS = 200.0;
#endif

struct Range {
  double min, max, def;
  int32 steps;
};
// The index is the parameter id, so the rows must keep the order of the ids and of the titles and
// units in Controller::initialize. The bounds and default are plain values; a step count of 0
// means continuous.
constexpr Range RANGES[PARAM_COUNT] = {
    {0.0, 2.0, 1.0, 0},                    // Gain (linear)
    {1.0, 5000.0, DEFAULT_RELEASE_MS, 0},  // Release (ms)
    {30.0, 300.0, 120.0, 0},               // Tempo (bpm)
    {0.0, MAX_LATENCY, 0.0, MAX_LATENCY},  // Latency (samples)
    {0.0, 1.0, 1.0, 0},                    // Volume
    {0.0, 1.0, 1.0, 1},                    // Harmonics (on/off)
};

// Peak of sin(x) + 0.3 sin(2x) + 0.1 sin(3x), found once by dense sampling.
double wave_peak() {
  // The static makes the 65536-point search run on the first call only; later calls, one for each
  // rendered sample, just read the result of about 1.13.
  static const double peak = [] {
    double p = 0.0;
    const int n = 1 << 16;
    for (int i = 0; i < n; ++i) {
      const double x = 2.0 * std::numbers::pi * i / n;
      p = std::max(p, std::abs(std::sin(x) + 0.3 * std::sin(2 * x) + 0.1 * std::sin(3 * x)));
    }
    return p;
  }();
  return peak;
}

// The layout is a little-endian int32 version followed by PARAM_COUNT normalized doubles in id
// order. The processor writes it, and both halves read it back through read_params.
bool write_params(IBStream* state, const double* values) {
  IBStreamer s(state, kLittleEndian);
  if (!s.writeInt32(STATE_VERSION)) return false;
  for (unsigned i = 0; i < PARAM_COUNT; ++i)
    if (!s.writeDouble(values[i])) return false;
  return true;
}

bool read_params(IBStream* state, double* values) {
  IBStreamer s(state, kLittleEndian);
  int32 version = 0;
  if (!s.readInt32(version) || version != STATE_VERSION) return false;
  // Values are read into a temporary first, so a stream that ends early leaves the caller's array
  // untouched. Only a complete set is clamped and copied.
  double tmp[PARAM_COUNT];
  for (unsigned i = 0; i < PARAM_COUNT; ++i)
    if (!s.readDouble(tmp[i])) return false;
  for (unsigned i = 0; i < PARAM_COUNT; ++i) values[i] = std::clamp(tmp[i], 0.0, 1.0);
  return true;
}

}  // namespace

double to_plain(unsigned id, double n) {
  const auto& r = RANGES[id];
  n = std::clamp(n, 0.0, 1.0);
  // Stepped parameters snap to the nearest step. Harmonics has one step, so 0.4 gives floor(0.9) =
  // 0 and is off, while 0.5 gives floor(1.5 - 0.5) = 1 and is on.
  if (r.steps > 0) return r.min + std::floor(n * r.steps + 0.5) * (r.max - r.min) / r.steps;
  return r.min + n * (r.max - r.min);
}

// The inverse of to_plain apart from the snapping, which is left to to_plain. A tempo of 120 gives
// (120 - 30) / 270, or one third; plain values outside the range end at 0 or 1.
double to_normalized(unsigned id, double plain) {
  const auto& r = RANGES[id];
  return std::clamp((plain - r.min) / (r.max - r.min), 0.0, 1.0);
}

double default_normalized(unsigned id) { return to_normalized(id, RANGES[id].def); }

namespace {

// With QMTEST_SYNTH_INSTANCE_LOG set, every processor that is initialized
// or terminated appends "+" or "-", its process id and its address as one
// line to that file: a test reads how many instances a run made, and how
// many lived at once, across every process that hosted one.
void log_instance(char what, const void* instance) {
  const char* path = std::getenv("QMTEST_SYNTH_INSTANCE_LOG");
  if (path == nullptr || *path == '\0') return;
  // O_APPEND places each write at the current end of the file, so processes that log at the same
  // time do not overwrite each other. If the file can't be opened the line is dropped and the
  // synth carries on.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(1, what) + " " + std::to_string(::getpid()) + " " +
                           std::to_string(reinterpret_cast<std::uintptr_t>(instance)) + "\n";
  (void)!::write(fd, line.data(), line.size());  // one write: lines of many processes never interleave
  ::close(fd);
}

// Parameters outlive setup and activation: after the constructor only setState and set_param write
// them, while setActive clears just the sound in progress.
class Processor : public Component, public IAudioProcessor {
 public:
  Processor() {
    setControllerClass(FUID::fromTUID(CONTROLLER_CID));
    for (unsigned i = 0; i < PARAM_COUNT; ++i) params_[i] = default_normalized(i);
  }

  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = Component::initialize(context);
    // Buses and the log line come only after the base class has accepted the context, so a failed
    // initialize adds neither.
    if (r != kResultOk) return r;
    log_instance('+', this);
    eventInputs.push_back(owned(new EventBus(STR16("MIDI In"), kMain, BusInfo::kDefaultActive, 16)));
    audioOutputs.push_back(owned(new AudioBus(STR16("Main Out"), kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo)));
    return kResultOk;
  }

  tresult PLUGIN_API terminate() override {
    log_instance('-', this);
    return Component::terminate();
  }

  tresult PLUGIN_API setState(IBStream* state) override {
    double values[PARAM_COUNT];
    if (!state || !read_params(state, values)) return kResultFalse;
    for (unsigned i = 0; i < PARAM_COUNT; ++i) params_[i] = values[i];
    // latency_ is a second form of the latency parameter, so it is recomputed here as in
    // set_param; otherwise the reported latency and the delay would still follow the old state.
    latency_ = static_cast<int32>(to_plain(P_LATENCY, params_[P_LATENCY]));
    tuning_rate_ = sample_rate_;
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (!state) return kResultFalse;
    return write_params(state, params_) ? kResultOk : kResultFalse;
  }

  tresult PLUGIN_API setActive(TBool state) override {
    // Runs on activation and on deactivation alike, so no held note or delayed sample from before
    // carries over into the next run.
    clear_voices();
    return Component::setActive(state);
  }

  // IAudioProcessor
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement*, int32 num_ins, SpeakerArrangement* outputs,
                                        int32 num_outs) override {
    // The counts are tested before outputs[0] is read, so an arrangement without outputs is
    // refused without touching the array. Only no input and one stereo output is accepted.
    if (num_ins != 0 || num_outs != 1) return kResultFalse;
    return outputs[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
    if (dir == kOutput && index == 0) {
      arr = SpeakerArr::kStereo;
      return kResultOk;
    }
    return kInvalidArgument;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override {
    return size == kSample32 ? kResultTrue : kResultFalse;
  }
  uint32 PLUGIN_API getLatencySamples() override { return static_cast<uint32>(latency_.load()); }
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    if (setup.sampleRate <= 0) return kResultFalse;
    sample_rate_ = setup.sampleRate;
    // One slot more than the longest latency: at MAX_LATENCY the read position is then the slot
    // just after the write position, which holds the oldest sample.
    delay_.assign(MAX_LATENCY + 1, 0.0f);
    // process never lets these two lists outgrow their reserved capacity, so this reservation also
    // sets how many events and points one call can take.
    events_.reserve(1024);
    points_.reserve(1024);
    // The controller is a separate object, so the process mode reaches it as a message. Without a
    // message object the notice is skipped and setup still succeeds; owned drops this side's
    // reference when the block ends.
    if (auto message = owned(allocateMessage())) {
      message->setMessageID(MODE_MESSAGE);
      message->getAttributes()->setInt(MODE_ATTRIBUTE, setup.processMode);
      sendMessage(message);
    }
    return kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  uint32 PLUGIN_API getTailSamples() override { return kInfiniteTail; }

  tresult PLUGIN_API process(ProcessData& data) override;

  OBJ_METHODS(Processor, Component)
  DEFINE_INTERFACES
  DEF_INTERFACE(IAudioProcessor)
  END_DEFINE_INTERFACES(Component)
  REFCOUNT_METHODS(Component)

 private:
  // A voice is free while active is false. note_on takes it, a note-off sets releasing, and
  // render_sample frees it again once env has faded below 1e-5.
  struct Voice {
    bool active = false;
    bool releasing = false;
    int16 channel = 0;
    int16 pitch = 0;
    double phase = 0.0;
    // Radians per sample, fixed at the note-on: 440 Hz at 44100 gives about 0.0627.
    double increment = 0.0;
    double level = 0.0;
    double env = 0.0;
    // Factor applied to env on each sample, read only while releasing is set.
    double release_mul = 1.0;
    int32 note_id = -1;
    std::uint64_t started = 0;  // order of the note-ons, the newest highest
  };
  struct Point {
    int32 offset;
    ParamID id;
    double value;
  };

  void clear_voices() {
    for (auto& v : voices_) v = Voice{};
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    delay_pos_ = 0;
  }
  void set_param(ParamID id, double value) {
    if (id >= PARAM_COUNT) return;
    params_[id] = std::clamp(value, 0.0, 1.0);
    // A latency point also empties the delay line, so the new read position finds silence instead
    // of samples stored under the former latency.
    if (id == P_LATENCY) {
      latency_ = static_cast<int32>(to_plain(P_LATENCY, params_[P_LATENCY]));
      std::fill(delay_.begin(), delay_.end(), 0.0f);
    }
  }
  // Gives the per-sample factor that takes env down to 0.001 of its level, or -60 dB, in the
  // release time. For 200 ms at 44100 that is 8820 samples and a factor of about 0.99922. A voice
  // at full level is freed at 1e-5, five thirds of that time later, after about 14700 samples.
  double release_multiplier() const {
    const double seconds = to_plain(P_RELEASE, params_[P_RELEASE]) / 1000.0;
    return std::exp(std::log(0.001) / (seconds * sample_rate_));
  }
  void note_on(const NoteOnEvent& e) {
#ifdef QM_TEST_SYNTH_FAULTS
    // Three reserved pitches make the call end the process, never return, or return after
    // FAULT_STALL_SECONDS. They are tested before the velocity, so a note-on with velocity 0
    // triggers them as well.
    if (e.pitch == FAULT_CRASH_NOTE) std::abort();
    while (e.pitch == FAULT_HANG_NOTE) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (e.pitch == FAULT_STALL_NOTE) std::this_thread::sleep_for(std::chrono::seconds(FAULT_STALL_SECONDS));
#endif
    // A note-on with velocity 0 counts as a note-off, following the MIDI convention. It is matched
    // by channel and pitch, even in the build that ends notes by id.
    if (e.velocity <= 0.0f) {
      note_off(e.channel, e.pitch);
      return;
    }
    Voice* slot = nullptr;
    for (auto& v : voices_)
      if (!v.active) {
        slot = &v;
        break;
      }
    if (!slot) {  // steal the quietest releasing voice, else the first
      slot = &voices_[0];
      for (auto& v : voices_)
        if (v.releasing && v.env < slot->env) slot = &v;
    }
    // Equal temperament around pitch 69 at 440 Hz, with tuning in cents. Pitch 81 gives 880 Hz,
    // and pitch 69 with a tuning of 50 gives about 452.9 Hz.
    const double freq = 440.0 * std::pow(2.0, (e.pitch - 69 + e.tuning / 100.0) / 12.0);
    *slot = Voice{};
    slot->active = true;
    slot->channel = e.channel;
    slot->pitch = e.pitch;
#ifdef QM_TEST_SYNTH_TUNES_IN_STATE
    // Tuned to the rate it was set up at when its state last arrived, as
    // synths that derive their tuning tables in setState are.
    slot->increment = 2.0 * std::numbers::pi * freq / tuning_rate_;
#else
    slot->increment = 2.0 * std::numbers::pi * freq / sample_rate_;
#endif
    slot->level = std::clamp<double>(e.velocity, 0.0, 1.0);
    slot->note_id = e.noteId;
    // Counts up before it is stored and is not reset by clear_voices, so of two voices the one
    // struck later has the higher number; note_off_by_id relies on this.
    slot->started = ++strikes_;
#ifdef QM_TEST_SYNTH_INSTANT_ATTACK
    // At full level from the note's first frame, as organ-like patches are.
    slot->env = 1.0;
#endif
  }
#ifdef QM_TEST_SYNTH_ENDS_BY_NOTE_ID
  // A note-off ends the newest held voice that carries its note id, whatever
  // its key, as synths that find a note-off's voice by its id alone do: with
  // every id left unspecified (-1), the source's note-off of a legato pair
  // ends the target struck over it.
  void note_off_by_id(int32 note_id) {
    Voice* newest = nullptr;
    for (auto& v : voices_)
      if (v.active && !v.releasing && v.note_id == note_id && (!newest || v.started > newest->started)) newest = &v;
    if (!newest) return;
    newest->releasing = true;
    newest->release_mul = release_multiplier();
  }
#endif
  // Releases all held voices of this key, so a key struck twice ends with one note-off. The factor
  // is stored in the voice, which means that a later change of Release leaves notes already fading
  // as they are. A note-off without a held voice does nothing.
  void note_off(int16 channel, int16 pitch) {
    const double mul = release_multiplier();
    for (auto& v : voices_)
      if (v.active && !v.releasing && v.channel == channel && v.pitch == pitch) {
        v.releasing = true;
        v.release_mul = mul;
      }
  }
  float render_sample() {
    const double peak = wave_peak();
    const double attack_step = 1.0 / (ATTACK_SECONDS * sample_rate_);
    const bool harmonics = params_[P_HARMONICS] >= 0.5;
    // Dividing by the waveform's peak lets one full-velocity voice reach NOTE_LEVEL at unity gain
    // and volume, with or without harmonics. Voices simply add up, so a chord can exceed that
    // level. Volume is used unconverted because its range is already 0 to 1.
    const double scale = NOTE_LEVEL * to_plain(P_GAIN, params_[P_GAIN]) * params_[P_VOLUME] / (harmonics ? peak : 1.0);
    double sum = 0.0;
    for (auto& v : voices_) {
      if (!v.active) continue;
      // The release multiplies whatever env has reached, so a note let go during its attack fades
      // from there without a jump. Otherwise env climbs in a straight line and stops at 1.
      if (v.releasing) {
        v.env *= v.release_mul;
        if (v.env < 1e-5) {
          v.active = false;
          continue;
        }
      } else if (v.env < 1.0) {
        v.env = std::min(1.0, v.env + attack_step);
      }
      const double x = v.phase;
      sum += v.level * v.env * (harmonics ? std::sin(x) + 0.3 * std::sin(2 * x) + 0.1 * std::sin(3 * x) : std::sin(x));
      v.phase += v.increment;
      // Keeps the phase small so that long notes lose no precision. The harmonics are whole
      // multiples of x, so taking off a full turn causes no click.
      if (v.phase > 2.0 * std::numbers::pi) v.phase -= 2.0 * std::numbers::pi;
    }
    return static_cast<float>(sum * scale);
  }

  double params_[PARAM_COUNT]{};
  // The latency in samples, derived from params_[P_LATENCY]. It is atomic because
  // getLatencySamples may be called from another thread than process.
  std::atomic<int32> latency_{0};
  double sample_rate_ = 44100.0;
  // The sample rate at the last setState, used only by the build that tunes in its state. If the
  // state arrives at 44100 and setup then switches to 48000, pitch 69 sounds at about 479 Hz until
  // a state arrives again.
  double tuning_rate_ = 44100.0;
  Voice voices_[MAX_VOICES];
  std::uint64_t strikes_ = 0;
  std::vector<float> delay_;
  std::size_t delay_pos_ = 0;
  std::vector<Event> events_;
  std::vector<Point> points_;
};

tresult PLUGIN_API Processor::process(ProcessData& data) {
  points_.clear();
  if (auto* changes = data.inputParameterChanges) {
    for (int32 i = 0; i < changes->getParameterCount(); ++i) {
      auto* q = changes->getParameterData(i);
      if (!q) continue;
      // All points of a queue are kept, not just the last, so a parameter can change several times
      // within a block. Each takes effect as a step at its offset, without a ramp in between.
      for (int32 p = 0; p < q->getPointCount(); ++p) {
        int32 offset = 0;
        ParamValue value = 0;
        if (q->getPoint(p, offset, value) == kResultOk && points_.size() < points_.capacity())
          points_.push_back({offset, q->getParameterId(), value});
      }
    }
  }
  // Host queues are ordered one parameter at a time, so they have to be merged by offset. The
  // stable sort leaves points with the same offset in the order they came, and the last one for a
  // parameter wins.
  std::stable_sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) { return a.offset < b.offset; });
  events_.clear();
  if (auto* list = data.inputEvents) {
    for (int32 i = 0; i < list->getEventCount(); ++i) {
      Event e{};
      if (list->getEvent(i, e) == kResultOk && events_.size() < events_.capacity()) events_.push_back(e);
    }
  }
  // Stability matters here too: a note-off and a note-on of the same key at one offset must keep
  // their order, or the new note would be ended at once.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const Event& a, const Event& b) { return a.sampleOffset < b.sampleOffset; });

  const int32 frames = data.numSamples;
  std::size_t pi = 0, ei = 0;
  // Applies everything due up to sample s. The positions pi and ei persist between calls, so each
  // entry is applied once. Parameters go first, so a release time set at the same sample as a
  // note-off already counts for that note.
  auto apply_until = [&](int32 s) {
    while (pi < points_.size() && points_[pi].offset <= s) {
      set_param(points_[pi].id, points_[pi].value);
      ++pi;
    }
    while (ei < events_.size() && events_[ei].sampleOffset <= s) {
      const Event& e = events_[ei++];
      if (e.type == Event::kNoteOnEvent) note_on(e.noteOn);
#ifdef QM_TEST_SYNTH_ENDS_BY_NOTE_ID
      else if (e.type == Event::kNoteOffEvent) note_off_by_id(e.noteOff.noteId);
#else
      else if (e.type == Event::kNoteOffEvent) note_off(e.noteOff.channel, e.noteOff.pitch);
#endif
    }
  };
  float* left = nullptr;
  float* right = nullptr;
  // Without a usable stereo output the loop below still runs and only the writing is skipped, so
  // notes and envelopes advance as usual.
  if (data.numOutputs > 0 && data.outputs && data.outputs[0].numChannels >= 2 && data.outputs[0].channelBuffers32) {
    left = data.outputs[0].channelBuffers32[0];
    right = data.outputs[0].channelBuffers32[1];
    data.outputs[0].silenceFlags = 0;
  }
  for (int32 s = 0; s < frames; ++s) {
    apply_until(s);
    float sample = render_sample();
    // Read for each sample because apply_until may just have changed it in the middle of the
    // block.
    const int32 latency = latency_.load();
    if (latency > 0 && !delay_.empty()) {
      delay_[delay_pos_] = sample;
      const std::size_t size = delay_.size();
      // Reads the sample written latency steps ago. With a size of 11, position 2 and latency 3
      // the index is (2 + 11 - 3) % 11 = 10, three slots back around the ring. Adding size first
      // keeps the unsigned value from going below zero.
      sample = delay_[(delay_pos_ + size - static_cast<std::size_t>(latency)) % size];
      delay_pos_ = (delay_pos_ + 1) % size;
    }
    if (left) {
      left[s] = sample;
      right[s] = sample;
    }
  }
  apply_until(frames > 0 ? frames - 1 : 0);
  // Entries with an offset beyond the block are applied here as well instead of being lost, and
  // are heard from the next call on.
  apply_until(INT32_MAX);  // a zero-sample call only flushes parameters and events
  return kResultOk;
}

// Shares no memory with the processor: its parameter values come from setComponentState and from
// the host, and the process mode comes by message.
class Controller : public EditController, public IMidiMapping {
 public:
  tresult PLUGIN_API initialize(FUnknown* context) override {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    const char16* titles[PARAM_COUNT] = {STR16("Gain"),    STR16("Release"), STR16("Tempo"),
                                         STR16("Latency"), STR16("Volume"),  STR16("Harmonics")};
    const char16* units[PARAM_COUNT] = {STR16("x"), STR16("ms"), STR16("bpm"), STR16("samples"), STR16(""), STR16("")};
    for (unsigned i = 0; i < PARAM_COUNT; ++i) {
      const auto& rg = RANGES[i];
      parameters.addParameter(
          new RangeParameter(titles[i], i, units[i], rg.min, rg.max, rg.def, rg.steps, ParameterInfo::kCanAutomate));
    }
    // The strings must follow the numeric order of the VST3 process modes, 0 to 2, because notify
    // selects an entry by number. The parameter is read-only, so it only displays what the
    // processor reported.
    auto* mode = new StringListParameter(STR16("Process Mode"), P_PROCESS_MODE, nullptr,
                                         ParameterInfo::kIsReadOnly | ParameterInfo::kIsList);
    mode->appendString(STR16("Realtime"));
    mode->appendString(STR16("Prefetch"));
    mode->appendString(STR16("Offline"));
    parameters.addParameter(mode);
    return kResultOk;
  }

  tresult PLUGIN_API notify(IMessage* message) override {
    if (message && message->getMessageID() && std::strcmp(message->getMessageID(), MODE_MESSAGE) == 0) {
      int64 mode = 0;
      if (message->getAttributes() && message->getAttributes()->getInt(MODE_ATTRIBUTE, mode) == kResultOk &&
          mode >= kRealtime && mode <= kOffline)
        EditController::setParamNormalized(P_PROCESS_MODE, static_cast<double>(mode) / 2.0);
      return kResultOk;
    }
    return EditController::notify(message);
  }

  // Takes the processor's state, not the controller's own. The values pass through the override
  // below, so a restored latency that differs is announced to the host too.
  tresult PLUGIN_API setComponentState(IBStream* state) override {
    double values[PARAM_COUNT];
    if (!state || !read_params(state, values)) return kResultFalse;
    for (unsigned i = 0; i < PARAM_COUNT; ++i) setParamNormalized(i, values[i]);
    return kResultOk;
  }
  // The controller's own state is just the four-byte mark, which is checked and not stored;
  // parameter values travel in the component state.
  tresult PLUGIN_API setState(IBStream* state) override {
    if (!state) return kResultFalse;
    char magic[4] = {};
    int32 read = 0;
    if (state->read(magic, 4, &read) != kResultOk || read != 4 || std::memcmp(magic, CONTROLLER_MAGIC, 4) != 0)
      return kResultFalse;
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    if (!state) return kResultFalse;
    int32 written = 0;
    return state->write(const_cast<char*>(CONTROLLER_MAGIC), 4, &written) == kResultOk ? kResultOk : kResultFalse;
  }
  tresult PLUGIN_API setParamNormalized(ParamID tag, ParamValue value) override {
    // The old value must be read before the base class overwrites it. Both are compared as whole
    // samples, so a move that rounds to the same latency does not make the host restart.
    const ParamValue before = getParamNormalized(tag);
    const tresult r = EditController::setParamNormalized(tag, value);
    if (r == kResultOk && tag == P_LATENCY && componentHandler &&
        to_plain(P_LATENCY, before) != to_plain(P_LATENCY, getParamNormalized(tag)))
      componentHandler->restartComponent(kLatencyChanged);
    return r;
  }

  tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber cc, ParamID& id) override {
    // MIDI volume on any of the 16 channels drives the one Volume parameter, so it affects the
    // whole synth and not a single channel.
    if (bus == 0 && channel >= 0 && channel < 16 && cc == kCtrlVolume) {
      id = P_VOLUME;
      return kResultTrue;
    }
    return kResultFalse;
  }

  OBJ_METHODS(Controller, EditController)
  DEFINE_INTERFACES
  DEF_INTERFACE(IMidiMapping)
  END_DEFINE_INTERFACES(EditController)
  REFCOUNT_METHODS(EditController)
};

}  // namespace

// Both classes inherit FUnknown along several paths, so the cast has to name one of them. The new
// object starts with one reference, which passes to the caller.
FUnknown* create_processor() { return static_cast<IAudioProcessor*>(new Processor()); }
FUnknown* create_controller() { return static_cast<IEditController*>(new Controller()); }

}  // namespace qm::testplug::synth
