// Sampling runs: the plan zone, the plug-in run and the models built on it
// (real-time, hardware, test note, legato).
#include "app/models/request_model.hpp"
#include "http/http_request_hooks.hpp"

// clang-format off
namespace qm::app {

namespace {
// Both spellings of a zone's paired keys carry the same value before the
// fields convert.
void normalize_zone_keys(Json& raw) { normalize_keys(raw); }
}  // namespace

// Builds the sampling table, where models connect by name in two ways. The second entry names a
// base: SamplePayload leads to RealtimeSamplePayload, then to HardwareSamplePayload, and
// HardwareTestNotePayload extends HardwareCaptureOptions. A rule can also name a model as a value,
// as sampling_plan, pairs and hardware do. A derived row may repeat a base key with other terms:
// legato_pre_trigger_ms defaults to 200 in SamplePayload but 80 in RealtimeSamplePayload, and path
// is required until HardwareSamplePayload makes it optional with an empty default. Before changing
// a base field, check which derived rows restate it, since those keep their own terms.
std::vector<ModelDef> sampling_models() {
  // The zone model alone passes a fourth entry, normalize_zone_keys, because its paired spellings
  // have different defaults: roundRobin falls back to 1, round_robin to null. A zone sending only
  // round_robin 3 would otherwise leave roundRobin at 1; with the hook both hold 3. Brackets
  // include their bound and parentheses exclude it, so sustain_time refuses 0 while release_time
  // takes it. MIDI channels count from 0 to 15 in the sampling and legato models but from 1 to 16
  // in HardwareCaptureOptions, and a HardwareSamplePayload carries both. A sample_rate of 0 fits a
  // run's range, but a hardware test note starts at 8000.
  return {
      {"SamplingPlanZonePayload", "", {
           {"id", "string up to 65536 free: an id as written", REQUIRED},
           {"loKey", "optional integer in [0, 127]", R"(null)"},
           {"hiKey", "optional integer in [0, 127]", R"(null)"},
           {"rootKey", "optional integer in [0, 127]", R"(null)"},
           {"loVel", "optional integer in [0, 127]", R"(null)"},
           {"hiVel", "optional integer in [0, 127]", R"(null)"},
           {"captureVelocity", "optional integer in [1, 127]", R"(null)"},
           {"roundRobin", "optional integer in [0, 128]", R"(1)"},
           {"rrCount", "optional integer in [1, 128]", R"(1)"},
           {"group", "optional string up to 65536 free: an id as written", R"("default")"},
           {"outputFileName", "optional string up to 65536 free: a name as written", R"(null)"},
           {"sequenceIndex", "optional integer in [0, *]", R"(0)"},
           {"lo_key", "optional integer in [0, 127]", R"(null)"},
           {"hi_key", "optional integer in [0, 127]", R"(null)"},
           {"root_key", "optional integer in [0, 127]", R"(null)"},
           {"lo_vel", "optional integer in [0, 127]", R"(null)"},
           {"hi_vel", "optional integer in [0, 127]", R"(null)"},
           {"capture_velocity", "optional integer in [1, 127]", R"(null)"},
           {"round_robin", "optional integer in [0, 128]", R"(null)"},
           {"rr_count", "optional integer in [1, 128]", R"(null)"},
           {"output_file_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"sequence_index", "optional integer in [0, *]", R"(null)"},
       }, normalize_zone_keys},
      {"SamplePayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"start_note", "optional integer in [0, 127]", R"(null)"},
           {"end_note", "optional integer in [0, 127]", R"(null)"},
           {"step_size", "optional integer in [1, 127]", R"(null)"},
           {"velocities", "optional packed list of integer unbounded: the plan check refuses a velocity outside 1 to 127 with its own reason; unbounded: repeats merge into the 127 velocities MIDI has, with a warning, and a long list is held packed, a byte an item, within the body admission", R"(null)"},
           {"sustain_time", "number in (0, 600]", REQUIRED},
           {"release_time", "number in [0, 600]", REQUIRED},
           // 0 asks a hardware run for its default rate; the plan check
           // refuses what no sampling road renders at.
           {"sample_rate", "integer in [0, 384000]", REQUIRED},
           {"trim_silence", "boolean", REQUIRED},
           // Read only while trim_silence is on.
           {"trim_threshold", "number in [-144, 0]", R"(-60.0)"},
           {"use_zero", "optional boolean", R"(false)"},
           {"bit_depth", "string in {16|24|32|32float|float}", R"("24")"},
           {"round_robins", "integer in [1, 128]", R"(1)"},
           {"replace_existing", "boolean", R"(false)"},
           {"auto_loop_mode", "optional string up to 65536 free: a loop mode of the take writer: 'None' turns the loop search off, 'Search + XFade' searches and bakes the crossfade, and any other mode searches only", R"("None")"},
           {"auto_loop_start_pct", "optional number in [0, 100]", R"(40.0)"},
           {"auto_loop_end_pct", "optional number in [0, 100]", R"(90.0)"},
           {"loop_crossfade_pct", "optional number in [0, 100]", R"(20.0)"},
           {"one_shot", "optional boolean", R"(false)"},
           {"input_gain_db", "optional number in [-96, 24]", R"(0.0)"},
           {"auto_tail_detect", "optional boolean", R"(true)"},
           {"max_tail_seconds", "optional number in [0, 600]", R"(null)"},
           {"channels", "optional string in {|Auto|Mono|Stereo} any case", R"("Auto")"},
           {"mode", "optional string in {|automatic|custom}", R"("automatic")"},
           {"sampling_plan", "optional list of SamplingPlanZonePayload; unbounded: a zone for each note, velocity and round robin a plan takes (up to 128 x 127 x 128), whose cost the body admission prices", R"(null)"},
           {"naming_style", "optional string in {|project_note_vel|note_vel_random}", R"("project_note_vel")"},
           {"add_release", "optional boolean", R"(true)"},
           {"capture_legato_up", "optional boolean", R"(false)"},
           {"capture_legato_down", "optional boolean", R"(false)"},
           {"legato_pre_trigger_ms", "optional integer in [0, 60000]", R"(200)"},
           {"legato_overlap_ms", "optional integer in [0, 60000]", R"(60)"},
           {"legato_source_velocity", "optional integer in [0, 127]", R"(1)"},
           {"legato_add_release", "optional boolean", R"(false)"},
           {"keyswitch_note", "optional integer in [0, 127]", R"(null)"},
           {"keyswitch_velocity", "optional integer in [1, 127]", R"(100)"},
           {"keyswitch_hold_notes", "optional packed list of integer unbounded: a note outside the 0 to 127 of MIDI is left out of the hold; unbounded: repeats merge into the 128 notes MIDI has, and a long list is held packed, a byte an item, within the body admission", R"(null)"},
           {"articulation_cc", "optional integer in [0, 127]", R"(null)"},
           {"articulation_cc_value", "optional integer in [0, 127]", R"(null)"},
           {"articulation_program", "optional integer in [0, 127]", R"(null)"},
           {"midi_channel", "optional integer in [0, 15]", R"(0)"},
           {"pre_roll_ms", "optional integer in [0, 60000]", R"(200)"},
           // The silent settle before the first note waits at most 200 ms,
           // and the clock runs at 30 to 300 beats per minute. 0 runs none
           // on the offline roads; the live host's clock always runs, at 30
           // for a 0, and its stream says so.
           {"settle_time_ms", "optional integer in [0, 200]", R"(150)"},
           {"tempo", "optional number in [30, 300] or 0", R"(null)"},
           // How many shard processes render the sustain layer when shards
           // are switched on, and a veto for one run: null leaves both to
           // the backend's environment.
           {"parallel_render", "optional boolean", R"(null)"},
           {"parallel_render_workers", "optional integer in [0, 256]", R"(null)"},
       }},
      {"RealtimeSamplePayload", "SamplePayload", {
           {"capture_legato_up", "optional boolean", R"(false)"},
           {"capture_legato_down", "optional boolean", R"(false)"},
           {"legato_pre_trigger_ms", "optional integer in [0, 60000]", R"(80)"},
           {"legato_overlap_ms", "optional integer in [0, 60000]", R"(60)"},
           {"legato_source_velocity", "optional integer in [0, 127]", R"(1)"},
           {"legato_add_release", "optional boolean", R"(false)"},
           {"kontakt_loop_capture", "optional object", R"(null)"},
       }},
      {"HardwareCaptureOptions", "", {
           {"midi_port_name", "string up to 65536 free: a name as written", R"("")"},
           {"midi_port_index", "optional integer in [0, *]", R"(null)"},
           {"midi_channel", "integer in [1, 16]", R"(1)"},
           {"input_device_name", "string up to 65536 free: a name as written", R"("")"},
           {"input_device_index", "optional integer in [0, *]", R"(null)"},
           {"input_device_hostapi", "string up to 65536 free: a note as written", R"("")"},
           {"input_channels", "packed list of integer unbounded: the rig refuses a channel its device does not have with its own reason; unbounded: a long list is held packed, a byte an item, within the body admission, and the rig refuses more channels than its device has", R"([1, 2])"},
           {"pre_roll_ms", "integer in [0, 60000]", R"(300)"},
           {"lead_in_ms", "number in [0, 60000]", R"(3.0)"},
           {"note_gap_ms", "integer in [0, 60000]", R"(400)"},
           {"adaptive_decay", "boolean", R"(true)"},
           {"max_gap_ms", "integer in [0, 60000]", R"(3000)"},
           {"measured_latency_ms", "optional number in [0, 60000]", R"(null)"},
           {"onset_margin_db", "number in [0, 144]", R"(12.0)"},
           {"onset_search_ms", "integer in [0, 60000]", R"(500)"},
           {"silence_between_notes", "boolean", R"(false)"},
           {"all_notes_off_between", "boolean", R"(false)"},
           {"reset_pedals_on_start", "boolean", R"(true)"},
           {"reset_pitch_bend_on_start", "boolean", R"(true)"},
           {"reset_all_controllers_on_start", "boolean", R"(false)"},
           {"program_change", "optional integer in [0, 127]", R"(null)"},
           {"bank_msb", "optional integer in [0, 127]", R"(null)"},
           {"bank_lsb", "optional integer in [0, 127]", R"(null)"},
           {"patch_settle_ms", "integer in [0, 60000]", R"(500)"},
           {"abort_on_silence", "boolean", R"(true)"},
           {"silence_abort_first_n", "integer in [0, 100000]", R"(3)"},
           {"stop_on_clip", "boolean", R"(false)"},
       }},
      {"HardwareSamplePayload", "RealtimeSamplePayload", {
           {"path", "optional string up to 4096 free: a path as the client names it", R"("")"},
           {"hardware", "HardwareCaptureOptions", REQUIRED},
       }},
      {"HardwareTestNotePayload", "HardwareCaptureOptions", {
           {"note", "integer in [0, 127]", R"(60)"},
           {"velocity", "integer in [1, 127]", R"(100)"},
           {"duration_ms", "integer in [1, 600000]", R"(600)"},
           {"release_ms", "integer in [0, 600000]", R"(600)"},
           {"sample_rate", "integer in [8000, 384000]", R"(48000)"},
       }},
      {"LegatoPair", "", {
           {"source", "integer in [0, 127]", REQUIRED},
           {"target", "integer in [0, 127]", REQUIRED},
           {"velocity", "optional integer in [1, 127]", R"(null)"},
           {"lo_vel", "optional integer in [0, 127]", R"(null)"},
           {"hi_vel", "optional integer in [0, 127]", R"(null)"},
       }},
      {"LegatoPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"direction", "string in {up|down}", R"("up")"},
           {"pairs", "list of LegatoPair; up to 16384 items", REQUIRED},
           {"velocities", "packed list of integer unbounded: the plan check refuses a velocity outside 1 to 127 with its own reason; unbounded: repeats merge into the 127 velocities MIDI has, with a warning, and a long list is held packed, a byte an item, within the body admission", REQUIRED},
           {"source_velocity", "integer in [1, 127]", R"(1)"},
           {"pre_trigger_ms", "integer in [0, 60000]", R"(80)"},
           {"overlap_ms", "integer in [0, 60000]", R"(60)"},
           {"sustain_time", "number in (0, 600]", R"(3.0)"},
           {"release_time", "number in [0, 600]", R"(1.5)"},
           // As a sampling run's: the plan check refuses what no road renders at.
           {"sample_rate", "integer in [0, 384000]", R"(48000)"},
           {"bit_depth", "string in {16|24|32|32float|float}", R"("24")"},
           {"channels", "string in {|Auto|Mono|Stereo} any case", R"("Auto")"},
           {"trim_silence", "boolean", R"(false)"},
           {"trim_threshold", "number in [-144, 0]", R"(-60.0)"},
           {"use_zero", "boolean", R"(false)"},
           {"input_gain_db", "number in [-96, 24]", R"(0.0)"},
           {"auto_tail_detect", "boolean", R"(true)"},
           {"add_release", "boolean", R"(false)"},
           {"round_robins", "integer in [1, 128]", R"(1)"},
           {"keyswitch_note", "optional integer in [0, 127]", R"(null)"},
           {"keyswitch_velocity", "optional integer in [1, 127]", R"(100)"},
           {"articulation_cc", "optional integer in [0, 127]", R"(null)"},
           {"articulation_cc_value", "optional integer in [0, 127]", R"(null)"},
           {"articulation_program", "optional integer in [0, 127]", R"(null)"},
           {"midi_channel", "optional integer in [0, 15]", R"(0)"},
           {"pre_roll_ms", "optional integer in [0, 60000]", R"(200)"},
           {"settle_time_ms", "optional integer in [0, 200]", R"(150)"},
       }},
  };
}

}  // namespace qm::app
