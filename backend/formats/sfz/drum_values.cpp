/*
 * Turns loosely typed kit state, where one property may sit under several keys and arrive as
 * number, text or boolean, into the definite values an SFZ export needs. Region readers look a
 * field up by its spellings, pass it through integer coercion or lower-cased text matching, and
 * give a fallback, a default or null when nothing fits. The choke functions share one activity
 * test, so the sorted source list and the group numbering leave out the same ids. File-name
 * cleaning builds on name cleaning, which category lookup also uses for unknown categories.
 * Nothing carries over between calls, so they need no order.
 */
#include "formats/sfz/drum_values.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sfz {

namespace {

// INT64_MAX has no exact double and would round up to 2^63, so the range check in as_int compares
// against 2^63 itself with >=.
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

// Region readers and record readers look keys up on key/value records only;
// another kind of value is the caller's error, as a missing method would be.
const Json& record_or_empty(const Json& record, std::string_view what) {
  // Static because a reference to it is returned and must outlive the call.
  static const Json empty = Json::object();
  // Any false value, not just null, counts as an empty record here; only a true value of another
  // kind throws.
  if (!truthy(record)) return empty;
  if (!record.is_object())
    throw TypeError(std::string(what) + " must be a key/value record, not " + value_repr(record));
  return record;
}

// Stricter than record_or_empty: a null region throws instead of reading as empty.
void require_record(const Json& record, std::string_view what) {
  if (!record.is_object())
    throw TypeError(std::string(what) + " must be a key/value record, not " + value_repr(record));
}

// Text form of the value, lower-cased and stripped; "" when it is false.
std::string normalised(const Json* value) {
  // `value` may be a null pointer when no key was found; it counts as false, so the dereference
  // below is not reached.
  if (!truthy(value)) return "";
  return to_lower(strip(value_text(*value)));
}

// Plain range tests, since std::isalpha depends on the locale and is undefined for negative char
// values.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---------------------------------------------------------------------------
// Coercions

Json as_int(const Json& value, const Json& fallback) {
  switch (value.type()) {
    case Json::value_t::null: return fallback;
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // An unsigned value above INT64_MAX would turn negative in the cast below, so it counts as
      // unreadable.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fallback;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and infinity must be handled before the cast, which is undefined for a double that
      // does not fit the integer type.
      if (std::isnan(d)) return fallback;
      if (std::isinf(d)) throw model::OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The lower bound is inclusive: -2^63 is a valid int64, +2^63 is not. Smaller values are cut
      // toward zero, so -2.7 gives -2.
      if (t >= INT64_LIMIT || t < -INT64_LIMIT) return fallback;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.empty()) return fallback;
      const auto parsed = parse_int(s);
      return parsed ? Json(*parsed) : fallback;
    }
    default: return fallback;
  }
}

Json as_float(const Json& value, const Json& fallback) {
  if (auto number = real_of_number(value)) return *number;
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.empty()) return fallback;
      const auto parsed = parse_real(s);
      return parsed ? Json(*parsed) : fallback;
    }
    default: return fallback;
  }
}

// ---------------------------------------------------------------------------
// Choke values

bool is_active_choke(const Json& value) {
  if (value.is_null()) return false;
  // Zero is recognised by its text, so the number 0 and the text " 0 " are both inactive.
  const std::string text = strip(value_text(value));
  return !(text.empty() || text == "0" || text == "0.0" || text == "none" || text == "None" || text == "null");
}

Json ordered_choked_by(const Json& assignment) {
  const Json& record = record_or_empty(assignment, "assignment");
  const Json& ids = model::entry(record, "chokedByGroupIds");
  Json kept = Json::array();
  if (!truthy(ids)) return kept;
  switch (ids.type()) {
    case Json::value_t::array:
      for (const auto& id : ids)
        if (is_active_choke(id)) kept.push_back(id);
      break;
    case Json::value_t::object:
      for (const auto& [key, unused] : ids.items())
        if (is_active_choke(Json(key))) kept.push_back(key);
      break;
    case Json::value_t::string:
      // Decoding first keeps a multi-byte character whole; the text "12" yields the two ids "1"
      // and "2".
      for (char32_t cp : utf8_decode(ids.get_ref<const std::string&>())) {
        Json ch = utf8_encode(cp);
        if (is_active_choke(ch)) kept.push_back(std::move(ch));
      }
      break;
    default: throw TypeError("chokedByGroupIds " + value_repr(ids) + " is not a list of choke groups");
  }
  // Each id is paired with its text form so that the text is built once, not at every comparison.
  // The order is textual, so 10 comes before 2, and repeated ids are kept.
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(kept.size());
  for (auto& id : kept) keyed.emplace_back(value_text(id), std::move(id));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [text, id] : keyed) out.push_back(std::move(id));
  return out;
}

