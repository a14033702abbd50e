/*
 * Turns loosely typed zone fields, names and scored evidence into the numbers the map
 * classification works with. Field values pass through to_int and clamp_int, so layout statistics
 * are counted on ordered ranges that can index fixed tables. Names must go through normalize_text
 * or append_normalized before a token search, because matching compares bytes as they stand. On
 * the scoring side, add_evidence rounds each score as it is stored, score_total adds those rounded
 * values for one target, and calculate_confidence weighs the two totals. Apart from one constant
 * folding table built on first use, no state is kept between calls.
 */
#include "analysis/map_mode_scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis::map_mode_detail {

namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();
// 2^63 is exact as a double, while INT64_MAX is not and would round up to this value, so range
// checks on reals compare against this constant instead.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// A decimal integer text too long for 64 bits: the real reading succeeds on
// the same characters, and nothing in it makes it a fraction or an exponent.
std::optional<std::int64_t> saturated_integer_text(const std::string& text) {
  // Reached only after parse_int has refused the text. "99999999999999999999" reads as a finite
  // real without a point or exponent and becomes INT64_MAX; "1e3" and "2.5" give nullopt.
  const auto real = parse_real(text);
  if (!real || !std::isfinite(*real)) return std::nullopt;
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  return *real < 0 ? INT64_MIN_VALUE : INT64_MAX_VALUE;
}

// ORs the text together eight bytes at a time and tests the top bit of every byte once at the end.
// memcpy avoids unaligned reads, and the leftover bytes land in the lowest byte of the
// accumulator, which the mask covers too.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// The underscore has to be here: is_word_char counts it as part of a word, so "kick_01" would not
// match the token "kick" unless it became "kick 01" first.
bool is_separator(char32_t cp) {
  switch (cp) {
    case '\\':
    case '/':
    case '_':
    case '-':
    case '.':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return is_space(cp);
  }
}

// A candidate that is present but zero, negative or not convertible does not end the search: choke
// group 0 with exclusive group 3 gives 3.
std::optional<std::int64_t> choke_value(const Json& choke_group, const Json& exclusive_group) {
  for (const Json* candidate : {&choke_group, &exclusive_group}) {
    if (candidate->is_null()) continue;
    const auto value = to_int(*candidate);
    if (value && *value > 0) return value;
  }
  return std::nullopt;
}

// An unreadable low bound falls back to the minimum and an unreadable high bound to the maximum,
// so absent bounds mean the full range. Reversed bounds are swapped after clamping: 72 and 60 give
// (60, 72). Callers rely on low <= high and on the limits when they index by key.
std::pair<int, int> ordered_range(const Json& low, const Json& high, int minimum, int maximum) {
  auto lo = static_cast<int>(clamp_int(low, minimum, maximum, minimum));
  auto hi = static_cast<int>(clamp_int(high, minimum, maximum, maximum));
  if (hi < lo) std::swap(lo, hi);
  return {lo, hi};
}

}  // namespace

std::optional<std::int64_t> to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
    case Json::value_t::number_integer: return strict_int(value);
    case Json::value_t::number_unsigned:
      // The comparison is done unsigned, before the cast, so a value above INT64_MAX saturates
      // instead of turning negative.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX_VALUE));
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // Casting a real outside the 64-bit range is undefined, hence both checks before the cast.
      // The lower one is strict because -2^63 itself fits.
      if (t >= TWO_POW_63) return INT64_MAX_VALUE;
      if (t < -TWO_POW_63) return INT64_MIN_VALUE;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto parsed = parse_int(text)) return parsed;
      return saturated_integer_text(text);
    }
    default: return std::nullopt;
  }
}

std::int64_t clamp_int(const Json& value, std::int64_t minimum, std::int64_t maximum, std::int64_t fallback) {
  const auto converted = to_int(value);
  if (!converted) return fallback;
  return std::max(minimum, std::min(maximum, *converted));
}

std::string normalize_text(std::string_view text) {
  std::string out;
  append_normalized(out, text);
  return out;
}

