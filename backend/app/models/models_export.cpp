// Export requests: SoundFont 2, TX16Wx, sampler formats, voice packs, drum
// kits, sample sets, SFZ projects and the folder reveal.
#include "app/models/request_model.hpp"

namespace qm::app {

// What the SoundFont 2 import notes on a region of a bank (its instrument
// and layer group, its drum-mode tuning and sample mode, its loop mode and
// reverb send as the bank wrote them): only that import and the SoundFont 2
// and SFZ project exports read them. A PPF, TX16Wx, MEDELI or SFZ kit's
// steps (the source lookup, the FX bake, the stereo merge, the loss
// warnings, the PPF and MEDELI kit writers, the TX16Wx kit model and its
// checks, the SFZ kit's drums, text and manifest) never do, and nothing of
// a kit's records is sent back or written whole; a bank's kit is thousands
// of records, each a few hundred bytes lighter without them.
const std::vector<std::string_view>& kit_region_unread_members() {
  // The list is built once, on the first call, and C++ makes that first build safe when several
  // threads arrive together. Its items are views onto string literals, which last as long as the
  // program, so no view can outlive its text; a name assembled at run time would not have that
  // guarantee. Each name must be spelled just as the record spells it, and the spellings are
  // mixed: reverb_send has an underscore while sf2LoopMode has none. If a kit step comes to read
  // one of these members, its name has to leave this list first.
  static const std::vector<std::string_view> members{"sf2InstrumentName", "sf2InstrumentIndex", "sf2LayerGroupName",
                                                     "sf2ScaleTuning",    "sf2SampleMode",      "samplePitchCorrection",
                                                     "totalTuneCents",    "sf2DrumPreset",      "sf2LoopMode",
                                                     "reverb_send"};
  // The caller gets a reference to the one shared list, so asking for it on each of a kit's
  // thousands of regions copies nothing. The reference stays valid for the rest of the run, and
  // being const it cannot be used to add a name for one caller alone.
  return members;
}

namespace {
// A field's braces are filled by position, so the sixth value can be given only when the fourth
// and fifth are given too. PLAIN fills the fourth place with no hook on the kit fields that need
// the sixth. Fields that stop after their default, as project_name does, leave all three places to
// the type's own defaults.
constexpr FieldHook PLAIN = FieldHook::None;
// This fills the fifth place on the same kit fields, between the hook and the kept records. The
// three constants have different types, so two of them swapped in a row should fail to compile
// rather than change the field's meaning quietly.
constexpr FieldPresence ALWAYS = FieldPresence::Always;
// Marks the layers field of the four drum kit bodies (MEDELI, PPF, TX16Wx performance and SFZ).
// Those layers are declared as a list of object, with no record model named in the type text, so
// this mark is the only thing in the row that tells them from any other list of objects, such as
// the envelopes of ExportKontaktV3Payload.
constexpr RecordsKept KIT_LAYERS = RecordsKept::KitLayers;
// Marks the regions field of the same four kit bodies. It must not be put on the regions of
// ExportSF2Payload or ExportPayload: the SoundFont 2 and SFZ project exports read the very members
// that a kit leaves unread, such as sf2LoopMode and reverb_send. A new kit body that takes both
// lists needs both marks, each on its own field.
constexpr RecordsKept KIT_REGIONS = RecordsKept::KitRegions;
}  // namespace

// clang-format off
std::vector<ModelDef> export_models() {
  // Each row gives a field's name, its accepted values and its default as JSON text, or REQUIRED.
  // A text default therefore keeps its quotes inside the raw literal: R"("full")" is the string
  // full, while R"(null)" is null. Region lists name their record model by spelling, and the
  // choice matters: ExportSF2Region for SoundFont 2, ExportSFZRegion for ExportPayload,
  // ExportReadRegion for TX16Wx programs and waves, ExportRegion for the other samplers. The
  // bit_depth pattern of ExportPayload takes source in any case but the rest only as written:
  // SOURCE and 32float match, 32Float and 16 do not.
  return {
      {"ExportSF2Payload", "", {
           // The bank's name: the route holds it to this many bytes.
           {"project_name", "optional string up to 4096 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportSF2Region; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"split_stereo_to_mono", "optional boolean", R"(false)"},
           {"hard_pan_split", "optional boolean", R"(true)"},
           {"drum_kit", "optional boolean", R"(false)"},
       }},
      {"ExportTxProgPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"source_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportReadRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"add_instrument_name", "optional boolean", R"(false)"},
           {"add_layer_name", "optional boolean", R"(true)"},
           {"add_velocity", "optional boolean", R"(true)"},
           {"add_root_key_name", "optional boolean", R"(true)"},
           {"keep_original_names", "optional boolean", R"(false)"},
           {"remove_token_names", "optional boolean", R"(true)"},
           {"use_logic_id_name", "optional boolean", R"(false)"},
           {"omit_project_name", "optional boolean", R"(false)"},
           {"soundshape_template", "optional string in {full|minimal}", R"("full")"},
           {"max_compatibility_mode", "optional boolean", R"(false)"},
           {"max_compatibility_pcm_limit_mb", "optional number in [0, *]", R"(null)"},
           {"korg_strict_mode", "optional boolean", R"(false)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportEXS24Payload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"copy_samples", "optional boolean", R"(true)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportGIGPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportMedeliVoiPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"overwrite", "optional boolean", R"(false)"},
           {"envelopes", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)"},
           {"wave_names", "optional list of optional string up to 255 free: a name as written; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)"},
       }},
      {"ExportMedeliKitPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"kit_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"layers", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_LAYERS},
           // Read only to say that the kit takes its drums in layers.
           {"regions", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_REGIONS},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportKontaktV3Payload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"overwrite", "optional boolean", R"(false)"},
           {"envelopes", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)"},
       }},
      {"ExportKmpPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportNsmpprojPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
       }},
      {"ExportX7LPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"template_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"performance", "optional int_or_str unbounded: a performance of the file by number or name, which the file answers once read", R"(null)"},
           {"waveform", "optional int_or_str unbounded: a waveform of the template by number or name, which the template answers once read", R"(null)"},
           {"overwrite", "boolean", R"(false)"},
           {"waveform_name", "optional string up to 65536 free: a name as written", R"(null)"},
       }},
      {"ExportPpfPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere Pack")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"voice_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"ppf_uvf_key", "optional string up to 65536 free: an id as written", R"(null)"},
           {"ppf_source_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"ppf_voice_index", "optional integer in [0, *]", R"(0)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportPpfDrumKitPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere Pack")"},
           {"kit_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"layers", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_LAYERS},
           {"regions", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_REGIONS},
           {"template_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"ppf_uvf_key", "optional string up to 65536 free: an id as written", R"(null)"},
           {"ppf_source_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"ppf_voice_index", "optional integer in [0, *]", R"(0)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportTxperfDrumKitPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"kit_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"layers", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_LAYERS},
           {"regions", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_REGIONS},
           {"key_icons", "optional object", R"(null)"},
           {"key_families", "optional object", R"(null)"},
           {"key_names", "optional object", R"(null)"},
           {"strict_rectangular", "optional boolean", R"(true)"},
           {"validate_only", "optional boolean", R"(false)"},
           {"matrices_subdir", "optional boolean", R"(false)"},
           {"write_manifest", "optional boolean", R"(false)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportCorvanePayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
       }},
      {"ExportSfzDrumKitPayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"kit_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"profile", "optional string in {|SFZ_V1_PORTABLE|SFZ_V2} any case", R"("SFZ_V1_PORTABLE")"},
           {"layers", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_LAYERS},
           {"regions", "optional list of object; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)", PLAIN, ALWAYS, KIT_REGIONS},
           {"key_names", "optional object", R"(null)"},
           {"key_categories", "optional object", R"(null)"},
           {"round_robin_mode", "optional string in {|SEQUENTIAL|RANDOM}", R"(null)"},
           {"velocity_to_volume", "optional number in [-100, 100]", R"(null)"},
           {"capability_policy", "optional map of string in {PRESERVE|RENDER|APPROXIMATE|WARN_AND_OMIT|REJECT}", R"(null)"},
           {"strict", "optional boolean", R"(true)"},
           {"validate_only", "optional boolean", R"(false)"},
           {"write_manifest", "optional boolean", R"(true)"},
           {"include_source_paths", "optional boolean", R"(true)"},
       }},
      {"ExportWavePayload", "", {
           {"project_name", "optional string up to 65536 free: a name as written", R"("Quillmere_Export")"},
           {"instrument_name", "optional string up to 65536 free: a name as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"regions", "list of ExportReadRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"add_instrument_name", "optional boolean", R"(false)"},
           {"add_layer_name", "optional boolean", R"(true)"},
           {"add_velocity", "optional boolean", R"(true)"},
           {"add_root_key_name", "optional boolean", R"(true)"},
           {"keep_original_names", "optional boolean", R"(false)"},
           {"remove_token_names", "optional boolean", R"(true)"},
           {"use_logic_id_name", "optional boolean", R"(false)"},
           {"include_metadata", "optional boolean", R"(true)"},
           {"include_loop_metadata", "optional boolean", R"(true)"},
           {"apply_region_trim", "optional boolean", R"(true)"},
           {"pa5x_safe", "optional boolean", R"(false)"},
           {"pa5x_safe_pcm_limit_mb", "optional number in [0, *]", R"(null)"},
           {"audio_format", "optional string in {|wav|aiff|aif} any case", R"("wav")"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"ExportPayload", "", {
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"regions", "list of ExportSFZRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"format", "string in {wav_folder|sf2|sfz|full_package}", REQUIRED},
           {"bit_depth", "string matching ^(?:[Ss][Oo][Uu][Rr][Cc][Ee]|24|32|32float|float)$", REQUIRED},
           {"export_sf2_in_package", "optional boolean", R"(false)"},
           {"keep_original_names", "optional boolean", R"(false)"},
           {"remove_token_names", "optional boolean", R"(true)"},
           {"use_logic_id_name", "optional boolean", R"(false)"},
           {"overwrite", "optional boolean", R"(false)"},
       }},
      {"OpenFolderPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
  };
}

}  // namespace qm::app
