#pragma once
// One MIDI channel message for an instrument block.
#include <cstdint>

namespace qm::midi {

struct Message {
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
  std::int32_t frame_offset = 0;  // frame inside the block where it takes effect

  // A channel voice message with 7-bit data and a non-negative offset.
  bool valid() const { return status >= 0x80 && status <= 0xEF && data1 <= 127 && data2 <= 127 && frame_offset >= 0; }
};

}  // namespace qm::midi
