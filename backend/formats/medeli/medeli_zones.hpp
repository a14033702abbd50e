#pragma once
// Zone key ranges, the channel classes of a zone block, stereo pairing and
// the grouping of a file's zones into mono and stereo sounds.
#include <array>
#include <string_view>
#include <vector>

#include "formats/medeli/voi_parser.hpp"

namespace qm::formats::medeli {

// (lokey, hikey, lovel, hivel) of a key-zone entry's first four bytes.
std::array<int, 4> entry_key_range(std::string_view entry);

// Channel classes by the block's left (byte 45) and right (byte 44) levels.
bool is_left(std::string_view block);
bool is_right(std::string_view block);
bool is_silent(std::string_view block);

// Whether a and b (a the earlier) are the two channels of one stereo sound.
bool same_but_pan(const ParsedZone& a, const ParsedZone& b);

// The zones in file order as sounds of one zone or a stereo pair; greedy
// from the first zone. The pointers point into `zones`.
std::vector<std::vector<const ParsedZone*>> group_sounds(const std::vector<ParsedZone>& zones);

// The output channel (0 left, 1 right) of each zone of a sound.
std::vector<int> channels_of(const std::vector<const ParsedZone*>& sound);

}  // namespace qm::formats::medeli
