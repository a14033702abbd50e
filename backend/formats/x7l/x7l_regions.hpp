#pragma once
// Region records from voices: the key bank's ranges cut by the note and
// velocity limits of the element and part that play it, its level, pan and
// tuning offset by the element's, normalised against the extracted WAV.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::x7l {

using Run = std::pair<std::int64_t, std::int64_t>;
// The values of low..high that every limit admits, as ascending disjoint
// runs; an inverted limit (lo > hi) admits everything outside its gap.
std::vector<Run> limit_runs(std::int64_t low, std::int64_t high, const std::vector<Run>& limits);

struct VoiceRegionOptions {
  qm::Json element = nullptr;
  qm::Json part = nullptr;
  std::int64_t layer_index = 0;
  std::string layer_name{};
};
qm::Json voice_regions(const qm::Json& voice, const qm::Json& waveform, const VoiceRegionOptions& options = {});

// One normalised region for one key run and one velocity run.
qm::Json zone_region(const qm::Json& voice, const qm::Json& waveform, const qm::Json& element, const qm::Json& part,
                     std::int64_t lokey, std::int64_t hikey, std::int64_t lovel, std::int64_t hivel, double volume,
                     double pan, std::int64_t coarse, double fine, std::int64_t layer_index,
                     std::string_view layer_name);

// Every voice's regions without element or part, voice after voice.
qm::Json build_waveform_regions(const qm::Json& waveform, const qm::Json& voices, std::int64_t layer_index = 0,
                                std::string_view layer_name = "");

}  // namespace qm::formats::x7l
