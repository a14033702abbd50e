#pragma once
// The TX16Wx drum kit before it is written: the model built from a
// project's drum-kit state (keys by MIDI note, velocity layers, round-robin
// cells), the checks of that model against what the TX16Wx performance
// bundle and the Korg Pa5X can take, and the header checks of the sample
// files behind its cells.
//
// The builder never judges a kit: every limit is the validation's, which
// reports each problem as one line of text and never stops at the first.
// Both are pure apart from the validation's existence tests and header
// probes of the sample files; calls share no state.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "formats/sfz/drum_values.hpp"

namespace qm::formats::tx16wx {

// The SFZ kit's readers of the same two region properties.
using qm::formats::sfz::region_round_robin;
using qm::formats::sfz::region_source_path;

// --- Model ---
// The kit record {kitName, keys}; see the model's field tables in the
// comments of the builder. Throws qm::TypeError naming the field when the
// state, keyIcons, keyFamilies, keyNames, layers, a layer, a regions list
// or a region holds a value of the wrong kind, and OverflowError for an
// infinite number read as an integer.
Json build_txperf_drum_model(const Json& project_state);
// The same with each region of a layer over a key range (lokey below hikey)
// played on each key of it, as a one-key drum that keeps its root and key
// tracking, the way it played; loose regions and every other region as they
// are. The kit is the one built from those layers spread so, but each
// region's copy on a key is made only while that key is built.
Json build_txperf_drum_model(const Json& project_state, bool drums_on_each_key);

// The first of lokey, loKey, pitch_keycenter, rootKey that reads as an
// integer; null when none does.
Json region_midi_note(const Json& region);
// Null when the region's trims are baked into its audio; otherwise the first
// of `keys` that reads as an integer (unclipped), or null.
Json region_trim_field(const Json& region, std::span<const std::string_view> keys);
// {attack, decay, sustain, release} from the ampeg_* fields (each a real or
// null), or null when all four are missing.
Json region_envelope(const Json& region);

// A cell's trim (start, end), either side possibly absent; nullopt for an
// untrimmed cell (start absent or 0 and end absent). ValueError for a bound
// that is no integer.
using CellTrim = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
std::optional<CellTrim> rr_trim(const Json& cell);

// A sample-plan key: a source used whole, or a trimmed span of it.
struct PlanKey {
  std::string source;
  bool trimmed = false;
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  auto operator<=>(const PlanKey&) const = default;
  bool operator==(const PlanKey&) const = default;
};
// The source a plan key names.
inline const std::string& plan_source(const PlanKey& key) { return key.source; }
// The source itself, or "('<source>', <start>, <end>)" with None for an
// absent bound: the text the bundle export orders one source's entries by.
std::string plan_key_text(const PlanKey& key);

// --- Validation ---
inline constexpr std::int64_t MIN_MIDI_NOTE = 0;
inline constexpr std::int64_t MAX_MIDI_NOTE = 127;
inline constexpr std::int64_t MIN_CHOKE_GROUP = 0;
inline constexpr std::int64_t MAX_CHOKE_GROUP = 8;
inline constexpr std::int64_t MIN_VELOCITY = 1;
inline constexpr std::int64_t MAX_VELOCITY = 127;
inline constexpr std::size_t MAX_VELOCITY_LAYERS = 16;
inline constexpr std::size_t MAX_ROUND_ROBINS = 4;
inline constexpr double MAX_CELL_GAIN_DB = 6.0;

// The header probe of one sample file: a reason, or nullopt when safe.
using SourceProbe = std::function<std::optional<std::string>(const std::string& normalised_path)>;

// {errors, warnings}: every rule the model breaks, in rule order. Reads the
// file system only with `check_files` (existence per cell, one header probe
// per distinct normalised path). A cell level that is no number throws.
Json validate_txperf_drum_kit(const Json& model, bool strict_rectangular = true, bool check_files = true);
// The same with another header probe (tests count the probes with it).
Json validate_txperf_drum_kit(const Json& model, bool strict_rectangular, bool check_files, const SourceProbe& probe);

// --- Sample format checks (headers only; neither ever throws) ---
inline constexpr std::string_view TXPERF_WAV_FORMAT_ADVICE =
    "the TXPERF drum export converts the bit depth but never the sample rate, so convert the samples to mono or "
    "stereo WAV at 44.1 or 48 kHz and export again";
// At validation: an unreadable header or a rate other than 44.1/48 kHz.
std::optional<std::string> txperf_source_problem(const std::string& path);
// Before writing: unreadable, not plain RIFF/WAVE, the rate, the channels.
std::optional<std::string> txperf_export_problem(const std::string& path);
// The reason as the user sees it: "unreadable WAV" for none, every
// parenthesised Maximum Compatibility Mode hint cut out.
std::string txperf_wav_format_reason(const Json& reason);
std::string txperf_wav_format_reason(const std::optional<std::string>& reason);

}  // namespace qm::formats::tx16wx
