/*
 * Turns envelope values of voice XML into 0..100 UI integers and back. Reading goes through
 * adsr_from_uvf, whose record region_envelope_fields rescales into region keys; writing goes
 * through adsr_to_uvf. Both directions meet in clamp_ui, which rounds and bounds a UI value. A
 * rate runs against its time: rate 1 is UI 0 and rate 0 is UI 100.
 */
#include "formats/ppf/ppf_scales.hpp"

#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_uvf.hpp"

namespace qm::formats::ppf {

namespace {

double finite_real(const qm::Json& value) {
  const double x = qm::strict_real(value);
  if (!std::isfinite(x)) throw qm::ValueError("envelope value is not a finite number: " + qm::float_text(x));
  return x;
}

// Rounds half to even (2.5 gives 2), then bounds, so the cast only sees 0..100. Infinities are
// refused here, not clamped.
std::int64_t clamp_ui(double x) {
  if (!std::isfinite(x)) throw qm::ValueError("envelope value is not a finite number: " + qm::float_text(x));
  const double r = qm::round_half_even(x);
  return r < 0 ? 0 : r > 100 ? 100 : static_cast<std::int64_t>(r);
}

// Amplitude with 40 dB per decade: 0 dB gives 100, -12 dB gives 50, -40 dB gives 10. The silence
// test precedes clamp_ui so that minus infinity becomes 0.
std::int64_t level_to_ui(double db) {
  if (std::isnan(db)) throw qm::ValueError("envelope value is not a finite number: nan");
  if (db <= ADSR_SILENCE_DB) return 0;
  return clamp_ui(std::pow(10.0, db / 40.0) * 100.0);
}

std::string six_decimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

}  // namespace

std::int64_t _clamp_ui(const qm::Json& value) { return clamp_ui(qm::strict_real(value)); }

std::int64_t rate_to_ui(const qm::Json& rate) { return clamp_ui((1.0 - finite_real(rate)) * 100.0); }

double ui_to_rate(const qm::Json& ui) { return qm::round_to(1.0 - static_cast<double>(_clamp_ui(ui)) / 100.0, 6); }

std::int64_t level_db_to_ui(const qm::Json& db) { return level_to_ui(qm::strict_real(db)); }

double ui_to_level_db(const qm::Json& ui) {
  const std::int64_t u = _clamp_ui(ui);
  // The logarithm of 0 has no finite value, so silence is answered first.
  if (u == 0) return ADSR_SILENCE_DB;
  return qm::round_to(40.0 * std::log10(static_cast<double>(u) / 100.0), 2);
}

std::optional<qm::Json> adsr_from_uvf(pugi::xml_node block) {
  if (!block) return std::nullopt;
  // The presence of attackRate picks the scheme for all six fields; a block mixing both schemes
  // lacks an element of the chosen table and gives no envelope.
  const bool rates = static_cast<bool>(block.child("attackRate"));
  const AdsrField* table = rates ? ADSR_FIELDS : _UNIVERSAL_FIELDS;
  qm::Json out = qm::Json::object();
  for (int i = 0; i < 6; ++i) {
    const AdsrField& row = table[i];
    const auto text = _text(block, row.element);
    if (!text) return std::nullopt;
    const auto value = qm::parse_real(*text);
    if (!value) return std::nullopt;
    // A value that is not finite (or overflows when scaled) gives no
    // envelope rather than a failed voice; minus infinity in a level is 0.
    try {
      if (row.kind == "level") out[std::string(row.key)] = level_to_ui(*value);
      else if (rates) out[std::string(row.key)] = clamp_ui((1.0 - *value) * 100.0);
      else out[std::string(row.key)] = clamp_ui(*value * 100.0);
    } catch (const qm::ValueError&) {
      return std::nullopt;
    }
  }
  return out;
}

qm::Json region_envelope_fields(const qm::Json& adsr) {
  if (!adsr.is_object()) throw qm::TypeError("region_envelope_fields needs an envelope record");
  auto get = [&](const char* key, double fallback) {
    const auto it = adsr.find(key);
    return it == adsr.end() ? fallback : qm::strict_real(*it);
  };
  // Times become hundredths (30 gives 0.3), while levels stay on 0..100 and default to full.
  qm::Json out = qm::Json::object();
  out["ampeg_attack"] = get("attack", 0) / 100.0;
  out["ampeg_decay"] = get("decay1Time", 0) / 100.0;
  out["ampeg_sustain"] = get("decay1Level", 100);
  out["ampeg_release"] = get("release", 0) / 100.0;
  out["drum_decay2"] = get("decay2Time", 0) / 100.0;
  out["drum_decay2_level"] = get("decay2Level", 100);
  return out;
}

qm::Json adsr_to_uvf(const qm::Json& adsr) {
  if (!adsr.is_object()) throw qm::TypeError("adsr_to_uvf needs an envelope record");
  qm::Json out = qm::Json::object();
  for (const AdsrField& row : ADSR_FIELDS) {
    const auto it = adsr.find(row.key);
    if (it == adsr.end() || it->is_null()) continue;
    // For example, time 75 is written as "0.250000" and level 50 as "-12.040000".
    const double value = row.kind == "time" ? ui_to_rate(*it) : ui_to_level_db(*it);
    out[std::string(row.element)] = six_decimals(value);
  }
  return out;
}

}  // namespace qm::formats::ppf
