// read_txperf: each slot's program read and merged into one result.
#include <cstdio>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_program_parse.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/tx_xml.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "common/log.hpp"

namespace qm::formats::tx16wx {

namespace {

// A slot whose program was read. `number` is its 1-based place among all slot elements, counting
// those that failed; `res` is the read_txprog result, which merge_slots changes in place.
struct LoadedSlot {
  std::int64_t number = 0;
  std::string label;
  std::string program_path;
  Json res;
};

// A bare file name has no parent folder, so "." stands for the current directory.
std::string folder_of(const std::string& path) {
  std::string folder = parent_folder(path);
  return folder.empty() ? std::string(".") : folder;
}

// An absent key or a value that gives no integer counts as 0, so the sums and layer shifts in
// merge_slots need no checks of their own.
std::int64_t int_or_zero(const Json& record, std::string_view key) {
  const Json* v = find_key(record, key);
  const Json n = v == nullptr ? Json(0) : as_int(*v, 0);
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

// The audio-state summary a slot's report ends with (digits are ASCII here).
bool is_not_playable_summary(const std::string& text) {
  // Both lambdas move this shared position forward, so each one starts where the last stopped, and
  // && ends the match at the first failure.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  const auto literal = [&](std::string_view s) {
    if (text.compare(i, s.size(), s) != 0) return false;
    i += s.size();
    return true;
  };
  // Matches a text such as "3 of 12 region(s) are not playable". Only the beginning is compared,
  // so further text after it does not matter.
  return digits() && literal(" of ") && digits() && literal(" region(s) are not playable");
}

// Id "r1" of slot 2 becomes "txperf_s2_r1", which keeps ids of different slots apart. The prefix
// must be applied once per record, since a second call would stack it.
void prefix_ids(Json& records, const std::string& prefix) {
  for (auto& r : records)
    if (r.is_object()) r["id"] = prefix + value_text(r.value("id", Json(nullptr)));
}

// Takes the first instrument the program read produced, or builds one from its layers and regions.
// merge_slots calls this after prefixing the ids, so the instrument's regions carry the same ids
// as the merged list.
Json slot_instrument(const LoadedSlot& slot) {
  const Json& res = slot.res;
  if (const Json* instruments = find_key(res, "instruments");
      instruments && instruments->is_array() && !instruments->empty())
    return (*instruments)[0];
  std::string name = model::path_stem(slot.program_path);
  if (name.empty()) name = slot.label;
  Json layers = Json::array();
  const Json empty = Json::array();
  const Json& names = res.contains("layers") ? res["layers"] : empty;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json regions = Json::array();
    for (const auto& r : res["regions"]) {
      // The comparison uses the slot's own 0-based layer indices, not the shifted ones merge_slots
      // gives to its copies. A region without an integer index joins no layer here.
      const Json* index = find_key(r, "layerIndex");
      if (index && index->is_number_integer() && index->get<std::int64_t>() == static_cast<std::int64_t>(i))
        regions.push_back(r);
    }
    layers.push_back({{"name", names[i]}, {"regions", std::move(regions)}});
  }
  return {{"name", name}, {"layers", std::move(layers)}};
}

// A performance field replaces a report field of the same name, so this runs after the report has
// been built.
void add_performance_fields(Json& report, const Json& performance) {
  for (const auto& [k, v] : performance.items()) report[k] = v;
}

// `loaded` must not be empty: the drum test at the end would hold for an empty list and then read
// its front. read_txperf handles zero slots and one slot itself.
Json merge_slots(std::vector<LoadedSlot>& loaded, const Json& problems, const Json& performance,
                 const std::string& project_name, const std::string& extracted) {
  Json instruments = Json::array(), regions = Json::array(), unresolved = Json::array(), layer_names = Json::array();
  // Problems of slots that failed to load come first, ahead of the warnings of the slots that
  // loaded.
  Json warnings = problems;
  Json missing = Json::array();
  std::int64_t refs = 0, unsupported = 0, seen = 0, skipped = 0;
  for (LoadedSlot& slot : loaded) {
    Json& res = slot.res;
    const Json report = res.value("import_report", Json::object());
    const std::string prefix = "txperf_s" + std::to_string(slot.number) + "_";
    prefix_ids(res["regions"], prefix);
    prefix_ids(res["unresolved_regions"], prefix);
    // The drum instrument's layers hold copies of the same records.
    if (res.contains("instruments"))
      for (auto& instrument : res["instruments"])
        if (instrument.contains("layers"))
          for (auto& layer : instrument["layers"])
            if (layer.contains("regions")) prefix_ids(layer["regions"], prefix);
    instruments.push_back(slot_instrument(slot));
    // Taken before this slot's layer names are appended, so it equals the number of layers of the
    // earlier slots. After a slot with two layers, the next slot's layerIndex 1 becomes 3.
    const auto offset = static_cast<std::int64_t>(layer_names.size());
    for (const auto& r : res["regions"]) {
      // The shift goes into a copy, so the slot's own record keeps its original index.
      Json copy = r;
      copy["layerIndex"] = int_or_zero(r, "layerIndex") + offset;
      regions.push_back(std::move(copy));
    }
    for (const auto& r : res["unresolved_regions"]) unresolved.push_back(r);
    if (res.contains("layers"))
      for (const auto& name : res["layers"]) layer_names.push_back(name);
    if (const Json* files = find_key(report, "missingFiles"); files && files->is_array())
      for (const auto& f : *files) missing.push_back(f);
    if (const Json* ws = find_key(report, "warnings"); ws && ws->is_array())
      for (const auto& w : *ws) {
        const std::string text = value_text(w);
        // A slot's summary counts that slot alone; it is dropped because add_audio_state_report
        // below works on the merged regions.
        if (!is_not_playable_summary(text))
          warnings.push_back("Slot " + std::to_string(slot.number) + " (" + slot.label + "): " + text);
      }
    refs += int_or_zero(report, "totalSampleReferences");
    unsupported += int_or_zero(report, "unsupportedSamples");
    seen += int_or_zero(report, "zones_seen");
    skipped += int_or_zero(report, "zones_skipped");
  }
  const auto count = static_cast<std::int64_t>(regions.size());
  Json report = model::build_import_report(count, refs, count, unsupported, missing, warnings, Json::array());
  report["sample_storage"] = "external";
  report["instruments_found"] = static_cast<std::int64_t>(instruments.size());
  report["groups_found"] = static_cast<std::int64_t>(layer_names.size());
  report["group_names"] = layer_names;
  report["group_source"] = "txperf_slots";
  report["zones_seen"] = seen;
  report["zones_skipped"] = skipped;
  add_performance_fields(report, performance);
  // Both report calls read the merged lists, so they must run before `regions` and `unresolved`
  // are moved into the result.
  model::add_mapping_report(report, regions, "txprog_xml_zones");
  model::add_audio_state_report(report, regions, unresolved);

  Json result = Json::object();
  result["project_name"] = project_name;
  result["layer_group_name"] = project_name;
  result["regions"] = std::move(regions);
  result["layers"] = layer_names.empty() ? Json::array({"Sustain"}) : layer_names;
  result["unresolved_regions"] = std::move(unresolved);
  result["extracted_samples_dir"] = extracted;
  result["import_report"] = std::move(report);
  result["instruments"] = std::move(instruments);
  // One slot in another mode is enough to leave "mode" unset for the whole performance. When all
  // are drums, the detection record is taken from the first loaded slot.
  const bool all_drums = std::all_of(loaded.begin(), loaded.end(),
                                     [](const LoadedSlot& s) { return s.res.value("mode", Json(nullptr)) == "drums"; });
  if (all_drums) {
    result["mode"] = "drums";
    result["map_mode_detection"] = loaded.front().res.value("map_mode_detection", Json(nullptr));
  }
  return result;
}

}  // namespace

