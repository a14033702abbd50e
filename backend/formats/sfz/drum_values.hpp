#pragma once
// Value rules of drum-kit project state: tolerant coercions, choke values,
// the readers of one region property under all its spellings, velocity bands
// and random bounds, safe names and paths, stable short ids and categories.
// All pure: nothing is kept, logged or changed.
//
// Truth is qm::truthy, the text form qm::value_text. A value of the wrong
// kind where a key/value record is needed throws TypeError.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sfz {

// --- Coercions ---
// `value` as an integer: bools as 1/0, floats cut toward zero, decimal texts
// (white space around, sign, single underscores between digits). `fallback`,
// exactly as given, for null, "", NaN, texts that read as no integer, lists,
// records and integers beyond 64 bits. An infinite float throws
// qm::model::OverflowError.
Json as_int(const Json& value, const Json& fallback = nullptr);
// `value` as a real: numbers, bools, decimal texts ("nan", "inf", exponents).
// `fallback`, exactly as given, for null, "" and everything unreadable.
Json as_float(const Json& value, const Json& fallback = 0.0);

// --- Choke values ---
// False for null and for values whose stripped text form is "", "0", "0.0",
// "none", "None" or "null" (case-sensitive).
bool is_active_choke(const Json& value);
// The active entries of the assignment's chokedByGroupIds, unchanged, stably
// sorted by text form. A text is walked by characters, a record by keys; a
// true number or `true` cannot be walked (TypeError).
Json ordered_choked_by(const Json& assignment);
// An ordered record: the text form of each distinct id, in code-point order,
// mapped to CHOKE_GROUP_BASE, CHOKE_GROUP_BASE + 1, ... Inactive ids are left
// out; ids with equal text forms share one number.
Json assign_choke_group_numbers(const Json& canonical_ids);

// --- Region field readers (the region must be a key/value record) ---
// The first of roundRobinIndex, roundRobin, round_robin, seq_position, rr that
// reads as an integer of at least 1; else 1.
std::int64_t region_round_robin(const Json& region);
// Text form of the first true of absolute_path, filePath, samplePath, sample;
// else null.
Json region_source_path(const Json& region);
// "RELEASE_KEY" / "RELEASE" from the first true of triggerMode, trigger,
// type; `fallback` otherwise (also when that first value names no release).
Json region_trigger_mode(const Json& region, const Json& fallback = "ATTACK");
// One of the four playback modes from the first true of playbackMode,
// loop_mode; `fallback` otherwise.
Json region_playback_mode(const Json& region, const Json& fallback = "ONE_SHOT");
// The truth of a non-null `reverse`; otherwise whether `direction` reads
// "reverse".
bool region_reverse(const Json& region);
// {"start", "end"} from loop_start/loopStart and loop_end/loopEnd, or null
// when either is missing or loopEnabled is the boolean false.
Json region_loop(const Json& region);

// --- Velocity bands and random bounds ---
// `layer_count` contiguous bands over 1..127, lowest first. ValueError
// outside 1..MAX_VELOCITY_LAYERS.
std::vector<std::pair<std::int64_t, std::int64_t>> derive_velocity_ranges(std::int64_t layer_count);
// (index / count, (index + 1) / count). ValueError for count < 1, then for
// an index outside 0..count - 1.
std::pair<double, double> random_bounds(std::int64_t index, std::int64_t count);

// --- Names, ids, categories, paths ---
// A name usable as a file or folder name: illegal character runs and ".."
// become "_", white space runs one blank, " ._" stripped from the ends,
// reserved device names prefixed with "_". `fallback`, as given, when
// nothing is left.
Json sanitize_name(const Json& name, const Json& fallback = "Unnamed");
// sanitize_name, then white space runs as "_" and "_" stripped from the
// ends; `fallback`, as given, when nothing is left.
Json sanitize_filename_component(const Json& name, const Json& fallback = "sample");
// First 8 hex digits of the SHA-1 of the parts' text forms joined by U+001F.
std::string short_stable_id(const std::vector<Json>& parts);
// The assignment's explicit category (a known one in its canonical spelling,
// another made safe as a name), else the first keyword category found in the
// lower-cased name, else "Other".
std::string category_for_assignment(const Json& assignment);
// "MIDI key 34" for a drum on one key, "MIDI keys 35-36" for one over a
// range: the keys a drum sits on, which a user finds it by (its root may lie
// elsewhere); "MIDI key <root>" when the drum states no low key.
std::string drum_keys_text(const Json& key_low, const Json& key_high, const Json& root);

// Whether `path` is a relative text path that stays inside its folder: no
// backslash, no leading "/" or "~", no drive prefix, no empty, "." or ".."
// part.
bool is_safe_relative_path(const Json& path);

}  // namespace qm::formats::sfz
