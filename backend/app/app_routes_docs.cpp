/*
 * Builds the OpenAPI description of the API from the route table and serves it as JSON, together
 * with an HTML page that draws itself from that JSON in the browser. api_description takes one row
 * at a time, asks whether the route serves, refuses or is unavailable, and assembles its answers,
 * parameters and body from the helpers above it; the component schemas are added last. The two
 * halves meet by plain strings: a "$ref" written into a path has to match a key put into the
 * schemas. The shapes of requests come from the model catalogs, while the shapes of answers are
 * tables kept by hand here, so a handler whose answer changes needs its entry changed too. Nothing
 * is cached: the description is built again for each request.
 */
#include "app/app_routes_docs.hpp"

#include <cctype>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

// Turns one field type into a JSON Schema in three steps whose order matters: the shape of the
// kind, then the bounds written onto it, then the null branch around both. Lists and maps recurse
// through `t.item`, which must be set for those kinds because it is dereferenced unchecked. A
// model ends the recursion with a reference, so a model that contains itself still gives a finite
// schema.
Json schema_of(const FieldType& t) {
  Json s;
  switch (t.kind) {
    case FieldType::Kind::String: s = {{"type", "string"}}; break;
    // The request layer refuses integers past what a double holds exactly.
    case FieldType::Kind::Integer:
      // These limits are the starting point, and a field's own bounds replace them one side at a
      // time below. An integer with just a minimum of 0 ends as minimum 0 with the safe maximum
      // still in place. The docs page leaves out limits of 9007199254740991 and beyond, so a
      // reader sees the bounds that mean something.
      s = {{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}};
      break;
    case FieldType::Kind::Number: s = {{"type", "number"}}; break;
    case FieldType::Kind::Boolean: s = {{"type", "boolean"}}; break;
    case FieldType::Kind::Object: s = {{"type", "object"}}; break;
    // An empty schema accepts every JSON value, null included.
    case FieldType::Kind::Any: s = Json::object(); break;
    case FieldType::Kind::IntOrStr:
      // The order of the two branches is relied on below: the length limit and the free-text note
      // are written to index 1, the text branch.
      s = {
          {"anyOf", Json::array({{{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}},
                                 {{"type", "string"}}})}};
      break;
    // The element's own bounds come out of the recursive call and sit inside "items"; the bounds
    // handled below for a list, such as its item count, belong to the list itself.
    case FieldType::Kind::List: s = {{"type", "array"}, {"items", schema_of(*t.item)}}; break;
    case FieldType::Kind::Map: s = {{"type", "object"}, {"additionalProperties", schema_of(*t.item)}}; break;
    // Refers to the model by name and does not copy its fields. The name resolves because
    // api_description later adds a schema for each name in the model catalog; a model named here
    // but absent there would leave a dangling reference.
    case FieldType::Kind::Model: s = {{"$ref", "#/components/schemas/" + t.model}}; break;
  }
  // A field without bounds keeps the bare schema of its kind. What follows edits `s` in place, so
  // it has to run before the optional wrapping, or the limits would land beside the null branch
  // and not on the value they describe.
  if (t.bounds) {
    const FieldBounds& b = *t.bounds;
    // An integer's bounds are written as integers.
    const auto bound = [&](double v) {
      // A bound is held as a double, so without the cast an integer field could show 127.0 where
      // 127 is meant. The cast cuts toward zero, which means an integer's bounds have to be whole
      // numbers: 0.5 would be written as 0. A field that takes an integer or a text is a different
      // kind and keeps the double.
      return t.kind == FieldType::Kind::Integer ? Json(static_cast<std::int64_t>(v)) : Json(v);
    };
    // The erase matters for an exclusive bound on an integer: the key changes to
    // "exclusiveMinimum", and the safe-integer minimum set above would otherwise stay next to it.
    // An integer that must be above 0 gets exclusiveMinimum 0 and no "minimum" at all. For an
    // inclusive bound the assignment alone would have replaced the value.
    if (b.minimum) {
      s.erase("minimum");
      s[b.exclusive_minimum ? "exclusiveMinimum" : "minimum"] = bound(*b.minimum);
    }
    // Works as the lower side does, and independently of it, so a field may have one limit
    // inclusive and the other exclusive.
    if (b.maximum) {
      s.erase("maximum");
      s[b.exclusive_maximum ? "exclusiveMaximum" : "maximum"] = bound(*b.maximum);
    }
    // The one value beside the range is a branch of its own.
    if (b.also) {
      // The copy is taken before the outer limits are erased, since it becomes the branch that
      // carries them. For a number from 1 to 16 that may also be 0, the result is type number with
      // anyOf of {number, minimum 1, maximum 16} and {number, const 0}.
      Json range = s;
      // Keywords beside "anyOf" apply together with it, so a minimum of 1 left on the outer schema
      // would rule out the lone value 0 that the second branch lets in. The outer "type" stays,
      // and the docs page knows this form by finding "type" and "anyOf" side by side.
      for (const char* side : {"minimum", "maximum"}) s.erase(side);
      s["anyOf"] = Json::array({std::move(range), {{"type", "number"}, {"const", *b.also}}});
    }
    // Words read in any case are shown by the pattern that reads them so,
    // and listed as the words to send.
    if (!b.words.empty()) s[b.any_case ? "x-words" : "enum"] = b.words;
    // In JSON Schema a pattern tests strings and ignores other values, so on a field that takes an
    // integer or a text it constrains the text and lets an integer through.
    if (!b.pattern.empty()) s["pattern"] = b.pattern;
    if (t.kind == FieldType::Kind::IntOrStr) {
      // A reference into `s`, so the writes reach the schema itself. The length and the note go on
      // the text branch because they say nothing about the integer one; the plain case below
      // writes them on the schema directly.
      Json& text_side = s["anyOf"][1];
      if (b.max_length) text_side["maxLength"] = *b.max_length;
      if (!b.free_text.empty()) text_side["x-free-text"] = b.free_text;
    } else if (b.max_length) {
      // Reached for kinds other than integer-or-text, whose length limit has already gone to its
      // text branch.
      s["maxLength"] = *b.max_length;
    }
    // The kind is tested again so that the note of an integer-or-text field, already placed on its
    // text branch, is not repeated on the outer schema.
    if (!b.free_text.empty() && t.kind != FieldType::Kind::IntOrStr) s["x-free-text"] = b.free_text;
    // A text used as it is, whatever its length, has no words either.
    if (t.kind == FieldType::Kind::String && !b.unbounded.empty()) s["x-free-text"] = b.unbounded;
    // Counts the elements of the list. It says nothing about the size of one element, which the
    // schema under "items" limits.
    if (b.max_items) s["maxItems"] = *b.max_items;
    // Written for any kind that gives such a reason. A text field thus carries the same reason
    // twice, as "x-free-text" and as "x-unbounded", and the docs page prints both.
    if (!b.unbounded.empty()) s["x-unbounded"] = b.unbounded;
  }
  // Wraps the finished schema, so the bounds apply to the value and null passes beside them. An
  // optional integer of at least 0 becomes anyOf of {integer, minimum 0, safe maximum} and {null}.
  // The docs page undoes this: when a single branch other than null is left, it shows that branch
  // with "optional" in front.
  if (t.optional) s = Json{{"anyOf", Json::array({s, {{"type", "null"}}})}};
  return s;
}

