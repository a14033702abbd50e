// The GIG import of a file written by our exporter: 500 stereo 5 s 24-bit
// waves (630 MiB of samples) shared by 2000 dimension regions (four
// velocity zones each), against gigextract extracting the same file in the
// same run, the two sides taking turns.
// - BM_GigLoadRouteAgainstGigextract: what a user runs, POST /api/gig/load
//   on the real backend end to end (hash, private folder, reader, reply),
//   into a private folder removed before each request; the backend's peak
//   resident size during the request. Targets: at most 1.0 times
//   gigextract's time, a peak of at most 100 MiB.
// - BM_ReadGigAgainstGigextract: the library call read_gig alone, in a
//   process of its own, for telling the reader's share from the route's.
// A refused request or a failed gigextract ends the benchmark unscored.
// Every row prints the machine's load average beside its figures.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/http/http_test_client.hpp"
#include "backend_bench_env.hpp"
#include "bench_support.hpp"
#include "child_run.hpp"
#include "common/json_text.hpp"

#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
constexpr int kWaves = 500;
constexpr sf_count_t kFrames = 5 * 44100;

struct Fixture {
  fs::path dir, gig;
  std::int64_t pcm_bytes = 0;
  Fixture() {
    dir = qm::bench::swept_temp_path("qm_gig_import_bench_");
    fs::create_directories(dir / "src");
    Json regions = Json::array();
    std::vector<double> block(2 * 8192);
    for (int w = 0; w < kWaves; ++w) {
      const std::string path = (dir / "src" / ("w" + std::to_string(w) + ".wav")).string();
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
      SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
      for (sf_count_t done = 0; done < kFrames; done += 8192) {
        for (std::size_t k = 0; k < block.size(); ++k)
          block[k] = 0.4 * std::sin(0.001 * (w + 1) * static_cast<double>(done * 2 + static_cast<sf_count_t>(k)));
        sf_writef_double(f, block.data(), std::min<sf_count_t>(8192, kFrames - done));
      }
      sf_close(f);
      for (int layer = 0; layer < 4; ++layer)
        regions.push_back(Json{{"absolute_path", path},
                               {"cutFade", false},
                               {"lokey", w % 128},
                               {"hikey", w % 128},
                               {"lovel", layer * 32 + 1},
                               {"hivel", layer == 3 ? 127 : layer * 32 + 32},
                               {"exportInstrumentIndex", w / 128}});
    }
    gig = dir / "bench.gig";
    const Json result = qm::formats::gig::export_gig(regions, gig);
    pcm_bytes = result["pcm_bytes"].get<std::int64_t>();
    fs::remove_all(dir / "src");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

constexpr const char* kToken = "gig-import-bench-token";

struct Backend : qm::bench::BackendBenchEnv {
  Backend() : BackendBenchEnv("qm_gig_import_bench_backend", kToken) {}
  std::string status_file() const { return "/proc/" + std::to_string(backend->pid()) + "/"; }
  // The peak resident size starts again from the present size.
  void reset_peak() const { std::ofstream(status_file() + "clear_refs") << "5"; }
  double peak_mib() const {
    std::ifstream in(status_file() + "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

// The route as the front-end calls it, and gigextract, in turn; each
// request imports into a fresh private folder, as a first import does.
void BM_GigLoadRouteAgainstGigextract(benchmark::State& state) {
  Fixture& f = fixture();
  Backend backend;
  const fs::path theirs_out = f.dir / "extract";
  const std::string body = qm::to_json_text(Json{{"gig_path", f.gig.string()}}, qm::JsonStyle::Http);
  std::vector<double> ours, theirs, ours_peaks;
  double theirs_peak = 0;
  std::string folder;
  for (auto _ : state) {
    if (!folder.empty()) fs::remove_all(folder);
    backend.reset_peak();
    const auto start = std::chrono::steady_clock::now();
    const qm::testing::ClientResponse reply = qm::testing::http_request(
        backend.backend->port(), "POST", "/api/gig/load",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}, body);
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = backend.peak_mib();
    if (reply.status != 200) {
      state.SkipWithError(("the route refused the file: " + std::to_string(reply.status) + " " + reply.body).c_str());
      return;
    }
    const Json answer = qm::parse_json(reply.body);
    if (answer["regions"].size() != 4u * kWaves) {
      state.SkipWithError("the route answered fewer regions than the file holds");
      return;
    }
    folder = answer["extracted_samples_dir"].get<std::string>();
    fs::remove_all(theirs_out);
    fs::create_directories(theirs_out);
    const qm::bench::ChildCost b = qm::bench::measure_program({"gigextract", f.gig.string(), theirs_out.string()});
    fs::remove_all(theirs_out);
    if (!b.ok()) {
      state.SkipWithError("gigextract failed");
      return;
    }
    ours.push_back(ours_s);
    ours_peaks.push_back(peak);
    theirs.push_back(b.wall_s);
    theirs_peak = std::max(theirs_peak, b.peak_mib);
    state.SetIterationTime(ours_s);
  }
  if (!folder.empty()) fs::remove_all(folder);
  const double o = qm::bench::percentile(ours, 0.5), t = qm::bench::percentile(theirs, 0.5);
  state.SetLabel("route POST /api/gig/load end to end vs program gigextract");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.pcm_bytes);
  state.counters["route_s"] = o;
  state.counters["gigextract_s"] = t;
  state.counters["ratio"] = o / t;
  state.counters["route_peak_MiB"] = *std::max_element(ours_peaks.begin(), ours_peaks.end());
  state.counters["gigextract_peak_MiB"] = theirs_peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(f.gig)) / 1048576.0;
  state.counters["load1"] = load_average();
}

// Our import and gigextract of the same file in turn, each in a process of
// its own, so that each side's wall time and peak resident size are its own
// (the fixture's making stays out of both).
void BM_ReadGigAgainstGigextract(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path ours_out = f.dir / "import";
  const fs::path theirs_out = f.dir / "extract";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ours, theirs;
  double ours_peak = 0, theirs_peak = 0;
  for (auto _ : state) {
    fs::remove_all(ours_out);
    fs::create_directories(ours_out);
    // This program again, so that the bench process's own memory is not in
    // the child's size.
    const qm::bench::ChildCost a = qm::bench::measure_program({self, "--import", f.gig.string(), ours_out.string()});
    fs::remove_all(ours_out);
    fs::remove_all(theirs_out);
    fs::create_directories(theirs_out);
    const qm::bench::ChildCost b = qm::bench::measure_program({"gigextract", f.gig.string(), theirs_out.string()});
    fs::remove_all(theirs_out);
    if (!a.ok() || !b.ok()) {
      state.SkipWithError(a.ok() ? "gigextract failed" : "import failed");
      return;
    }
    ours.push_back(a.wall_s);
    theirs.push_back(b.wall_s);
    ours_peak = std::max(ours_peak, a.peak_mib);
    theirs_peak = std::max(theirs_peak, b.peak_mib);
    state.SetIterationTime(a.wall_s);
  }
  const double o = qm::bench::percentile(ours, 0.5), t = qm::bench::percentile(theirs, 0.5);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.pcm_bytes);
  state.SetLabel("library call read_gig in a process of its own vs program gigextract");
  state.counters["ours_s"] = o;
  state.counters["gigextract_s"] = t;
  state.counters["ratio"] = o / t;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["gigextract_peak_MiB"] = theirs_peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(f.gig)) / 1048576.0;
  state.counters["load1"] = load_average();
}

}  // namespace

BENCHMARK(BM_GigLoadRouteAgainstGigextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ReadGigAgainstGigextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--import") == 0) {
    const auto result = qm::formats::gig::read_gig(argv[2], argv[3]);
    return result && (*result)["regions"].size() == 4u * kWaves ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
