/*
 * Reads region records, JSON objects whose fields may come in several spellings, and derives what
 * a SoundFont export needs from them: key and velocity ranges, audio span, loop state, grouping
 * and labels. sf2_normalize_region settles the main fields under one spelling, and the export loop
 * functions shift loop points to the exported span before judging them. A region's preset index is
 * the common thread: it comes from the source preset if the record names one in full, else from
 * the export instrument, and both group keys and preset labels are built on it. Nothing here
 * changes the record passed in.
 */
#include "model/sf2_region.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <unicode/uchar.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/sample_names.hpp"
#include "model/sample_names_regex.hpp"
#include "model/sf2_units.hpp"

namespace qm::model {

using detail::re;

namespace {

// "Value of A, else B, else D": a key that is present decides, even with null.
Json value_of(const Json& region, std::string_view a, std::string_view b, const Json& fallback) {
  if (const Json* v = find_key(region, a)) return *v;
  if (const Json* v = find_key(region, b)) return *v;
  return fallback;
}

// Compares exactly, so the caller lowers the case first. The empty mode counts as off: a region
// without `loop_mode` does not loop even if it has loop points.
bool is_loop_off_mode(const std::string& mode) {
  for (std::string_view m : {"", "none", "off", "loop_off", "no_loop", "one_shot"})
    if (mode == m) return true;
  return false;
}

// A copy whose "loop_start"/"loop_end" are rebased to the span when both are set.
Json rebased_copy(const Json& region, std::int64_t start) {
  Json copy = region;
  const Json* ls = find_key(region, "loop_start");
  const Json* le = find_key(region, "loop_end");
  // With only one point set there is no loop to shift, and the copy stays as it was. For a span
  // starting at 1000, a loop of 1500 to 3000 becomes 500 to 2000.
  if (ls && le && !ls->is_null() && !le->is_null()) {
    copy["loop_start"] = sf2_int(*ls, 0) - start;
    copy["loop_end"] = sf2_int(*le, 0) - start;
  }
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------

Json sf2_normalize_region(const Json& region) {
  // The fields it reads and the ones it sets, found in one pass over the
  // record: a whole bank's records are normalised several times over, and
  // each key looked up alone went through the whole record again.
  enum Slot {
    // Each ALT must directly follow its main slot, because `pick` reaches it as a + 1, and the
    // order must match `keys` below.
    ROOT,
    ROOT_ALT,
    LOKEY,
    LOKEY_ALT,
    HIKEY,
    HIKEY_ALT,
    LOVEL,
    LOVEL_ALT,
    HIVEL,
    HIVEL_ALT,
    LOOP_START,
    LOOP_START_ALT,
    LOOP_END,
    LOOP_END_ALT,
    SLOTS
  };
  static constexpr std::array<std::string_view, SLOTS> keys = {"pitch_keycenter", "rootKey", "lokey",      "loKey",
                                                               "hikey",           "hiKey",   "lovel",      "loVel",
                                                               "hivel",           "hiVel",   "loop_start", "loopStart",
                                                               "loop_end",        "loopEnd"};
  // Stays all null for a record that is not an object, which then gets every default.
  std::array<const Json*, SLOTS> found{};
  if (region.is_object()) {
    for (auto it = region.begin(); it != region.end(); ++it) {
      const std::string& key = it.key();
      // Every key it reads starts with one of these.
      if (key.empty() || (key[0] != 'p' && key[0] != 'r' && key[0] != 'l' && key[0] != 'h')) continue;
      for (std::size_t k = 0; k < SLOTS; ++k) {
        if (key == keys[k]) {
          // Keeps the address inside `region`, not a copy. The second pass recognises the member
          // by this same address.
          found[k] = &it.value();
          break;
        }
      }
    }
  }
  // "Value of A, else B, else D": a key that is present decides, even with null.
  const auto pick = [&](Slot a, const Json& fallback) -> const Json& {
    return found[a] != nullptr ? *found[a] : found[a + 1] != nullptr ? *found[a + 1] : fallback;
  };
  static const Json null_value = nullptr;
  // Each default builds on the value before it: a record with only a root of 64 covers the single
  // key 64 at velocities 0 to 127.
  const std::int64_t root = sf2_midi(pick(ROOT, Json(60)), 60);
  std::int64_t lokey = sf2_midi(pick(LOKEY, Json(root)), root);
  std::int64_t hikey = sf2_midi(pick(HIKEY, Json(lokey)), lokey);
  // A reversed range is turned round, not rejected: 60 to 48 becomes 48 to 60.
  if (hikey < lokey) std::swap(lokey, hikey);
  std::int64_t lovel = sf2_midi(pick(LOVEL, Json(0)), 0);
  std::int64_t hivel = sf2_midi(pick(HIVEL, Json(127)), 127);
  if (hivel < lovel) std::swap(lovel, hivel);
  const Json set[] = {Json(root),
                      Json(lokey),
                      Json(hikey),
                      Json(lovel),
                      Json(hivel),
                      pick(LOOP_START, null_value),
                      pick(LOOP_END, null_value)};
  // Runs parallel to `set`: entry k here names the field that value k belongs to.
  static constexpr Slot set_slots[] = {ROOT, LOKEY, HIKEY, LOVEL, HIVEL, LOOP_START, LOOP_END};
  // The record's members in their order, each set one in its place, the set
  // ones it lacks after them in this order.
  Json out = Json::object();
  // Appending to the vector beneath the ordered object skips its key lookup, so the code below
  // must itself add no key twice. It can't: the record's keys are distinct, and the additions are
  // only those it lacks.
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  // Room for what it holds, no more: a zone record keeps it as it is.
  std::size_t missing = 0;
  for (const Slot slot : set_slots) missing += found[slot] == nullptr ? 1 : 0;
  members.reserve((region.is_object() ? region.size() : 0) + missing);
  std::array<bool, std::size(set)> placed{};
  if (region.is_object()) {
    for (auto it = region.begin(); it != region.end(); ++it) {
      // Matches by address rather than by key text. Only the main spellings are replaced; an
      // alternative one is copied unchanged, so {"rootKey": 64} keeps that member and gains
      // `pitch_keycenter` 64 behind it.
      std::size_t k = 0;
      while (k < std::size(set) && &it.value() != found[set_slots[k]]) ++k;
      if (k < std::size(set)) {
        members.emplace_back(it.key(), set[k]);
        placed[k] = true;
      } else {
        members.emplace_back(it.key(), it.value());
      }
    }
  }
  for (std::size_t k = 0; k < std::size(set); ++k)
    if (!placed[k]) members.emplace_back(std::string(keys[set_slots[k]]), set[k]);
  return out;
}

// Returns a half-open span, end excluded. The end fields count only when `cutAfterLoopApplied` is
// true; otherwise the span runs to the last frame whatever they say.
std::pair<std::int64_t, std::int64_t> sf2_region_audio_bounds(const Json& region, std::int64_t frame_count) {
  std::int64_t start = 0;
  if (const Json* v = first_non_null(region, {"sampleStart", "sample_start", "trimStart", "start"}))
    start = sf2_int(*v, 0);
  std::int64_t end = frame_count;
  if (sf2_bool(entry(region, "cutAfterLoopApplied")) == std::optional<bool>(true)) {
    if (const Json* v = first_non_null(region, {"sampleEnd", "sample_end", "trimEnd", "end"})) end = sf2_int(*v, 0);
  }
  // The start is bounded first because the end depends on it, and the span has at least one frame.
  // For 1000 frames a start of 1200 gives {999, 1000}; for 0 frames the result is {0, 1}.
  start = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(0, frame_count - 1));
  end = std::max(start + 1, std::min(frame_count, end));
  return {start, end};
}

// The mode can rule a loop out but not prove one: flags and loop points are still checked after
// it.
bool sf2_loop_active(const Json& region, std::optional<std::int64_t> frame_count) {
  const Json& mode_value = entry(region, "loop_mode");
  const std::string mode = truthy(mode_value) ? to_lower(text_of(mode_value)) : std::string();
  if (is_loop_off_mode(mode)) return false;
  for (std::string_view key : {"loopEnabled", "hasLoop", "loop", "loop_enabled", "has_loop"}) {
    const auto flag = sf2_bool(entry(region, key));
    // The first flag with a readable value decides and the rest are not looked at. False ends the
    // matter, while true only leads on to the loop points.
    if (!flag) continue;
    if (!*flag) return false;
    break;
  }
  const Json ls = value_of(region, "loop_start", "loopStart", nullptr);
  const Json le = value_of(region, "loop_end", "loopEnd", nullptr);
  if (ls.is_null() || le.is_null()) return false;
  const std::int64_t s = sf2_int(ls, 0), e = sf2_int(le, 0);
  if (e <= s || e <= 0) return false;
  // A loop around the whole audio counts as no loop. The test needs the frame count and is left
  // out when none is given.
  if (frame_count && s <= 0 && e >= *frame_count) return false;
  return true;
}

// Lists the frames to repeat after the end so that at least 8 follow the loop end. For a loop of
// 100 to 400 in 403 frames the tail is 3, so 5 are needed, and they go on where the tail stops:
// 103 to 107. Without a loop, or with enough tail, there is no list.
std::optional<std::vector<std::int64_t>> sf2_loop_guard_indexes(bool has_loop, std::int64_t loop_start,
                                                                std::int64_t loop_end, std::int64_t frame_count) {
  if (!has_loop) return std::nullopt;
  const std::int64_t tail = frame_count - loop_end;
  const std::int64_t need = 8 - tail;
  const std::int64_t loop_len = loop_end - loop_start;
  if (need <= 0 || loop_len <= 0) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(need));
  for (std::int64_t i = 0; i < need; ++i) {
    // The remainder wraps loops shorter than the need: 10 to 14 with no tail gives 10, 11, 12, 13
    // and again from 10. A loop end beyond the audio makes the tail negative, and so may be the
    // remainder in C++, which the next line lifts back into the loop.
    std::int64_t m = (tail + i) % loop_len;
    if (m < 0) m += loop_len;
    out.push_back(loop_start + m);
  }
  return out;
}

// Judges the loop against the exported span, not the source: a loop that fills exactly start to
// end is off even when the file has more audio around it.
bool sf2_export_loop_active(const Json& region, std::int64_t start, std::int64_t end) {
  return sf2_loop_active(rebased_copy(region, start), end - start);
}

std::int64_t sf2_export_guard_count(const Json& region, std::int64_t start, std::int64_t end) {
  const std::int64_t frame_count = end - start;
  const Json copy = rebased_copy(region, start);
  if (!sf2_loop_active(copy, frame_count)) return 0;
  // sf2_loop_active() also accepts `loopStart` and `loopEnd`, but only the underscore spellings
  // are shifted and read here. A record with an active loop in the other spelling alone throws, so
  // pass one that sf2_normalize_region() has filled.
  const Json* ls_value = find_key(copy, "loop_start");
  if (!ls_value) throw KeyError("'loop_start'");
  const Json* le_value = find_key(copy, "loop_end");
  if (!le_value) throw KeyError("'loop_end'");
  // The points are bounded so that the loop keeps at least one frame and ends within the span. For
  // a span of 1000 to 5000 and a loop of 2000 to 4997 they become 1000 and 3997 of 4000 frames: a
  // tail of 3 and 5 guard frames.
  const std::int64_t ls =
      std::clamp<std::int64_t>(sf2_int(*ls_value, 0), 0, std::max<std::int64_t>(0, frame_count - 2));
  const std::int64_t le = std::max(ls + 1, std::min(frame_count, sf2_int(*le_value, 0)));
  const auto guards = sf2_loop_guard_indexes(true, ls, le, frame_count);
  return guards ? static_cast<std::int64_t>(guards->size()) : 0;
}

bool sf2_source_is_hi_res(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = qm::model::open_sound_file(path, &info);
  // A file that can't be opened is reported as not high resolution, without an error.
  if (f == nullptr) return false;
  sf_close(f);
  return sf2_format_is_hi_res(info.format);
}

bool sf2_format_is_hi_res(int format) {
  // The mask leaves the sample encoding and takes off the container type, so a 24-bit WAV and a
  // 24-bit AIFF answer alike.
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return true;
    default: return false;
  }
}

