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

std::vector<ModelDef> route_part_models() {
  return {
      {"SavePluginPathsPayload", "", {
           {"paths", "list of string", REQUIRED},
       }},
      {"BlacklistPayload", "", {
           {"path", "string", REQUIRED},
           {"name", "string", R"("")"},
           {"type", "string", R"("")"},
           {"manufacturer", "string", R"("")"},
           {"error", "string", R"("")"},
       }},
      {"CategoryOverridePayload", "", {
           {"path", "string", REQUIRED},
           {"category", "string", REQUIRED},
       }},
      {"NativeSamplingOpenPayload", "RealtimeSamplePayload", {
           {"render_channels", "integer in [1, 32]", R"(2)"},
           {"render_sample_rate", "integer in [0, 384000]", R"(0)"},
           {"ambience_bus", "integer", R"(0)"},
           {"slots", "optional list of any", R"(null)"},
           {"preview", "boolean", R"(false)"},
       }},
      {"NativeSamplingMixItemPayload", "", {
           {"session_id", "string", R"("")"},
           {"index", "integer", R"(-1)"},
       }},
      {"NativeSamplingRunPayload", "RealtimeSamplePayload", {
           {"session_id", "string", R"("")"},
           {"manifest", "list of any", R"([])"},
       }},
      {"NativeSamplingClosePayload", "", {
           {"session_id", "optional string", R"(null)"},
       }},
      {"SessionWipePayload", "", {
           {"session_id", "string", REQUIRED},
           {"expected_folder_name", "optional string", R"(null)"},
           {"output_dir", "optional string", R"(null)"},
       }},
      {"SaveProjectPackagePayload", "", {
           {"project_name", "string", REQUIRED},
           {"output_dir", "optional string", R"(null)"},
           {"package_path", "optional string", R"(null)"},
           {"embed_samples", "optional boolean", R"(true)"},
           {"project", "object", REQUIRED},
           {"overwrite", "optional boolean", R"(false)"},
           {"allow_fewer_samples", "optional boolean", R"(false)"},
       }},
      {"LoadProjectPackagePayload", "", {
           {"package_path", "string", REQUIRED},
       }},
      {"AutosaveClaimPayload", "", {
           {"session_id", "string", REQUIRED},
           {"client_instance_id", "string", R"("")"},
           {"takeover", "boolean", R"(false)"},
       }},
      {"AutosaveLeasePayload", "", {
           {"session_id", "string", REQUIRED},
           {"lease_token", "string", R"("")"},
       }},
      {"AutosaveWritePayload", "", {
           {"session_id", "string", REQUIRED},
           {"project_name", "string", R"("")"},
           {"revision", "integer", R"(0)"},
           {"timestamp", "number in [0, *]", R"(0.0)"},
           {"workspace_mode", "string", R"("auto-sample")"},
           {"sampler_map_mode", "string", R"("instrument")"},
           {"project", "object", REQUIRED},
           {"lease_token", "string", R"("")"},
           {"expected_generation", "integer", R"(-1)"},
       }},
      {"AutosaveDiscardPayload", "", {
           {"session_id", "string", REQUIRED},
           {"lease_token", "string", R"("")"},
           {"expected_generation", "integer", R"(-1)"},
       }},
      {"InstallDrumTemplatePayload", "", {
           {"path", "string", REQUIRED},
       }},
      {"PreflightPayload", "", {
           {"path", "string", REQUIRED},
           {"sample_rate", "integer", REQUIRED},
           {"blocksize", "integer", REQUIRED},
           {"project_name", "string", REQUIRED},
           {"output_dir", "string", REQUIRED},
           {"range_start", "integer", REQUIRED},
           {"range_end", "integer", REQUIRED},
           {"sample_every", "integer", REQUIRED},
           {"velocity_layers", "integer", REQUIRED},
           {"round_robin", "integer", REQUIRED},
           {"sustain_seconds", REPORTED_NUMBER, REQUIRED},
           {"release_seconds", REPORTED_NUMBER, REQUIRED},
           {"one_shot", "boolean", REQUIRED},
           {"auto_loop_mode", "string", REQUIRED},
           {"input_gain_db", REPORTED_NUMBER, REQUIRED},
       }},
  };
}

}  // namespace qm::app
