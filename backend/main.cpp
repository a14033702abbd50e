// The backend executable: server mode, or one worker with --qm-worker <name>.
// Worker entry functions and a few services live in libraries above the app
// layer, so they are bound here, where every library is linked.
#include <malloc.h>

#include "analysis/auto_loop.hpp"
#include "analysis/loop_search_pool.hpp"
#include "analysis/loop_search_worker.hpp"
#include "analysis/merge_crossfade.hpp"
#include "api/loops/auto_loop_routes.hpp"
#include "api/readiness/hardware_stream.hpp"
#include "api/export/sampler_formats/export_sf2_route.hpp"
#include "api/fx/fx_native_bake_route.hpp"
#include "api/desktop/open_folder_route.hpp"
#include "api/readiness/hardware_routes.hpp"
#include "api/readiness/preflight_routes.hpp"
#include "api/export/sample_sets/corvane_export_route.hpp"
#include "api/import/dev_import_routes.hpp"
#include "api/import/exs24_routes.hpp"
#include "api/import/kontakt_routes.hpp"
#include "api/import/korg_routes.hpp"
#include "api/import/medeli_routes.hpp"
#include "api/import/nord_routes.hpp"
#include "api/import/ppf_routes.hpp"
#include "api/project/autosave_routes.hpp"
#include "api/export/kits/export_sfz_drumkit_route.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "api/fx/fx_export.hpp"
#include "api/project/package_save.hpp"
#include "api/project/package_load_route.hpp"
#include "api/project/package_save_route.hpp"
#include "api/desktop/picker_routes.hpp"
#include "api/processing/pitch_routes.hpp"
#include "api/processing/processing_routes.hpp"
#include "api/processing/sample_info_routes.hpp"
#include "api/playback/audio_serving.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "api/import/tx16wx_routes.hpp"
#include "api/import/x7l_routes.hpp"
#include "api/export/frame/saved_rack.hpp"
#include "api/loops/loop_edit_routes.hpp"
#include "api/loops/loop_tool_routes.hpp"
#include "api/import/sample_import_routes.hpp"
#include "app/app_assembly.hpp"
#include "fx_rack_binding.hpp"
#include "app/app_entry.hpp"
#include "app/app_state.hpp"
#include "app/backend_server.hpp"
#include "app/devices_listing.hpp"
#include "model/root_note.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "runtime/parent_watch.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "app/storage_setup.hpp"
#include "model/conversion_cache.hpp"
#include "model/wave_merge.hpp"
#include "plugins/catalogue/catalogue_routes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_routes.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/fx_rack/fx_editor_worker.hpp"
#include "plugins/fx_rack/fx_services.hpp"
#include "plugins/instrument_ui_routes.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/preflight_worker.hpp"
#include "plugins/fx_rack/restore_refusal.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "host_control/host_control.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "sampling/live/live_worker.hpp"
#include "sampling/native/native_sampling_session.hpp"
#include "sampling/engine/engine_loop.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/batch/legato_worker_shards.hpp"
#include "sampling/batch/sampling_worker.hpp"
#include "sampling/hardware/hardware_worker.hpp"

namespace {

// The process's FX rack as the audio route sees it.
class AudioRouteRack : public qm::api::AudioFxRack {
 public:
  bool enabled() override { return rack().enabled.load(); }
  bool bypass_all() override { return rack().bypass_all.load(); }
  std::int64_t editor_generation() override { return rack().editor_generation.load(); }
  bool has_fx(const std::optional<std::string>& group_id) override { return rack().has_fx(group_id); }
  std::string describe_chain(const std::optional<std::string>& group_id) override {
    auto& r = rack();
    // The render lock keeps a load or removal from changing a slot under us.
    std::lock_guard lock(r._lock);
    std::string out = "[";
    for (const qm::plugins::FXSlot* slot : r.active_slots(group_id)) {
      if (out.size() > 1) out += ", ";
      const qm::Json routing = slot->routing.is_object() ? slot->routing : qm::Json::object();
      out += slot->plugin_name.value_or("None") + "(slot" + std::to_string(slot->index) +
             ",routing=" + qm::value_text(routing.value("type", qm::Json())) + ":" +
             qm::value_text(routing.value("groupId", qm::Json())) + ",bypass=" + (slot->bypass ? "True" : "False") +
             ",enabled=" + (slot->enabled ? "True" : "False") +
             ",id=" + std::to_string(reinterpret_cast<std::uintptr_t>(slot->plugin.get())) + ")";
    }
    return out + "]";
  }
  qm::AudioBuffer<float> process(qm::AudioBuffer<float> audio, int sample_rate,
                                 const std::optional<std::string>& group_id) override {
    return rack().process(std::move(audio), sample_rate, group_id);
  }
  qm::Json to_persist() override { return rack().to_persist(); }

