#include "formats/ppf/ppf_writer.hpp"

#include <deque>
#include <map>
#include <set>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_icon.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_patch.hpp"
#include "formats/ppf/ppf_standalone_template.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "formats/ppf/ppf_waves.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "model/kit_drums.hpp"
#include "model/sf2_region.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

const qm::Json kNull = nullptr;

const qm::Json& field(const qm::Json& record, std::string_view key) {
  const qm::Json* v = qm::find_key(record, key);
  return v ? *v : kNull;
}

std::string text_of(const qm::Json& v) { return v.is_string() ? v.get<std::string>() : qm::value_text(v); }

// The instrument's groups, each an array of region records (an absent or
// unreadable group is an empty one). Region addresses inside this copy are
// the regions' identities for the rest of the export.
qm::Json groups_of(const qm::Json& instrument) {
  qm::Json out = qm::Json::array();
  const qm::Json& groups = field(instrument, "groups");
  if (!groups.is_array()) return out;
  for (const auto& g : groups) out.push_back(g.is_array() ? g : qm::Json::array());
  return out;
}

// The same, the groups taken out of an instrument the writer was handed.
qm::Json groups_taken_from(qm::Json& instrument) {
  qm::Json out = qm::Json::array();
  if (!instrument.is_object()) return out;
  const auto at = instrument.find("groups");
  if (at == instrument.end() || !at->is_array()) return out;
  for (auto& g : *at) out.push_back(g.is_array() ? std::move(g) : qm::Json::array());
  return out;
}

// Every region of the groups, where it lies, for the warnings that read a
// whole voice: a bank's voice was copied whole for each such warning.
std::vector<const qm::Json*> voice_regions(const qm::Json& groups) {
  std::vector<const qm::Json*> out;
  for (const qm::Json& group : groups)
    if (group.is_array())
      for (const qm::Json& region : group) out.push_back(&region);
  return out;
}

// The groups from `written` on have no voice element: their waves were
// counted, and from here on only their first region, which names the group,
// is read. Their other regions, most of a bank's, go now, before the waves
// are converted, which then take the room they leave on the helpers.
void let_go_of_unwritten_groups(qm::Json& groups, std::size_t written) {
  qm::Json unwritten = qm::Json::array();
  for (std::size_t g = written; g < groups.size(); ++g) {
    qm::Json& group = groups[g];
    if (!group.is_array() || group.size() < 2) continue;
    qm::Json first = qm::Json::array();
    first.push_back(std::move(group[0]));
    unwritten.push_back(std::exchange(group, std::move(first)));
  }
  unwritten = qm::Json();
}

std::string voice_name(const qm::Json& instrument, std::size_t index) {
  const qm::Json& name = field(instrument, "name");
  return qm::truthy(name) ? text_of(name) : "Voice " + std::to_string(index + 1);
}

std::int64_t voice_index_of(const qm::Json& instrument) {
  const qm::Json& v = field(instrument, "voice_index");
  return qm::truthy(v) ? qm::strict_int(v) : 0;
}

std::optional<fs::path> source_of(const qm::Json& instrument) {
  const qm::Json& v = field(instrument, "source_path");
  if (!qm::truthy(v)) return std::nullopt;
  return fs::path(text_of(v));
}

const qm::Regex& uuid_text() {
  static const qm::Regex re(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})",
                            qm::Regex::Bytes);
  return re;
}

std::string group_label(const qm::Json& group, std::size_t index) {
  const qm::Json& layer = group.empty() ? kNull : _first(group.front(), {"layerName"}, kNull);
  return qm::truthy(layer) ? text_of(layer) : "group " + std::to_string(index + 1);
}

// One instrument's template: the given XML, the cache entry, the voice of
// its source pack, else the built-in skeleton under the voice's name.
std::string template_for(const qm::Json& instrument, const std::string& name, const std::optional<fs::path>& source,
                         std::optional<SourcePack>& source_pack, std::vector<std::string>& warnings) {
  std::optional<std::string> xml;
  if (const qm::Json& uvf = field(instrument, "uvf"); !uvf.is_null()) xml = text_of(uvf);
  if (!xml) {
    const qm::Json& key = field(instrument, "uvf_key");
    if (qm::truthy(key)) xml = uvf_cache::load(text_of(key));
  }
  if (!xml && source) {
    if (!source_pack) source_pack = read_source_pack(*source);
    xml = _uvf_from_source(*source_pack, *source, voice_index_of(instrument), warnings);
  }
  if (xml && !xml->empty()) return *xml;
  warnings.push_back(name + ": used the built-in UNIVERSAL Genos voice skeleton");
  return strip_donor_identity(universal_voice_template(), name);
}

