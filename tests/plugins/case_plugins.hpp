#pragma once
// qm-test-cases: small classes that each show one hosting case. The host
// picks one with "|class=<id>"; the ids are in qm_test_plugins.hpp.
//   1 mono-in fx     main input mono, output stereo: out = (in, 2 * in)
//   2 latency fx     latency (samples) is parameter 0 and the component state
//                    ("QLAT" + int32le); delays its input by it; announces
//                    changes with restartComponent(kLatencyChanged)
//   3 six-out fx     main output stays 6 channels whatever the host asks
//   4 plain fx       no controller class: out = 0.5 * in
//   5 flaky fx       setProcessing refuses with kNotImplemented on purpose (a host
//                    must still process); processes 4
//                    blocks, announces a latency of 64 in the 4th and refuses
//                    every later block; refuses setState and every activation
//                    after the first
//   6 multi-out synth outputs Main (stereo), Ambience (stereo), Mono (mono);
//                    MIDI map: CC1 -> 1, CC7 -> 2 on every channel, CC64 -> 3
//                    on channel 1 only, pitch bend -> 4 on every channel;
//                    reports a latency of 256 from its first block on, with
//                    restartComponent(kLatencyChanged). Main left carries a
//                    block report (CASE_REPORT_* below); main right the notes'
//                    sines, 0.5 * velocity, delayed by the latency; Ambience
//                    is (0.125, 0.25), Mono 0.5.
//   7 mono-out fx    main input stereo, output mono: out = in.l + in.r
#include "pluginterfaces/base/funknown.h"

namespace qm::testplug::cases {

enum Report : int {
  CASE_REPORT_EVENTS = 0,  // events in the block
  CASE_REPORT_POINTS = 1,  // parameter change points, all queues
  CASE_REPORT_BEND = 2,    // last value of parameter 4, else -1
  CASE_REPORT_NOTE_ONS = 3,
  CASE_REPORT_NOTE_OFFS = 4,
  CASE_REPORT_VELOCITY = 5,     // velocity of the last note event
  CASE_REPORT_OFFSET = 6,       // sample offset of the last event
  CASE_REPORT_SUSTAIN = 7,      // last value of parameter 3, else -1
  CASE_REPORT_QUEUES = 8,       // parameter queues
  CASE_REPORT_ACTIVE_OUTS = 9,  // bit i: output bus i active
  CASE_REPORT_SIZE = 10
};

inline constexpr int SYNTH_LATENCY = 256;
inline constexpr int FLAKY_GOOD_BLOCKS = 4;
inline constexpr int FLAKY_LATENCY = 64;

Steinberg::FUnknown* create_mono_in_fx();
Steinberg::FUnknown* create_latency_fx();
Steinberg::FUnknown* create_six_out_fx();
Steinberg::FUnknown* create_plain_fx();
Steinberg::FUnknown* create_flaky_fx();
Steinberg::FUnknown* create_multi_out_synth();
Steinberg::FUnknown* create_mono_out_fx();

}  // namespace qm::testplug::cases
