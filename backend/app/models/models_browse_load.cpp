// File pickers, linked samples and the instrument-load requests.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

std::vector<ModelDef> browse_and_load_models() {
  return {
      {"PpfLoadPayload", "", {
           {"ppf_path", "string", REQUIRED},
           {"voice_index", "optional integer", R"(null)"},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"CorvaneLoadPayload", "", {
           {"msamp_path", "optional string", R"(null)"},
           {"mspl_path", "optional string", R"(null)"},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"BrowseFolderPayload", "", {
           {"initial_dir", "string", R"("~")"},
       }},
      {"BrowseFilePayload", "", {
           {"initial_dir", "string", R"("~")"},
           {"extensions", "optional list of string", R"(null)"},
           {"prompt", "string", R"("Select a file")"},
       }},
      {"BrowseAudioFilesPayload", "", {
           {"initial_dir", "string", R"("~")"},
           {"prompt", "string", R"("Select audio files to link")"},
       }},
      {"LinkSamplesPayload", "", {
           {"paths", "list of string", REQUIRED},
           {"output_dir", "string", REQUIRED},
           {"project_name", "string", R"("ImportedSamples")"},
           {"layer_index", "integer", R"(0)"},
           {"fallback_note", "integer", R"(60)"},
           {"detect_pitch_enabled", "boolean", R"(true)"},
       }},
      {"BrowseSaveFilePayload", "", {
           {"initial_dir", "string", R"("~")"},
           {"suggested_name", "string", R"("instrument.sfz")"},
           {"prompt", "string", R"("Save file as")"},
       }},
      {"SF2LoadPayload", "", {
           {"sf2_path", "string", REQUIRED},
           {"bank", "optional integer", R"(0)"},
           {"preset", "optional integer", R"(0)"},
       }},
      {"GigLoadPayload", "", {
           {"gig_path", "string", REQUIRED},
       }},
      {"NKILoadPayload", "", {
           {"nki_path", "string", REQUIRED},
       }},
      {"TxProgLoadPayload", "", {
           {"txprog_path", "string", REQUIRED},
       }},
      {"TxPerfLoadPayload", "", {
           {"txperf_path", "string", REQUIRED},
       }},
      {"RolandLoadPayload", "", {
           {"roland_path", "string", REQUIRED},
           {"tone_index", "integer", R"(0)"},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"RolandTonesPayload", "", {
           {"roland_path", "string", REQUIRED},
       }},
      {"MedeliLoadPayload", "", {
           {"medeli_path", "string", REQUIRED},
       }},
      {"Nsmp3LoadPayload", "", {
           {"nsmp3_path", "string", REQUIRED},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"X7LLoadPayload", "", {
           {"x7l_path", "string", REQUIRED},
           {"performance", "optional int_or_str", R"(null)"},
       }},
      {"KorgKscLoadPayload", "", {
           {"ksc_path", "string", REQUIRED},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"KorgKmpLoadPayload", "", {
           {"kmp_path", "string", REQUIRED},
           {"session_id", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"NsmpprojLoadPayload", "", {
           {"nsmpproj_path", "string", REQUIRED},
       }},
      {"EXS24LoadPayload", "", {
           {"exs_path", "string", REQUIRED},
           {"search_roots", "optional list of string", R"(null)"},
           {"map_mode", "optional string", R"(null)"},
       }},
  };
}

}  // namespace qm::app
