/*
 * Writes the notes that tell a user how the template's own element settings will colour the new
 * samples. The elements that play the target waveform on a key press are collected from the chosen
 * performance and grouped by the zone they cover. Levels are then compared between zones, while
 * tuning is judged within each zone. The result holds at most two notes, the level note first, and
 * is empty when there is nothing to say.
 */
#include "formats/x7l/x7l_voicing.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "formats/x7l/x7l_coverage.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "formats/x7l/x7l_target.hpp"
#include "formats/x7l/x7l_values.hpp"

namespace qm::formats::x7l {

namespace {

bool is_true(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A missing or non-numeric field reads as 0, so an element without tuning fields counts as
// untuned.
double real(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

std::int64_t integer(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && (v->is_number_integer() || v->is_number_unsigned()) ? v->get<std::int64_t>() : 0;
}

std::string label(const qm::Json& el) {
  return fmt::format("part {} element {}", integer(el, "part_index"), integer(el, "element_index"));
}

double element_db(const qm::Json& el) {
  const qm::Json* level = qm::find_key(el, "level");
  // A missing level is passed on as null, which level_to_db reads as full level, 0 dB.
  return level_to_db(level == nullptr ? qm::Json(nullptr) : *level);
}

// Only non-zero parts are written, with their sign: "-12 semitones +5 cents". Elements reach this
// only from zones that off_pitch accepts, where each has a coarse or fine offset, so the text
// after the label is not empty.
std::string tuning(const qm::Json& el) {
  std::vector<std::string> parts;
  const std::int64_t coarse = integer(el, "coarse_tune_semitones");
  const double fine = real(el, "fine_tune_cents");
  if (coarse != 0) parts.push_back(fmt::format("{:+d} semitones", coarse));
  if (fine != 0.0) parts.push_back(fmt::format("{:+g} cents", fine));
  return fmt::format("{} {}", label(el), fmt::join(parts, " "));
}

using ZoneList = std::vector<std::pair<Zone, std::vector<const qm::Json*>>>;

// Zone i of `found` belongs to element i of `kept`. The groups come out in the order their zones
// are first met, and they hold pointers into `kept`, so that array must outlive them unchanged.
ZoneList zones_of(const qm::Json& kept, const std::map<std::int64_t, qm::Json>& parts) {
  const std::vector<Zone> found = zones(kept, parts);
  ZoneList out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& z) { return z.first == found[i]; });
    if (it == out.end()) it = out.insert(out.end(), {found[i], {}});
    it->second.push_back(&kept[i]);
  }
  return out;
}

std::optional<std::string> level_note(const qm::Json& kept, const ZoneList& zone_list) {
  // Without a zone there is no minimum or maximum to dereference below.
  if (zone_list.empty()) return std::nullopt;
  std::vector<double> loudest;
  for (const auto& [zone, elements] : zone_list) {
    // Starts far below MIN_VOLUME_DB, so the first element of the zone always replaces it.
    double top = -1e300;
    for (const qm::Json* el : elements) top = std::max(top, element_db(*el));
    loudest.push_back(top);
  }
  const auto [low, high] = std::minmax_element(loudest.begin(), loudest.end());
  // Only the loudest element of each zone counts, so a quiet layer under a louder one in the same
  // zone raises no note, and neither does a single zone. Levels 127 and 120 in two zones differ by
  // about 0.5 dB and pass; 127 and 64 differ by about 6 dB and are noted.
  if (*high - *low < 1.0) return std::nullopt;
  std::vector<std::string> levels;
  // Once the note is due it lists every kept element, not just the loudest ones, so all the levels
  // can be compared.
  for (const qm::Json& el : kept) levels.push_back(fmt::format("{} {:.1f} dB", label(el), element_db(el)));
  return fmt::format("The template's elements playing your samples have different levels ({}): the instrument adds "
                     "each one's level to your samples' own, so a layer that crosses their key or velocity split "
                     "changes level there. Set them to one level on the instrument if your samples carry their own "
                     "dynamics.",
                     fmt::join(levels, ", "));
}

std::optional<std::string> tuning_note(const ZoneList& zone_list) {
  std::vector<std::string> listed;
  for (const auto& [zone, elements] : zone_list) {
    if (!off_pitch(elements)) continue;
    // All elements of an off-pitch zone are listed; those in zones that are in tune are left out.
    for (const qm::Json* el : elements) listed.push_back(tuning(*el));
  }
  if (listed.empty()) return std::nullopt;
  return fmt::format("The template transposes or detunes element(s) playing your samples ({}): the instrument adds "
                     "that to your samples' own tuning, so they play off pitch there unless it is reset on the "
                     "instrument.",
                     fmt::join(listed, ", "));
}

}  // namespace

