#pragma once
// The working state of one read_txprog call, shared by its stages: the zone
// plan, the regions built from it and the result assembled at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "formats/tx16wx/tx_program_parse.hpp"
#include "formats/tx16wx/tx_reader.hpp"

namespace qm::formats::tx16wx::detail {

// One zone planned as a drum key.
struct TxKeyedZone {
  std::int64_t key = 0;
  std::size_t order = 0;
  std::size_t group = 0;  // index into TxProgram::groups
  std::size_t zone = 0;   // index into that group's regions
  std::string name;
  Json family;  // a family letter or null
  const TxWaveMatrix* matrix = nullptr;
};

// One unit of region building.
struct TxZoneBatch {
  std::size_t group = 0;
  std::int64_t layer = 0;
  std::string name;
  std::vector<std::size_t> zones;  // indices into the group's regions
};

struct TxReadState {
  explicit TxReadState(const TxProgram& p, bool txperf) : prog(p), from_txperf(txperf) {}

  const TxProgram& prog;
  bool from_txperf = false;

  // The plan.
  std::optional<std::vector<TxKeyedZone>> drum_kit;
  std::vector<std::string> layer_names;
  std::vector<TxZoneBatch> zone_batches;

  // What the zones gave.
  Json regions = Json::array();
  Json unresolved_regions = Json::array();
  Json missing_refs = Json::array();
  std::int64_t unsupported_count = 0;
  std::int64_t zones_seen = 0;
  std::int64_t zones_skipped = 0;
  std::int64_t unreachable_cells = 0;
  bool zone_limit_reached = false;

  // One header probe and one metadata read per file, however many cells name it.
  std::unordered_map<std::string, Json> probes;
  std::unordered_map<std::string, std::optional<Json>> metadata;
  const Json& probe(const std::string& path);
  const std::optional<Json>& sampler_metadata(const std::string& path);

  // Counts one more zone or cell; false once the limit is reached.
  bool count_zone();
};

// Zone plan (drum-kit test, layers, batches).
void plan_zones(TxReadState& state);
// The display name of a wave matrix.
std::string matrix_name(const TxProgram& prog, const std::string& matrix_id);
// Every batch's zones into regions and unresolved records.
void build_regions(TxReadState& state);
// The drum-kit payload: mode, instruments, map_mode_detection.
Json drum_kit_payload(const std::string& kit_name, const std::vector<TxKeyedZone>& drum_kit, const Json& regions,
                      const TxProgram& prog);

// "txprog_rgn_<n>".
std::string region_id(std::int64_t n);
// The twelve keys of a record whose sample cannot be played.
Json unresolved_record(std::int64_t n, const std::string& name, const std::string& reference,
                       const std::string& sample_path, std::string_view mapping_source,
                       const std::string& resolution_status, const Json& decode_status, const Json& decode_error);

}  // namespace qm::formats::tx16wx::detail
