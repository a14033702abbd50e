#include "formats/ppf/ppf_drumkit_writer.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "common/background_release.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_drum_patch.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_icon.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_waves.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "model/kit_drums.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

const qm::Json kNull = nullptr;

std::string text_of(const qm::Json& v) { return v.is_string() ? v.get<std::string>() : qm::value_text(v); }

std::string path_repr(const qm::Json& path) {
  if (path.is_null()) return "None";
  if (path.is_string()) return qm::quoted(path.get_ref<const std::string&>());
  return qm::value_repr(path);
}

bool usable_path(const qm::Json& path) {
  if (!path.is_string() || path.get_ref<const std::string&>().empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(path.get_ref<const std::string&>()), ec);
}

const qm::Regex& waveform_number() {
  static const qm::Regex re(R"re(<waveform number="(-?[0-9]+)")re", qm::Regex::Bytes);
  return re;
}

const qm::Regex& note_off_on() {
  static const qm::Regex re(R"(<rcvNoteOff>\s*1\s*</rcvNoteOff>)", qm::Regex::Bytes);
  return re;
}

// The regions of one kind the kit leaves out, named in one text as they
// come: a bank's kit stacks tens of thousands of zones on its keys, each
// named, and a list of their names beside the text it makes held all of
// them twice.
struct NamedRegions {
  std::size_t count = 0;
  std::string names;
  // `times`: the regions of one drum of this name, named once.
  void add(const std::string& name, std::size_t times = 1) {
    if (count != 0) names += ", ";
    count += times;
    names += name;
    if (times > 1) names += " (" + std::to_string(times) + " zones)";
  }
  // The warning: `head` and the names, made in the names' own room.
  std::string said(const std::string& head) {
    names.insert(0, head);
    return std::move(names);
  }
};

// What the kit leaves out of its drums, counted by kind for one answer line
// each; the regions named.
struct LeftOut {
  std::int64_t round_robins = 0;
  NamedRegions stacked, releases, right_halves;
};

void say_left_out(LeftOut& out, std::vector<std::string>& warnings) {
  if (out.round_robins > 0)
    warnings.push_back(std::to_string(out.round_robins) +
                       " round-robin take(s) dropped \u2014 a Genos drum is velocity layers only");
  if (out.stacked.count != 0)
    warnings.push_back(out.stacked.said(std::to_string(out.stacked.count) +
                                        " zone(s) stacked on another drum's key and velocities were left out \u2014 "
                                        "a Genos drum key holds one drum: "));
  if (out.releases.count != 0)
    warnings.push_back(out.releases.said(std::to_string(out.releases.count) +
                                         " release take(s) were left out \u2014 a Genos drum plays on note-on only: "));
  if (out.right_halves.count != 0)
    warnings.push_back(out.right_halves.said(std::to_string(out.right_halves.count) +
                                             " right half(s) of stereo drums were left out \u2014 their halves could "
                                             "not be merged into one stereo wave: "));
}

// The regions of one drum that its key can play: zones stacked on another
// drum there, release takes and the right halves of unmerged stereo pairs
// are left out and counted. Those kept are moved out of `regions`.
qm::Json playable_regions(qm::Json& regions, const std::string& label, LeftOut& out) {
  std::vector<const qm::Json*> list;
  for (const auto& region : regions) list.push_back(&region);
  const qm::model::DrumStack stack = qm::model::separate_stacked_drums(list);
  const auto named = [&](std::size_t i) { return label + " " + qm::quoted(qm::model::kit_region_label(*list[i])); };
  std::vector<bool> dropped(list.size(), false);
  // A bank's drum stacks many zones of one name (a sample's splits) on its
  // key: each name is said once, with its zones.
  std::vector<std::pair<std::string, std::size_t>> stacked;
  for (std::size_t i : stack.left_out) {
    std::string name = named(i);
    const auto at = std::find_if(stacked.begin(), stacked.end(), [&](const auto& s) { return s.first == name; });
    if (at != stacked.end()) ++at->second;
    else stacked.emplace_back(std::move(name), 1);
  }
  for (const auto& [name, times] : stacked) out.stacked.add(name, times);
  for (const auto& pair : stack.stereo_pairs) {
    dropped[pair.second] = true;
    out.right_halves.add(named(pair.second));
  }
  qm::Json kept = qm::Json::array();
  for (std::size_t i : stack.kept) {
    if (dropped[i]) continue;
    if (qm::model::is_release_take(*list[i])) {
      out.releases.add(named(i));
      continue;
    }
    kept.push_back(std::move(regions[i]));
  }
  return kept;
}

