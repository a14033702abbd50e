// The zone plan of a TX16Wx program (drum kit or layers per group name) and
// the drum-kit payload built from it.
#include <algorithm>

#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_reader_internal.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::tx16wx::detail {

// ---------------------------------------------------------------------------
// Shared pieces

const Json& TxReadState::probe(const std::string& path) {
  // Entries stay in place when an unordered_map rehashes, so the returned reference remains valid
  // while later probes insert more files.
  auto it = probes.find(path);
  if (it == probes.end()) it = probes.emplace(path, model::probe_audio(path)).first;
  return it->second;
}

const std::optional<Json>& TxReadState::sampler_metadata(const std::string& path) {
  // The optional itself is cached, so a file that gave no metadata is remembered as such and is
  // not read a second time.
  auto it = metadata.find(path);
  if (it == metadata.end()) it = metadata.emplace(path, model::read_wav_sampler_metadata(path)).first;
  return it->second;
}

bool TxReadState::count_zone() {
  // The test comes before the increment, so zones_seen stops at MAX_TXPROG_ZONES. A program with
  // exactly that many zones ends without the flag; it takes one more call to raise it, and
  // ZoneBuilder::run then stops.
  if (zones_seen >= MAX_TXPROG_ZONES) {
    zone_limit_reached = true;
    return false;
  }
  ++zones_seen;
  return true;
}

std::string region_id(std::int64_t n) { return "txprog_rgn_" + std::to_string(n); }

Json unresolved_record(std::int64_t n, const std::string& name, const std::string& reference,
                       const std::string& sample_path, std::string_view mapping_source,
                       const std::string& resolution_status, const Json& decode_status, const Json& decode_error) {
  // An empty path becomes null, and the three path keys below share that value, so they agree on
  // whether a file was found.
  const Json path = sample_path.empty() ? Json(nullptr) : Json(sample_path);
  Json r = Json::object();
  r["id"] = region_id(n);
  r["name"] = name;
  r["originalSampleReference"] = reference;
  r["resolvedAudioPath"] = path;
  r["sourceAudioPath"] = path;
  r["absolute_path"] = path;
  r["is_linked"] = true;
  r["mapping_source"] = std::string(mapping_source);
  r["resolution_status"] = resolution_status;
  r["decode_status"] = decode_status;
  r["decode_error"] = decode_error;
  r["playable"] = false;
  return r;
}

std::string matrix_name(const TxProgram& prog, const std::string& matrix_id) {
  // The name inside a loaded matrix wins over its file name. An entry can exist without a matrix
  // in it, hence the second test before the dereference.
  if (const auto* loaded = prog.matrices.find(matrix_id); loaded != nullptr && *loaded) return (*loaded)->name;
  const std::string* declared = prog.matrix_paths.find(matrix_id);
  const std::string portable = model::normalize_sample_reference(Json(declared ? *declared : std::string()));
  const auto slash = portable.rfind('/');
  // path_stem gets the last path part alone: from "kits/Snare.x" it sees "Snare.x". An undeclared
  // id starts from an empty text and normally ends at the fallback below, where id 7 gives "Matrix
  // 7".
  const std::string stem = model::path_stem(slash == std::string::npos ? portable : portable.substr(slash + 1));
  if (!stem.empty()) return stem;
  return "Matrix " + matrix_id;
}

// ---------------------------------------------------------------------------
// The plan

