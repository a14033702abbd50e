#pragma once
// What the sample-processing benchmarks share: a folder of fixtures made
// with sox for the run, a private set of allowed roots, wall time and peak memory.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"

namespace qm::bench {

namespace fs = std::filesystem;

// The run's own folder for `name`'s fixtures and outputs, in the temporary
// folder (see run_dir).
inline fs::path bench_dir(const std::string& name) { return run_dir(name); }

// Runs a shell command; false when it fails.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline void install_roots(const fs::path& dir) {
  app::install_allowed_roots(
      std::make_shared<app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string()));
  app::register_allowed_root(dir.string());
}

// Peak resident memory since the last reset (VmHWM), in bytes.
inline double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return -1.0;
}
inline void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

template <typename Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qm::bench
