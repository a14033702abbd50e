/*
 * Cleans names, builds sample-file stems and converts matrix values from loosely typed project
 * values. Texts pass through text_form, and names to be written then through clean_name, which
 * works on code points rather than bytes; integers pass through int_arg, which turns a refused
 * type into ValueError. Icon lookups scan the constant tables and give null when nothing matches.
 * The one piece of state is the parsed default envelope, filled on first use by
 * is_exporter_default_aeg.
 */
#include "formats/tx16wx/tx_drum_vocabulary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace qm::formats::tx16wx {

namespace {

// The text form of a project value: empty values give "".
std::string text_form(const Json& value) {
  if (!truthy(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  return value_text(value);
}

bool is_illegal_tx_char(char32_t cp) {
  switch (cp) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*': return true;
    // The C0 controls count as illegal, so a tab becomes "_" in clean_name, not a blank; 0x7F
    // passes.
    default: return cp <= 0x1F;
  }
}

// The result is a view into `text`, so the caller must keep that text alive. A text made up of
// `chars` alone gives an empty view.
std::u32string_view trim_chars(std::u32string_view text, std::u32string_view chars) {
  std::size_t first = 0, last = text.size();
  while (first < last && chars.find(text[first]) != std::u32string_view::npos) ++first;
  while (last > first && chars.find(text[last - 1]) != std::u32string_view::npos) --last;
  return text.substr(first, last - first);
}

// Illegal runs to "_", white-space runs to " ", " ._" trimmed.
std::u32string clean_name(const Json& name) {
  const std::u32string in = utf8_decode(text_form(name));
  std::u32string a;
  a.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (is_illegal_tx_char(in[i])) {
      while (i < in.size() && is_illegal_tx_char(in[i])) ++i;
      a += U'_';
    } else {
      a += in[i++];
    }
  }
  // White space is folded after the illegal characters are replaced, on the result of that pass:
  // "Kick <>  1" becomes "Kick _  1", then "Kick _ 1".
  std::u32string b;
  b.reserve(a.size());
  for (std::size_t i = 0; i < a.size();) {
    if (is_space(a[i])) {
      while (i < a.size() && is_space(a[i])) ++i;
      b += U' ';
    } else {
      b += a[i++];
    }
  }
  // Trimming comes last because a replaced character can end up at an edge: "<Kick>" is "_Kick_"
  // by now and gives "Kick".
  return std::u32string(trim_chars(b, U" ._"));
}

bool is_family(const Json& family) {
  if (!family.is_string()) return false;
  const auto& f = family.get_ref<const std::string&>();
  return std::find(DRUM_FAMILIES.begin(), DRUM_FAMILIES.end(), f) != DRUM_FAMILIES.end();
}

// These must stay the same letters as DRUM_FAMILIES; a family missing here would be added as a
// prefix but not stripped when the name is processed again.
bool is_family_letter(char32_t cp) {
  return cp == U'B' || cp == U'S' || cp == U'H' || cp == U'T' || cp == U'C' || cp == U'L' || cp == U'E' || cp == U'X';
}

// The integer conversion of matrix values and note numbers, every refusal
// an invalid value.
std::int64_t int_arg(const Json& value) {
  try {
    return strict_int(value);
  } catch (const TypeError& e) {
    throw ValueError(e.what());
  }
}

std::string icon_key(const Json& icon_id) { return strip(text_form(icon_id)); }

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string sanitize_tx_name(const Json& name, std::string_view fallback) {
  const std::u32string cleaned = clean_name(name);
  if (cleaned.empty()) return std::string(fallback);
  return utf8_encode(cleaned);
}

std::string apply_tx_drum_family_prefix(const Json& name, const Json& family) {
  if (!is_family(family)) throw ValueError("Unknown drum family: " + value_repr(family));
  // Cleaning before stripping lets a prefix with an illegal separator count too: "B:Kick" is
  // "B_Kick" by the time the loop sees it.
  std::u32string base = clean_name(name);
  if (base.empty()) base = U"Unnamed";
  std::u32string_view rest = base;
  while (rest.size() >= 2 && is_family_letter(rest[0]) && rest[1] == U'_') rest.remove_prefix(2);
  // Takes off separators left behind by the stripped prefix: "B__Kick" leaves "_Kick", then
  // "Kick".
  rest = trim_chars(rest, U" _");
  const std::string tail = rest.empty() ? std::string("Unnamed") : utf8_encode(rest);
  return family.get<std::string>() + "_" + tail;
}

Json drum_family_for_icon(const Json& icon_id) {
  const std::string key = icon_key(icon_id);
  // The first id match ends the scan, so an icon without a family, such as "not-assigned", gives
  // the same null as an unknown id.
  for (const auto& icon : DRUM_ICON_DEFINITIONS)
    if (icon.id == key) return icon.tx_family.empty() ? Json(nullptr) : Json(std::string(icon.tx_family));
  return nullptr;
}

Json drum_wav_family_token(const Json& icon_id) {
  const std::string key = icon_key(icon_id);
  for (const auto& [id, token] : DRUM_WAV_FAMILY_TOKENS)
    if (id == key) return std::string(token);
  return nullptr;
}

std::string drum_wav_instrument_token(const Json& name) {
  const std::u32string cleaned = clean_name(name);
  std::u32string joined;
  joined.reserve(cleaned.size());
  for (const char32_t cp : cleaned)
    if (!is_space(cp)) joined += cp;
  return utf8_encode(trim_chars(joined, U" _"));
}

Json build_drum_wav_stem(const Json& family_token, const Json& instrument_name, const Json& velocity,
                         const Json& rr_index) {
  const std::string instrument = drum_wav_instrument_token(instrument_name);
  // Tested before the integer conversions, so an incomplete stem gives null even when the
  // round-robin index is unusable. Velocity 0 is present, not missing, and gives "_V0".
  if (!truthy(family_token) || instrument.empty() || velocity.is_null()) return nullptr;
  const std::int64_t v = int_arg(velocity);
  const std::int64_t rr = int_arg(rr_index);
  return text_form(family_token) + "_" + instrument + "_V" + std::to_string(v) + "_RR" + std::to_string(rr);
}

Json region_capture_velocity(const Json& region) {
  if (!region.is_object()) return nullptr;
  for (const std::string_view key : {"captureVelocity", "capture_velocity", "hivel", "hiVel"}) {
    const Json* value = find_key(region, key);
    if (value == nullptr) continue;
    // A key whose value converts to null is passed over like an absent one, so a later key can
    // still supply the velocity.
    const Json v = as_int(*value);
    if (!v.is_null()) return v;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Wave-matrix values and note names

std::int64_t to_tx_matrix_velocity_boundary(const Json& ui_low_velocity) {
  const std::int64_t v = int_arg(ui_low_velocity);
  // Subtracting 1 from the smallest value would be signed overflow, which is undefined. In the
  // normal range, 64 gives row value 63 and 0 gives -1.
  if (v == std::numeric_limits<std::int64_t>::min()) throw ValueError("velocity is out of the 64-bit range");
  return v - 1;
}

std::int64_t from_tx_matrix_velocity_boundary(const Json& row_value) {
  const std::int64_t v = int_arg(row_value);
  if (v == std::numeric_limits<std::int64_t>::max()) throw ValueError("row value is out of the 64-bit range");
  return v + 1;
}

std::vector<std::int64_t> tx_matrix_column_boundaries(const Json& column_count) {
  const std::int64_t count = int_arg(column_count);
  std::vector<std::int64_t> bounds;
  // Returning here also keeps a zero or negative count from wrapping to a huge size in the reserve
  // below.
  if (count <= 1) return bounds;
  bounds.reserve(static_cast<std::size_t>(count - 1));
  for (std::int64_t k = 1; k < count; ++k) {
    // For three columns, k = 1 gives 42.67, rounded to 43 and stored as 42; k = 2 gives 85.33,
    // rounded to 85 and stored as 84.
    const double x = static_cast<double>(k) * 128.0 / static_cast<double>(count);
    bounds.push_back(static_cast<std::int64_t>(round_half_even(x)) - 1);
  }
  return bounds;
}

std::string note_name(const Json& midi_value) {
  static constexpr std::string_view NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const std::int64_t value = int_arg(midi_value);
  // Floor arithmetic keeps the index within 0 to 11 for negative values: -1 gives index 11 and
  // octave -2, where plain % would give index -1.
  return std::string(NAMES[floor_mod(value, 12)]) + std::to_string(floor_div(value, 12) - 1);
}

// ---------------------------------------------------------------------------
// What the reader takes from here

DrumFamilyTables drum_family_tables() {
  DrumFamilyTables tables;
  tables.families = DRUM_FAMILIES;
  for (const auto& icon : DRUM_ICON_DEFINITIONS) {
    if (icon.tx_family.empty()) continue;
    const bool known = std::any_of(tables.icon_by_family.begin(), tables.icon_by_family.end(),
                                   [&](const auto& entry) { return entry.first == icon.tx_family; });
    if (!known) tables.icon_by_family.emplace_back(std::string(icon.tx_family), std::string(icon.id));
  }
  return tables;
}

Json tx_family_prefix(const Json& name) {
  const std::string text = text_form(name);
  // A byte test is enough because the family letters are ASCII; the unsigned cast keeps UTF-8 lead
  // bytes from becoming negative. The name is not cleaned first, so a leading blank gives null.
  if (text.size() >= 2 && text[1] == '_' && is_family_letter(static_cast<unsigned char>(text[0])))
    return std::string(1, text[0]);
  return nullptr;
}

namespace {

const std::vector<std::pair<std::string, std::string>>& exporter_default_aeg() {
  static std::once_flag once;
  static std::vector<std::pair<std::string, std::string>> attrs;
  // call_once lets concurrent first callers wait for a single fill. Parsing CONSTANT_AEG itself
  // keeps the test in step with the line; the keys lose their "tx:" prefix.
  std::call_once(once, [] {
    const Regex attribute(R"re(tx:([\w-]+)="([^"]*)")re");
    for (const auto& m : attribute.find_all(CONSTANT_AEG)) attrs.emplace_back(m.group_or(1), m.group_or(2));
  });
  return attrs;
}

}  // namespace

bool is_exporter_default_aeg(const Json& aeg_attrs) {
  if (!aeg_attrs.is_object() || aeg_attrs.empty()) return false;
  const auto& defaults = exporter_default_aeg();
  // With equal sizes, finding each default in the record also proves that the record holds no
  // extra attribute.
  if (aeg_attrs.size() != defaults.size()) return false;
  return std::all_of(defaults.begin(), defaults.end(), [&](const auto& entry) {
    const Json* value = find_key(aeg_attrs, entry.first);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == entry.second;
  });
}

}  // namespace qm::formats::tx16wx
