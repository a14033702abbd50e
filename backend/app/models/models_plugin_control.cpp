// Bodies of the live plug-in routes: select, notes, controllers, gain,
// tempo, monitoring, stream state, editors and the outside sampler's automation.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

std::vector<ModelDef> plugin_control_models() {
  return {
      {"OpenEditorPayload", "", {
           {"path", "string up to 4096", REQUIRED},
       }},
      {"KontaktGroupCopyPayload", "", {
           {"calibrate", "optional boolean", R"(false)"},
           {"test_permission", "optional boolean", R"(false)"},
       }},
      {"KontaktLoopUiImportPayload", "", {
           {"test_permission", "optional boolean", R"(false)"},
           {"batch", "optional boolean", R"(false)"},
           {"count", "optional integer", R"(1)"},
           {"step_method", "optional string up to 65536", R"("arrow-right")"},
       }},
      {"KontaktCalibrationPayload", "", {
           {"loop_start", "object", REQUIRED},
           {"loop_end", "object", REQUIRED},
           {"crossfade", "object", REQUIRED},
       }},
      {"SelectPluginPayload", "", {
           {"path", "string up to 4096", REQUIRED},
           {"sample_rate", "optional integer", R"(null)"},
           {"blocksize", "optional integer", R"(null)"},
           {"latency", "optional string up to 65536", R"("low")"},
           {"output_device", "optional string up to 65536", R"(null)"},
           {"force_restart", "optional boolean", R"(false)"},
           {"raw_state", "optional string unbounded: encoded audio or plug-in state, as long as what it holds; the body admission prices it", R"(null)"},
       }},
      {"NoteOnPayload", "", {
           {"note", "integer", REQUIRED},
           {"velocity", "integer", R"(100)"},
       }},
      {"NoteOffPayload", "", {
           {"note", "integer", REQUIRED},
       }},
      {"KeyswitchHoldPayload", "", {
           {"notes", "packed list of integer; up to 128 items", R"([])"},
       }},
      {"RetriggerPayload", "", {
           {"note", "integer", REQUIRED},
           {"velocity", "integer", R"(100)"},
           {"off_note", "optional integer", R"(null)"},
       }},
      {"ControlChangePayload", "", {
           {"control", "integer", REQUIRED},
           {"value", "integer", REQUIRED},
           {"channel", "integer", R"(0)"},
       }},
      {"GainPayload", "", {
           {"gain_db", "number in [-96, 24]", REQUIRED},
       }},
      {"TempoPayload", "", {
           {"tempo", "number in (0, 1000]", R"(120.0)"},
       }},
      {"MonitorPayload", "", {
           {"enabled", "boolean", REQUIRED},
       }},
      {"HostStreamPayload", "", {
           {"suspended", "boolean", REQUIRED},
       }},
  };
}

}  // namespace qm::app
