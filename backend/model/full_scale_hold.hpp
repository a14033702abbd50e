#pragma once
// The full-scale DC a file holds as stored, counted alike by every route
// that writes audio it computed.
#include <cstdint>
#include <string_view>

#include "common/audio_buffer.hpp"

namespace qm::model {

// The samples of `audio` stored in `subtype` at full scale and equal to
// the one before them in their channel, as stored: a stuck output, or a
// clip that lasts (integer storage holds its overs at its largest code).
std::int64_t held_full_scale(const AudioBuffer<double>& audio, std::string_view subtype);

}  // namespace qm::model
