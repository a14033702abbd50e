#include "api/import/project_load.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/import/import_result_guards.hpp"
#include "api/import/sfz_import.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/storage/audio_store.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

std::mutex g_hooks_mutex;
std::map<std::string, ProjectLoadBranch, std::less<>> g_branches;
std::function<void(const std::string&)> g_evict;

ProjectLoadBranch branch_for(std::string_view format) {
  std::lock_guard lock(g_hooks_mutex);
  auto it = g_branches.find(format);
  return it == g_branches.end() ? ProjectLoadBranch() : it->second;
}

Json delegate(std::string_view format, const ProjectLoadRequest& request) {
  ProjectLoadBranch branch = branch_for(format);
  if (!branch) throw HttpError(501, "Not implemented yet: " + std::string(format) + " import");
  // Whatever the format, an instrument none of whose regions can sound is
  // refused alike, naming why.
  Json result = branch(request);
  refuse_unplayable(result, last_component(request.path));
  return result;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// SoundFont 2 and GIG files unpack into the private folder of their content.
Json private_bank(const ProjectLoadRequest& request, std::string_view tag, std::string_view failed,
                  const std::function<std::optional<Json>(const std::string& path, const std::string& folder,
                                                          const std::string& digest)>& read) {
  // A refused file takes its private folder with it.
  app::PendingMaterialization pending = app::PendingMaterialization::of_file(request.path, tag);
  // The digest that names the folder: a reader naming its samples by it
  // need not hash the file again.
  std::optional<Json> result = read(request.path, pending.path(), pending.digest());
  // The readers give their reason where they have one; without it the
  // file still exists and is a regular file, so it is the file they could
  // not read.
  if (!result) throw HttpError(400, std::string(failed));
  refuse_unplayable(*result, last_component(request.path));
  pending.keep();
  return std::move(*result);
}

std::string text_of(const Json& query, const char* key) {
  const Json* value = find_key(query, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

void set_project_load_branch(std::string_view format, ProjectLoadBranch branch) {
  std::lock_guard lock(g_hooks_mutex);
  g_branches[std::string(format)] = std::move(branch);
}

void set_parked_worker_eviction(std::function<void(const std::string& reason)> evict) {
  std::lock_guard lock(g_hooks_mutex);
  g_evict = std::move(evict);
}

void evict_parked_workers(const std::string& reason) {
  std::function<void(const std::string&)> evict;
  {
    std::lock_guard lock(g_hooks_mutex);
    evict = g_evict;
  }
  if (evict) evict(reason);
}

Json answer_kontakt_result(std::optional<Json> result) {
  if (!result) throw HttpError(400, kontakt_refusal("Failed to parse Kontakt (.nki/.nkm) file: "));
  // A file that was not read as Kontakt at all lends no folder a root.
  refuse_foreign_kontakt_file(*result);
  register_nki_result_roots(*result);
  guard_nki_result(*result);
  return std::move(sampling::with_instrument_map_modes(*result));
}

Json load_project_any(const Json& query) {
  ProjectLoadRequest request;
  request.path = text_of(query, "sfz_path");
  request.session_id = text_of(query, "session_id");
  const std::string sample_search_dir = text_of(query, "sample_search_dir");

  evict_parked_workers("project loaded");
  if (request.path.empty() || !exists_follow(request.path)) throw HttpError(404, "File not found.");
  // Every reader below opens the file: a folder or a named pipe is refused
  // before any of them does.
  app::require_openable_file(request.path);

  request.project_workspace = text_of(query, "output_dir");
  request.folder = parent_folder(request.path);
  // Only an absolute folder is registered: relative folders are resolved
  // by the store, and an empty one (a bare file name) would mean the
  // backend's working folder.
  if (!request.folder.empty()) app::keep_place(abs_path(request.folder), app::PlaceOrigin::Picked);
  if (!sample_search_dir.empty()) {
    const std::string expanded = expand_user(sample_search_dir);
    if (is_directory_follow(expanded)) app::keep_place(abs_path(expanded), app::PlaceOrigin::Searched);
  }

  const std::string lower = to_lower(request.path);
  if (ends_with(lower, ".nki") || ends_with(lower, ".nkm")) return delegate("Kontakt", request);
  if (ends_with(lower, ".exs")) return delegate("EXS24", request);
  if (ends_with(lower, ".x7l")) return delegate("X7L", request);
  if (ends_with(lower, ".nsmp3")) return delegate("NSMP3", request);
  if (ends_with(lower, ".exz") || ends_with(lower, ".bin")) return delegate("Roland", request);
  if (ends_with(lower, ".txprog")) return delegate("TX16Wx", request);
  // Binary formats with readers of their own, never SFZ text.
  if (ends_with(lower, ".kmp")) return delegate("Korg KMP", request);
  if (ends_with(lower, ".ksc")) return delegate("Korg KSC", request);
  if (ends_with(lower, ".nsmpproj")) return delegate("Nord project", request);
  if (ends_with(lower, ".sf2"))
    return private_bank(
        request, "SF2", "Failed to parse SF2 file: the file is no SoundFont 2 bank the reader can read.",
        [](const std::string& p, const std::string& f, const std::string&) {
          auto result = formats::sf2::read_sf2(p, f);
          // The reader's reason, when it has one, says more than the log pointer.
          // A file it names a reason for is the user's wrong file: 400.
          if (!result && !formats::sf2::last_sf2_read_refusal().empty())
            throw http::reader_refusal("Failed to parse SF2 file: " + formats::sf2::last_sf2_read_refusal() + ".");
          return result;
        });
  if (ends_with(lower, ".gig"))
    return private_bank(request, "GIG", "Failed to parse GIG file: the file is no GigaStudio bank the reader can read.",
                        [](const std::string& p, const std::string& f, const std::string& d) {
                          auto result = formats::gig::read_gig(p, f, d);
                          if (!result && !formats::gig::last_gig_read_refusal().empty())
                            throw http::reader_refusal(
                                "Failed to parse GIG file: " + formats::gig::last_gig_read_refusal() + ".");
                          // A file cut short with nothing whole left is refused, never a project without sound.
                          if (result && !formats::gig::last_gig_read_refusal().empty())
                            throw HttpError(422, "GIG file refused: " + formats::gig::last_gig_read_refusal() + ".");
                          return result;
                        });

  std::vector<std::string> warnings;
  const SfzProjectInputs inputs{request.path, sample_search_dir, request.folder};
  if (std::optional<Json> sidecar = load_sfz_sidecar(inputs, warnings)) return std::move(*sidecar);
  return parse_sfz_project(inputs, warnings);
}

void install_project_load_route() {
  app::bind_json_route_handler("load_project_any",
                               [](const Json& query, qm::http::Request&) { return load_project_any(query); });
}

}  // namespace qm::api
