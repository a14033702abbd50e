#include "formats/sfz/drum_bundle.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/files.hpp"
#include "common/ordered_parallel.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_document.hpp"
#include "formats/sfz/drum_manifest.hpp"
#include "formats/sfz/drum_plan.hpp"
#include "formats/sfz/drum_samples.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "formats/sfz/drum_values.hpp"
#include "model/export_naming.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sfz {

namespace fs = std::filesystem;

namespace {

// Syncs waiting at once share the journal commits and keep the disk's
// queue full; a few are enough.
constexpr unsigned STAGED_SYNCERS = 4;

std::mutex g_rename_mutex;
RenameFunction g_rename;

// rename(2), replacing; the failure reads as the system's error text.
void system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(from.string()) +
                      " -> " + qm::quoted(to.string()));
  }
}

void replace_rename(const fs::path& from, const fs::path& to) {
  RenameFunction seam;
  {
    std::lock_guard lock(g_rename_mutex);
    seam = g_rename;
  }
  if (seam) {
    seam(from, to);
  } else {
    system_rename(from, to);
  }
}

// Flushes a folder's entries, so a power loss after the swap cannot leave
// names without their files.
void fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void fsync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int code = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0) code = errno;
    ::close(fd);
  }
  if (code != 0) {
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(file.string()) +
                      " (fsync)");
  }
}

// A staged bundle reaches the disk whole before it takes its name: every
// folder, and every file (written with only their write-back started),
// a few at once, so that they share the journal commits they wait for and
// the disk always has the next one queued. A file that cannot be synced
// fails the swap.
void fsync_staged_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_regular_file(ec)) {
      files.push_back(it->path());
    } else if (it->is_directory(ec)) {
      fsync_folder(it->path());
    }
  }
  if (ec)
    throw qm::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + qm::quoted(root.string()));
  qm::ordered_parallel(
      files.size(), STAGED_SYNCERS, 4 * STAGED_SYNCERS,
      [&](std::size_t i) {
        fsync_file(files[i]);
        return true;
      },
      [](std::size_t, bool) {});
  fsync_folder(root);
}

constexpr std::string_view EXPORT_PREFIX = ".sfz-export-";
constexpr std::string_view BACKUP_PREFIX = ".sfz-backup-";
// Inside a backup root: the earlier bundle, the name it is to return to,
// and the mark of a backup the user was told to move back himself.
constexpr std::string_view BACKUP_ENTRY = "previous";
constexpr std::string_view BACKUP_NAME_FILE = "bundle";
constexpr std::string_view BACKUP_KEPT_FILE = "kept";

// "<prefix><pid>-<start ticks>-XXXXXX": the folder names its owner from the
// moment it exists, so a sweep can tell a killed run's folder from a live one's.
fs::path make_owned_folder(const fs::path& output_dir, std::string_view prefix) {
  const qm::ProcessStamp me = qm::current_process_stamp();
  const fs::path wanted = output_dir / (std::string(prefix) + qm::process_stamp_tag(me) + "-XXXXXX");
  std::string pattern = wanted.string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int code = errno;
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " +
                      qm::quoted(wanted.string()));
  }
  return pattern;  // mkdtemp makes it 0700
}

// The owner in a name made by make_owned_folder; nullopt for other names.
std::optional<qm::ProcessStamp> folder_owner(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  // mkdtemp's six characters after the owner's tag.
  if (rest.size() < 8 || rest[rest.size() - 7] != '-') return std::nullopt;
  return qm::parse_process_stamp_tag(rest.substr(0, rest.size() - 7), false);
}

// The bundle name a backup root records, when it is one plain name.
std::optional<std::string> recorded_bundle_name(const fs::path& backup_root) {
  const int fd = ::open((backup_root / BACKUP_NAME_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  const std::string name(buffer, static_cast<std::size_t>(n));
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

bool entry_missing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

bool plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A dead owner's backup root: its earlier bundle goes back under its name
// when that name is free (the run died between its two moves, or while
// restoring); it is dropped only when the new bundle stands under that name
// and the user was not told to fetch it himself. Otherwise it stays.
bool settle_backup(const fs::path& output_dir, const fs::path& root) {
  const fs::path previous = root / BACKUP_ENTRY;
  std::error_code ec;
  if (entry_missing(previous)) {
    fs::remove_all(root, ec);
    return !ec;
  }
  const std::optional<std::string> name = recorded_bundle_name(root);
  if (!name) return false;
  const fs::path bundle = output_dir / *name;
  if (entry_missing(bundle)) {
    if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE) != 0) return false;
    fsync_folder(output_dir);
    fs::remove_all(root, ec);
    return true;
  }
  if (!plain_directory(bundle) || !entry_missing(root / BACKUP_KEPT_FILE)) return false;
  fs::remove_all(root, ec);
  return !ec;
}

}  // namespace

