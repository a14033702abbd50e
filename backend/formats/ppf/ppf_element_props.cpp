/*
 * Condenses region records into element settings (envelope, pan, choke group) and writes those
 * settings into the element spans of a voice's XML. group_properties makes one record per group of
 * regions, and apply_element_properties takes such records by slot and edits the matching
 * elements, returning the new text with notes on the values it ignored. slots_holding_pan numbers
 * elements by the same rule, so slots from both agree. Pan is split between element and keybanks:
 * keybank_pans gives zeros where the element already carries the shared pan, so that it is not
 * applied twice.
 */
#include "formats/ppf/ppf_element_props.hpp"

#include <set>

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_scales.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"

namespace qm::formats::ppf {

namespace {

const qm::Json kNull = nullptr;

// A finite floating-point reading, or none. Values that are not finite have
// no reading here, so no NaN ever reaches a voice's six-decimal text.
std::optional<double> finite_real(const qm::Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    const double d = qm::strict_real(value);
    if (std::isfinite(d)) return d;
  } catch (const qm::Error&) {
  }
  return std::nullopt;
}

// Null and refused values both read as none, so a caller can try the next region or add a note
// instead of failing.
std::optional<std::int64_t> int_reading(const qm::Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return qm::strict_int(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

// Casting a double beyond the int64 range is undefined, so the argument must be finite and
// bounded; rounded_level limits it to a million either way first.
std::int64_t ui_clamp(double v) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(qm::round_half_even(v)), 0, 100);
}

// Integer rounding of values already known to be finite and in a sane range.
std::int64_t rounded_level(double v) { return ui_clamp(std::clamp(v, -1e6, 1e6)); }

const qm::Json& regions_at(const qm::Json& regions, std::size_t i) { return regions[i]; }

// Anything but an array counts as no regions, which keeps the loops below from indexing it.
std::size_t count_of(const qm::Json& regions) { return regions.is_array() ? regions.size() : 0; }

// Only an absent or null value takes the fallback. Another value that strict_real refuses throws
// out of here, unlike in finite_real.
double envelope_value(const qm::Json& adsr, std::string_view key, double fallback) {
  const qm::Json* v = qm::find_key(adsr, key);
  if (v == nullptr || v->is_null()) return fallback;
  return qm::strict_real(*v);
}

// The minus sign is matched on purpose: a negative number is then seen and its element skipped,
// where a failed match would fall back to the element's position.
const qm::Regex& waveform_num() {
  static const qm::Regex re(R"(<waveformNum>(-?[0-9]+)</waveformNum>)", qm::Regex::Bytes);
  return re;
}

const qm::Regex& pan_field() {
  static const qm::Regex re(R"(<pan>(.*?)</pan>)", qm::Regex::Bytes | qm::Regex::DotAll);
  return re;
}

const qm::Regex& pan_block_pan() {
  static const qm::Regex re(R"(<panBlock\b.*?<pan>(.*?)</pan>)", qm::Regex::Bytes | qm::Regex::DotAll);
  return re;
}

// Compares values, not spelling, so "0.5" equals "0.500000". Text that does not parse equals
// nothing and is therefore rewritten.
bool same_number(const std::string& a, const std::string& b) {
  const auto x = qm::parse_real(a), y = qm::parse_real(b);
  return x && y && *x == *y;
}

// An element with an attackRate field takes the field names of adsr_to_uvf, any other those of
// _universal_adsr.
std::string edit_envelope(std::string span, const qm::Json& adsr) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (span.find("<attackRate>") != std::string::npos) {
    const qm::Json legacy = adsr_to_uvf(adsr);
    for (const auto& [name, text] : legacy.items()) fields.emplace_back(name, text.get<std::string>());
  } else {
    fields = _universal_adsr(adsr);
  }
  return _inside(span, "amplitudeBlock", fields);
}

