#pragma once
// The transport handed to every process call: playing from bar 1 in 4/4 at
// the host tempo, advanced after each successful block.
#include "pluginterfaces/vst/ivstprocesscontext.h"

namespace qm::vst3 {

// Playing, quarter-note position, tempo, bar position, time signature and
// continuous time valid.
inline constexpr Steinberg::uint32 TRANSPORT_STATE_FLAGS = 0x22E02;

// Every field zero, then the flags, the rate, the tempo and 4/4.
void init_transport(Steinberg::Vst::ProcessContext& context, double sample_rate, double tempo);
// Project and continuous time forward by `frames`; bar position follows.
void advance_transport(Steinberg::Vst::ProcessContext& context, Steinberg::int32 frames);

// advance_transport for one context block after block: the same sums, with
// the quarter notes a block adds and the bar's length kept from the block
// before while its length, the rate, the tempo and the signature stay (a
// host's blocks almost always repeat them; the divisions would otherwise
// come back every block).
class TransportAdvance {
 public:
  void operator()(Steinberg::Vst::ProcessContext& context, Steinberg::int32 frames);

 private:
  Steinberg::int32 frames_ = -1;
  double rate_ = 0.0;
  double tempo_ = 0.0;
  Steinberg::int32 numerator_ = 0;
  Steinberg::int32 denominator_ = 0;
  double quarters_ = 0.0;
  double bar_ = 0.0;
};
// Back to the start (project time, quarter notes, bar position).
void rewind_transport(Steinberg::Vst::ProcessContext& context);

}  // namespace qm::vst3