// A melodic voice plays every keybank of its elements at once and has no
// exclusive class: later round-robin takes that earlier ones cover are left
// out of each element, and regions' choke groups are counted as dropped.
void say_what_a_voice_cannot_hold(qm::Json& groups, const std::string& name, std::vector<std::string>& warnings) {
  std::int64_t choked = 0;
  // Summed over the voice's elements: each kind of loss is said once.
  qm::model::NoteOnReport left_out;
  // An element tracks a semitone a key, or none (its fixed pitch): one key's
  // region keeps its pitch in its root and tune, a wider one at no tracking
  // plays fixed, any other is named.
  std::int64_t tracking_lost = 0;
  for (qm::Json& group : groups) {
    for (qm::Json& region : group) {
      if (!region.is_object() || qm::model::fold_key_tracking(region) ||
          !qm::model::tracks_other_than_semitones(region))
        continue;
      if (qm::model::key_tracking_cents(region) == 0.0) region["fixed_pitch"] = true;
      else ++tracking_lost;
    }
  }
  for (qm::Json& group : groups) {
    std::vector<const qm::Json*> regions;
    for (const qm::Json& region : group) regions.push_back(&region);
    std::vector<qm::model::RegionClass> rows = qm::model::classify_regions(regions);
    for (qm::model::RegionClass& row : rows) row.articulation = qm::model::ARTICULATION_SUSTAIN;
    auto [positions, plan] = qm::model::plan_note_on(rows, "a PPF voice");
    for (std::size_t p : positions) {
      const qm::Json& choke = _first(*regions[p], {"chokeGroup", "choke_group"}, kNull);
      if (choke.is_number() && choke.get<double>() >= 1.0) ++choked;
    }
    if (positions.size() == group.size()) continue;
    qm::Json kept = qm::Json::array();
    for (std::size_t p : positions) kept.push_back(std::move(group[p]));
    group = std::move(kept);
    left_out.release_regions_skipped += plan.release_regions_skipped;
    left_out.legato_regions_skipped += plan.legato_regions_skipped;
    left_out.round_robin_takes_skipped += plan.round_robin_takes_skipped;
    left_out.round_robin_takes_partly_overlapping += plan.round_robin_takes_partly_overlapping;
  }
  for (const std::string& note : qm::model::note_on_warnings(left_out, "a PPF voice"))
    warnings.push_back(name + ": " + note);
  if (choked != 0)
    warnings.push_back(name + ": " + std::to_string(choked) +
                       " region(s) with a choke group were written without it: a PPF melodic voice has none; "
                       "export the instrument as a drum kit to keep them");
  if (auto w = qm::model::key_tracking_loss_warning("a PPF voice", tracking_lost))
    warnings.push_back(name + ": " + std::move(*w));
  const std::vector<const qm::Json*> voice = voice_regions(groups);
  if (auto w = qm::model::merged_presets_warning("a PPF voice", voice)) warnings.push_back(name + ": " + std::move(*w));
  // The voice's elements keep the template's envelope.
  if (auto w = qm::model::amp_envelope_loss_warning("a PPF voice", voice))
    warnings.push_back(name + ": " + std::move(*w));
  for (std::string& w : qm::model::voice_loss_warnings("a PPF voice", voice, {true, false, false, false}))
    warnings.push_back(name + ": " + std::move(w));
  if (auto w = qm::model::midi_range_warning("a PPF voice", qm::model::outside_midi_range(voice)))
    warnings.push_back(name + ": " + std::move(*w));
}

}  // namespace

std::string checked_pack_guid(const std::optional<std::string>& given, std::string_view pack_title) {
  if (!given || given->empty()) return pack_guid(std::nullopt, pack_title);
  if (!uuid_text().fullmatch(*given))
    throw PpfExportError("pack GUID must be a 36-character UUID without braces, got " + qm::quoted(*given));
  return *given;
}

SourcePack read_source_pack(const fs::path& path) {
  SourcePack out;
  try {
    out.pack = parse_ppf(read_pack_file(path));
  } catch (const std::exception& e) {
    out.error = qm::error_type_name(e) + ": " + e.what();
  }
  return out;
}

std::optional<std::string> _uvf_from_source(const SourcePack& source, const fs::path& path, std::int64_t voice_index,
                                            std::vector<std::string>& warnings) {
  std::string error = source.error;
  if (source.pack) {
    const auto& voices = source.pack->voices;
    if (voice_index >= 0 && voice_index < static_cast<std::int64_t>(voices.size())) {
      const auto& fbin = voices[static_cast<std::size_t>(voice_index)].fbin;
      if (!fbin) return std::nullopt;
      return std::string(*fbin);
    }
    error = "IndexError: voice index " + std::to_string(voice_index) + " out of range \u2014 pack holds " +
            std::to_string(voices.size()) + " voice(s)";
  }
  warnings.push_back("could not re-read " + path.filename().string() + ": " + error);
  return std::nullopt;
}

