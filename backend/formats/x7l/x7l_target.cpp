/*
 * Resolves which template waveform is replaced, as an index into the library's waveform list. An
 * integer or text selector is looked up directly and the performance is then ignored. Otherwise
 * the chosen performance's elements are filtered, counted by waveform id, and the id with the
 * highest count is mapped back to a waveform. The key-press test takes a part map that the caller
 * builds once per performance and passes in for each element.
 */
#include "formats/x7l/x7l_target.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_select.hpp"

namespace qm::formats::x7l {

namespace {

bool is_true(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Floats and texts have no integer reading here: 3.0 gives no value, just as a missing key does.
std::optional<std::int64_t> integer_field(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  if (v == nullptr || !(v->is_number_integer() || v->is_number_unsigned())) return std::nullopt;
  return v->get<std::int64_t>();
}

std::string folded(const qm::Json& text) {
  return text.is_string() ? qm::to_lower(qm::strip(text.get<std::string>())) : std::string();
}

std::size_t by_index(const X7LFile& x7l, const qm::Json& waveform) {
  const auto count = static_cast<std::int64_t>(x7l.waveforms.size());
  const bool fits = waveform.is_number_unsigned()
                        ? waveform.get<std::uint64_t>() < std::uint64_t(count)
                        : waveform.get<std::int64_t>() >= 0 && waveform.get<std::int64_t>() < count;
  if (!fits) {
    throw X7LExportError(fmt::format("Template waveform index {} out of range (0..{})", waveform.dump(), count - 1));
  }
  return static_cast<std::size_t>(waveform.get<std::uint64_t>());
}

std::size_t by_name(const X7LFile& x7l, const std::string& given) {
  const std::string wanted = qm::to_lower(qm::strip(given));
  // Both sides are trimmed and lower-cased, and the first match in file order wins over later
  // duplicates.
  for (std::size_t i = 0; i < x7l.waveforms.size(); ++i) {
    if (folded(x7l.waveforms[i]["name"]) == wanted) return i;
  }
  throw X7LExportError("Template has no waveform named " + qm::quoted(given));
}

std::size_t chosen_performance(const X7LFile& x7l, const qm::Json& performance) {
  try {
    return select_performance(x7l.performances, performance);
  } catch (const qm::ValueError& e) {
    // Callers see one error type with the "Template:" prefix, while the original ValueError stays
    // attached as the nested exception.
    std::throw_with_nested(X7LExportError(std::string("Template: ") + e.what()));
  }
}

// The elements counted for the choice: key-press library elements, else
// those that are not Key Off, else all library elements.
std::vector<const qm::Json*> counted_elements(const qm::Json& perf) {
  // One pass fills three lists, and the strictest one that is not empty is returned. The pointers
  // refer into `perf`, which must outlive the result.
  const auto parts = part_map(perf);
  std::vector<const qm::Json*> library, pressed, not_release;
  const qm::Json* elements = qm::find_key(perf, "elements");
  if (elements == nullptr || !elements->is_array()) return library;
  for (const qm::Json& el : *elements) {
    if (!is_true(el, "active") || is_true(el, "is_preset_rom")) continue;
    library.push_back(&el);
    if (plays_on_key_press(el, parts)) pressed.push_back(&el);
    // An element without an integer xa_mode lands here, since no value differs from Key Off,
    // although it fails the key-press test above.
    if (integer_field(el, "xa_mode") != XA_KEY_OFF) not_release.push_back(&el);
  }
  // With only Legato elements (mode 1) nothing is in `pressed`, so they are taken from
  // `not_release`; with only Key Off elements both are empty and the full library list decides.
  if (!pressed.empty()) return pressed;
  if (!not_release.empty()) return not_release;
  return library;
}

}  // namespace

std::map<std::int64_t, qm::Json> part_map(const qm::Json& performance) {
  std::map<std::int64_t, qm::Json> out;
  const qm::Json* parts = qm::find_key(performance, "parts");
  if (parts == nullptr || !parts->is_array()) return out;
  for (const qm::Json& part : *parts) {
    // The map holds copies, so it stays valid without the performance record. A part without an
    // integer part_index is dropped.
    if (const auto index = integer_field(part, "part_index")) out[*index] = part;
  }
  return out;
}

bool plays_on_key_press(const qm::Json& element, const std::map<std::int64_t, qm::Json>& parts) {
  const auto mode = integer_field(element, "xa_mode");
  // The mode must be known and in the table, so a missing one means silent. The part checks below
  // lean the other way: an element with no part number, no part record or no numeric switch counts
  // as sounding, and only a numeric switch of 0 turns it off.
  if (!mode || std::find(XA_KEY_PRESS.begin(), XA_KEY_PRESS.end(), *mode) == XA_KEY_PRESS.end()) return false;
  const auto index = integer_field(element, "part_index");
  if (!index) return true;
  const auto found = parts.find(*index);
  if (found == parts.end()) return true;
  const qm::Json* sw = qm::find_key(found->second, "part_switch");
  return sw == nullptr || !sw->is_number() || sw->get<double>() != 0;
}

std::size_t target_waveform_index(const X7LFile& x7l, const qm::Json& performance, const qm::Json& waveform) {
  // Only integers and texts select directly; null, a float or any other value goes on to the
  // automatic choice.
  if (waveform.is_number_integer() || waveform.is_number_unsigned()) return by_index(x7l, waveform);
  if (waveform.is_string()) return by_name(x7l, waveform.get<std::string>());
  // This check must come before the choice, because select_performance answers 0 for an empty list
  // and the indexing below would then run past its end.
  if (x7l.performances.empty()) {
    throw X7LExportError(
        "The template has no performance to take the waveform from; choose a library that has one, or name the "
        "waveform.");
  }
  const qm::Json& perf = x7l.performances[chosen_performance(x7l, performance)];
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // id, count, in the order first met
  for (const qm::Json* el : counted_elements(perf)) {
    // Elements without an integer id are pooled under -1 and counted together as one candidate.
    const auto id = integer_field(*el, "waveform_program_id").value_or(-1);
    const auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == id; });
    if (found == counts.end()) {
      counts.emplace_back(id, 1);
    } else {
      ++found->second;
    }
  }
  if (counts.empty()) {
    throw X7LExportError(
        "That performance references no library waveform to replace (it plays preset ROM or FM-X only).");
  }
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // Strictly greater, so a tie goes to the id met first: ids 7, 4, 4, 7 count two each and 7
    // stays the best.
    if (it->second > best->second) best = it;
  }
  for (std::size_t i = 0; i < x7l.waveforms.size(); ++i) {
    // A waveform without an integer program_id never matches, and of several with the same id the
    // first is taken.
    if (integer_field(x7l.waveforms[i], "program_id") == best->first) return i;
  }
  throw X7LExportError("Could not locate the performance's waveform in the template");
}

}  // namespace qm::formats::x7l
