#include "app/app_entry.hpp"

#include "app/backend_server.hpp"

namespace qm::app {

int app_main(int, char**, const WorkerEntries&) { return backend_main(); }

}  // namespace qm::app