bool sf2_region_drum_kit(const Json& region, bool fallback) {
  // A readable flag in the record wins, even when it is false and `fallback` is true.
  if (auto flag = sf2_bool(entry(region, "drum_kit"))) return *flag;
  return fallback;
}

// ---------------------------------------------------------------------------

std::int64_t sf2_region_rr(const Json& region) {
  // The first of these fields that is not null decides. Takes count from 1, so 0 or a negative
  // value becomes 1.
  if (const Json* v = first_non_null(region, {"roundRobinIndex", "roundRobin", "round_robin", "seq_position", "rr"}))
    return std::max<std::int64_t>(1, sf2_int(*v, 1));
  // Never from a name: "808 Tom" and "5th Saw Wave" are layers, not takes.
  return 1;
}

bool sf2_region_has_round_robin(const Json& region) {
  // A `seq_length` that is present but null still decides and gives false, even beside a usable
  // `rrCount`.
  const Json length = value_of(region, "seq_length", "seq_len", entry(region, "rrCount"));
  if (length.is_null()) return false;
  // A value that does not convert gives false: a sentinel no real count reaches.
  constexpr std::int64_t not_a_number = std::numeric_limits<std::int64_t>::min();
  const std::int64_t n = sf2_int(length, not_a_number);
  return n != not_a_number && n > 1;
}