// Describes one request model as an object schema, field by field in the order the model lists
// them. Whether a field is required hangs on its default alone and not on its type: a field that
// may be null but has no default must still be sent, if need be as null.
Json model_schema(const ModelSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : spec.fields()) {
    Json p = schema_of(f.type);
    // A value such a field cannot use counts as absent: the request goes on
    // without it, where any other field's is refused.
    if (f.hook != FieldHook::None) p["x-unusable-is-absent"] = true;
    // Tests whether a default exists, not what it is, so a default of false, 0 or an empty list
    // still makes the field optional and is shown to the reader.
    if (f.default_value) {
      p["default"] = *f.default_value;
    } else {
      required.push_back(f.name);
    }
    properties[f.name] = std::move(p);
  }
  Json s{{"title", spec.name()}, {"type", "object"}, {"properties", std::move(properties)}};
  // Left out when empty, which means the same to a schema reader: no member has to be sent. The
  // docs page falls back to an empty list for this case.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// The page a person reads: every operation with its fields (type, default,
// bounds, words, pattern, why a text is free) and its answers (each status,
// and the members of a JSON answer, those every answer holds marked), all
// read from /openapi.json.
const char* DOCS_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Brannock Backend API</title>
<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse;margin:.3em 0 1em}
td,th{border:1px solid #ccc;padding:2px 6px;vertical-align:top;text-align:left}code{font-size:90%}</style></head>
<body><h1>Brannock Backend API</h1><p>The machine-readable description is at <a href="/openapi.json">/openapi.json</a>.</p>
<div id="routes"></div>
<script>
fetch('/openapi.json').then(r => r.json()).then(api => {
  const at = ref => ref.slice(2).split('/').reduce((o, k) => o && o[k], api);
  const plain = s => { s = s || {}; while (s.$ref) s = at(s.$ref) || {};
    if (s.anyOf) { const o = s.anyOf.filter(b => b.type !== 'null'); if (o.length === 1) return Object.assign({nullable: true}, plain(o[0])); }
    return s; };
  const typeOf = s => { if (s && s.$ref) return s.$ref.split('/').pop();
    const one = s && s.anyOf && s.anyOf.filter(b => b.type !== 'null');
    if (one && one.length === 1 && one[0].$ref) return 'optional ' + typeOf(one[0]);
    const p = plain(s);
    if (p.anyOf && !p.type) return p.anyOf.map(typeOf).join(' or ');
    let t = [].concat(p.type || 'any').join(' or ');
    if (p.items) t += ' of ' + typeOf(p.items);
    return (p.nullable ? 'optional ' : '') + t; };
  const bounds = s => { const p = plain(s), out = [];
    if (p.type && p.anyOf) return p.anyOf.map(b => 'const' in b ? JSON.stringify(b.const) : bounds(b)).join(' or ');
    for (const [k, w] of [['minimum', '≥'], ['exclusiveMinimum', '>'], ['maximum', '≤'], ['exclusiveMaximum', '<']])
      if (k in p && Math.abs(p[k]) < 9007199254740991) out.push(w + ' ' + p[k]);
    if (p.enum) out.push('one of ' + p.enum.map(v => JSON.stringify(v)).join(', '));
    if (p['x-words']) out.push('one of ' + p['x-words'].map(v => JSON.stringify(v)).join(', ') + ' (any case)');
    else if (p.pattern) out.push('matches ' + p.pattern);
    if ('maxLength' in p) out.push('at most ' + p.maxLength + ' bytes');
    if ('maxItems' in p) out.push('at most ' + p.maxItems + ' items');
    if (p['x-free-text']) out.push('free text: ' + p['x-free-text']);
    if (p['x-unbounded']) out.push('unbounded: ' + p['x-unbounded']);
    return out.join('; '); };
  const el = (tag, text) => { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; return e; };
  const table = (head, rows) => { const t = el('table'), h = el('tr');
    head.forEach(c => h.appendChild(el('th', c))); t.appendChild(h);
    rows.forEach(r => { const tr = el('tr'); r.forEach(c => tr.appendChild(el('td', c))); t.appendChild(tr); }); return t; };
  const members = (s, mark) => { const p = plain(s), req = new Set(p.required || []);
    return Object.entries(p.properties || {}).map(([k, v]) => [k + (req.has(k) ? mark : ''), typeOf(v),
      'default' in v ? JSON.stringify(v.default) : '', bounds(v)]); };
  const list = document.getElementById('routes');
  for (const [path, ops] of Object.entries(api.paths)) for (const [m, op] of Object.entries(ops)) {
    const sec = el('section'); sec.appendChild(el('h2', m.toUpperCase() + ' ' + path));
    const fields = (op.parameters || []).map(p => [p.name + ' (' + p.in + (p.required ? ', required' : '') + ')',
      typeOf(p.schema), p.schema && 'default' in p.schema ? JSON.stringify(p.schema.default) : '', bounds(p.schema)]);
    const body = op.requestBody && op.requestBody.content['application/json'];
    if (body) fields.push(...members(body.schema, ' (required)'));
    if (fields.length) { sec.appendChild(el('h3', 'Fields')); sec.appendChild(table(['field', 'type', 'default', 'bounds'], fields)); }
    sec.appendChild(el('h3', 'Answers'));
    for (const [status, r] of Object.entries(op.responses)) {
      sec.appendChild(el('p', status + ': ' + (r.description || '')));
      const json = r.content && r.content['application/json'];
      const rows = json ? members(json.schema, ' (always)') : [];
      if (status.startsWith('2') && rows.length) sec.appendChild(table(['member', 'type', '', 'bounds'], rows));
    }
    list.appendChild(sec);
  }
});
</script></body></html>
)";

// Wraps a reference to a named component schema as JSON content. The name is not checked here, so
// a misspelt one yields a reference that leads nowhere; it has to be a key that error_schemas,
// answer_schemas or the model catalog supplies.
Json json_content(const std::string& schema) {
  return Json{{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + schema}}}}}};
}