void append_normalized(std::string& out, std::string_view text) {
  // Every run of separators and white space becomes one blank, none at the
  // ends: the same text as replacing slashes, then separator runs, then
  // white-space runs, then stripping. Case folding and separators work code
  // point by code point, so a part normalised alone joins the rest as if the
  // whole had been normalised at once.
  if (is_ascii(text)) {
    // Sample paths are mostly ASCII, where folding is plain lower-casing:
    // no round trip through the Unicode library for megabytes of paths.
    static const std::array<std::int16_t, 128> FOLDED = [] {
      // -1 marks a separator and cannot collide with a folded character, which lies in 0..127.
      std::array<std::int16_t, 128> table{};
      for (char32_t cp = 0; cp < 128; ++cp) {
        table[cp] = is_separator(cp) ? std::int16_t{-1}
                                     : static_cast<std::int16_t>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
      }
      return table;
    }();
    const std::size_t start = out.size();
    out.resize(start + text.size() + 2);  // room for the unconditional stores below
    char* const base = out.data();
    std::size_t write = start;
    // When `out` already holds text, a blank is owed from the start, so the first kept byte is
    // preceded by the joining blank. If nothing is kept, that blank is never counted and `out`
    // ends up unchanged.
    bool written = start != 0;
    bool pending_blank = written;
    // Without branches: separators are common and unpredictable in paths.
    // Each byte stores a blank and its folded form, and the write position
    // moves only over what belongs in the text; nothing but that position
    // carries from one byte to the next through it.
    for (const char c : text) {
      const std::int16_t folded = FOLDED[static_cast<unsigned char>(c)];
      const bool separator = folded < 0;
      base[write] = ' ';
      // The stored blank counts only when a kept byte follows it; otherwise the next store
      // overwrites it. "Kick__01.wav" thus becomes "kick 01 wav", with one blank for the double
      // underscore.
      write += static_cast<std::size_t>(pending_blank && !separator);
      base[write] = static_cast<char>(folded);
      write += static_cast<std::size_t>(!separator);
      written = written || !separator;
      // Separators before the first kept byte owe no blank, which keeps the start of the text
      // clean.
      pending_blank = separator && written;
    }
    // Cuts off the spare room along with any blank or separator mark stored past the last kept
    // byte.
    out.resize(write);
    return;
  }
  // Folding comes first, so separators are looked for in the folded text. The part is built apart
  // from `out`, so a text of separators alone adds nothing, not even the joining blank.
  const std::u32string folded = utf8_decode(casefold(text));
  std::u32string part;
  part.reserve(folded.size());
  bool pending_blank = false;
  for (const char32_t cp : folded) {
    if (is_separator(cp)) {
      pending_blank = !part.empty();
      continue;
    }
    if (pending_blank) part.push_back(U' ');
    pending_blank = false;
    part.push_back(cp);
  }
  if (part.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out += utf8_encode(part);
}

std::string normalize_text(const Json& value) {
  if (!truthy(value)) return std::string();
  if (value.is_string()) return normalize_text(std::string_view(value.get_ref<const std::string&>()));
  return normalize_text(std::string_view(value_text(value)));
}

bool contains_token(std::string_view text, std::string_view token) {
  const std::string needle = normalize_text(token);
  if (needle.empty()) return false;
  // The search resumes one byte after a rejected hit, since a later one may still stand alone: in
  // "drummer drum" the first "drum" runs into a letter and the second counts.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    if (whole_word_at(text, pos, pos + needle.size())) return true;
  }
  return false;
}

// Returns hits of the table's first group only, heaviest first and equal weights by token.
std::vector<TokenHit> find_weighted_tokens(std::string_view text, const TokenTable& table) { return table.find(text); }

double safe_ratio(std::int64_t value, std::int64_t total) {
  if (total <= 0) return 0.0;
  return static_cast<double>(value) / static_cast<double>(total);
}

FlagShare optional_bool_ratio(std::int64_t true_count, std::int64_t false_count) {
  const std::int64_t known = true_count + false_count;
  // With nothing known the ratio is 0.0, the same as when every known flag is false; only
  // known_count tells the two apart.
  if (known <= 0) return {0.0, 0};
  return {static_cast<double>(true_count) / static_cast<double>(known), known};
}

std::pair<int, int> normalize_key_range(const DetectionZone& zone) {
  return ordered_range(zone.key_low, zone.key_high, 0, 127);
}