std::int64_t sf2_region_layer_idx(const Json& region) {
  const Json* raw = find_key(region, "layerIndex");
  // Without a layer index the round-robin take stands in for it, counted from 0: take 3 becomes
  // layer 2.
  if (raw == nullptr || raw->is_null()) return std::max<std::int64_t>(0, sf2_region_rr(region) - 1);
  return std::max<std::int64_t>(0, sf2_int(*raw, 0));
}

std::string sf2_region_articulation(const Json& region) {
  const std::string trigger = to_lower(strip(text_of(entry(region, "trigger"))));
  const std::string layer = to_lower(strip(text_of(entry(region, "layerName"))));
  const std::string type = to_lower(strip(text_of(entry(region, "type"))));
  // Release is tested first, so a region triggered on release is "release" even if its layer is
  // named "legato up".
  if (trigger == "release" || layer == "note off" || type == "release" || type == "note_off") return "release";
  if (layer == "legato up" || type == "legato_up") return "legato_up";
  if (layer == "legato down" || type == "legato_down") return "legato_down";
  return "sustain";
}

std::string sf2_region_layer_label(const Json& region) {
  // The record's own layer name goes first; the articulation only supplies a label when cleaning
  // leaves that name empty.
  std::string label = clean_live_layer_name(entry(region, "layerName"));
  if (!label.empty()) return label;
  return std::string(lookup(LAYER_LABEL_BY_ARTICULATION, sf2_region_articulation(region)).value_or("Sustain"));
}