// Numbers depend only on the set of active texts, not on input order or repeats: "b", "a", "b"
// gives "a" the base number and "b" the next. A new id that sorts earlier shifts the numbers after
// it, so number all groups of a kit in one call.
Json assign_choke_group_numbers(const Json& canonical_ids) {
  Json numbers = Json::object();
  if (canonical_ids.is_null()) return numbers;
  if (!canonical_ids.is_array()) throw TypeError("choke group ids must be a list, not " + value_repr(canonical_ids));
  std::set<std::string> texts;  // std::string orders by unsigned bytes: code-point order of UTF-8
  for (const auto& id : canonical_ids)
    if (is_active_choke(id)) texts.insert(value_text(id));
  std::int64_t next = CHOKE_GROUP_BASE;
  for (const auto& text : texts) numbers[text] = next++;
  return numbers;
}

// ---------------------------------------------------------------------------
// Region field readers

std::int64_t region_round_robin(const Json& region) {
  require_record(region, "region");
  for (std::string_view key : {"roundRobinIndex", "roundRobin", "round_robin", "seq_position", "rr"}) {
    const Json v = as_int(model::entry(region, key));
    // A value below 1 does not end the search: roundRobinIndex 0 with seq_position 3 gives 3.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 1) return v.get<std::int64_t>();
  }
  return 1;
}

Json region_source_path(const Json& region) {
  require_record(region, "region");
  const Json* v = first_truthy(region, {"absolute_path", "filePath", "samplePath", "sample"});
  return v ? Json(value_text(*v)) : Json(nullptr);
}

Json region_trigger_mode(const Json& region, const Json& fallback) {
  require_record(region, "region");
  // Only the first true value is examined; a later key cannot override it, even when this one
  // names no known mode.
  const std::string mode = normalised(first_truthy(region, {"triggerMode", "trigger", "type"}));
  if (mode == "release_key" || mode == "releasekey" || mode == "release-key") return TRIGGER_RELEASE_KEY;
  if (mode == "release" || mode == "rel") return TRIGGER_RELEASE;
  return fallback;
}

Json region_playback_mode(const Json& region, const Json& fallback) {
  require_record(region, "region");
  const std::string mode = normalised(first_truthy(region, {"playbackMode", "loop_mode"}));
  if (mode == "one_shot" || mode == "oneshot") return PLAYBACK_ONE_SHOT;
  if (mode == "no_loop" || mode == "gated_no_loop" || mode == "loop_off") return PLAYBACK_GATED_NO_LOOP;
  if (mode == "loop_continuous") return PLAYBACK_LOOP_CONTINUOUS;
  if (mode == "loop_sustain") return PLAYBACK_LOOP_SUSTAIN;
  return fallback;
}

bool region_reverse(const Json& region) {
  require_record(region, "region");
  const Json& reverse = model::entry(region, "reverse");
  // An explicit false wins over a `direction` of "reverse"; only an absent or null `reverse` lets
  // `direction` decide.
  if (!reverse.is_null()) return truthy(reverse);
  return normalised(find_key(region, "direction")) == "reverse";
}

Json region_loop(const Json& region) {
  require_record(region, "region");
  const Json& enabled = model::entry(region, "loopEnabled");
  if (enabled.is_boolean() && !enabled.get<bool>()) return nullptr;
  // The snake_case key is preferred, the camelCase one serves as its fallback. The test below is
  // for null rather than truth, so a loop starting at frame 0 is kept.
  const Json start = as_int(model::entry(region, "loop_start"), as_int(model::entry(region, "loopStart")));
  const Json end = as_int(model::entry(region, "loop_end"), as_int(model::entry(region, "loopEnd")));
  if (start.is_null() || end.is_null()) return nullptr;
  Json loop = Json::object();
  loop["start"] = start;
  loop["end"] = end;
  return loop;
}

// ---------------------------------------------------------------------------
// Velocity bands and random bounds

std::vector<std::pair<std::int64_t, std::int64_t>> derive_velocity_ranges(std::int64_t layer_count) {
  if (layer_count < 1 || layer_count > MAX_VELOCITY_LAYERS)
    throw ValueError("Velocity layer count must be between 1 and 127");
  std::vector<std::pair<std::int64_t, std::int64_t>> bands;
  bands.reserve(static_cast<std::size_t>(layer_count));
  // Integer division makes each band start one above the end of the band before, with no gap or
  // overlap. Three layers give 1-42, 43-84 and 85-127; 127 layers give one velocity each, which is
  // why more are refused.
  for (std::int64_t i = 0; i < layer_count; ++i)
    bands.emplace_back(i * 127 / layer_count + 1, (i + 1) * 127 / layer_count);
  return bands;
}

std::pair<double, double> random_bounds(std::int64_t index, std::int64_t count) {
  if (count < 1) throw ValueError("Round Robin count must be positive");
  if (index < 0 || index >= count) throw ValueError("Round Robin index is outside the valid range");
  // Neighbouring ranges meet exactly, because the upper bound of one is the same division as the
  // lower bound of the next: index 1 of 4 gives 0.25 to 0.5, index 2 starts at 0.5.
  const double n = static_cast<double>(count);
  return {static_cast<double>(index) / n, static_cast<double>(index + 1) / n};
}

// ---------------------------------------------------------------------------
// Names, ids, categories, paths