std::pair<int, int> normalize_velocity_range(const DetectionZone& zone) {
  return ordered_range(zone.velocity_low, zone.velocity_high, 1, 127);
}

std::optional<std::int64_t> zone_choke_value(const DetectionZone& zone) {
  return choke_value(zone.choke_group, zone.exclusive_group);
}

std::optional<std::int64_t> group_choke_value(const DetectionGroup& group) {
  return choke_value(group.choke_group, group.exclusive_group);
}

void add_evidence(std::vector<DetectionEvidence>& evidence, std::string_view target, double score,
                  std::string_view code, std::string message) {
  // Written as a negation so that NaN is dropped along with zero and negative scores.
  if (!(score > 0)) return;
  evidence.push_back({std::string(target), round_to(score, 3), std::string(code), std::move(message)});
}

double score_total(std::span<const DetectionEvidence> evidence, std::string_view target) {
  double sum = 0.0;
  double compensation = 0.0;
  for (const auto& item : evidence) {
    if (item.target != target) continue;
    const double x = item.score;
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      // The bits lost in an addition come from the smaller operand, so the larger one goes first
      // when recovering them. The correction is added once, after the loop.
      compensation += (sum - t) + x;
    } else {
      compensation += (x - t) + sum;
    }
    sum = t;
  }
  return sum + compensation;
}

double calculate_confidence(std::string_view mode, double drum_score, double instrument_score,
                            std::int64_t evidence_count, double known_feature_ratio) {
  const double total_score = drum_score + instrument_score;
  if (total_score <= 0) return 0.2;
  const double margin = std::fabs(drum_score - instrument_score);
  // The floor of 4.0 keeps thin evidence from looking decisive: 1.0 against 0 gives 0.25, not 1.0.
  const double normalized_margin = std::min(1.0, margin / std::max(4.0, total_score));
  const double evidence_factor =
      std::min(1.0, std::log2(static_cast<double>(std::max<std::int64_t>(1, evidence_count)) + 1.0) / 3.5);
  const double feature_factor = std::max(0.15, std::min(1.0, known_feature_ratio));
  // The four weights add up to 1.0. Scores 6 and 2 with five records and half the features known
  // give 0.38 + 0.17 + 0.118 + 0.06, so 0.728. The evidence part reaches its full weight at eleven
  // records.
  double confidence = 0.38 + normalized_margin * 0.34 + evidence_factor * 0.16 + feature_factor * 0.12;
  // A fixed 2.0, not the configured margin: an instrument verdict with
  // drum evidence close behind is never presented as sure.
  if (mode == MODE_INSTRUMENT && drum_score > 0 && std::fabs(drum_score - instrument_score) < 2.0) {
    // 0.66 lies just below the default auto-apply confidence of 0.68; changing either number alone
    // can alter whether such close verdicts reach that threshold.
    confidence = std::min(confidence, 0.66);
  }
  return round_to(std::max(0.2, std::min(0.99, confidence)), 3);
}

double contiguous_key_coverage(const KeySet& mapped_keys) {
  const std::size_t count = mapped_keys.count();
  // The two scans below have no bound of their own and need at least one set key to stop. Keys 36,
  // 38 and 40 give 3 / 5 = 0.6.
  if (count < 2) return 0.0;
  int lowest = 0;
  while (!mapped_keys.test(static_cast<std::size_t>(lowest))) ++lowest;
  int highest = 127;
  while (!mapped_keys.test(static_cast<std::size_t>(highest))) --highest;
  return static_cast<double>(count) / static_cast<double>(highest - lowest + 1);
}

std::string percent_text(double ratio) {
  return std::to_string(static_cast<long long>(round_half_even(ratio * 100.0))) + "%";
}

