#pragma once
// The private folders of extracted audio, chosen by content: the same
// container bytes imported as the same format land in the same folder under
// the materialised-audio root, whatever the file's name or location.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm::app {

// <store>/<FMT>/<sha256 of the file>-m1, created and made an allowed root.
// HttpError "Cannot read <source_path> to identify it: <error>" when the
// file cannot be read (400 when the file is at fault: a device, a page of
// process memory; else 500), else the answers of materialized_dir_for_digest.
std::string materialized_dir_for(std::string_view source_path, std::string_view fmt);
std::string materialized_dir_for_bytes(std::string_view data, std::string_view fmt);
// HttpError 500 "Cannot prepare private storage for the imported audio:
// <error>" for a digest that is no SHA-256, an unsafe tag or a folder that
// cannot be created.
std::string materialized_dir_for_digest(std::string_view digest, std::string_view fmt);

// The file's SHA-256 (hex) that names its private folder, with the answers
// of materialized_dir_for when the file cannot be read.
std::string source_digest(std::string_view source_path);
// A folder beside the private folders of `fmt` (on their file system, so
// that moving a file into one is a rename) where a reader may write before
// the folder has its name: "<store>/<FMT>/.staging", a name no private
// folder can take. Not created here.
std::string materialization_staging_dir(std::string_view fmt);

// The private folder of an import that may yet refuse its file: made at
// once, with the answers above, but an allowed root only once the import
// keeps it; a folder this import made is removed, with what the reader
// left in it, when the import ends without keeping it. A refused file then
// leaves neither a folder nor a root behind. Imports of the same bytes as
// the same format take turns on their folder: a second waits until the
// first has kept it or taken it back, then finds it as the first left it,
// so neither writes into the other's folder nor removes it under it.
struct MaterializationTurn;

class PendingMaterialization {
 public:
  static PendingMaterialization of_file(std::string_view source_path, std::string_view fmt);
  static PendingMaterialization of_digest(std::string_view digest, std::string_view fmt);
  PendingMaterialization(PendingMaterialization&& other) noexcept;
  PendingMaterialization& operator=(PendingMaterialization&&) = delete;
  ~PendingMaterialization();

  const std::string& path() const noexcept { return path_; }
  // The SHA-256 (hex) the folder is named by: a reader given it need not
  // hash the file again.
  const std::string& digest() const noexcept { return digest_; }
  // The import took the file: the folder stays and becomes an allowed root.
  void keep();

 private:
  PendingMaterialization(std::unique_ptr<MaterializationTurn> turn, std::string path, std::string digest, bool fresh);
  // Released after the folder is taken back, so a waiting twin never finds
  // it half removed.
  std::unique_ptr<MaterializationTurn> turn_;
  std::string path_;
  std::string digest_;
  bool fresh_ = false;
  bool settled_ = false;
};

}  // namespace qm::app
