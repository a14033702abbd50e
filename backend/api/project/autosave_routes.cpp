#include "api/project/autosave_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "api/project/autosave_store.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/project/package_save.hpp"
#include "api/project/project_package.hpp"
#include "app/app_hooks.hpp"
#include "app/app_routes.hpp"
#include "app/storage/autosave_key.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A snapshot temporary under its fixed name: owner-only (snapshots carry
// plug-in state) and never through a link planted at that name.
class SnapshotTemporary : public PendingFile {
 public:
  explicit SnapshotTemporary(const std::string& path) {
    // A new file, never one left under this name: a run killed while the
    // backup name was a second link to the current snapshot leaves that
    // link here, and truncating it would empty the current snapshot.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path);
    const int fd = app::open_for_writing(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, path);
    adopt(path, fd);
    if (::fchmod(fd, 0600) != 0) throw_os_error(errno, path);
  }
};

// Members are added to a document that may be large. An ordered object
// keeps them in a vector whose elements (with const keys) are copied, not
// moved, when it grows, so every growth would copy the whole document: the
// members move once into an object with room to spare instead.
Json with_room(Json document, std::size_t extra) {
  if (!document.is_object()) return document;
  Json roomy = Json::object();
  auto& members = roomy.get_ref<Json::object_t&>();
  auto& old = document.get_ref<Json::object_t&>();
  members.reserve(old.size() + extra);
  for (auto& member : old) members.emplace_back(member.first, std::move(member.second));
  return roomy;
}

Json snapshot_document(AutosaveWriteRequest& request, const std::string& session, std::int64_t generation) {
  // Room for everything added below.
  Json document = with_room(std::move(request.project), 8);
  Json meta = Json::object();
  meta["schema_version"] = app::AUTOSAVE_SCHEMA_VERSION;
  meta["session_id"] = session;
  meta["timestamp"] = request.timestamp != 0.0 ? request.timestamp : wall_seconds();
  meta["revision"] = request.revision;
  meta["server_generation"] = generation;
  meta["workspace_mode"] = request.workspace_mode;
  meta["sampler_map_mode"] = request.sampler_map_mode;
  document["__autosave"] = std::move(meta);
  if (!document.contains("project_name")) document["project_name"] = request.project_name;
  document["format"] = PACKAGE_FORMAT;
  document["format_version"] = PACKAGE_FORMAT_VERSION;
  document["app_version"] = runtime::app_version();

  const std::optional<Json> rack = capture_with_limit(
      []() -> std::optional<Json> {
        const std::shared_ptr<ExportFxRack> r = get_fx_rack();
        return r ? r->to_persist() : std::nullopt;
      },
      INSTRUMENT_CAPTURE_LIMIT, AUTOSAVE_LOG_TAG, "fx rack");
  if (rack && !document.contains("fx_rack")) document["fx_rack"] = *rack;
  if (const InstrumentStateCapture capture = installed_instrument_state_capture()) {
    std::optional<Json> state =
        capture_with_limit(capture, INSTRUMENT_CAPTURE_LIMIT, AUTOSAVE_LOG_TAG, "instrument state");
    if (state && state->is_object()) document["instrument_plugin"] = std::move(*state);
  }
  return document;
}

void write_snapshot_archive(int fd, const std::string& document_text) {
  PackageWriter writer(fd);
  const std::time_t now = std::time(nullptr);
  writer.add_bytes(std::string(PACKAGE_PROCESSED_KEEP), "", now);
  writer.add_bytes(std::string(PACKAGE_ASSETS_KEEP), "", now);
  writer.add_bytes(std::string(PACKAGE_DOCUMENT_MEMBER), document_text, now);
  writer.close();
}