// The element's own pan before its block composition, else its pan block's.
bool span_has_pan(std::string_view span) {
  // These are the two places edit_pan looks in, so a slot reported as holding a pan is one whose
  // pan it can find.
  const auto composition = span.find("<blockComposition");
  if (composition != std::string_view::npos && pan_field().search(span.substr(0, composition))) return true;
  return pan_block_pan().search(span).has_value();
}

std::string edit_pan(std::string span, const qm::Json& pan_value, std::vector<std::string>& notes) {
  const auto pan = finite_real(pan_value);
  if (!pan) {
    notes.push_back("pan " + qm::value_repr(pan_value) + " is not a number \u2014 ignored");
    return span;
  }
  // Region pan runs from -100 to 100 and the XML's from -1 to 1: -50 becomes -0.5, and 150 is held
  // at 1.
  const std::string text = _fmt6(std::clamp(*pan / 100.0, -1.0, 1.0));
  const auto composition = span.find("<blockComposition");
  std::optional<std::string> current;
  bool direct = false;
  if (composition != std::string::npos) {
    // The search ends at the block composition, so a pan inside a block is not mistaken for the
    // element's own.
    if (const auto m = pan_field().search(std::string_view(span).substr(0, composition))) {
      current = m->group_or(1);
      direct = true;
    }
  }
  if (!direct) {
    if (const auto m = pan_block_pan().search(span)) current = m->group_or(1);
  }
  // An element without a pan field is returned as it is; none is added and no note is made.
  if (!current) return span;
  // An equal value keeps the stored text, whatever its number of decimals.
  if (same_number(*current, text)) return span;
  return direct ? _element_direct(span, "pan", text) : _inside(span, "panBlock", {{"pan", text}});
}

std::string edit_choke(std::string span, const qm::Json& value, std::vector<std::string>& notes) {
  const auto group = int_reading(value);
  if (!group) {
    notes.push_back("choke group " + qm::value_repr(value) + " is not a whole number \u2014 ignored");
    return span;
  }
  // Only an element with a drumSetup takes the group, held to 0..127, so 200 is written as 127.
  // Elsewhere a group of 0 is dropped silently and any other leaves a note.
  if (span.find("<drumSetup>") != std::string::npos) {
    return _inside(span, "drumSetup", {{"alternateGroup", std::to_string(std::clamp<std::int64_t>(*group, 0, 127))}});
  }
  if (*group != 0) notes.emplace_back("choke group ignored \u2014 only a drum kit has one");
  return span;
}

}  // namespace

// One unit is a hundredth of a second: 0.25 s gives 25, everything from 1 s up gives 100, and a
// negative time gives 0. The fallback serves null and unreadable values.
std::int64_t seconds_to_ui(const qm::Json& value, std::int64_t fallback) {
  const auto v = finite_real(value);
  if (!v) return fallback;
  return rounded_level(*v * 100.0);
}

// One non-null field of the four is enough to make a whole envelope, the others taking defaults;
// with none there is no envelope, and the element's own can stay.
std::optional<qm::Json> _adsr_from_region(const qm::Json& region) {
  const qm::Json& attack = _first(region, {"ampeg_attack"}, kNull);
  const qm::Json& decay = _first(region, {"ampeg_decay"}, kNull);
  const qm::Json& sustain = _first(region, {"ampeg_sustain"}, kNull);
  const qm::Json& release = _first(region, {"ampeg_release"}, kNull);
  if (attack.is_null() && decay.is_null() && sustain.is_null() && release.is_null()) return std::nullopt;
  std::int64_t level = 100;
  // A sustain up to 1 is read as a fraction, a larger one as a percentage: 0.8 and 80 both give
  // 80, while 1 gives 100 and 2 gives 2.
  if (const auto s = finite_real(sustain)) level = rounded_level(*s <= 1.0 ? *s * 100.0 : *s);
  const qm::Json& decay2 = _first(region, {"drum_decay2"}, kNull);
  // Without a second level of its own, the second decay stays at the first one's level. A given
  // level is taken on the 0..100 scale, with no fraction reading.
  std::int64_t level2 = level;
  if (const auto l2 = finite_real(_first(region, {"drum_decay2_level"}, kNull))) level2 = rounded_level(*l2);
  qm::Json env = qm::Json::object();
  env["attack"] = seconds_to_ui(attack);
  env["decay1Time"] = seconds_to_ui(decay);
  env["decay1Level"] = level;
  env["decay2Time"] = seconds_to_ui(decay2.is_null() ? decay : decay2);
  env["decay2Level"] = level2;
  env["release"] = seconds_to_ui(release);
  return env;
}

