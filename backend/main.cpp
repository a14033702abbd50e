// The backend executable: server mode, or one worker with --qm-worker <name>.
// Worker entry functions and a few services live in libraries above the app
// layer, so they are bound here, where every library is linked.
#include "analysis/merge_crossfade.hpp"
#include "api/export_sf2_route.hpp"
#include "api/export_sfz_drumkit_route.hpp"
#include "api/picker_routes.hpp"
#include "api/pitch_routes.hpp"
#include "api/processing_routes.hpp"
#include "api/sample_info_routes.hpp"
#include "api/import_routes.hpp"
#include "app/app_assembly.hpp"
#include "app/app_entry.hpp"
#include "app/devices_listing.hpp"
#include "app/root_note.hpp"
#include "runtime/parent_watch.hpp"
#include "runtime/runtime_config.hpp"
#include "app/storage_setup.hpp"
#include "model/conversion_cache.hpp"
#include "model/wave_merge.hpp"
#include "plugins/catalogue_routes.hpp"
#include "sampling/live_worker.hpp"
#include "sampling/pitch_detect.hpp"
#include "sampling/sampling_worker.hpp"

namespace {

void bind_layer_services() {
  // The transcode cache lives in the application-data root, which the model
  // layer cannot name itself.
  qm::model::set_materialized_audio_root_provider([] { return qm::runtime::materialized_audio_root(); });
  // Loop merges crossfade their seam with the loop engine, a layer above the merge.
  qm::model::set_loop_crossfade(qm::analysis::loop_engine_crossfade());
  // Root-note inference of imported samples listens with the sampling pitch detector.
  qm::app::set_pitch_detector([](const qm::AudioBuffer<double>& audio, int sample_rate) {
    return qm::sampling::detect_pitch(audio, sample_rate);
  });
}

}  // namespace

int main(int argc, char** argv) {
  bind_layer_services();
  // Both only register hooks: the server part is built only in server mode.
  qm::app::install_storage_services();
  qm::app::install_app_assembly();
  qm::api::install_processing_routes();
  qm::api::install_import_routes();
  qm::api::install_picker_routes();
  qm::api::install_pitch_routes();
  qm::api::install_export_routes();
  qm::api::install_sfz_drumkit_route();
  qm::api::install_sample_info_routes();
  qm::plugins::install_catalogue_routes();

  qm::app::WorkerEntries entries;
  entries["sampling"] = qm::sampling::sampling_worker_main;
  entries["plugin_host"] = [](const std::vector<std::string>& argv) {
    qm::sampling::LiveWorkerServices services;
    // One loader of the audio-device library per process.
    services.load_audio_library = qm::app::ensure_audio_device_library;
    services.parent_is_gone = [](int ppid) { return qm::runtime::parent_is_gone(static_cast<pid_t>(ppid)); };
    return qm::sampling::plugin_host_main(argv, services);
  };
  return qm::app::app_main(argc, argv, entries);
}
