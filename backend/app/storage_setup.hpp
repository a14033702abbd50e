#pragma once
// Start-up of the storage policy, for the application assembly: the upload
// limit, the allowed roots with their default folders, the export passes'
// folder removal, the documents tree hook and the discard route.
#include "app/backend_server.hpp"
#include "app/http_core.hpp"

namespace qm::app {

// Runs once while the application is assembled, before any route is served.
// Pass it to add_app_assembler.
void assemble_storage(http::App& app, const ServerSettings& settings);

}  // namespace qm::app