// The drums that keep a usable region, as the patcher takes them; every
// warning of the check in drum order, what was left out counted at the end.
qm::Json prepare_drums(const std::function<bool(qm::Json&)>& next_drum, std::vector<std::string>& warnings) {
  qm::Json prepared = qm::Json::array();
  LeftOut left_out;
  for (qm::Json entry; next_drum(entry);) {
    // The drum's regions are its own: they move on from step to step, not
    // copied, as a drum of a bank's kit may hold hundreds.
    qm::Json regions = qm::Json::array();
    if (const auto found = entry.find("regions"); found != entry.end() && found->is_array())
      regions = std::move(*found);
    const std::size_t sent = regions.size();
    const qm::Json& name = _first(entry, {"name"}, kNull);
    const std::string name_text = qm::truthy(name) ? text_of(name) : std::string();
    qm::Json key = _first(entry, {"key"}, kNull);
    if (key.is_null()) {
      if (const auto k = drum_key_of(regions)) key = *k;
    }
    if (key.is_null()) {
      warnings.push_back((name_text.empty() ? std::string("drum") : name_text) + ": no key \u2014 skipped");
      continue;
    }
    const std::string label = name_text.empty() ? "key " + qm::value_text(key) : name_text;
    std::vector<std::string> dropped_note;
    qm::Json takes = drop_round_robins(std::move(regions), dropped_note, label);
    left_out.round_robins += static_cast<std::int64_t>(sent - takes.size());
    const qm::Json kept = playable_regions(takes, "key " + qm::value_text(key), left_out);
    qm::Json usable = qm::Json::array();
    for (const auto& region : kept) {
      const qm::Json path = region_mapping(region).at("path");
      if (!usable_path(path)) {
        warnings.push_back(label + ": sample missing \u2014 " + path_repr(path));
        continue;
      }
      usable.push_back(region);
    }
    if (usable.empty()) continue;
    prepared.push_back({{"key", qm::strict_int(key)},
                        {"name", label},
                        {"regions", std::move(usable)},
                        {"chokeGroup", _first(entry, {"chokeGroup"}, kNull)}});
  }
  say_left_out(left_out, warnings);
  return prepared;
}

// The waves' notes, one line per kind: a note said alike of several sample
// files ("<file>: <note>") is said once with their count.
std::vector<std::string> collapsed_wave_notes(const std::vector<std::string>& notes,
                                              const std::vector<RegionMapping>& pending) {
  std::set<std::string> files;
  for (const auto& entry : pending) {
    const qm::Json& path = entry.second->at("path");
    if (path.is_string()) files.insert(fs::path(path.get<std::string>()).filename().string() + ": ");
  }
  std::vector<std::string> kinds;
  std::map<std::string, std::vector<std::string>> by_kind;
  for (const std::string& note : notes) {
    std::string kind = note;
    for (const std::string& prefix : files)
      if (note.starts_with(prefix)) kind = note.substr(prefix.size());
    auto [it, fresh] = by_kind.try_emplace(kind);
    if (fresh) kinds.push_back(kind);
    it->second.push_back(note);
  }
  std::vector<std::string> out;
  for (const std::string& kind : kinds) {
    const auto& said = by_kind[kind];
    out.push_back(said.size() == 1 ? said.front() : std::to_string(said.size()) + " samples: " + kind);
  }
  return out;
}

std::string none_found(const std::vector<std::string>& warnings) {
  std::string text = "none of this kit's samples could be found on disk";
  if (warnings.empty()) return text;
  text += ": ";
  for (std::size_t i = 0; i < std::min<std::size_t>(5, warnings.size()); ++i) text += (i ? "; " : "") + warnings[i];
  return text;
}

std::map<std::int64_t, qm::Json> element_properties(const qm::Json& prepared, const std::string& named_template,
                                                    const std::string& xml) {
  const auto slots = drum_key_slots(named_template);
  std::set<std::int64_t> present;
  for (const auto& m : waveform_number().find_all(xml))
    if (const auto n = qm::parse_int(m.group_or(1))) present.insert(*n);
  std::map<std::int64_t, qm::Json> props;
  for (const auto& drum : prepared) {
    const auto slot = slots.find(drum.at("key").get<std::int64_t>());
    if (slot == slots.end() || slot->second < 0 || !present.count(slot->second)) continue;
    qm::Json record = group_properties(drum.at("regions"));
    if (const qm::Json& choke = drum.at("chokeGroup"); !choke.is_null()) record["chokeGroup"] = choke;
    if (!record.empty()) props[slot->second] = std::move(record);
  }
  return props;
}

}  // namespace

