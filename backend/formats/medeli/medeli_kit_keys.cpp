/*
 * Derives a kit's per-key values from region fields: key number, choke group and a ten-byte
 * envelope, plus a table folding any group numbers into 1 to 8. Groups are read region by region
 * first and mapped together afterwards, because the numbers free to hand out depend on which of 1
 * to 8 are in use. Key and group share one clamping conversion, but a failed conversion is passed
 * on for the key and skipped for the group.
 */
#include "formats/medeli/medeli_kit_keys.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace {

// strict_int, but a finite real of any size is cut toward zero and clamped
// rather than refused: only the clamped key matters.
std::int64_t clamped_int(const qm::Json& v, std::int64_t low, std::int64_t high) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Clamped before the cast, since casting a double beyond the integer's range is undefined: for
    // a key, 60.9 gives 60 and 1e300 gives 127. Infinity and NaN go on to strict_int.
    if (std::isfinite(d)) return static_cast<std::int64_t>(std::clamp(std::trunc(d), double(low), double(high)));
  }
  return std::clamp(qm::strict_int(v), low, high);
}

}  // namespace

std::int64_t drum_key(const qm::Json& region) {
  const qm::Json v = qm::model::first(region, {"drum_key", "lokey", "pitch_keycenter"});
  if (v.is_null()) return 60;
  return clamped_int(v, 0, 127);
}

std::int64_t choke(const qm::Json& region) {
  // A zero, negative or unreadable value does not end the search: chokeGroup 0 with choke_group 3
  // gives 3.
  for (const char* key : {"chokeGroup", "choke_group", "exclusive_group"}) {
    const qm::Json* v = qm::find_key(region, key);
    if (v == nullptr || !qm::truthy(*v)) continue;
    std::int64_t group = 0;
    try {
      group = clamped_int(*v, 0, std::int64_t{1} << 62);
    } catch (const qm::Error&) {
      continue;  // unreadable (and non-finite) values count as no group
    }
    if (group > 0) return group;
  }
  return 0;
}

ChokeMap choke_map(const std::vector<std::int64_t>& groups) {
  std::set<std::int64_t> distinct;
  for (auto g : groups)
    if (g > 0) distinct.insert(g);
  ChokeMap out;
  std::vector<std::int64_t> free;
  // Groups already in 1 to 8 keep their number and the others fill the gaps in ascending order: 2,
  // 12 and 30 become 2, 1 and 3.
  for (std::int64_t k = 1; k <= 8; ++k) {
    if (distinct.count(k)) {
      out.mapping[k] = k;
    } else {
      free.push_back(k);
    }
  }
  std::size_t next = 0;
  for (auto g : distinct) {
    if (g <= 8) continue;
    if (next < free.size()) {
      out.mapping[g] = free[next++];
    } else {
      // No number is left, so this group shares 8 with whichever group already holds it.
      out.mapping[g] = 8;
      out.merged.push_back(g);
    }
  }
  return out;
}

std::optional<std::string> kit_aeg_bytes_from_adsr(const qm::Json& region) {
  const auto present = [&](const char* key) {
    const qm::Json* v = qm::find_key(region, key);
    return v != nullptr && !v->is_null();
  };
  if (!present("ampeg_attack") && !present("ampeg_decay") && !present("ampeg_sustain") && !present("ampeg_release"))
    return std::nullopt;
  double percent = 100.0;
  if (present("ampeg_sustain")) {
    // A sustain that does not convert leaves the full 100 percent in place.
    try {
      percent = qm::strict_real(region["ampeg_sustain"]);
    } catch (const qm::Error&) {
    }
  }
  // A missing time counts as 0 seconds, not as the application's default for that field.
  const auto time = [&](const char* key) { return seconds_to_aeg_time(present(key) ? region[key] : qm::Json(0.0)); };
  const int bytes[10] = {
      127, AEG_TIME_ZERO, 127, time("ampeg_attack"), percent_to_level(percent), time("ampeg_decay"), 0, 127, 0, 127};
  std::string out(10, '\0');
  // AEG_TIME_ZERO is 128, beyond a signed char; the cast keeps its bits as 0x80.
  for (int i = 0; i < 10; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(bytes[i]);
  return out;
}

}  // namespace qm::formats::medeli
