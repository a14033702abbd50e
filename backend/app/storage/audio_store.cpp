/*
 * Names a private folder by format tag and content hash, creates it, and makes it an allowed root,
 * at once through the materialized_dir_for functions or later through
 * PendingMaterialization::keep(). A pending import takes its turn first, then notes whether the
 * folder was there, then creates it; that note decides whether its destructor removes the folder.
 * The direct functions take no turn and remove nothing.
 */
#include "app/storage/audio_store.hpp"

#include <filesystem>
#include <system_error>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"
#include "common/hash.hpp"
#include "common/key_hold.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

std::string file_digest(std::string_view source_path) {
  try {
    return runtime::sha256_file(std::string(source_path));
  } catch (const qm::OSError& error) {
    // A file that cannot be read (a device, a page of process memory) is
    // the request's mistake.
    const int status = qm::path_fault_errno(error.code()) ? 400 : 500;
    throw http::HttpError(status, "Cannot read " + std::string(source_path) + " to identify it: " + error.what());
  }
}

// The folder of `digest`, made but not yet an allowed root.
std::string private_folder(std::string_view digest, std::string_view fmt) {
  try {
    std::string identity = runtime::materialization_identity(digest);
    return runtime::get_materialized_audio_dir(fmt, identity);
  } catch (const runtime::MaterializationError& error) {
    throw http::fault_answer(std::string("Cannot prepare private storage for the imported audio: ") + error.what(),
                             error);
  }
}

bool folder_exists(std::string_view digest, std::string_view fmt) {
  try {
    // Must leave the disk as it is: a folder made by this question would make each import look
    // like a later twin, and a refused one would leave its folder behind.
    const std::string folder =
        runtime::get_materialized_audio_dir(fmt, runtime::materialization_identity(digest), {}, false);
    std::error_code ec;
    return std::filesystem::exists(folder, ec);
  } catch (const runtime::MaterializationError&) {
    // Not reported here, because private_folder repeats the work next and turns the failure into
    // the HTTP answer.
    return false;
  }
}

}  // namespace

// The turn of one private folder, named by its format tag and digest.
struct MaterializationTurn {
  explicit MaterializationTurn(const std::string& key) : hold("materialization", key) {}
  KeyHold hold;
};

std::string source_digest(std::string_view source_path) { return file_digest(source_path); }

std::string materialization_staging_dir(std::string_view fmt) {
  return (std::filesystem::path(runtime::materialized_audio_root()) / qm::to_upper(fmt) / ".staging").string();
}

std::string materialized_dir_for(std::string_view source_path, std::string_view fmt) {
  return materialized_dir_for_digest(file_digest(source_path), fmt);
}

PendingMaterialization PendingMaterialization::of_file(std::string_view source_path, std::string_view fmt) {
  return of_digest(file_digest(source_path), fmt);
}

PendingMaterialization PendingMaterialization::of_digest(std::string_view digest, std::string_view fmt) {
  // The turn comes before the existence test: otherwise two imports could both find no folder,
  // both count as its maker, and a refused one would delete what the other kept. Trimming and case
  // folding make " sf2" and "SF2" wait on one key.
  auto turn =
      std::make_unique<MaterializationTurn>(qm::to_upper(qm::strip(fmt)) + "/" + qm::to_lower(qm::strip(digest)));
  const bool fresh = !folder_exists(digest, fmt);
  std::string folder = private_folder(digest, fmt);
  return PendingMaterialization(std::move(turn), std::move(folder), std::string(digest), fresh);
}

PendingMaterialization::PendingMaterialization(std::unique_ptr<MaterializationTurn> turn, std::string path,
                                               std::string digest, bool fresh)
    : turn_(std::move(turn)), path_(std::move(path)), digest_(std::move(digest)), fresh_(fresh) {}

PendingMaterialization::PendingMaterialization(PendingMaterialization&& other) noexcept
    : turn_(std::move(other.turn_)),
      path_(std::move(other.path_)),
      digest_(std::move(other.digest_)),
      fresh_(other.fresh_),
      settled_(other.settled_) {
  // fresh_ keeps its value in the source, so only this flag stops its destructor from deleting the
  // folder that now belongs to the new object.
  other.settled_ = true;
}

PendingMaterialization::~PendingMaterialization() {
  if (settled_ || !fresh_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void PendingMaterialization::keep() {
  // The turn is held on until the object is destroyed, not released here.
  settled_ = true;
  register_allowed_root(path_);
}

std::string materialized_dir_for_bytes(std::string_view data, std::string_view fmt) {
  return materialized_dir_for_digest(sha256_hex(data), fmt);
}

std::string materialized_dir_for_digest(std::string_view digest, std::string_view fmt) {
  std::string path = private_folder(digest, fmt);
  register_allowed_root(path);
  return path;
}

}  // namespace qm::app
