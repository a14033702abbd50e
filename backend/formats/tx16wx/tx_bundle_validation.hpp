#pragma once
// Checks of a written TX16Wx bundle (a program file and the WAVs it names):
// element order, wave ids, files present, loops inside their WAV, roots
// against smpl unity notes, duplicate file names and broken references.
// Findings are results, never errors; nothing outside the bundle is read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/value.hpp"
#include "formats/tx16wx/tx_xml.hpp"

namespace qm::formats::tx16wx {

// The local name of an element, whatever its namespace.
std::string tx_tag(const TxElement& el);
// The attribute "{TXPROG_NAMESPACE}<name>" only; nothing for the same local
// name in another namespace or in none.
std::optional<std::string> tx_attr(const TxElement& el, std::string_view name);
// The direct children whose expanded name is the program namespace's `local`.
std::vector<TxElement> tx_children(const TxElement& el, std::string_view local);

// Whether a stored path stays inside its bundle: relative, no ".." segment.
bool is_bundle_relative(const std::string& path);

// {ok, errors, warnings, wave_count, region_count}.
Json validate_txprog_bundle(const std::string& bundle_dir, const std::string& txprog_filename,
                            std::optional<std::int64_t> expected_sample_count = std::nullopt);

// --- Pa5X checks of a written bundle ---

// A program's direct children sorted by local name (attributes are read in
// the program namespace only). The document lives as long as the elements.
struct ParsedTxprog {
  TxXmlDocument doc;
  std::vector<TxElement> waves;
  std::vector<TxElement> groups;
  std::vector<TxElement> soundshapes;
  std::optional<TxElement> global_bounds;
};
// Nothing when the file cannot be read or is not well-formed.
std::optional<ParsedTxprog> parse_txprog_for_validation(const std::filesystem::path& bundle_dir,
                                                        const std::string& txprog_filename);

struct Pa5xBaseline {
  bool wave_ids_ok = true;
  bool roots_ok = true;
  bool bounds_ok = true;
  bool soundshape_full = true;
  bool smpl_ok = true;
  std::vector<std::string> failures;
};
// Wave ids "0".."n-1", note-name roots and key bounds, full sound shapes,
// and a smpl loop in every wave's file. A path outside the bundle counts as
// missing and is never opened; nothing but regular files is read.
Pa5xBaseline pa5x_baseline_checks(const std::filesystem::path& bundle_dir, const ParsedTxprog& program);

// The baseline record (korg_strict_mode_received, five flags, failures,
// bundle_valid), after printing its "[KORG STRICT TX16 VALIDATION]" report.
Json validate_pa5x_baseline_safety(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                   bool korg_strict_mode_received = false);
// The baseline checks and the strict rules: no region root or fine, no wave
// start, as many groups as layers with the expected names. Prints its report.
Json validate_korg_strict_bundle(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                 const Json& expected_layer_count = nullptr,
                                 const Json& expected_layer_names = nullptr);

}  // namespace qm::formats::tx16wx
