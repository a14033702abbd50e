#pragma once
// The region record of one sampled take, and the completion of round-robin
// chains that carry positions without lengths.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::sampling {

// What the take writer is handed for one portion of a take.
struct TakeInputs {
  std::string part_suffix;                // "on" (sustained take) or "rel" (release take)
  AudioBuffer<float> audio_part;          // channel-first, after gain, trim and measuring
  std::int64_t layer_idx = 0;             // 0 sustained, 1 release
  std::optional<std::string> layer_name;  // "note_on" / "release" for split renders, else none
  Json job;                               // the job record
  std::int64_t note = 0;                  // the job's root key
  std::int64_t velocity = 0;              // the job's capture velocity
  std::string label_name;                 // "C4", "C4_RR2"
  std::int64_t current_step = 0;          // zero-based position of the job
  std::int64_t rr = 1;
  std::int64_t rr_count = 1;
  double peak_db = -90.0;
  double rms_db = -90.0;
  bool clipping = false;
  Json adsr;                      // ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release
  std::string reserved_filename;  // the claimed name in the sample folder; may be empty
  std::int64_t head_trim_frames = 0;
  // What the part held as it was recorded, before its finishing took the
  // take's offset away (full-scale DC): the warnings it is written with.
  std::optional<std::vector<std::string>> recorded_warnings;
};

// The loop decision of a take; null means none.
struct LoopDecision {
  Json loop_start = nullptr;
  Json loop_end = nullptr;
  std::string loop_mode = "loop_off";
  Json loop_crossfade_value = nullptr;
  Json loop_enabled_flag = nullptr;
  Json loop_created_by = nullptr;
  Json loop_quality_score = nullptr;
  Json loop_status = nullptr;
  Json loop_crossfade_samples = nullptr;
  Json loop_seam_score = nullptr;
  Json loop_processed_file = nullptr;
};

// Run values the record carries.
struct RegionRunValues {
  std::int64_t sample_rate = 44100;
  Json bit_depth = "24";            // as the run was given it
  bool plugin_state_given = false;  // the run was handed a saved state
  bool plugin_state_restored = false;
};

// Where the portion was written.
struct WrittenFile {
  std::string filename;           // bare name
  std::string relative_filepath;  // "Samples/<name>"
  std::string absolute_filepath;
  int actual_channels = 0;
};

// The 67-key record of a written take, keys in their fixed order. The job's
// "lo_key", "hi_key", "lo_vel", "hi_vel" and "group" are required (KeyError),
// as are the four envelope keys of `adsr`.
Json build_take_region_record(const TakeInputs& take, const RegionRunValues& run, const LoopDecision& loop,
                              const WrittenFile& file);

// A take captured from an instrument playing in real time (a hardware synth
// or the live instance), as its region record names it.
struct CaptureRegionFields {
  std::string sample;  // "Samples/<name>"
  std::string absolute_path;
  std::string file_name;  // bare name
  std::int64_t root = 60;
  std::int64_t lo_key = 60, hi_key = 60;
  std::int64_t lo_vel = 0, hi_vel = 127;
  std::int64_t capture_velocity = 127;
  std::int64_t rr = 1, rr_count = 1;
  std::int64_t layer_index = 0;
  std::string layer_name = "Sustain";
  Json trigger = nullptr;
  double peak_db = -90.0;
  bool clipping = false;
  Json envelope;     // ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release
  int channels = 0;  // as written
  Json sample_rate;
  std::string capture_mode;
  Json extra = nullptr;  // merged last, over the keys above
};

// The 52-key record of a captured take, keys in their fixed order; its "id"
// is "<layer name>_<root>_<capture velocity>_rr<rr>", blanks as "_".
Json capture_region_record(const CaptureRegionFields& f);

// Copies of the regions in order; a region with a "seq_position" and no
// "seq_length" gets the length of its round-robin chain when that is above 1.
// Chains: the region's zone box (export instrument, key and velocity range as
// stored, export articulation) with its "roundRobinChain", or its layer when
// the layer holds several positions, or else all such regions of the box.
// TypeError when a box or chain value is itself a list or record.
std::vector<Json> fill_missing_seq_length(const std::vector<Json>& regions);
// The same lengths without the copies, for `count` regions read through
// `region(i)`, each at its place in the round `position(i)` (its
// "seq_position", or what a caller counts as one; null when none): the
// length fill_missing_seq_length would give region i, or 0 when it would
// give none. For a whole instrument's records, which a writer reads in
// place.
std::vector<std::int64_t> missing_seq_lengths(std::size_t count, const std::function<const Json&(std::size_t)>& region,
                                              const std::function<const Json&(std::size_t)>& position);

}  // namespace qm::sampling