LayoutStats gather_layout(std::span<const DetectionZone> zones, std::span<const DetectionGroup> groups) {
  LayoutStats s;
  s.zone_count = static_cast<std::int64_t>(zones.size());
  // Four slots per zone match the four count_flag calls in the loop; adding a flag there means
  // changing this factor too.
  s.total_optional_feature_slots = 4 * s.zone_count;
  std::int64_t pitch_true = 0, pitch_false = 0, one_shot_true = 0, one_shot_false = 0;
  std::int64_t loop_true = 0, loop_false = 0, release_true = 0, release_false = 0;
  // Distinct velocity ranges seen on each single key.
  std::array<std::vector<std::pair<int, int>>, 128> velocity_ranges_by_key;

  const auto count_flag = [&s](const Json& flag, std::int64_t& on, std::int64_t& off) {
    if (!flag.is_boolean()) return;
    ++(flag.get<bool>() ? on : off);
    ++s.known_optional_feature_count;
  };

  for (const auto& zone : zones) {
    const auto [key_low, key_high] = normalize_key_range(zone);
    const auto velocity = normalize_velocity_range(zone);
    const int width = key_high - key_low + 1;
    ++s.width_counter[static_cast<std::size_t>(width)];
    for (int key = key_low; key <= key_high; ++key) s.all_covered_keys.set(static_cast<std::size_t>(key));

    if (width == 1) {
      ++s.single_key_count;
      s.mapped_single_keys.set(static_cast<std::size_t>(key_low));
      auto& ranges = velocity_ranges_by_key[static_cast<std::size_t>(key_low)];
      // Zones that repeat a velocity range on the same key, such as alternate samples, are stored
      // once and so do not pass for velocity layers.
      if (std::find(ranges.begin(), ranges.end(), velocity) == ranges.end()) ranges.push_back(velocity);
    }
    if (width <= 2) ++s.narrow_zone_count;
    // The width classes overlap: a zone of 4 to 6 keys is both medium and wide, and one of 3 keys
    // is medium only. The ratios therefore need not add up to 1.
    if (width >= 3 && width <= 6) ++s.medium_zone_count;
    if (width >= 4) ++s.wide_zone_count;

    if (!zone.root_key.is_null()) {
      const auto root = clamp_int(zone.root_key, 0, 127, key_low);
      if (key_low <= root && root <= key_high) ++s.root_inside_range_count;
      if (width == 1 && root == key_low) ++s.root_matches_single_key_count;
    }

    count_flag(zone.pitch_tracking, pitch_true, pitch_false);
    count_flag(zone.one_shot, one_shot_true, one_shot_false);
    count_flag(zone.loop_enabled, loop_true, loop_false);
    count_flag(zone.release_trigger, release_true, release_false);

    if (zone_choke_value(zone)) ++s.choke_zone_count;

    if (!zone.midi_channel.is_null()) {
      ++s.known_midi_channel_count;
      // Channels are counted from 1, and 10 is the percussion channel of General MIDI.
      if (clamp_int(zone.midi_channel, 1, 16, 1) == 10) ++s.midi_channel_10_count;
    }
  }
  for (const auto& group : groups) {
    if (group_choke_value(group)) ++s.choke_group_count;
  }

  s.single_key_ratio = safe_ratio(s.single_key_count, s.zone_count);
  s.narrow_zone_ratio = safe_ratio(s.narrow_zone_count, s.zone_count);
  s.medium_zone_ratio = safe_ratio(s.medium_zone_count, s.zone_count);
  s.wide_zone_ratio = safe_ratio(s.wide_zone_count, s.zone_count);
  // Divided by the single-key zones, whereas the inside-range share below is taken over all zones,
  // so a zone without a root lowers both.
  s.root_match_ratio = safe_ratio(s.root_matches_single_key_count, s.single_key_count);
  s.root_inside_range_ratio = safe_ratio(s.root_inside_range_count, s.zone_count);
  s.midi_channel_10_ratio = safe_ratio(s.midi_channel_10_count, s.known_midi_channel_count);
  s.pitch = optional_bool_ratio(pitch_true, pitch_false);
  s.one_shot = optional_bool_ratio(one_shot_true, one_shot_false);
  s.loop = optional_bool_ratio(loop_true, loop_false);
  s.release = optional_bool_ratio(release_true, release_false);
  // Without the guard, a map that says nothing about pitch tracking would read as 1.0, pitch
  // tracking off everywhere.
  s.pitch_off_ratio = s.pitch.known_count > 0 ? 1.0 - s.pitch.ratio : 0.0;
  s.contiguous_key_coverage = contiguous_key_coverage(s.all_covered_keys);
  for (const auto& ranges : velocity_ranges_by_key) {
    if (ranges.size() >= 2) ++s.velocity_layered_keys;
  }
  return s;
}

}  // namespace qm::analysis::map_mode_detail
