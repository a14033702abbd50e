#pragma once
// Binds the sample-processing handlers to their rows of the route table.
namespace qm::api {

// Call once before the server starts.
void install_processing_routes();

}  // namespace qm::api
