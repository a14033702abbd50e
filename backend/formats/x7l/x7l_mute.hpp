#pragma once
// The template elements that would sound on top of the project's samples,
// switched off: every active element of the chosen performance that plays
// another wave. A kept stereo half whose partner went silent is centred, the
// kept elements and parts are widened over what the switched-off ones
// covered, and one sentence says all of it. Nothing is written: the result
// is the DPFM block's item payloads, the chosen performance's patched.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "formats/x7l/x7l_coverage.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

inline constexpr std::uint8_t ELEMENT_PAN_CENTRE = 64;

struct MuteResult {
  std::vector<std::string> dpfm_items;  // every DPFM item payload, in block order
  std::vector<std::string> names;       // one description per element switched off
};

// nullopt: the DPFM block stays as it is (warnings may still have been
// added, for parts that play on top or a target no key press plays).
std::optional<MuteResult> mute_other_elements(const X7LFile& x7l, const qm::Json& performance,
                                              const qm::Json& target_waveform, std::vector<std::string>& warnings);

// The keys and velocities of `regions` (one zone each) that no element
// playing the target waveform on a key press sounds once the performance is
// written (patched as `muted` says), in one sentence; nullopt when every one
// sounds.
std::optional<std::string> clipped_regions_warning(const X7LFile& x7l, const qm::Json& performance,
                                                   const qm::Json& target_waveform,
                                                   const std::optional<MuteResult>& muted,
                                                   const std::vector<Zone>& regions);

}  // namespace qm::formats::x7l
