// Bodies of the live plug-in routes: select, notes, controllers, gain,
// tempo, monitoring, stream state, editors and the outside sampler's automation.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

// Builds and returns the request bodies that steer a running plug-in and the outside sampler's
// window, each with its fields, accepted values and defaults. Notes, velocities and controllers
// are held to the 0 to 127 of a MIDI data byte, and channels count from 0, so 15 is the sixteenth.
// A single note outside that range is refused, but in the list of KeyswitchHoldPayload it is only
// left out, so one stray item does not cost the whole hold. The list is made anew on each call and
// sends nothing to the plug-in itself.
std::vector<ModelDef> plugin_control_models() {
  // The patterns stand in ordinary string literals, so a backslash is doubled to reach the pattern
  // as one. The latency pattern takes an empty string, low, high or a plain decimal: 12 and 12.5
  // match, while 12. and .5 do not, as a point needs digits on both sides. The step_method pattern
  // takes an empty string or one small letter and up to 31 more small letters, digits or hyphens,
  // 32 characters in all; its default arrow-right fits with 11. In KontaktCalibrationPayload
  // loop_start and loop_end are objects, not the frame numbers that those names carry in the loop
  // tools.
  return {
      {"OpenEditorPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"KontaktGroupCopyPayload", "", {
           {"calibrate", "optional boolean", R"(false)"},
           {"test_permission", "optional boolean", R"(false)"},
       }},
      {"KontaktLoopUiImportPayload", "", {
           {"test_permission", "optional boolean", R"(false)"},
           {"batch", "optional boolean", R"(false)"},
           {"count", "optional integer in [0, 500]", R"(1)"},
           {"step_method", "optional string matching ^(?:[a-z][a-z0-9-]{0,31})?$", R"("arrow-right")"},
       }},
      {"KontaktCalibrationPayload", "", {
           {"loop_start", "object", REQUIRED},
           {"loop_end", "object", REQUIRED},
           {"crossfade", "object", REQUIRED},
       }},
      {"SelectPluginPayload", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sample_rate", "optional integer in [0, 384000]", R"(null)"},
           {"blocksize", "optional integer in [0, 16384]", R"(null)"},
           {"latency", "optional string matching ^(?:|low|high|[0-9]+(?:\\.[0-9]+)?)$", R"("low")"},
           {"output_device", "optional string up to 65536 free: a name as written", R"(null)"},
           {"force_restart", "optional boolean", R"(false)"},
           {"raw_state", "optional string unbounded: encoded audio or plug-in state, as long as what it holds; the body admission prices it", R"(null)"},
       }},
      {"NoteOnPayload", "", {
           {"note", "integer in [0, 127]", REQUIRED},
           {"velocity", "integer in [0, 127]", R"(100)"},
       }},
      {"NoteOffPayload", "", {
           {"note", "integer in [0, 127]", REQUIRED},
       }},
      {"KeyswitchHoldPayload", "", {
           {"notes", "packed list of integer unbounded: a note outside the 0 to 127 of MIDI is left out of the hold; unbounded: repeats merge into the 128 notes MIDI has, and a long list is held packed, a byte an item, within the body admission", R"([])"},
       }},
      {"RetriggerPayload", "", {
           {"note", "integer in [0, 127]", REQUIRED},
           {"velocity", "integer in [0, 127]", R"(100)"},
           {"off_note", "optional integer in [0, 127]", R"(null)"},
       }},
      {"ControlChangePayload", "", {
           {"control", "integer in [0, 127]", REQUIRED},
           {"value", "integer in [0, 127]", REQUIRED},
           {"channel", "integer in [0, 15]", R"(0)"},
       }},
      // The live host's gain and tempo are held to these ranges: a value
      // past them is refused here rather than set to the nearest end.
      {"GainPayload", "", {
           {"gain_db", "number in [-48, 12]", REQUIRED},
       }},
      {"TempoPayload", "", {
           {"tempo", "number in [30, 300]", R"(120.0)"},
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
