#include "api/project/package_save.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/export/frame/export_steps.hpp"
#include "api/project/package_members.hpp"
#include "api/project/project_package.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_hooks.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "model/region_schema.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {

PendingFile::~PendingFile() {
  // Removed while still open: a file held locked is never seen unlocked.
  if (live_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void PendingFile::adopt(std::string path, int fd) {
  path_ = std::move(path);
  fd_ = fd;
  live_ = true;
}

void PendingFile::rename_to(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
  live_ = false;
}

namespace {

std::mutex g_capture_lock;
InstrumentStateCapture g_capture;

void log_package(const std::string& message) { log_line(PACKAGE_LOG_TAG, message); }

bool is_hex_part(std::string_view text) {
  return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The document: the request's project with the format marks, the rack's
// persisted form and the instrument's state.
// The request's project is moved into it: a project of megabytes is not
// held twice.
Json build_document(PackageSaveRequest& request, const std::string& project_name, const PackageSaveHooks& hooks) {
  Json document = std::move(request.project);
  // The request keeps only the revision its open gave, which the check of
  // the package on disk reads.
  request.project = Json::object();
  if (const Json* given = find_key(document, PACKAGE_REVISION_KEY))
    request.project[std::string(PACKAGE_REVISION_KEY)] = *given;
  // Which open the project came from is the window's business, never the
  // file's: a stored one would be stale on the next open.
  document.erase(std::string(PACKAGE_REVISION_KEY));
  if (!document.contains("project_name")) document["project_name"] = project_name;
  document["format"] = PACKAGE_FORMAT;
  document["format_version"] = PACKAGE_FORMAT_VERSION;
  document["app_version"] = runtime::app_version();
  try {
    const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
    if (rack) {
      if (std::optional<Json> persisted = rack->to_persist()) document["fx_rack"] = std::move(*persisted);
    }
  } catch (...) {
    // The rack is optional in a package; the request's own value stays.
  }
  const InstrumentStateCapture capture = hooks.capture ? *hooks.capture : installed_instrument_state_capture();
  if (capture) {
    std::optional<Json> state = capture_with_limit(capture, hooks.capture_limit, PACKAGE_LOG_TAG, "instrument state");
    if (state && state->is_object()) document["instrument_plugin"] = std::move(*state);
  }
  return document;
}

// The member name of a source file: characters that the package opener
// refuses in member names (control characters, backslashes) become "_", so
// a saved package can always be opened again.
std::string member_base_name(const std::string& source) {
  std::string base = app::last_component(source);
  for (char& c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') c = '_';
  }
  return base;
}

// A sample a region plays that the save did not embed, and why.
struct LeftOutSample {
  std::string path;
  std::string reason;
};

// The member name a source file keeps. A region opened from a package
// plays the extracted file, which carries the short name extraction gave a
// member whose path was too long: it keeps the member's own name instead.
std::string member_name_of(const Json& region, const std::string& source) {
  const std::string base = member_base_name(source);
  const Json* member = find_key(region, "package_sample");
  if (member == nullptr || !member->is_string()) return base;
  const std::string original = member->get<std::string>();
  if (app::last_component(qmp_short_member_name(original)) != base) return base;
  const std::string kept = member_base_name(original);
  return kept.empty() ? base : kept;
}

// Sample embedding: one member per distinct source text, named by the file
// name with "_2", "_3" ... for names already given out in this save. Names
// are compared case-folded: two members that differ only in letter case
// would land on one file when extracted on a case-insensitive volume.
// Every sample a region names but that is not embedded is kept with its
// reason, once per source.
class SampleEmbedder {
 public:
  explicit SampleEmbedder(PackageWriter& writer) : writer_(writer) {}

  // Every region of the document at any depth: a project whose regions
  // live only inside instruments keeps their samples too.
  void embed_document(Json& document) {
    if (const Json* regions = find_key(document, "regions"); truthy(regions)) {
      if (!regions->is_array()) throw TypeError("The project's regions are not a list.");
      for (std::size_t i = 0; i < regions->size(); ++i)
        if (!(*regions)[i].is_object()) throw TypeError("Region " + std::to_string(i) + " is not an object.");
    }
    for_each_document_region(document, [&](Json& region) { embed_region(region); });
  }

  std::size_t embedded() const { return by_source_.size(); }
  const std::vector<LeftOutSample>& left_out() const { return left_out_; }
  // Source path -> the member it became: what the opener resolves each
  // region by, so that a region never plays another one's sample.
  Json members() const {
    Json out = Json::object();
    for (const auto& [source, name] : by_source_) out[source] = std::string(PACKAGE_SAMPLES_PREFIX) + name;
    return out;
  }

 private:
  void leave_out(const std::string& source, std::string reason) {
    if (!refused_.insert(source).second) return;
    log_package("not embedded: " + source + " (" + reason + ")");
    left_out_.push_back({source, std::move(reason)});
  }

  void embed_region(Json& region) {
    const std::string source = region_source_path(region);
    if (source.empty() || refused_.count(source) != 0) return;
    if (!exists(source)) return leave_out(source, "the file is not there");
    if (!model::is_audio_sample_path(source)) return leave_out(source, "not an audio sample file");
    auto known = by_source_.find(source);
    if (known == by_source_.end()) {
      std::string why;
      std::optional<PackageSampleFile> file = admitted_file(source, why);
      if (!file) return leave_out(source, why);
      const std::string name = unique_name(member_name_of(region, source));
      writer_.add_file(std::string(PACKAGE_SAMPLES_PREFIX) + name, *file);
      known = by_source_.emplace(source, name).first;
    }
    // A region that named its file only in `sample` keeps the path the
    // opener resolves its member by.
    if (const Json* stored = find_key(region, "absolute_path");
        stored == nullptr || !stored->is_string() || stored->get<std::string>().empty())
      region["absolute_path"] = source;
    region["sample"] = known->second;
    region["package_sample"] = std::string(PACKAGE_SAMPLES_PREFIX) + known->second;
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // The sample is read only when it resolves to a regular file inside the
  // allowed folders or the private audio store: the same policy as every
  // route that takes a path, and a FIFO named ".wav" cannot hang the save.
  static std::optional<PackageSampleFile> admitted_file(const std::string& source, std::string& why) {
    const std::string real = real_path(source);
    std::optional<PackageSampleFile> file;
    try {
      file = examine_sample_file(real);
    } catch (const OSError& e) {
      why = e.what();
      return std::nullopt;
    }
    if (!file) {
      why = "not a regular file";
      return std::nullopt;
    }
    if (!app::inside_allowed_root(real) && !app::in_private_audio_store(real)) {
      why = "outside the allowed folders";
      return std::nullopt;
    }
    return file;
  }

  std::string unique_name(const std::string& base) {
    auto [stem, ext] = app::split_extension(base);
    std::string name = base;
    for (long long n = 2; taken_.count(casefold(name)) != 0; ++n) name = stem + "_" + std::to_string(n) + ext;
    taken_.insert(casefold(name));
    return name;
  }

  PackageWriter& writer_;
  std::map<std::string, std::string> by_source_;
  std::set<std::string> taken_;
  std::set<std::string> refused_;
  std::vector<LeftOutSample> left_out_;
};

// A staged file of this save: created exclusively, owner-only, locked while
// it is written so that a later save never sweeps it; removed on failure
// unless it was moved into place.
class StagedFile : public PendingFile {
 public:
  StagedFile(const std::string& folder, const std::string& prefix) {
    for (int attempt = 0; attempt < 100 && fd() < 0; ++attempt) {
      const std::string candidate = app::path_join(folder, prefix + random_name_part() + ".tmp");
      try {
        adopt(candidate, create_exclusive(candidate, 0600));
      } catch (const OSError& e) {
        if (e.code() != EEXIST) throw;
      }
    }
    if (fd() < 0) throw_os_error(EEXIST, app::path_join(folder, prefix + "tmp"));
    ::flock(fd(), LOCK_EX);
    // The umask may only take bits away; the mode is set outright anyway.
    ::fchmod(fd(), 0600);
  }
};

struct SaveTarget {
  std::string package_path;
  std::string folder;  // "." for a bare file name
  std::string file_name;
  std::string backup_path;
};

// The most bytes of a file name a folder takes.
constexpr std::size_t FILE_NAME_MAX_BYTES = 255;
// What the staged names add around the package's name:
// "." + name + ".bak." + 12 hex digits + ".tmp".
constexpr std::size_t STAGED_NAME_EXTRA = 22;

// The package's name as its staged files carry it: whole when it fits,
// else cut on a character boundary, so a long package name still leaves
// room for the staging tails.
std::string staged_name_part(std::string_view file_name) {
  const std::size_t room = FILE_NAME_MAX_BYTES - STAGED_NAME_EXTRA;
  if (file_name.size() <= room) return std::string(file_name);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(file_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(file_name.substr(0, cut));
}

// What one backend knows of a package file it opened or wrote: the file's
// identity then. A rename over it, or a write into it, changes it.
struct PackageIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const PackageIdentity&) const = default;
};

std::optional<PackageIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return PackageIdentity{st.st_dev, st.st_ino, st.st_size,
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Which package a revision text is of, and its identity then: a digest of
// each, so that a revision given for one package never judges another.
std::string revision_key_part(const std::string& key) { return sha256_hex(key).substr(0, 16); }
std::string revision_of(const std::string& key, const PackageIdentity& id) {
  const std::string fields = std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
                             std::to_string(id.size) + ":" + std::to_string(id.mtime_ns) + ":" +
                             std::to_string(id.ctime_ns);
  return revision_key_part(key) + sha256_hex(fields).substr(0, 16);
}

std::mutex g_known_lock;
std::map<std::string, PackageIdentity>& known_packages() {
  static std::map<std::string, PackageIdentity> known;
  return known;
}

// One key per file whatever path names it: the folder's real path and the
// name.
std::string package_key(const std::string& path) {
  const std::string parent = app::parent_folder(path);
  return app::path_join(real_path(parent.empty() ? std::string(".") : parent), app::last_component(path));
}

// Holds the package's folder locked against the saves of other backends
// while one checks the package on disk and moves its own into place: the
// check and the rename are one step for every process. A lock on the
// folder leaves no lock file behind.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw_os_error(errno, folder);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw_os_error(error, folder);
      }
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// The sample members of the readable package at `path`, or nullopt when
// there is none (a damaged or foreign file is no package to keep).
std::optional<std::size_t> package_sample_count(const std::string& path) {
  if (!package_readable(path)) return std::nullopt;
  std::size_t count = 0;
  for (const PackageMemberInfo& member : list_package_members(path))
    if (!member.is_dir && member.name.rfind(PACKAGE_SAMPLES_PREFIX, 0) == 0) ++count;
  return count;
}

std::string left_out_text(const LeftOutSample& sample) {
  return "Sample " + sample.path + " was not embedded: " + sample.reason + ".";
}

// Refuses to replace a package that changed on disk since this backend
// opened or saved it, and one that holds more samples than this save
// embeds because samples were left out or embedding is off, unless the
// request says so. Fewer samples because regions were removed is no loss.
void check_replacement(const PackageSaveRequest& request, const SaveTarget& target, std::size_t embedded,
                       const std::vector<LeftOutSample>& left_out) {
  const std::optional<PackageIdentity> on_disk = identity_of(target.package_path);
  if (!on_disk) return;
  const std::string key = package_key(target.package_path);
  const Json* given = find_key(request.project, PACKAGE_REVISION_KEY);
  const bool own_revision = given != nullptr && given->is_string() &&
                            given->get<std::string>().rfind(revision_key_part(key), 0) == 0;
  if (!request.overwrite && own_revision && given->get<std::string>() != revision_of(key, *on_disk)) {
    throw http::HttpError(409, "The package " + target.package_path +
                                   " was changed on disk since this project opened or last saved it (another "
                                   "window, program or backend wrote it); nothing was replaced. Open it again, or "
                                   "save with overwrite to replace it.");
  }
  if (!request.overwrite && !own_revision) {
    std::lock_guard lock(g_known_lock);
    const auto known = known_packages().find(key);
    // A package this backend never opened nor wrote is someone else's
    // work: saving a new project over it replaces it only when asked to (a
    // damaged or foreign file there is no package to keep).
    if (known == known_packages().end() && package_readable(target.package_path)) {
      throw http::HttpError(409, "The package " + target.package_path +
                                     " already exists and was not opened or saved by this backend; nothing was "
                                     "replaced. Open it first, or save with overwrite to replace it.");
    }
    if (known != known_packages().end() && !(known->second == *on_disk)) {
      throw http::HttpError(409, "The package " + target.package_path +
                                     " was changed on disk since this backend opened or last saved it (another "
                                     "program or backend wrote it); nothing was replaced. Open it again, or save "
                                     "with overwrite to replace it.");
    }
  }
  const bool embedding = request.embed_samples.value_or(false);
  if (request.allow_fewer_samples || (embedding && left_out.empty())) return;
  const std::optional<std::size_t> before = package_sample_count(target.package_path);
  if (!before || embedded >= *before) return;
  std::string detail = "The package " + target.package_path + " holds " + std::to_string(*before) +
                       " embedded sample(s) and this save would embed " + std::to_string(embedded);
  if (!embedding) detail += " (embedding is off)";
  if (!left_out.empty()) {
    detail += " (" + std::to_string(left_out.size()) + " left out:";
    for (std::size_t i = 0; i < left_out.size() && i < 5; ++i)
      detail += std::string(i == 0 ? " " : "; ") + left_out[i].path + ": " + left_out[i].reason;
    if (left_out.size() > 5) detail += "; and " + std::to_string(left_out.size() - 5) + " more";
    detail += ")";
  }
  throw http::HttpError(409, detail + "; nothing was replaced. Save with allow_fewer_samples to replace it.");
}

// The project name as the package's file stem, cut to what a file name
// can hold (with room for the ".bak" and staging tails beside it).
std::string package_stem_of(const std::string& project_name) {
  const std::string stem = app::cut_name_text(project_name);
  return stem.empty() ? std::string(app::DEFAULT_PROJECT_FOLDER_NAME) : stem;
}

SaveTarget save_target(const PackageSaveRequest& request, const std::string& project_name) {
  const std::string workspace = app::get_project_workspace_path(request.output_dir, project_name);
  SaveTarget target;
  target.package_path = with_package_extension(request.package_path && !request.package_path->empty()
                                                   ? *request.package_path
                                                   : app::path_join(workspace, package_stem_of(project_name) + ".qmp"));
  // A relative name would put the package in the backend's working folder
  // (a build tree or the program's folder), as a relative folder would.
  if (target.package_path.empty() || target.package_path.front() != '/') {
    throw http::HttpError(400, "Refusing to write to " + target.package_path +
                                   ": a package is named by its full path; a relative one would be written in the "
                                   "backend's working folder.");
  }
  const std::string parent = app::parent_folder(target.package_path);
  // The package's own folder passes the same rule as the workspace, before
  // either is made.
  app::require_writable_folder(parent.empty() ? std::string(".") : parent);
  fs::create_directories(workspace);
  target.folder = parent.empty() ? std::string(".") : parent;
  // A package named into a folder that is not there: said of that folder,
  // never of the hidden file the save would have staged in it.
  if (!exists_follow(target.folder)) {
    throw http::HttpError(400, "Cannot save the package " + target.package_path + ": the folder " + target.folder +
                                   " does not exist. Choose an existing folder, or create it first.");
  }
  target.file_name = app::last_component(target.package_path);
  target.backup_path = target.package_path + ".bak";
  if (target.file_name.size() + 4 > FILE_NAME_MAX_BYTES) {
    throw http::HttpError(400, "The package name " + target.file_name +
                                   " is too long: a package's file name may "
                                   "have at most " +
                                   std::to_string(FILE_NAME_MAX_BYTES - 4) +
                                   " bytes, so that its .bak copy fits beside it.");
  }
  return target;
}

void step_done(const PackageSaveHooks& hooks, PackageSaveStep step) {
  if (hooks.after_step) hooks.after_step(step);
}

// Keeps a copy of a readable previous package as the backup: a complete
// copy moved into place by a rename, never a half-written one.
void back_up_previous(const SaveTarget& target, const PackageSaveHooks& hooks) {
  struct stat st {};
  if (::stat(target.package_path.c_str(), &st) != 0 || !package_readable(target.package_path)) return;
  StagedFile staged_backup(target.folder, "." + staged_name_part(target.file_name) + ".bak.");
  qm::copy_file_to_fd(target.package_path, staged_backup.fd(), staged_backup.path());
  fsync_file(staged_backup.path());
  step_done(hooks, PackageSaveStep::BackupCopy);
  staged_backup.rename_to(target.backup_path);
  fsync_dir_checked(target.folder);
  step_done(hooks, PackageSaveStep::BackupRename);
}

// Why the package at `path` would not open again, as its open judges it
// (but for the free disk space, the business of the open's own disk):
// nullopt when it would.
std::optional<std::string> reopen_refusal(const std::string& path) try {
  const PackageReader reader(path);
  const std::vector<PackageMemberInfo> infos = reader.members();
  const FreeSpaceQuery any_space = [](const std::string&) { return std::optional<std::int64_t>(); };
  if (std::optional<std::string> reason = qmp_package_refusal(infos, std::string(), any_space)) return reason;
  if (std::optional<std::string> reason = qmp_duplicate_member_refusal(infos)) return reason;
  const std::optional<std::string> text =
      reader.read_member(PACKAGE_DOCUMENT_MEMBER, static_cast<std::uint64_t>(app::PROJECT_DOCUMENT_MAX_BYTES));
  if (!text) return std::nullopt;  // the check that follows says so
  try {
    static const KeepOnlyMembers none(std::vector<std::string_view>{});
    (void)parse_file_document(*text, &none);
  } catch (const JsonTooLarge&) {
    return "its project document needs more memory than the backend can give it";
  } catch (const ValueError&) {
    // Not JSON: the check that follows says so.
  }
  return std::nullopt;
} catch (const PackageError&) {
  return std::nullopt;  // no archive to judge: the check that follows says so
}

Json save_locked(PackageSaveRequest& request, const std::string& project_name, const SaveTarget& target,
                 const PackageSaveHooks& hooks) {
  Json document = build_document(request, project_name, hooks);
  const DisposeOnExit dispose_document(document);

  // Staged files a killed save left behind: their writer's lock is gone.
  remove_abandoned_files(target.folder,
                         [&](std::string_view name) { return is_staged_package_name(name, target.file_name); });

  StagedFile staged(target.folder, "." + staged_name_part(target.file_name) + ".");
  std::size_t embedded = 0;
  std::vector<LeftOutSample> left_out;
  {
    PackageWriter writer(staged.fd());
    Json members = Json::object();
    if (request.embed_samples.value_or(false)) {
      SampleEmbedder embedder(writer);
      embedder.embed_document(document);
      embedded = embedder.embedded();
      left_out = embedder.left_out();
      members = embedder.members();
    }
    // Which member each sample became, so that opening the package never
    // gives a region another one's member of the same file name.
    document[std::string(PACKAGE_SAMPLE_MEMBERS)] = std::move(members);
    const std::time_t now = std::time(nullptr);
    writer.add_bytes(std::string(PACKAGE_PROCESSED_KEEP), "", now);
    writer.add_bytes(std::string(PACKAGE_ASSETS_KEEP), "", now);
    writer.add_bytes(std::string(PACKAGE_DOCUMENT_MEMBER), package_document_text(document), now);
    writer.close();
  }
  step_done(hooks, PackageSaveStep::StagedWrite);

  // A project the open of its package would refuse is refused here, by the
  // same reason: a save that answers success must be one that opens.
  if (std::optional<std::string> reason = reopen_refusal(staged.path())) {
    throw http::HttpError(413, "Cannot save the package " + target.package_path +
                                   ": it could not be opened again, as " + *reason +
                                   "; the previous save was kept untouched.");
  }
  if (!package_readable(staged.path())) throw http::HttpError(500, std::string(PACKAGE_VALIDATION_FAILED));
  step_done(hooks, PackageSaveStep::Validation);
  fsync_file(staged.path());
  step_done(hooks, PackageSaveStep::Flush);

  std::string revision;
  {
    const FolderLock others(target.folder);
    check_replacement(request, target, embedded, left_out);
    back_up_previous(target, hooks);
    staged.rename_to(target.package_path);
    revision = remember_package_on_disk(target.package_path);
  }
  // The folder becomes an allowed root only once the package is in place.
  // A bare file name registers nothing.
  app::keep_place(app::parent_folder(target.package_path), app::PlaceOrigin::Made);
  step_done(hooks, PackageSaveStep::Rename);
  fsync_dir_checked(target.folder);
  step_done(hooks, PackageSaveStep::FolderFlush);

  log_package("saved " + target.package_path + " (" + std::to_string(embedded) + " samples embedded)");
  Json left = Json::array(), warnings = Json::array();
  for (const LeftOutSample& sample : left_out) {
    left.push_back(Json{{"path", sample.path}, {"reason", sample.reason}});
    warnings.push_back(left_out_text(sample));
  }
  return Json{{"status", "success"},          {"package_path", target.package_path},
              {"embedded_samples", embedded}, {"left_out_samples", left},
              {"warnings", warnings},         {std::string(PACKAGE_REVISION_KEY), revision}};
}

}  // namespace

PackageSaveRequest PackageSaveRequest::from_json(const Json& payload) {
  PackageSaveRequest r;
  r.project_name = payload.value("project_name", std::string());
  const auto text_or_none = [&](const char* key) -> std::optional<std::string> {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.output_dir = text_or_none("output_dir");
  r.package_path = text_or_none("package_path");
  const auto flag = [&](const char* key) {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
  };
  r.overwrite = flag("overwrite");
  r.allow_fewer_samples = flag("allow_fewer_samples");
  const auto embed = payload.find("embed_samples");
  if (embed == payload.end()) {
    r.embed_samples = true;
  } else if (embed->is_boolean()) {
    r.embed_samples = embed->get<bool>();
  } else {
    r.embed_samples = std::nullopt;
  }
  const auto project = payload.find("project");
  if (project != payload.end() && project->is_object()) r.project = *project;
  return r;
}

InstrumentStateCapture installed_instrument_state_capture() {
  std::lock_guard lock(g_capture_lock);
  return g_capture;
}

std::optional<Json> capture_with_limit(const std::function<std::optional<Json>()>& capture,
                                       std::chrono::milliseconds limit, std::string_view tag, std::string_view what) {
  auto promise = std::make_shared<std::promise<std::optional<Json>>>();
  std::future<std::optional<Json>> answer = promise->get_future();
  std::thread([capture, promise] {
    try {
      promise->set_value(capture());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  const std::string prefix = std::string(what) + " not captured: ";
  if (answer.wait_for(limit) != std::future_status::ready) {
    const auto ms = limit.count();
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    log_line(tag, prefix + "timed out after " + span);
    return std::nullopt;
  }
  try {
    return answer.get();
  } catch (const std::exception& e) {
    log_line(tag, prefix + e.what());
  } catch (...) {
    log_line(tag, prefix + "unknown error");
  }
  return std::nullopt;
}

void set_instrument_state_capture(InstrumentStateCapture capture) {
  std::lock_guard lock(g_capture_lock);
  g_capture = std::move(capture);
}

std::string resolved_package_project_name(std::string_view name) {
  const std::string stripped = strip(name.empty() ? std::string_view(app::DEFAULT_PROJECT_FOLDER_NAME) : name);
  return stripped.empty() ? std::string(app::DEFAULT_PROJECT_FOLDER_NAME) : stripped;
}

std::string with_package_extension(std::string path) {
  const auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (!ends_with(".qmp") && !ends_with(".quillmere")) path += ".qmp";
  return path;
}

std::string remember_package_on_disk(const std::string& path) {
  const std::optional<PackageIdentity> identity = identity_of(path);
  const std::string key = package_key(path);
  std::lock_guard lock(g_known_lock);
  if (!identity) {
    known_packages().erase(key);
    return {};
  }
  known_packages()[key] = *identity;
  return revision_of(key, *identity);
}

std::string package_revision_on_disk(const std::string& path) {
  const std::optional<PackageIdentity> identity = identity_of(path);
  return identity ? revision_of(package_key(path), *identity) : std::string();
}

bool is_staged_package_name(std::string_view name, std::string_view package_file) {
  const std::string prefix = "." + staged_name_part(package_file) + ".";
  if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - 4) != ".tmp") {
    return false;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (middle.substr(0, 4) == "bak." && is_hex_part(middle.substr(4))) return true;
  return is_hex_part(middle);
}

bool is_package_staging_name(std::string_view name) {
  // The tail is ".<hex>.tmp" or ".bak.<hex>.tmp"; what comes before it,
  // without the leading dot, is the package's own file name, which always
  // carries the package extension (a name cut for length is left to the
  // next save of that package, which knows the whole name).
  constexpr std::string_view tail = ".tmp";
  if (name.size() < 2 || name[0] != '.' || name.size() <= tail.size() + 13 ||
      name.substr(name.size() - tail.size()) != tail) {
    return false;
  }
  std::string_view stem = name.substr(1, name.size() - tail.size() - 13 - 1);
  if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".bak") stem.remove_suffix(4);
  const auto ends_with = [&](std::string_view suffix) {
    return stem.size() > suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix;
  };
  if (!ends_with(".qmp") && !ends_with(".quillmere")) return false;
  return is_staged_package_name(name, stem);
}

std::size_t sweep_package_staging(const std::vector<std::string>& folders) noexcept {
  std::size_t removed = 0;
  for (const std::string& folder : folders) {
    // A save still writing holds its staged file's lock, so only files of
    // killed saves go.
    removed += remove_abandoned_files(folder, is_package_staging_name);
  }
  return removed;
}

http::HttpError package_save_failure(const std::exception& error) {
  // A folder named under a file or one that may not be written is the
  // request's mistake.
  if (http::HttpError answer = http::step_failure(error); answer.status() < 500) return answer;
  // A full disk (507): the user frees room and saves again.
  return http::fault_answer(error.what(), error);
}

Json save_project_package(const PackageSaveRequest& request, const PackageSaveHooks& hooks) {
  return save_project_package(PackageSaveRequest(request), hooks);
}

Json save_project_package(PackageSaveRequest&& request, const PackageSaveHooks& hooks) {
  const std::string project_name = resolved_package_project_name(request.project_name);
  const SaveTarget target = save_target(request, project_name);
  const std::shared_ptr<std::mutex> lock = app::package_save_lock(target.package_path);
  std::lock_guard guard(*lock);
  try {
    return save_locked(request, project_name, target, hooks);
  } catch (const OSError& error) {
    // The staged files are the save's own business: a failure on one is
    // said of the package, never of a hidden name the user never chose.
    const std::string text = error.what();
    if (text.find("/." + staged_name_part(target.file_name) + ".") == std::string::npos) throw;
    throw OSError("Cannot save the package " + target.package_path + ": " +
                      (error.code() != 0 ? std::string(std::strerror(error.code())) : text),
                  error.code());
  }
}

}  // namespace qm::api
