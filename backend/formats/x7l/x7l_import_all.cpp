// Whole-library import (every waveform one layer) and all-performance import
// (one instrument per distinct part of every performance).
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_extract.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "formats/x7l/x7l_import_detail.hpp"
#include "formats/x7l/x7l_regions.hpp"

namespace qm::formats::x7l {

namespace {

using KeyBankId = std::pair<std::int64_t, std::int64_t>;

std::string folder_for(const std::string& path, const std::optional<std::string>& extract_dir) {
  // The x7l:: prefix is needed because the parameter extract_dir hides the function of the same
  // name here.
  return extract_dir && !extract_dir->empty() ? *extract_dir : x7l::extract_dir(path);
}

// An absent key and a stored null give the same result, so callers need no separate check for
// either.
qm::Json value_or_null(const qm::Json& record, const char* key) {
  const qm::Json* v = qm::find_key(record, key);
  return v == nullptr ? qm::Json(nullptr) : *v;
}

// Unlike value_or_null, this also replaces a value that is present but falsy, so a null layerIndex
// and a missing one both become the fallback.
qm::Json falsy_as(const qm::Json& record, const char* key, const qm::Json& fallback) {
  const qm::Json* v = qm::find_key(record, key);
  return qm::truthy(v) ? *v : fallback;
}

// Dropping the folder lets the same sample extracted to two places compare equal:
// "/tmp/a/Kick.wav" gives "Kick.wav". The "sample" field is consulted only when "absolute_path" is
// falsy, and a value that is not a string gives an empty name.
std::string sample_file_name(const qm::Json& region) {
  const qm::Json* path = qm::find_key(region, "absolute_path");
  if (!qm::truthy(path)) path = qm::find_key(region, "sample");
  if (!qm::truthy(path) || !path->is_string()) return {};
  const std::string& text = path->get_ref<const std::string&>();
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

qm::Json pair_array(const KeyBankId& id) { return qm::Json::array({id.first, id.second}); }

// The regions of one reader result grouped by (layerIndex, layerName), in
// the order each group first occurs.
std::vector<std::pair<std::pair<qm::Json, std::string>, qm::Json>> part_groups(const qm::Json& regions) {
  std::vector<std::pair<std::pair<qm::Json, std::string>, qm::Json>> groups;
  // Holds each key's position in groups rather than a pointer, since groups reallocates as it
  // grows.
  std::map<std::pair<qm::Json, std::string>, std::size_t> place;
  for (const auto& region : regions) {
    const qm::Json index = falsy_as(region, "layerIndex", 0);
    const qm::Json name = falsy_as(region, "layerName", "");
    std::pair<qm::Json, std::string> key{index, name.is_string() ? name.get<std::string>() : qm::value_text(name)};
    // emplace leaves an existing entry alone, so it->second is the group's position whether the
    // key is new or already known.
    const auto [it, fresh] = place.emplace(key, groups.size());
    if (fresh) groups.emplace_back(key, qm::Json::array());
    groups[it->second].second.push_back(region);
  }
  return groups;
}

// Layer indices count from 0 and part names from 1: index 2 with an empty name gives "Part 3". The
// second check catches a name of blanks only, which is empty after stripping.
std::string part_name_of(const std::pair<qm::Json, std::string>& key) {
  const std::string fallback = "Part " + std::to_string(qm::strict_int(key.first) + 1);
  const std::string name = qm::strip(key.second.empty() ? fallback : key.second);
  return name.empty() ? fallback : name;
}

// `i` is the instrument's position in the output list, which keeps the ids unique: 3 gives
// "x7l_instrument_3" and "x7l_layer_3_0". The layer id goes into both the layer and
// selectedLayerId, and the two must stay equal.
qm::Json instrument_of(std::size_t i, const std::string& name, qm::Json regions) {
  const std::string layer_id = fmt::format("x7l_layer_{}_0", i);
  qm::Json layer = qm::Json::object();
  layer["layerId"] = layer_id;
  layer["name"] = "Layer 1";
  layer["regions"] = std::move(regions);
  layer["samples"] = qm::Json::array();
  layer["muted"] = false;
  layer["solo"] = false;
  qm::Json inst = qm::Json::object();
  inst["instrumentId"] = fmt::format("x7l_instrument_{}", i);
  inst["name"] = name;
  inst["selectedLayerId"] = layer_id;
  inst["layers"] = qm::Json::array({std::move(layer)});
  inst["sourceFormat"] = "x7l";
  inst["sourceInstrumentIndex"] = i;
  return inst;
}

}  // namespace

qm::Json read_x7l_library(const std::string& x7l_path, const std::optional<std::string>& extract_dir) {
  X7LFile lib(x7l_path);
  const std::string folder = folder_for(lib.path, extract_dir);
  qm::Json layers = qm::Json::array(), regions = qm::Json::array(), voices = qm::Json::array();
  std::int64_t total = 0;
  std::set<KeyBankId> library_set, extracted, mapped;
  bool sizes_match = true;
  // These pointers refer into lib.waveforms, so lib must outlive the extraction call. The result
  // is read back by the same index, one record list per waveform.
  std::vector<const qm::Json*> all;
  for (const auto& waveform : lib.waveforms) all.push_back(&waveform);
  const std::vector<qm::Json> extracted_of = extract_waveforms_samples(lib, all, folder);
  for (std::size_t w = 0; w < lib.waveforms.size(); ++w) {
    const qm::Json& waveform = lib.waveforms[w];
    const qm::Json& records = extracted_of[w];
    for (const auto& r : records) voices.push_back(r);
    const std::string name = waveform.at("name").get<std::string>();
    // An unnamed waveform is called by its position from 1, so the first becomes "Waveform 1".
    const std::string layer = name.empty() ? "Waveform " + std::to_string(w + 1) : name;
    layers.push_back(layer);
    for (auto& region : build_waveform_regions(waveform, records, static_cast<std::int64_t>(w), layer)) {
      regions.push_back(std::move(region));
    }
    // The total adds up the declared counts, while library_set below gathers the key banks
    // actually listed, each pair once.
    total += qm::strict_int(waveform.at("keybank_count"));
    const std::int64_t id = qm::strict_int(waveform.at("program_id"));
    for (const auto& kb : waveform.at("keybanks")) {
      // The program id is part of the key so that equal key-bank indices in different waveforms
      // stay apart.
      library_set.emplace(id, qm::strict_int(kb.at("keybank_index")));
      // Only an explicit false clears the flag; a key bank without this field leaves it as it was.
      if (value_or_null(kb, "pcm_size_matches_metadata") == qm::Json(false)) sizes_match = false;
    }
  }
  for (const auto& v : voices) {
    // Failed voices do not count as extracted, yet they stay in the "voices" list given to the
    // caller.
    if (v.at("status") == "failed") continue;
    for (const auto& k : v.at("keybank_indices"))
      extracted.emplace(qm::strict_int(v.at("waveform_program_id")), qm::strict_int(k));
  }
  for (const auto& r : regions) {
    for (const auto& k : r.at("x7l_keybank_indices"))
      mapped.emplace(qm::strict_int(r.at("x7l_waveform_id")), qm::strict_int(k));
  }
  qm::Json missing = qm::Json::array();
  for (const auto& id : library_set) {
    // A key bank must be both extracted and used by a region. If bank 2 of program 5 was extracted
    // but no region names it, [5, 2] is listed. The set's order sorts the list by program id, then
    // index.
    if (!extracted.count(id) || !mapped.count(id)) missing.push_back(pair_array(id));
  }
  qm::Json out = qm::Json::object();
  out["project_name"] = safe_name(lib.library_name);
  out["library_name"] = lib.library_name;
  out["ysfc_version"] = lib.version;
  out["extracted_samples_dir"] = folder;
  out["waveforms"] = lib.waveforms.size();
  out["performances"] = lib.performances.size();
  out["regions"] = std::move(regions);
  out["layers"] = std::move(layers);
  out["voices"] = std::move(voices);
  out["total_keybanks"] = total;
  out["extracted_keybanks"] = extracted.size();
  out["mapped_keybanks"] = mapped.size();
  out["missing_keybanks"] = std::move(missing);
  out["pcm_sizes_all_match"] = sizes_match;
  return out;
}

qm::Json part_fingerprint(std::string_view name, const qm::Json& regions) {
  std::vector<const qm::Json*> sorted;
  for (const auto& r : regions) sorted.push_back(&r);
  // Sorting pointers avoids copying the regions. Regions with equal lokey and lovel keep their
  // incoming order, so that order still affects the fingerprint.
  std::stable_sort(sorted.begin(), sorted.end(), [](const qm::Json* a, const qm::Json* b) {
    const auto key = [](const qm::Json* r) {
      return std::make_pair(falsy_as(*r, "lokey", 0), falsy_as(*r, "lovel", 0));
    };
    return key(a) < key(b);
  });
  qm::Json keys = qm::Json::array();
  for (const qm::Json* r : sorted) {
    qm::Json key = qm::Json::array({sample_file_name(*r)});
    // Every field has a fixed place, with null where it is absent. An absent lokey therefore
    // differs from 0 here, although both sort alike above.
    for (const char* field : {"lokey", "hikey", "lovel", "hivel", "pitch_keycenter", "loop_start", "loop_end", "volume",
                              "pan", "tune", "release_trigger"}) {
      key.push_back(value_or_null(*r, field));
    }
    keys.push_back(std::move(key));
  }
  return qm::Json::array({std::string(name), std::move(keys)});
}

qm::Json read_x7l_all(const std::string& x7l_path, const std::optional<std::string>& extract_dir) {
  // One open library serves the count and every performance's import, and
  // the library is hashed once for all of them.
  X7LFile lib(x7l_path);
  const std::size_t count = lib.performances.size();
  const std::string folder = folder_for(lib.path, extract_dir);
  qm::Json instruments = qm::Json::array();
  std::map<qm::Json, std::string> seen;
  std::map<std::string, std::int64_t> name_counts;
  std::vector<std::string> skipped;
  std::int64_t region_total = 0, read = 0;
  for (std::size_t i = 0; i < count; ++i) {
    qm::Json result;
    // Only the import itself is guarded: one bad performance is noted, counted from 1, and the
    // loop goes on. Errors from the grouping and naming below reach the caller.
    try {
      result = detail::import_performance(lib, i, folder);
    } catch (const std::exception& e) {
      skipped.push_back(fmt::format("performance {}: {}", i + 1, e.what()));
      continue;
    }
    if (!qm::truthy(qm::find_key(result, "regions"))) {
      skipped.push_back(fmt::format("performance {}: no importable regions", i + 1));
      continue;
    }
    ++read;
    for (auto& [key, group] : part_groups(result["regions"])) {
      const std::string part_name = part_name_of(key);
      // Taken from the plain part name, before any number is added; with the numbered name, a
      // repeated part would no longer match its first occurrence.
      qm::Json fingerprint = part_fingerprint(part_name, group);
      if (seen.count(fingerprint)) continue;
      std::string display = part_name;
      // Different sounds sharing a name are numbered: three distinct "Piano" parts become "Piano",
      // "Piano (2)" and "Piano (3)".
      if (auto it = name_counts.find(part_name); it != name_counts.end()) {
        display = fmt::format("{} ({})", part_name, ++it->second);
      } else {
        name_counts[part_name] = 1;
      }
      seen.emplace(std::move(fingerprint), display);
      // The regions must point at the single layer that instrument_of builds, whatever part they
      // came from.
      for (auto& region : group) {
        region["layerIndex"] = 0;
        region["layerName"] = "Layer 1";
      }
      // Counted before the group is moved away on the next step; regions of repeated parts are
      // left out of the total.
      region_total += static_cast<std::int64_t>(group.size());
      instruments.push_back(instrument_of(instruments.size(), display, std::move(group)));
    }
  }
  if (instruments.empty()) {
    // At most five reasons go into the message, and the minimum keeps the range inside a shorter
    // list.
    const std::vector<std::string> first(skipped.begin(), skipped.begin() + std::min<std::size_t>(5, skipped.size()));
    std::string joined;
    for (std::size_t k = 0; k < first.size(); ++k) joined += (k ? "; " : "") + first[k];
    throw qm::ValueError("no performance in this library could be imported; " + joined);
  }
  const std::string project = detail::path_stem(x7l_path);
  qm::Json report = qm::Json::object();
  report["format"] = "x7l";
  report["instrumentName"] = project;
  report["performances"] = count;
  // Includes performances whose parts were all repeats, so this number and the length of "skipped"
  // add up to "performances".
  report["performances_read"] = read;
  report["instruments_created"] = instruments.size();
  report["totalRegions"] = region_total;
  report["skipped"] = skipped;
  // Copied out before instruments is moved below; the throw above guarantees a first element.
  const qm::Json active = instruments[0]["instrumentId"];
  qm::Json out = qm::Json::object();
  out["instruments"] = std::move(instruments);
  out["activeInstrumentId"] = active;
  out["project_name"] = project;
  out["extracted_samples_dir"] = folder;
  out["import_report"] = std::move(report);
  return out;
}

}  // namespace qm::formats::x7l