// True only if each noted field is still on the region with the same number, within 1e-09. A
// changed, cleared or unreadable field makes it false, as does an empty record, and the envelope
// is then written.
bool _envelope_as_imported(const qm::Json& region) {
  const qm::Json* noted = qm::find_key(region, "ppf_eg_fields");
  if (noted == nullptr || !noted->is_object() || noted->empty()) return false;
  for (const auto& [field, value] : noted->items()) {
    const qm::Json* own = qm::find_key(region, field);
    if (own == nullptr || own->is_null()) return false;
    const auto a = finite_real(*own), b = finite_real(value);
    if (!a || !b || std::fabs(*a - *b) > 1e-09) return false;
  }
  return true;
}

// Times go from 0..100 to 0..1, so 25 becomes 0.25, and an absent time is 0. Levels go through
// ui_to_level_db, with an absent one counted as 100.
std::vector<std::pair<std::string, std::string>> _universal_adsr(const qm::Json& adsr) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char*, const char*> times[] = {
      {"attackTime", "attack"}, {"decay1Time", "decay1Time"}, {"decay2Time", "decay2Time"}, {"releaseTime", "release"}};
  for (const auto& [field, key] : times)
    out.emplace_back(field, _fmt6(std::clamp(envelope_value(adsr, key, 0.0) / 100.0, 0.0, 1.0)));
  for (const char* key : {"decay1Level", "decay2Level"})
    out.emplace_back(key, _fmt6(ui_to_level_db(envelope_value(adsr, key, 100.0))));
  return out;
}

// Gives one value per region in region order, so positions match the input; a missing or
// unreadable pan holds its place as 0.
std::vector<double> _region_pans(const qm::Json& regions) {
  std::vector<double> out;
  const std::size_t n = count_of(regions);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const qm::Json& v = _first(regions_at(regions, i), {"pan"}, kNull);
    const auto pan = qm::truthy(v) ? finite_real(v) : std::nullopt;
    out.push_back(pan.value_or(0.0));
  }
  return out;
}

std::optional<double> _element_pan(const qm::Json& regions) {
  const auto pans = _region_pans(regions);
  if (pans.empty()) return std::nullopt;
  // The comparison is exact, and a region without a pan counts as 0: pans of 20 and none have no
  // common value.
  for (double p : pans)
    if (p != pans.front()) return std::nullopt;
  return pans.front();
}

// With an element that holds a pan, regions at 30 and 30 give 0 and 0, while 30 and -30 keep their
// own values. Without one, each region keeps its own in either case.
std::vector<double> keybank_pans(const qm::Json& regions, bool element_holds_pan) {
  if (element_holds_pan && _element_pan(regions)) return std::vector<double>(count_of(regions), 0.0);
  return _region_pans(regions);
}

std::set<std::int64_t> slots_holding_pan(std::string_view xml) {
  std::set<std::int64_t> out;
  std::int64_t index = 0;
  for (const qm::RegexMatch& m : _ELEMENT_SPAN().find_all(xml)) {
    const std::string_view span = xml.substr(m.start(), m.end() - m.start());
    // The position counts every element, including those that name their slot: after a first
    // element numbered 7, an unnumbered second one is slot 1. A number that does not parse leaves
    // no slot, and the element is skipped.
    std::optional<std::int64_t> slot = index++;
    if (const auto num = waveform_num().search(span)) slot = qm::parse_int(num->group_or(1));
    if (slot && *slot >= 0 && span_has_pan(span)) out.insert(*slot);
  }
  return out;
}