std::int64_t sf2_region_instrument_index(const Json& region) {
  const Json* v = find_key(region, "exportInstrumentIndex");
  if (v == nullptr || v->is_null()) return 0;
  return std::max<std::int64_t>(0, sf2_int(*v, 0));
}

// All three numbers must be JSON integers from 0 to 65535, or there is no source preset at all; a
// text "3" or a 3.0 does not count. The name may be missing and is then empty.
std::optional<Sf2SourcePreset> sf2_region_source_preset(const Json& region) {
  auto whole = [&](std::string_view key, std::int64_t hi) -> std::optional<std::int64_t> {
    const Json* v = find_key(region, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > hi) return std::nullopt;
    return n;
  };
  const auto index = whole("sf2PresetIndex", 0xFFFF), bank = whole("sf2PresetBank", 0xFFFF),
             program = whole("sf2PresetProgram", 0xFFFF);
  if (!index || !bank || !program) return std::nullopt;
  return Sf2SourcePreset{*index, *bank, *program, text_of(entry(region, "sf2PresetName"))};
}

// The base is added to source presets so that sf2_region_group_key() can tell them from export
// instruments by the index alone.
std::int64_t sf2_region_preset_index(const Json& region) {
  if (const auto source = sf2_region_source_preset(region)) return SF2_SOURCE_PRESET_BASE + source->index;
  return sf2_region_instrument_index(region);
}