namespace {

// Gives nullptr for a zone without a reference, for an unknown id and for an entry that holds no
// matrix. The pointer leads into prog, so a TxKeyedZone must not outlive the program.
const TxWaveMatrix* loaded_matrix(const TxProgram& prog, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto* entry = prog.matrices.find(*id);
  return (entry != nullptr && *entry) ? &**entry : nullptr;
}

// The drum keys of a program whose every zone plays one key, or nothing.
std::optional<std::vector<TxKeyedZone>> drum_kit_scan(const TxReadState& state) {
  const TxProgram& prog = state.prog;
  const bool any_matrix = std::any_of(prog.zone_jobs.begin(), prog.zone_jobs.end(), [&](const auto& job) {
    return prog.groups[job.first].regions[job.second].matrix_ref.has_value();
  });
  // Without a single matrix reference the program is planned by layers, even if its zones have one
  // key each.
  if (!any_matrix) return std::nullopt;
  std::vector<TxKeyedZone> keyed;
  for (std::size_t order = 0; order < prog.zone_jobs.size(); ++order) {
    const auto [g, z] = prog.zone_jobs[order];
    const TxGroup& group = prog.groups[g];
    const TxZone& zone = group.regions[z];
    const auto low = zone.bounds.low;
    // A zone with a low bound and no high bound counts as one key: low 36 alone passes, 36 to 37
    // does not. One failing zone, or one without a low bound, rules out the kit for the whole
    // program.
    const auto high = zone.bounds.high ? zone.bounds.high : low;
    if (!low || high != low) return std::nullopt;
    TxKeyedZone k;
    k.key = *low;
    k.order = order;
    k.group = g;
    k.zone = z;
    k.name = zone.matrix_ref ? matrix_name(prog, *zone.matrix_ref) : group.name;
    k.family = tx_family_prefix(k.name);
    // The group name is the second chance for a family, so a matrix named without a prefix can
    // still belong to one.
    if (k.family.is_null()) k.family = tx_family_prefix(group.name);
    k.matrix = loaded_matrix(prog, zone.matrix_ref);
    keyed.push_back(std::move(k));
  }
  const bool families = std::all_of(keyed.begin(), keyed.end(), [](const auto& k) { return !k.family.is_null(); });
  // A program taken from a txperf needs no family letters. Otherwise a single zone without a
  // family sends the program to the layer plan.
  if (keyed.empty() || !(state.from_txperf || families)) return std::nullopt;
  // Keys rise and equal keys keep their order from zone_jobs. The position in this list becomes
  // the layer number in plan_zones and again in drum_kit_payload, so both must see the same order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const TxKeyedZone& a, const TxKeyedZone& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
  return keyed;
}

}  // namespace

void plan_zones(TxReadState& state) {
  const TxProgram& prog = state.prog;
  state.drum_kit = drum_kit_scan(state);
  if (state.drum_kit) {
    for (std::size_t i = 0; i < state.drum_kit->size(); ++i) {
      const TxKeyedZone& k = (*state.drum_kit)[i];
      state.layer_names.push_back(k.name);
      // A kit zone gets a layer and a batch of its own. Zones on keys 38 and 36 were sorted to 36
      // and 38, so they become layers 0 and 1.
      state.zone_batches.push_back({k.group, static_cast<std::int64_t>(i), k.name, {k.zone}});
    }
    return;
  }
  // Groups with equal names share a layer but keep separate batches, because zone indices mean
  // something only within their own group. Groups A, B, A give layers 0, 1, 0, two layer names and
  // three batches.
  std::unordered_map<std::string, std::int64_t> layer_by_group;
  for (std::size_t g = 0; g < prog.groups.size(); ++g) {
    const std::string& name = prog.groups[g].name;
    auto it = layer_by_group.find(name);
    if (it == layer_by_group.end()) {
      // The size is read before the name is pushed, which makes the layer number equal to the
      // name's index in layer_names.
      it = layer_by_group.emplace(name, static_cast<std::int64_t>(state.layer_names.size())).first;
      state.layer_names.push_back(name);
    }
    TxZoneBatch batch{g, it->second, name, {}};
    for (std::size_t z = 0; z < prog.groups[g].regions.size(); ++z) batch.zones.push_back(z);
    state.zone_batches.push_back(std::move(batch));
  }
}

// ---------------------------------------------------------------------------
// The drum-kit payload

