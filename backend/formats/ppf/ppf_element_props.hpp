#pragma once
// What a voice element does with its sound as a whole, carried over from its
// regions: the amplitude envelope, the pan and, in a drum kit, the choke
// group, written by small text edits of the element so that every other byte
// of the template voice stays as it was. Also the pan of each keybank and the
// key a drum sits on.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::ppf {

// A value read as a number of seconds, times 100, rounded half to even and
// limited to 0..100; `fallback` for none, unreadable and non-finite values.
std::int64_t seconds_to_ui(const qm::Json& value, std::int64_t fallback = 0);
// The envelope record (attack, decay1Time, decay1Level, decay2Time,
// decay2Level, release on the 0..100 scale) of a region's ampeg_ fields;
// none when it has none of the four.
std::optional<qm::Json> _adsr_from_region(const qm::Json& region);
// Whether the region's envelope fields still equal those its PPF import
// noted in ppf_eg_fields (within 1e-09).
bool _envelope_as_imported(const qm::Json& region);
// attackTime, decay1Time, decay2Time, releaseTime, decay1Level and
// decay2Level of a UNIVERSAL amplitude block, as six-decimal texts.
std::vector<std::pair<std::string, std::string>> _universal_adsr(const qm::Json& adsr);

// One pan per region: its "pan" as a finite number, else 0.0.
std::vector<double> _region_pans(const qm::Json& regions);
// The one pan all regions share; none when they differ or there are none.
std::optional<double> _element_pan(const qm::Json& regions);
// One keybank pan per region position: 0.0 everywhere when the element
// carries a shared pan, else each region's own. An element without a pan
// field carries none, so its keybanks keep every region's own.
std::vector<double> keybank_pans(const qm::Json& regions, bool element_holds_pan = true);
// The waveform slots whose voice element has a pan of its own or a pan
// block; an element found by position when it names no waveform number.
std::set<std::int64_t> slots_holding_pan(std::string_view xml);

// The element property record of one group or drum: adsr, chokeGroup, pan,
// each only when the regions give one.
qm::Json group_properties(const qm::Json& regions);
// The key of a drum: the first region's low_key, lokey, key or midiNote that
// reads as an integer, limited to 0..127; none when no region gives one.
std::optional<std::int64_t> drum_key_of(const qm::Json& regions);

// The voice XML with every element whose waveform number has a property
// record edited in place, and the notes for the user. The text given is the
// one edited, so that a long voice's is not held twice.
std::pair<std::string, std::vector<std::string>> apply_element_properties(
    std::string xml, const std::map<std::int64_t, qm::Json>& by_slot);

}  // namespace qm::formats::ppf