std::size_t sweep_abandoned_export_folders(const fs::path& output_dir) noexcept {
  std::size_t settled = 0;
  try {
    std::vector<fs::path> staging, backups;
    std::error_code ec;
    for (fs::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool is_backup = name.rfind(BACKUP_PREFIX, 0) == 0;
      const std::optional<qm::ProcessStamp> owner = folder_owner(name, is_backup ? BACKUP_PREFIX : EXPORT_PREFIX);
      if (!owner || qm::process_stamp_alive(*owner) || !plain_directory(it->path())) continue;
      (is_backup ? backups : staging).push_back(it->path());
    }
    // Backups first: one whose bundle name is free gets it back before
    // anything else is touched.
    for (const fs::path& root : backups) settled += settle_backup(output_dir, root) ? 1 : 0;
    for (const fs::path& root : staging) {
      std::error_code remove_ec;
      fs::remove_all(root, remove_ec);
      if (!remove_ec) ++settled;
    }
  } catch (...) {
  }
  return settled;
}

namespace {

// The backup root of a swap, with the bundle's name on disk before the
// earlier bundle moves in, so a sweep after a kill knows where it belongs.
fs::path make_backup_root(const fs::path& output_dir, const fs::path& final_dir) {
  const fs::path root = make_owned_folder(output_dir, BACKUP_PREFIX);
  try {
    if (final_dir.parent_path().lexically_normal() == output_dir.lexically_normal()) {
      qm::atomic_write(root / BACKUP_NAME_FILE, final_dir.filename().string(), 0600);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root, ec);
    throw;
  }
  return root;
}

}  // namespace

void set_swap_rename(RenameFunction rename) {
  std::lock_guard lock(g_rename_mutex);
  g_rename = std::move(rename);
}

std::optional<fs::path> swap_directory_into_place(const fs::path& staging, const fs::path& final_dir,
                                                  const fs::path& output_dir) {
  std::optional<fs::path> backup_root;
  fs::path backup_path;
  std::error_code ec;
  // Before anything moves, so a failed sync leaves the earlier bundle in place.
  fsync_staged_tree(staging);
  if (fs::exists(final_dir, ec)) {
    backup_root = make_backup_root(output_dir, final_dir);
    backup_path = *backup_root / BACKUP_ENTRY;
    replace_rename(final_dir, backup_path);
  }
  try {
    replace_rename(staging, final_dir);
  } catch (const std::exception& replace_error) {
    if (!backup_root) throw;
    const std::exception_ptr replacement = std::current_exception();
    try {
      replace_rename(backup_path, final_dir);
    } catch (const std::exception& restore_error) {
      const std::string exc = replace_error.what();
      const std::string restore = restore_error.what();
      // The user is sent to this copy; no later sweep may drop it.
      try {
        qm::atomic_write(*backup_root / BACKUP_KEPT_FILE, "", 0600);
      } catch (const std::exception&) {
      }
      throw SfzExportError("SFZ drum kit export failed to replace \"" + final_dir.string() + "\" (" + exc +
                               "), and the previous export could not be restored (" + restore +
                               "). It is intact at \"" + backup_path.string() + "\" \u2014 move it back manually.",
                           {"Replacement failed: " + exc, "Rollback failed: " + restore,
                            "Previous export preserved at: " + backup_path.string()},
                           {}, replacement);
    }
    fs::remove_all(*backup_root, ec);
    throw;
  }
  fsync_folder(output_dir);
  return backup_root;
}

namespace {

Json list_or_empty(const Json& report, std::string_view key) {
  const Json& v = model::entry(report, key);
  return v.is_array() ? v : Json::array();
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const Json& v : list) out.push_back(qm::value_text(v));
  }
  return out;
}

// The output folder made absolute and normalised as text (links kept).
std::string resolved_folder(const Json& output_dir) {
  const std::string raw = output_dir.is_null() ? std::string() : qm::value_text(output_dir);
  const std::string stripped = qm::strip(raw);
  if (stripped.empty()) return "";
  std::error_code ec;
  const std::string absolute = stripped.front() == '/' ? stripped : (fs::current_path(ec) / stripped).string();
  return model::normalize_posix_path(absolute);
}

