#pragma once
// GET /api/project/load: opens any instrument or project file by its
// extension (Kontakt, EXS24, X7L, NSMP3, Roland expansions, TX16Wx, Korg KSC
// and KMP, Nord projects, SoundFont 2, GIG, and SFZ for everything else) and
// answers the project.
#include <functional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::api {

// What a format branch gets of the request.
struct ProjectLoadRequest {
  std::string path;               // the query's sfz_path
  std::string folder;             // the folder of `path`, as written
  std::string session_id;         // the query's, as received
  std::string project_workspace;  // the query's output_dir, as received
};

// A format whose reader lives outside this library answers through its
// branch; an unbound branch answers 501 "Not implemented yet: <format> import".
// Formats: "Kontakt", "EXS24", "X7L", "NSMP3", "Roland", "TX16Wx", "Korg KSC",
// "Korg KMP", "Nord project".
using ProjectLoadBranch = std::function<Json(const ProjectLoadRequest& request)>;
void set_project_load_branch(std::string_view format, ProjectLoadBranch branch);

// Evicts the parked idle plug-in workers before a project opens (bound at
// start-up to the live host control; nothing until then).
void set_parked_worker_eviction(std::function<void(const std::string& reason)> evict);
// Evicts the parked plug-in workers through the installed hook (if any).
void evict_parked_workers(const std::string& reason);

// The Kontakt branch over a reader's result: 500 when there is none, the
// result's folders allowed, the guard applied, map modes added.
Json answer_kontakt_result(std::optional<Json> result);

// The handler, with the validated query (sfz_path, sample_search_dir,
// session_id, output_dir).
Json load_project_any(const Json& query);

void install_project_load_route();

}  // namespace qm::api
