#pragma once
// The steps that every instrument export shares: the one dithered sample
// writer, the loop-crossfade bake, the export of regions with baked loops,
// the FX bake (with its drum-kit variant and warnings) and the discard of a
// partial export.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/converted_audio.hpp"
#include "common/value.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Dithered sample writing

// Writes frame-major audio (1-D mono, or frames x channels) at the whole-
// number part of `sample_rate`. Integer subtypes are reduced under the dither
// rules (16 bits through the transposition-aware policy, 8/24/32 bits with
// TPDF seeded from the audio); audio already on the target grid is written
// without dither. Returns the 16-bit dither report, or null when that path
// did not run. Non-finite samples bound for an integer target are refused
// with ValueError, so no undefined integer is ever written. `format` names
// the container; without it the container follows the extension.
Json write_wav_dithered(const fs::path& path, const model::SampleArray<double>& frames, double sample_rate,
                        std::optional<std::string_view> subtype, const Json& regions, bool one_shot = false,
                        std::optional<std::string_view> format = std::nullopt);

// The same in two steps: the samples converted and dithered for `subtype`
// (no file touched, so it may run on any thread), then written. Together
// they give write_wav_dithered's bytes.
struct PackedAudio {
  std::vector<double> floats;
  std::vector<short> words16;
  std::vector<int> words32;
  int channels = 1;
  std::int64_t frames = 0;
  int rate = 0;
  Json report = nullptr;  // the 16-bit dither report, or null
  // Samples beyond full scale that the subtype's integer storage clips (a
  // float subtype keeps them: 0).
  std::int64_t clipped = 0;
};
// The warning an export gives for a file whose overs its integer `subtype`
// clipped ("<file>: <n> sample(s) above full scale clipped at <subtype>"),
// or nullopt when it clipped none.
std::optional<std::string> clipping_warning(const std::string& file_name, std::int64_t clipped,
                                            std::string_view subtype);
PackedAudio pack_wav_dithered(const model::SampleArray<double>& frames, double sample_rate,
                              std::optional<std::string_view> subtype, const Json& regions, bool one_shot = false);
// The same into `packed`, from frames [0, samples.size() / channels) of
// frame-major samples (`one_dimensional`: mono as a 1-D array). Its buffers
// are reused, so packing file after file into one pages in no fresh memory.
void pack_wav_dithered_into(PackedAudio& packed, std::span<const double> samples, std::size_t channels,
                            bool one_dimensional, double sample_rate, std::optional<std::string_view> subtype,
                            const Json& regions, bool one_shot = false);
void write_packed_audio(const std::filesystem::path& path, const PackedAudio& audio,
                        std::optional<std::string_view> subtype, std::optional<std::string_view> format = std::nullopt);
// The bytes write_packed_audio gives the file, made in memory in the
// container libsndfile names `format` ("WAV", "AIFF"): a file image a
// helper thread prepares and the writer only copies out.
void encode_packed_audio(model::MemorySoundFile& out, const PackedAudio& audio, std::optional<std::string_view> subtype,
                         std::string_view format);
// A whole sample file made in memory (in `buffer`, reused): the bytes
// encode_packed_audio gives it, with the WAV sampler chunk of `root_note` and
// `*tags` appended when `tags` is given (`tagged`: it could be). nullopt when
// the audio cannot be encoded in memory; the file is then written at its
// turn as the writer always did.
struct FileImage {
  std::string bytes;
  bool tagged = false;
};
std::optional<FileImage> encode_file_image(std::string buffer, const PackedAudio& audio, std::string_view subtype,
                                           std::string_view format, const Json& root_note,
                                           const model::WavSamplerOptions* tags);

// A plain key/value copy of a region (a bound request record already is
// one); null or an empty record gives an empty record.
Json region_as_dict(const Json& region);
// The same with room for `more` keys: a key added to a copy made whole
// doubles what holds its members, a bank's worth at once.
Json region_copy_with_room(const Json& region, std::size_t more);

// ---------------------------------------------------------------------------
// Loop-crossfade bake

