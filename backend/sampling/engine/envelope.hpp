#pragma once
// Amplitude envelopes of sampled regions: the default envelope every take
// starts with, and the unification that gives all regions of one velocity
// layer one shared envelope at the end of a run.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::sampling {

struct AdsrPrecision {
  std::string_view key;   // "ampeg_attack", ...
  std::string_view bare;  // the same without "ampeg_": "attack", ...
  int decimals;
};
// Field order (computed, written back and logged in this order) and decimals.
inline constexpr std::array<AdsrPrecision, 4> ADSR_PRECISION = {{{"ampeg_attack", "attack", 4},
                                                                 {"ampeg_decay", "decay", 4},
                                                                 {"ampeg_sustain", "sustain", 2},
                                                                 {"ampeg_release", "release", 4}}};

// The envelope of one take: a fixed default ({"ampeg_attack": 0.0,
// "ampeg_decay": 2.0, "ampeg_sustain": 100.0, "ampeg_release": 0.5}) whatever
// the take holds; each call returns a fresh record.
Json analyze_adsr_envelope(const AudioBuffer<float>& audio_data, double sample_rate = 44100.0,
                           std::optional<std::int64_t> note_off_sample = std::nullopt);

// Groups the regions by "layerIndex" (empty values are layer 0, others are
// read as integers) in order of first appearance and writes, per group, the
// median of each present "ampeg_" field rounded to 4/4/2/4 decimals back into
// every region of the group under both the "ampeg_" and the bare name. Logs
// one "[ADSR UNIFY] layer ..." line per group to stderr. A "layerIndex" that
// is no integer throws before anything changes; a non-numeric envelope value
// throws while its group is computed (earlier groups stay written). A region
// that is no object throws ValueError.
void unify_adsr_across_regions(std::vector<Json>& sample_info_list);

}  // namespace qm::sampling
