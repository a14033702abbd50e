// File pickers, linked samples and the instrument-load requests.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

// Builds the table of request models for the file pickers, sample linking and instrument loads, as
// plain data with no checking done here. Each entry gives a model's name and its fields, and each
// field pairs a name with a rule in words and either REQUIRED or a default. The rule text carries
// the type, the length or range and, after "free:" or "unbounded:", the reason the value is not
// narrowed further. The list is built anew and returned by value on each call, so callers share no
// state.
std::vector<ModelDef> browse_and_load_models() {
  // Defaults are JSON text inside raw strings, so the inner quotes count: R"("~")" is the JSON
  // string "~", while R"(null)" and R"(60)" are a null and a number. Having a default and being
  // optional are separate things: layer_index defaults to 0 but its rule does not say optional,
  // whereas bank is optional and still defaults to 0, not null. CorvaneLoadPayload is the one load
  // model with no required field, as either of its two paths may be left out. In
  // LinkSamplesPayload output_dir is required, though the load models that have it default it to
  // null.
  return {
      {"PpfLoadPayload", "", {
           {"ppf_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"voice_index", "optional integer unbounded: the pack refuses a voice it does not hold with its own reason", R"(null)"},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"CorvaneLoadPayload", "", {
           {"msamp_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"mspl_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"BrowseFolderPayload", "", {
           {"initial_dir", "string up to 4096 free: a path as the client names it", R"("~")"},
       }},
      {"BrowseFilePayload", "", {
           {"initial_dir", "string up to 4096 free: a path as the client names it", R"("~")"},
           {"extensions", "optional list of string up to 65536 free: a note as written; up to 1024 items", R"(null)"},
           {"prompt", "string up to 65536 free: a note as written", R"("Select a file")"},
       }},
      {"BrowseAudioFilesPayload", "", {
           {"initial_dir", "string up to 4096 free: a path as the client names it", R"("~")"},
           {"prompt", "string up to 65536 free: a note as written", R"("Select audio files to link")"},
       }},
      {"LinkSamplesPayload", "", {
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", R"("ImportedSamples")"},
           {"layer_index", "integer in [0, *]", R"(0)"},
           {"fallback_note", "integer in [0, 127]", R"(60)"},
           {"detect_pitch_enabled", "boolean", R"(true)"},
       }},
      {"BrowseSaveFilePayload", "", {
           {"initial_dir", "string up to 4096 free: a path as the client names it", R"("~")"},
           {"suggested_name", "string up to 65536 free: a name as written", R"("instrument.sfz")"},
           {"prompt", "string up to 65536 free: a note as written", R"("Save file as")"},
       }},
      {"SF2LoadPayload", "", {
           {"sf2_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"bank", "optional integer in [0, 65535]", R"(0)"},
           {"preset", "optional integer in [0, 65535]", R"(0)"},
       }},
      {"GigLoadPayload", "", {
           {"gig_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"NKILoadPayload", "", {
           {"nki_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"TxProgLoadPayload", "", {
           {"txprog_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"TxPerfLoadPayload", "", {
           {"txperf_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"RolandLoadPayload", "", {
           {"roland_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"tone_index", "integer in [0, *]", R"(0)"},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"RolandTonesPayload", "", {
           {"roland_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"MedeliLoadPayload", "", {
           {"medeli_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"Nsmp3LoadPayload", "", {
           {"nsmp3_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"X7LLoadPayload", "", {
           {"x7l_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"performance", "optional int_or_str unbounded: a performance of the file by number or name, which the file answers once read", R"(null)"},
       }},
      {"KorgKscLoadPayload", "", {
           {"ksc_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"KorgKmpLoadPayload", "", {
           {"kmp_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"NsmpprojLoadPayload", "", {
           {"nsmpproj_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"EXS24LoadPayload", "", {
           {"exs_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"search_roots", "optional list of string up to 4096 free: a path as the client names it; unbounded: the load judges its file first, then refuses more than 256 folders with its own reason", R"(null)"},
           {"map_mode", "optional string up to 65536 free: 'drums' or 'instrument' in any case; the reader names any other word in its warnings and detects the mode itself", R"(null)"},
       }},
  };
}

}  // namespace qm::app
