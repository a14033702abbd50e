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

void advance_transport(Vst::ProcessContext& context, int32 frames) {
  if (context.sampleRate <= 0) return;
  context.projectTimeSamples += frames;
  context.continousTimeSamples += frames;
  context.projectTimeMusic += frames / context.sampleRate * context.tempo / 60.0;
  const double bar = context.timeSigDenominator > 0 ? context.timeSigNumerator * 4.0 / context.timeSigDenominator : 4.0;
  if (bar > 0) context.barPositionMusic = std::floor(context.projectTimeMusic / bar) * bar;
}

void rewind_transport(Vst::ProcessContext& context) {
  context.projectTimeSamples = 0;
  context.projectTimeMusic = 0;
  context.barPositionMusic = 0;
}

}  // namespace qm::vst3
