#pragma once
// The SoundFont 2 bank reader: a bank becomes region records with extracted
// WAV samples, layers per preset, instrument and choke group, map-mode
// detections and an import report. It never throws for a damaged bank: any
// failure is one "[SF2] ..." line on standard output and no result.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// More regions than this from one bank is taken as a damaged hierarchy
// (preset zones multiplying instrument zones) rather than an instrument.
inline constexpr std::size_t MAX_IMPORT_REGIONS = 100000;
// The most preset or instrument headers a bank may hold: as many as its
// 16-bit bag indices can start.
inline constexpr std::size_t MAX_SF2_HEADERS = 65536;

// Reads the bank at `input_path`, extracting the samples its zones use into
// "<output_dir>/Samples". The import result record, or nullopt (a path to
// nothing gives nullopt silently; everything else logs why).
// An empty `output_dir` is no folder at all: the import fails where the
// samples folder would be made, rather than filling the working folder.
std::optional<qm::Json> read_sf2(const std::filesystem::path& input_path, const std::filesystem::path& output_dir);

// How the layers of the result's "instruments" hold their regions.
enum class LayerRegions {
  Copies,     // each layer's "regions" holds copies of the region records
  Positions,  // each layer's "regions" lists its records by position in the result's "regions"
};
// read_sf2 whose instruments' layers hold their regions as `layer_regions`
// says: a whole bank's records are tens of megabytes, and a caller that
// writes them out once for every place they stand need not hold them twice.
std::optional<qm::Json> read_sf2(const std::filesystem::path& input_path, const std::filesystem::path& output_dir,
                                 LayerRegions layer_regions);

// Where an import writes its samples while the folder they belong in is not
// named yet (the bank's hash is still being computed beside the read):
// `staging`, a folder on the same file system, gets a private folder of the
// run, which goes on every way out; `folder` is asked once, when every
// sample is written, for the output folder whose "Samples" they move into,
// named as read_sf2 would name them there. What `folder` throws ends the
// import as a read that gave nothing.
struct PendingSamples {
  std::filesystem::path staging;
  std::function<std::filesystem::path()> folder;
};
std::optional<qm::Json> read_sf2(const std::filesystem::path& input_path, const PendingSamples& output,
                                 LayerRegions layer_regions);

// Why the last read_sf2 on this thread gave no result, or a result without a
// region, in words for the user ("compressed (SF3) samples are not supported
// (12 zone(s))"); empty when it gave regions or the path named nothing.
std::string last_sf2_read_refusal();

// The importer package's name for read_sf2: the same call, result and
// failures; without `extract_dir` the import has nowhere to put its samples
// and fails with its logged error.
std::optional<qm::Json> read_sf2_wrapper(const std::filesystem::path& sf2_path,
                                         const std::optional<std::filesystem::path>& extract_dir = std::nullopt);

}  // namespace qm::formats::sf2