namespace {

// Order of the stored layer values: numbers (bools included) by value, then
// texts, then everything else by its JSON text; equal numbers of different
// kinds are equal.
int layer_rank(const Json& v) {
  if (v.is_number() || v.is_boolean()) return 0;
  if (v.is_string()) return 1;
  return 2;
}
double layer_number(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }
int layer_compare(const Json& a, const Json& b) {
  const int ra = layer_rank(a), rb = layer_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) {
    // Two integers are compared as integers, since a double can't hold every 64-bit value apart.
    // Mixed kinds go through double, which makes 1, 1.0 and true equal.
    if (a.is_number_integer() && b.is_number_integer()) {
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = layer_number(a), y = layer_number(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Both sides have the same rank here, so either both are texts or both are compared by their
  // dumped JSON.
  const std::string x = ra == 1 ? a.get<std::string>() : a.dump();
  const std::string y = rb == 1 ? b.get<std::string>() : b.dump();
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

}  // namespace

// Must agree with operator< on every field, above all on the layer: both use layer_compare(), so
// layers 1 and 1.0 fall into one group in sorted and equality look-ups alike.
bool operator==(const Sf2GroupKey& a, const Sf2GroupKey& b) {
  return a.instrument == b.instrument && a.round_robin == b.round_robin && a.stack == b.stack &&
         a.preset_zone == b.preset_zone && layer_compare(a.layer, b.layer) == 0;
}

bool operator<(const Sf2GroupKey& a, const Sf2GroupKey& b) {
  if (a.instrument != b.instrument) return a.instrument < b.instrument;
  if (a.round_robin != b.round_robin) return a.round_robin < b.round_robin;
  if (const int c = layer_compare(a.layer, b.layer)) return c < 0;
  if (a.stack != b.stack) return a.stack < b.stack;
  return a.preset_zone < b.preset_zone;
}

Sf2GroupKey sf2_region_group_key(const Json& region) {
  Sf2GroupKey key;
  key.instrument = sf2_region_preset_index(region);
  key.round_robin = sf2_region_rr(region);
  const Json* layer = find_key(region, "layerIndex");
  // The layer is kept as stored, not converted, and a missing one is 0. This differs from
  // sf2_region_layer_idx(), which falls back to the round-robin number.
  key.layer = (layer && !layer->is_null()) ? *layer : Json(0);
  key.stack = std::max<std::int64_t>(0, sf2_int(entry(region, "sf2StackIndex"), 0));
  // The preset zone separates groups only for source presets, with -1 when it is missing. For the
  // others the field keeps its default and has no effect on the grouping.
  if (key.instrument >= SF2_SOURCE_PRESET_BASE)
    key.preset_zone = std::max<std::int64_t>(-1, sf2_int(entry(region, "sf2PresetZoneIndex"), -1));
  return key;
}

std::vector<std::string> sf2_preset_labels(const Json& regions, const Json& project_name) {
  // Holds pointers into `regions`, so nothing is copied; a value that is not an array counts as
  // having no regions.
  std::vector<const Json*> records;
  if (regions.is_array())
    for (const Json& region : regions) records.push_back(&region);
  return sf2_preset_labels(records, project_name);
}

std::vector<std::string> sf2_preset_labels(const std::vector<const Json*>& regions, const Json& project_name) {
  std::map<std::int64_t, const Json*> firsts;  // ascending index order
  // emplace() does nothing for an index already there, so the first region of each preset supplies
  // its name.
  for (const Json* region : regions) firsts.emplace(sf2_region_preset_index(*region), region);
  // Without regions there is still one label, from the project name or "SoundFont".
  if (firsts.empty()) return {first_chars(text_of(project_name, "SoundFont"), 19)};
  std::vector<std::string> labels;
  std::size_t position = 0;
  for (const auto& [index, first] : firsts) {
    if (const auto preset = sf2_region_source_preset(*first)) {
      // A source preset's name as the bank held it: all twenty characters
      // of its field.
      std::string label = strip(first_chars(sf2_bank_name_text(preset->name), 20));
      labels.push_back(label.empty() ? "Preset " + std::to_string(preset->program) : label);
      ++position;
      continue;
    }
    const Json& recorded = entry(*first, "exportInstrumentName");
    // A lone preset takes the project name even if the record has an instrument name of its own.
    const Json& source = (firsts.size() == 1 || !truthy(recorded)) ? project_name : recorded;
    std::string label = sf2_bank_name_text(text_of(source));
    // The number is the preset's place among all labels, source presets included, counted from 1.
    // A nameless third one in project "Strings" becomes "Strings 3", or "Preset 3" if the project
    // has no usable name.
    if (label.empty()) {
      const std::string project = sf2_bank_name_text(text_of(project_name));
      label = project.empty() ? "Preset " + std::to_string(position + 1) : project + " " + std::to_string(position + 1);
    }
    // The strip comes after the cut, which may fall just behind a blank.
    labels.push_back(strip(first_chars(label, 19)));
    ++position;
  }
  return labels;
}

// Empty unless the region belongs to a rotation of more than one, so a take number alone makes no
// tag. Take 3 of 4 gives "_RR3".
std::string sf2_region_rr_tag(const Json& region) {
  if (!sf2_region_has_round_robin(region)) return {};
  return "_RR" + std::to_string(sf2_region_rr(region));
}

}  // namespace qm::model
