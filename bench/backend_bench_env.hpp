#pragma once
// The real backend for a route benchmark: a private data folder whose one
// allowed root is `samples`, a bearer token, and a free port. Removed again
// when the benchmark process ends its use of it; a killed run's is swept by
// the next.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/http/http_backend_process.hpp"
#include "bench_support.hpp"

namespace qm::bench {

using BenchClock = std::chrono::steady_clock;

inline double ms_since(BenchClock::time_point t) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count();
}

// Runs `cmd` in the shell with its output discarded; answers its status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct BackendBenchEnv {
  std::filesystem::path root, samples;
  std::string token;
  std::unique_ptr<qm::testing::BackendProcess> backend;

  BackendBenchEnv(const std::string& name, std::string bearer) : token(std::move(bearer)) {
    namespace fs = std::filesystem;
    sweep_left_by_ended_runs(fs::temp_directory_path(), name + "_");
    root = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(root);
    samples = root / "allowed";
    fs::create_directories(samples);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / ".allowed_roots.json") << "[\"" << fs::canonical(samples).string() << "\"]";
    backend = std::make_unique<qm::testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", token},
                                           {"QUILLMERE_USER_DATA", (root / "data").string()}},
        qm::testing::free_port());
    if (!backend->wait_ready()) std::abort();
  }
  ~BackendBenchEnv() {
    backend.reset();
    std::filesystem::remove_all(root);
  }
  BackendBenchEnv(const BackendBenchEnv&) = delete;
  BackendBenchEnv& operator=(const BackendBenchEnv&) = delete;
};

}  // namespace qm::bench
