// Loop tools, levelling, synthesis, normalising, conversion, merging,
// loudness, trimming, splitting and capture saving.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

// Builds and returns the request bodies of the offline sample tools, each as a model name with its
// fields, accepted values and defaults; no audio is opened here. Bodies for many files wrap the
// model of one file by name, as AutoLoopBatchPayload does with AutoLoopPayload and
// BatchTrimPayload with BatchTrimItem, and each wrapped model stands before the body that uses it.
// Ranges follow what each tool can really apply, so like-named fields differ from body to body.
// Where the right range is known only later, as for target_db, which depends on the file's
// encoding, the field is unbounded and the tool checks it.
std::vector<ModelDef> loop_and_processing_models() {
  // Like-named fields are not interchangeable. A curve_amount of 6 passes in ApplyXfadePayload,
  // which takes 0.05 to 8 or 0, but is refused in QuickLoopPayload, which stops at 5. The form "or
  // 0" admits one value outside the range: target_loop_ms takes 0 and 40 but not 39. An empty
  // first choice, as in {|Linear|...}, admits an empty string, and letter case is free only where
  // "any case" is written. Trim defaults differ too: TrimPayload has -60 dB and cuts from the
  // start point, while BatchTrimPayload has -48 dB, does not, and skips unchanged files.
  return {
      {"AutoLoopPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"search_mode", "optional string in {|auto|manual|block} any case", R"(null)"},
           {"search_start_pct", "number in [0, 100]", R"(20)"},
           {"search_end_pct", "number in [0, 100]", R"(85)"},
           {"min_length_pct", "number in [0, 100]", R"(10)"},
           {"min_loop_ms", "optional number in [0, 3600000]", R"(null)"},
           {"quality_mode", "optional string in {|Fast|Loose|Balanced|Smart|Best|Deep|High Quality|High-Quality|Strict} any case", R"("Balanced")"},
           {"preferred_crossfade_ms", "optional number in [0, 3600000]", R"(80.0)"},
           {"crossfade_type", "optional string in {Linear|Equal Power|Power|S Curve|S-Curve|Exponential}", R"("Equal Power")"},
           {"xfade_pct", "optional number in [0, 100]", R"(20.0)"},
           {"loop_block_start", "optional integer in [0, *]", R"(null)"},
           {"loop_block_end", "optional integer in [0, *]", R"(null)"},
           {"search_start_sample", "optional integer in [0, *]", R"(null)"},
           {"search_end_sample", "optional integer in [0, *]", R"(null)"},
           {"min_loop_samples", "optional integer in [0, *]", R"(null)"},
           {"min_loop_percent", "optional number in [0, 100]", R"(null)"},
           {"max_loop_ms", "optional number in [0, 3600000]", R"(null)"},
           {"preferred_loop_ms", "optional number in [0, 3600000]", R"(null)"},
           {"search_type", "optional string in {|Fast|Loose|Balanced|Smart|Best|Deep|High Quality|High-Quality|Strict} any case", R"("Fast")"},
           {"auto_xfade", "optional boolean", R"(true)"},
           {"xfade_ms", "optional number in [0, 3600000]", R"(50.0)"},
           // The search's crossfade holds its curve and filter to these, as
           // the quick loop does: a value outside was answered as another.
           {"curve_amount", "optional number in [0.1, 5]", R"(1.0)"},
           {"filter_frequency", "optional number in [20, 20000]", R"(20000.0)"},
           {"zero_crossing", "optional boolean", R"(true)"},
       }},
      {"AutoLoopBatchPayload", "", {
           {"items", "list of AutoLoopPayload; up to 100000 items", R"([])"},
       }},
      {"ApplyXfadePayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"loop_start", "integer in [0, *]", REQUIRED},
           {"loop_end", "integer in [0, *]", REQUIRED},
           {"xfade_samples", "optional integer in [0, *]", R"(null)"},
           {"xfade_ms", "optional number in [0, 3600000]", R"(50.0)"},
           {"curve_type", "string in {Linear|Equal Power|Power|S Curve|S-Curve|Exponential}", R"("Equal Power")"},
           {"auto_xfade", "boolean", R"(false)"},
           // The curve takes 0.05 to 8, and 0 for its default 1.0; the
           // filter's sweep starts at 20 Hz at the lowest and is off from
           // 20000 Hz: a value between was run as another without a word.
           {"curve_amount", "number in [0.05, 8] or 0", R"(1.0)"},
           {"filter_frequency", "number in [20, 192000]", R"(20000.0)"},
       }},
      {"RevertLoopPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"QuickLoopPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"loop_start_pct", "number in [0, 100]", REQUIRED},
           {"loop_end_pct", "number in [0, 100]", REQUIRED},
           {"xfade_pct", "number in [0, 100]", REQUIRED},
           {"curve_type", "string in {|Linear|Equal Power|Power|S Curve|S-Curve|Exponential}", R"("Linear")"},
           {"filter_active", "boolean", R"(false)"},
           // The curve and the filter are held to what the quick loop can
           // apply: a value outside was clamped and answered as another.
           {"curve_amount", "number in [0.1, 5]", R"(1.0)"},
           {"filter_frequency", "number in [20, 20000]", R"(20000.0)"},
           {"synth_mode", "boolean", R"(true)"},
           // The period-locked search makes loops of 40 to 80 ms, and 0
           // asks for its 60: a target outside was run at the nearest end.
           {"target_loop_ms", "number in [40, 80] or 0", R"(60.0)"},
           {"search_start_pct", "optional number in [0, 100]", R"(null)"},
           {"search_end_pct", "optional number in [0, 100]", R"(null)"},
       }},
      {"OneCycleLoopPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"loop_start", "integer in [0, *]", REQUIRED},
           {"loop_end", "integer in [0, *]", REQUIRED},
           {"action", "string in {double|half|keep}", REQUIRED},
       }},
      {"ZeroCrossingPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"index", "integer in [0, *]", REQUIRED},
       }},
      // Its regions are bound without the fields left null, as an export's
      // are, and go back whole (complete_record): a bank's records are
      // then about half as large while they wait for their answer.
      {"LevelingPayload", "", {
           {"regions", "list of ExportReadRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"anchor_note", "integer in [0, 127]", REQUIRED},
           {"tilt_db", "number in [-24, 24]", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"SynthesisPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"semitones", "number in [-48, 48]", REQUIRED},
           {"preserve_formants", "boolean", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
       }},
      {"NormalizePayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"target_db", "number unbounded: the range a file can be brought to depends on its encoding, and is checked once it is opened", R"(-0.1)"},
           {"copy_on_write", "boolean", R"(true)"},
       }},
      {"ConvertFormatItem", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"item_id", "optional string up to 65536 free: an id as written", R"(null)"},
       }},
      {"ConvertFormatPayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"items", "list of ConvertFormatItem; up to 100000 items", REQUIRED},
           {"target_sample_rate", "optional integer unbounded: 0 keeps each rate, and the conversion refuses one outside 8000 to 384000 Hz with its own reason", R"(null)"},
           {"target_bit_depth", "optional integer in [0, 32]", R"(null)"},
           {"dither_mode", "optional string in {tpdf|shaped}", R"("tpdf")"},
           {"channel_mode", "optional string in {merge|split}", R"(null)"},
           {"only_identical_channels", "optional boolean", R"(true)"},
           {"maximize_mode", "optional string in {per_sample|preserve_relative}", R"(null)"},
           {"maximize_ceiling_db", "optional number in [-144, 0]", R"(-0.1)"},
       }},
      {"MergeWaveInput", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sample_start", "optional integer in [0, *]", R"(null)"},
           {"sample_end", "optional integer in [0, *]", R"(null)"},
           {"volume", "optional number in [-144, 24]", R"(0.0)"},
           {"pan", "optional number in [-100, 100]", R"(0.0)"},
           {"offset", "optional integer unbounded: a wave's place in the mix in frames, before or after the others; the mix runs from the earliest", R"(0)"},
           {"semitones", "optional number in [-48, 48]", R"(0.0)"},
           {"loop_start", "optional integer in [0, *]", R"(null)"},
           {"loop_end", "optional integer in [0, *]", R"(null)"},
       }},
      {"MergeWavesPayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"target", "MergeWaveInput", REQUIRED},
           {"source", "optional MergeWaveInput", R"(null)"},
           {"sources", "optional list of MergeWaveInput; up to 100000 items", R"(null)"},
           {"clip_policy", "optional string in {prevent|keep}", R"("prevent")"},
           {"commit", "optional boolean", R"(true)"},
           {"loop_merge", "optional boolean", R"(false)"},
       }},
      {"MergeCleanupPayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", R"([])"},
       }},
      {"SwapStereoSidesPayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", R"([])"},
       }},
      {"MergeScalePayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", R"([])"},
           {"gain_db", "number in [-144, 24]", R"(0.0)"},
       }},
      {"LoudnessItem", "", {
           {"key", "string up to 65536 free: an id as written", REQUIRED},
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sample_start", "optional integer in [0, *]", R"(null)"},
           {"sample_end", "optional integer in [0, *]", R"(null)"},
       }},
      {"AnalyzeLoudnessPayload", "", {
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", R"([])"},
           {"items", "list of LoudnessItem; up to 100000 items", R"([])"},
       }},
      {"DuplicateSampleFilePayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"operation", "optional string unbounded: a word cut to a name the disk takes", R"(null)"},
       }},
      {"TrimPayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"copy_on_write", "boolean", R"(true)"},
           {"output_suffix", "optional string up to 65536 free: a note as written", R"(null)"},
           {"threshold_db", "number in [-144, 0]", R"(-60.0)"},
           {"cut_from_start_point", "boolean", R"(true)"},
           {"start_point", "optional integer in [0, *]", R"(0)"},
           {"start_point_ratio", "optional number in [0, 1]", R"(null)"},
           {"end_point", "optional integer in [0, *]", R"(null)"},
           {"end_point_ratio", "optional number in [0, 1]", R"(null)"},
           {"trim_start", "boolean", R"(true)"},
           {"trim_end", "boolean", R"(true)"},
           {"trim_anywhere", "boolean", R"(false)"},
           {"min_silence_ms", "number in [0, 3600000]", R"(20.0)"},
           {"smooth", "boolean", R"(true)"},
           {"normalize_before", "boolean", R"(false)"},
           {"normalize_after", "boolean", R"(false)"},
           {"skip_when_unchanged", "boolean", R"(false)"},
       }},
      {"BatchTrimItem", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"region_id", "optional string up to 65536 free: an id as written", R"(null)"},
           {"start_point", "optional integer in [0, *]", R"(0)"},
           {"start_point_ratio", "optional number in [0, 1]", R"(null)"},
           {"end_point", "optional integer in [0, *]", R"(null)"},
           {"end_point_ratio", "optional number in [0, 1]", R"(null)"},
       }},
      {"BatchTrimPayload", "", {
           {"items", "list of BatchTrimItem; up to 100000 items", REQUIRED},
           {"job_id", "optional string up to 65536 free: an id as written", R"(null)"},
           {"output_suffix", "optional string up to 65536 free: a note as written", R"(null)"},
           {"threshold_db", "number in [-144, 0]", R"(-48.0)"},
           {"cut_from_start_point", "boolean", R"(false)"},
           {"trim_start", "boolean", R"(true)"},
           {"trim_end", "boolean", R"(true)"},
           {"trim_anywhere", "boolean", R"(false)"},
           {"min_silence_ms", "number in [0, 3600000]", R"(20.0)"},
           {"smooth", "boolean", R"(true)"},
           {"normalize_before", "boolean", R"(false)"},
           {"normalize_after", "boolean", R"(false)"},
           {"skip_when_unchanged", "boolean", R"(true)"},
       }},
      {"BatchTrimCancelPayload", "", {
           {"job_id", "string up to 65536 free: an id as written", REQUIRED},
       }},
      {"SplitWavePayload", "", {
           {"sample_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"trigger_db", "number in [-144, 0]", R"(-30.0)"},
           {"release_db", "number in [-144, 0]", R"(-36.0)"},
           {"min_trigger_ms", "number in [0, 3600000]", R"(5.0)"},
           {"min_release_ms", "number in [0, 3600000]", R"(30.0)"},
           {"keep_post_release", "boolean", R"(true)"},
           {"tail_ms", "number in [0, 3600000]", R"(100.0)"},
           {"fade_in_ms", "number in [0, 3600000]", R"(1.0)"},
           {"fade_out_ms", "number in [0, 3600000]", R"(8.0)"},
           {"find_zero_crossing", "boolean", R"(true)"},
           {"min_sample_length_ms", "number in [0, 3600000]", R"(100.0)"},
           {"create_regions", "boolean", R"(true)"},
           {"start_note", "integer in [0, 127]", R"(60)"},
           {"project_name", "string up to 65536 free: a name as written", R"("Project")"},
           {"preview_only", "boolean", R"(false)"},
       }},
      {"InstrumentCaptureSavePayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", R"("Instrument")"},
           {"filename", "string up to 255 free: a name as written", REQUIRED},
           {"bit_depth", "optional string in {16|24|32|32float|float}", R"("24")"},
           {"sample_rate", "integer in [8000, 384000]", R"(48000)"},
           {"channels", "integer in [1, 32]", R"(2)"},
           {"wav_base64", "string unbounded: encoded audio or plug-in state, as long as what it holds; the body admission prices it", REQUIRED},
           {"region", "object", REQUIRED},
       }},
  };
}

}  // namespace qm::app
