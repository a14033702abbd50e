// The effect rack, its bake and the root-key and fine-tune analysis.
#include "app/models/request_model.hpp"

// clang-format off
namespace qm::app {

// Builds and returns the request bodies of the effect rack, the offline bake and the pitch
// analysis, each as a model name with its fields, accepted values and defaults. It only describes:
// no plug-in is loaded and no state is kept, and each call makes a new list. Bodies that carry
// several entries name the entry's model in their type text, so FXRoutingMigrationPayload depends
// on the exact spelling of FXRoutingMigrationEntry, and FXNativeBakePayload on FXNativeBakeSlot.
// Values that the rack or the bake judges for itself are left unbounded here, so that the caller
// gets their reason instead of a general refusal.
std::vector<ModelDef> fx_and_analysis_models() {
  // The same quantity can be held differently in two bodies, so a limit should not be copied
  // across unread. A tail_ms of 40000 passes in FXGlobalPayload, where the rack fits it to 30000
  // and answers that, but is refused in FXExportPayload, whose range ends at 30000. A key of 200
  // passes as rootKey, to be answered as a region without a root key, but is refused as
  // currentRootKey. The fields of FXGlobalPayload all default to null, not false or 0, so a body
  // that sets only tail_ms can be told from one that turns the effects off.
  return {
      {"FXLoadPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"plugin_path", "string up to 4096 free: a path as the client names it", REQUIRED},
       }},
      {"FXSlotPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
       }},
      {"FXBypassPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"bypass", "boolean", REQUIRED},
       }},
      {"FXEnablePayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"enabled", "boolean", REQUIRED},
       }},
      {"FXGlobalPayload", "", {
           {"enabled", "optional boolean", R"(null)"},
           {"bypass_all", "optional boolean", R"(null)"},
           {"tail_ms", "optional integer unbounded: the rack fits a tail to the 0 to 30000 ms it holds, and answers the one it set", R"(null)"},
           {"export_with_fx", "optional boolean", R"(null)"},
           // The rack holds its gains to this range.
           {"output_gain_db", "optional number in [-48, 12]", R"(null)"},
           {"input_gain_db", "optional number in [-48, 12]", R"(null)"},
       }},
      {"FXRoutingPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"type", "string in {all|group}", R"("all")"},
           {"group_id", "optional string up to 65536 free: an id as written", R"(null)"},
       }},
      {"FXPruneRoutingPayload", "", {
           {"group_ids", "list of string up to 65536 free: an id as written; up to 100000 items", R"([])"},
       }},
      {"FXParameterPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"name", "string up to 65536 free: a name as written", REQUIRED},
           {"value", "any", REQUIRED},
       }},
      {"FXRoutingMigrationEntry", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"type", "string in {all|group}", R"("all")"},
           {"group_id", "optional string up to 65536 free: an id as written", R"(null)"},
           {"reason", "optional string up to 65536 free: a note as written", R"(null)"},
       }},
      {"FXRoutingMigrationPayload", "", {
           {"updates", "list of FXRoutingMigrationEntry; up to 100000 items", R"([])"},
           {"version", "integer in [0, 2147483647]", R"(2)"},
           {"warnings", "list of string up to 65536 free: a note as written; up to 100000 items", R"([])"},
       }},
      {"FXRestorePayload", "", {
           {"rack_state", "object", REQUIRED},
       }},
      // Its regions are bound without the fields left null, as an export's
      // are: the route reads nine fields of each, a missing one as null,
      // and sends no record back, so a bank's records are bound at a
      // fraction of their size.
      {"FXExportPayload", "", {
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 65536 free: a name as written", REQUIRED},
           {"regions", "list of ExportReadRegion; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", REQUIRED},
           {"bit_depth", "optional string in {24|32|32float|float}", R"("24")"},
           {"tail_ms", "optional integer in [0, 30000]", R"(null)"},
           {"layer_group_ids", "optional list of optional string up to 65536 free: an id as written; unbounded: as many as a project holds, whose cost the body admission prices; a whole GM bank is some 17,000 regions and a project may hold several", R"(null)"},
       }},
      {"DetectRootKeyPayload", "", {
           {"samplePath", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sampleStart", "optional integer in [0, *]", R"(null)"},
           {"sampleEnd", "optional integer in [0, *]", R"(null)"},
           {"currentRootKey", "optional integer in [0, 127]", R"(null)"},
           {"regionId", "optional string up to 65536 free: an id as written", R"(null)"},
           {"allowUncertain", "optional boolean", R"(false)"},
           {"fmin", "optional number in [0, 20000]", R"(null)"},
           {"fmax", "optional number in [0, 24000]", R"(null)"},
           {"quality", "optional string in {high|fast}", R"("high")"},
       }},
      {"MeasureFineTunePayload", "", {
           {"samplePath", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"rootKey", "integer unbounded: a key outside 0 to 127 is a region without a root key, answered so", REQUIRED},
           {"sampleStart", "optional integer in [0, *]", R"(null)"},
           {"sampleEnd", "optional integer in [0, *]", R"(null)"},
           {"loopStart", "optional integer in [0, *]", R"(null)"},
           {"loopEnd", "optional integer in [0, *]", R"(null)"},
           {"regionId", "optional string up to 65536 free: an id as written", R"(null)"},
       }},
      {"FXVerifyParametersPayload", "", {
           {"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED},
           {"names", "optional list of string up to 65536 free: a name as written; up to 100000 items", R"(null)"},
       }},
      {"FXNativeBakeSlot", "", {
           {"slot", "integer unbounded: the bake refuses a slot outside its eight with its own reason", REQUIRED},
           {"plugin_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"state_b64", "optional string unbounded: encoded audio or plug-in state, as long as what it holds; the body admission prices it", R"(null)"},
           {"bypass", "boolean", R"(false)"},
       }},
      {"FXNativeBakePayload", "", {
           {"source_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"tail_seconds", "number in [0, 600]", R"(0.0)"},
           {"chain", "list of FXNativeBakeSlot; up to 1024 items", REQUIRED},
           {"tempo", "optional number in [30, 300]", R"(null)"},
       }},
  };
}

}  // namespace qm::app
