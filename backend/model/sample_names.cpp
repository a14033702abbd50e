/*
 * Keeps sets of names already given and turns region fields into SoundFont name fields that are
 * unique within such a set. UsedNames appends each name to one text and finds it again through an
 * open-addressing hash table of indexes. For a sample name, data runs from the region record to a
 * stem of parts, from the stem and a side to a cleaned base, and from the base and a UsedNames to
 * a 20-byte field. That last step adds the chosen name to the set, so the order in which regions
 * are named decides which one gets a counter.
 */
#include "model/sample_names.hpp"

#include <algorithm>
#include <functional>
#include <ostream>

#include "common/regex.hpp"
#include "model/sample_names_regex.hpp"
#include "common/text.hpp"
#include "model/export_naming.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {

// The last name has no following start, so it ends where the text ends. The view points into
// `text_` and is good only until the next insert, which may move that text.
std::string_view UsedNames::at(std::uint32_t index) const {
  const std::size_t start = starts_[index];
  const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
  return std::string_view(text_).substr(start, end - start);
}

// Linear probing: starts at the hash and steps on, wrapping through the mask, until it meets the
// name or a free slot. It needs a non-empty table with at least one free slot, or the loop would
// not end; count() and insert() see to that before calling.
std::size_t UsedNames::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask)
    if (slots_[slot] == 0 || at(slots_[slot] - 1) == name) return slot;
}

// Names and starts stay as they are, only the slots are rebuilt, because a name's place depends on
// the table length. The new table must be swapped in before the loop, since slot_of() probes the
// member `slots_`.
void UsedNames::grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
  slots_.swap(slots);
  for (std::uint32_t index = 0; index < starts_.size(); ++index) slots_[slot_of(at(index))] = index + 1;
}

std::size_t UsedNames::count(std::string_view name) const {
  // Before the first insert there is no table, and slot_of() would compute its mask from a length
  // of 0.
  if (slots_.empty()) return 0;
  return slots_[slot_of(name)] != 0 ? 1 : 0;
}

// The first insert makes 64 slots; the 33rd name gives 2 * 33 = 66 > 64 and doubles them to 128.
// Growing comes before the search, because a slot found earlier would mean nothing in the new
// table.
bool UsedNames::insert(std::string_view name) {
  // At most half the slots taken: a search ends within a few.
  if (2 * (starts_.size() + 1) > slots_.size()) grow();
  const std::size_t slot = slot_of(name);
  if (slots_[slot] != 0) return false;
  // The start is taken before the text grows, so it is the old length. Offsets are kept in 32
  // bits, which limits the whole text to 4 GiB.
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(name);
  // The size after the push is the new index plus 1, which leaves 0 free to mean an empty slot.
  slots_[slot] = static_cast<std::uint32_t>(starts_.size());
  return true;
}

// `searched` has to travel with the names: its counters say which variants are taken in this set
// and would be wrong for another.
void UsedNames::swap(UsedNames& other) noexcept {
  text_.swap(other.text_);
  starts_.swap(other.starts_);
  slots_.swap(other.slots_);
  searched.swap(other.searched);
}

std::vector<std::string> UsedNames::sorted() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (std::uint32_t index = 0; index < starts_.size(); ++index) names.emplace_back(at(index));
  std::sort(names.begin(), names.end());
  return names;
}

// A set holds no name twice, so equal sizes and every name of `a` found in `b` are enough. The
// order of insertion plays no part.
bool operator==(const UsedNames& a, const UsedNames& b) {
  if (a.size() != b.size()) return false;
  for (std::uint32_t index = 0; index < a.starts_.size(); ++index)
    if (b.count(a.at(index)) == 0) return false;
  return true;
}

void PrintTo(const UsedNames& names, std::ostream* out) {
  *out << "{";
  const char* between = "";
  for (const std::string& name : names.sorted()) {
    *out << between << '"' << name << '"';
    between = ", ";
  }
  *out << "}";
}

using detail::re;

// ---------------------------------------------------------------------------
// Text helpers

std::string text_of(const Json& value, std::string_view replacement) {
  // Emptiness is tested before the type, so the empty string gives the replacement too.
  if (!truthy(value)) return std::string(replacement);
  if (value.is_string()) return value.get<std::string>();
  return value_text(value);
}

std::string ascii_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Characters are dropped, not replaced, so the result can be shorter or empty: "Café" becomes
  // "Caf".
  for (char32_t cp : utf8_decode(text))
    if (cp < 128) out.push_back(static_cast<char>(cp));
  return out;
}

