#include "app/storage_setup.hpp"

#include "app/allowed_roots.hpp"
#include "app/documents.hpp"
#include "app/session_discard.hpp"
#include "app/upload_staging.hpp"
#include "app/workspace.hpp"

namespace qm::app {

void assemble_storage(http::App& app, const ServerSettings& settings) {
  set_upload_limit(settings.upload_limit_bytes);
  init_allowed_roots();
  install_export_pass_cleanup();
  app.add_startup_hook(ensure_documents_tree_on_startup);
  register_session_discard_routes(app);
}

}  // namespace qm::app
