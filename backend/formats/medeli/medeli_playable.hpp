#pragma once
// Which regions a Medeli voice can play. Every matching zone sounds at
// note-on and every matching release zone at note-off, with no round robin
// and no legato trigger: note-on regions go through the shared note-on plan,
// release regions are kept but for later round-robin takes, which would all
// sound at once at note-off.
#include <cstddef>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::medeli {

struct PlayableSelection {
  std::vector<std::size_t> kept;  // positions in the input, in input order
  qm::Json left_out;              // the name of each region left out (null for none), in input order
  std::vector<std::string> warnings;
};

// Membership is by position, never by comparing records: two equal records
// are judged apart.
PlayableSelection playable(const std::vector<qm::Json>& regions);

}  // namespace qm::formats::medeli
