#pragma once
// Drum-kit voice patching: each drum (a key with velocity layers, one take
// each) is written on the waveform that the template's single-key element
// for that key plays; every other template waveform comes out empty and
// everything before the first waveform passes byte for byte.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_patch.hpp"

namespace qm::formats::ppf {

// MIDI key -> waveform number, from the voice elements (under any
// voiceCommon) whose note limits name one note; a later element on a key
// wins. ValueError for XML that does not parse or a waveformNum that is no
// integer; PpfError for a note name that does not read.
std::map<std::int64_t, std::int64_t> drum_key_slots(std::string_view template_xml);

// The regions that stay: every one whose round-robin position is 1 or less
// (an unreadable or missing position counts as 1). "<label>: <n>
// round-robin take(s) dropped — a Genos drum is velocity layers only" when
// any was dropped.
qm::Json drop_round_robins(const qm::Json& regions, std::vector<std::string>& warnings, std::string_view label);
// The same on regions the caller hands over: those that stay are moved.
qm::Json drop_round_robins(qm::Json&& regions, std::vector<std::string>& warnings, std::string_view label);

// The voice XML with the drums on their slots, and the notes for the user.
// `drums` holds records with key, name and regions; `waves_for` is keyed by
// the addresses of those regions. PpfExportError "template voice declares no
// <waveform>", "template voice has no <keybank> to model a drum on",
// "template voice has no <sample> to model on", "template voice XML has no
// splice point".
std::pair<std::string, std::vector<std::string>> patch_uvf_drums(std::string_view template_xml, const qm::Json& drums,
                                                                 const WaveMap& waves_for);

}  // namespace qm::formats::ppf