// Gives no value when the performance file is missing or its XML cannot be read. Trouble with
// single slots is collected in `problems` instead, and a performance with no usable slot still
// gives a result, with empty regions.
std::optional<Json> read_txperf(const std::string& txperf_path, const std::optional<std::string>& extract_dir) {
  if (!exists_follow(txperf_path)) {
    qm::log_raw("[TXPERF IMPORTER] File not found: " + txperf_path);
    set_last_tx_read_refusal(last_component(txperf_path) + " does not exist");
    return std::nullopt;
  }
  const auto doc = read_tx_xml(txperf_path, "TXPERF IMPORTER");
  if (!doc) return std::nullopt;
  const std::string txperf_dir = folder_of(txperf_path);
  std::string project_name = model::path_stem(txperf_path);
  if (project_name.empty()) project_name = "TXPERF_Import";
  const bool has_extract = extract_dir && !extract_dir->empty();
  // Programs are looked for beside the performance, and also in the extract folder when one is
  // given.
  std::vector<std::string> search_dirs = {txperf_dir};
  if (has_extract) search_dirs.push_back(*extract_dir);

  std::vector<LoadedSlot> loaded;
  Json problems = Json::array();
  std::int64_t number = 0, read = 0, records = 0, not_read = 0;
  for (const TxElement& child : doc->root().children()) {
    if (child.local_name() != "slot") continue;
    // Counted before the limit test, so messages, fallback labels and id prefixes follow the
    // slot's position in the file even when earlier slots failed.
    ++number;
    // Bounded work: a performance can name one large program many times.
    if (read >= MAX_TXPERF_SLOTS || records >= MAX_TXPERF_RECORDS) {
      // The loop goes on so that the skipped slots can be counted for the message. The limits are
      // tested between slots, so the last program read may carry `records` past its limit.
      ++not_read;
      continue;
    }
    // Counts attempts, so a slot whose program is missing also uses up the slot limit.
    ++read;
    const Json a = attrs(child);
    const Json* label_value = find_key(a, "name");
    const std::string label =
        (label_value && label_value->is_string() && !label_value->get_ref<const std::string&>().empty())
            ? label_value->get<std::string>()
            : "Slot " + std::to_string(number);
    const std::string program_ref = a.value("program", std::string());
    const std::string head = "Slot " + std::to_string(number) + " (" + label + "): program '" + program_ref + "'";
    const auto program_path = resolve_tx_file(program_ref, search_dirs);
    if (!program_path) {
      problems.push_back(head + " was not found.");
      continue;
    }
    // Without an extract folder the program's own folder is passed, which can differ from the
    // performance's.
    auto res = read_txprog(*program_path, has_extract ? *extract_dir : folder_of(*program_path), true);
    if (!res) {
      problems.push_back(head + " could not be read.");
      continue;
    }
    // Unresolved regions count towards the limit too. The sizes are taken here because the next
    // statement moves the result away.
    records += static_cast<std::int64_t>((*res)["regions"].size() + (*res)["unresolved_regions"].size());
    loaded.push_back({number, label, *program_path, std::move(*res)});
  }
  if (not_read > 0)
    problems.push_back(std::to_string(not_read) + " further slot(s) were not read: the import limit is " +
                       std::to_string(MAX_TXPERF_SLOTS) + " slots and " + std::to_string(MAX_TXPERF_RECORDS) +
                       " regions.");
  if (number == 0) problems.push_back("The performance has no slots.");

  const Json* root_name = nullptr;
  // root_name points into this record, so the record has to outlive its use below.
  const Json root_attrs = attrs(doc->root());
  root_name = find_key(root_attrs, "name");
  Json performance = Json::object();
  performance["source_format"] = "txperf";
  performance["performance_name"] =
      (root_name && root_name->is_string() && !root_name->get_ref<const std::string&>().empty()) ? *root_name
                                                                                                 : Json(project_name);
  performance["slots_found"] = number;
  performance["slots_imported"] = static_cast<std::int64_t>(loaded.size());
  qm::log_raw("[TXPERF IMPORTER] " + txperf_path + ": " + std::to_string(number) + " slot(s), " +
              std::to_string(loaded.size()) + " imported");
  const std::string extracted = has_extract ? *extract_dir : txperf_dir;

  // With nothing imported, the problems go into the last list of the report, whereas merge_slots
  // passes them as warnings.
  if (loaded.empty()) {
    Json report = model::build_import_report(0, 0, 0, 0, Json::array(), Json::array(), problems);
    add_performance_fields(report, performance);
    Json result = Json::object();
    result["project_name"] = project_name;
    result["layer_group_name"] = project_name;
    result["regions"] = Json::array();
    result["layers"] = Json::array();
    result["unresolved_regions"] = Json::array();
    result["extracted_samples_dir"] = extracted;
    result["import_report"] = std::move(report);
    return result;
  }
  // A single slot needs no merging: its ids stay without a prefix, its layer indices unshifted,
  // and its own report is kept with the problems added after its warnings.
  if (loaded.size() == 1) {
    Json result = std::move(loaded.front().res);
    result["project_name"] = project_name;
    result["layer_group_name"] = project_name;
    Json& report = result["import_report"];
    Json& warnings = report["warnings"];
    // Makes sure there is a list to append to when the slot's report has none.
    if (!warnings.is_array()) warnings = Json::array();
    for (const auto& p : problems) warnings.push_back(p);
    add_performance_fields(report, performance);
    return result;
  }
  return merge_slots(loaded, problems, performance, project_name, extracted);
}

}  // namespace qm::formats::tx16wx
