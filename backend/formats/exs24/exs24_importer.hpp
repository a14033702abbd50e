#pragma once
// EXS24 instruments into the region model: the preparation service's plan
// walked into layers, round-robin takes and region records that play the
// samples where the resolver found them (nothing is copied), with the import
// report and the map-mode payload the front end loads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/exs24/exs24_import_plan.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::exs24 {

inline constexpr std::string_view UNGROUPED_LAYER_NAME = "Ungrouped";
inline constexpr std::int64_t PAN_LIMIT = 100;
inline constexpr std::int64_t FINE_TUNE_LIMIT = 100;
inline constexpr std::int64_t COARSE_TUNE_LIMIT = 120;

struct ReadOptions {
  std::optional<std::vector<std::string>> search_roots;
  qm::Json user_selected_map_mode = nullptr;
};

// The import result (success, format, project_name, layer_group_name,
// exs_path, regions, unresolved_regions, layers, instruments,
// activeInstrumentId, extracted_samples_dir, import_report,
// map_mode_detection, warnings, summary). An EXS24PreparationError passes
// through unchanged so that the caller answers by its code.
qm::Json read_exs24(const std::string& exs_path, const std::optional<std::string>& extract_dir = std::nullopt,
                    const ReadOptions& options = {});

namespace importer_detail {

struct LayerTable {
  std::vector<qm::Json> layers;                                        // seven-key layer records
  std::map<std::optional<std::int64_t>, std::int64_t> index_by_group;  // nullopt: the ungrouped layer
};
LayerTable layer_table(const EXS24ImportPlan& plan);

// Per group: (take, chain head) when its round-robin chain leads to a head,
// else (its stored position, null).
using TakePair = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
std::map<std::int64_t, TakePair> round_robin_takes(const std::vector<ImportPlanGroup>& groups);

// The 44-key record of one zone before the region model normalises it.
qm::Json region_record(const ImportPlanRegion& region, const ImportPlanSample* sample, std::int64_t layer_index,
                       const std::string& layer_name, const ImportPlanGroup* group, const TakePair& round_robin,
                       const std::string& chain_scope);

// The import on `threads` helper threads (read_exs24 takes
// import_helper_threads()); 1 builds everything on the calling thread. The
// answer is the same for any count. `probe` stands in for probe_audio when
// given (it is called from the helper threads).
qm::Json read_exs24_with(const std::string& exs_path, const std::optional<std::string>& extract_dir,
                         const ReadOptions& options, unsigned threads, const model::DecodeProbe& probe = {});

std::string safe_token(const std::optional<std::string>& name);
qm::Json map_mode_payload(const EXS24ImportPlan& plan);

}  // namespace importer_detail

}  // namespace qm::formats::exs24
