// File pickers, linked samples and the instrument-load requests.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

std::vector<ModelDef> browse_and_load_models() {
  return {
      {"PpfLoadPayload", "", {
           {"ppf_path", "string up to 4096", REQUIRED},
           {"voice_index", "optional integer unbounded: the pack refuses a voice it does not hold with its own reason", R"(null)"},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"CorvaneLoadPayload", "", {
           {"msamp_path", "optional string up to 4096", R"(null)"},
           {"mspl_path", "optional string up to 4096", R"(null)"},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"BrowseFolderPayload", "", {
           {"initial_dir", "string up to 4096", R"("~")"},
       }},
      {"BrowseFilePayload", "", {
           {"initial_dir", "string up to 4096", R"("~")"},
           {"extensions", "optional list of string up to 65536; up to 1024 items", R"(null)"},
           {"prompt", "string up to 65536", R"("Select a file")"},
       }},
      {"BrowseAudioFilesPayload", "", {
           {"initial_dir", "string up to 4096", R"("~")"},
           {"prompt", "string up to 65536", R"("Select audio files to link")"},
       }},
      {"LinkSamplesPayload", "", {
           {"paths", "list of string up to 4096; up to 100000 items", REQUIRED},
           {"output_dir", "string up to 4096", REQUIRED},
           {"project_name", "string up to 65536", R"("ImportedSamples")"},
           {"layer_index", "integer in [0, *]", R"(0)"},
           {"fallback_note", "integer in [0, 127]", R"(60)"},
           {"detect_pitch_enabled", "boolean", R"(true)"},
       }},
      {"BrowseSaveFilePayload", "", {
           {"initial_dir", "string up to 4096", R"("~")"},
           {"suggested_name", "string up to 65536", R"("instrument.sfz")"},
           {"prompt", "string up to 65536", R"("Save file as")"},
       }},
      {"SF2LoadPayload", "", {
           {"sf2_path", "string up to 4096", REQUIRED},
           {"bank", "optional integer in [0, 65535]", R"(0)"},
           {"preset", "optional integer in [0, 65535]", R"(0)"},
       }},
      {"GigLoadPayload", "", {
           {"gig_path", "string up to 4096", REQUIRED},
       }},
      {"NKILoadPayload", "", {
           {"nki_path", "string up to 4096", REQUIRED},
       }},
      {"TxProgLoadPayload", "", {
           {"txprog_path", "string up to 4096", REQUIRED},
       }},
      {"TxPerfLoadPayload", "", {
           {"txperf_path", "string up to 4096", REQUIRED},
       }},
      {"RolandLoadPayload", "", {
           {"roland_path", "string up to 4096", REQUIRED},
           {"tone_index", "integer in [0, *]", R"(0)"},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"RolandTonesPayload", "", {
           {"roland_path", "string up to 4096", REQUIRED},
       }},
      {"MedeliLoadPayload", "", {
           {"medeli_path", "string up to 4096", REQUIRED},
       }},
      {"Nsmp3LoadPayload", "", {
           {"nsmp3_path", "string up to 4096", REQUIRED},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"X7LLoadPayload", "", {
           {"x7l_path", "string up to 4096", REQUIRED},
           {"performance", "optional int_or_str unbounded: a performance of the file by number or name, which the file answers once read", R"(null)"},
       }},
      {"KorgKscLoadPayload", "", {
           {"ksc_path", "string up to 4096", REQUIRED},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"KorgKmpLoadPayload", "", {
           {"kmp_path", "string up to 4096", REQUIRED},
           {"session_id", "optional string up to 255", R"(null)"},
           {"output_dir", "optional string up to 4096", R"(null)"},
       }},
      {"NsmpprojLoadPayload", "", {
           {"nsmpproj_path", "string up to 4096", REQUIRED},
       }},
      {"EXS24LoadPayload", "", {
           {"exs_path", "string up to 4096", REQUIRED},
           {"search_roots", "optional list of string up to 4096; unbounded: the load judges its file first, then refuses more than 256 folders with its own reason", R"(null)"},
           {"map_mode", "optional string up to 65536", R"(null)"},
       }},
  };
}

}  // namespace qm::app
