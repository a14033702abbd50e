/*
 * Turns a voice and its waveform into region records, one for each combination of a key run and a
 * velocity run. voice_regions adds the element's level, pan and tuning to those of the voice's
 * first key bank and gathers the limits of element and part. limit_runs cuts the key bank's ranges
 * by those limits, and zone_region builds and normalises the record for each resulting rectangle.
 * build_waveform_regions takes the same path with neither element nor part. No state is kept
 * between calls.
 */
#include "formats/x7l/x7l_regions.hpp"

#include <algorithm>

#include "common/numeric.hpp"
#include "formats/x7l/x7l_values.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::x7l {

namespace {

std::int64_t int_of(const qm::Json& record, const char* key) { return qm::strict_int(record.at(key)); }

double real_of(const qm::Json& record, const char* key) { return qm::strict_real(record.at(key)); }

Run limit_of(const qm::Json& record, const char* low, const char* high) {
  return {int_of(record, low), int_of(record, high)};
}

// The text without its extension: from the last dot of the last path
// component, leading dots of the component not counting.
std::string without_extension(const std::string& name) {
  // The folder stays in the result: "kits/kick.01.wav" becomes "kits/kick.01". In "a.b/kick" the
  // last dot lies before the component's first other character, so the name is returned whole, as
  // is ".hidden".
  const auto slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const auto lead = name.find_first_not_of('.', start);
  const auto dot = name.rfind('.');
  if (lead == std::string::npos || dot == std::string::npos || dot < lead) return name;
  return name.substr(0, dot);
}

// The voice's file name is used when it is a non-empty string, otherwise the waveform's name. The
// result supplies both the region's name and its original reference.
std::string reference_of(const qm::Json& voice, const qm::Json& waveform) {
  const qm::Json* file = qm::find_key(voice, "file_name");
  if (file != nullptr && file->is_string() && !file->get_ref<const std::string&>().empty())
    return file->get<std::string>();
  return waveform.at("name").get<std::string>();
}

void copy_if_present(qm::Json& out, const char* key, const qm::Json& from, const char* from_key) {
  if (const qm::Json* v = qm::find_key(from, from_key)) out[key] = *v;
}

}  // namespace

std::vector<Run> limit_runs(std::int64_t low, std::int64_t high, const std::vector<Run>& limits) {
  const bool plain = std::all_of(limits.begin(), limits.end(), [](const Run& l) { return l.first <= l.second; });
  // Ordinary ranges can only intersect in a single run, so comparing the ends is enough: 0..127
  // under 36..96 and 60..127 gives 60..96. An empty limit list also comes here and returns
  // low..high, or nothing if that is inverted.
  if (plain) {
    std::int64_t start = low, end = high;
    for (const auto& [lo, hi] : limits) {
      start = std::max(start, lo);
      end = std::min(end, hi);
    }
    if (start <= end) return {{start, end}};
    return {};
  }
  // An inverted limit can split the range, so each value is tested and neighbours are joined. Over
  // 0..127, the limit 100..20 gives the runs 0..20 and 100..127.
  std::vector<Run> runs;
  for (std::int64_t n = low; n <= high; ++n) {
    const bool admitted = std::all_of(limits.begin(), limits.end(), [n](const Run& l) {
      return l.first <= l.second ? (l.first <= n && n <= l.second) : (n <= l.second || n >= l.first);
    });
    if (!admitted) continue;
    if (!runs.empty() && runs.back().second == n - 1) {
      runs.back().second = n;
    } else {
      runs.emplace_back(n, n);
    }
  }
  return runs;
}

qm::Json voice_regions(const qm::Json& voice, const qm::Json& waveform, const VoiceRegionOptions& options) {
  // The first key bank speaks for the voice in ranges, level, pan, tuning, loop and root key; of
  // the others zone_region takes only the sample numbers.
  const qm::Json& head = voice.at("keybanks").at(0);
  std::vector<Run> notes, velocities;
  double volume = level_to_db(head.at("level"));
  double pan = pan_to_scale(head.at("pan"));
  std::int64_t coarse = int_of(head, "coarse_tune_semitones");
  double fine = real_of(head, "fine_tune_cents");
  const qm::Json& element = options.element;
  if (!element.is_null()) {
    notes.push_back(limit_of(element, "note_low", "note_high"));
    velocities.push_back(limit_of(element, "velocity_low", "velocity_high"));
    // Levels are converted to decibels before they are combined, because gains that multiply add
    // up in decibels.
    volume = qm::round_to(volume + level_to_db(element.at("level")), 3);
    pan = qm::round_to(pan + pan_to_scale(element.at("pan")), 3);
    coarse += int_of(element, "coarse_tune_semitones");
    fine = qm::round_to(fine + real_of(element, "fine_tune_cents"), 4);
  }
  // Clamped with or without an element: a raw key-bank pan of 0 would lie
  // outside the region model's scale.
  pan = std::clamp(pan, -100.0, 100.0);
  // The part narrows the keys and velocities only; its record adds nothing to level, pan or
  // tuning.
  if (!options.part.is_null()) {
    notes.push_back(limit_of(options.part, "note_low", "note_high"));
    velocities.push_back(limit_of(options.part, "velocity_low", "velocity_high"));
  }
  const auto key_runs = limit_runs(int_of(head, "key_low"), int_of(head, "key_high"), notes);
  const auto vel_runs = limit_runs(int_of(head, "velocity_low"), int_of(head, "velocity_high"), velocities);
  qm::Json regions = qm::Json::array();
  // Two key runs and one velocity run give two regions. If either list is empty, no region results
  // and the voice is silent for this element.
  for (const auto& [lokey, hikey] : key_runs) {
    for (const auto& [lovel, hivel] : vel_runs) {
      regions.push_back(zone_region(voice, waveform, element, options.part, lokey, hikey, lovel, hivel, volume, pan,
                                    coarse, fine, options.layer_index, options.layer_name));
    }
  }
  return regions;
}