// Takes of the groups with the inclusive sample end and the source's frame
// count (which reversed renderings need). The groups' takes are their own
// (moved or copied out of the kit), so they change where they lie.
void inclusive_ends(std::vector<PlannedGroup>& groups) {
  FrameCache cache;
  for (PlannedGroup& group : groups) {
    for (Json& take : group.round_robins) {
      const std::optional<std::int64_t> frames = frame_count(model::entry(take, "samplePath"), cache);
      if (!model::entry(take, "sampleEnd").is_null())
        take["sampleEnd"] = inclusive_sample_end(take["sampleEnd"], frames);
      if (frames && !take.contains("sourceFrames")) {
        // Room for the one member more only: a take that grows by doubling
        // holds twice its members.
        auto& members = take.get_ref<Json::object_t&>();
        members.reserve(members.size() + 1);
      }
      if (frames) take["sourceFrames"] = *frames;
    }
  }
}

std::string unsafe_path_message(const std::string& path) {
  return "Generated sample path is not a safe relative path: \"" + path + "\".";
}

// A section's sample path that would lead out of the bundle, into `errors`.
void note_unsafe_sample(const SfzSection& section, std::string_view profile, std::vector<std::string>& errors) {
  const Json sample = section.get("sample");
  if (sample.is_null()) return;
  const std::string value = qm::value_text(sample);
  const std::string candidate = profile == SFZ_V2 ? "Samples/" + value : value;
  if (!is_safe_relative_path(candidate)) errors.push_back(unsafe_path_message(value));
}

void note_unsafe_targets(const Json& plan, std::vector<std::string>& errors) {
  for (const Json& entry : plan) {
    if (!is_safe_relative_path(model::entry(entry, "target")))
      errors.push_back(unsafe_path_message(qm::value_text(model::entry(entry, "target"))));
  }
}

// The text as it is ("\n" line ends) into the staged bundle, which the swap
// syncs whole.
void write_text(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw qm::OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": " +
                      qm::quoted(path.string()));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  int code = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok)
    throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(path.string()));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