std::optional<std::string> _voice_icon_from_source(const SourcePack& source, std::int64_t voice_index) {
  if (!source.pack) return std::nullopt;
  const auto& voices = source.pack->voices;
  if (voice_index < 0 || voice_index >= static_cast<std::int64_t>(voices.size())) return std::nullopt;
  return voices[static_cast<std::size_t>(voice_index)].icon;
}

namespace {

qm::Json write_instruments(const qm::Json& instruments, qm::Json* handed, const fs::path& out_path,
                           const PpfWriteOptions& options) {
  if (!instruments.is_array() || instruments.empty()) throw PpfExportError("no instruments to export");
  const std::string guid = checked_pack_guid(options.pack_guid, options.pack_title);
  std::vector<std::string> warnings;
  // Each wave is set aside on the pack's disk as it is made, not held to
  // the end, and let go there once it is in the pack.
  std::unique_ptr<WaveStage> stage = WaveStage::open(out_path.parent_path());
  if (stage) stage->let_go_as_copied();
  WaveCache cache(stage.get());
  std::int64_t region_count = 0;

  // Every instrument's groups and mappings first: the transposition of each
  // wave comes from all the regions, of every instrument, that play it.
  // Only the first region of each wave keeps its mapping, for the wave's
  // conversion, and every region the number of its wave, by which it finds
  // the wave once converted: a bank's thousands of mappings are never held
  // at once, nor made twice.
  std::vector<qm::Json> all_groups;
  std::deque<qm::Json> first_mappings;                  // by wave number
  std::vector<std::vector<std::uint32_t>> wave_of;      // per instrument, in region order
  std::vector<std::vector<const qm::Json*>> new_waves;  // mappings per instrument, in region order
  std::optional<fs::path> first_source;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const qm::Json& instrument = instruments[i];
    if (!first_source) first_source = source_of(instrument);
    all_groups.push_back(handed != nullptr ? groups_taken_from((*handed)[i]) : groups_of(instrument));
    say_what_a_voice_cannot_hold(all_groups.back(), voice_name(instrument, i), warnings);
  }
  Transpositions transpositions;
  for (const auto& groups : all_groups) {
    std::vector<const qm::Json*>& firsts = new_waves.emplace_back();
    std::vector<std::uint32_t>& waves = wave_of.emplace_back();
    for (const auto& group : groups)
      for (const auto& region : group) {
        qm::Json mapping = region_mapping(region);
        std::size_t number = 0;
        const bool first = transpositions.add(_wave_key(mapping.at("path"), mapping), region, false, &number);
        waves.push_back(static_cast<std::uint32_t>(number));
        if (!first) continue;
        first_mappings.push_back(std::move(mapping));
        firsts.push_back(&first_mappings.back());
      }
  }