 private:
  static qm::plugins::FXRack& rack() { return qm::plugins::get_fx_rack(); }
};

void bind_layer_services() {
  // The audio route previews through the FX rack, a library beside it.
  qm::api::set_audio_fx_rack_provider([]() -> qm::api::AudioFxRack& {
    static AudioRouteRack rack;
    return rack;
  });
  // The transcode cache lives in the application-data root, which the model
  // layer cannot name itself.
  qm::model::set_materialized_audio_root_provider([] { return qm::runtime::materialized_audio_root(); });
  // Loop merges crossfade their seam with the loop engine, a layer above the merge.
  qm::model::set_loop_crossfade(qm::analysis::loop_engine_crossfade());
  // Root-note inference of imported samples listens with the sampling pitch detector.
  qm::app::set_pitch_detector([](const qm::AudioBuffer<double>& audio, int sample_rate) {
    return qm::sampling::detect_pitch(audio, sample_rate);
  });
  // Loop search workers are copies of this executable; they get the worker
  // environment, which withholds the backend's token.
  qm::analysis::set_default_loop_search_launcher(
      {[] { return qm::runtime::worker_cmd("loop_search"); }, [] { return qm::runtime::worker_env(); }});
  // Kontakt loop capture of sampling runs searches its takes in process.
  qm::sampling::set_smart_auto_loop(
      [](const qm::AudioBuffer<float>& audio, std::int64_t sample_rate, const qm::Json& options) {
        return qm::analysis::auto_loop::smart_auto_loop(qm::analysis::ArrayView::channel_first(audio),
                                                        qm::Json(sample_rate), options);
      });
  // Opening a project frees the parked plug-in workers first.
  qm::api::set_parked_worker_eviction([](const std::string& reason) { qm::sampling::drop_all_parked(reason); });
  // A saved project may only bring back plug-ins the user already has.
  qm::api::set_saved_plugin_vetting([](const std::string& path) -> std::optional<std::string> {
    if (auto reason = qm::plugins::restore_refusal(path, false)) return reason;
    {
      auto& registry = qm::app::plugin_registry();
      std::lock_guard lock(registry.lock);
      if (registry.blacklist.contains(path)) return std::string("it is on the list of plug-ins that failed before");
    }
    // A slot saved by class path names its bundle too: the catalogue lists a
    // bundle of one class by its plain path, one of several by class paths.
    // Whether the bundle holds the class is the load's to find out.
    const std::string bundle = qm::app::split_plugin_class(path).first;
    // Vetted against the bundles as they are: a cache that no longer
    // matches the folders (a bundle added, removed, or installed while the
    // backend was down) is scanned again, as the catalogue route would.
    std::optional<qm::plugins::PluginList> catalogue;
    try {
      catalogue = qm::plugins::get_installed_plugins();
    } catch (const std::exception& e) {
      qm::log_raw(std::string("[FX RESTORE] the plug-in folders could not be scanned: ") + e.what());
    }
    if (catalogue) {
      for (const qm::plugins::PluginRecord& record : *catalogue) {
        const qm::Json* listed = qm::find_key(record, "path");
        if (listed == nullptr || !listed->is_string()) continue;
        if (listed->get<std::string>() == path || listed->get<std::string>() == bundle) return std::nullopt;
      }
    }
    return std::string("it is not in the scanned plug-in catalogue. Scan for plug-ins and reopen the project");
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's fast bins stay on. Without them every small block freed
  // past a thread's own cache took its arena's lock: a whole bank's SF2
  // export, whose helpers free what other threads made, spent more than half
  // of its waits on those locks, some 25 ms of its answer, far more than the
  // merging of the bins' freed blocks costs it at its next large request.
  // At most 16 allocator arenas: by default each thread that meets a busy
  // one gets a new one, each reserving 64 MiB of address space, and some
  // 80 threads under load reserved gigabytes they never used; under an
  // address-space limit that reservation made allocations fail.
  ::mallopt(M_ARENA_MAX, 16);
  // Fixed thresholds for giving memory back. Left to itself the allocator
  // raises both to the size of the largest block it unmapped: after a 13 MB
  // request body every arena kept up to 27 MB of freed memory at its top,
  // which no trim reaches, and a bank's export left 40 MB resident once it
  // was answered. A block of a megabyte or more gets a mapping of its own,
  // and an arena keeps at most 128 KiB free at its top.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  bind_layer_services();
  // Both only register hooks: the server part is built only in server mode.
  qm::app::install_storage_services();
  qm::app::install_app_assembly();
  // In-process FX plug-ins load on the main thread, which the server loop pumps.
  qm::plugins::install_fx_main_thread_hooks();
  // Exports, packages, autosaves and the project loader reach the rack here.
  qm::bind_fx_rack_for_exports();
  qm::api::install_processing_routes();
  qm::api::install_import_routes();
  qm::api::install_project_load_route();
  qm::api::install_dev_import_routes();
  qm::api::install_kontakt_routes();
  qm::api::install_exs24_routes();
  qm::api::install_korg_routes();
  qm::api::install_nord_routes();
  qm::api::install_tx16wx_routes();
  qm::api::install_x7l_routes();
  qm::api::install_medeli_routes();
  qm::api::install_ppf_routes();
  qm::api::install_picker_routes();
  qm::api::install_pitch_routes();
  qm::api::install_auto_loop_routes();
  qm::api::install_hardware_stream_routes();
  qm::api::install_loop_tool_routes();
  qm::api::install_loop_edit_routes();
  qm::api::install_sample_import_routes();
  qm::api::install_export_routes();
  qm::api::install_open_folder_route();
  qm::api::install_preflight_route();
  qm::api::install_hardware_routes();
  qm::api::install_corvane_export_route();
  qm::api::install_sfz_drumkit_route();
  qm::api::install_ppf_export_routes();
  qm::api::install_txperf_drumkit_route();
  qm::api::install_fx_export_route();
  qm::api::install_package_save_route();
  qm::api::install_package_load_route();
  qm::api::install_autosave_routes();
  qm::api::install_sample_info_routes();
  qm::api::install_audio_serving_route();
  qm::api::install_fx_native_bake_route();
  qm::plugins::install_catalogue_routes();
  qm::plugins::install_fx_parameter_routes();
  qm::plugins::install_fx_rack_routes();
  qm::plugins::install_instrument_ui_routes();
  qm::sampling::install_host_control();
  qm::sampling::install_sampling_routes();
  // Native sampling sessions: render folders of backends that have gone are
  // swept at start, and this backend's own go when it ends. The voice-XML
  // cache of imported voice packs is cleared at start, and what a run stored
  // goes when it ends.
  qm::app::StartupCleanupHooks cleanup;
  cleanup.start_orphan_sweep = qm::sampling::start_orphan_sweep;
  cleanup.clear_voice_xml_cache = qm::formats::ppf::uvf_cache::clear_all;
  cleanup.sweep_package_staging = qm::api::sweep_package_staging;
  cleanup.settle_interrupted_exports = qm::api::settle_interrupted_txprog_exports;
  qm::app::set_startup_cleanup_hooks(cleanup);
  qm::formats::ppf::uvf_cache::set_exit_hook_registrar(
      [](std::function<void()> hook) { qm::app::register_exit_handler("ppf_uvf_cache", std::move(hook)); });
  qm::app::register_exit_handler("close_native_sampling_sessions", [] { qm::sampling::close_all_sessions(); });
  // Project saves and autosaves carry the live instrument's state.
  qm::api::set_instrument_state_capture([]() -> std::optional<qm::Json> {
    qm::Json state = qm::plugins::capture_instrument_plugin_project_state();
    if (state.is_null()) return std::nullopt;
    return state;
  });

  qm::app::WorkerEntries entries;
  entries["sampling"] = qm::sampling::sampling_worker_main;
  entries["legato"] = qm::sampling::isolated_legato_worker_main;
  entries["loop_search"] = qm::analysis::loop_search_worker_main;
  entries["fx_editor"] = [](const std::vector<std::string>& argv) { return qm::plugins::fx_editor_main(argv); };
  entries["preflight"] = qm::plugins::preflight_main;
  entries["hardware_capture"] = qm::sampling::hardware_worker_main;
  entries["plugin_host"] = [](const std::vector<std::string>& argv) {
    qm::sampling::LiveWorkerServices services;
    // One loader of the audio-device library per process.
    services.load_audio_library = qm::app::ensure_audio_device_library;
    services.parent_is_gone = [](int ppid) { return qm::runtime::parent_is_gone(static_cast<pid_t>(ppid)); };
    return qm::sampling::plugin_host_main(argv, services);
  };
  return qm::app::app_main(argc, argv, entries);
}
