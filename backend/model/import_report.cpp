/*
 * Builds the JSON report of an instrument import and extends it in place. build_import_report
 * creates the object; the add functions then set tallies and mapping keys on it and append to its
 * warnings list. Overloads that take region lists reduce them to counts and pass these to the
 * overloads that take counts, so both routes produce the same keys and texts. Input of the wrong
 * JSON type raises TypeError.
 */
#include "model/import_report.hpp"

#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/region_schema.hpp"

namespace qm::model {

namespace {

// Returns a reference into the region, or to a shared static null when the key is absent, so
// callers treat a missing field and an explicit null alike. The reference must not outlive the
// region.
const Json& field(const Json& region, std::string_view key) {
  static const Json null_value = nullptr;
  if (!region.is_object()) throw TypeError("a region must be a key/value record, not " + value_repr(region));
  const Json* v = find_key(region, key);
  return v != nullptr ? *v : null_value;
}

// A value that is not a string simply does not match, so an odd or null status leaves a tally
// unchanged instead of throwing.
bool equals(const Json& value, std::string_view constant) {
  return value.is_string() && value.get_ref<const std::string&>() == constant;
}

bool equals(const Json& region, std::string_view key, std::string_view constant) {
  return equals(field(region, key), constant);
}

// Null is refused here rather than read as an empty list. The returned copy lets the report own
// its lists independently of the caller's.
Json list_copy(const Json& value, std::string_view what) {
  if (!value.is_array()) throw TypeError(std::string(what) + " must be a list, not " + value_repr(value));
  return value;
}

void require_report(const Json& report) {
  if (!report.is_object()) throw TypeError("an import report must be a key/value record, not " + value_repr(report));
}

// Indexing creates a null entry when the key is absent, which then becomes an empty array; a
// report without warnings therefore gains the list on its first one.
void append_warning(Json& report, std::string text) {
  Json& warnings = report["warnings"];
  if (warnings.is_null()) warnings = Json::array();
  if (!warnings.is_array()) throw TypeError("the report's warnings must be a list");
  warnings.push_back(std::move(text));
}

}  // namespace

Json build_import_report(const Json& total_regions, const Json& total_refs, const Json& resolved,
                         const Json& unsupported, const Json& missing_refs, const Json& warnings, const Json& errors) {
  Json missing = list_copy(missing_refs, "missing_refs");
  Json report = Json::object();
  report["totalRegions"] = strict_int(total_regions);
  report["totalSampleReferences"] = strict_int(total_refs);
  report["resolvedSamples"] = strict_int(resolved);
  const std::int64_t unsupported_count = strict_int(unsupported);
  // Missing references and unsupported samples both count as unresolved: 3 missing and 2
  // unsupported give 5.
  report["unresolvedSamples"] = static_cast<std::int64_t>(missing.size()) + unsupported_count;
  report["unsupportedSamples"] = unsupported_count;
  // The size must be taken before the next line moves the list into the report, since a moved-from
  // value no longer has it.
  const auto missing_count = static_cast<std::int64_t>(missing.size());
  report["missingFiles"] = std::move(missing);
  report["missingFilesCount"] = missing_count;
  report["warnings"] = list_copy(warnings, "warnings");
  report["errors"] = list_copy(errors, "errors");
  return report;
}

// Decode, resolution and mapping states are tallied independently, so one region can raise several
// counters.
void AudioStateTally::add(const Json& region) {
  ++total;
  linked += truthy(field(region, "is_linked")) ? 1 : 0;
  // Each field is searched for once: a record's fields are searched in turn,
  // and the ones tallied here lie near the end of a normalised record.
  const Json& decode = field(region, "decode_status");
  decoded += equals(decode, DECODE_OK) ? 1 : 0;
  playable += truthy(field(region, "playable")) ? 1 : 0;
  const Json& resolution = field(region, "resolution_status");
  missing += equals(resolution, RESOLUTION_MISSING) ? 1 : 0;
  generator += equals(resolution, RESOLUTION_GENERATOR) ? 1 : 0;
  codec += equals(decode, DECODE_UNSUPPORTED_CODEC) ? 1 : 0;
  failed += equals(decode, DECODE_FAILED) ? 1 : 0;
  not_tested += equals(decode, DECODE_NOT_TESTED) ? 1 : 0;
  const Json& mapping = field(region, "mapping_source");
  native += equals(mapping, MAPPING_NATIVE) ? 1 : 0;
  fallback += equals(mapping, MAPPING_FALLBACK) ? 1 : 0;
  const Json& path = field(region, "absolute_path");
  // The set keeps each path once, so regions sharing a sample file count as one file; a null path
  // is left out.
  if (truthy(path)) paths.insert(path);
}

void AudioStateTally::merge(AudioStateTally&& other) {
  total += other.total;
  linked += other.linked;
  decoded += other.decoded;
  playable += other.playable;
  missing += other.missing;
  codec += other.codec;
  failed += other.failed;
  not_tested += other.not_tested;
  native += other.native;
  fallback += other.fallback;
  generator += other.generator;
  // Paths cannot be added up like the counters, as both tallies may know the same file. Sets of 3
  // and 2 paths with one in common merge into 4; the duplicate stays behind in the other set.
  paths.merge(other.paths);
}

Json& add_audio_state_report(Json& report, const Json& regions, const Json& unresolved_regions) {
  require_report(report);
  AudioStateTally tally;
  // Both lists are checked before any region is tallied, so a bad second list fails before work is
  // spent on the first.
  for (const Json* list : {&regions, &unresolved_regions}) {
    if (list->is_null()) continue;
    if (!list->is_array()) throw TypeError("regions must be a list, not " + value_repr(*list));
  }
  for (const Json* list : {&regions, &unresolved_regions}) {
    if (list->is_null()) continue;
    for (const Json& region : *list) tally.add(region);
  }
  return add_audio_state_report(report, tally);
}

Json& add_audio_state_report(Json& report, const AudioStateTally& tally) {
  require_report(report);
  // This overwrites the total that build_import_report stored. A repeated call replaces the counts
  // but appends its warning again.
  report["totalRegions"] = tally.total;
  report["linkedRegions"] = tally.linked;
  report["decodedRegions"] = tally.decoded;
  report["playableRegions"] = tally.playable;
  report["missingRegions"] = tally.missing;
  report["unsupportedCodecRegions"] = tally.codec;
  report["decodeFailedRegions"] = tally.failed;
  report["notTestedRegions"] = tally.not_tested;
  report["nativeMappedRegions"] = tally.native;
  report["fallbackMappedRegions"] = tally.fallback;
  report["uniqueSampleFiles"] = static_cast<std::int64_t>(tally.paths.size());
  // Only a format with sound generators has the count, so every other
  // format's report keeps its keys.
  if (tally.generator != 0) report["generatorRegions"] = tally.generator;
  // With 10 regions, 7 playable, 2 missing and 1 of an unsupported codec, the text reads "3 of 10
  // region(s) are not playable (2 missing, 1 unsupported codec, 0 failed to decode)."
  if (tally.playable < tally.total) {
    std::string parts = std::to_string(tally.missing) + " missing, " + std::to_string(tally.codec) +
                        " unsupported codec, " + std::to_string(tally.failed) + " failed to decode";
    if (tally.generator != 0)
      parts += ", " + std::to_string(tally.generator) + (tally.generator == 1 ? " plays" : " play") +
               " a generator this build does not render";
    append_warning(report, std::to_string(tally.total - tally.playable) + " of " + std::to_string(tally.total) +
                               " region(s) are not playable (" + parts + ").");
  }
  return report;
}

MappingMode classify_mapping_mode(const Json& regions) {
  if (!regions.is_array()) throw TypeError("regions must be a list, not " + value_repr(regions));
  std::int64_t native = 0;
  // A region whose mapping_source is absent or unknown is not native and so ends up as fallback
  // here, whereas AudioStateTally counts a fallback only on the explicit constant.
  for (const Json& region : regions) native += equals(region, "mapping_source", MAPPING_NATIVE) ? 1 : 0;
  return classify_mapping_mode(native, static_cast<std::int64_t>(regions.size()));
}

MappingMode classify_mapping_mode(std::int64_t native, std::int64_t total) {
  const std::int64_t fallback = total - native;
  // The empty case has to come first: with no regions the fallback count is also 0, and the next
  // test would report a native mapping. Of 10 regions with 7 native, the last line returns
  // partial, 7 and 3.
  if (total == 0) return {std::string(MODE_FALLBACK), 0, 0};
  if (fallback == 0) return {std::string(MODE_NATIVE), native, 0};
  if (native == 0) return {std::string(MODE_FALLBACK), 0, fallback};
  return {std::string(MODE_PARTIAL), native, fallback};
}

Json& add_mapping_report(Json& report, const Json& regions, const Json& source_detail) {
  require_report(report);
  return add_mapping_report(report, classify_mapping_mode(regions), regions.size(), source_detail);
}

Json& add_mapping_report(Json& report, const MappingMode& m, std::size_t region_count, const Json& source_detail) {
  require_report(report);
  report["zone_mapping_mode"] = m.mode;
  report["zone_mapping_native_regions"] = m.native;
  report["zone_mapping_fallback_regions"] = m.fallback;
  // The flag is also true for a partial mapping and for an import with no regions.
  report["zone_mapping_fallback"] = m.mode != MODE_NATIVE;
  if (truthy(source_detail)) report["zone_mapping_source"] = source_detail;
  // The count test keeps an import without regions, which is classified as fallback, from warning
  // about 0 of 0 regions.
  if (m.mode != MODE_NATIVE && m.fallback != 0) {
    append_warning(report, std::to_string(m.fallback) + " of " + std::to_string(region_count) +
                               " region(s) were mapped from file names / WAV metadata, not from the patch's own "
                               "zone data.");
  }
  return report;
}

}  // namespace qm::model
