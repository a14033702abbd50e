#pragma once
// Melodic voice patching: the template's waveform section rebuilt from the
// instrument's groups (one waveform per element slot, one keybank per region,
// one sample per wave channel) and spliced into the template text, whose
// bytes up to its first waveform pass unchanged.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_waves.hpp"

namespace qm::formats::ppf {

// Region identity (the address of the region record inside the groups the
// patcher is given) to its wave record. Equal copies stay apart.
using WaveMap = std::map<const qm::Json*, const WaveRecord*>;

// The new voice XML. PpfExportError "cached voice XML does not parse: ...",
// "... declares no <waveform> to model on", "... has no <keybank> to model
// on", "... has no <sample> to model on", "template voice XML has no splice
// point", in that order.
// `pan_on_keybanks` holds the groups whose element has no pan field: their
// keybanks keep every region's pan even when all regions share one.
// `owned`, when not null, is `groups` itself, records no one reads after
// the patch: each region record is let go (left null, at its place) once
// its keybank is written, so that the voice's text grows as they go.
std::string patch_uvf(std::string_view template_xml, const qm::Json& groups, const WaveMap& waves_for,
                      std::int64_t slot_count = 8, const std::set<std::size_t>& pan_on_keybanks = {},
                      qm::Json* owned = nullptr);

// The same voice XML with its text past the template's head (its bytes up
// to its first waveform) set aside in `stage` in pieces as it is written,
// so that a voice of a bank's thousands of keybanks is never held whole;
// held whole without a stage, or when it never grows past one piece.
// `elements_past_head`: the text set aside names a voice element, which
// only the head does in any voice the template gives: an edit of the
// elements then reads the whole text, not the head alone.
struct PatchedVoice {
  StagedText text;
  bool elements_past_head = false;
};
PatchedVoice patch_uvf_staged(std::string_view template_xml, const qm::Json& groups, const WaveMap& waves_for,
                              std::int64_t slot_count, const std::set<std::size_t>& pan_on_keybanks, qm::Json* owned,
                              WaveStage* stage);

// The template split at its first waveform line: the bytes before the line
// feed that starts it, and the root's closing tag name. PpfExportError
// "template voice XML has no splice point" when either is missing.
struct SplicePoint {
  std::size_t offset;
  std::string root;
};
SplicePoint splice_point(std::string_view template_xml);

}  // namespace qm::formats::ppf