std::string strip_chars(std::string_view text, std::string_view chars) {
  // Text made up of `chars` alone has no first position and gives "". Inner ones stay: "__a_b_"
  // stripped of "_" is "a_b".
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

std::string first_chars(std::string_view text, std::int64_t count) {
  // Must come before the cast below, which would turn a negative count into a huge one.
  if (count <= 0) return {};
  std::u32string cps = utf8_decode(text);
  if (cps.size() > static_cast<std::size_t>(count)) cps.resize(static_cast<std::size_t>(count));
  return utf8_encode(cps);
}

std::size_t char_length(std::string_view text) { return utf8_decode(text).size(); }

namespace {

// Pads to 20 bytes but does not cut: a longer name comes back at its full length, so callers have
// to bound it first. The check works on bytes, so any part of a multi-byte character throws.
std::string nul_padded(std::string name) {
  for (unsigned char c : name)
    if (c > 127) throw ValueError("'ascii' codec can't encode characters in name " + quoted(name));
  if (name.size() < 20) name.append(20 - name.size(), '\0');
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string sf2_clean_name(const Json& value, const Json& fallback) {
  // A fallback used in place of an empty value goes through the same cleaning. Only when cleaning
  // leaves nothing is it returned as it stands.
  std::string text = truthy(value) ? text_of(value) : text_of(fallback);
  text = re<R"([\x00-\x1f]+)">().sub(" ", text);
  text = strip(re<R"(\s+)">().sub(" ", text));
  // Forbidden characters become blanks and can leave double ones, hence the second collapse:
  // "Piano: C4/soft" turns into "Piano  C4 soft" and then "Piano C4 soft".
  text = re<R"([\\/:*?"<>|]+)">().sub(" ", text);
  text = strip(re<R"(\s+)">().sub(" ", text));
  if (!text.empty()) return text;
  return fallback.is_string() ? fallback.get<std::string>() : text_of(fallback);
}

std::string sanitize_layer_display_name(const Json& label) {
  std::string text = strip(text_of(label));
  if (text.empty()) return "Sustain";
  std::string suffix;
  // The number is taken out before the word is looked up, so that "legato up RR2" and "legato up"
  // reach the same display word. Only the first match is removed.
  if (auto m = re<R"((?i)RR\s*(\d+))">().search(text)) {
    suffix = "_RR" + m->group_or(1);
    text = text.substr(0, m->start()) + text.substr(m->end());
  }
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  // White space is collapsed and the ends trimmed first, then runs of underscores, which slashes
  // may have produced: "Pad//Soft" becomes "Pad__Soft" and then "Pad_Soft".
  text = strip_chars(re<R"(\s+)">().sub(" ", text), " _");
  text = strip_chars(re<R"(_+)">().sub("_", text), " _");
  // A label that was nothing but a round-robin number, such as "RR2", has no text left here but
  // keeps its suffix.
  if (text.empty()) text = "Sustain";
  if (auto display = lookup(CANONICAL_ARTICULATION_DISPLAY, to_lower(text))) text = std::string(*display);
  return text + suffix;
}

std::string sf2_bank_name_text(std::string_view text) {
  std::string out = ascii_only(text);
  // Turning NULs into blanks before the strip lets a padded field be passed in: its trailing NULs
  // become trailing blanks and go.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return strip(out);
}

// The default `max_len` of 19 leaves at least one NUL at the end of the field. The fallback is not
// filtered, so a non-ASCII one throws in nul_padded().
std::string sf2_name_bytes(const Json& name, std::string_view fallback, std::int64_t max_len) {
  std::string text = sf2_bank_name_text(text_of(name));
  if (text.empty()) text = std::string(fallback);
  return nul_padded(first_chars(text, max_len));
}

Sf2UniqueBase sf2_unique_base(const Json& name, std::int64_t max_len, std::string_view keep_tail) {
  Sf2UniqueBase out;
  std::string& base = out.base;
  // The cut counts characters before non-ASCII ones are dropped, and the gap is not refilled: with
  // `max_len` 4, "éabcd" is cut to "éabc" and ends as "abc".
  base = strip(first_chars(sf2_clean_name(name), max_len));
  if (base.empty()) base = "Sample";
  base = first_chars(strip(ascii_only(base)), max_len);
  // Needed a second time: a name written wholly in non-ASCII characters passes the first test and
  // is empty only now.
  if (base.empty()) base = "Sample";
  out.tail = std::string(keep_tail);
  out.max_len = max_len;
  return out;
}

// Tries the base, then counters 1, 2, ... until a variant is free. With "Kick" asked for three
// times and no tail, the results are "Kick", "Kick1" and "Kick2"; the third search starts at the
// remembered "Kick1", finds it taken and moves on once.
std::string sf2_unique_name(const Sf2UniqueBase& prepared, UsedNames& used_names) {
  const std::string& base = prepared.base;
  const std::string& tail = prepared.tail;
  const std::int64_t max_len = prepared.max_len;
  std::optional<std::string> head;
  // `head` is the part in front of the tail, and having none at all sends the counter to the end.
  // A base equal to the tail without its leading "_" gets an empty head: "C4_v-100" with tail
  // "_C4_v-100" becomes "1_C4_v-100".
  if (!tail.empty() && base.size() >= tail.size() && base.compare(base.size() - tail.size(), tail.size(), tail) == 0)
    head = base.substr(0, base.size() - tail.size());
  else if (!tail.empty() && tail[0] == '_' && base == tail.substr(1)) head = std::string();

  const auto tail_len = static_cast<std::int64_t>(char_length(tail));
  // Variant 0 is the base itself, variant n carries the counter n.
  auto variant = [&](std::int64_t counter) {
    if (counter == 0) return base;
    const std::string suffix = std::to_string(counter);
    const auto suffix_len = static_cast<std::int64_t>(suffix.size());
    // Room left for the head: for "Piano_C4_v-100" with tail "_C4_v-100" and a limit of 20 it is
    // 20 - 1 - 9 = 10, so "Piano" fits whole and variant 1 is "Piano1_C4_v-100". A negative room
    // means tail and counter alone are too long, and the base is shortened instead.
    const std::int64_t room = max_len - suffix_len - tail_len;
    if (head && room >= 0) return strip(first_chars(*head, room) + suffix + tail);
    return strip(first_chars(base, max_len - suffix_len) + suffix);
  };
  // The limit is part of the key because it changes where variants are cut. The NULs keep the
  // parts apart, so that "AB" with tail "C" and "A" with tail "BC" do not share a counter.
  std::string key = base;
  key.push_back('\0');
  key += tail;
  key.push_back('\0');
  key += std::to_string(max_len);
  // Only a search that went past the base is remembered: most names are
  // free as they stand, and an entry for each of a whole bank's came to
  // megabytes. A name never searched for starts at its base, as one whose
  // search stopped there would.
  const auto searched = used_names.searched.find(key);
  std::int64_t counter = searched == used_names.searched.end() ? 0 : searched->second;
  std::string candidate = variant(counter);
  if (used_names.count(candidate)) {
    while (used_names.count(candidate)) candidate = variant(++counter);
    if (searched == used_names.searched.end()) used_names.searched.emplace(std::move(key), counter);
    else searched->second = counter;
  }
  // The set takes the name without padding, while the caller gets the padded field. Look-ups in
  // the set must therefore use the bare name.
  used_names.insert(candidate);
  return nul_padded(candidate);
}

std::string sf2_unique_name(const Json& name, UsedNames& used_names, std::int64_t max_len, std::string_view keep_tail) {
  return sf2_unique_name(sf2_unique_base(name, max_len, keep_tail), used_names);
}

std::string clean_live_layer_name(const Json& raw) {
  std::string text = strip(text_of(raw));
  // An empty result is passed on as it is; sf2_region_layer_label() takes it as the sign to choose
  // a label by articulation.
  if (text.empty()) return {};
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  return strip_chars(re<R"(\s+)">().sub(" ", text), " _");
}

// ---------------------------------------------------------------------------

Sf2SampleNameStem sf2_region_sample_name_stem(const Json& region) {
  static const Json sixty = 60;
  static const Json top_velocity = 127;
  Sf2SampleNameStem stem;
  const Json* key = find_key(region, "pitch_keycenter");
  stem.root = sf2_note_name(key ? *key : sixty);
  stem.layer = strip_chars(re<R"(\s+)">().sub("_", sf2_region_layer_label(region)), " _");

  // The name carries the top of the velocity range, so `lovel` counts only when both spellings of
  // the high value are absent, and 127 when all three are.
  const Json* vel = find_key(region, "hivel");
  if (!vel) vel = find_key(region, "hiVel");
  if (!vel) vel = find_key(region, "lovel");
  stem.velocity = "v-" + std::to_string(sf2_midi(vel ? *vel : top_velocity, 127));

  const std::string tag = sf2_region_rr_tag(region);
  // Takes the leading "_" off, "_RR2" to "RR2", as the parts are joined with "_" later. The test
  // for an empty tag comes first because substr() would throw on the npos that the search then
  // returns.
  stem.rr = strip_chars(tag, "_").empty() ? std::string() : tag.substr(tag.find_first_not_of('_'));
  stem.source = canonical_export_source_stem(region);
  return stem;
}

// Layer "Sustain", root "C4", velocity "v-100" and side "L" make an 18-character tail, leaving 20
// - 18 - 1 = 1 character of source: "P_Sustain_C4_v-100_L". With "RR2" added the tail would be 22,
// so the layer is dropped, the tail is 14 and five source characters fit: "Piano_C4_v-100_RR2_L".
Sf2UniqueBase sf2_sample_name_base(const Sf2SampleNameStem& stem, const std::optional<std::string>& side) {
  const std::string side_text = side.value_or("");
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
      if (p.empty()) continue;
      if (!out.empty()) out += "_";
      out += p;
    }
    return out;
  };
  std::string tail = join({stem.layer, stem.root, stem.velocity, stem.rr, side_text});
  if (char_length(tail) > 20) tail = join({stem.root, stem.velocity, stem.rr, side_text});
  const std::int64_t room = std::max<std::int64_t>(0, 20 - static_cast<std::int64_t>(char_length(tail)) - 1);
  const std::string prefix = strip_chars(first_chars(stem.source, room), "_");
  const std::string name = prefix.empty() ? tail : strip_chars(prefix + "_" + tail, "_");
  // The layer is left out of the kept tail even when the name has it, so a counter goes behind the
  // layer and a clash shortens source and layer, never note, velocity, round robin or side.
  std::string kept_tail = "_";
  kept_tail += join({stem.root, stem.velocity, stem.rr, side_text});
  return sf2_unique_base(name, 20, kept_tail);
}

