#pragma once
// Drum-kit validation before an SFZ bundle is written: kit and drum fields,
// velocity coverage, round-robin families and every take's sample, trims,
// loop, numbers and the capabilities the profile cannot express.
//
// Findings about the kit never throw: each is one text in the report's
// "errors" (the export is refused) or "warnings", or a capability record.
// The texts are what the user reads when an export is refused, so they are
// fixed word for word. Only a model that is not shaped like a built kit (a
// non-record where a record is expected, a trim or loop bound that is no
// integer, a policy that is no record) throws qm::ValueError naming the field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "formats/sfz/drum_vocab.hpp"

namespace qm::formats::sfz {

// Frame count per sample path as the take holds it; nullopt for a file that
// could not be read. Lives for one validation or export call, so each file
// is opened at most once per call and a failure is never retried.
using FrameCache = std::unordered_map<std::string, std::optional<std::int64_t>>;

// {"errors": [...], "warnings": [...], "capabilities": [...]}, in that key
// order. `kit` null or {} is examined as an empty kit. `check_files` false
// opens no file; `strict` makes several choke sources and a microphone stack
// missing a round-robin position errors instead of warnings.
Json validate_sfz_drum_kit(const Json& kit, std::string_view profile = SFZ_V1_PORTABLE,
                           const Json& capability_policy = nullptr, bool check_files = true, bool strict = true);

// The number of frames of the sample file at `path`, read once per cache.
// nullopt when audio file access is unavailable, the path is empty, names
// no regular file (links followed) or the file cannot be opened.
std::optional<std::int64_t> frame_count(const Json& path, FrameCache& cache);

// The inclusive last frame for a take's sample end: an end equal to a known,
// non-zero frame count (the exclusive end of the whole file) becomes the
// file's last frame; every other value is returned unchanged.
Json inclusive_sample_end(const Json& end, const std::optional<std::int64_t>& frames);

// drum "Snare", MIDI key 38, velocity 1-64, Round Robin 2
std::string rr_label(const Json& assignment, const Json& layer_low, const Json& layer_high, const Json& rr);

// drum "Snare" ("Unnamed" when the name is false).
std::string drum_label(const Json& assignment);

// Whether `value` reads as a finite number: numbers, booleans, and texts
// that parse as a real (white space around allowed). nan, inf and texts
// beyond the double range are not finite; lists, records and null neither.
bool is_finite_number(const Json& value);

// The checks the kit validation runs, open for callers that check a part.
void validate_velocity_coverage(const Json& assignment, const Json& layers, std::vector<std::string>& errors,
                                std::vector<std::string>& warnings);
void validate_round_robins(const Json& assignment, const Json& layer, std::vector<std::string>& errors,
                           std::vector<std::string>& warnings, bool strict);
void validate_round_robin(const Json& assignment, const Json& layer, const Json& rr, std::string_view profile,
                          const Json& policy, std::vector<std::string>& errors, std::vector<std::string>& warnings,
                          Json& capabilities, FrameCache& frames_cache, bool check_files);

namespace testing {
// How many times a sample file was handed to the audio-file library since
// the process started (the proof that a cache opens each path once).
std::int64_t sample_file_opens();
}  // namespace testing

}  // namespace qm::formats::sfz
