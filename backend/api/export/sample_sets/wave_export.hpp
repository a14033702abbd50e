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

// The settings of one WAV/AIFF sample-set export request, read once where
// the request enters.
struct WaveExportSettings {
  std::string project_name = WAVE_EXPORT_DEFAULT_NAME;  // blanks stripped, never empty
  std::string output_dir;                               // blanks stripped
  std::string audio_format = "wav";                     // lower case, blanks stripped
  // The instrument name file names may carry: "instrument_name" as sent when
  // not empty, else "project_name" as sent (the default when left out).
  Json file_instrument_name = WAVE_EXPORT_DEFAULT_NAME;
  bool add_instrument_name = false;
  bool add_layer_name = true;
  bool add_velocity = true;
  bool add_root_key_name = true;
  bool keep_original_names = false;
  bool remove_token_names = true;
  bool use_logic_id_name = false;
  bool include_metadata = true;
  bool include_loop_metadata = true;
  bool apply_region_trim = true;
  bool pa5x_safe = false;
  bool overwrite = false;
  // The hardware-safe PCM limit as sent when not empty; null takes the
  // environment's default.
  Json pa5x_safe_pcm_limit_mb;

  // `payload` is the bound ExportWavePayload record (defaults filled in; a
  // missing flag takes its default, a null one reads false). Checks nothing.
  static WaveExportSettings from_payload(const Json& payload);
};

class WaveExport {
 public:
  // Checks nothing, registers and creates nothing: the route does that on
  // these settings.
  explicit WaveExport(const Json& payload);
  explicit WaveExport(WaveExportSettings settings);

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
  const WaveExportSettings& settings() const { return settings_; }
  const std::string& project_name() const { return settings_.project_name; }
  const std::string& output_dir() const { return settings_.output_dir; }
  const std::string& audio_format() const { return settings_.audio_format; }
  bool format_supported() const;
  bool is_aiff() const { return is_aiff_; }
  const std::string& out_extension() const { return out_extension_; }
  // "AIFF" for an AIFF export; nullopt lets the extension pick the container.
  std::optional<std::string> out_container() const;
  bool pa5x_safe() const { return settings_.pa5x_safe; }
  bool include_metadata() const { return settings_.include_metadata; }
  bool include_loop_metadata() const { return settings_.include_loop_metadata; }
  bool apply_region_trim() const { return settings_.apply_region_trim; }
  bool overwrite() const { return settings_.overwrite; }
  const Json& pa5x_safe_pcm_limit_mb() const { return settings_.pa5x_safe_pcm_limit_mb; }

 private:
  std::optional<std::string> stage_two(const std::string& sample, std::vector<std::string>& matches) const;
  std::optional<std::string> probe(const std::string& path) const;

  WaveExportSettings settings_;
  bool is_aiff_ = false;
  std::string out_extension_ = ".wav";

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
                                      std::int64_t export_start, std::int64_t export_end, bool include_loop_metadata);

// Frames [start, end) of audio `frames` frames long, clamped to it.
std::pair<std::size_t, std::size_t> clamped_span(std::size_t frames, std::int64_t start, std::int64_t end);

// Frames [start, end) (clamped) of channel-first audio as the frame-major
// array the sample writer takes; one dimension for mono.
qm::model::SampleArray<double> frame_major_span(const AudioBuffer<double>& audio, std::int64_t start, std::int64_t end);

// POST /api/project/export-wave on the bound ExportWavePayload: every region
// as one WAV or AIFF file with its sampler metadata, plus
// "export_manifest.json". Fails with HttpError (the 400/409 refusals, 500
// with the failure's own text); a cancel answers the "cancelled" reply.
Json export_wave(const Json& payload);
// The same export of a request it may take apart: each region is let go once
// its file is written.
Json export_wave(Json&& payload);

// The sample format a request asks of the WAV files the SFZ project export
// writes: the source's own depth for "source" (any letter case), 16-bit PCM
// for the text "16" (dithered where the audio is not on its grid), 24-bit
// PCM for "24", floating point for everything else.
enum class ExportWavDepth { Source, Pcm16, Pcm24, Float };
ExportWavDepth export_wav_depth(const Json& bit_depth);

// The sample format of one such WAV file: the source's own ("PCM_24" when it
// cannot be read or has none of ours), "PCM_16", "PCM_24" or "FLOAT".
std::string export_wav_subtype(const std::string& src_path, ExportWavDepth depth);
std::string export_wav_subtype(const std::string& src_path, const Json& bit_depth);

}  // namespace qm::api