std::string sf2_region_sample_name(const Json& /*project_name*/, const Json& region, UsedNames& used_names,
                                   const std::optional<std::string>& side) {
  return sf2_unique_name(sf2_sample_name_base(sf2_region_sample_name_stem(region), side), used_names);
}

Sf2RegionNameBases sf2_region_name_bases(const Json& region, std::int64_t channels) {
  return sf2_region_name_bases(sf2_region_sample_name_stem(region), channels);
}

Sf2RegionNameBases sf2_region_name_bases(const Sf2SampleNameStem& stem, std::int64_t channels) {
  Sf2RegionNameBases out;
  // Left comes before right, and later steps pair names by position. Any other channel count is
  // treated as mono.
  if (channels == 2) {
    out.push_back({"L", sf2_sample_name_base(stem, "L")});
    out.push_back({"R", sf2_sample_name_base(stem, "R")});
  } else {
    out.push_back({std::nullopt, sf2_sample_name_base(stem, std::nullopt)});
  }
  return out;
}

std::vector<Sf2ExpectedName> sf2_expected_region_names(const Sf2RegionNameBases& bases, UsedNames& used_names) {
  std::vector<Sf2ExpectedName> out;
  out.reserve(bases.size());
  // Each call takes new names from the set: asking twice with the same set gives counted variants
  // the second time.
  for (const auto& [side, base] : bases) out.push_back({side, sf2_unique_name(base, used_names)});
  return out;
}

