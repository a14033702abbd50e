// The effect rack, its bake and the root-key and fine-tune analysis.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

std::vector<ModelDef> fx_and_analysis_models() {
  return {
      {"FXLoadPayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"plugin_path", "string", REQUIRED},
       }},
      {"FXSlotPayload", "", {
           {"slot_index", "integer", REQUIRED},
       }},
      {"FXBypassPayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"bypass", "boolean", REQUIRED},
       }},
      {"FXEnablePayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"enabled", "boolean", REQUIRED},
       }},
      {"FXGlobalPayload", "", {
           {"enabled", "optional boolean", R"(null)"},
           {"bypass_all", "optional boolean", R"(null)"},
           {"tail_ms", "optional integer", R"(null)"},
           {"export_with_fx", "optional boolean", R"(null)"},
           {"output_gain_db", "optional number in [-96, 24]", R"(null)"},
           {"input_gain_db", "optional number in [-96, 24]", R"(null)"},
       }},
      {"FXRoutingPayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"type", "string", R"("all")"},
           {"group_id", "optional string", R"(null)"},
       }},
      {"FXPruneRoutingPayload", "", {
           {"group_ids", "list of string", R"([])"},
       }},
      {"FXParameterPayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"name", "string", REQUIRED},
           {"value", "any", REQUIRED},
       }},
      {"FXRoutingMigrationEntry", "", {
           {"slot_index", "integer", REQUIRED},
           {"type", "string", R"("all")"},
           {"group_id", "optional string", R"(null)"},
           {"reason", "optional string", R"(null)"},
       }},
      {"FXRoutingMigrationPayload", "", {
           {"updates", "list of FXRoutingMigrationEntry", R"([])"},
           {"version", "integer", R"(2)"},
           {"warnings", "list of string", R"([])"},
       }},
      {"FXRestorePayload", "", {
           {"rack_state", "object", REQUIRED},
       }},
      // Its regions are bound without the fields left null, as an export's
      // are: the route reads nine fields of each, a missing one as null,
      // and sends no record back, so a bank's records are bound at a
      // fraction of their size.
      {"FXExportPayload", "", {
           {"output_dir", "string", REQUIRED},
           {"project_name", "string", REQUIRED},
           {"regions", "list of ExportReadRegion", REQUIRED},
           {"bit_depth", "optional string", R"("24")"},
           {"tail_ms", "optional integer", R"(null)"},
           {"layer_group_ids", "optional list of optional string", R"(null)"},
       }},
      {"DetectRootKeyPayload", "", {
           {"samplePath", "string", REQUIRED},
           {"sampleStart", "optional integer in [0, *]", R"(null)"},
           {"sampleEnd", "optional integer in [0, *]", R"(null)"},
           {"currentRootKey", "optional integer in [0, 127]", R"(null)"},
           {"regionId", "optional string", R"(null)"},
           {"allowUncertain", "optional boolean", R"(false)"},
           {"fmin", "optional number in [0, 20000]", R"(null)"},
           {"fmax", "optional number in [0, 24000]", R"(null)"},
           {"quality", "optional string in {high|fast}", R"("high")"},
       }},
      {"MeasureFineTunePayload", "", {
           {"samplePath", "string", REQUIRED},
           {"rootKey", "integer", REQUIRED},
           {"sampleStart", "optional integer in [0, *]", R"(null)"},
           {"sampleEnd", "optional integer in [0, *]", R"(null)"},
           {"loopStart", "optional integer in [0, *]", R"(null)"},
           {"loopEnd", "optional integer in [0, *]", R"(null)"},
           {"regionId", "optional string", R"(null)"},
       }},
      {"FXVerifyParametersPayload", "", {
           {"slot_index", "integer", REQUIRED},
           {"names", "optional list of string", R"(null)"},
       }},
      {"FXNativeBakeSlot", "", {
           {"slot", "integer", REQUIRED},
           {"plugin_path", "string", REQUIRED},
           {"state_b64", "optional string", R"(null)"},
           {"bypass", "boolean", R"(false)"},
       }},
      {"FXNativeBakePayload", "", {
           {"source_path", "string", REQUIRED},
           {"tail_seconds", "number in [0, 600]", R"(0.0)"},
           {"chain", "list of FXNativeBakeSlot", REQUIRED},
           {"tempo", "optional number in [0, 1000]", R"(null)"},
       }},
  };
}

}  // namespace qm::app
