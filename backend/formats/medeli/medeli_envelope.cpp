/*
 * Converts between the ten envelope bytes of a zone block and a region's ampeg fields. Reading
 * goes through envelope_of and then the time and level conversions; writing applies the inverse
 * conversions and lays the bytes out so that adsr_from_block finds them again. Times follow an
 * exponential curve over codes 0 to 127, so both directions round and long times are capped, which
 * long_stages_warning reports.
 */
#include "formats/medeli/medeli_envelope.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "formats/medeli/medeli_bytes.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {

namespace {

constexpr std::string_view ENVELOPE_KEYS[] = {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"};

// A number unchanged, a decimal text as its number; nullopt for anything else.
std::optional<double> real_or_none(const qm::Json& value) {
  try {
    return qm::strict_real(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

// Five pairs of level and time, in the order they lie in the block.
struct EnvelopeBytes {
  int hl, ht, al, at, dl, dt, sl, st, rl, rt;
};

EnvelopeBytes envelope_of(std::string_view block) {
  const std::size_t o = aeg_offset(block);
  const auto b = [&](std::size_t i) { return static_cast<int>(u8_at(block, o + i)); };
  return {b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9)};
}

// The value of a time field as the encoder takes it: missing or null is 0.0.
qm::Json time_field(const qm::Json& region, std::string_view key) {
  const qm::Json* v = qm::find_key(region, key);
  return v == nullptr || v->is_null() ? qm::Json(0.0) : *v;
}

}  // namespace

std::size_t aeg_offset(std::string_view block) {
  if (block.size() < AEG_FROM_END) throw qm::ValueError("zone block too short for its envelope");
  return block.size() - AEG_FROM_END;
}

double aeg_time_to_seconds(int raw) {
  // Dropping the top bit makes 255 read like 127.
  const int v = raw & 127;
  return qm::round_to(AEG_A * (std::exp(AEG_B * v) - 1.0), 4);
}

int seconds_to_aeg_time(const qm::Json& seconds) {
  double t = real_or_none(seconds).value_or(0.0);
  if (!(t > 0.0)) t = 0.0;  // negative and NaN
  // Infinity is answered here, so the logarithm below gets only finite input of at least 1.
  if (std::isinf(t)) return 127;
  const double v = qm::round_half_even(std::log(t / AEG_A + 1.0) / AEG_B);
  // The clamp works on the double, before the cast, because converting an out-of-range double to
  // int is undefined. A time of 0.2 s comes out as code 10, and 20 s is cut to 127.
  const int code = static_cast<int>(std::clamp(v, 0.0, 127.0));
  // Short times that round to code 0 are also written as AEG_TIME_ZERO.
  return code == 0 ? AEG_TIME_ZERO : code;
}

// Level 64 gives 50.39, which percent_to_level turns back into 64.
double level_to_percent(int level) { return qm::round_to(std::min(level, 127) / 127.0 * 100.0, 2); }

int percent_to_level(double percent) {
  if (std::isnan(percent)) return 127;  // unreadable counts as full level
  // 50 percent is 63.5, which rounds to the even 64.
  const double v = qm::round_half_even(percent / 100.0 * 127);
  return static_cast<int>(std::clamp(v, 0.0, 127.0));
}

qm::Json adsr_from_block(std::string_view block) {
  const EnvelopeBytes e = envelope_of(block);
  qm::Json out = qm::Json::object();
  out["ampeg_attack"] = aeg_time_to_seconds(e.at);
  // When the decay segment stays at full level, the decay is the segment
  // that ends at the sustain level.
  out["ampeg_decay"] = aeg_time_to_seconds(e.dl < 127 ? e.dt : e.st);
  out["ampeg_sustain"] = level_to_percent(e.sl);
  out["ampeg_release"] = aeg_time_to_seconds(e.rt);
  return out;
}

// Here the decay segment's own level is the sustain: a dl of 64 gives 50.39 whatever sl holds,
// while adsr_from_block takes its sustain from sl.
qm::Json kit_adsr_from_block(std::string_view block) {
  const EnvelopeBytes e = envelope_of(block);
  qm::Json out = qm::Json::object();
  out["ampeg_attack"] = aeg_time_to_seconds(e.at);
  out["ampeg_decay"] = aeg_time_to_seconds(e.dt);
  out["ampeg_sustain"] = level_to_percent(e.dl);
  return out;
}

std::optional<std::string> aeg_bytes_from_adsr(const qm::Json& region) {
  const bool any = std::any_of(std::begin(ENVELOPE_KEYS), std::end(ENVELOPE_KEYS), [&](std::string_view key) {
    const qm::Json* v = qm::find_key(region, key);
    return v != nullptr && !v->is_null();
  });
  // One field that is present is enough to write all ten bytes; missing times then count as 0 and
  // a missing or unreadable sustain as 100 percent.
  if (!any) return std::nullopt;
  const qm::Json* sustain = qm::find_key(region, "ampeg_sustain");
  const double percent = sustain == nullptr || sustain->is_null() ? 100.0 : real_or_none(*sustain).value_or(100.0);
  const int level = percent_to_level(percent);
  const int attack = seconds_to_aeg_time(time_field(region, "ampeg_attack"));
  const int decay = seconds_to_aeg_time(time_field(region, "ampeg_decay"));
  const int release = seconds_to_aeg_time(time_field(region, "ampeg_release"));
  // The decay time goes into the pair that ends at the sustain level, with the decay segment held
  // at 127, the case in which adsr_from_block reads st. Sustain 50 and decay 0.2 are stored as 64
  // and 10 and read back as 50.39 and 0.2.
  const int bytes[10] = {127, AEG_TIME_ZERO, 127, attack, 127, AEG_TIME_ZERO, level, decay, 0, release};
  std::string out(10, '\0');
  for (int i = 0; i < 10; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(bytes[i]);
  return out;
}

std::optional<std::string> long_stages_warning(const qm::Json& regions, bool release) {
  if (!regions.is_array()) return std::nullopt;
  const double longest = aeg_time_to_seconds(127);
  std::int64_t longer = 0;
  for (const qm::Json& region : regions) {
    bool past = false;
    for (std::string_view key : ENVELOPE_KEYS) {
      // Sustain is a level, so it has no length to compare.
      if (key == "ampeg_sustain" || (key == "ampeg_release" && !release)) continue;
      const qm::Json* v = qm::find_key(region, key);
      const std::optional<double> t = v == nullptr || v->is_null() ? std::nullopt : real_or_none(*v);
      // The small margin keeps a stage of exactly the longest time from counting. A region with
      // several long stages still counts once.
      past = past || (t && *t > longest + 1e-9);
    }
    longer += past ? 1 : 0;
  }
  if (longer == 0) return std::nullopt;
  return std::to_string(longer) + " region(s) hold an amp envelope stage longer than " +
         fmt::format("{:.1f}", longest) + " s, the longest a MEDELI zone holds; it was written at that length.";
}

double level_to_db(int level) {
  // Zero has no logarithm, so it gets a fixed floor. Above it, each doubling of the level adds
  // about 6.02 dB.
  if (level <= 0) return -96.0;
  return qm::round_to(20.0 * std::log10(static_cast<double>(level) / UNITY_LEVEL), 4);
}

}  // namespace qm::formats::medeli