std::vector<Sf2ExpectedName> sf2_expected_region_names(const Json& /*project_name*/, const Json& region,
                                                       UsedNames& used_names, std::int64_t channels) {
  return sf2_expected_region_names(sf2_region_name_bases(region, channels), used_names);
}

void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument,
                                const Json& /*project_name*/, const Json& region,
                                const std::vector<Sf2ExpectedName>& written, std::int64_t channels) {
  sf2_note_solo_sample_names(solo_names, solo_used_by_instrument, region, sf2_region_name_bases(region, channels),
                             written);
}

void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument, const Json& region,
                                const Sf2RegionNameBases& bases, const std::vector<Sf2ExpectedName>& written) {
  sf2_note_solo_sample_names(solo_names, solo_used_by_instrument, sf2_region_preset_index(region), bases, written);
}

void sf2_note_solo_sample_names(std::map<std::string, std::string>& solo_names,
                                std::map<std::int64_t, UsedNames>& solo_used_by_instrument, std::int64_t preset_index,
                                const Sf2RegionNameBases& bases, const std::vector<Sf2ExpectedName>& written) {
  UsedNames& used = solo_used_by_instrument[preset_index];
  // Has to run for every region, even where no name will differ, because it fills the instrument's
  // set that later regions are checked against.
  const auto solo = sf2_expected_region_names(bases, used);
  // The text of a field: the bytes before the first NUL, non-ASCII dropped.
  auto field_text = [](const std::string& field) {
    std::string out;
    for (char c : field) {
      if (c == '\0') break;
      if (static_cast<unsigned char>(c) < 128) out.push_back(c);
    }
    return out;
  };
  // Names are paired by position, so `written` must come from the same bases. If two instruments
  // both have "Piano_C4_v-100", the second is written as "Piano1_C4_v-100" but is free in its own
  // set, and the map gets "Piano1_C4_v-100" -> "Piano_C4_v-100".
  for (std::size_t i = 0; i < std::min(written.size(), solo.size()); ++i) {
    if (written[i].field != solo[i].field) solo_names[field_text(written[i].field)] = field_text(solo[i].field);
  }
}

}  // namespace qm::model
