// The backend executable: server mode, or one worker with --qm-worker <name>.
// Worker entry functions live in libraries above the app layer, so the table
// that binds worker names to them is filled here, where every library is linked.
#include "app/app_entry.hpp"
#include "sampling/sampling_worker.hpp"

int main(int argc, char** argv) {
  qm::app::WorkerEntries entries;
  entries["sampling"] = qm::sampling::sampling_worker_main;
  return qm::app::app_main(argc, argv, entries);
}
