#pragma once
// Saving a whole project as one package: the document with the format
// marks, the effect rack and the live instrument's state, a copy of every
// sample its regions play, written under a staged name, proven readable,
// flushed, the previous package kept as "<package>.bak", and moved into
// place by one rename. A failed or killed save never costs the last good one.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

// A file written under a temporary name and held open while it is written:
// removed when it goes out of scope, unless it was moved into place. The
// package save's staged files and the autosave's snapshot temporaries.
class PendingFile {
 public:
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Moves the file over `target`; from then on it is no longer ours to remove.
  void rename_to(const std::string& target);

 protected:
  PendingFile() = default;
  // Takes the file just created at `path`, open as `fd`.
  void adopt(std::string path, int fd);

 private:
  std::string path_;
  int fd_ = -1;
  bool live_ = false;
};

inline constexpr std::string_view PACKAGE_LOG_TAG = "QUILLMERE PACKAGE";
inline constexpr std::string_view PACKAGE_VALIDATION_FAILED = "Save failed validation — previous save kept untouched.";
inline constexpr std::chrono::seconds INSTRUMENT_CAPTURE_LIMIT{10};

struct PackageSaveRequest {
  std::string project_name;
  std::optional<std::string> output_dir;
  std::optional<std::string> package_path;
  std::optional<bool> embed_samples = true;
  Json project = Json::object();
  // Replace a package that changed on disk since this backend opened or
  // saved it.
  bool overwrite = false;
  // Replace a package that holds more samples than this save embeds.
  bool allow_fewer_samples = false;

  static PackageSaveRequest from_json(const Json& payload);
};

// The points after which a test may make the save fail.
enum class PackageSaveStep { StagedWrite, Validation, Flush, BackupCopy, BackupRename, Rename, FolderFlush };

// The live instrument's state for the document (an object with
// `plugin_path`, `raw_state`, `state_size`), or nullopt when none is loaded.
using InstrumentStateCapture = std::function<std::optional<Json>()>;
// Installs the process-wide capture (nullptr: nothing is ever captured).
void set_instrument_state_capture(InstrumentStateCapture capture);

// The installed capture (may be empty).
InstrumentStateCapture installed_instrument_state_capture();

// Runs `capture` on a thread of its own and waits at most `limit`: a live
// worker that never answers must not hold a save's lock for good. A
// failure, or the time-out, is logged under `tag` as "<what> not captured:
// <reason>" and answers nullopt; a capture still running past the limit
// finishes on its own and is dropped.
std::optional<Json> capture_with_limit(const std::function<std::optional<Json>()>& capture,
                                       std::chrono::milliseconds limit, std::string_view tag, std::string_view what);

struct PackageSaveHooks {
  std::function<void(PackageSaveStep)> after_step;
  std::optional<InstrumentStateCapture> capture;  // replaces the installed one
  std::chrono::milliseconds capture_limit = INSTRUMENT_CAPTURE_LIMIT;
};

// "Quillmere_Project" for a blank name, else the name stripped.
std::string resolved_package_project_name(std::string_view name);
// The package path after the extension rule: ".qmp" appended unless the
// path ends with ".qmp" or ".quillmere" (letter case counts).
std::string with_package_extension(std::string path);
// Whether `name` is one of the staged files of the package file
// `package_file`: ".<file>.<random>.tmp" or ".<file>.bak.<random>.tmp".
bool is_staged_package_name(std::string_view name, std::string_view package_file);
// The answer to a save that failed with `error` (no HttpError): 400 for a
// folder the request named wrongly, 507 for a full disk, else 500; the
// failure's own text is the reason.
http::HttpError package_save_failure(const std::exception& error);
// Whether `name` is a staged file of some package (".qmp" or ".quillmere"),
// whatever its name: what the start-up sweep may take.
bool is_package_staging_name(std::string_view name);
// Removes, directly inside each folder, the staged package files whose
// writer is gone (killed saves); a save still writing keeps its own.
// Returns how many went. Never fails.
std::size_t sweep_package_staging(const std::vector<std::string>& folders) noexcept;

// The project member that names the package file as the window holding
// the project last opened or saved it: the load's reply carries it, the
// next save sends it back inside its project.
inline constexpr std::string_view PACKAGE_REVISION_KEY = "package_revision";

// Records the package file at `path` as this backend now knows it (opened
// or written); a later save refuses to replace it once another writer has
// changed it. Answers the file's revision text ("" when it is not there):
// which package it is and its identity on disk now, so that of two opens of
// one package the one that saves second learns that the first changed it.
std::string remember_package_on_disk(const std::string& path);
// The revision text of the package file at `path` as it is now, "" when it
// is not there; nothing is recorded.
std::string package_revision_on_disk(const std::string& path);

// The save. Answers {"status", "package_path", "embedded_samples",
// "left_out_samples" (each {"path", "reason"}), "warnings",
// "package_revision"}. HttpError 409 when the package on disk changed since
// the project's own open or save read it (its "package_revision"), or,
// for a project that names none, since this backend opened or saved it, or
// when this backend never opened nor saved the package there (unless
// `overwrite`) or holds more samples than this save embeds with
// samples left out or embedding off (unless `allow_fewer_samples`); 400 for a package name too long to save beside
// its backup. The validation failure is an HttpError 500; other failures
// propagate as they are, after the staged files are removed. A project its
// package's open would refuse (a document too large or too well packed)
// is an HttpError 413 with the open's reason.
Json save_project_package(const PackageSaveRequest& request, const PackageSaveHooks& hooks = {});
// The same, the request's project moved into the package's document.
Json save_project_package(PackageSaveRequest&& request, const PackageSaveHooks& hooks = {});

}  // namespace qm::api
