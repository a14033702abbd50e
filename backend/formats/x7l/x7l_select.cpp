/*
 * Condenses each parsed performance of a library into a flat listing record and turns a selector
 * into a position among the performances. The listing opens the library itself and keeps its
 * order, so the index in a record is a position the selection accepts. The selection reads no file
 * and needs the full performance records, because the automatic choice looks at their elements,
 * which the listing records do not carry.
 */
#include "formats/x7l/x7l_select.hpp"

#include <set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

namespace {

// A missing key or a non-boolean value counts as false, so a stored number 1 is not true here.
bool is_true(const qm::Json& record, const char* key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string lower_text(const qm::Json& record, const char* key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_string() ? qm::to_lower(v->get<std::string>()) : std::string();
}

qm::Json listing(const qm::Json& perf, std::size_t index) {
  std::int64_t active = 0, preset = 0, release = 0;
  // A set, so a waveform shared by several elements counts once: active elements with ids 5, 5 and
  // 9 give 2.
  std::set<std::int64_t> user_waveforms;
  for (const auto& el : perf.at("elements")) {
    if (!is_true(el, "active")) continue;
    ++active;
    if (is_true(el, "is_preset_rom")) {
      ++preset;
    } else if (const qm::Json* id = qm::find_key(el, "waveform_program_id")) {
      user_waveforms.insert(qm::strict_int(*id));
    }
    // Key Off elements are counted whether they play preset ROM or a library waveform, so this
    // count overlaps the other two.
    const qm::Json* xa = qm::find_key(el, "xa_mode");
    if (xa != nullptr && *xa == qm::Json(XA_KEY_OFF)) ++release;
  }
  qm::Json rec = qm::Json::object();
  rec["index"] = static_cast<std::int64_t>(index);
  rec["name"] = perf.at("name");
  rec["title"] = perf.at("title");
  rec["program_id"] = perf.at("program_id");
  rec["part_count"] = perf.at("part_count");
  rec["active_element_count"] = active;
  rec["user_waveform_count"] = static_cast<std::int64_t>(user_waveforms.size());
  rec["preset_rom_element_count"] = preset;
  rec["release_element_count"] = release;
  const qm::Json* error = qm::find_key(perf, "parse_error");
  rec["parse_error"] = error == nullptr ? qm::Json(nullptr) : *error;
  return rec;
}

}  // namespace

qm::Json list_x7l_performances(const std::string& x7l_path) {
  X7LFile library(x7l_path);
  qm::Json out = qm::Json::array();
  for (std::size_t i = 0; i < library.performances.size(); ++i) out.push_back(listing(library.performances[i], i));
  return out;
}

std::size_t select_performance(const qm::Json& performances, const qm::Json& performance) {
  const auto count = static_cast<std::int64_t>(performances.size());
  if (performance.is_number_integer() || performance.is_number_unsigned()) {
    // An unsigned value is compared in its own type, so one above the signed range cannot turn
    // negative and pass; a signed value has its sign checked before it is cast.
    const bool fits = performance.is_number_unsigned()
                          ? performance.get<std::uint64_t>() < std::uint64_t(count)
                          : performance.get<std::int64_t>() >= 0 && performance.get<std::int64_t>() < count;
    if (fits) return static_cast<std::size_t>(performance.get<std::uint64_t>());
    throw qm::ValueError(fmt::format("Performance index {} out of range (0..{})", performance.dump(), count - 1));
  }
  if (performance.is_string()) {
    const std::string& given = performance.get_ref<const std::string&>();
    const std::string wanted = qm::to_lower(qm::strip(given));
    for (std::size_t i = 0; i < performances.size(); ++i) {
      // The first match in library order wins, so a later performance with the same name is
      // reachable only by its index.
      if (wanted == lower_text(performances[i], "name") || wanted == lower_text(performances[i], "title")) return i;
    }
    throw qm::ValueError("Performance " + qm::quoted(given) + " not found");
  }
  for (std::size_t i = 0; i < performances.size(); ++i) {
    for (const auto& el : performances[i].at("elements")) {
      if (is_true(el, "active") && !is_true(el, "is_preset_rom")) return i;
    }
  }
  return 0;
}

}  // namespace qm::formats::x7l
