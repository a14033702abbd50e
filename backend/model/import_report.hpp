#pragma once
// The import report that every instrument reader returns beside its regions:
// its own counts, the per-state region tallies, and whether the zone mapping
// came from the instrument's own data. Soft problems become warning texts.
#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "common/value.hpp"

namespace qm::model {

// A new report with totalRegions, totalSampleReferences, resolvedSamples,
// unresolvedSamples, unsupportedSamples, missingFiles, missingFilesCount,
// warnings and errors. Counts are read as integers (TypeError / ValueError
// when one is not); the three lists are copied.
Json build_import_report(const Json& total_regions, const Json& total_refs, const Json& resolved,
                         const Json& unsupported, const Json& missing_refs, const Json& warnings, const Json& errors);

// Sets totalRegions and the ten region tallies over regions + unresolved
// regions (null counts as none), generatorRegions when some region plays a
// sound generator, and appends a warning when some regions are not playable
// whose parts add up to the regions that are not. Returns `report`.
Json& add_audio_state_report(Json& report, const Json& regions, const Json& unresolved_regions = nullptr);

// The same tallies taken one region at a time, so that a reader may count
// each region where it is made (any thread) and add the tallies up after.
struct AudioStateTally {
  std::int64_t total = 0, linked = 0, decoded = 0, playable = 0, missing = 0, codec = 0, failed = 0, not_tested = 0,
               native = 0, fallback = 0, generator = 0;
  std::set<Json> paths;  // the distinct truthy absolute paths

  void add(const Json& region);  // TypeError for a region that is no record
  void merge(AudioStateTally&& other);
};
// add_audio_state_report from tallies: the same keys and warning.
Json& add_audio_state_report(Json& report, const AudioStateTally& tally);

struct MappingMode {
  std::string mode;  // "native", "partial" or "fallback"
  std::int64_t native = 0;
  std::int64_t fallback = 0;  // every region that is not natively mapped
  bool operator==(const MappingMode&) const = default;
};
// Needs a list of regions (TypeError otherwise, null included).
MappingMode classify_mapping_mode(const Json& regions);
// The same from counts: `native` of `total` regions were mapped natively.
MappingMode classify_mapping_mode(std::int64_t native, std::int64_t total);

// Adds zone_mapping_mode, zone_mapping_native_regions,
// zone_mapping_fallback_regions, zone_mapping_fallback and, for a non-empty
// source detail, zone_mapping_source; warns when some regions fell back.
Json& add_mapping_report(Json& report, const Json& regions, const Json& source_detail = "");
// The same for a classification already made of `region_count` regions.
Json& add_mapping_report(Json& report, const MappingMode& mode, std::size_t region_count,
                         const Json& source_detail = "");

}  // namespace qm::model
