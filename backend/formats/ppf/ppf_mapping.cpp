/*
 * Flattens one region record into a mapping with a fixed set of members, whichever spelling of a
 * key the region uses. Each value is looked up by its names in order of preference, read as a
 * number, then clamped or checked against its neighbours. Integers and fine tune fall back to
 * defaults when unreadable, while volume and pan are read strictly and can fail the whole mapping.
 * Loop and trim are settled before the record is built, since several members depend on them.
 */
#include "formats/ppf/ppf_mapping.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "common/text.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::ppf {

namespace {

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(hi, v)); }

// "A false value becomes 0.0", then a strict reading: text is parsed, and
// anything that does not read fails the mapping.
double real_or_zero(const qm::Json& value) {
  if (!qm::truthy(value)) return 0.0;
  return qm::strict_real(value);
}

bool no_loop_mode(const std::string& mode) {
  return std::find(model::NO_LOOP.begin(), model::NO_LOOP.end(), mode) != model::NO_LOOP.end();
}

// The loop end as an integer when it reads as one.
std::optional<std::int64_t> loop_point(const qm::Json& value) {
  // The smallest 64-bit integer serves as the "did not read" mark, so that a real 0 or a negative
  // end is still told apart from no end.
  constexpr std::int64_t unread = std::numeric_limits<std::int64_t>::min();
  const std::int64_t v = _int(value, unread);
  if (v == unread) return std::nullopt;
  return v;
}

const qm::Json& first_of(const qm::Json& region, std::span<const std::string_view> names, const qm::Json& fallback) {
  if (!region.is_object()) return fallback;
  for (std::string_view name : names) {
    // Null counts as absent, but 0 counts as found: with sampleStart 0 and trimStart 48 the answer
    // is 0.
    const auto it = region.find(name);
    if (it != region.end() && !it->is_null()) return *it;
  }
  return fallback;
}

}  // namespace

// Answers a reference into the region or to the fallback itself, so both must outlive its use.
const qm::Json& _first(const qm::Json& region, std::initializer_list<std::string_view> names,
                       const qm::Json& fallback) {
  if (const qm::Json* v = qm::first_non_null(region, names)) return *v;
  return fallback;
}

std::int64_t _int(const qm::Json& value, std::int64_t fallback) { return qm::lenient_int(value, fallback); }

qm::Json region_mapping(const qm::Json& region) {
  // Static because the lookups below keep references to these fallbacks past the statement; a
  // temporary would be gone by then.
  static const qm::Json zero = 0, zero_real = 0.0, k127 = 127, k60 = 60, one = 1, off = "loop_off", no = false,
                        null = nullptr;
  const std::int64_t low = _int(_first(region, {"low_key", "lokey"}, zero), 0);
  const std::int64_t high = _int(_first(region, {"high_key", "hikey"}, k127), 127);
  const std::int64_t root = _int(_first(region, {"root_key", "pitch_keycenter", "rootKey"}, k60), 60);
  const std::int64_t coarse = _int(_first(region, {"coarse_tune", "tune_coarse"}, zero), 0);
  const qm::Json& fine_raw = _first(region, {"fine_tune", "tune_fine"}, zero_real);
  const double fine = qm::truthy(fine_raw) ? qm::lenient_real(fine_raw, 0.0) : 0.0;

  const qm::Json& mode_raw = _first(region, {"loop_mode"}, off);
  const std::string mode = qm::to_lower(qm::value_text(qm::truthy(mode_raw) ? mode_raw : off));
  const qm::Json& raw_start = _first(region, {"loop_start", "loop_start_frame"}, null);
  const qm::Json& raw_end = _first(region, {"loop_end", "loop_end_frame"}, null);
  // A loop needs a looping mode and an end past its start (no start is 0).
  const std::int64_t start_frame = _int(raw_start, 0);
  const auto end_frame = loop_point(raw_end);
  // Start 100 with end 101 loops; end 100, or an end that does not read, gives no loop even in a
  // looping mode.
  const bool loops = !no_loop_mode(mode) && end_frame && *end_frame > start_frame;

  const qm::Json& center = _first(region, {"ppf_center_note"}, null);
  const std::int64_t center_note = center.is_null() ? root : _int(center, root);

  std::int64_t trim_start = _int(first_of(region, _TRIM_START_KEYS, zero), 0);
  const qm::Json& raw_trim_end = first_of(region, _TRIM_END_KEYS, null);
  std::optional<std::int64_t> trim_end;
  // An end that does not read becomes 0, which the check on sample_end below turns into null.
  if (!raw_trim_end.is_null()) trim_end = _int(raw_trim_end, 0);
  // Drops both trims, whatever the region's own keys say, so that a trim is not applied a second
  // time.
  if (model::trim_baked_in(region)) {
    trim_start = 0;
    trim_end.reset();
  }

  qm::Json m = qm::Json::object();
  // Exactly its members: a voice's mappings are all held until its pack is written.
  static_cast<qm::Json::object_t::Container&>(m.get_ref<qm::Json::object_t&>()).reserve(17);
  m["low"] = clamp(low, 0, 127);
  m["high"] = clamp(high, 0, 127);
  m["root"] = clamp(root, 0, 127);
  m["center_note"] = clamp(center_note, 0, 127);
  // Velocities start at 1, so a low_vel of 0 is stored as 1.
  m["lovel"] = clamp(_int(_first(region, {"low_vel", "lovel"}, one), 1), 1, 127);
  m["hivel"] = clamp(_int(_first(region, {"high_vel", "hivel"}, k127), 127), 1, 127);
  m["volume"] = real_or_zero(_first(region, {"volume"}, zero_real));
  m["pan"] = real_or_zero(_first(region, {"pan"}, zero_real));
  // In semitones, with fine tune in cents: coarse -1 and fine 50 give -0.5.
  m["tune"] = static_cast<double>(coarse) + fine / 100.0;
  m["fixed_pitch"] = qm::truthy(_first(region, {"fixed_pitch"}, no));
  // A region without a usable loop is one-shot even where its own flag is false.
  m["one_shot"] = qm::truthy(_first(region, {"one_shot"}, no)) || !loops;
  m["loops"] = loops;
  m["loop_start"] = loops ? qm::Json(start_frame) : qm::Json();
  m["loop_end"] = loops ? qm::Json(*end_frame) : qm::Json();
  m["sample_start"] = trim_start;
  // Kept only when past the start, a negative start counting as 0: start 100 keeps end 101 and
  // drops end 100.
  m["sample_end"] = trim_end && *trim_end > std::max<std::int64_t>(trim_start, 0) ? qm::Json(*trim_end) : qm::Json();
  m["path"] = _first(region, {"absolute_path", "path", "sample"}, null);
  return m;
}

}  // namespace qm::formats::ppf
