/*
 * Reads the note, velocity ceiling and round robin out of sample names with patterns anchored at
 * the end of the stem, then lays families of samples out over keys and velocities. mono_name_hints
 * tries the stricter automatic naming pattern first and falls back to the looser one of
 * mono_note_from_name. The vel_high it yields is the field that mono_velocity_bands reads from
 * each group member before writing low_vel and high_vel beside it. Nothing is kept between calls
 * except the patterns, which are built on first use.
 */
#include "formats/kontakt/nki_name_hints.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/decode_probe.hpp"

namespace qm::formats::kontakt {

namespace {

// The letter must follow the start, a separator or an accidental, so "Piano C3" and "Piano#C3"
// hold a note while "PianoC3" does not. The octave is one digit with an optional minus, so "C10"
// does not match.
const Regex& note_re() {
  static const Regex re(R"((?:(?:^|[\s_\-])([#b]?)|(?<=[A-Za-z])([#b]))([A-Ga-g])([#b]?)(-1|-?\d)\s*$)");
  return re;
}
// Six hex digits follow the octave directly: "Piano_C#37F0000_2" splits into C, #, 3, 7F0000 and
// 2.
const Regex& kontakt_name_re() {
  static const Regex re(R"((?:^|[\s_\-])([A-Ga-g])([#b]?)(-?\d)([0-9a-fA-F]{6})(?:_(\d+))?$)");
  return re;
}
const Regex& trailing_note_re() {
  static const Regex re(R"([\s_-]*#?[A-Ga-g][#b]?-?\d+(?:[0-9a-fA-F]{6})?(?:_\d+)?$)");
  return re;
}
const Regex& trailing_dynamic_re() {
  static const Regex re(R"([\s_-]*(?:pp|mp|mf|fff|ff|p|f)\d*$)", Regex::IgnoreCase);
  return re;
}
const Regex& trailing_index_re() {
  static const Regex re(R"([\s_-]*\d+$)");
  return re;
}

// Setting bit 0x20 folds upper case to lower. The default branch stands for B, which holds because
// the patterns let through the letters A to G and no others.
int letter_semitone(char letter) {
  switch (static_cast<char>(letter | 0x20)) {
    case 'c': return 0;
    case 'd': return 2;
    case 'e': return 4;
    case 'f': return 5;
    case 'g': return 7;
    case 'a': return 9;
    default: return 11;
  }
}

int accidental(std::string_view a) { return a == "#" ? 1 : a == "b" ? -1 : 0; }

std::string stem_of(const std::string& file_name) { return model::path_stem(file_name); }

std::string strip_suffix(const Regex& re, const std::string& text) { return re.sub("", text); }

bool all_digits(const std::string& text) {
  const std::u32string cps = utf8_decode(text);
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return decimal_digit_value(c) >= 0; });
}

// Rounds towards minus infinity, where plain division rounds towards zero: -3 gives -2, not -1.
std::int64_t floor_half(std::int64_t sum) { return sum >= 0 ? sum / 2 : -((-sum + 1) / 2); }

}  // namespace

std::optional<std::pair<int, int>> mono_note_from_name(const std::string& file_name) {
  const auto m = note_re().search(stem_of(file_name));
  if (!m) return std::nullopt;
  const std::string lead = m->group_or(1).empty() ? m->group_or(2) : m->group_or(1);
  const std::string trail = m->group_or(4);
  const auto octave = parse_int(m->group_or(5));
  if (!octave) return std::nullopt;
  // An accidental after the letter outranks one before it. The octave stays the written one even
  // when the semitone leaves 0..11: "B#3" gives (12, 3) and "Cb3" gives (-1, 3), so octave * 12 +
  // semitone still lands on the right pitch.
  return std::make_pair(letter_semitone(m->group_or(3)[0]) + accidental(trail.empty() ? lead : trail),
                        static_cast<int>(*octave));
}

Json mono_name_hints(const std::string& file_name) {
  Json hints = {{"semitone", nullptr}, {"octave", nullptr}, {"vel_high", nullptr}, {"round_robin", nullptr}};
  if (const auto m = kontakt_name_re().search(stem_of(file_name))) {
    const auto octave = parse_int(m->group_or(3));
    if (octave) {
      hints["semitone"] = letter_semitone(m->group_or(1)[0]) + accidental(m->group_or(2));
      hints["octave"] = *octave;
      // The first two of the six hex digits are the velocity: "7F0000" gives 127. A value of 0 or
      // above 127 leaves vel_high null but keeps the note.
      const int velocity = std::stoi(m->group_or(4).substr(0, 2), nullptr, 16);
      if (velocity >= 1 && velocity <= 127) hints["vel_high"] = velocity;
      if (const auto rr = m->group(5)) {
        if (const auto n = parse_int(*rr)) hints["round_robin"] = *n;
      }
      return hints;
    }
  }
  if (const auto note = mono_note_from_name(file_name)) {
    hints["semitone"] = note->first;
    hints["octave"] = note->second;
  }
  return hints;
}