namespace {

// Measures the longest row. A result of 0, for a null matrix or one without cells, tells
// drum_kit_payload to count from the regions instead.
std::int64_t matrix_width(const TxWaveMatrix* matrix) {
  std::size_t width = 0;
  if (matrix != nullptr)
    for (const auto& row : matrix->rows) width = std::max(width, row.cells.size());
  return static_cast<std::int64_t>(width);
}

// The answer is fixed because drum_kit_scan has already checked that low and high agree in the
// zones of the kit.
Json verdict() {
  return {{"mode", "drums"},
          {"source", "file-declared"},
          {"confidence", 1.0},
          {"auto_apply", true},
          {"reasons", Json::array({"TX16Wx wave-matrix drum kit: every zone is one key"})},
          {"warnings", Json::array()}};
}

}  // namespace

Json drum_kit_payload(const std::string& kit_name, const std::vector<TxKeyedZone>& drum_kit, const Json& regions,
                      const TxProgram& prog) {
  const DrumFamilyTables tables = drum_family_tables();
  Json layers = Json::array();
  // Runs parallel to layers and drum_kit: index i means the same kit zone in all three.
  std::vector<std::int64_t> widths;
  for (const auto& k : drum_kit) {
    layers.push_back({{"name", k.name}, {"chokeGroup", prog.groups[k.group].choke}, {"regions", Json::array()}});
    widths.push_back(matrix_width(k.matrix));
  }
  for (const auto& region : regions) {
    const Json* index = find_key(region, "layerIndex");
    if (index == nullptr || !index->is_number_integer()) continue;
    const auto i = index->get<std::int64_t>();
    // The lower bound matters as much as the upper one: a negative index cast to size_t would turn
    // into a huge one. Regions that fail these tests go into no layer.
    if (i >= 0 && i < static_cast<std::int64_t>(layers.size()))
      layers[static_cast<std::size_t>(i)]["regions"].push_back(region);
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // The matrix width counts cells as declared, so a row of four with one playable sample still
    // gives 4. Without a width the highest roundRobinIndex decides, with null and 0 read as 1.
    std::int64_t count = widths[i];
    if (count == 0) {
      count = 1;
      for (const auto& region : layers[i]["regions"]) {
        const Json rr = as_int(region.value("roundRobinIndex", Json(nullptr)), 0);
        const std::int64_t n = rr.is_number_integer() && rr.get<std::int64_t>() != 0 ? rr.get<std::int64_t>() : 1;
        count = std::max(count, n);
      }
    }
    layers[i]["roundRobinCount"] = std::max<std::int64_t>(1, count);
  }
  Json assignments = Json::object();
  for (const auto& k : drum_kit) {
    const std::string note = std::to_string(k.key);
    // The first zone on a key wins, which after the sort is the earliest one in zone_jobs.
    if (assignments.contains(note)) continue;
    // The test looks at k.name and not at k.family, since the family may come from the group name;
    // cutting two characters would then damage a name that has no prefix.
    const std::string sub = tx_family_prefix(k.name).is_null() ? k.name : strip(k.name.substr(2));
    // This icon stays when the zone has no family, which a txperf allows, or when the table does
    // not list it.
    std::string icon = "not-assigned";
    if (k.family.is_string())
      for (const auto& [family, id] : tables.icon_by_family)
        if (family == k.family.get_ref<const std::string&>()) icon = id;
    assignments[note] = {{"midiNote", k.key}, {"iconType", icon}, {"subName", sub}};
  }
  Json instrument = {{"name", kit_name},
                     {"voiceType", "DRUM_KIT"},
                     {"drumKeyAssignments", std::move(assignments)},
                     {"layers", std::move(layers)}};
  return {{"mode", "drums"}, {"instruments", Json::array({std::move(instrument)})}, {"map_mode_detection", verdict()}};
}

}  // namespace qm::formats::tx16wx::detail
