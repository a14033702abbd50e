#pragma once
// Opening an SFZ document as a project: from the "autosampler.json" sidecar
// a sampling run wrote beside it when the sidecar belongs to it, else by
// parsing the SFZ text and finding its samples.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

struct SfzProjectInputs {
  std::string sfz_path;
  std::string sample_search_dir;  // as the request gave it ("~" allowed)
  std::string output_dir;         // the document's folder
};

// The sidecar's project (project_name, layers, layers_meta, layer_group_name,
// regions, fx_rack, saved_fx_rack, fx_errors), or nullopt when there is none,
// it names another .sfz, or it is damaged (the damage then becomes a warning
// in `warnings` and the file stays as it is).
std::optional<Json> load_sfz_sidecar(const SfzProjectInputs& inputs, std::vector<std::string>& warnings);

// The parsed project (project_name, regions, layers, import_report, and
// warnings when there are any). An opcode that does not convert is ignored
// (a region whose key range does not convert is left out), each named by
// file and line in the warnings. HttpError 422 naming the file, with the
// includes it read and every warning, when it holds no region that can be
// read; 413 past the size bounds; 500 with the error's text when the
// document cannot be read.
Json parse_sfz_project(const SfzProjectInputs& inputs, const std::vector<std::string>& warnings);

}  // namespace qm::api
