/*
 * Supplies the fixed default envelope of a take and later evens out the envelopes within each
 * layer. Unification checks that the regions are objects, groups their indices by layer, then
 * handles one layer at a time: medians first, then writing them back, then one log line. The
 * caller's records are changed in place.
 */
#include "sampling/engine/envelope.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::sampling {

Json analyze_adsr_envelope(const AudioBuffer<float>& /*audio_data*/, double /*sample_rate*/,
                           std::optional<std::int64_t> /*note_off_sample*/) {
  Json env = Json::object();
  env["ampeg_attack"] = 0.0;
  env["ampeg_decay"] = 2.0;
  env["ampeg_sustain"] = 100.0;
  env["ampeg_release"] = 0.5;
  return env;
}

namespace {

// Needs at least one value, since an empty vector would be indexed out of range; the caller checks
// this. An even count averages the two middle values: 0.4 and 0.1 sort to 0.1, 0.4 and give 0.25.
double median(std::vector<double> vals) {
  std::sort(vals.begin(), vals.end());
  const std::size_t n = vals.size();
  if (n % 2 == 1) return vals[n / 2];
  return (vals[n / 2 - 1] + vals[n / 2]) / 2.0;
}

}  // namespace

void unify_adsr_across_regions(std::vector<Json>& sample_info_list) {
  if (sample_info_list.empty()) return;
  for (const Json& r : sample_info_list) {
    if (!r.is_object()) throw ValueError("unify_adsr_across_regions: region is not a key/value record");
  }
  // Groups in order of the first region of each layer.
  std::vector<std::int64_t> order;
  // The map iterates by layer number, so `order` keeps first appearance separately: layers 2, 0, 2
  // are handled as 2, then 0.
  std::map<std::int64_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < sample_info_list.size(); ++i) {
    const Json* li = find_key(sample_info_list[i], "layerIndex");
    const std::int64_t layer = truthy(li) ? strict_int(*li) : 0;
    auto [it, inserted] = groups.try_emplace(layer);
    if (inserted) order.push_back(layer);
    it->second.push_back(i);
  }
  for (const std::int64_t layer : order) {
    const auto& members = groups[layer];
    // All medians of a layer are computed before any of its regions is written, so a throw here
    // leaves this layer untouched.
    std::vector<std::pair<std::string_view, double>> unified;
    for (const auto& field : ADSR_PRECISION) {
      std::vector<double> vals;
      for (const std::size_t i : members) {
        const Json* v = find_key(sample_info_list[i], field.key);
        if (v && !v->is_null()) vals.push_back(strict_real(*v));
      }
      // A field that no member holds is skipped and not created. If only some hold it, the median
      // of those also goes to the members lacking it.
      if (!vals.empty()) unified.emplace_back(field.key, round_to(median(std::move(vals)), field.decimals));
    }
    for (const std::size_t i : members) {
      Json& region = sample_info_list[i];
      for (const auto& [key, value] : unified) {
        region[std::string(key)] = value;
        // Dropping the six characters of "ampeg_" turns "ampeg_attack" into "attack".
        region[std::string(key.substr(6))] = value;
      }
    }
    auto shown = [&unified](std::string_view key) -> std::string {
      for (const auto& [k, v] : unified)
        if (k == key) return float_text(v);
      return "None";
    };
    log_raw_detail("[ADSR UNIFY] layer " + std::to_string(layer) + ": " + std::to_string(members.size()) +
                       " regions -> atk=" + shown("ampeg_attack") + " dec=" + shown("ampeg_decay") +
                       " sus=" + shown("ampeg_sustain") + " rel=" + shown("ampeg_release"),
                   LogStream::Err);
  }
}

}  // namespace qm::sampling