// The answers every route shares: the token gate's 401; a 422 of either
// shape (the request model's list of issues, or a handler's one text); any
// other refusal's 4xx and a failure's or a missing service's 5xx (503 with no
// desktop or while every request slot is taken, 507 with a full disk), each
// with `detail` saying why.
void add_error_answers(Json& responses) {
  // Set without a look at what is there, unlike the 422 below, so a 401 text recorded through
  // mark_route_refusing gives way to this one.
  responses["401"] = {{"description", "Missing or wrong bearer token"}, {"content", json_content("HTTPError")}};
  // A route marked as refusing may have put its own 422 in already, with the precise reason. That
  // one is kept, so this function has to run after the route's own answers have been filled in.
  if (!responses.contains("422"))
    responses["422"] = {{"description", "The request does not match its model (a list of issues), or a value in it "
                                        "cannot be used (one text)"},
                        {"content",
                         {{"application/json",
                           {{"schema",
                             {{"anyOf", Json::array({{{"$ref", "#/components/schemas/HTTPValidationError"}},
                                                     {{"$ref", "#/components/schemas/HTTPError"}}})}}}}}}}};
  // In OpenAPI a status listed by its exact code takes precedence over a range, so the 401, the
  // 422 and a file route's 416 keep their own descriptions and this entry covers the remaining
  // codes from 400 to 499.
  responses["4XX"] = {{"description", "The request was refused; `detail` says why"},
                      {"content", json_content("HTTPError")}};
  // Stands beside an exact 501 where the route is unavailable; the exact entry then gives that
  // route's own reason and this one covers its other failures.
  responses["5XX"] = {{"description",
                       "A failure inside the backend (500), a route this build does not have (501), a service that "
                       "is missing or busy (503) or a full disk (507); `detail` says which"},
                      {"content", json_content("HTTPError")}};
}

// Gives the headers of an audio answer. The three integers describe the sound and are listed for
// each audio route; `rendered` adds the two about a converted copy, which success_answer asks for
// on /api/audio alone.
Json audio_headers(bool rendered) {
  Json headers = Json::object();
  for (const char* name : {"X-Audio-Channels", "X-Audio-Sample-Rate", "X-Audio-Frame-Count"})
    headers[name] = {{"schema", {{"type", "integer"}}}};
  if (rendered) {
    headers["X-Audio-Converted"] = {{"description", "\"1\" when a copy in a playable format is served"},
                                    {"schema", {{"type", "string"}, {"enum", Json::array({"0", "1"})}}}};
    // The cache's own path, percent-encoded; the serving route leaves out
    // one longer than a proxy takes (a data folder deep enough).
    headers["X-Audio-Rendered-Path"] = {{"description", "The rendered preview kept in the render cache"},
                                        {"schema", {{"type", "string"}, {"maxLength", 4096}}}};
  }
  return headers;
}

// The most the export warnings header holds (the export frame keeps it so).
constexpr std::int64_t EXPORT_WARNINGS_HEADER_BYTES = 8192;
// A download's name: its 255 bytes once plain and once percent-encoded,
// with the words around them.
constexpr std::int64_t CONTENT_DISPOSITION_BYTES = 255 + 3 * 255 + 64;
// "bytes <first>-<last>/<size>" of three 64-bit numbers.
constexpr std::int64_t CONTENT_RANGE_BYTES = 6 + 3 * 20 + 2;

// The exports whose summary names its files under names of their own; the
// other exports answer the file they wrote as `path` (ExportResult).
constexpr std::pair<std::string_view, const char*> EXPORT_ANSWERS[] = {
    {"/api/project/export", "ProjectExportResult"},
    {"/api/project/export-wave", "WaveExportResult"},
    {"/api/project/export-txprog", "TxprogExportResult"},
    {"/api/project/export-nsmpproj", "NsmpprojExportResult"},
    {"/api/project/export-sfz-drumkit", "SfzDrumKitExportResult"},
    {"/api/project/export-txperf-drumkit", "TxperfDrumKitExportResult"},
};

// The settings and lists a client reads before its first request, by the
// handler that answers them.
constexpr std::pair<std::string_view, const char*> SETTINGS_ANSWERS[] = {
    {"dev_features", "DevFeatures"},
    {"fx_get_rack", "FxRack"},
    {"list_plugins", "PluginCatalogue"},
    {"get_plugin_paths", "PluginSearchPaths"},
    {"save_plugin_paths", "PluginSearchPaths"},
    {"get_default_output_dir", "DefaultOutputFolders"},
};