struct LoopBakeOptions {
  std::string log_tag = "SF2 EXPORT";
  bool lossless = false;
  bool one_shot = false;
  std::optional<std::string> float_subtype;
};

// Whether the region asks for a crossfade on a loop the bank writer plays
// (and its file is not a crossfaded one already).
bool loop_crossfade_bake_wanted(const Json& region);
// The crossfaded copy of `resolved_path` in <bake_dir>/Samples_xfade when
// the region asks for a crossfade on a loop the bank writer plays, else
// `resolved_path` itself. HttpError 422 "Loop crossfade could not be baked
// for <name>: <error>" when the bake fails.
fs::path bake_loop_crossfade_if_needed(const Json& region, const fs::path& resolved_path, std::size_t region_index,
                                       const fs::path& bake_dir, const LoopBakeOptions& options = {});

// ---------------------------------------------------------------------------
// Export of regions with baked loops

struct BakedLoopExportOptions {
  std::string log_tag = "EXPORT";
  bool lossless = false;
  std::optional<std::string> float_subtype;
  // Relative sample names are looked up below this folder; without one they
  // are not looked up at all (never against the backend's working folder).
  std::optional<fs::path> base_dir;
  // False: no record is given `export_source_path`, the file it was found
  // at, for a writer that never reads it: a path for every region spared.
  bool names_sources = true;
  // True: only a region exported from a baked file is given one; another's
  // is its `absolute_path`, which the walk leaves naming that file.
  bool names_baked_sources_only = false;
};

// Copies of the regions that have a sample file, each pointing at the file
// to export (the crossfaded copy or the source). Labels of the regions
// without a file go to `dropped` when given. Ticks the export progress per
// region and stops with ExportCancelled at the next region after a cancel.
Json export_regions_with_baked_loops(const Json& payload_regions, const fs::path& tmp_dir,
                                     const BakedLoopExportOptions& options = {},
                                     std::vector<std::string>* dropped = nullptr);
// The same on records the caller hands over: each kept region gets its
// fields added where it lies, and the list is answered without the others.
Json export_regions_with_baked_loops(Json&& regions, const fs::path& tmp_dir,
                                     const BakedLoopExportOptions& options = {},
                                     std::vector<std::string>* dropped = nullptr);

// ---------------------------------------------------------------------------
// FX bake

// What an export needs of the process-wide FX rack. The default is the empty
// rack: no effects, both gains at 0 dB, audio passed through.
class ExportFxRack {
 public:
  virtual ~ExportFxRack() = default;
  virtual bool export_with_fx() const { return true; }
  virtual bool enabled() const { return true; }
  virtual bool bypass_all() const { return false; }
  virtual bool has_any_fx() const { return false; }
  virtual double output_gain_db() const { return 0.0; }
  virtual double input_gain_db() const { return 0.0; }
  virtual double tail_ms() const { return 3000.0; }
  // Whether any slot applies to the group (null: audio of no group).
  virtual bool has_fx(const Json& /*group_id*/) const { return false; }
  // One text per slot of the group's chain that passed audio through
  // unprocessed, naming the slot; an export through it carries them.
  virtual std::vector<std::string> passthrough_warnings(const Json& /*group_id*/) const { return {}; }
  // Channel-first in, channel-first out.
  virtual AudioBuffer<double> process(const AudioBuffer<double>& audio, double sample_rate, const Json& group_id) {
    (void)sample_rate, (void)group_id;
    return audio;
  }
  virtual AudioBuffer<double> process_with_tail(const AudioBuffer<double>& audio, double sample_rate,
                                                const Json& group_id, double tail_ms) {
    (void)tail_ms;
    return process(audio, sample_rate, group_id);
  }
  // The same render on the 32-bit samples the rack works in, for a caller
  // that keeps its audio in floats: the result equals the 64-bit render's,
  // narrowed. The default goes through the 64-bit render.
  virtual AudioBuffer<float> process_with_tail_float(AudioBuffer<float> audio, double sample_rate, const Json& group_id,
                                                     double tail_ms);
  // The float render into `out`, whose memory a rack may reuse: a caller
  // that renders region after region into a few buffers of its own pages in
  // no fresh result each time. Same samples as process_with_tail_float,
  // which the default calls.
  virtual void process_with_tail_float_into(AudioBuffer<float> audio, double sample_rate, const Json& group_id,
                                            double tail_ms, AudioBuffer<float>& out) {
    out = process_with_tail_float(std::move(audio), sample_rate, group_id, tail_ms);
  }
  // The rack's persisted form for project packages and autosaves; may
  // throw. nullopt while no rack is hosted: the document keeps its own.
  virtual std::optional<Json> to_persist() const { return std::nullopt; }
  // The rack's state as the front-end shows it. The default is the empty
  // rack's: eight empty slots, both gains at 0 dB.
  virtual Json to_dict() const;
  // Restores a persisted rack (a project's "fx_rack") and answers one text
  // per slot that did not come back. With no rack hosted, every slot that
  // names a plug-in is answered as not restored.
  virtual std::vector<std::string> restore(const Json& data);
};

