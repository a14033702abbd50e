/*
 * Counts a take's bad samples in one ClipMeter across all channels, so a refusal or a warning
 * gives the take's total, and carries the warnings as a JSON list on the region record until they
 * are gathered for the run.
 */
#include "sampling/engine/take_audio_check.hpp"

#include <algorithm>

#include "common/clip_meter.hpp"
#include "common/errors.hpp"

namespace qm::sampling {

std::vector<std::string> check_take_audio(const AudioBuffer<float>& audio, const std::string& filename) {
  return check_take_audio(audio, 0, audio.frames(), filename);
}

std::vector<std::string> check_take_audio(const AudioBuffer<float>& audio, std::size_t begin, std::size_t end,
                                          const std::string& filename) {
  // The end is clamped first and the begin against it, so end - begin cannot wrap: 900 to 2000 in
  // 500 frames becomes the empty range 500 to 500.
  end = std::min(end, audio.frames());
  begin = std::min(begin, end);
  ClipMeter clip;
  for (std::size_t c = 0; c < audio.channels(); ++c) clip.add(audio.channel(c).data() + begin, end - begin);
  if (clip.nonfinite > 0) throw ValueError(nonfinite_refusal(filename, clip.nonfinite));
  std::vector<std::string> warnings;
  if (clip.held_full_scale > 0) warnings.push_back(held_full_scale_warning(filename, clip.held_full_scale));
  return warnings;
}

void note_take_warnings(Json& region, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  Json list = Json::array();
  for (const std::string& w : warnings) list.push_back(w);
  region["warnings"] = std::move(list);
}

void collect_take_warnings(const std::vector<Json>& regions, std::vector<std::string>& out) {
  for (const Json& region : regions)
    if (const Json* warnings = find_key(region, "warnings"); warnings != nullptr && warnings->is_array())
      for (const Json& w : *warnings)
        if (w.is_string()) out.push_back(w.get<std::string>());
}

}  // namespace qm::sampling