// The answers of the other JSON routes, by handler: each member with its
// type (a "|null" after it when it may be null), marked "!" when every
// answer of the route holds it. A route's members with no fixed set (a
// report, a record of a file) are typed "object"; a member the route
// answers in more than one form is "any".
constexpr std::pair<std::string_view, const char*> ROUTE_ANSWERS[] = {
    {"export_cancel", "accepted:boolean!"},
    {"fx_load_slot", "success:boolean! slot:object!"},
    {"fx_remove_slot", "success:boolean! rack:object"},
    {"fx_bypass_slot", "success:boolean! slot:object"},
    {"fx_enable_slot", "success:boolean! slot:object"},
    {"fx_set_global", "success:boolean! rack:object!"},
    {"fx_set_routing", "success:boolean! routing:object! rack:object"},
    {"fx_migrate_routing", "success:boolean! changed_slots:array! version:integer warnings:array rack:object"},
    {"fx_prune_routing", "success:boolean! changed_slots:array! rack:object"},
    {"fx_restore", "success:boolean! rack:object errors:array"},
    {"detect_root_key_endpoint",
     "success:boolean! rootKey:integer|null detectedRootKey:integer|null detectedMidiNote:integer|null "
     "noteName:string|null pitchHz:number|null frequencyHz:number|null midiFloat:number|null detuneCents:number|null "
     "centsOffset:number|null confidence:number|null reliabilityScore:number|null pitchStability:number|null "
     "voicedFrameRatio:number|null octaveCorrected:boolean needsReview:boolean warnings:array method:string|null "
     "reason:string|null report:object"},
    {"measure_fine_tune_endpoint",
     "success:boolean! reason:string|null confidence:number|null reliabilityScore:number|null needsReview:boolean "
     "warnings:array report:object"},
    {"force_rescan", "plugins:array! count:integer"},
    {"add_to_blacklist", "status:string!"},
    {"remove_from_blacklist", "status:string!"},
    {"set_plugin_category", "status:string!"},
    {"get_plugin_arch", "x86_only:boolean!"},
    {"restart_plugin_host_api", "status:string! message:string"},
    {"reset_underruns_api", "status:string! note:string"},
    {"set_plugin_gain", "status:string! gain_db:number!"},
    {"set_plugin_tempo", "status:string! tempo:number!"},
    {"set_host_stream_suspended", "status:string! suspended:boolean sent_to_host:boolean"},
    {"close_native_sampling_session", "status:string!"},
    {"save_project_package",
     "status:string! package_path:string! embedded_samples:integer left_out_samples:array warnings:array "
     "package_revision:string"},
    {"autosave_claim", "status:string! lease_token:string server_generation:integer ttl_seconds:number"},
    {"autosave_release", "status:string! released:boolean"},
    {"autosave_latest", "found:boolean!"},
    {"import_samples_linked", "status:string! regions:array errors:array warnings:array"},
    {"get_sample_waveform",
     "sample_rate:integer! duration:number num_samples:integer channels:integer peaks:array! peaks_right:array|null "
     "stereo_diff:any"},
    {"get_sample_metadata",
     "sample_rate:integer! bit_depth:string|null channels:string channel_count:integer duration:number "
     "num_samples:integer file_size:integer format:string|null subtype:string|null peak_db:number|null "
     "rms_db:number|null clipping:boolean detected_pitch:number|null detected_pitch_note:string|null"},
    {"diagnose_sample_stereo",
     "file_channels:integer|null metadata_channels:integer|null backend_loaded_channels:integer|null "
     "sample_rate:integer|null shape:array|null left_peak:number|null right_peak:number|null stereo_diff:any "
     "status:string! failed_stage:string|null"},
    {"process_auto_loop_batch", "results:array!"},
    {"process_auto_loop",
     "success:boolean! loop_start:integer loop_end:integer loop_length:integer crossfade_length:integer "
     "crossfade_ms:number crossfade_type:string quality_label:string score:number confidence:number "
     "search_mode:string quality_mode:string warnings:array debug_data:object "
     "effective_crossfade_samples:integer effective_crossfade_ms:number effective_crossfade_type:string "
     "effective_curve_amount:number effective_filter_active:boolean effective_filter_frequency:number"},
    {"process_revert_loop",
     "status:string! message:string loop_start:integer|null loop_end:integer|null loop_mode:string|null"},
    {"process_normalize", "status:string! processed_path:string original_path:string"},
    {"process_merge_cleanup", "status:string! removed:array"},
    {"process_merge_scale", "status:string! scaled:integer gain_db:number"},
    {"process_swap_stereo_sides", "status:string! swapped:array skipped:array"},
    {"process_analyze_loudness", "results:object!"},
    {"duplicate_sample_file", "status:string! path:string"},
    {"process_trim",
     "status:string! processed_path:string original_path:string trimmed_samples:integer trimmed_head:integer "
     "new_length:integer sample_rate:integer channels:integer"},
    {"cancel_trim_batch", "ok:boolean! job_id:string"},
    {"process_split_wave", "slices:array! count:integer"},
    {"process_pitch_detect", "success:boolean! pitch_midi:number|null nearest_midi:integer|null note_name:string|null"},
    {"process_leveling", "status:string! regions:array"},
    {"process_synthesis", "status:string! sample:string absolute_path:string pitch_keycenter:integer tune:number"},
    {"process_quick_loop",
     "status:string! loop_start:integer loop_end:integer loop_length:integer crossfade_length:integer "
     "crossfade_samples:integer crossfade_ms:number crossfade_percent:number crossfade_type:string "
     "effective_crossfade_samples:integer effective_crossfade_ms:number effective_crossfade_type:string "
     "effective_curve_amount:number effective_filter_frequency:number effective_filter_active:boolean "
     "curve_amount:number filter_frequency:number filter_active:boolean"},
    {"process_zero_crossing", "snapped_index:integer!"},
    {"run_preflight_check", "status:string! checks:object!"},
    {"hardware_preflight", "status:string! checks:object!"},
    {"list_midi_ports", "available:boolean! reason:string outputs:array! inputs:array!"},
    {"list_audio_devices",
     "input:array! output:array! default_input_index:integer|null default_output_index:integer|null"},
    {"shutdown_backend", "status:string!"},
    {"browse_folder", "path:string|null cancelled:boolean error:string"},
    {"browse_file", "path:string|null cancelled:boolean error:string"},
    {"browse_audio_files", "paths:array cancelled:boolean error:string"},
    {"browse_save_file", "path:string|null cancelled:boolean error:string"},
    {"fx_open_editor", "success:boolean! slot:object error:string"},
    {"fx_get_parameters", "success:boolean! slot_index:integer plugin_name:string|null parameters:array"},
    {"fx_set_parameter", "success:boolean! editorGeneration:integer"},
    {"fx_verify_parameters", "success:boolean! slot_index:integer results:any verified:array no_effect:array"},
    {"fx_native_bake", "ok:boolean! path:string! warnings:array"},
    {"fx_export_processed", "success:boolean! processed_dir:string results:array errors:array warnings:array"},
    {"select_plugin_api", "status:string! message:string error:string native_only:boolean"},
    {"note_on_api", "status:string!"},
    {"note_off_api", "status:string!"},
    {"keyswitch_hold_api", "status:string!"},
    {"retrigger_api", "status:string!"},
    {"control_change_api", "status:string!"},
    {"panic_api", "status:string!"},
    {"set_monitor_enabled_api", "status:string! monitor_enabled:boolean"},
    {"open_editor", "status:string!"},
    {"copy_selected_kontakt_group", "status:string! message:string output:string"},
    {"import_kontakt_loop_ui", "status:string! loops:array logs:string"},
    {"capture_mouse_position", "x:number! y:number! relative_x:number relative_y:number win_w:number win_h:number"},
    {"save_kontakt_calibration", "status:string! message:string"},
    {"open_native_sampling_session",
     "session_id:string! render_dir:string! sample_rate:integer channels:integer bit_depth:string "
     "requested_sample_rate:integer ambience_bus:integer plan:array"},
    {"mix_native_sampling_item", "status:string"},
    {"finalize_native_sampling_session", "status:string"},
    {"list_x7l_performances_endpoint", "performances:array! performance_count:integer failed_count:integer"},
    {"roland_tones_endpoint", "roland_path:string tones:array! count:integer"},
    {"discard_unsaved_session_endpoint", "deleted:boolean! folder:string|null files:integer bytes:integer"},
    // An SFZ project opened from the sidecar a run wrote keeps the sidecar's
    // members, null where it has none.
    {"load_project_any", "project_name:string|null regions:array layers:array|null instruments:array|null"},
    // The project document's own members come back as the document holds
    // them (null when it has none), so only the ones the load makes are typed.
    {"load_project_package",
     "project_name:any! layers:any! layers_meta:any! layer_group_name:any! regions:array! ui_state:any! "
     "instruments:any! activeInstrumentId:any! activeSessionId:any! recordingSessions:any! autoSamplerConfig:any! "
     "customZones:any! sample_pool:any! output_dir:string! fx_rack:object! saved_fx_rack:object|null! native_fx:any! "
     "instrument_plugin:any! native_instrument:any! native_instrument_stack:any! fx_errors:array! "
     "missing_samples:array! region_count:integer! warnings:array package_revision:string!"},
    {"autosave_renew", "status:string! ttl_seconds:number server_generation:integer"},
    {"autosave_write", "status:string! package_path:string revision:integer server_generation:integer"},
    {"autosave_discard", "status:string! removed:array! lease_invalidated:boolean!"},
    {"install_ppf_drum_template", "ok:boolean! path:string donor:any"},
    {"open_project_folder", "status:string!"},
    {"import_sample_raw", "sample:string absolute_path:string"},
    {"process_apply_xfade", "status:string! message:string reason:string"},
    {"process_convert_format", "status:string! results:array count:integer skipped_stereo:array warnings:array"},
    {"process_merge_waves",
     "status:string! file_path:string name:string sample_rate:integer channels:integer output_frames:integer "
     "peak_db:number|null pre_clip_peak_db:number|null clipped:boolean applied_gain_db:number resampled:boolean "
     "source_count:integer loop_start:integer|null loop_end:integer|null commit:boolean warnings:array"},
    {"process_trim_batch",
     "status:string! job_id:string|null requested:integer sources:integer trimmed:integer results:array"},
    // A capture is a sample and no instrument file: `sfz_path` is always null.
    {"save_instrument_capture", "status:string! sample_path:string! sfz_path:null! region:object!"},
    {"process_one_cycle_loop", "loop_start:integer! loop_end:integer!"},
    {"hardware_test_note", "success:boolean error:string"},
    {"hardware_panic", "ok:boolean! error:string"},
    {"cancel_create_samples", "ok:boolean!"},
    {"cancel_hardware_capture", "ok:boolean! reason:string"},
};