// The read-back check: the archive opens, its document member inflates with
// a matching CRC to exactly the text written, and that text's document
// passes the snapshot reader's rules. The document is judged from memory
// (the text is our own writer's, which our reader parses back unchanged),
// so a large snapshot is not parsed a second time.
std::optional<Json> read_back(const std::string& path, const std::string& text, const Json& document) {
  try {
    const std::optional<std::string> stored =
        PackageReader(path).read_member(PACKAGE_DOCUMENT_MEMBER, static_cast<std::uint64_t>(text.size()));
    if (!stored || *stored != text) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return autosave_summary(document);
}

// The current snapshot becomes the backup as a second name for the same
// file, which was synced before it got its name: nothing to copy or flush
// but the folder, and the file's identity (hence its remembered reading)
// stays. false where the file system refuses hard links: the caller copies.
bool link_backup(const AutosavePaths& paths) {
  struct stat st {};
  if (::lstat(paths.current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(paths.temporary_backup.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, paths.temporary_backup);
  if (::link(paths.current.c_str(), paths.temporary_backup.c_str()) != 0) return false;
  if (::rename(paths.temporary_backup.c_str(), paths.backup.c_str()) != 0) {
    const int error = errno;
    ::unlink(paths.temporary_backup.c_str());
    throw_os_error(error, paths.backup);
  }
  return true;
}

// The snapshot write after the lease and generation checks: temporary
// written, read back and flushed; the current snapshot copied to the backup
// only when it is valid; the temporary renamed over the current snapshot;
// the folder flushed after each rename.
std::string write_snapshot(AutosaveWriteRequest& request, const std::string& session, const AutosavePaths& paths,
                           std::int64_t generation) {
  const Json document = snapshot_document(request, session, generation);
  // What the request sent is judged before anything is written: a project
  // the reader would refuse is the caller's mistake, not a failed write.
  if (const std::optional<std::string> rule = autosave_rule_failure(document))
    throw http::HttpError(422, "Autosave snapshot refused: " + *rule + "; previous autosave kept.");
  const std::string text = package_document_text(document);
  SnapshotTemporary temporary(paths.temporary);
  write_snapshot_archive(temporary.fd(), text);
  const std::optional<Json> summary = read_back(temporary.path(), text, document);
  if (!summary) throw http::HttpError(500, std::string(AUTOSAVE_VALIDATION_FAILED));
  fsync_file(temporary.path());
  remember_autosave_meta(temporary.path(), summary);

  const std::string folder = fs::path(paths.current).parent_path().string();
  if (const std::optional<Json> current = exists(paths.current) ? autosave_read_meta(paths.current) : std::nullopt) {
    if (!link_backup(paths)) {
      SnapshotTemporary temporary_backup(paths.temporary_backup);
      qm::copy_file_to_fd(paths.current, temporary_backup.fd(), temporary_backup.path());
      fsync_file(temporary_backup.path());
      // A byte copy reads as its original does.
      remember_autosave_meta(temporary_backup.path(), current);
      temporary_backup.rename_to(paths.backup);
    }
    fsync_dir_checked(folder);
  }
  temporary.rename_to(paths.current);
  fsync_dir_checked(folder);
  return paths.current;
}

std::optional<Json> scan_candidate(const std::string& path, const std::string& expected) {
  if (!exists(path)) return std::nullopt;
  std::optional<Json> summary = autosave_read_meta(path);
  if (!summary) return std::nullopt;
  const Json& stored = (*summary)["session_id"];
  if (!stored.is_string() || stored.get<std::string>() != expected) return std::nullopt;
  Json hit = Json{{"found", true}, {"package_path", path}};
  for (auto& [k, v] : summary->items()) hit[k] = v;
  return hit;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Json latest_of_all_sessions() {
  std::vector<std::string> names;
  std::string folder;
  try {
    folder = autosave_dir();
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  } catch (const std::exception&) {
    names.clear();
  }
  std::sort(names.begin(), names.end());
  std::optional<Json> best;
  for (const std::string& name : names) {
    if (!ends_with(name, AUTOSAVE_CURRENT_SUFFIX) || ends_with(name, AUTOSAVE_TEMPORARY_SUFFIX)) continue;
    const std::size_t cut = ends_with(name, AUTOSAVE_BACKUP_SUFFIX) ? AUTOSAVE_BACKUP_SUFFIX.size()
                                                                    : AUTOSAVE_CURRENT_SUFFIX.size();
    const std::string stem = name.substr(0, name.size() - cut);
    std::optional<Json> hit = scan_candidate((fs::path(folder) / name).string(), stem);
    if (hit && (!best || (*hit)["timestamp"].get<double>() > (*best)["timestamp"].get<double>())) best = std::move(hit);
  }
  return best ? *best : Json{{"found", false}};
}

}  // namespace

AutosaveWriteRequest AutosaveWriteRequest::from_json(const Json& payload) {
  AutosaveWriteRequest r;
  r.session_id = payload.value("session_id", std::string());
  r.project_name = payload.value("project_name", std::string());
  r.revision = payload.value("revision", std::int64_t{0});
  r.timestamp = payload.value("timestamp", 0.0);
  r.workspace_mode = payload.value("workspace_mode", std::string("auto-sample"));
  r.sampler_map_mode = payload.value("sampler_map_mode", std::string("instrument"));
  const auto project = payload.find("project");
  if (project != payload.end() && project->is_object()) r.project = *project;
  r.lease_token = payload.value("lease_token", std::string());
  r.expected_generation = payload.value("expected_generation", std::int64_t{-1});
  return r;
}

AutosaveDiscardRequest AutosaveDiscardRequest::from_json(const Json& payload) {
  AutosaveDiscardRequest r;
  r.session_id = payload.value("session_id", std::string());
  r.lease_token = payload.value("lease_token", std::string());
  r.expected_generation = payload.value("expected_generation", std::int64_t{-1});
  return r;
}

Json autosave_write(AutosaveLeaseTable& table, AutosaveWriteRequest request) {
  const std::string session = app::autosave_safe_session(request.session_id);
  const AutosavePaths paths = autosave_paths(request.session_id);
  const auto lock = app::autosave_lock(session);
  std::lock_guard guard(*lock);
  autosave_lease_check(table, session, request.lease_token);
  const std::int64_t disk_generation = autosave_disk_generation(session);
  if (request.expected_generation != disk_generation) {
    throw autosave_conflict("generation_conflict", session, Json{{"expected_generation", request.expected_generation}});
  }
  const std::int64_t generation = disk_generation + 1;
  try {
    const std::string current = write_snapshot(request, session, paths, generation);
    return Json{{"status", "success"},
                {"package_path", current},
                {"revision", request.revision},
                {"server_generation", generation}};
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::fault_answer(e.what(), e);
  }
}

Json autosave_latest(const std::string& session_id) {
  if (session_id.empty()) return latest_of_all_sessions();
  const std::optional<Json> candidate = autosave_newest_valid(session_id);
  if (!candidate) return Json{{"found", false}};
  Json out = Json{{"found", true}};
  for (const auto& [k, v] : candidate->items()) out[k] = v;
  return out;
}

Json autosave_discard(AutosaveLeaseTable& table, const AutosaveDiscardRequest& request) {
  const std::string session = app::autosave_safe_session(request.session_id);
  const auto lock = app::autosave_lock(session);
  std::lock_guard guard(*lock);
  autosave_lease_check(table, session, request.lease_token);
  const std::int64_t disk_generation = autosave_disk_generation(session);
  if (request.expected_generation != disk_generation) {
    throw autosave_conflict("generation_conflict", session, Json{{"expected_generation", request.expected_generation}});
  }
  const AutosavePaths paths = autosave_paths(request.session_id);
  Json removed = Json::array();
  for (const std::string* path : {&paths.current, &paths.backup, &paths.temporary, &paths.temporary_backup}) {
    if (!exists(*path)) continue;
    if (::unlink(path->c_str()) == 0) removed.push_back(fs::path(*path).filename().string());
  }
  table.drop(session);
  return Json{{"status", "success"}, {"removed", removed}, {"lease_invalidated", true}};
}

void install_autosave_routes() {
  app::bind_json_route_handler("autosave_claim", [](const Json& payload, http::Request&) {
    return autosave_claim(autosave_leases(), AutosaveClaimRequest::from_json(payload));
  });
  app::bind_json_route_handler("autosave_renew", [](const Json& payload, http::Request&) {
    return autosave_renew(autosave_leases(), AutosaveLeaseRequest::from_json(payload));
  });
  app::bind_json_route_handler("autosave_release", [](const Json& payload, http::Request&) {
    return autosave_release(autosave_leases(), AutosaveLeaseRequest::from_json(payload));
  });
  app::bind_json_route_handler("autosave_write", [](const Json& payload, http::Request&) {
    return autosave_write(autosave_leases(), AutosaveWriteRequest::from_json(payload));
  });
  app::bind_json_route_handler("autosave_latest", [](const Json& payload, http::Request&) {
    return autosave_latest(payload.value("session_id", std::string()));
  });
  app::bind_json_route_handler("autosave_discard", [](const Json& payload, http::Request&) {
    return autosave_discard(autosave_leases(), AutosaveDiscardRequest::from_json(payload));
  });
}

}  // namespace qm::api
