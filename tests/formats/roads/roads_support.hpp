#pragma once
// Small instruments built by hand for the roads between formats, and the
// readings of independent tools.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/value.hpp"

namespace qm::formats::roads {

using namespace qm::formats::scratch;

// A 16-bit sine of `frames` frames at `hz`.
inline std::vector<std::int16_t> sine16(std::size_t frames, double hz, int rate = 44100) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t i = 0; i < frames; ++i)
    pcm[i] =
        static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)));
  return pcm;
}

// The record without the keys the export requests do not carry.
inline Json without(Json record, std::initializer_list<const char*> keys) {
  for (const char* k : keys) record.erase(k);
  return record;
}

}  // namespace qm::formats::roads