std::shared_ptr<ExportFxRack> get_fx_rack();
// Installs the rack that exports render through (nullptr: the empty rack).
void set_fx_rack(std::shared_ptr<ExportFxRack> rack);

// Whether a file already is an output of the native FX bake (its input gain
// was applied there). Answers false until the native bake installs its test.
bool is_baked_output(const fs::path& path);
void set_baked_output_test(std::function<bool(const fs::path&)> test);

// The keys that state "plays its file from the first frame to the end".
const Json& fx_baked_trim();
void apply_fx_baked_trim(Json& region);

Json fx_export_group_id(const Json& region);
bool fx_export_is_looped(const Json& region);
std::pair<std::int64_t, std::int64_t> fx_export_trim(const Json& region, std::int64_t frames);
bool fx_trim_baked_in(const Json& fx_region);

struct FxBakeResult {
  Json regions;  // one plain copy per input region
  Json report;   // {baked, reused, skipped, warnings, applied[, output_gain_db, input_gain_db]}
};
// Relative sample names are read below `base_dir`, never below the working
// folder.
FxBakeResult bake_fx_for_export(const Json& regions, const fs::path& tmp_dir, std::string_view log_tag = "EXPORT",
                                bool lossless = false, const std::optional<fs::path>& base_dir = std::nullopt);
// Whether bake_fx_for_export would render anything with the FX rack as it
// is now.
bool fx_bake_would_apply();
// bake_fx_for_export for a caller that reads its regions where they lie: when
// the bake does not apply, its regions are an empty list instead of a plain
// copy of every region (tens of megabytes for a whole bank).
FxBakeResult bake_fx_when_applied(const Json& regions, const fs::path& tmp_dir, std::string_view log_tag = "EXPORT",
                                  bool lossless = false, const std::optional<fs::path>& base_dir = std::nullopt);

struct DrumFxBakeResult {
  Json layers;
  Json regions;
  Json report;
};
DrumFxBakeResult bake_fx_for_drum_export(const Json& layers, const Json& regions, const fs::path& tmp_dir,
                                         std::string_view log_tag = "EXPORT", bool lossless = false);
// The same on lists the caller hands over: when nothing is rendered they go
// on as the result's, moved rather than copied.
DrumFxBakeResult bake_fx_for_drum_export(Json&& layers, Json&& regions, const fs::path& tmp_dir,
                                         std::string_view log_tag = "EXPORT", bool lossless = false);

// Appends the report's warnings to the result's and lists the samples that
// were exported dry; a result that is no record, or a report without
// warnings, stays as it is.
Json& attach_fx_export_warnings(Json& result, const Json& fx_report);

// ---------------------------------------------------------------------------
// Discard of a partial export

// Removes the files this export created (in order) and, when the export
// created it and it is left empty, its samples folder. Never fails.
void discard_partial_hardware_export(const std::vector<fs::path>* written, const std::optional<fs::path>& samples_dir,
                                     bool dir_existed);

}  // namespace qm::api