Json sanitize_name(const Json& name, const Json& fallback) {
  const std::u32string in = utf8_decode(truthy(name) ? value_text(name) : std::string());
  // Illegal characters, then "..", then white space, each over the result
  // of the step before.
  std::u32string a;
  // A whole run of illegal characters becomes one "_". Control characters such as tab are illegal
  // too, so a tab ends up as "_" and never reaches the white-space step as a blank.
  for (std::size_t i = 0; i < in.size();) {
    if (is_illegal_name_char(in[i])) {
      while (i < in.size() && is_illegal_name_char(in[i])) ++i;
      a += U'_';
    } else {
      a += in[i++];
    }
  }
  // Dots are taken in pairs from the left, so "a...b" becomes "a_.b".
  std::u32string b;
  for (std::size_t i = 0; i < a.size();) {
    if (a[i] == U'.' && i + 1 < a.size() && a[i + 1] == U'.') {
      b += U'_';
      i += 2;
    } else {
      b += a[i++];
    }
  }
  std::u32string c;
  for (std::size_t i = 0; i < b.size();) {
    if (is_space(b[i])) {
      while (i < b.size() && is_space(b[i])) ++i;
      c += U' ';
    } else {
      c += b[i++];
    }
  }
  const auto strippable = [](char32_t cp) { return cp == U' ' || cp == U'.' || cp == U'_'; };
  std::size_t first = 0, last = c.size();
  while (first < last && strippable(c[first])) ++first;
  while (last > first && strippable(c[last - 1])) --last;
  if (first == last) return fallback;
  std::string result = utf8_encode(std::u32string_view(c).substr(first, last - first));
  const auto& reserved = reserved_windows_names();
  // The comparison ignores case while the result keeps its own: "Aux" becomes "_Aux".
  if (std::find(reserved.begin(), reserved.end(), to_lower(result)) != reserved.end()) result.insert(0, "_");
  return result;
}

Json sanitize_filename_component(const Json& name, const Json& fallback) {
  const Json safe = sanitize_name(name, fallback);
  // sanitize_name hands back the fallback untouched when nothing is left, so it can be a value of
  // any kind and must be checked before it is read as text.
  if (!safe.is_string()) throw TypeError("file-name fallback must be a text, not " + value_repr(safe));
  const std::u32string in = utf8_decode(safe.get_ref<const std::string&>());
  std::u32string out;
  for (std::size_t i = 0; i < in.size();) {
    if (is_space(in[i])) {
      while (i < in.size() && is_space(in[i])) ++i;
      out += U'_';
    } else {
      out += in[i++];
    }
  }
  std::size_t first = 0, last = out.size();
  while (first < last && out[first] == U'_') ++first;
  while (last > first && out[last - 1] == U'_') --last;
  if (first == last) return fallback;
  return utf8_encode(std::u32string_view(out).substr(first, last - first));
}

std::string short_stable_id(const std::vector<Json>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps part boundaries in the hash: without it "ab", "c" and "a", "bc" would
    // give the same id.
    if (i > 0) joined += '\x1f';
    joined += value_text(parts[i]);
  }
  return sha1_hex(joined).substr(0, 8);
}

std::string category_for_assignment(const Json& assignment) {
  const Json& record = record_or_empty(assignment, "assignment");
  const Json* category = find_key(record, "category");
  const std::string explicit_category = truthy(category) ? strip(value_text(*category)) : std::string();
  // A category of white space alone counts as none, and the name decides instead.
  if (!explicit_category.empty()) {
    const std::string lowered = to_lower(explicit_category);
    for (const auto& known : DRUM_CATEGORIES)
      if (to_lower(known) == lowered) return std::string(known);
    return value_text(sanitize_name(explicit_category, "Other"));
  }
  const Json* name_value = find_key(record, "name");
  const std::string name = to_lower(truthy(name_value) ? value_text(*name_value) : std::string());
  // Keywords match anywhere in the name and the first table entry wins, so "Hat Bell" is a HiHat
  // although "bell" belongs to Cymbals.
  for (const auto& entry : category_keywords())
    for (const auto& keyword : entry.keywords)
      if (name.find(keyword) != std::string::npos) return std::string(entry.category);
  return "Other";
}

std::string drum_keys_text(const Json& key_low, const Json& key_high, const Json& root) {
  if (key_low.is_null()) return "MIDI key " + value_text(root);
  if (key_high.is_null() || key_high == key_low) return "MIDI key " + value_text(key_low);
  return "MIDI keys " + value_text(key_low) + "-" + value_text(key_high);
}

// Judges the text alone; no file is looked up.
bool is_safe_relative_path(const Json& path) {
  if (!path.is_string()) return false;
  const auto& p = path.get_ref<const std::string&>();
  // Must come before the front() calls, which are undefined on an empty text.
  if (p.empty()) return false;
  if (p.find('\\') != std::string::npos) return false;
  if (p.front() == '/' || p.front() == '~') return false;
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view part =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The last part is tested before the loop can accept, so "kicks/" fails on the empty part
    // after its slash, and "a//b" on the one in the middle.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qm::formats::sfz