std::string mono_group_name(const Json& file_name) {
  std::string stem = file_name.is_string() ? stem_of(file_name.get<std::string>()) : std::string();
  // Suffixes can be stacked in either order, so stripping repeats until nothing changes, three
  // passes at most. "Piano_C3_mf" loses "_mf" in the first pass and "_C3" in the second, because
  // the note is tried before the dynamic.
  for (int pass = 0; pass < 3; ++pass) {
    const std::string next = strip_suffix(trailing_dynamic_re(), strip_suffix(trailing_note_re(), stem));
    if (next == stem) break;
    stem = next;
  }
  stem = strip_suffix(trailing_index_re(), stem);
  const std::size_t first = stem.find_first_not_of(" _-#");
  stem = first == std::string::npos ? std::string() : stem.substr(first, stem.find_last_not_of(" _-#") - first + 1);
  // A stem such as "C3" strips down to nothing, and a bare number names no family; both land in
  // the shared unnamed group.
  if (stem.empty() || all_digits(stem)) return std::string(MONO_UNNAMED_GROUP);
  return stem;
}

std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> mono_spread_key_ranges(
    const std::vector<std::int64_t>& roots) {
  // The set sorts the roots and drops duplicates. Two equal neighbours would otherwise give a low
  // key one above the high key.
  const std::set<std::int64_t> distinct(roots.begin(), roots.end());
  const std::vector<std::int64_t> r(distinct.begin(), distinct.end());
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Both sides of a split use the same midpoint, so ranges touch without gap or overlap: roots
    // 60 and 64 give 0..62 and 63..127. The outer ranges reach to 0 and 127, and no roots give an
    // empty map.
    const std::int64_t low = i == 0 ? 0 : floor_half(r[i - 1] + r[i]) + 1;
    const std::int64_t high = i + 1 == r.size() ? 127 : floor_half(r[i] + r[i + 1]);
    ranges[r[i]] = {low, high};
  }
  return ranges;
}

void mono_velocity_bands(Json& group) {
  if (!group.is_array()) return;
  std::set<std::int64_t> ceilings;
  for (const Json& member : group) {
    const Json v = member.value("vel_high", Json(nullptr));
    if (v.is_number() && v.get<std::int64_t>() != 0) ceilings.insert(v.get<std::int64_t>());
  }
  if (!ceilings.empty()) {
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> bands;
    std::int64_t previous = 0;
    std::size_t i = 0;
    for (std::int64_t c : ceilings) {
      // The highest ceiling is raised to 127 so that loud notes still sound: ceilings 40, 80 and
      // 100 give 1..40, 41..80 and 81..127. Members with the same ceiling share one band.
      const std::int64_t top = ++i == ceilings.size() ? 127 : c;
      bands[c] = {previous + 1, std::max(previous + 1, top)};
      previous = c;
    }
    for (Json& member : group) {
      const Json v = member.value("vel_high", Json(nullptr));
      // A member without a ceiling, or with 0, has no band here and covers the full 1..127.
      const auto band = v.is_number() && bands.count(v.get<std::int64_t>())
                            ? bands[v.get<std::int64_t>()]
                            : std::make_pair<std::int64_t, std::int64_t>(1, 127);
      member["low_vel"] = band.first;
      member["high_vel"] = band.second;
    }
    return;
  }
  const std::size_t n = group.size();
  if (n <= 1) {
    for (Json& member : group) {
      member["low_vel"] = 1;
      member["high_vel"] = 127;
    }
    return;
  }
  // Without ceilings the members split the range evenly in array order: three of them give 1..42,
  // 43..85 and 86..127.
  const double step = 127.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // More than 127 members cannot all have a band of their own: the bounds
    // are held inside 1..127 with low <= high, so the last ones share the top.
    const std::int64_t low = std::min<std::int64_t>(round_to_int(static_cast<double>(i) * step) + 1, 127);
    const std::int64_t high = i + 1 == n ? 127 : round_to_int(static_cast<double>(i + 1) * step);
    group[i]["low_vel"] = low;
    group[i]["high_vel"] = std::max(high, low);
  }
}

}  // namespace qm::formats::kontakt
