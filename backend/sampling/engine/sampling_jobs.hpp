#pragma once
// Sampling job planning: a sampling payload becomes the ordered list of job
// records of a run (one record per take), from precomputed jobs, an automatic
// note grid or custom zones; and the file names of the takes.
//
// A job record holds, in this order: "note", "velocity", "rr", "lo_key",
// "hi_key", "root_key", "lo_vel", "hi_vel", "capture_velocity",
// "output_filename", "rr_count", then "sequence_index" (custom zones only),
// "group", "id" (custom zones only) and "replace_existing" (true, only when
// the payload asks for it). Job lists cross processes as JSON unchanged.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::sampling {

// A-Z then 0-9: the characters of random name tokens.
inline constexpr std::string_view NAME_TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int NAME_TOKEN_LENGTH = 4;
inline constexpr int NAME_TOKEN_ATTEMPTS = 10000;
// The most jobs one sampling plan holds: far beyond any instrument (128
// notes x 127 velocities x 4 rounds), far below what exhausts memory at
// about a kilobyte a job.
inline constexpr std::int64_t MAX_PLAN_JOBS = 65536;

// A token of `length` characters not yet in `used_tokens` (added to it); after
// NAME_TOKEN_ATTEMPTS misses, one of length + 2 characters added without a
// look-up. Without a set the token is unique only by chance. Draws come from
// one process-wide generator (not a cryptographic one).
std::string random_name_token(std::set<std::string>* used_tokens = nullptr, int length = NAME_TOKEN_LENGTH);

// The file name of one take (no folder part).
//  "note_vel_random": "<note name>-V<velocity>-<token>.wav" (the given token,
//    else a fresh one);
//  any other style: "<project text>_<note name>_v-<velocity>[_rr<n>].wav", the
//    project text cleaned (reserved characters and white space runs become
//    "_", " ._" stripped, "Instrument" when empty) and the round-robin suffix
//    only when the integer value of `rr_count` is above 1.
// ValueError when `root_key` is no integer or `rr_count` no integer text.
std::string make_sample_filename(const Json& project_name, const Json& root_key, const Json& capture_velocity,
                                 const Json& round_robin = 1, const Json& rr_count = 1,
                                 const Json& naming_style = "project_note_vel",
                                 const std::optional<std::string>& unique_token = std::nullopt);
// make_sample_filename for many takes of one project and style: the project
// text is cleaned once instead of once a take.
class TakeNamer {
 public:
  TakeNamer(const Json& project_name, const Json& naming_style);
  std::string operator()(const Json& root_key, const Json& capture_velocity, const Json& round_robin,
                         const Json& rr_count, const std::optional<std::string>& unique_token) const;
  // Whether names carry a random token ("note_vel_random") instead of the project.
  bool random_style() const { return random_style_; }

 private:
  bool random_style_;
  std::string project_;
};

// The first value that is not null (false, 0 and "" count), else `fallback`.
const Json& pick(std::initializer_list<const Json*> values, const Json& fallback);

// Shallow copies of the given job records, in order. ValueError for an entry
// that is no key/value record.
std::vector<Json> copy_precomputed_jobs(const Json& precomputed_jobs);

// The velocity layers of the automatic grid: each value read leniently (127
// when unreadable), held to 1..127, sorted, duplicates merged into one layer
// (`merged` counts the layers dropped). Empty: [127]. ValueError when the
// value is no list.
struct VelocityLayers {
  std::vector<std::int64_t> layers;
  std::size_t merged = 0;
};
VelocityLayers layer_velocities(const Json& velocities);

// The job list of a sampling payload. Velocities of the automatic grid are
// read leniently (127 when unreadable) and held to 1..127, so a layer can
// never be recorded at velocity 0; custom capture velocities are held to
// 1..127 the same way. A "step_size" below 1 is refused with ValueError (the
// grid would never reach its end). Values of the wrong kind (a zone that is
// no record, "velocities" that is no list, precomputed jobs that are no
// records) throw ValueError. Writes one stdout line per custom-name
// collision.
std::vector<Json> build_sampling_jobs(const Json& payload);

// A custom zone's file name reduced to a safe base name: last "/" component,
// control and reserved characters turned into "_", " ._" stripped from the
// stem ("sample" when empty), extension ".wav" (kept in its own case when it
// already is one). Returns {stem, extension}.
std::pair<std::string, std::string> clean_custom_sample_filename(const Json& name);

}  // namespace qm::sampling
