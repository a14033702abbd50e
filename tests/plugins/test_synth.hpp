#pragma once
// qm-test-synth: a polyphonic test instrument with known output.
// Each note is a tone at its equal-tempered pitch (A4 = 440 Hz) with two
// harmonics, scaled so its peak is NOTE_LEVEL * gain * volume * velocity/127;
// a 5 ms linear attack, full sustain, and an exponential release that falls
// 60 dB over "Release" milliseconds. "Latency" delays the output by that many
// samples and is reported as the processor's latency. "Harmonics" (on/off,
// on by default) switches the two harmonics; off leaves a pure sine. Controller 7 reaches
// "Volume" through IMidiMapping. The component and its edit controller are
// separate classes connected by the host. "Process Mode" (read-only, not part
// of the state) shows the mode of the last processing setup: its component
// tells the controller through their connection.
#include "pluginterfaces/base/funknown.h"

namespace qm::testplug::synth {

enum ParamId : unsigned {
  P_GAIN = 0,
  P_RELEASE = 1,
  P_TEMPO = 2,
  P_LATENCY = 3,
  P_VOLUME = 4,
  P_HARMONICS = 5,
  PARAM_COUNT = 6
};
// Read-only, after the stored parameters: "Realtime", "Prefetch" or "Offline".
inline constexpr unsigned P_PROCESS_MODE = PARAM_COUNT;

// The faulty build (qm-test-faulty): a note on FAULT_CRASH_NOTE crashes the
// process in its process call, one on FAULT_HANG_NOTE never returns from it,
// one on FAULT_STALL_NOTE stays inside it for FAULT_STALL_SECONDS (an audio
// thread stuck in a callback that comes back).
inline constexpr int FAULT_CRASH_NOTE = 61;
inline constexpr int FAULT_HANG_NOTE = 63;
inline constexpr int FAULT_STALL_NOTE = 22;
inline constexpr int FAULT_STALL_SECONDS = 2;

inline constexpr double NOTE_LEVEL = 0.5;
inline constexpr double ATTACK_SECONDS = 0.005;
inline constexpr int MAX_VOICES = 32;
inline constexpr int MAX_LATENCY = 4096;

// Plain value <-> normalized value of each parameter.
double to_plain(unsigned id, double normalized);
double to_normalized(unsigned id, double plain);
double default_normalized(unsigned id);

Steinberg::FUnknown* create_processor();
Steinberg::FUnknown* create_controller();

extern const Steinberg::TUID PROCESSOR_CID;
extern const Steinberg::TUID CONTROLLER_CID;

}  // namespace qm::testplug::synth

namespace qm::testplug::fx {

enum ParamId : unsigned { P_GAIN = 0, P_MIX = 1, P_FEEDBACK = 2, PARAM_COUNT = 3 };
inline constexpr double DELAY_SECONDS = 0.1;
inline constexpr double MAX_FEEDBACK = 0.95;
// The latency build's largest "Latency" (test_fx.cpp), in frames.
inline constexpr int MAX_TEST_LATENCY = 4800;

Steinberg::FUnknown* create_plugin();
extern const Steinberg::TUID PLUGIN_CID;

}  // namespace qm::testplug::fx