bool off_pitch(const std::vector<const qm::Json*>& elements) {
  // A coarse shift on every element is off pitch whatever the directions, so +12 beside -12
  // counts. The test is also true for an empty list, so pass at least one element, as the zone
  // groups do.
  if (std::all_of(elements.begin(), elements.end(),
                  [](const qm::Json* el) { return integer(*el, "coarse_tune_semitones") != 0; })) {
    return true;
  }
  std::vector<double> offsets;
  for (const qm::Json* el : elements) {
    // Coarse and fine are summed first, so +1 semitone with -95 cents is judged as 5 cents.
    // Offsets of a semitone or more are left out, which lets an octave layer sit beside an untuned
    // element: 0 and +1200 leave just 0, not off pitch.
    const double cents = static_cast<double>(integer(*el, "coarse_tune_semitones")) * 100.0 +
                         real(*el, "fine_tune_cents");
    if (std::fabs(cents) < 100.0) offsets.push_back(cents);
  }
  // An untransposed element at -100 cents beside elements a semitone or
  // more away leaves nothing within a semitone to judge: not off pitch.
  if (offsets.empty()) return false;
  double nearest = std::fabs(offsets[0]);
  for (const double o : offsets) nearest = std::min(nearest, std::fabs(o));
  const bool up = std::all_of(offsets.begin(), offsets.end(), [](double o) { return o > 0; });
  const bool down = std::all_of(offsets.begin(), offsets.end(), [](double o) { return o < 0; });
  // The element nearest to pitch decides, and all must lean the same way. A pair at +8 and -8
  // cents spreads around the true pitch and is not reported, whatever the threshold.
  return nearest >= DETUNE_CENTS && (up || down);
}

std::vector<std::string> kept_element_voicing(const X7LFile& x7l, const qm::Json& performance,
                                              const qm::Json& target_waveform) {
  std::size_t index = 0;
  try {
    index = select_performance(x7l.performances, performance);
  } catch (const qm::ValueError&) {
    // These notes are only advice, so a selector that matches nothing gives no notes instead of an
    // error.
    return {};
  }
  // An automatic choice on an empty list returns 0, which must not be used as an index.
  if (index >= x7l.performances.size()) return {};
  const qm::Json& perf = x7l.performances[index];
  const auto parts = part_map(perf);
  const qm::Json* target_id = qm::find_key(target_waveform, "program_id");
  qm::Json kept = qm::Json::array();
  if (const qm::Json* els = qm::find_key(perf, "elements"); els != nullptr && els->is_array()) {
    for (const qm::Json& el : *els) {
      const qm::Json* id = qm::find_key(el, "waveform_program_id");
      // Both ids must be present: a target waveform without a program_id keeps no elements. The
      // key-press test is the same one that picks the waveform to replace.
      if (is_true(el, "active") && !is_true(el, "is_preset_rom") && id != nullptr && target_id != nullptr &&
          *id == *target_id && plays_on_key_press(el, parts)) {
        kept.push_back(el);
      }
    }
  }
  // Runs only after `kept` is complete, because a later push_back could move the records the zone
  // groups point to.
  const ZoneList zone_list = zones_of(kept, parts);
  std::vector<std::string> notes;
  if (auto note = level_note(kept, zone_list)) notes.push_back(std::move(*note));
  if (auto note = tuning_note(zone_list)) notes.push_back(std::move(*note));
  return notes;
}

}  // namespace qm::formats::x7l
