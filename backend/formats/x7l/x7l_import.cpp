// The import of one performance: extraction of the waveforms its active
// sample elements play, regions per element limited by element and part,
// a layer per part and a release layer, the warnings and the import report.
#include "formats/x7l/x7l_import.hpp"

#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_extract.hpp"
#include "formats/x7l/x7l_import_detail.hpp"
#include "formats/x7l/x7l_regions.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "formats/x7l/x7l_voices.hpp"
#include "model/import_report.hpp"

namespace qm::formats::x7l {

namespace {

using KeyBankId = std::pair<std::int64_t, std::int64_t>;

// The escapes are the UTF-8 bytes of an em dash. A hex escape takes in every hex digit after it,
// so the space behind the last one also ends it.
constexpr std::string_view kPresetRomReason =
    "Preset ROM waveform \xE2\x80\x94 audio lives in the instrument, not the library file";

// Holds for a JSON boolean true and nothing else: a missing key, null or the number 1 reads as
// false.
bool is_true(const qm::Json& record, const char* key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A missing or non-numeric field equals no value, not even 0, so a negated call is also true for a
// record that lacks the field.
bool equals(const qm::Json& record, const char* key, std::int64_t value) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_number() && *v == qm::Json(value);
}

// A missing key and a value that is not a string both read as empty, so callers test for one case
// only.
std::string text_of(const qm::Json& record, const char* key) {
  const qm::Json* v = qm::find_key(record, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// The waveforms extracted for one import, in extraction order; a later
// waveform with the same id takes the earlier one's place.
struct Extraction {
  // Positions in this vector are what `place` stores, so entries are replaced where they stand and
  // none is removed or reordered.
  std::vector<std::pair<std::int64_t, qm::Json>> by_waveform;
  std::unordered_map<std::int64_t, std::size_t> place;
  // The flat list of every record added. Unlike by_waveform it keeps the records of a replaced
  // waveform too, so the tallies count the files of both.
  qm::Json voices = qm::Json::array();

  // The last waveform of an id wins here, as it does in X7LFile::waveform_by_id, provided
  // waveforms are added in library order. map_part relies on this to pair voices with the waveform
  // they were cut from.
  void add(std::int64_t id, const qm::Json& records) {
    if (auto it = place.find(id); it != place.end()) {
      by_waveform[it->second].second = records;
    } else {
      // The size is read before the append and so is the index of the new entry.
      place[id] = by_waveform.size();
      by_waveform.emplace_back(id, records);
    }
    for (const auto& r : records) voices.push_back(r);
  }
  // The pointer leads into by_waveform, and a later add may move or overwrite what it points to.
  // The import therefore adds every waveform before it maps the first part.
  const qm::Json* voices_of(std::int64_t id) const {
    const auto it = place.find(id);
    return it == place.end() ? nullptr : &by_waveform[it->second].second;
  }
};

// `layers` and `layers_meta` grow together in add_layer, so a region's layerIndex is its layer's
// position in both. `unresolved` lists the elements that could not be matched to a waveform of the
// library.
struct Mapping {
  qm::Json regions = qm::Json::array();
  qm::Json layers = qm::Json::array();
  qm::Json layers_meta = qm::Json::array();
  qm::Json unresolved = qm::Json::array();
};

// An empty bucket makes no layer, which keeps the indices free of gaps: if part one fills both
// buckets and part two only its attack bucket, they get 0 and 1, then 2. The regions are moved
// out, so the bucket must not be used afterwards.
void add_layer(Mapping& m, qm::Json& bucket, const std::string& name, bool release, const qm::Json& part_index) {
  if (bucket.empty()) return;
  const auto index = static_cast<std::int64_t>(m.layers.size());
  for (auto& region : bucket) {
    region["layerIndex"] = index;
    region["layerName"] = name;
  }
  m.layers.push_back(name);
  m.layers_meta.push_back(
      {{"name", name}, {"releaseTrigger", release}, {"partIndex", part_index}, {"regionCount", bucket.size()}});
  for (auto& region : bucket) m.regions.push_back(std::move(region));
}

// Turns one part's elements into regions, collected in two buckets that become up to two layers.
// `elements` is the active list of the whole performance and is filtered here by part index.
void map_part(Mapping& m, const X7LFile& lib, const qm::Json& part, const qm::Json& elements,
              const std::map<qm::Json, qm::Json>& parts_by_index, const Extraction& ex) {
  const qm::Json& part_index = part.at("part_index");
  const std::string stored = text_of(part, "name");
  const std::string layer_name = stored.empty() ? "Part " + qm::value_text(part_index) : stored;
  qm::Json attack = qm::Json::array(), release = qm::Json::array();
  for (const auto& el : elements) {
    if (el.at("part_index") != part_index) continue;
    // Tested before the program id is read, as in facts_of, so a preset ROM element is neither
    // extracted nor looked up in the library.
    if (is_true(el, "is_preset_rom")) {
      m.unresolved.push_back({{"part", layer_name},
                              {"element", el.at("element_index")},
                              {"waveform", el.at("waveform_number")},
                              {"reason", kPresetRomReason}});
      continue;
    }
    const std::int64_t id = qm::strict_int(el.at("waveform_program_id"));
    const auto found = lib.waveform_by_id.find(id);
    if (found == lib.waveform_by_id.end()) {
      m.unresolved.push_back({{"part", layer_name},
                              {"element", el.at("element_index")},
                              {"reason", fmt::format("Waveform 0x{:08x} not in this library", id)}});
      continue;
    }
    const qm::Json& waveform = lib.waveforms[found->second];
    // Key-off elements go to the release layer. Any other mode lands in the attack bucket,
    // including those that are not reproduced and that warnings_of reports.
    qm::Json& bucket = equals(el, "xa_mode", XA_KEY_OFF) ? release : attack;
    const auto owner = parts_by_index.find(el.at("part_index"));
    // The layer is still open at this point, since its index depends on which buckets end up with
    // regions; add_layer writes layerIndex and layerName later.
    VoiceRegionOptions options{el, owner == parts_by_index.end() ? qm::Json(nullptr) : owner->second, -1, ""};
    if (const qm::Json* voices = ex.voices_of(qm::strict_int(waveform.at("program_id")))) {
      // Voices are passed on whatever their status, so records marked "failed" reach voice_regions
      // as well.
      for (const auto& voice : *voices) {
        for (auto& region : voice_regions(voice, waveform, options)) bucket.push_back(std::move(region));
      }
    }
  }
  // Attack goes first, so a part's release layer directly follows its attack layer when both
  // exist.
  add_layer(m, attack, layer_name, false, part_index);
  add_layer(m, release, layer_name + " (Release)", true, part_index);
}

// Counts are per voice except `reverse`, which counts key banks. The set gives each disagreeing
// field once and in sorted order, however many groups name it.
struct Tally {
  std::int64_t failed = 0, irregular = 0, reverse = 0, written = 0, reused = 0;
  std::int64_t stereo = 0, pairs = 0, mono = 0;
  std::set<std::string> mismatch_fields;
  qm::Json missing_files = qm::Json::array();
};

Tally tally_voices(const qm::Json& voices) {
  Tally t;
  for (const auto& v : voices) {
    const std::string status = text_of(v, "status");
    if (status == "failed") {
      ++t.failed;
      t.missing_files.push_back(v.at("file_name"));
    }
    t.written += status == "written";
    t.reused += status == "reused";
    if (is_true(v, "irregular_group")) {
      ++t.irregular;
      for (const auto& f : v.at("mismatch_fields")) t.mismatch_fields.insert(f.get<std::string>());
    }
    // A voice made of two reversed key banks adds 2 here.
    for (const auto& kb : v.at("keybanks")) t.reverse += equals(kb, "loop_mode", LOOP_REVERSE);
    const std::int64_t channels = qm::strict_int(v.at("channels"));
    // `stereo` takes in any voice with more than one channel, `pairs` just those with two: a
    // four-channel voice raises the first and not the second.
    t.stereo += channels > 1;
    t.pairs += channels == 2;
    t.mono += channels == 1;
  }
  return t;
}

// A key bank is identified by its waveform's program id together with its index, so equal indices
// in two waveforms stay apart.
struct KeyBankCoverage {
  std::set<KeyBankId> wanted, extracted, mapped;
  std::vector<KeyBankId> missing;
};

// Being sets, the targets count a key bank once even when many regions or voices name it.
void add_ids(std::set<KeyBankId>& to, const qm::Json& id, const qm::Json& indices) {
  for (const auto& k : indices) to.emplace(qm::strict_int(id), qm::strict_int(k));
}

// Compares three views of the extracted waveforms: the key banks the library lists, those in
// voices that did not fail, and those some region uses. With 0, 1 and 2 wanted, 0 and 1 extracted
// and only 0 mapped, both 1 and 2 are missing. Walking the ordered set leaves `missing` sorted by
// waveform, then index.
KeyBankCoverage coverage(const X7LFile& lib, const Extraction& ex, const qm::Json& regions) {
  KeyBankCoverage c;
  for (const auto& [id, voices] : ex.by_waveform) {
    const auto found = lib.waveform_by_id.find(id);
    if (found == lib.waveform_by_id.end()) continue;
    for (const auto& kb : lib.waveforms[found->second].at("keybanks"))
      c.wanted.emplace(id, qm::strict_int(kb.at("keybank_index")));
  }
  for (const auto& v : ex.voices) {
    if (text_of(v, "status") != "failed") add_ids(c.extracted, v.at("waveform_program_id"), v.at("keybank_indices"));
  }
  for (const auto& r : regions) add_ids(c.mapped, r.at("x7l_waveform_id"), r.at("x7l_keybank_indices"));
  for (const auto& id : c.wanted) {
    if (!c.extracted.count(id) || !c.mapped.count(id)) c.missing.push_back(id);
  }
  return c;
}

// `elements` holds active elements only, and `needed` the program ids they play outside the preset
// ROM. As a set it has a waveform extracted once, even if several elements share it.
struct PerformanceFacts {
  qm::Json elements = qm::Json::array();
  std::map<qm::Json, qm::Json> parts_by_index;
  std::set<std::int64_t> needed;
  std::int64_t awm = 0, fm_x = 0, non_awm = 0, rom = 0, release_elements = 0;
  std::map<std::string, std::int64_t> xa;
  std::int64_t xa_total = 0;
};

PerformanceFacts facts_of(const qm::Json& perf) {
  PerformanceFacts f;
  for (const auto& el : perf.at("elements")) {
    // An inactive element counts towards none of the figures below and causes no extraction.
    if (!is_true(el, "active")) continue;
    f.elements.push_back(el);
    if (!is_true(el, "is_preset_rom")) f.needed.insert(qm::strict_int(el.at("waveform_program_id")));
    f.rom += is_true(el, "is_preset_rom");
    f.release_elements += equals(el, "xa_mode", XA_KEY_OFF);
    // Mode 0 and key-off are the two the mapping honours, so neither calls for a warning.
    if (!equals(el, "xa_mode", 0) && !equals(el, "xa_mode", XA_KEY_OFF)) {
      ++f.xa[text_of(el, "xa_mode_name")];
      ++f.xa_total;
    }
  }
  for (const auto& part : perf.at("parts")) {
    f.parts_by_index[part.at("part_index")] = part;
    // Each part is either AWM or non-AWM, so the two counts add up to the number of parts. A part
    // without a numeric type falls under non-AWM.
    const bool awm = equals(part, "part_type_data", PART_TYPE_AWM);
    f.awm += awm;
    f.non_awm += !awm;
    f.fm_x += equals(part, "part_type_data", PART_TYPE_FM_X);
  }
  return f;
}

struct Broken {
  qm::Json entries = qm::Json::array();
  std::vector<std::string> names;
};

// Covers the whole library, not just the performance being imported; a non-empty parse_error is
// what marks a performance as broken.
Broken broken_performances(const X7LFile& lib) {
  Broken b;
  for (std::size_t i = 0; i < lib.performances.size(); ++i) {
    const auto& p = lib.performances[i];
    const std::string error = text_of(p, "parse_error");
    if (error.empty()) continue;
    const std::string title = text_of(p, "title");
    const std::string name = title.empty() ? text_of(p, "name") : title;
    b.entries.push_back({{"index", i}, {"name", name}, {"error", error}});
    // The number after "#" is the zero-based index, matching the "index" of the entry above.
    b.names.push_back(name.empty() ? "#" + std::to_string(i) : name);
  }
  return b;
}

// Each warning appears only when its count is above zero, and their order is fixed, so the same
// facts give the same list.
std::vector<std::string> warnings_of(const Tally& t, const PerformanceFacts& f, const Broken& b,
                                     const KeyBankCoverage& c, std::size_t performance_count,
                                     const std::string& folder) {
  std::vector<std::string> w;
  if (t.failed > 0) w.push_back(fmt::format("{} sample(s) could not be written to {}.", t.failed, folder));
  if (t.irregular > 0) {
    w.push_back(fmt::format("{} multi-channel key bank group(s) disagreed on {} and were kept as separate mono samples "
                            "rather than paired as stereo.",
                            t.irregular, join({t.mismatch_fields.begin(), t.mismatch_fields.end()}, ", ")));
  }
  if (t.reverse > 0)
    w.push_back(fmt::format("{} key bank(s) use Reverse playback, which is not applied on import.", t.reverse));
  if (f.non_awm > 0) {
    w.push_back(fmt::format("{} part(s) are FM-X or another non-AWM type: they are synthesised, carry no samples, and "
                            "were not imported.",
                            f.non_awm));
  }
  if (f.rom > 0) {
    w.push_back(
        fmt::format("{} element(s) play Yamaha preset ROM waveforms, whose audio is not stored in the .X7L file "
                    "and cannot be imported.",
                    f.rom));
  }
  if (f.xa_total > 0) {
    std::vector<std::string> detail;
    // The map is ordered by mode name, so a detail reads like "A x2, B x1" regardless of element
    // order.
    for (const auto& [name, n] : f.xa) detail.push_back(fmt::format("{} x{}", name, n));
    w.push_back(
        fmt::format("{} element(s) use an XA mode that is not applied on import ({}); their samples are mapped, "
                    "but the note-selection behaviour is not reproduced.",
                    f.xa_total, join(detail, ", ")));
  }
  if (t.stereo > 0) w.emplace_back(STEREO_CHANNEL_ORDER_ASSUMPTION);
  if (!b.names.empty()) {
    w.push_back(fmt::format("{} of {} performance(s) in this library could not be decoded and were skipped: {}",
                            b.names.size(), performance_count, join(b.names, ", ")));
  }
  if (!c.missing.empty()) {
    w.push_back(fmt::format("{} key bank(s) of this performance's waveforms were not both extracted and mapped.",
                            c.missing.size()));
  }
  return w;
}

}  // namespace

namespace detail {

// Leading dots do not start an extension: "a.b.x7l" gives "a.b", while ".x7l" and "..." come back
// whole.
std::string path_stem(const std::string& path) {
  const std::string name = qm::last_component(path);
  const auto lead = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (lead == std::string::npos || dot == std::string::npos || dot < lead) return name;
  return name.substr(0, dot);
}

// The order matters: gather facts, extract, map, then count. Mapping needs every waveform's
// voices, coverage needs the finished regions, and the report reads all of them before the result
// takes them over by move. An index out of range throws.
qm::Json import_performance(const X7LFile& lib, std::size_t perf_index, const std::string& folder) {
  const qm::Json& perf = lib.performances.at(perf_index);
  const std::string title = text_of(perf, "title"), name = text_of(perf, "name");
  // The fallback number is one-based: a nameless performance at index 4 becomes "Performance 5".
  const std::string label = !title.empty()  ? title
                            : !name.empty() ? name
                                            : "Performance " + std::to_string(perf_index + 1);
  const std::string project = safe_name(lib.library_name) + " - " + label;
  const PerformanceFacts facts = facts_of(perf);

  Extraction ex;
  std::vector<const qm::Json*> needed;
  std::vector<std::int64_t> needed_ids;
  // Walks the library rather than the needed ids, which gives library order and passes over ids it
  // does not hold; map_part lists those as unresolved. The pointers stay valid because `lib` is
  // not changed.
  for (const auto& waveform : lib.waveforms) {
    const std::int64_t id = qm::strict_int(waveform.at("program_id"));
    if (!facts.needed.count(id)) continue;
    needed.push_back(&waveform);
    needed_ids.push_back(id);
  }
  const std::vector<qm::Json> extracted = extract_waveforms_samples(lib, needed, folder);
  // Relies on `extracted` having one entry per needed waveform, in the same order.
  for (std::size_t i = 0; i < needed.size(); ++i) ex.add(needed_ids[i], extracted[i]);
  Mapping m;
  for (const auto& part : perf.at("parts")) map_part(m, lib, part, facts.elements, facts.parts_by_index, ex);

  const Tally t = tally_voices(ex.voices);
  const Broken broken = broken_performances(lib);
  const KeyBankCoverage cov = coverage(lib, ex, m.regions);
  const auto warnings = warnings_of(t, facts, broken, cov, lib.performances.size(), folder);
  const std::string parse_error = text_of(perf, "parse_error");
  const auto voices = static_cast<std::int64_t>(ex.voices.size());

  // Preset ROM elements are added to the total although they have no voice record. With 10 voices,
  // 1 of them failed, and 2 ROM elements, the call gets 12, 9 and 2.
  qm::Json report = qm::model::build_import_report(
      m.regions.size(), voices + facts.rom, voices - t.failed, facts.rom, t.missing_files, warnings,
      parse_error.empty() ? qm::Json::array() : qm::Json::array({parse_error}));
  std::int64_t release_regions = 0;
  for (const auto& r : m.regions) release_regions += is_true(r, "release_trigger");
  qm::Json xa_modes = qm::Json::object();
  for (const auto& [mode, n] : facts.xa) xa_modes[mode] = n;
  qm::Json missing = qm::Json::array();
  for (const auto& [id, k] : cov.missing) missing.push_back({{"waveform_program_id", id}, {"keybank_index", k}});
  report["format"] = "x7l";
  report["ysfc_version"] = lib.version;
  report["library_name"] = lib.library_name;
  report["sample_storage"] = "extracted";
  report["performance_index"] = perf_index;
  report["performance_name"] = label;
  report["performance_count"] = lib.performances.size();
  // Read and failed performances add up to performance_count.
  report["performances_read"] = lib.performances.size() - broken.entries.size();
  report["performances_failed"] = broken.entries.size();
  report["failed_performances"] = broken.entries;
  report["part_count"] = perf.at("part_count");
  report["awm_parts"] = facts.awm;
  report["fm_x_parts"] = facts.fm_x;
  report["non_awm_parts"] = facts.non_awm;
  report["active_element_count"] = facts.elements.size();
  report["release_element_count"] = facts.release_elements;
  report["release_regions"] = release_regions;
  report["preset_rom_elements"] = facts.rom;
  report["unsupported_xa_elements"] = facts.xa_total;
  report["unsupported_xa_modes"] = std::move(xa_modes);
  report["waveforms_extracted"] = ex.by_waveform.size();
  report["voices_extracted"] = voices;
  // The total spans the waveforms extracted for this performance, not every key bank of the
  // library.
  report["total_keybanks"] = cov.wanted.size();
  report["extracted_keybanks"] = cov.extracted.size();
  report["mapped_keybanks"] = cov.mapped.size();
  report["missing_keybanks"] = std::move(missing);
  report["missing_keybanks_count"] = cov.missing.size();
  report["samples_written"] = t.written;
  report["samples_reused"] = t.reused;
  report["stereo_voices"] = t.stereo;
  report["stereo_pairs"] = t.pairs;
  report["mono_voices"] = t.mono;
  report["ambiguous_channel_groups"] = t.irregular;
  report["ambiguous_channel_fields"] =
      qm::Json(std::vector<std::string>(t.mismatch_fields.begin(), t.mismatch_fields.end()));
  report["stereo_channel_order_assumption"] = STEREO_CHANNEL_ORDER_ASSUMPTION;
  report["unresolved_regions_count"] = m.unresolved.size();
  // Must come before the regions are moved into the result below.
  qm::model::add_mapping_report(report, m.regions, "x7l_keybank_zones");

  qm::Json result = qm::Json::object();
  result["project_name"] = project;
  result["layer_group_name"] = project;
  result["regions"] = std::move(m.regions);
  // With no region mapped there is still one layer name, while layers_meta stays empty; code that
  // pairs the two lists must allow for that.
  result["layers"] = m.layers.empty() ? qm::Json::array({"Sustain"}) : std::move(m.layers);
  result["layers_meta"] = std::move(m.layers_meta);
  result["unresolved_regions"] = std::move(m.unresolved);
  result["extracted_samples_dir"] = folder;
  result["import_report"] = std::move(report);
  return result;
}

}  // namespace detail

// A file that is absent or cannot be opened or parsed is logged and gives nullopt. Later problems,
// such as a library without performances, reach the caller as exceptions.
std::optional<qm::Json> read_x7l(const std::string& x7l_path, const std::optional<std::string>& extract_dir,
                                 const qm::Json& performance) {
  if (!qm::exists_follow(x7l_path)) {
    qm::log_line("X7L IMPORTER", "File not found: " + x7l_path);
    return std::nullopt;
  }
  std::unique_ptr<X7LFile> lib;
  // Only the opening is guarded, so an error during selection or import is not mistaken for an
  // unreadable file.
  try {
    lib = std::make_unique<X7LFile>(x7l_path);
  } catch (const std::exception& e) {
    qm::log_line("X7L IMPORTER", "Error reading " + x7l_path + ": " + e.what());
    return std::nullopt;
  }
  if (lib->performances.empty()) throw qm::ValueError("X7L library contains no performances");
  const std::size_t index = select_performance(lib->performances, performance);
  // An empty folder counts as none given. The x7l:: prefix is needed because the parameter hides
  // the function of the same name. lib->path is used since X7LFile has made it absolute.
  const std::string folder = extract_dir && !extract_dir->empty() ? *extract_dir : x7l::extract_dir(lib->path);
  return detail::import_performance(*lib, index, folder);
}

}  // namespace qm::formats::x7l
