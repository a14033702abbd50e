#pragma once
// Small pieces the benchmark programs share.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../tests/common/ended_runs.hpp"

namespace qm::bench {

// The process's peak resident size so far, as the counter "peak_rss_MiB".
inline void report_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak resident size since the last reset_peak_memory (VmHWM), in MiB:
// the peak of one call, over the memory the program held when it began.
inline double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}
inline double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}
// Free memory the allocator still holds goes back first, so the peak counts
// what is in use, not what an earlier step left cached.
inline void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The nearest-rank percentile p (0..1] of `v`; 0 for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// `a` then `b` when `a_first`, else `b` then `a`: the two sides of a timed
// pair take turns, so neither always meets the machine first.
template <typename A, typename B>
void in_turn(bool a_first, A&& a, B&& b) {
  if (a_first) {
    a();
    b();
  } else {
    b();
    a();
  }
}

// The times of a timed pair, a value a round: the side measured, the side
// it is held against, and their ratio; with the measured side's own peak.
struct PairedTimes {
  std::vector<double> mine_s, other_s, ratios;
  double mine_peak_mib = 0;
};

// Each round of `state` runs `mine` and `other` in turn (the order
// alternating); the round's time is mine's. Mine's peak memory is that of
// its run alone in the first round, which comes before anything else in the
// process could leave memory to reuse: the peak since a reset made just
// before it, less what was resident then.
template <typename Mine, typename Other>
PairedTimes time_in_turn(benchmark::State& state, Mine&& mine, Other&& other) {
  const auto seconds_of = [](auto& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  PairedTimes times;
  bool mine_first = true;
  for (auto _ : state) {
    double t_mine = 0, t_other = 0;
    in_turn(
        mine_first,
        [&] {
          reset_peak_memory();
          const double resident = resident_mib();
          t_mine = seconds_of(mine);
          if (times.mine_s.empty()) times.mine_peak_mib = peak_memory_mib() - resident;
        },
        [&] { t_other = seconds_of(other); });
    mine_first = !mine_first;
    state.SetIterationTime(t_mine);
    times.mine_s.push_back(t_mine);
    times.other_s.push_back(t_other);
    times.ratios.push_back(t_mine / t_other);
  }
  return times;
}

// The whole of a file, as bytes.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folders and files "<parent>/<prefix><pid>..." whose process is gone:
// a run that was killed could not remove its own, and the next run of the
// same benchmark takes them away, as the tests' runs do.
inline void sweep_left_by_ended_runs(const std::filesystem::path& parent, const std::string& prefix) {
  qm::test::sweep_ended_runs(prefix, parent);
}

// The path "<temp>/<prefix><pid>" of this run's own folder or file, once
// what killed runs of the same prefix left is swept.
inline std::filesystem::path swept_temp_path(const std::string& prefix) {
  sweep_left_by_ended_runs(std::filesystem::temp_directory_path(), prefix);
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
}

// A scratch folder "<parent>/<prefix><pid>" (the system's temporary folder
// unless named) with a "src" folder inside, removed with everything in it
// when the object goes; what a killed run of the same name left is swept
// first. Its path is canonical, so it compares equal to what the code under
// test resolves.
struct ScratchDir {
  std::filesystem::path dir;
  explicit ScratchDir(const std::string& prefix, std::filesystem::path parent = {}) {
    if (parent.empty()) parent = std::filesystem::temp_directory_path();
    sweep_left_by_ended_runs(parent, prefix);
    dir = parent / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "src");
    dir = std::filesystem::canonical(dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// This run's own folder "<temp>/<name>_<pid>" for a benchmark's fixtures and
// outputs, with a "src" folder inside: made on first use, the same folder
// for every case of the run, removed when the program ends. The write gate
// lets output in the temporary folder; a build tree is none of the user's
// places and is refused.
inline const std::filesystem::path& run_dir(const std::string& name) {
  static std::map<std::string, std::unique_ptr<ScratchDir>> dirs;
  auto& made = dirs[name];
  if (!made) made = std::make_unique<ScratchDir>(name + "_");
  return made->dir;
}

// A stereo sine of `frames` frames at `rate` in `format` (libsndfile's
// container and subtype), its pitch set by `seed`, so that every source of a
// copy or export benchmark differs. Answers the path.
inline std::string write_stereo_tone(const std::filesystem::path& path, int rate, sf_count_t frames, int format,
                                     int seed) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return path.string();
  std::vector<double> block(2 * 8192);
  for (sf_count_t done = 0; done < frames; done += 8192) {
    for (std::size_t k = 0; k < block.size(); ++k)
      block[k] = 0.4 * std::sin(0.001 * (seed + 1) * static_cast<double>(done * 2 + static_cast<sf_count_t>(k)));
    sf_writef_double(f, block.data(), std::min<sf_count_t>(8192, frames - done));
  }
  sf_close(f);
  return path.string();
}

}  // namespace qm::bench
