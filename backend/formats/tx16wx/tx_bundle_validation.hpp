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

// Each check reads the program as a stream of its elements, holding its
// waves, groups and findings but never the program (a bank's is several
// times its file loaded whole); a file the stream reader does not take on is
// loaded whole, with the same findings.

// {ok, errors, warnings, wave_count, region_count}.
Json validate_txprog_bundle(const std::string& bundle_dir, const std::string& txprog_filename,
                            std::optional<std::int64_t> expected_sample_count = std::nullopt);

// --- Pa5X checks of a written bundle ---

// The baseline checks: wave ids "0".."n-1", note-name roots and key bounds,
// full sound shapes, and a smpl loop in every wave's file. A path outside the
// bundle counts as missing and is never opened; nothing but regular files is
// read. The baseline record (korg_strict_mode_received, five flags, failures,
// bundle_valid), after printing its "[KORG STRICT TX16 VALIDATION]" report.
Json validate_pa5x_baseline_safety(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                   bool korg_strict_mode_received = false);
// The baseline checks and the strict rules: no region root or fine, no wave
// start, as many groups as layers with the expected names. Prints its report.
Json validate_korg_strict_bundle(const std::filesystem::path& bundle_dir, const std::string& txprog_filename,
                                 const Json& expected_layer_count = nullptr,
                                 const Json& expected_layer_names = nullptr);

}  // namespace qm::formats::tx16wx
