// Models declared beside their routes: plug-in catalogue settings, native
// sampling sessions, session discard, project packages, autosave, the drum
// template and the preflight check.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

namespace {
// A number the preflight report itself judges: a value out of range is
// answered as one of its failed checks, not refused at the door.
constexpr const char* REPORTED_NUMBER =
    "number unbounded: the preflight report answers a value out of range as one of its failed checks";
}  // namespace

// Returns by value a table of ModelDef rows, each giving a model name, the name of the model it
// builds on (empty for none) and its fields. A field is its key, its rule written as text, and
// either REQUIRED or a default. The native sampling open and run models name RealtimeSamplePayload
// as their base, which sampling_models() declares, so the two tables belong together. That link is
// a plain string: the compiler will not notice if the base is renamed there and not here, or if a
// rule is mistyped. The remaining models stand alone and list their fields in full.
std::vector<ModelDef> route_part_models() {
  // Defaults are JSON text inside raw strings, so the inner quotes count: R"("")" is an empty JSON
  // string, while R"(null)" is null and R"(-1)" a number. Where -1 is both default and lower
  // bound, as in expected_generation and index, leaving the key out gives the same value as
  // sending -1. The preflight integers spell out the sentence REPORTED_NUMBER holds, because their
  // rule starts with "integer" and not "number"; a change of wording has to reach both. The
  // manifest takes a list of any, so its rule names no zone model, and its stated ceiling comes to
  // 128 x 127 x 128 = 2,080,768 zones.
  return {
      {"SavePluginPathsPayload", "", {
           {"paths", "list of string up to 4096 free: a path as the client names it; up to 100000 items", REQUIRED},
       }},
      {"BlacklistPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"name", "string up to 65536 free: a name as written", R"("")"},
           {"type", "string up to 65536 free: the plug-in format as the catalogue reported it, stored with the entry", R"("")"},
           {"manufacturer", "string up to 65536 free: a name as written", R"("")"},
           {"error", "string up to 65536 free: a note as written", R"("")"},
       }},
      {"CategoryOverridePayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"category", "string in {instrument|effect|auto}", REQUIRED},
       }},
      {"NativeSamplingOpenPayload", "RealtimeSamplePayload", {
           {"render_channels", "integer in [1, 32]", R"(2)"},
           {"render_sample_rate", "integer in [0, 384000]", R"(0)"},
           {"ambience_bus", "integer unbounded: the session refuses a bus outside 0 to 127 with its own reason", R"(0)"},
           {"slots", "optional list of any; up to 1024 items", R"(null)"},
           {"preview", "boolean", R"(false)"},
       }},
      {"NativeSamplingMixItemPayload", "", {
           {"session_id", "string up to 255 free: an id as written", R"("")"},
           {"index", "integer in [-1, *]", R"(-1)"},
       }},
      {"NativeSamplingRunPayload", "RealtimeSamplePayload", {
           {"session_id", "string up to 255 free: an id as written", R"("")"},
           {"manifest", "list of any; unbounded: a zone for each note, velocity and round robin a plan takes (up to 128 x 127 x 128), whose cost the body admission prices", R"([])"},
       }},
      {"NativeSamplingClosePayload", "", {
           {"session_id", "optional string up to 255 free: an id as written", R"(null)"},
       }},
      {"SessionWipePayload", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"expected_folder_name", "optional string up to 65536 free: an id as written", R"(null)"},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
       }},
      {"SaveProjectPackagePayload", "", {
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"output_dir", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"package_path", "optional string up to 4096 free: a path as the client names it", R"(null)"},
           {"embed_samples", "optional boolean", R"(true)"},
           {"project", "object", REQUIRED},
           {"overwrite", "optional boolean", R"(false)"},
           {"allow_fewer_samples", "optional boolean", R"(false)"},
       }},
      {"LoadProjectPackagePayload", "", {
           {"package_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"AutosaveClaimPayload", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"client_instance_id", "string up to 65536 free: an id as written", R"("")"},
           {"takeover", "boolean", R"(false)"},
       }},
      {"AutosaveLeasePayload", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"lease_token", "string up to 65536 free: an id as written", R"("")"},
       }},
      {"AutosaveWritePayload", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", R"("")"},
           {"revision", "integer unbounded: the client's own counter, stored as sent", R"(0)"},
           {"timestamp", "number in [0, *]", R"(0.0)"},
           {"workspace_mode", "string up to 65536 free: the front-end's view, stored in the snapshot as sent and handed back on recovery", R"("auto-sample")"},
           {"sampler_map_mode", "string up to 65536 free: the front-end's map view, stored in the snapshot as sent and handed back on recovery", R"("instrument")"},
           {"project", "object", REQUIRED},
           {"lease_token", "string up to 65536 free: an id as written", R"("")"},
           {"expected_generation", "integer in [-1, *]", R"(-1)"},
       }},
      {"AutosaveDiscardPayload", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"lease_token", "string up to 65536 free: an id as written", R"("")"},
           {"expected_generation", "integer in [-1, *]", R"(-1)"},
       }},
      {"InstallDrumTemplatePayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"PreflightPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sample_rate", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"blocksize", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"range_start", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"range_end", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"sample_every", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"velocity_layers", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"round_robin", "integer unbounded: the preflight report answers a value out of range as one of its failed checks", REQUIRED},
           {"sustain_seconds", REPORTED_NUMBER, REQUIRED},
           {"release_seconds", REPORTED_NUMBER, REQUIRED},
           {"one_shot", "boolean", REQUIRED},
           {"auto_loop_mode", "string up to 65536 free: a loop mode of the take writer: 'None' turns the loop search off, 'Search + XFade' searches and bakes the crossfade, and any other mode searches only", REQUIRED},
           {"input_gain_db", REPORTED_NUMBER, REQUIRED},
       }},
  };
}

}  // namespace qm::app
