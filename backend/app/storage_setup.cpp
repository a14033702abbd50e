#include "app/storage_setup.hpp"

#include <memory>
#include <mutex>

#include "app/storage/allowed_roots.hpp"
#include "app/app_assembly.hpp"
#include "app/app_routes.hpp"
#include "app/backend_server.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/session_discard.hpp"
#include "http/upload_staging.hpp"
#include "app/storage/workspace.hpp"

namespace qm::app {

void load_allowed_roots() {
  auto [current, legacy] = state_file(ALLOWED_ROOTS_FILE_NAME);
  auto roots = std::make_shared<AllowedRoots>(current, legacy);
  roots->load();
  install_allowed_roots(std::move(roots));
}

void install_storage_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    ModuleStartupServices services = module_startup_services();
    services.load_allowed_roots = [] {
      load_allowed_roots();
      // Build folders of exports killed in an earlier run, in the roots and
      // the folders below them (a folder exported into may be folded into a
      // root above it).
      sweep_export_build_debris(sweep_folders(allowed_roots_snapshot()));
    };
    services.register_allowed_root = [](const std::string& path) { register_allowed_root(path); };
    services.ensure_documents_tree_on_startup = ensure_documents_tree_on_startup;
    set_module_startup_services(std::move(services));

    bind_json_route_handler("discard_unsaved_session_endpoint", [](const Json& payload, http::Request&) {
      return discard_unsaved_session_endpoint(parse_session_wipe_payload(payload));
    });
    add_app_assembler(
        [](http::App&, const ServerSettings& settings) { set_upload_limit(settings.upload_limit_bytes); });
  });
}

}  // namespace qm::app
