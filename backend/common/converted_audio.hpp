#pragma once
#include <algorithm>

#include "common/audio_buffer.hpp"

namespace qm {

// The same audio in another sample type, element by element over the whole
// store (plug-ins render 32-bit samples, files are read and written in 64-bit
// ones): the checked per-sample access would cost more than the conversion.
template <typename To, typename From>
AudioBuffer<To> converted(const AudioBuffer<From>& in) {
  AudioBuffer<To> out(in.channels(), in.frames());
  std::transform(in.data(), in.data() + in.channels() * in.frames(), out.data(),
                 [](From v) { return static_cast<To>(v); });
  return out;
}

}  // namespace qm
