#pragma once
// Program entry: server mode, or one named worker.
//
//   quillmere-backend                          the HTTP backend
//   quillmere-backend --qm-worker <name> ...   one worker process
//   quillmere-backend --help | -h | --version  usage or version, nothing started
//
// Any other first argument than these runs the backend.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// A worker's entry: receives its argument vector (module name first, then the
// arguments after the worker name) and returns the process exit status.
using WorkerMain = std::function<int(const std::vector<std::string>& argv)>;
// Worker name -> entry, for the workers that are linked into this executable.
using WorkerEntries = std::map<std::string, WorkerMain>;

// What the entry calls outside itself. default_entry_services() gives the real
// ones; tests replace them to watch the order of the start-up steps.
struct EntryServices {
  std::function<bool(long policy)> hide_from_dock;
  std::function<bool()> is_frozen;
  std::function<std::string()> read_bootstrap_token;
  std::function<int()> server_main;
};
EntryServices default_entry_services();

// The process exit status: the server's, a worker's, 2 for a bad worker
// command line, 1 for a failure that escaped (its message on stderr).
int app_main(int argc, char** argv, const WorkerEntries& entries);
int app_main(int argc, char** argv, const WorkerEntries& entries, const EntryServices& services);

// Runs the worker `name` with `args` (the arguments after the name). A name
// not in the worker table writes the "unknown worker" line and answers 2; a
// worker of the table whose entry is not linked here answers 1.
int run_worker(std::string_view name, const std::vector<std::string>& args, const WorkerEntries& entries);

}  // namespace qm::app
