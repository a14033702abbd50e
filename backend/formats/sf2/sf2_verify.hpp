#pragma once
// Export verification of a written SoundFont 2 bank: a summary of what the
// bank holds, and a hard check of that summary against the regions the
// writer was given (rebuilt with the same naming, span and loop rules).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// What a written bank holds, field by field as its records store them: the
// presets, instruments and samples less each table's terminal record, the
// preset generators other than op 0, and the sample zones of every
// instrument with what they play (a zone's own ranges and sample mode, else
// its instrument's global zone's, else every key, every velocity, no loop).
struct Sf2SummaryPreset {
  std::string name;
  std::uint16_t preset = 0, bank = 0, bag = 0;
};
struct Sf2SummaryInstrument {
  std::string name;
  std::uint16_t bag = 0;
};
struct Sf2SummaryGenerator {
  std::uint16_t op = 0, amount = 0;
};
struct Sf2SummarySample {
  std::string name;
  std::uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0;
  std::uint8_t root = 0;
  std::uint16_t link = 0, type = 0;
};
struct Sf2SummaryZone {
  std::uint8_t key_lo = 0, key_hi = 127, vel_lo = 0, vel_hi = 127;
  std::uint16_t sample_id = 0;
  std::uint16_t modes = 0;
};
struct Sf2BankSummary {
  std::vector<Sf2SummaryPreset> presets;
  std::vector<Sf2SummaryInstrument> instruments;
  std::vector<Sf2SummaryGenerator> preset_generators;
  std::vector<Sf2SummarySample> samples;
  std::vector<Sf2SummaryZone> zones;
  std::int64_t stereo_pairs = 0;   // left samples linked to a right sample linked back
  std::int64_t loops_enabled = 0;  // zones of a sample mode other than 0
};

// The summary of the bank at `path`; logs eight "[SF2 EXPORT VERIFY]" lines
// (detail). A file that is no bank gives an empty summary; a file that
// cannot be read throws its OSError.
Sf2BankSummary read_sf2_bank_summary(const std::filesystem::path& path);
// The summary as the record {preset, presets, instrument, instruments,
// presetGenerators, samples, stereoPairs, zones, loopsEnabled}.
qm::Json sf2_bank_summary_json(const Sf2BankSummary& summary);

// The bank's summary as that record; logs the same eight lines.
qm::Json verify_sf2_export(const std::filesystem::path& path);

// {ok, failed, info, checks}: the fifteen named checks of the bank at `path`
// against `expected_regions` (the list handed to the writer) and the project
// name the writer got. Failed checks are results, not errors. `info` holds
// the summary's counts, not its lists (a whole bank's are tens of thousands
// of records nobody reads): {preset, instrument, presetCount,
// instrumentCount, presetGeneratorCount, sampleCount, zoneCount,
// stereoPairs, loopsEnabled}, the first preset and instrument as records.
// `bank_regions`, when given, are the regions of `expected_regions` the
// writer chose (sf2_bank_region_refs of them, as its summary holds them):
// the check does not choose them again. `same_audio`, when given, names
// copies (which need not exist) by the sources whose audio they hold, as
// the writer's options do: a copy's shape is read from its source.
// `headers`, when given, holds the files' headers as the write read them.
using Sf2SameAudio = std::unordered_map<std::string, std::string>;
class Sf2SourceHeaders;
qm::Json verify_sf2_export_hard(const std::filesystem::path& path, const std::string& expected_name,
                                const qm::Json& expected_regions, bool split_stereo_to_mono = false,
                                const std::vector<const qm::Json*>* bank_regions = nullptr,
                                const Sf2SameAudio* same_audio = nullptr, Sf2SourceHeaders* headers = nullptr);

// What the writer must have made of the regions it was given, worked out
// from the regions and their files alone: nothing of it reads the bank, so
// it can be made while the bank is being written (its files staged; without
// `bank_regions` the regions are chosen by the writer's own rule). It points
// into the regions, which must outlive it. Arguments as for
// verify_sf2_export_hard above; a region that cannot be read throws here.
class Sf2ExportExpectation {
 public:
  struct Parts;
  explicit Sf2ExportExpectation(std::unique_ptr<Parts> parts);
  Sf2ExportExpectation(Sf2ExportExpectation&&) noexcept;
  Sf2ExportExpectation& operator=(Sf2ExportExpectation&&) noexcept;
  ~Sf2ExportExpectation();
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};
Sf2ExportExpectation expect_sf2_export(const std::string& expected_name, const qm::Json& expected_regions,
                                       bool split_stereo_to_mono = false,
                                       const std::vector<const qm::Json*>* bank_regions = nullptr,
                                       const Sf2SameAudio* same_audio = nullptr, Sf2SourceHeaders* headers = nullptr);
// The same checks of the bank at `path` against an expectation made before:
// verify_sf2_export_hard(path, name, regions, ...) gives what
// verify_sf2_export_hard(path, expect_sf2_export(name, regions, ...)) gives,
// but for which error comes first when both the bank and a region fail.
qm::Json verify_sf2_export_hard(const std::filesystem::path& path, const Sf2ExportExpectation& expected);

// One expected sample: the region it comes from (null, or a null record, for
// none), its side and its name. The region stays the caller's: a copy for
// each side of thousands of stereo regions doubled an export's memory.
struct Sf2ExpectedSample {
  const qm::Json* region = nullptr;
  std::optional<std::string> side;
  std::optional<std::string> name;
};
// Logs the side-by-side report of expected and written sample names.
void dump_sample_name_mismatch(const std::vector<Sf2ExpectedSample>& expected,
                               const std::vector<std::string>& actual_names);

}  // namespace qm::formats::sf2