namespace {

// `kit` is this export's own: planning writes into it.
Json export_kit_bundle(Json kit, const Json& output_dir, std::string_view profile, const Json& capability_policy,
                       bool validate, bool strict, bool write_manifest, bool include_source_paths,
                       const Json& validation_report, const SampleProgress& progress) {
  if (std::find(SFZ_PROFILES.begin(), SFZ_PROFILES.end(), profile) == SFZ_PROFILES.end()) {
    const std::string message = "Unknown SFZ export profile " + qm::quoted(profile) + ".";
    throw SfzExportError(message, {message});
  }
  const Json policy = capability_policy_in_force(capability_policy);
  Json report;
  if (validate) {
    report = validate_sfz_drum_kit(kit, profile, policy, true, strict);
    if (!list_or_empty(report, "errors").empty()) {
      throw SfzExportError("SFZ drum kit export blocked by validation.", texts_of(report["errors"]),
                           texts_of(model::entry(report, "warnings")));
    }
  } else if (qm::truthy(validation_report)) {
    report = validation_report;
  } else {
    report = {{"errors", Json::array()}, {"warnings", Json::array()}, {"capabilities", Json::array()}};
  }

  const std::string out_dir = resolved_folder(output_dir);
  std::error_code ec;
  if (out_dir.empty() || !fs::is_directory(out_dir, ec)) {
    const std::string message = "Export folder does not exist: \"" + out_dir + "\".";
    throw SfzExportError(message, {message});
  }

  const std::string kit_name = qm::value_text(sanitize_name(model::entry(kit, "name"), "Drum Kit"));
  const fs::path bundle_dir = fs::path(out_dir) / kit_name;
  const std::string sfz_filename = kit_name + ".sfz";
  // The kit is ours and read for its drums alone once planned: its takes
  // move into their groups.
  std::vector<PlannedGroup> groups = apply_capability_omissions(plan_sfz_regions_taking(kit), profile, policy);
  inclusive_ends(groups);
  const auto [plan, paths_by_region] = plan_sample_files(kit, groups, policy, profile);
  const Json choke_numbers = assign_choke_group_numbers(all_choke_ids(kit));
  // The text is made a section at a time, each section's sample path
  // checked as it goes in: a bank's sections cost several times their text.
  std::vector<std::string> path_errors;
  std::string sfz_text =
      build_sfz_text(kit, groups, paths_by_region, profile, policy, choke_numbers,
                     [&](const SfzSection& section) { note_unsafe_sample(section, profile, path_errors); });
  note_unsafe_targets(plan, path_errors);
  if (!path_errors.empty()) {
    throw SfzExportError("SFZ drum kit export blocked: unsafe output path.", path_errors,
                         texts_of(model::entry(report, "warnings")));
  }

  // What killed runs left here goes first: an earlier bundle waiting in a
  // backup is back under its name before this run looks for it.
  sweep_abandoned_export_folders(out_dir);
  const fs::path staging_root = make_owned_folder(out_dir, EXPORT_PREFIX);
  const fs::path staging = staging_root / kit_name;
  Json conversions = Json::array();
  Json conversion_details = Json::array();
  std::optional<fs::path> backup_root;
  try {
    fs::create_directory(staging);
    // The text is written first and let go: the samples and the manifest
    // are made without it.
    write_text(staging / sfz_filename, sfz_text);
    std::string().swap(sfz_text);
    std::vector<SampleJob> jobs;
    for (const Json& entry : plan) jobs.push_back({&entry, staging / qm::value_text(model::entry(entry, "target"))});
    std::stable_sort(jobs.begin(), jobs.end(), [](const SampleJob& a, const SampleJob& b) {
      return qm::value_text(model::entry(*a.entry, "target")) < qm::value_text(model::entry(*b.entry, "target"));
    });
    fs::path made;
    for (const SampleJob& job : jobs) {
      if (job.destination.parent_path() != made) fs::create_directories(made = job.destination.parent_path());
    }
    for (const Json& detail : materialise_samples(jobs, false, progress)) {
      if (qm::truthy(detail)) {
        conversions.push_back(format_conversion(detail));
        conversion_details.push_back(detail);
      }
    }
    if (write_manifest) {
      write_text(staging / "manifest.txt",
                 serialize_manifest(kit, groups, plan, paths_by_region, profile, sfz_filename, choke_numbers,
                                    list_or_empty(report, "capabilities"), list_or_empty(report, "warnings"),
                                    conversions, include_source_paths));
    }
    backup_root = swap_directory_into_place(staging, bundle_dir, out_dir);
  } catch (const SfzExportError&) {
    remove_quietly(staging_root);
    throw;
  } catch (const std::exception& error) {
    remove_quietly(staging_root);
    const std::string message = std::string("SFZ drum kit export failed: ") + error.what();
    throw SfzExportError(message, {error.what()}, {}, std::current_exception());
  }
  remove_quietly(staging_root);
  if (backup_root) remove_quietly(*backup_root);

  std::size_t region_count = 0;
  for (const PlannedGroup& group : groups) region_count += group.round_robins.size();
  // Planning wrote into the takes alone: the drums and the building's
  // warnings are those the kit came with.
  const Json& assignments = model::entry(kit, "drumAssignments");
  Json result = Json::object();
  result["bundle_dir"] = bundle_dir.string();
  result["sfz_path"] = (bundle_dir / sfz_filename).string();
  result["manifest_path"] = write_manifest ? Json((bundle_dir / "manifest.txt").string()) : Json(nullptr);
  result["profile"] = std::string(profile);
  result["sample_handling"] = std::string(SAMPLE_MODE_COPY);
  result["assignment_count"] = assignments.is_array() ? assignments.size() : 0;
  result["group_count"] = groups.size();
  result["region_count"] = region_count;
  result["sample_count"] = plan.size();
  result["choke_groups"] = choke_numbers;
  result["conversions"] = conversions;
  result["conversion_details"] = conversion_details;
  result["capabilities"] = list_or_empty(report, "capabilities");
  // The building's warnings (one per drum left out of a bank's stacks) are
  // the kit's, which is ours: moved, not copied.
  Json warnings = Json::array();
  if (kit.is_object()) {
    const auto built = kit.find(qm::model::KIT_BUILD_WARNINGS);
    if (built != kit.end() && built->is_array()) warnings = std::move(*built);
  }
  for (const Json& w : list_or_empty(report, "warnings")) warnings.push_back(w);
  result["warnings"] = std::move(warnings);
  result["errors"] = Json::array();
  return result;
}

}  // namespace

// Planning writes into the kit it plans; the caller's kit stays as it was.
Json export_sfz_drum_kit(const Json& kit, const Json& output_dir, std::string_view profile,
                         const Json& capability_policy, bool validate, bool strict, bool write_manifest,
                         bool include_source_paths, const Json& validation_report, const SampleProgress& progress) {
  return export_kit_bundle(kit, output_dir, profile, capability_policy, validate, strict, write_manifest,
                           include_source_paths, validation_report, progress);
}

Json export_sfz_drum_kit(Json&& kit, const Json& output_dir, std::string_view profile, const Json& capability_policy,
                         bool validate, bool strict, bool write_manifest, bool include_source_paths,
                         const Json& validation_report, const SampleProgress& progress) {
  return export_kit_bundle(std::move(kit), output_dir, profile, capability_policy, validate, strict, write_manifest,
                           include_source_paths, validation_report, progress);
}

}  // namespace qm::formats::sfz