qm::Json write_ppf_drumkit(const qm::Json& drums, const fs::path& out_path, std::string_view template_xml,
                           const PpfDrumKitOptions& options) {
  if (!drums.is_array() || drums.empty()) throw PpfExportError("no drums to export");
  std::size_t next = 0;
  return write_ppf_drumkit(
      [&](qm::Json& drum) {
        if (next == drums.size()) return false;
        drum = drums[next++];
        return true;
      },
      out_path, template_xml, options);
}

qm::Json write_ppf_drumkit(const std::function<bool(qm::Json&)>& next_drum, const fs::path& out_path,
                           std::string_view template_xml, const PpfDrumKitOptions& options) {
  std::vector<std::string> warnings;
  bool any = false;
  const auto counted = [&](qm::Json& drum) { return next_drum(drum) && (any = true); };
  // The pack GUID is checked before any drum is asked for, as it was
  // before the drums were looked at.
  const std::string guid = checked_pack_guid(options.pack_guid, options.pack_title);
  const qm::Json prepared = prepare_drums(counted, warnings);
  if (!any) throw PpfExportError("no drums to export");

  // Region identities are addresses inside `prepared`, which no longer grows.
  std::deque<qm::Json> mappings;
  std::vector<RegionMapping> pending;
  for (const auto& drum : prepared) {
    for (const auto& region : drum.at("regions")) {
      qm::Json m = region_mapping(region);
      m["loops"] = false;
      m["loop_start"] = 0;
      m["loop_end"] = 0;
      m["root"] = 60;
      m["center_note"] = 60;
      mappings.push_back(std::move(m));
      pending.emplace_back(&region, &mappings.back());
    }
  }
  const Transpositions transpositions = _wave_transpositions(pending, true);
  // Each wave is set aside on the pack's disk as it is made, not held to
  // the end, and let go there once it is in the pack.
  std::unique_ptr<WaveStage> stage = WaveStage::open(out_path.parent_path());
  if (stage) stage->let_go_as_copied();
  WaveCache cache(stage.get());
  std::vector<std::string> wave_notes;
  _convert_ahead(pending, transpositions, cache, wave_notes);
  WaveMap waves_for;
  for (const auto& [region, info] : pending) {
    const qm::Json& path = info->at("path");
    waves_for[region] = &_wave_blobs_for(path, *info, cache, wave_notes, transpositions.at(_wave_key(path, *info)));
  }
  for (std::string& note : collapsed_wave_notes(wave_notes, pending)) warnings.push_back(std::move(note));
  if (prepared.empty()) throw PpfExportError(none_found(warnings));

  const std::string named = strip_donor_identity(template_xml, options.kit_name);
  auto [xml, notes] = patch_uvf_drums(named, prepared, waves_for);
  warnings.insert(warnings.end(), notes.begin(), notes.end());
  const auto props = element_properties(prepared, named, xml);
  if (!props.empty()) {
    auto [edited, prop_notes] = apply_element_properties(xml, props);
    xml = std::move(edited);
    warnings.insert(warnings.end(), prop_notes.begin(), prop_notes.end());
  }
  xml = note_off_on().sub([](const qm::RegexMatch&) { return std::string("<rcvNoteOff>0</rcvNoteOff>"); }, xml);

  PackContents pack;
  pack.guid = guid;
  pack.title = options.pack_title;
  pack.voices.push_back({stable_guid({"drum-kit", options.pack_title, options.kit_name}), options.kit_name,
                         options.voice_icon, std::move(xml)});
  pack.waves = cache.take_entries();
  if (auto icon = _resolve_pack_icon(options.icon_png, options.source_path, warnings)) pack.icon_png = std::move(*icon);
  const std::int64_t bytes = write_pack(out_path, pack);

  qm::Json result = qm::Json::object();
  result["path"] = out_path.string();
  result["bytes"] = bytes;
  result["voices"] = 1;
  result["drums"] = static_cast<std::int64_t>(prepared.size());
  result["waves"] = static_cast<std::int64_t>(pack.waves.size());
  result["regions"] = static_cast<std::int64_t>(pending.size());
  // Moved, not copied: one warning may name every zone of a bank's kit.
  qm::Json said = qm::Json::array();
  for (std::string& warning : warnings) said.push_back(std::move(warning));
  result["warnings"] = std::move(said);
  // Its files, closed, give their cached pages back beside the answer.
  if (stage) qm::release_in_background(std::move(stage));
  return result;
}

}  // namespace qm::formats::ppf
