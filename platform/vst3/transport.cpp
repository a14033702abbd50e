/*
 * Sets up, advances and rewinds the playing position, which lives in the caller's ProcessContext.
 * TransportAdvance keeps only values derived from it, so a new tempo or signature in the context
 * takes effect at the next block.
 */
#include "platform/vst3/transport.hpp"

#include <cmath>
#include <cstring>

namespace qm::vst3 {

using namespace Steinberg;

void init_transport(Vst::ProcessContext& context, double sample_rate, double tempo) {
  std::memset(&context, 0, sizeof context);
  context.state = TRANSPORT_STATE_FLAGS;
  context.sampleRate = sample_rate;
  context.tempo = tempo;
  context.timeSigNumerator = 4;
  context.timeSigDenominator = 4;
}

void advance_transport(Vst::ProcessContext& context, int32 frames) { TransportAdvance{}(context, frames); }

void TransportAdvance::operator()(Vst::ProcessContext& context, int32 frames) {
  if (context.sampleRate <= 0) return;
  if (frames != frames_ || context.sampleRate != rate_ || context.tempo != tempo_) {
    frames_ = frames;
    rate_ = context.sampleRate;
    tempo_ = context.tempo;
    // 512 frames at 48000 Hz and 120 BPM add about 0.0213 quarter notes.
    quarters_ = frames / context.sampleRate * context.tempo / 60.0;
  }
  if (context.timeSigNumerator != numerator_ || context.timeSigDenominator != denominator_ || bar_ == 0.0) {
    numerator_ = context.timeSigNumerator;
    denominator_ = context.timeSigDenominator;
    // In quarter notes: 6/8 gives 3, and a denominator of 0 falls back to 4.
    bar_ = denominator_ > 0 ? numerator_ * 4.0 / denominator_ : 4.0;
  }
  context.projectTimeSamples += frames;
  context.continousTimeSamples += frames;
  context.projectTimeMusic += quarters_;
  if (bar_ > 0) context.barPositionMusic = std::floor(context.projectTimeMusic / bar_) * bar_;
}

// Continuous time is left running, unlike the project position.
void rewind_transport(Vst::ProcessContext& context) {
  context.projectTimeSamples = 0;
  context.projectTimeMusic = 0;
  context.barPositionMusic = 0;
}

}  // namespace qm::vst3