qm::Json group_properties(const qm::Json& regions) {
  qm::Json out = qm::Json::object();
  bool envelope_decided = false, any_pan = false;
  const std::size_t n = count_of(regions);
  for (std::size_t i = 0; i < n; ++i) {
    const qm::Json& region = regions_at(regions, i);
    if (!envelope_decided) {
      if (auto env = _adsr_from_region(region)) {
        // The first region with envelope fields decides for the group even if its envelope is
        // unchanged since import. No adsr is recorded then, later regions are not asked, and the
        // XML keeps its envelope.
        envelope_decided = true;
        if (!_envelope_as_imported(region)) out["adsr"] = std::move(*env);
      }
    }
    if (finite_real(_first(region, {"pan"}, kNull))) any_pan = true;
    if (!out.contains("chokeGroup")) {
      if (const auto g = int_reading(_first(region, {"chokeGroup", "choke_group"}, kNull))) out["chokeGroup"] = *g;
    }
  }
  // Regions that disagree set the element to 0, the centre, which leaves the differences to the
  // values from keybank_pans.
  if (any_pan) out["pan"] = _element_pan(regions).value_or(0.0);
  return out;
}

// The first region with a readable key decides, held to the MIDI range, so 130 gives 127; none is
// returned when no region has one.
std::optional<std::int64_t> drum_key_of(const qm::Json& regions) {
  const std::size_t n = count_of(regions);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto k = int_reading(_first(regions_at(regions, i), {"low_key", "lokey", "key", "midiNote"}, kNull)))
      return std::clamp<std::int64_t>(*k, 0, 127);
  }
  return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> apply_element_properties(
    std::string xml, const std::map<std::int64_t, qm::Json>& by_slot) {
  std::vector<std::string> notes;
  // Each edited span and its new text, in order; they replace their spans
  // from the last back, so that the spans before stay where they were found.
  struct Edit {
    std::size_t start, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::int64_t index = 0;
  for (const qm::RegexMatch& m : _ELEMENT_SPAN().find_all(xml)) {
    // The span is a view into `xml`, and the match offsets refer to it as well, so the text must
    // stay untouched until the loop ends.
    const std::string_view span = std::string_view(xml).substr(m.start(), m.end() - m.start());
    std::optional<std::int64_t> slot = index++;
    if (const auto num = waveform_num().search(span)) slot = qm::parse_int(num->group_or(1));
    if (!slot || *slot < 0) continue;
    const auto it = by_slot.find(*slot);
    // An empty record makes no edit, so its element keeps its exact bytes.
    if (it == by_slot.end() || !it->second.is_object() || it->second.empty()) continue;
    const qm::Json& record = it->second;
    // The envelope, pan and choke edits build on one copy, each taking the text the previous one
    // returned.
    std::string edited(span);
    if (const qm::Json* adsr = qm::find_key(record, "adsr"); adsr && qm::truthy(*adsr))
      edited = edit_envelope(edited, *adsr);
    if (const qm::Json* pan = qm::find_key(record, "pan"); pan && !pan->is_null())
      edited = edit_pan(edited, *pan, notes);
    if (const qm::Json* choke = qm::find_key(record, "chokeGroup"); choke && !choke->is_null())
      edited = edit_choke(edited, *choke, notes);
    edits.push_back({static_cast<std::size_t>(m.start()), static_cast<std::size_t>(m.end()), std::move(edited)});
  }
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) xml.replace(it->start, it->end - it->start, it->text);
  return {std::move(xml), std::move(notes)};
}

}  // namespace qm::formats::ppf
