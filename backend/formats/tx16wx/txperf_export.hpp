#pragma once
// The TX16Wx drum-kit bundle written to disk: <output>/<kit>/ with 16-bit
// WAV samples under Samples/, one wave matrix per key, the program, the
// performance and on request the manifest.
//
// Every check runs before the first write: the model's validation, the
// format of every source, and targets that would put other audio over
// files the open project plays. The kit's own sources that the export could
// overwrite, and every file it will replace, are copied into a private
// stage folder first; a failure after the first write removes what the
// export created and puts the staged files back. Exports into one bundle
// folder run one at a time in this process; a killed export's ".part"
// files are removed by the next export into the same folder.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/value.hpp"
#include "formats/tx16wx/txperf_sample_plan.hpp"

namespace qm::formats::tx16wx {

inline constexpr std::string_view TXPERF_LOG_TAG = "TXPERF DRUM EXPORT";

// Writes `destination` as a 16-bit WAV from `source`: a whole 16-bit PCM
// source byte for byte (mode and times kept), anything else read as floats
// over the span `trim` ([start, end], either null, or null for the whole
// file), faded at its cuts when `cut_fade` is true, reduced with the dither
// `transposition` (down, up) selects. Written through
// ".qm-txperf-<owner>-<name>.part" beside the target, synced and renamed
// over it. Returns the reduction report, or null for a byte copy.
// ValueError when the destination is the source itself.
Json copy_drum_sample(const std::string& source, const std::string& destination, const Json& trim, const Json& cut_fade,
                      std::pair<int, int> transposition);

// A sample written to its temporary beside the destination and not yet in
// place. Dropped unpublished, the temporary goes.
class PendingSample {
 public:
  PendingSample() = default;
  PendingSample(std::filesystem::path tmp, int fd) : tmp_(std::move(tmp)), fd_(fd) {}
  PendingSample(PendingSample&& other) noexcept;
  PendingSample& operator=(PendingSample&& other) noexcept;
  PendingSample(const PendingSample&) = delete;
  PendingSample& operator=(const PendingSample&) = delete;
  ~PendingSample();

  // Synced and renamed over `destination` (its folder synced), or handed to
  // `batch`, which does both with its group.
  void publish(const std::filesystem::path& destination, AtomicBatch* batch);

 private:
  void drop() noexcept;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// The export's form of the copy, written but not yet published: the root
// note's sampler chunk is added to the temporary (a failure there is
// reported in `embed_error` and leaves the sample as written). Samples of
// different destinations may be written on several threads at once.
struct DrumSampleCopy {
  Json report;  // null for a byte copy
  std::optional<std::string> embed_error;
  PendingSample pending;
};
DrumSampleCopy write_drum_sample(const std::string& source, const std::string& destination, const Json& trim,
                                 const Json& cut_fade, std::pair<int, int> transposition, const Json& root_note);

// One line of the reduction reports ("... reduced to 16-bit with dither
// (sA3 x3, tpdf x1); ..."), or nullopt for none.
std::optional<std::string> dither_summary(const Json& reports);

// The sources that lie inside the bundle folder (by real path) or are one
// of the targets (by device and inode), in the order given.
std::vector<std::string> sources_inside_bundle(const std::vector<std::string>& sources, const std::string& bundle_dir,
                                               const std::vector<std::string>& targets);
// The file names of targets that already are a source or a linked file of
// the kit and would get other audio, each once, in ascending order. A
// target that is its own source used whole does not clash.
std::vector<std::string> targets_over_linked_sources(const std::vector<std::pair<PlanKey, std::string>>& sample_plan,
                                                     const std::string& bundle_dir,
                                                     const std::set<std::string>& linked_paths);

// The report {manifest_path, bundle_dir, txperf_path, txprog_path,
// matrix_paths, matrix_count, key_count, sample_count, warnings, dither}.
// ValueError for a model that fails validation (with `validate`), for
// sources that are not TX16Wx-safe and for targets over linked sources,
// with nothing written; any later failure is rolled back and passed on.
Json export_txperf_drum_kit(const Json& model, const std::string& output_dir, bool strict_rectangular = true,
                            bool validate = true, bool matrices_subdir = true, bool write_manifest = false);

}  // namespace qm::formats::tx16wx
