#pragma once
// Program entry: server mode, or one named worker.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::app {

// A worker's entry: receives its argument vector (module name first, then the
// arguments after the worker name) and returns the process exit status.
using WorkerMain = std::function<int(const std::vector<std::string>& argv)>;
// Worker name -> entry, for the workers that are linked into this executable.
using WorkerEntries = std::map<std::string, WorkerMain>;

int app_main(int argc, char** argv, const WorkerEntries& entries);

}  // namespace qm::app
