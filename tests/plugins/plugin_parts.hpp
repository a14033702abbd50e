#pragma once
// What the processors and controllers of several test bundles share: a
// state that holds one normalised value behind its version, and the last
// value a block's parameter changes hand one parameter.
#include "base/source/fstreamer.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace qm::testplug {

// The value of a state of `version` that holds one double. False, and
// `value` untouched, for no state, one of another version or one cut short.
inline bool read_one_value_state(Steinberg::IBStream* state, Steinberg::int32 version, double& value) {
  if (!state) return false;
  Steinberg::IBStreamer s(state, kLittleEndian);
  Steinberg::int32 read_version = 0;
  double read = 0;
  if (!s.readInt32(read_version) || read_version != version || !s.readDouble(read)) return false;
  value = read;
  return true;
}

// Writes the state read_one_value_state reads.
inline Steinberg::tresult write_one_value_state(Steinberg::IBStream* state, Steinberg::int32 version, double value) {
  if (!state) return Steinberg::kResultFalse;
  Steinberg::IBStreamer s(state, kLittleEndian);
  return s.writeInt32(version) && s.writeDouble(value) ? Steinberg::kResultOk : Steinberg::kResultFalse;
}

// The last point of the last queue for `id` among a block's changes. False,
// and `value` untouched, when the block hands the parameter none.
inline bool last_change(Steinberg::Vst::IParameterChanges* changes, Steinberg::Vst::ParamID id,
                        Steinberg::Vst::ParamValue& value) {
  if (!changes) return false;
  bool found = false;
  for (Steinberg::int32 i = 0; i < changes->getParameterCount(); ++i) {
    Steinberg::Vst::IParamValueQueue* q = changes->getParameterData(i);
    Steinberg::int32 offset = 0;
    Steinberg::Vst::ParamValue point = 0;
    if (q && q->getParameterId() == id && q->getPointCount() > 0 &&
        q->getPoint(q->getPointCount() - 1, offset, point) == Steinberg::kResultOk) {
      value = point;
      found = true;
    }
  }
  return found;
}

}  // namespace qm::testplug
