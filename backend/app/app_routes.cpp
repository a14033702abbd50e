/*
 * Holds the backend's table of HTTP and WebSocket routes and carries each request that comes
 * through it from raw parameters to an answer. Registration puts a small closure per table row
 * into the app; the closure runs run_route, which binds the payload, looks the handler up by name,
 * refuses unusable paths and then calls the handler. Handlers are bound by name in a shared map,
 * so they may arrive before or after registration, and a row with none answers 501. Rows with an
 * export label take a second path that keeps the export progress record in step with the outcome.
 * Separate maps, under a mutex of their own, hold what is reported about routes that are
 * unavailable or refusing.
 */
#include "app/app_routes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/storage/allowed_roots.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/http_export.hpp"
#include "app/storage/write_gate.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"

namespace qm::app {

// clang-format off
const std::vector<RouteRow>& route_table() {
  // Each row gives method, path, handler name, request kind, model name, answer kind and export
  // label, then flags that nothing below reads; a row that leaves out the last one takes its
  // default. The handler name is the key bind_route_handler accepts, so renaming it here breaks
  // the binding. A Query, QueryAndRawBody or Path row must name a model of
  // route_parameter_catalog, letter for letter. The label, not the path, decides whether a route
  // runs as an export: /api/project/export-wave has a null label, so it runs without an ExportPass
  // and with pending roots.
  static const std::vector<RouteRow> rows{
    {"GET", "/api/export/progress", "export_progress_status", RequestKind::None, nullptr, Answer::Json, nullptr, true},
    {"POST", "/api/export/cancel", "export_cancel", RequestKind::None, nullptr, Answer::Json, nullptr, true},
    {"GET", "/api/dev-features", "dev_features", RequestKind::None, nullptr, Answer::Json, nullptr, true},
    {"POST", "/api/shutdown", "shutdown_backend", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/browse-folder", "browse_folder", RequestKind::Body, "BrowseFolderPayload", Answer::Json, nullptr, false},
    {"POST", "/api/browse-file", "browse_file", RequestKind::Body, "BrowseFilePayload", Answer::Json, nullptr, false},
    {"POST", "/api/browse-audio-files", "browse_audio_files", RequestKind::Body, "BrowseAudioFilesPayload", Answer::Json, nullptr, false},
    {"POST", "/api/browse-save-file", "browse_save_file", RequestKind::Body, "BrowseSaveFilePayload", Answer::Json, nullptr, false},
    {"GET", "/api/fx/rack", "fx_get_rack", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/fx/load", "fx_load_slot", RequestKind::Body, "FXLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/remove", "fx_remove_slot", RequestKind::Body, "FXSlotPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/bypass", "fx_bypass_slot", RequestKind::Body, "FXBypassPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/open-editor", "fx_open_editor", RequestKind::Body, "FXSlotPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/enable", "fx_enable_slot", RequestKind::Body, "FXEnablePayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/set-global", "fx_set_global", RequestKind::Body, "FXGlobalPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/routing", "fx_set_routing", RequestKind::Body, "FXRoutingPayload", Answer::Json, nullptr, false},
    {"GET", "/api/fx/parameters", "fx_get_parameters", RequestKind::Query, "fx_get_parameters query", Answer::Json, nullptr, false},
    {"POST", "/api/fx/parameter", "fx_set_parameter", RequestKind::Body, "FXParameterPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/verify-parameters", "fx_verify_parameters", RequestKind::Body, "FXVerifyParametersPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/migrate-routing", "fx_migrate_routing", RequestKind::Body, "FXRoutingMigrationPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/prune-routing", "fx_prune_routing", RequestKind::Body, "FXPruneRoutingPayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/restore", "fx_restore", RequestKind::Body, "FXRestorePayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/native-bake", "fx_native_bake", RequestKind::Body, "FXNativeBakePayload", Answer::Json, nullptr, false},
    {"POST", "/api/fx/export-processed", "fx_export_processed", RequestKind::Body, "FXExportPayload", Answer::Json, nullptr, false},
    {"POST", "/api/audio/detect-root-key", "detect_root_key_endpoint", RequestKind::Body, "DetectRootKeyPayload", Answer::Json, nullptr, false},
    {"POST", "/api/audio/measure-fine-tune", "measure_fine_tune_endpoint", RequestKind::Body, "MeasureFineTunePayload", Answer::Json, nullptr, false},
    {"GET", "/api/plugins", "list_plugins", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/plugins/scan", "force_rescan", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"GET", "/api/settings/plugin-paths", "get_plugin_paths", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"GET", "/api/settings/default-output-dir", "get_default_output_dir", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/settings/plugin-paths", "save_plugin_paths", RequestKind::Body, "SavePluginPathsPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/blacklist", "add_to_blacklist", RequestKind::Body, "BlacklistPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/category", "set_plugin_category", RequestKind::Body, "CategoryOverridePayload", Answer::Json, nullptr, false},
    {"DELETE", "/api/plugins/blacklist", "remove_from_blacklist", RequestKind::Query, "remove_from_blacklist query", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/select", "select_plugin_api", RequestKind::Body, "SelectPluginPayload", Answer::Json, nullptr, false},
    {"GET", "/api/plugins/arch", "get_plugin_arch", RequestKind::Query, "get_plugin_arch query", Answer::Json, nullptr, false},
    {"GET", "/api/plugins/status", "get_plugin_status", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/plugins/restart", "restart_plugin_host_api", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/plugins/note-on", "note_on_api", RequestKind::Body, "NoteOnPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/note-off", "note_off_api", RequestKind::Body, "NoteOffPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/keyswitch-hold", "keyswitch_hold_api", RequestKind::Body, "KeyswitchHoldPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/retrigger", "retrigger_api", RequestKind::Body, "RetriggerPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/control-change", "control_change_api", RequestKind::Body, "ControlChangePayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/panic", "panic_api", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/plugins/reset-underruns", "reset_underruns_api", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/plugins/gain", "set_plugin_gain", RequestKind::Body, "GainPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/tempo", "set_plugin_tempo", RequestKind::Body, "TempoPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/monitor", "set_monitor_enabled_api", RequestKind::Body, "MonitorPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/host-stream", "set_host_stream_suspended", RequestKind::Body, "HostStreamPayload", Answer::Json, nullptr, false},
    {"POST", "/api/plugins/open-editor", "open_editor", RequestKind::Body, "OpenEditorPayload", Answer::Json, nullptr, false},
    {"POST", "/api/kontakt/copy-selected-group", "copy_selected_kontakt_group", RequestKind::Body, "KontaktGroupCopyPayload", Answer::Json, nullptr, false},
    {"POST", "/api/kontakt/import-loop-ui", "import_kontakt_loop_ui", RequestKind::Body, "KontaktLoopUiImportPayload", Answer::Json, nullptr, false},
    {"POST", "/api/kontakt/capture-mouse-position", "capture_mouse_position", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/kontakt/save-calibration", "save_kontakt_calibration", RequestKind::Body, "KontaktCalibrationPayload", Answer::Json, nullptr, false},
    {"POST", "/api/sample", "run_sampling", RequestKind::Body, "RealtimeSamplePayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/sample/legato", "run_legato_sampling", RequestKind::Body, "LegatoPayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/sample/realtime", "run_realtime_sampling", RequestKind::Body, "RealtimeSamplePayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/sample/native-session/open", "open_native_sampling_session", RequestKind::Body, "NativeSamplingOpenPayload", Answer::Json, nullptr, false},
    {"POST", "/api/sample/native-session/close", "close_native_sampling_session", RequestKind::Body, "NativeSamplingClosePayload", Answer::Json, nullptr, false},
    {"POST", "/api/sample/native-session/mix-item", "mix_native_sampling_item", RequestKind::Body, "NativeSamplingMixItemPayload", Answer::Json, nullptr, false},
    {"POST", "/api/sample/native-session/finalize", "finalize_native_sampling_session", RequestKind::Body, "NativeSamplingClosePayload", Answer::Json, nullptr, false},
    {"GET", "/api/sample/native-session/render/{session_id}/{index}", "native_sampling_session_render", RequestKind::Path, "native_sampling_session_render path", Answer::Audio, nullptr, false},
    {"POST", "/api/sample/native-session/run", "run_native_sampling", RequestKind::Body, "NativeSamplingRunPayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/sample/offline-live", "run_offline_live_sampling", RequestKind::Body, "RealtimeSamplePayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/sf2/load", "load_sf2_endpoint", RequestKind::Body, "SF2LoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/sf2/load-upload", "load_sf2_upload_endpoint", RequestKind::Upload, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/gig/load", "load_gig_endpoint", RequestKind::Body, "GigLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/gig/load-upload", "load_gig_upload_endpoint", RequestKind::Upload, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/nki/load", "load_nki_endpoint", RequestKind::Body, "NKILoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/x7l/performances", "list_x7l_performances_endpoint", RequestKind::Body, "X7LLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/x7l/load", "load_x7l_endpoint", RequestKind::Body, "X7LLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/roland/tones", "roland_tones_endpoint", RequestKind::Body, "RolandTonesPayload", Answer::Json, nullptr, false},
    {"POST", "/api/roland/load", "load_roland_endpoint", RequestKind::Body, "RolandLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/roland/load-upload", "load_roland_upload_endpoint", RequestKind::Upload, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/nsmp3/load", "load_nsmp3_endpoint", RequestKind::Body, "Nsmp3LoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/medeli/load", "load_medeli_endpoint", RequestKind::Body, "MedeliLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/korg-kmp/load", "load_korg_ksc_endpoint", RequestKind::Body, "KorgKscLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/korg-kmp/load-kmp", "load_korg_kmp_endpoint", RequestKind::Body, "KorgKmpLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/nsmpproj/load", "load_nsmpproj_endpoint", RequestKind::Body, "NsmpprojLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/nsmp3/load-upload", "load_nsmp3_upload_endpoint", RequestKind::Upload, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/ppf/load", "load_ppf_endpoint", RequestKind::Body, "PpfLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/session/discard-unsaved", "discard_unsaved_session_endpoint", RequestKind::Body, "SessionWipePayload", Answer::Json, nullptr, false},
    {"POST", "/api/corvane/load", "load_corvane_endpoint", RequestKind::Body, "CorvaneLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/txprog/load", "load_txprog_endpoint", RequestKind::Body, "TxProgLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/txperf/load", "load_txperf_endpoint", RequestKind::Body, "TxPerfLoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/exs24/load", "load_exs24_endpoint", RequestKind::Body, "EXS24LoadPayload", Answer::Json, nullptr, false},
    {"POST", "/api/exs24/load-upload", "load_exs24_upload_endpoint", RequestKind::Upload, nullptr, Answer::Json, nullptr, false},
    {"GET", "/api/project/load", "load_project_any", RequestKind::Query, "load_project_any query", Answer::Json, nullptr, false},
    {"POST", "/api/project/save-package", "save_project_package", RequestKind::Body, "SaveProjectPackagePayload", Answer::Json, nullptr, false},
    {"POST", "/api/project/load-package", "load_project_package", RequestKind::Body, "LoadProjectPackagePayload", Answer::Json, nullptr, false},
    {"POST", "/api/autosave/claim", "autosave_claim", RequestKind::Body, "AutosaveClaimPayload", Answer::Json, nullptr, false},
    {"POST", "/api/autosave/renew", "autosave_renew", RequestKind::Body, "AutosaveLeasePayload", Answer::Json, nullptr, false},
    {"POST", "/api/autosave/release", "autosave_release", RequestKind::Body, "AutosaveLeasePayload", Answer::Json, nullptr, false},
    {"POST", "/api/autosave/write", "autosave_write", RequestKind::Body, "AutosaveWritePayload", Answer::Json, nullptr, false},
    {"GET", "/api/autosave/latest", "autosave_latest", RequestKind::Query, "autosave_latest query", Answer::Json, nullptr, false},
    {"POST", "/api/autosave/discard", "autosave_discard", RequestKind::Body, "AutosaveDiscardPayload", Answer::Json, nullptr, false},
    {"POST", "/api/project/export-sf2", "export_project_sf2", RequestKind::Body, "ExportSF2Payload", Answer::File, "SF2", false},
    {"POST", "/api/project/export-txprog", "export_project_txprog", RequestKind::Body, "ExportTxProgPayload", Answer::Json, "TXPROG", false},
    {"POST", "/api/project/export-exs24", "export_project_exs24", RequestKind::Body, "ExportEXS24Payload", Answer::Json, "EXS24", false},
    {"POST", "/api/project/export-gig", "export_project_gig", RequestKind::Body, "ExportGIGPayload", Answer::Json, "GIG", false},
    {"POST", "/api/project/export-kontakt-v3", "export_project_kontakt_v3", RequestKind::Body, "ExportKontaktV3Payload", Answer::Json, "KONTAKT V3", false},
    {"POST", "/api/project/export-nsmpproj", "export_project_nsmpproj", RequestKind::Body, "ExportNsmpprojPayload", Answer::Json, "NSMPPROJ", false},
    {"POST", "/api/project/export-kmp", "export_project_kmp", RequestKind::Body, "ExportKmpPayload", Answer::Json, "KMP", false},
    {"POST", "/api/project/export-x7l", "export_project_x7l", RequestKind::Body, "ExportX7LPayload", Answer::Json, "X7L", false},
    {"POST", "/api/project/export-medeli-voi", "export_project_medeli_voi", RequestKind::Body, "ExportMedeliVoiPayload", Answer::Json, "MEDELI VOI", false},
    {"POST", "/api/project/export-medeli-kit", "export_project_medeli_kit", RequestKind::Body, "ExportMedeliKitPayload", Answer::Json, "MEDELI KIT", false},
    {"POST", "/api/project/export-ppf", "export_project_ppf", RequestKind::Body, "ExportPpfPayload", Answer::Json, "PPF", false},
    {"POST", "/api/export/ppf-drum-template", "install_ppf_drum_template", RequestKind::Body, "InstallDrumTemplatePayload", Answer::Json, nullptr, false},
    {"POST", "/api/project/export-ppf-drumkit", "export_project_ppf_drumkit", RequestKind::Body, "ExportPpfDrumKitPayload", Answer::Json, "PPF DRUM KIT", false},
    {"POST", "/api/project/export-txperf-drumkit", "export_project_txperf_drumkit", RequestKind::Body, "ExportTxperfDrumKitPayload", Answer::Json, "TXPERF DRUM KIT", false},
    {"POST", "/api/project/export-corvane", "export_project_corvane", RequestKind::Body, "ExportCorvanePayload", Answer::Json, "CORVANE", false},
    {"POST", "/api/project/export-sfz-drumkit", "export_project_sfz_drumkit", RequestKind::Body, "ExportSfzDrumKitPayload", Answer::Json, "SFZ DRUM KIT", false},
    {"POST", "/api/project/export-wave", "export_wave", RequestKind::Body, "ExportWavePayload", Answer::Json, nullptr, false},
    {"POST", "/api/project/export", "export_project", RequestKind::Body, "ExportPayload", Answer::Json, "SFZ", false},
    {"POST", "/api/project/open-folder", "open_project_folder", RequestKind::Body, "OpenFolderPayload", Answer::Json, nullptr, false},
    {"POST", "/api/samples/import-raw", "import_sample_raw", RequestKind::QueryAndRawBody, "import_sample_raw query", Answer::Json, nullptr, false},
    {"POST", "/api/samples/import-linked", "import_samples_linked", RequestKind::Body, "LinkSamplesPayload", Answer::Json, nullptr, false},
    {"GET", "/api/sample/waveform", "get_sample_waveform", RequestKind::Query, "get_sample_waveform query", Answer::Json, nullptr, false},
    {"GET", "/api/sample/metadata", "get_sample_metadata", RequestKind::Query, "get_sample_metadata query", Answer::Json, nullptr, false},
    {"GET", "/api/sample/stereo-diagnostic", "diagnose_sample_stereo", RequestKind::Query, "diagnose_sample_stereo query", Answer::Json, nullptr, false},
    {"GET", "/api/audio", "serve_audio_file", RequestKind::Query, "serve_audio_file query", Answer::Audio, nullptr, false},
    {"POST", "/api/process/auto-loop-batch", "process_auto_loop_batch", RequestKind::Body, "AutoLoopBatchPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/auto-loop-batch-stream", "process_auto_loop_batch_stream", RequestKind::Body, "AutoLoopBatchPayload", Answer::EventStream, nullptr, false},
    {"POST", "/api/process/auto-loop", "process_auto_loop", RequestKind::Body, "AutoLoopPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/apply-xfade", "process_apply_xfade", RequestKind::Body, "ApplyXfadePayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/revert-loop", "process_revert_loop", RequestKind::Body, "RevertLoopPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/normalize", "process_normalize", RequestKind::Body, "NormalizePayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/convert-format", "process_convert_format", RequestKind::Body, "ConvertFormatPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/merge-waves", "process_merge_waves", RequestKind::Body, "MergeWavesPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/merge-cleanup", "process_merge_cleanup", RequestKind::Body, "MergeCleanupPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/merge-scale", "process_merge_scale", RequestKind::Body, "MergeScalePayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/swap-stereo-sides", "process_swap_stereo_sides", RequestKind::Body, "SwapStereoSidesPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/analyze-loudness", "process_analyze_loudness", RequestKind::Body, "AnalyzeLoudnessPayload", Answer::Json, nullptr, false},
    {"POST", "/api/samples/duplicate-file", "duplicate_sample_file", RequestKind::Body, "DuplicateSampleFilePayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/trim", "process_trim", RequestKind::Body, "TrimPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/trim/batch", "process_trim_batch", RequestKind::Body, "BatchTrimPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/trim/batch/cancel", "cancel_trim_batch", RequestKind::Body, "BatchTrimCancelPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/split-wave", "process_split_wave", RequestKind::Body, "SplitWavePayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/instrument-capture/save", "save_instrument_capture", RequestKind::Body, "InstrumentCaptureSavePayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/pitch-detect", "process_pitch_detect", RequestKind::Body, "OpenEditorPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/leveling", "process_leveling", RequestKind::Body, "LevelingPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/synthesis", "process_synthesis", RequestKind::Body, "SynthesisPayload", Answer::Json, nullptr, false, true},
    {"POST", "/api/process/quick-loop", "process_quick_loop", RequestKind::Body, "QuickLoopPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/one-cycle-loop", "process_one_cycle_loop", RequestKind::Body, "OneCycleLoopPayload", Answer::Json, nullptr, false},
    {"POST", "/api/process/zero-crossing", "process_zero_crossing", RequestKind::Body, "ZeroCrossingPayload", Answer::Json, nullptr, false},
    {"POST", "/api/preflight", "run_preflight_check", RequestKind::Body, "PreflightPayload", Answer::Json, nullptr, false},
    {"POST", "/api/hardware/test-note", "hardware_test_note", RequestKind::Body, "HardwareTestNotePayload", Answer::Json, nullptr, false},
    {"POST", "/api/hardware/panic", "hardware_panic", RequestKind::Body, "HardwareCaptureOptions", Answer::Json, nullptr, false},
    {"POST", "/api/hardware/preflight", "hardware_preflight", RequestKind::Body, "HardwareSamplePayload", Answer::Json, nullptr, false},
    {"POST", "/api/sample/create/cancel", "cancel_create_samples", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/sample/hardware/cancel", "cancel_hardware_capture", RequestKind::None, nullptr, Answer::Json, nullptr, false},
    {"POST", "/api/sample/hardware", "run_hardware_sampling", RequestKind::Body, "HardwareSamplePayload", Answer::EventStream, nullptr, false},
    {"GET", "/api/midi/ports", "list_midi_ports", RequestKind::None, nullptr, Answer::Json, nullptr, true},
    {"GET", "/api/audio/devices", "list_audio_devices", RequestKind::None, nullptr, Answer::Json, nullptr, true},
    {"WS", "/ws/audio/input", "audio_input_stream", RequestKind::WebSocket, nullptr, Answer::WebSocket, nullptr, true},
  };
  // The rows live as long as the process and never move, which register_route_table counts on when
  // it keeps pointers to them inside its closures.
  return rows;
}

// A query or a path parameter travels in the request line, whose headers
// hold 64 KiB: its texts are paths, names, or words of at most 4096 bytes.
const ModelCatalog& route_parameter_catalog() {
  // A field is its name, its rule as text, and either REQUIRED or a default. Defaults are written
  // as JSON text, so a string carries its own quotes inside the raw literal, "Equal Power" for
  // crossfade_type, while a number stands bare, 800 for points. With the rule "integer in [1,
  // 100000]", a request that leaves points out gets 800 and one that sends 0 falls outside the
  // range. The model names must match those in route_table.
  static const ModelCatalog catalog({
      {"fx_get_parameters query", "", {{"slot_index", "integer unbounded: the rack refuses a slot outside its eight with its own reason", REQUIRED}}},
      {"remove_from_blacklist query", "", {{"path", "string up to 4096 free: a path as the client names it", REQUIRED}}},
      {"get_plugin_arch query", "", {{"path", "string up to 4096 free: a path as the client names it", REQUIRED}}},
      {"native_sampling_session_render path", "", {
           {"session_id", "string up to 255 free: an id as written", REQUIRED},
           {"index", "integer in [0, *]", REQUIRED}}},
      {"load_project_any query", "", {
           {"sfz_path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"sample_search_dir", "string up to 4096 free: a path as the client names it", R"("")"},
           {"session_id", "string up to 255 free: an id as written", R"("")"},
           {"output_dir", "string up to 4096 free: a path as the client names it", R"("")"}}},
      {"autosave_latest query", "", {{"session_id", "string up to 255 free: an id as written", R"("")"}}},
      {"import_sample_raw query", "", {
           {"filename", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"output_dir", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"project_name", "string up to 4096 free: a name as written", R"("ImportedSamples")"},
           {"layer_index", "integer in [0, *]", R"(0)"},
           {"fallback_note", "integer in [0, 127]", R"(60)"},
           {"detect_pitch_enabled", "boolean", R"(true)"}}},
      {"get_sample_waveform query", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"points", "integer in [1, 100000]", R"(800)"}}},
      {"get_sample_metadata query", "", {{"path", "string up to 4096 free: a path as the client names it", REQUIRED}}},
      {"diagnose_sample_stereo query", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"metadata_channels", "optional integer unbounded: only compared with the file's channels, to name a mismatch", R"(null)"}}},
      {"serve_audio_file query", "", {
           {"path", "string up to 4096 free: a path as the client names it", REQUIRED},
           {"start", "optional integer unbounded: a window edge the route fits to the file", R"(null)"},
           {"end", "optional integer unbounded: a window edge the route fits to the file", R"(null)"},
           {"loop_start", "optional integer unbounded: a window edge the route fits to the file", R"(null)"},
           {"loop_end", "optional integer unbounded: a window edge the route fits to the file", R"(null)"},
           {"loop_crossfade_samples", "optional integer unbounded: a window edge the route fits to the file", R"(null)"},
           {"loop_crossfade", "optional number in [0, 100]", R"(null)"},
           {"loop_crossfade_ms", "optional number in [0, 3600000]", R"(null)"},
           {"crossfade_type", "optional string in {Linear|Equal Power|Power|S Curve|S-Curve|Exponential}", R"("Equal Power")"},
           {"loop_mode", "optional string up to 4096 free: a region's loop mode as it holds it: 'loop_off', 'Off' and 'None' play without the loop, any other mode plays it", R"(null)"},
           {"apply_fx", "boolean", R"(false)"},
           {"fx_group_id", "optional string up to 4096 free: an id as written", R"(null)"},
           // As the crossfade that bakes a loop takes them.
           {"curve_amount", "optional number in [0.05, 8] or 0", R"(1.0)"},
           {"filter_frequency", "optional number in [20, 192000]", R"(20000.0)"},
           {"loop_processed", "optional boolean", R"(null)"}}},
  });
  return catalog;
}
// clang-format on

namespace {

// Guards g_handlers. Lookups share it, since every request makes one, while binding and unbinding
// take it alone. No handler is ever called with it held.
std::shared_mutex g_handlers_mutex;
// Handler name to handler. The transparent comparison lets a string_view be looked up without
// building a std::string first.
std::map<std::string, RouteHandler, std::less<>> g_handlers;

// Scans the whole table, which is cheap enough for binding, where it is used; the request path
// goes through find_handler instead.
bool handler_name_known(std::string_view name) {
  for (const auto& row : route_table()) {
    if (name == row.handler) return true;
  }
  return false;
}

// Gives back a copy rather than a pointer into the map. A request can then run its handler with no
// lock held, and an unbind or a rebind in the meantime cannot destroy the function being run.
std::optional<RouteHandler> find_handler(std::string_view name) {
  std::shared_lock lock(g_handlers_mutex);
  auto it = g_handlers.find(name);
  // An empty result is an ordinary outcome here: run_route turns it into a 501, and
  // register_route_table into an entry of its log line.
  if (it == g_handlers.end()) return std::nullopt;
  return it->second;
}

// Percent escapes can spell bytes that are no UTF-8: a path made of them
// would be written under its raw bytes yet answered with replacement
// characters, a name no later request can give back. Refused at the door.
void refuse_non_utf8(const Json& loc_head, const std::string& name, const std::string& value,
                     std::vector<http::ValidationIssue>& issues) {
  // The name is tested as well as the value, because a query string lets the client spell both.
  if (qm::is_valid_utf8(value) && qm::is_valid_utf8(name)) return;
  // The location goes back to the client in the answer, so the name is cleaned first: JSON text
  // cannot carry broken UTF-8. The value itself is not repeated. A bad value for path in a query
  // is reported at ["query", "path"].
  issues.push_back({Json::array({loc_head, qm::utf8_sanitize(name, "\xEF\xBF\xBD")}),
                    "Value is not valid UTF-8: names with such bytes cannot be answered back. Rename the file or "
                    "folder.",
                    "string_unicode"});
}

// Collects the parameters as one JSON object of strings, the form the catalogue's bind takes. Even
// an integer such as points=800 is still the text "800" at this stage; types, ranges, defaults and
// required fields are left to the catalogue.
Json raw_parameters(const RouteRow& row, const http::Request& request) {
  Json raw = Json::object();
  std::vector<http::ValidationIssue> issues;
  // Only the Path kind reads path_params. Both query kinds take the other branch, and for
  // QueryAndRawBody the raw body is left untouched in the request.
  if (row.kind == RequestKind::Path) {
    for (const auto& [name, value] : request.path_params) {
      refuse_non_utf8("path", name, value, issues);
      raw[name] = value;
    }
  } else {
    // A repeated query parameter counts with its last value.
    for (const auto& [name, value] : request.query_params()) {
      refuse_non_utf8("query", name, value, issues);
      // Assignment rather than insertion is what makes the last value win: points=10&points=20
      // leaves "20".
      raw[name] = value;
    }
  }
  // Thrown only after the loop, so a request with several bad parameters hears about all of them
  // in one answer. The half-trusted object built so far is dropped with it.
  if (!issues.empty()) throw http::RequestValidationError(std::move(issues));
  return raw;
}

// A field that names a file or folder and holds a NUL byte: no name on disk
// can hold one, and the kernel would read the name only up to it.
bool names_a_place(std::string_view key) {
  // Asked of every text in a payload: most keys end otherwise.
  if (key.empty() || (key.back() != 'h' && key.back() != 's' && key.back() != 'r')) return false;
  // The letter test above must cover the last letter of every suffix listed here: a new suffix
  // ending in another letter would never be reached. The key "points" passes that test by its
  // final s but matches no suffix, so it names no place; "sample_search_dir" passes both.
  return key.ends_with("path") || key.ends_with("paths") || key.ends_with("_dir") || key.ends_with("_folder") ||
         key.ends_with("Path") || key.ends_with("Dir");
}

// Walks the containers themselves: a whole bank's request holds most of a
// million members, and only a text or a container under a key can name a
// place.
void refuse_nul_in_named_paths(const Json& value, bool named = false) {
  // The named flag says whether the nearest key above this value names a place. A string is tested
  // only then; the refusal itself is thrown by refuse_nul_in_path, so a normal return means
  // nothing was found.
  if (value.is_string()) {
    if (named) refuse_nul_in_path(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    // An array passes its own flag on to its items: under "paths" every string in the list is
    // tested. In a list under an ordinary key, strings are skipped and only nested containers are
    // entered. Numbers, booleans and nulls are skipped in both cases.
    const auto check = [&items, named](std::size_t i) {
      const Json& item = items[i];
      if (item.is_string() ? named : item.is_structured()) refuse_nul_in_named_paths(item, named);
      return true;
    };
    // A long list of records is checked in runs side by side; the refusal
    // is still that of the first item refused.
    if (items.size() >= 1024) {
      // check reports by throwing, so the consumer has nothing to do and its result is ignored. It
      // may run on several threads at once and must therefore only read the items. At the
      // threshold of 1024 items, runs of 256 make four pieces of work; shorter lists stay on this
      // thread, in the loop below.
      qm::ordered_parallel_chunked(items.size(), 256, qm::helper_threads(), check, [](std::size_t, bool) {});
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) check(i);
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      // Each member starts afresh from its own key and does not inherit the flag: in {"wave_path":
      // {"note": "x"}} the text under note is not tested as a path, because note names no place.
      if (item.is_string() || item.is_structured()) refuse_nul_in_named_paths(item, names_a_place(key));
    }
  }
}

// A request names the files and folders it reads or writes by their full
// path: a relative one would be taken inside the backend's working folder,
// which the user never chose ("~" is left to the routes that expand it; a
// plug-in path has a policy of its own).
void refuse_relative_named_paths(const Json& payload) {
  // Routes without parameters or with an upload arrive here with a null payload, which has no
  // named fields to look at.
  if (!payload.is_object()) return;
  // Only the top-level members are looked at, unlike the NUL check, which walks the whole payload.
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // A named copy: a lambda cannot capture a structured binding in every
    // compiler we build with.
    const std::string key = it.key();
    const Json& value = it.value();
    // A package path has a refusal of its own that names what it is.
    const bool named = key == "paths" || ((key.ends_with("_path") || key.ends_with("_dir")) && key != "plugin_path" &&
                                          key != "package_path");
    // The test is narrower than names_a_place: output_dir, sfz_path and paths go on, while keys
    // such as plugin_path, package_path or a bare path are passed over here.
    if (!named) continue;
    // Takes a single value, so a lone path and each entry of a list share the same rule. Anything
    // that is not a string, such as the null of an optional field, is let through.
    const auto check = [&key](const Json& item) {
      if (!item.is_string()) return;
      const std::string& text = item.get_ref<const std::string&>();
      const std::string trimmed = strip(text);
      // Judged on the stripped text, so leading blanks do not make a full path look relative.
      // "/data/kit" and "~/kit" pass, as does a text of nothing but blanks; "kits/kick.wav" is
      // refused with a 400.
      if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '~') return;
      // The output folder has a refusal with words of its own, so it is tried first. Should that
      // call return, the general refusal below still stops the request.
      if (key == "output_dir") refuse_relative_output_folder(trimmed);
      // Quotes the text as it was sent, not the stripped form, so the client can find it again in
      // its own request.
      throw http::HttpError(400, "Refusing " + key + " " + quoted(text) +
                                     ": files and folders are named by their full path; a relative one would be "
                                     "taken inside the backend's working folder.");
    };
    // A list is looked at one level deep, which is what a "paths" field needs; an array inside the
    // array is not a string and is passed over.
    if (value.is_array()) {
      for (const Json& item : value) check(item);
    } else {
      check(value);
    }
  }
}

// Serves one request of one table row. The order matters: bind, find the handler, check the paths,
// then open the root scope, so nothing is registered and no export is started for a request that
// is refused earlier. Refusals leave as exceptions, to be turned into answers by the caller.
http::Response run_route(const RouteRow& row, http::Request& request) {
  // The body's share of the memory of the bodies in flight, held while its
  // route works (declared before the payload: it outlives it).
  std::unique_ptr<BodyAdmission::Ticket> held;
  // Binding comes before the handler lookup, so a malformed request to a route without a handler
  // gets its validation error, not the 501.
  Json payload = bind_route_request(row, request, held);
  // A failed allocation unwinding the route must not fail again freeing it.
  const qm::DisposeOnExit dispose_payload(payload);
  // Looked up anew for every request, never kept from registration: a handler bound after the
  // routes were added is used from the next request on, and one that was unbound stops being used
  // just as soon.
  auto handler = find_handler(row.handler);
  if (!handler) {
    // route_not_available_reason builds the same sentence for a route without a handler; change
    // both together.
    throw http::HttpError(501, "Not implemented yet: " + std::string(row.method) + " " + row.path);
  }
  // Both path checks run before the handler sees the payload, so a handler bound to any row may
  // count on them. They do nothing to a null payload.
  refuse_nul_in_named_paths(payload);
  refuse_relative_named_paths(payload);
  // The folders a request registers (an import's file's own, those its
  // contents name, a save's workspace) become roots only when it succeeds:
  // a refused request registers nothing. An export's output folder is
  // registered at once: the next start sweeps what a killed export left in
  // the roots.
  std::optional<PendingRootScope> pending;
  // Left empty for exports, which is why their folders are registered at once. For other routes
  // the scope must be open before the handler runs, since it is there to hold back what the
  // handler registers.
  if (row.export_label == nullptr) pending.emplace();
  // Passes the response through and commits the pending roots only for a status below 400. A
  // handler can fail in two ways, by throwing or by returning an error response; neither reaches
  // commit, so a returned 404 registers nothing, just as a thrown one does.
  const auto answered = [&pending](http::Response response) {
    if (pending && response.status < 400) pending->commit();
    return response;
  };
  if (row.export_label != nullptr) {
    // The regions are counted before the handler runs because an owning handler may move the
    // payload away. The pass is declared outside the try block, so it is still alive while the
    // catch clauses below write the reason into the progress record.
    ExportPass pass(row.export_label, export_region_count(payload));
    // The progress record ends as the request did: a refusal or a failure
    // is said there with its reason, not left looking like a finished job.
    const auto said = [](const http::HttpError& error) {
      // The detail of an error may be a plain string or structured JSON. A string is taken as it
      // is, since writing it as JSON would put quotes around it in the progress record; anything
      // else is written as JSON text.
      const Json& detail = error.detail();
      export_progress::refuse(error.status(), detail.is_string() ? detail.get<std::string>()
                                                                 : qm::to_json_text(detail, qm::JsonStyle::Http));
      // Returning the error lets each catch clause record and throw in one expression, so no path
      // can throw without the record having been written.
      return error;
    };
    // The clauses below are tried in order, the most specific first. What one of them throws
    // leaves the function and is not caught by its neighbours, so each failure is recorded once.
    try {
      http::Response response = answered((*handler)(payload, request));
      // A whole bank's request holds tens of thousands of region records:
      // freed here, they held its answer back by a tenth of a second.
      qm::release_in_background(std::move(payload));
      // The payload has been moved away by now, so the response must not refer into it. When the
      // handler throws instead, this point is not reached and dispose_payload frees the payload
      // during unwinding.
      return response;
    } catch (const http::HttpError& error) {
      // A route that wraps what stopped it still stopped because it was
      // asked to: the answer says so, not that the export broke.
      if (error.status() < 500 || !export_progress::cancelled()) throw said(error);
      // Only a 5xx is rewritten, and only once the export was cancelled. A 500 thrown after a
      // cancel becomes a 409 with the cancel's own words; a 404 keeps its status and reason even
      // if a cancel came in meanwhile.
      throw said(http::HttpError(409, ExportCancelled().what()));
    } catch (const ExportCancelled& cancel) {
      // A cancel that reaches here unwrapped gets the same 409 as a wrapped one, so the client
      // sees one answer for both.
      throw said(http::HttpError(409, cancel.what()));
    } catch (const std::exception& failure) {
      // The record gets a 500 with the failure's text, then the bare throw passes on the original
      // exception with its own type, for the caller to answer.
      export_progress::refuse(500, failure.what());
      throw;
    }
  }
  // Ordinary routes have no progress record to close: an exception simply leaves, and the pending
  // scope ends without a commit.
  return answered((*handler)(payload, request));
}

// Tells whether the app already has a route for this row, by comparing text. The key must have the
// form describe_routes uses, method, space, path, where a socket's method is spelled out: the WS
// row is looked for as "WEBSOCKET /ws/audio/input".
bool app_serves(const http::App& app, const RouteRow& row, const std::vector<std::string>& served) {
  std::string key = (std::string_view(row.method) == "WS" ? std::string("WEBSOCKET") : std::string(row.method)) + " " +
                    row.path;
  for (const auto& s : served) {
    if (s == key) return true;
  }
  (void)app;
  return false;
}

}  // namespace

// Binds a handler to the row of that name, replacing one bound earlier. It can be called before or
// after register_route_table and while requests are served; a request that already holds its copy
// finishes with the old handler.
void bind_route_handler(std::string_view handler_name, RouteHandler handler) {
  // A name that no row carries would be stored and never called, so a misspelled binding fails
  // loudly here instead of showing up later as a 501.
  if (!handler_name_known(handler_name)) {
    throw qm::ValueError("no route is served by a handler named " + qm::quoted(std::string(handler_name)));
  }
  std::unique_lock lock(g_handlers_mutex);
  g_handlers.insert_or_assign(std::string(handler_name), std::move(handler));
}

// For handlers that want to take the payload apart without copying it. The payload is handed over
// as an rvalue, so run_route must not read its contents after the call; it only frees what is
// left.
void bind_owning_json_route_handler(std::string_view handler_name, OwningJsonRouteHandler handler) {
  bind_route_handler(handler_name, [handler = std::move(handler)](Json& payload, http::Request& request) {
    return http::Response::json(handler(std::move(payload), request));
  });
}

// For handlers that only compute a JSON answer. They return a body and no status, so they refuse
// by throwing, for example an HttpError, which run_route passes on.
void bind_json_route_handler(std::string_view handler_name, JsonRouteHandler handler) {
  bind_route_handler(handler_name, [handler = std::move(handler)](Json& payload, http::Request& request) {
    return http::Response::json(handler(payload, request));
  });
}

// Takes a handler away again; the route itself stays in the app and answers 501 from the next
// request on. A name that is not bound is ignored.
void unbind_route_handler(std::string_view handler_name) {
  std::unique_lock lock(g_handlers_mutex);
  auto it = g_handlers.find(handler_name);
  // Erased through the iterator because the lookup by string_view has already found the entry, so
  // no std::string has to be built.
  if (it != g_handlers.end()) g_handlers.erase(it);
}

// True for this instant only: another thread may bind or unbind right after, so run_route relies
// on its own copy from find_handler and not on this.
bool route_handler_bound(std::string_view handler_name) { return find_handler(handler_name).has_value(); }

namespace {
// Guards both g_unavailable and g_refusing further down. It is separate from the handlers' mutex,
// and no function here holds the two at once, so they cannot block each other.
std::mutex g_unavailable_mutex;
// Why a route cannot be used although its handler is bound, and for how long that holds.
struct Unavailable {
  // Given back word for word by route_not_available_reason.
  std::string reason;
  std::function<bool()> still;  // empty: for the backend's whole life
};
// Keyed by handler name, like g_handlers. These marks are for reporting: run_route does not read
// them, so a marked route still calls its handler.
std::map<std::string, Unavailable, std::less<>> g_unavailable;
}  // namespace

// A second mark for the same name replaces the first, reason and condition together. The name is
// not compared with the table, so it has to be written just as in the row to be found again. The
// condition can be called from any thread that asks for the reason.
void mark_route_not_available(std::string_view handler_name, std::string reason, std::function<bool()> still) {
  std::lock_guard lock(g_unavailable_mutex);
  g_unavailable[std::string(handler_name)] = Unavailable{std::move(reason), std::move(still)};
}

namespace {
// Handler name to the refusals the route is known to give, each a text under its number. Shares
// g_unavailable_mutex.
std::map<std::string, std::map<int, std::string>, std::less<>> g_refusing;
}  // namespace

// Replaces the whole set for this name and does not merge: marking twice, each time with one
// answer, leaves only the second.
void mark_route_refusing(std::string_view handler_name, std::map<int, std::string> answers) {
  std::lock_guard lock(g_unavailable_mutex);
  g_refusing[std::string(handler_name)] = std::move(answers);
}

// Copies the answers out under the lock, so the caller can read them while another thread marks
// the route anew. A route that was never marked gives an empty map.
std::map<int, std::string> route_refusals(const RouteRow& row) {
  std::lock_guard lock(g_unavailable_mutex);
  const auto it = g_refusing.find(std::string_view(row.handler));
  return it == g_refusing.end() ? std::map<int, std::string>{} : it->second;
}

// Gives the reason a route cannot be used now, or nothing if it can. A missing handler comes first
// and hides any mark, since without one the route answers 501 whatever the mark says.
std::optional<std::string> route_not_available_reason(const RouteRow& row) {
  if (!route_handler_bound(row.handler)) return "Not implemented yet: " + std::string(row.method) + " " + row.path;
  Unavailable mark;
  {
    std::lock_guard lock(g_unavailable_mutex);
    const auto it = g_unavailable.find(std::string_view(row.handler));
    if (it == g_unavailable.end()) return std::nullopt;
    // Copied so that the lock can be dropped before the condition is called. A slow condition then
    // holds nobody up, and one that calls back into these functions does not deadlock.
    mark = it->second;
  }
  // Asked outside the lock: the condition may look at the disk.
  if (mark.still && !mark.still()) return std::nullopt;
  return mark.reason;
}

// For callers with no use for the ticket: the body's share of memory is given back as soon as this
// returns, while the payload lives on. run_route uses the other form, to hold the share while the
// handler works.
Json bind_route_request(const RouteRow& row, http::Request& request) {
  std::unique_ptr<BodyAdmission::Ticket> held;
  return bind_route_request(row, request, held);
}

// Turns a request into the payload its handler gets, by the row's kind. The ticket is passed on
// for Body rows only; the other kinds leave held as it was.
Json bind_route_request(const RouteRow& row, http::Request& request, std::unique_ptr<BodyAdmission::Ticket>& held) {
  switch (row.kind) {
    case RequestKind::Body: return bind_request_body(row.model, request, held);
    case RequestKind::Query:
    case RequestKind::QueryAndRawBody:
      // The last argument opens the location of every complaint, so an error names query or path
      // before the field, matching what raw_parameters reports.
      return route_parameter_catalog().bind(row.model, raw_parameters(row, request), Json::array({"query"}));
    case RequestKind::Path:
      return route_parameter_catalog().bind(row.model, raw_parameters(row, request), Json::array({"path"}));
    case RequestKind::None:
    case RequestKind::Upload:
    // These handlers get a null payload and have only the request itself to work from. The kinds
    // are listed one by one, with no default, so that a compiler can warn when a new kind is not
    // handled here.
    case RequestKind::WebSocket: return nullptr;
  }
  // Reached only when kind holds a value that is none of the enumerators above.
  return nullptr;
}

// Adds every table row the app does not serve yet. Routes the app defines itself must be added
// before this call, since a row is skipped only if it is found among them. Handlers may still be
// missing at this point.
void register_route_table(http::App& app) {
  // Taken once, before the loop, so it shows the app's own routes and not those added below.
  std::vector<std::string> served = app.describe_routes();
  std::string unbound;
  for (const RouteRow& row : route_table()) {
    if (app_serves(app, row, served)) continue;
    if (row.kind == RequestKind::WebSocket) {
      // The live-input socket belongs to the HTTP surface; without it the
      // upgrade is refused rather than left unanswered.
      app.add_websocket(row.path, [](http::WebSocket& ws) { ws.refuse(); });
      continue;
    }
    // Unbound rows are registered all the same, so that a client gets a 501 that says so, not an
    // unknown address. The names are gathered into one list parted by commas, such as "GET
    // /api/plugins, POST /api/plugins/scan".
    if (!find_handler(row.handler)) unbound += std::string(unbound.empty() ? "" : ", ") + row.method + " " + row.path;
    // The closure outlives this loop, so it keeps a pointer to the row in the static table.
    // Capturing the loop variable by reference would leave it dangling.
    const RouteRow* r = &row;
    app.add_route(
        row.method, row.path, [r](http::Request& request) { return run_route(*r, request); },
        http::RouteOptions{row.handler});
  }
  // One line that tells a developer reading the log what is not there yet.
  if (!unbound.empty()) qm::log_raw("[ROUTES] answering 501 until their handlers are built: " + unbound);
}

}  // namespace qm::app
