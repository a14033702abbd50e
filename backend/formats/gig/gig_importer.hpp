#pragma once
// GIG import: a GIG file on disk becomes the import result (regions, layers,
// instruments, the import report), with every wave its playable dimension
// regions use written once as a WAV file under
// <output_dir>/Samples/GIG-<12 hex digits of the file's SHA-256>/.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::gig {

// The import result, or nullopt when nothing is at the path, it is no GIG
// file, or reading it fails (a "[GIG]" line says which). Never throws.
// `known_sha256_hex`: the file's SHA-256 in hex when the caller has just
// computed it (an import route names its private folder by it); the file
// is then read once more for its structure and waves but not hashed again,
// and the samples folder is named at once. Empty or not a SHA-256: the
// reader hashes the file itself, beside its reads.
std::optional<qm::Json> read_gig(const std::filesystem::path& input_path, const std::filesystem::path& output_dir,
                                 std::string_view known_sha256_hex = {});

// The output folder of an import route that hashes the file while the
// reader reads it: the waves are written in `staging` (a folder on the
// output folder's file system, shared by imports and swept of what killed
// ones left) until `folder` answers the output folder and the file's
// SHA-256 in hex. `folder` is asked once, when the samples folder is to be
// named (at the latest when the waves are done); what it throws ends the
// import as a read that gave nothing.
struct PendingOutput {
  std::filesystem::path staging;
  std::function<std::pair<std::filesystem::path, std::string>()> folder;
};
// read_gig into the folder `output` answers; the result's
// "extracted_samples_dir" is that folder.
std::optional<qm::Json> read_gig(const std::filesystem::path& input_path, const PendingOutput& output);

// Why the last read_gig on this thread gave no result (the file is no GIG,
// or it could not be read), or gave a result without regions although the
// file held some (cut short with no region left whole; the import report's
// "warnings" name what was cut), in words for the user. Empty when it gave
// a whole result or the path named nothing.
std::string last_gig_read_refusal();

// The importer package's entry: read_gig with `extract_dir`; without one the
// run ends on the failure path once the file is known to be a GIG file.
std::optional<qm::Json> read_gig_wrapper(const std::filesystem::path& gig_path,
                                         const std::optional<std::filesystem::path>& extract_dir = std::nullopt);

}  // namespace qm::formats::gig
