/*
 * Works out which parsed zones belong together as one sound. group_sounds walks the zones in file
 * order and asks same_but_pan about each neighbouring pair; that test compares ranges, loops,
 * block bytes and layers, then the channel classes read from the two level bytes. channels_of then
 * assigns output channels to a group that was formed this way.
 */
#include "formats/medeli/medeli_zones.hpp"

#include "formats/medeli/medeli_bytes.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {

std::array<int, 4> entry_key_range(std::string_view entry) {
  const int floor_key = static_cast<int>(u8_at(entry, 0));
  const int floor_vel = static_cast<int>(u8_at(entry, 1));
  const int high_key = static_cast<int>(u8_at(entry, 2)) & 127;
  const int high_vel = static_cast<int>(u8_at(entry, 3));
  // Reverses the stored floors: 59 reads as key 60 and velocity floor 0 as velocity 1. A key floor
  // of 0 stays 0.
  return {floor_key != 0 ? floor_key + 1 : 0, high_key, floor_vel + 1, std::min(high_vel, 127)};
}

bool is_left(std::string_view block) { return u8_at(block, LEFT_LEVEL) > 0 && u8_at(block, RIGHT_LEVEL) == 0; }
bool is_right(std::string_view block) { return u8_at(block, RIGHT_LEVEL) > 0 && u8_at(block, LEFT_LEVEL) == 0; }
bool is_silent(std::string_view block) { return u8_at(block, LEFT_LEVEL) == 0 && u8_at(block, RIGHT_LEVEL) == 0; }

namespace {

// The block without its sample pointers (8-19) and channel levels (44-45).
bool blocks_agree(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.substr(0, 8) == b.substr(0, 8) && a.substr(20, 24) == b.substr(20, 24) && a.substr(46) == b.substr(46);
}

// Silent zones are accepted in two orders, right then silent and silent then left, both of which
// put the right channel first. Two silent zones do not pair.
bool channel_classes_pair(std::string_view a, std::string_view b) {
  return (is_right(a) && is_left(b)) || (is_left(a) && is_right(b)) || (is_right(a) && is_silent(b)) ||
         (is_silent(a) && is_left(b));
}

}  // namespace

bool same_but_pan(const ParsedZone& a, const ParsedZone& b) {
  if (entry_key_range(a.entry) != entry_key_range(b.entry)) return false;
  // Loops are compared relative to each zone's start, since the two channels may begin at
  // different positions.
  if (a.loop_start - a.start != b.loop_start - b.start || a.loop_end - a.start != b.loop_end - b.start) return false;
  if (!blocks_agree(a.block, b.block)) return false;
  if (u8_at(b.record, RECORD_LAYER) != u8_at(a.record, RECORD_LAYER) + 1) return false;
  return channel_classes_pair(a.block, b.block);
}

std::vector<std::vector<const ParsedZone*>> group_sounds(const std::vector<ParsedZone>& zones) {
  std::vector<std::vector<const ParsedZone*>> sounds;
  std::size_t i = 0;
  while (i < zones.size()) {
    // A paired zone is not tried again: of three zones in a row that would match as neighbours,
    // the first two pair and the third starts afresh.
    if (i + 1 < zones.size() && same_but_pan(zones[i], zones[i + 1])) {
      sounds.push_back({&zones[i], &zones[i + 1]});
      i += 2;
    } else {
      sounds.push_back({&zones[i]});
      i += 1;
    }
  }
  return sounds;
}

std::vector<int> channels_of(const std::vector<const ParsedZone*>& sound) {
  if (sound.size() < 2) return {0};
  if (is_left(sound[0]->block) || is_right(sound[1]->block)) return {0, 1};
  // What remains is a pair with the right channel first, including those where one zone is silent.
  return {1, 0};
}

}  // namespace qm::formats::medeli