  PackContents pack;
  pack.guid = guid;
  pack.title = options.pack_title;
  for (std::size_t i = 0; i < all_groups.size(); ++i) {
    const qm::Json& instrument = instruments[i];
    qm::Json& groups = all_groups[i];
    const std::string name = voice_name(instrument, i);
    const std::optional<fs::path> source = source_of(instrument);
    std::optional<SourcePack> source_pack;
    const std::string tmpl = template_for(instrument, name, source, source_pack, warnings);

    // This voice's new waves are converted side by side, then looked up in
    // order, so the warnings come out as one region after another gives them.
    // A wave that an earlier region, of this voice or an earlier one, plays
    // is converted once: its later regions find it in the cache.
    // A voice's elements answer to their keys alone: articulations chosen by
    // key switch sound together. Said over every region of the voice,
    // before the unwritten groups' go.
    std::optional<std::string> keyswitches =
        model::keyswitch_loss_warning(name + ": a PPF voice", voice_regions(groups));
    const std::vector<std::int64_t> numbers = waveform_numbers(tmpl, 8, groups);
    for (const qm::Json& group : groups) region_count += static_cast<std::int64_t>(group.size());
    let_go_of_unwritten_groups(groups, numbers.size());
    _convert_ahead(new_waves[i], transpositions, cache, warnings);
    new_waves[i] = {};
    // The conversions' buffers lie freed between the waves they made, on
    // the helper threads: given back, they do not stay beside the voice.
    qm::return_freed_memory();
    WaveMap waves_for;
    std::vector<const WaveRecord*> converted(first_mappings.size(), nullptr);  // by wave number
    // The written groups' regions come first in the order the waves were
    // counted in.
    std::size_t next = 0;
    for (std::size_t g = 0; g < std::min(numbers.size(), groups.size()); ++g)
      for (const auto& region : groups[g]) {
        const std::uint32_t number = wave_of[i][next++];
        const WaveRecord*& wave = converted[number];
        if (wave == nullptr) {
          // Converted ahead, or, should it not be, here as the plain loop would.
          const qm::Json& info = first_mappings[number];
          const qm::Json& path = info.at("path");
          wave = &_wave_blobs_for(path, info, cache, warnings, transpositions.at(_wave_key(path, info)));
        }
        waves_for[&region] = wave;
      }

    // An element without a pan field cannot carry its group's pan: the
    // keybanks keep each region's own instead.
    const std::set<std::int64_t> holding_pan = slots_holding_pan(tmpl);
    std::set<std::size_t> pan_on_keybanks;
    for (std::size_t g = 0; g < std::min(numbers.size(), groups.size()); ++g)
      if (!holding_pan.count(numbers[g])) pan_on_keybanks.insert(g);
    // What reads the voice's records is done before its text is made, which
    // lets each go once its keybank is written.
    std::optional<std::string> order = reimport_order_warning(tmpl, groups, name);
    std::map<std::int64_t, qm::Json> by_slot;
    for (std::size_t g = 0; g < std::min(numbers.size(), groups.size()); ++g) {
      if (groups[g].empty()) continue;
      qm::Json props = group_properties(groups[g]);
      if (pan_on_keybanks.count(g)) props.erase("pan");
      props.erase("chokeGroup");  // counted for the whole voice above
      if (!props.empty()) by_slot[numbers[g]] = std::move(props);
    }
    // The voice's text goes to the stage as it grows: for a bank it runs to
    // several times the records it is made from.
    PatchedVoice patched = patch_uvf_staged(tmpl, groups, waves_for, 8, pan_on_keybanks, &groups, stage.get());
    if (order) warnings.push_back(std::move(*order));
    if (keyswitches) warnings.push_back(std::move(*keyswitches));
    for (std::size_t g = numbers.size(); g < groups.size(); ++g) {
      if (groups[g].empty()) continue;
      warnings.push_back(name + " / " + group_label(groups[g], g) +
                         ": no voice element left for this group \u2014 not written (the voice has " +
                         std::to_string(numbers.size()) + " elements)");
    }
    // The voice is text now: its region records, a bank's thousands, go
    // before its elements are edited (a copy of the text) and the pack is
    // written, freed beside that work, and the room they held goes back to
    // the system once they are (the background release does that), as the
    // records lie in the memory of the threads that read the request and
    // nothing else here would take it.
    waves_for.clear();
    wave_of[i] = {};
    qm::release_in_background(std::move(groups));
    groups = qm::Json();
    StagedText& xml = patched.text;
    if (!by_slot.empty()) {
      // The elements lie in the template's head, which the text keeps in
      // memory; a text naming one past it is read whole for the edits.
      if (patched.elements_past_head) xml = StagedText(xml.whole());
      auto [edited, notes] = apply_element_properties(std::move(xml.head), by_slot);
      xml.head = std::move(edited);
      warnings.insert(warnings.end(), notes.begin(), notes.end());
    }

    std::optional<std::string> icon;
    if (source) {
      if (!source_pack) source_pack = read_source_pack(*source);
      icon = _voice_icon_from_source(*source_pack, voice_index_of(instrument));
    }
    pack.voices.push_back({stable_guid({"voice", options.pack_title, name, static_cast<std::int64_t>(i)}), name,
                           icon && !icon->empty() ? *icon : options.voice_icon, std::move(xml)});
  }

  pack.waves = cache.take_entries();
  if (auto icon = _resolve_pack_icon(options.icon_png, first_source, warnings)) pack.icon_png = std::move(*icon);
  const std::int64_t bytes = write_pack(out_path, pack);

  qm::Json result = qm::Json::object();
  result["path"] = out_path.string();
  result["bytes"] = bytes;
  result["voices"] = static_cast<std::int64_t>(pack.voices.size());
  result["waves"] = static_cast<std::int64_t>(pack.waves.size());
  result["regions"] = region_count;
  result["warnings"] = warnings;
  // Its files, closed, give their cached pages back beside the answer.
  if (stage) qm::release_in_background(std::move(stage));
  return result;
}

}  // namespace

qm::Json write_ppf(const qm::Json& instruments, const fs::path& out_path, const PpfWriteOptions& options) {
  return write_instruments(instruments, nullptr, out_path, options);
}

qm::Json write_ppf(qm::Json&& instruments, const fs::path& out_path, const PpfWriteOptions& options) {
  return write_instruments(instruments, instruments.is_array() ? &instruments : nullptr, out_path, options);
}

}  // namespace qm::formats::ppf