qm::Json zone_region(const qm::Json& voice, const qm::Json& waveform, const qm::Json& element, const qm::Json& part,
                     std::int64_t lokey, std::int64_t hikey, std::int64_t lovel, std::int64_t hivel, double volume,
                     double pan, std::int64_t coarse, double fine, std::int64_t layer_index,
                     std::string_view layer_name) {
  const qm::Json& head = voice.at("keybanks").at(0);
  // Only LOOP_NORMAL counts as looping; any other mode is written as "loop_off" without loop
  // points.
  const bool loops = int_of(head, "loop_mode") == LOOP_NORMAL;
  const std::string reference = reference_of(voice, waveform);
  const qm::Json* path = qm::find_key(voice, "path");
  qm::Json r = qm::Json::object();
  r["name"] = without_extension(reference);
  if (path != nullptr) r["absolute_path"] = *path;
  r["low_key"] = lokey;
  r["high_key"] = hikey;
  r["root_key"] = head.at("root_key");
  r["low_vel"] = lovel;
  r["high_vel"] = hivel;
  r["volume"] = volume;
  r["pan"] = pan;
  r["coarse_tune"] = coarse;
  r["fine_tune"] = fine;
  r["loop_mode"] = loops ? "loop_forward" : "loop_off";
  if (loops) {
    r["loop_start"] = head.at("loop_start");
    r["loop_end"] = head.at("loop_end");
  }
  r["offset"] = head.at("play_start");
  // A zone into a shared sample plays from its start and, played once, up to
  // its last frame (the loop end of a one-shot): given as the trim that every
  // writer and the player read, so the zone keeps its span past this reader.
  const std::int64_t play_start = int_of(head, "play_start");
  if (play_start > 0) r["sampleStart"] = play_start;
  const qm::Json* count = qm::find_key(head, "sample_count");
  if (!loops && count != nullptr && count->is_number_integer()) {
    // `loop_end` is the last frame played, while `sampleEnd` is one past it. A loop end of 999
    // gives 1000, which is written as a trim for a sample of 1500 frames but left out for one of
    // 1000, where nothing is cut off.
    const std::int64_t end = int_of(head, "loop_end") + 1;
    if (end > play_start && end < count->get<std::int64_t>()) r["sampleEnd"] = end;
  }
  r["layerIndex"] = layer_index;
  if (!layer_name.empty()) r["layerName"] = std::string(layer_name);
  const qm::Json* xa = element.is_null() ? nullptr : qm::find_key(element, "xa_mode");
  // Without an element, or without its `xa_mode`, the region counts as an ordinary key-on one.
  r["release_trigger"] = xa != nullptr && *xa == qm::Json(XA_KEY_OFF);
  r["channels"] = voice.at("channels");
  r["sample_rate"] = head.at("sample_rate");
  r["x7l_waveform_id"] = waveform.at("program_id");
  r["x7l_waveform_name"] = waveform.at("name");
  r["x7l_keybank_indices"] = voice.at("keybank_indices");
  qm::Json numbers = qm::Json::array();
  for (const auto& kb : voice.at("keybanks")) numbers.push_back(kb.at("sample_number"));
  r["x7l_sample_numbers"] = std::move(numbers);
  r["x7l_loop_mode_name"] = head.at("loop_mode_name");
  if (!element.is_null()) {
    copy_if_present(r, "x7l_xa_mode", element, "xa_mode");
    copy_if_present(r, "x7l_xa_mode_name", element, "xa_mode_name");
  }
  if (!part.is_null()) r["x7l_part_index"] = part.at("part_index");
  if (!element.is_null()) copy_if_present(r, "x7l_element_index", element, "element_index");

  qm::model::NormalizeOptions options;
  options.original_reference = reference;
  // A voice without a path hands normalize_region an explicit null, and `absolute_path` is left
  // out of the record as well.
  options.resolved_path = path == nullptr ? qm::Json(nullptr) : *path;
  options.mapping_source = std::string(qm::model::MAPPING_NATIVE);
  options.probe = [](const std::string& p) { return qm::model::probe_audio(p); };
  return qm::model::normalize_region(std::move(r), options);
}

qm::Json build_waveform_regions(const qm::Json& waveform, const qm::Json& voices, std::int64_t layer_index,
                                std::string_view layer_name) {
  qm::Json out = qm::Json::array();
  // `element` and `part` stay null, so no limits apply and each voice gives one region over its
  // key bank's full range, or none if that range is inverted.
  VoiceRegionOptions options;
  options.layer_index = layer_index;
  options.layer_name = std::string(layer_name);
  for (const auto& voice : voices) {
    for (auto& region : voice_regions(voice, waveform, options)) out.push_back(std::move(region));
  }
  return out;
}

}  // namespace qm::formats::x7l
