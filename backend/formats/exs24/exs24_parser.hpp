#pragma once
// Reading EXS24 instruments: the block header, the record readers, the walk
// of a whole file, validation and the summary.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

// A zone's group or sample index that refers to nothing.
inline constexpr std::int64_t NO_REFERENCE = 4294967295;

// Whether a complete block (header and declared payload) with a valid marker
// and a magic of its byte order starts at `offset`. Never throws.
bool looks_like_header(std::string_view data, std::int64_t offset);
bool is_exs24(std::string_view data);
// The block at `offset` and the offset after its payload. The block's bytes
// are views into `data`.
std::pair<EXSBlock, std::int64_t> parse_header(std::shared_ptr<const std::string> data, std::int64_t offset);

EXSInstrument parse_instrument(const EXSBlock& block);
EXSZone parse_zone(const EXSBlock& block);
EXSGroup parse_group(const EXSBlock& block);
EXSSample parse_sample(const EXSBlock& block);
PlistValue parse_plist(const EXSBlock& block);
EXSParameters parse_parameters(const EXSBlock& block);
std::vector<EXSModulation> parse_modulations(const EXSParameters* parameters);

struct ParseOptions {
  std::optional<std::string> source_path;
  bool strict = false;
};

// Reads the regular file at `path` ("~" expanded, links resolved). File-system
// failures are qm::OSError and its kinds, never EXS24 errors.
EXSDocument parse_exs24(const std::filesystem::path& path, bool strict = false);
EXSDocument parse_exs24_bytes(std::string data, const ParseOptions& options = {});
EXSDocument parse_exs24_bytes(std::shared_ptr<const std::string> data, const ParseOptions& options = {});

// Appends a "MIDI_RANGE" warning when `value` lies outside 0..127.
void validate_midi_range(std::int64_t value, std::string_view label, std::vector<ValidationIssue>& issues,
                         std::optional<std::int64_t> offset = std::nullopt);
// Appends every finding about the finished document to its issues.
void validate_document(EXSDocument& doc);
qm::Json document_summary(const EXSDocument& doc);

}  // namespace qm::formats::exs24
