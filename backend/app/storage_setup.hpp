#pragma once
// Hands the storage policy to the application assembly: its start-up
// services (allowed roots, documents tree), the discard route's handler, the
// export passes' folder removal and the upload limit of staging.
namespace qm::app {

// Call once before the server starts (after which build_app runs the
// assembly): binds what the assembly's start-up and route table call.
void install_storage_services();

// The start-up loading of the allowed roots: a fresh set on the state-file
// pair of ".allowed_roots.json", loaded and cleaned. The assembly registers
// the default folders after it.
void load_allowed_roots();

}  // namespace qm::app