// A schema's name for the answer of `handler`: fx_set_routing gives FxSetRoutingAnswer.
std::string answer_schema_name(std::string_view handler) {
  // Both json_answer_schema, which writes the reference, and answer_schemas, which writes the
  // schema, go through this function, and that keeps the two names equal. Underscores are dropped
  // and the letter after each is raised, the rest stays as it is: list_x7l_performances_endpoint
  // gives ListX7lPerformancesEndpointAnswer. Two handlers that differ just in doubled underscores
  // would share one name and so one schema. The ending keeps these names apart from the fixed
  // ones, none of which ends in "Answer".
  std::string out;
  bool upper = true;
  for (const char c : handler) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is required: toupper is undefined for a negative value, which a
    // plain char can hold.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out + "Answer";
}

// The schema a member list of ROUTE_ANSWERS describes.
Json listed_answer_schema(const std::string& title, std::string_view members) {
  // A small parser for the member lists above. Each item reads as name, colon, type, then an
  // optional "|null" and an optional "!", and the marks are taken off from the right, in the
  // reverse of that order.
  Json properties = Json::object();
  Json required = Json::array();
  std::size_t start = 0;
  // Walks the text from one space to the next. For "status:string! bytes:integer" the first space
  // is at 14, so the first item is characters 0 to 13 and the next search starts at 15; no further
  // space is found, the end becomes 28, and start moves to 29, which ends the loop.
  while (start < members.size()) {
    std::size_t end = members.find(' ', start);
    if (end == std::string_view::npos) end = members.size();
    std::string_view item = members.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty item, which is skipped because item.back() below needs at
    // least one character. The opposite slip is not caught: the long lists are string literals
    // joined by the compiler, so a piece that lacks its closing space fuses with the first member
    // of the next piece.
    if (item.empty()) continue;
    // The "!" is last in an item and must come off first, or the test for "|null" would fail.
    // "saved_fx_rack:object|null!" loses "!", then "|null", and is left as a required member of
    // type object that may be null.
    const bool always = item.back() == '!';
    if (always) item.remove_suffix(1);
    // Each item needs its colon. Without one, find gives npos, npos + 1 wraps around to 0, and the
    // whole item would serve as both name and type with no error raised.
    const std::size_t colon = item.find(':');
    const std::string name(item.substr(0, colon));
    std::string_view type = item.substr(colon + 1);
    const bool nullable = type.ends_with("|null");
    // Five is the length of "|null". A bare type "null" has no bar and is not touched here, so a
    // member typed that way is described as null and nothing else.
    if (nullable) type.remove_suffix(5);
    Json p = Json::object();
    // The type word is written to the schema as it stands, so the lists have to use JSON Schema's
    // own names: string, number, boolean, object, array, null. Two words are treated apart:
    // "integer" gains the safe limits, and "any" leaves the schema empty.
    if (type == "integer") {
      p = {{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}};
    } else if (type != "any") {
      p = {{"type", std::string(type)}};
    }
    // Replaces the single type by a pair, such as ["integer", "null"]. The limits of an integer
    // may stay, since minimum and maximum are ignored for null. The word "any" must not carry
    // "|null": it admits null already, and here it would be written out as a type that JSON Schema
    // does not know.
    if (nullable) p["type"] = Json::array({std::string(type), "null"});
    properties[name] = std::move(p);
    if (always) required.push_back(name);
  }
  // "required" is written even when no member is marked, as for hardware_test_note, whose list has
  // no "!" at all; an empty list is valid and means that no member is promised.
  return Json{
      {"title", title}, {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The answer a client reads most, by route: the export progress it polls,
// the plug-in status, an instrument loaded from a file and the summary of an
// export. Other JSON answers are described as objects.
std::string json_answer_schema(const RouteRow& row) {
  // Picks the schema name for a JSON answer; the first match wins, from the most specific test to
  // the broadest. An empty result means no schema of its own, and success_answer then describes a
  // plain object.
  const std::string_view path = row.path;
  if (path == "/api/export/progress") return "ExportProgress";
  if (path == "/api/plugins/status") return "PluginStatus";
  for (const auto& [export_path, schema] : EXPORT_ANSWERS)
    if (path == export_path) return schema;
  // `row.handler` is a plain C string, so it is wrapped in a string_view to compare the text;
  // comparing two pointers would depend on where the literals are stored.
  for (const auto& [handler, schema] : SETTINGS_ANSWERS)
    if (std::string_view(row.handler) == handler) return schema;
  for (const auto& [handler, members] : ROUTE_ANSWERS)
    if (std::string_view(row.handler) == handler) return answer_schema_name(handler);
  // Comes after the tables, so an export whose path or handler is listed there keeps its own
  // schema and the rest of the wrapped routes share this one.
  if (row.export_label != nullptr) return "ExportResult";
  // The last and broadest rule, which goes by the end of the path. The slash is part of each
  // ending, so a path ending in "/reload" does not match. A new POST route with one of these
  // endings is described as a loaded instrument unless one of the tables above names its handler.
  if (row.method == std::string_view("POST") && path != "/api/project/load-package" &&
      (path.ends_with("/load") || path.ends_with("/load-upload") || path.ends_with("/load-kmp")))
    return "LoadedInstrument";
  return "";
}

// Describes the 200 of a route that serves, with the content and headers its kind of answer calls
// for. api_description calls it just for rows that are neither unavailable nor refusing.
Json success_answer(const RouteRow& row) {
  Json ok{{"description", "Successful Response"}};
  // OpenAPI 3.1 describes raw bytes by a string with a content media type. One constant serves the
  // file answer and each audio type.
  const Json binary{{"schema", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}};
  switch (row.answer) {
    case Answer::Json: {
      // An unnamed answer still gets JSON content typed as an object, so a client can tell that a
      // body comes back even where its members are not listed.
      const std::string schema = json_answer_schema(row);
      ok["content"] = schema.empty() ? Json{{"application/json", {{"schema", {{"type", "object"}}}}}}
                                     : json_content(schema);
      break;
    }
    case Answer::EventStream:
      // The schema is a string because an event stream is text made of many events. The shape of a
      // single event cannot be referenced from it in a way tools would follow, so the text names
      // SamplingEvent for the reader.
      ok["content"] = {{"text/event-stream",
                        {{"schema",
                          {{"type", "string"},
                           {"description", "Server-Sent Events, one JSON object each (a SamplingEvent on the sampling "
                                           "routes)"}}}}}};
      break;
    case Answer::File:
      ok["content"] = {{"audio/soundfont", binary}};
      // The length of Content-Disposition works out to 255 + 765 + 64 = 1084: the name once plain,
      // once with each byte as three characters such as %C3, and room for the words around them.
      ok["headers"] = {
          {"X-Export-Warnings",
           {{"description",
             "What the file could not hold, as a JSON list of {kind, count, message}: each kind once, a long "
             "message cut; GET /api/export/progress lists every warning whole"},
            {"schema", {{"type", "string"}, {"maxLength", EXPORT_WARNINGS_HEADER_BYTES}}}}},
          {"Content-Disposition",
           {{"description", "The file's name, cut to the 255 bytes a file name takes"},
            {"schema", {{"type", "string"}, {"maxLength", CONTENT_DISPOSITION_BYTES}}}}}};
      break;
    case Answer::Audio: {
      // One route may answer in any of the six types below. Here the flag also decides whether the
      // headers about a converted copy are listed, so the two go together.
      const bool any_format = std::string_view(row.path) == "/api/audio";
      Json content = Json::object();
      for (const char* type : {"audio/wav", "audio/flac", "audio/ogg", "audio/aiff", "audio/mp4", "audio/mpeg"}) {
        content[type] = binary;
        // Leaves after the first entry, which makes the order of the list matter: "audio/wav" must
        // stay first, as it is what the other audio routes are described with.
        if (!any_format) break;
      }
      ok["content"] = std::move(content);
      ok["headers"] = audio_headers(any_format);
      break;
    }
    // Adds neither content nor headers. The WebSocket row is skipped by its request kind before
    // this function is reached; the case keeps the switch complete.
    case Answer::WebSocket: break;
  }
  return ok;
}

// A file a GET answers is served by byte ranges too: a Range header the
// file holds gets 206 with those bytes (several ranges as
// multipart/byteranges), one it does not 416 in plain text.
void add_range_answers(Json& responses) {
  // Copies the finished 200, so a partial answer lists the same content types and headers as the
  // whole one. The 200 therefore has to be in `responses` already, which is why api_description
  // calls this right after setting it.
  Json partial = responses["200"];
  partial["description"] = "The byte range a Range header asked for (Content-Range says which)";
  // Added beside the copied types and not in place of them: a single range keeps the file's own
  // type, and several ranges come wrapped as parts.
  partial["content"]["multipart/byteranges"] = {{"schema", {{"type", "string"}}}};
  // The limit works out to 6 + 60 + 2 = 68: "bytes " is six characters, the largest unsigned
  // 64-bit number has 20 digits, and the hyphen and the slash make two more.
  partial["headers"]["Content-Range"] = {{"schema", {{"type", "string"}, {"maxLength", CONTENT_RANGE_BYTES}}}};
  responses["206"] = std::move(partial);
  // The body is plain text, unlike the other refusals, which are JSON with `detail`. The exact 416
  // takes precedence over the 4XX range that add_error_answers adds afterwards.
  responses["416"] = {{"description", "A Range the file does not hold; Content-Range names the file's size"},
                      {"headers",
                       {{"Content-Range", {{"schema", {{"type", "string"}, {"maxLength", CONTENT_RANGE_BYTES}}}}}}},
                      {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

// The streamed bodies: an instrument file with its X-... headers, or raw
// sample bytes.
void add_raw_body(Json& op, const RouteRow& row) {
  // Shared by both kinds that leave their body unbound. The description states raw bytes and no
  // more, since no model is applied to them.
  op["requestBody"] = {{"required", true},
                       {"content",
                        {{"application/octet-stream",
                          {{"schema", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}}}}}};
  // A route with query parameters and a raw body stops here: api_description has already written
  // its parameters, and the headers below belong to uploads.
  if (row.kind != RequestKind::Upload) return;
  const std::string_view path = row.path;
  std::vector<std::pair<const char*, const char*>> headers = {{"X-Filename", "the file's name, percent-encoded"}};
  // The headers are chosen by pieces of the path, so a new upload route gets them through its path
  // alone. An upload with neither piece lists one header; the first piece brings the list to
  // three, and the second to four because of the extra header below.
  if (path.find("/nsmp3/") != std::string_view::npos || path.find("/roland/") != std::string_view::npos) {
    headers.emplace_back("X-Session-Id", "the session whose workspace takes the samples");
    headers.emplace_back("X-Output-Dir", "the folder the samples go to, percent-encoded");
  }
  if (path.find("/roland/") != std::string_view::npos) headers.emplace_back("X-Tone-Index", "the tone to read");
  // Starts from the parameters the operation already has, or from an empty list, so that headers
  // are added to them and do not replace them. The headers are all described as not required.
  Json params = op.value("parameters", Json::array());
  for (const auto& [name, text] : headers)
    params.push_back({{"name", name},
                      {"in", "header"},
                      {"required", false},
                      {"description", text},
                      {"schema", {{"type", "string"}}}});
  op["parameters"] = std::move(params);
}

// Shared frame of the schemas written by hand. `title` should equal the key the schema is stored
// under, as it does in each call here. A member named in `required` but missing from `properties`
// would be demanded without a type, so the two lists have to be kept in step.
Json object_schema(const char* title, Json properties, Json required) {
  return Json{
      {"title", title}, {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The two shapes a refusal can have. Both put their content under `detail`: in HTTPValidationError
// it is a list of issues, while in HTTPError its schema is empty and accepts any value. A client
// that gets a 422 has to look at the type of `detail` to tell them apart.
Json error_schemas() {
  Json schemas = Json::object();
  schemas["HTTPError"] = object_schema("HTTPError", Json{{"detail", Json::object()}}, Json::array({"detail"}));
  // One step of the way to the faulty value: a text such as "query" or "path", or an integer. It
  // is built apart and moved into the "loc" list below.
  Json loc_item{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"},
                                                                      {"minimum", -JSON_SAFE_INTEGER},
                                                                      {"maximum", JSON_SAFE_INTEGER}}})}};
  Json issue_properties = Json::object();
  issue_properties["loc"] = Json{{"type", "array"}, {"items", std::move(loc_item)}};
  issue_properties["msg"] = Json{{"type", "string"}};
  issue_properties["type"] = Json{{"type", "string"}};
  // Referenced by HTTPValidationError just below and by no route directly, so it must stay among
  // the components even though no path names it.
  schemas["ValidationError"] =
      object_schema("ValidationError", std::move(issue_properties), Json::array({"loc", "msg", "type"}));
  Json detail{{"type", "array"}, {"items", Json{{"$ref", "#/components/schemas/ValidationError"}}}};
  schemas["HTTPValidationError"] =
      object_schema("HTTPValidationError", Json{{"detail", std::move(detail)}}, Json::array({"detail"}));
  return schemas;
}

// The answers of the routes a client reads most. Only what every answer of
// the kind holds is required; the other properties are typed where they
// appear.
Json answer_schemas() {
  // The small schemas here are copied into each member that uses them. The names used as keys have
  // to match the texts in json_answer_schema and the tables it searches.
  const Json text{{"type", "string"}};
  const Json flag{{"type", "boolean"}};
  // Every integer of the document is bounded by what a JSON number holds
  // exactly.
  const Json integer{{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}};
  const Json list{{"type", "array"}};
  // Promises that the elements are objects, where `list` promises an array and nothing about its
  // elements.
  const Json objects{{"type", "array"}, {"items", {{"type", "object"}}}};
  Json schemas = Json::object();
  // The last four members, from `warnings` to `error`, are typed but not required, so a client
  // polling this must cope with their absence. The other eight are promised in each answer.
  schemas["ExportProgress"] = object_schema(
      "ExportProgress",
      Json{{"active", flag},
           {"format", text},
           {"current", integer},
           {"total", integer},
           {"percent", integer},
           {"label", text},
           {"elapsed_seconds", {{"type", "number"}}},
           {"cancel_requested", flag},
           {"warnings", {{"type", "array"}, {"items", text}}},
           {"refused", flag},
           {"status", integer},
           {"error", text}},
      Json::array({"active", "format", "current", "total", "percent", "label", "elapsed_seconds", "cancel_requested"}));
  // `path` and `error` may be null and may also be missing, two different cases for a client; the
  // state, the meter and the engine are promised.
  schemas["PluginStatus"] = object_schema("PluginStatus",
                                          Json{{"state", text},
                                               {"path", {{"type", {"string", "null"}}}},
                                               {"error", {{"type", {"string", "null"}}}},
                                               {"meter", {{"type", "object"}}},
                                               {"engine", {{"type", "object"}}},
                                               {"python_host_available", flag}},
                                          Json::array({"state", "meter", "engine"}));
  schemas["LoadedInstrument"] = object_schema("LoadedInstrument",
                                              Json{{"success", flag},
                                                   {"format", text},
                                                   {"project_name", {{"type", {"string", "null"}}}},
                                                   {"regions", objects},
                                                   {"layers", list},
                                                   {"instruments", list}},
                                              // A library read whole (every X7L performance, every
                                              // voice of a pack) answers its instruments, no regions.
                                              Json::array({"project_name"}));
  // The export summaries: the file or folder each names is required, as
  // the route answers it; a drum kit checked without being written
  // (`status` "ok" or "invalid") names none. A sampler export that
  // copied no samples (EXS24 without `copy_samples`, a Kontakt instrument
  // whose samples stay where they are) answers its samples folder as null.
  const Json text_or_null{{"type", {"string", "null"}}};
  // The shared shape for exports with a label and no table entry of their own. `path` alone is
  // promised, so a route that cannot answer it needs an entry in EXPORT_ANSWERS or ROUTE_ANSWERS
  // instead of falling through to this schema.
  schemas["ExportResult"] = object_schema("ExportResult",
                                          Json{{"path", text},
                                               {"success", flag},
                                               {"samples_dir", text_or_null},
                                               {"regions_exported", integer},
                                               {"regions_skipped", integer},
                                               {"size_bytes", integer},
                                               {"hardware_verified", flag},
                                               {"report", {{"type", "object"}}},
                                               {"warnings", list}},
                                          Json::array({"path"}));
  // The two file paths are both left optional, so a client checks which of them is there; status
  // and message are the members it can count on.
  schemas["ProjectExportResult"] = object_schema(
      "ProjectExportResult",
      Json{{"status", text}, {"message", text}, {"sfz_path", text}, {"sf2_path", text}, {"warnings", list}},
      Json::array({"status", "message"}));
  schemas["WaveExportResult"] = object_schema("WaveExportResult",
                                              Json{{"status", text},
                                                   {"cancelled", flag},
                                                   {"output_dir", text},
                                                   {"wav_dir", text},
                                                   {"manifest_path", text},
                                                   {"file_count", integer},
                                                   {"warnings", list}},
                                              Json::array({"status", "output_dir", "wav_dir", "file_count"}));
  // The skipped and dropped counts and the dither list are optional, so their absence must not be
  // read as a promise that the count was zero.
  schemas["TxprogExportResult"] =
      object_schema("TxprogExportResult",
                    Json{{"status", text},
                         {"output_dir", text},
                         {"txprog_path", text},
                         {"samples_dir", text},
                         {"region_count", integer},
                         {"skipped_release_count", integer},
                         {"round_robin_dropped_count", integer},
                         {"dither", list},
                         {"warnings", list}},
                    Json::array({"status", "output_dir", "txprog_path", "samples_dir", "region_count"}));
  schemas["NsmpprojExportResult"] = object_schema("NsmpprojExportResult",
                                                  Json{{"project_path", text},
                                                       {"output_directory", text},
                                                       {"format", text},
                                                       {"zones_written", integer},
                                                       {"samples_written", integer},
                                                       {"warnings", list}},
                                                  Json::array({"project_path"}));
  schemas["SfzDrumKitExportResult"] = object_schema("SfzDrumKitExportResult",
                                                    Json{{"status", text},
                                                         {"bundle_dir", text},
                                                         {"sfz_path", text},
                                                         // null when no manifest was asked for
                                                         {"manifest_path", text_or_null},
                                                         {"region_count", integer},
                                                         {"sample_count", integer},
                                                         {"errors", list},
                                                         {"warnings", list}},
                                                    Json::array({"status"}));
  // Requires `status` alone, for the same reason as the SFZ kit above: a kit that was checked and
  // not written has no paths to name.
  schemas["TxperfDrumKitExportResult"] = object_schema("TxperfDrumKitExportResult",
                                                       Json{{"status", text},
                                                            {"bundle_dir", text},
                                                            {"txperf_path", text},
                                                            {"txprog_path", text},
                                                            {"manifest_path", {{"type", {"string", "null"}}}},
                                                            {"matrix_paths", list},
                                                            {"key_count", integer},
                                                            {"errors", list},
                                                            {"warnings", list}},
                                                       Json::array({"status"}));
  const Json texts{{"type", "array"}, {"items", text}};
  schemas["DevFeatures"] = object_schema("DevFeatures",
                                         Json{{"exzImport", flag}, {"nsmp3Import", flag}, {"corvane", flag}},
                                         Json::array({"exzImport", "nsmp3Import", "corvane"}));
  // This schema describes the rack answered on its own. Routes that return a rack inside a larger
  // answer type that member as a plain object and do not refer here.
  schemas["FxRack"] = object_schema("FxRack",
                                    Json{{"enabled", flag},
                                         {"bypass_all", flag},
                                         {"tail_ms", {{"type", "number"}}},
                                         {"export_with_fx", flag},
                                         {"output_gain_db", {{"type", "number"}}},
                                         {"input_gain_db", {{"type", "number"}}},
                                         {"slots", objects}},
                                    Json::array({"enabled", "bypass_all", "slots"}));
  schemas["PluginCatalogue"] = object_schema("PluginCatalogue", Json{{"plugins", objects}}, Json::array({"plugins"}));
  // Serves both the reading and the saving handler, which is why `status` is typed but only
  // `paths` is required.
  schemas["PluginSearchPaths"] =
      object_schema("PluginSearchPaths", Json{{"status", text}, {"paths", texts}}, Json::array({"paths"}));
  schemas["DefaultOutputFolders"] =
      object_schema("DefaultOutputFolders",
                    Json{{"output_dir", text},
                         {"projects_dir", text},
                         {"output_files_dir", text},
                         {"drum_presets_dir", text},
                         {"legacy_output_dir", text}},
                    Json::array({"output_dir", "projects_dir", "output_files_dir", "drum_presets_dir"}));
  // No reference leads here; the event stream answers mention it by name in their description.
  // `message` has an empty schema and may be any value, and a client has to read `type` first, the
  // one member that is promised.
  schemas["SamplingEvent"] = object_schema(
      "SamplingEvent",
      Json{{"type",
            {{"type", "string"}, {"description", "\"progress\", \"log\", \"complete\" or \"error\", among others"}}},
           {"current", integer},
           {"total", integer},
           {"message", Json::object()},
           {"error", text},
           {"regions", objects}},
      Json::array({"type"}));
  // Runs over the same table that json_answer_schema searches, so each reference made from it
  // finds its schema. Adding a row to the table is enough to describe a further handler.
  for (const auto& [handler, members] : ROUTE_ANSWERS) {
    const std::string name = answer_schema_name(handler);
    schemas[name] = listed_answer_schema(name, members);
  }
  return schemas;
}

}  // namespace

// Walks the route table once and returns the whole document. For each row the answers come first,
// then the operation, then its parameters and body; the components follow when the paths are
// complete. It reads the bindings and marks as they are at the time of the call, so a handler
// bound later shows up the next time it is called.
Json api_description() {
  Json paths = Json::object();
  for (const auto& row : route_table()) {
    // OpenAPI describes HTTP operations by method, and a WebSocket has no place among them.
    if (row.kind == RequestKind::WebSocket) continue;
    Json responses = Json::object();
    const std::map<int, std::string> refusals = route_refusals(row);
    // The order of the three cases is a ranking: an unavailable route shows its 501 even when
    // refusals are recorded for it, and a success is described when neither applies. The condition
    // tests whether a reason is present, not whether its text has any length.
    if (const std::optional<std::string> reason = route_not_available_reason(row)) {
      // A route that can only answer 501 says so instead of promising a 200.
      responses["501"] = {{"description", *reason}, {"content", json_content("HTTPError")}};
    } else if (!refusals.empty()) {
      // The statuses are numbers in the map but must be strings as keys of a JSON object: 422 is
      // stored under "422", the very key add_error_answers looks for before writing its general
      // text.
      for (const auto& [status, text] : refusals)
        responses[std::to_string(status)] = {{"description", text}, {"content", json_content("HTTPError")}};
    } else {
      responses["200"] = success_answer(row);
      // Ranges are described for GET alone, so a POST that answers a file or audio keeps just its
      // 200. The view makes this a comparison of text, as `method` is a C string.
      if (std::string_view(row.method) == "GET" && (row.answer == Answer::Audio || row.answer == Answer::File))
        add_range_answers(responses);
    }
    // Has to follow the branches above, so that a route's own 422 is found and kept, and come
    // before the operation is built, since `responses` is moved into it.
    add_error_answers(responses);
    Json op{{"operationId", row.handler}, {"responses", std::move(responses)}};
    if (row.kind == RequestKind::Body) {
      // A row of this kind must name a model: `model` may be nullptr in other rows, and building a
      // string from nullptr is undefined.
      op["requestBody"] = {{"required", true}, {"content", json_content(row.model)}};
    }
    if (row.kind == RequestKind::Query || row.kind == RequestKind::QueryAndRawBody || row.kind == RequestKind::Path) {
      Json params = Json::array();
      // QueryAndRawBody falls on the "query" side, and its raw body is added further down. The
      // same needs for `model` hold here as for a body.
      const char* where = row.kind == RequestKind::Path ? "path" : "query";
      for (const auto& f : route_parameter_catalog().get(row.model).fields()) {
        // Parameters are listed one by one with their schema inline, where a body refers to a
        // component. OpenAPI demands that a parameter in the path be required, so the fields of a
        // path set have to answer true here.
        Json p{{"name", f.name}, {"in", where}, {"required", f.required()}, {"schema", schema_of(f.type)}};
        // schema_of knows the type and not the default, so it is added here, at the outermost
        // level of the schema. For an optional parameter that is beside the "anyOf", which is
        // where the docs page looks for it.
        if (f.default_value) p["schema"]["default"] = *f.default_value;
        params.push_back(std::move(p));
      }
      op["parameters"] = std::move(params);
    }
    // Must come after the parameters are set: add_raw_body extends the list, while the assignment
    // above would overwrite whatever headers were there.
    if (row.kind == RequestKind::Upload || row.kind == RequestKind::QueryAndRawBody) add_raw_body(op, row);
    // OpenAPI keys operations by the method in lower case, so GET becomes "get". Rows with the
    // same path and different methods share one path entry; a second row with the same method and
    // path would replace the first.
    paths[row.path][qm::to_lower(row.method)] = std::move(op);
  }
  // Error shapes go in first, then the answers, then the request models. A later schema with the
  // same name replaces an earlier one without notice, so a request model must not be named like an
  // answer, for instance "FxRack".
  Json schemas = error_schemas();
  const Json answers = answer_schemas();
  for (auto it = answers.begin(); it != answers.end(); ++it) schemas[it.key()] = it.value();
  const auto& catalog = ModelCatalog::instance();
  // Adds the whole model catalog, whether or not a route uses a model directly, because models
  // refer to one another by name and those references must resolve too.
  for (const auto& name : catalog.names()) schemas[name] = model_schema(catalog.get(name));
  // The version number matters to the schemas above: a "null" type, a list of types, "const" and
  // numeric exclusive limits are valid in OpenAPI 3.1, which follows JSON Schema, and were not
  // part of 3.0.
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", API_TITLE}, {"version", "0.1.0"}}},
              // Every route answers 401 without the token the backend was
              // started with; this document and its pages alone need none.
              {"security", Json::array({{{"bearerAuth", Json::array()}}})},
              {"paths", std::move(paths)},
              {"components",
               {{"schemas", std::move(schemas)},
                {"securitySchemes", {{"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}}}}}}}};
}

// Adds the routes for the description and its pages straight to the application; they are not rows
// of the route table that api_description walks, so the document does not list them.
void register_api_docs(http::App& app) {
  // The document is built inside the handler and not at registration, so the order in which
  // handlers are bound and this function is called does not matter, and a reason that depends on a
  // running condition is looked at afresh.
  app.add_route(
      "GET", "/openapi.json", [](http::Request&) { return http::Response::json(api_description()); },
      http::RouteOptions{"openapi"});
  for (const char* page : {"/docs", "/redoc"}) {
    app.add_route(
        "GET", page, [](http::Request&) { return http::Response::bytes(DOCS_PAGE, "text/html; charset=utf-8"); },
        http::RouteOptions{"docs"});
  }
}

}  // namespace qm::app
