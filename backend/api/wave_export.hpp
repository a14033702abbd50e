#pragma once
// One WAV/AIFF sample-set export request: its settings, the names of its
// files (standard and hardware-safe form), where each region's sample file
// is, the span of frames written, and the files this export created (so a
// failed or cancelled export removes exactly those).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"
#include "model/sample_names.hpp"
#include "model/span_writer.hpp"

namespace qm::api {

inline constexpr const char* WAVE_EXPORT_DEFAULT_NAME = "Quillmere_Export";

class WaveExport {
 public:
  // `payload` is the bound ExportWavePayload record (defaults filled in; a
  // missing flag takes its default, a null one reads false). Checks nothing,
  // registers and creates nothing: the route does that on these settings.
  explicit WaveExport(const Json& payload);

  // A file-name part: runs of <>:"/\|?* and control characters become one
  // "_", blanks, dots and underscores trimmed; "Region" when nothing is left.
  static std::string clean_name(const Json& value);
  // The 25 naming keys of a region, in their fixed order (null when unset).
  static Json region_to_naming_dict(const Json& region);
  // The standard-mode file name of region `index`, reserved in `used`.
  std::string output_name(const Json& region, std::int64_t index, qm::model::UsedNames& used);
  // The hardware-safe file name (always ".wav") of a naming record.
  std::string pa5x_output_name(const Json& region_dict, qm::model::UsedNames& used);
  // The region's round-robin index, at least 1.
  static std::int64_t rr_value(const Json& region);

  // The region's sample file: its own paths and the output folder first,
  // then the allowed roots. HttpError 400 with {message, sample, tried} when
  // it is missing or ambiguous; 400 "Path is outside allowed directories."
  // for a file the backend may not read.
  std::string resolve_region_sample_path(const Json& region) const;
  // [start, end) of the frames written for the region; never empty as a
  // range of indices (end > start), clamped to the audio.
  std::pair<std::int64_t, std::int64_t> region_bounds(const Json& region, std::int64_t frame_count) const;
  // Records `path` as created by this export when nothing exists there yet.
  void claim_output(const std::string& path);
  const std::vector<std::string>& created_paths() const { return created_paths_; }

  // The identity keys of a file, computed once per request.
  const qm::model::FileKeys& cached_file_keys(const std::string& path) const;
  // Sources inside this folder (the export's own effect renders) pass the
  // storage rule too.
  void set_bake_dir(std::filesystem::path dir) { bake_dir_ = std::move(dir); }

  // Request settings.
  const std::string& project_name() const { return project_name_; }
  const std::string& output_dir() const { return output_dir_; }
  const std::string& audio_format() const { return audio_format_; }
  bool format_supported() const;
  bool is_aiff() const { return is_aiff_; }
  const std::string& out_extension() const { return out_extension_; }
  // "AIFF" for an AIFF export; nullopt lets the extension pick the container.
  std::optional<std::string> out_container() const;
  bool pa5x_safe() const { return pa5x_safe_; }
  bool include_metadata() const { return include_metadata_; }
  bool include_loop_metadata() const { return include_loop_metadata_; }
  bool apply_region_trim() const { return apply_region_trim_; }
  bool overwrite() const { return overwrite_; }
  const Json& pa5x_safe_pcm_limit_mb() const { return pa5x_safe_pcm_limit_mb_; }

 private:
  std::optional<std::string> stage_two(const std::string& sample, std::vector<std::string>& matches) const;
  std::optional<std::string> probe(const std::string& path) const;

  std::string project_name_;
  std::string output_dir_;
  std::string audio_format_;
  bool is_aiff_ = false;
  std::string out_extension_ = ".wav";
  Json instrument_name_;       // as sent
  Json sent_project_name_;     // as sent
  bool add_instrument_name_ = false;
  bool add_layer_name_ = true;
  bool add_velocity_ = true;
  bool add_root_key_name_ = true;
  bool keep_original_names_ = false;
  bool remove_token_names_ = true;
  bool use_logic_id_name_ = false;
  bool include_metadata_ = true;
  bool include_loop_metadata_ = true;
  bool apply_region_trim_ = true;
  bool pa5x_safe_ = false;
  bool overwrite_ = false;
  Json pa5x_safe_pcm_limit_mb_;

  std::filesystem::path bake_dir_;
  std::vector<std::string> created_paths_;
  // Per-request caches: thousands of regions share a handful of folders.
  mutable std::map<std::string, qm::model::FileKeys> file_keys_cache_;
  mutable std::map<std::string, std::optional<std::string>> probe_cache_;
  // Names in each folder the probes looked into, read once: a miss among
  // fifty roots then costs no file-status call. Empty when the folder could
  // not be listed (or is too large to hold), and the probe asks the file.
  mutable std::map<std::string, std::optional<std::unordered_set<std::string>>> folder_names_cache_;
  bool listed_absent(const std::string& path) const;
};

// The loop crossfade a region asks for, rendered into the whole source audio
// (channel-first, source frame positions) when its loop lies inside the
// span [export_start, export_end). `crossfade_baked` is true only when the
// audio now carries one (or the source already did: `loopProcessedFile`).
struct RegionCrossfade {
  AudioBuffer<double> audio;
  bool crossfade_baked = false;
  std::int64_t baked_xfade_samples = 0;
};
RegionCrossfade bake_region_crossfade(AudioBuffer<double> audio, std::int64_t sample_rate, const Json& region,
                                      std::int64_t export_start, std::int64_t export_end,
                                      bool include_loop_metadata);

// Frames [start, end) of audio `frames` frames long, clamped to it.
std::pair<std::size_t, std::size_t> clamped_span(std::size_t frames, std::int64_t start, std::int64_t end);

// Frames [start, end) (clamped) of channel-first audio as the frame-major
// array the sample writer takes; one dimension for mono.
qm::model::SampleArray<double> frame_major_span(const AudioBuffer<double>& audio, std::int64_t start,
                                                std::int64_t end);

// POST /api/project/export-wave on the bound ExportWavePayload: every region
// as one WAV or AIFF file with its sampler metadata, plus
// "export_manifest.json". Fails with HttpError (the 400/409 refusals, 500
// with the failure's own text); a cancel answers the "cancelled" reply.
Json export_wave(const Json& payload);

// The sample format of a WAV file the SFZ project export writes: the
// source's own depth for "source" (any letter case), "PCM_24" for "24",
// "FLOAT" for everything else.
std::string export_wav_subtype(const std::string& src_path, const Json& bit_depth);

}  // namespace qm::api
