#pragma once
// Server mode of the backend executable.
namespace qm::app {

// Runs the HTTP backend until an orderly stop; returns the exit status.
int backend_main();

}  // namespace qm::app
