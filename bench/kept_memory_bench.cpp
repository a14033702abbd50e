// The memory the real backend keeps after work that succeeded, each route
// end to end on a fresh backend process: the FluidR3 General MIDI bank
// imported through POST /api/sf2/load (a 30 MB answer), and a GIG of about
// 740 MB exported through POST /api/project/export-gig from five copies of
// that bank's waves. Reported: the resident size after the request minus
// the size before it, a second after the answer, with the peak during it.
// Target: at most 30 MB kept. A request the backend refuses is not scored.
// There is no peer: the figure is the backend's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "../tests/http/http_test_client.hpp"
#include "backend_bench_env.hpp"
#include "common/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr const char* kToken = "kept-memory-bench-token";
constexpr const char* kBank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Backend : qm::bench::BackendBenchEnv {
  Backend() : BackendBenchEnv("qm_kept_memory_bench", kToken) {}
  double status_mib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(backend->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
  }
  qm::testing::ClientResponse post(const std::string& route, const Json& body) const {
    return qm::testing::http_request(backend->port(), "POST", route,
                                     {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/json"}},
                                     qm::to_json_text(body, qm::JsonStyle::Http));
  }
};

struct Kept {
  double kept_mib = 0, peak_mib = 0;
  std::string refused;  // empty: the request succeeded
};

// `request` on `backend`, with the resident size around it.
template <typename Request>
Kept measure(const Backend& backend, Request request) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = backend.status_mib("VmRSS");
  const qm::testing::ClientResponse reply = request();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Kept k;
  k.kept_mib = backend.status_mib("VmRSS") - before;
  k.peak_mib = backend.status_mib("VmHWM");
  if (reply.status != 200) k.refused = std::to_string(reply.status) + " " + reply.body.substr(0, 300);
  return k;
}

Json import_bank(const Backend& backend) {
  const auto reply = backend.post("/api/sf2/load", Json{{"sf2_path", kBank}});
  return reply.status == 200 ? qm::parse_json(reply.body) : Json();
}

void BM_KeptAfterFluidR3Import(benchmark::State& state) {
  if (!fs::exists(kBank)) {
    state.SkipWithError("FluidR3_GM.sf2 is not installed");
    return;
  }
  Kept k;
  for (auto _ : state) {
    Backend backend;
    k = measure(backend, [&] { return backend.post("/api/sf2/load", Json{{"sf2_path", kBank}}); });
  }
  if (!k.refused.empty()) {
    state.SkipWithError(("the import was refused: " + k.refused).c_str());
    return;
  }
  state.SetLabel("route POST /api/sf2/load end to end, resident size kept after it (no peer)");
  state.counters["kept_MiB"] = k.kept_mib;
  state.counters["peak_MiB"] = k.peak_mib;
  state.counters["load1"] = load_average();
}

void BM_KeptAfterLargeGigExport(benchmark::State& state) {
  if (!fs::exists(kBank)) {
    state.SkipWithError("FluidR3_GM.sf2 is not installed");
    return;
  }
  Kept k;
  std::int64_t size = 0;
  for (auto _ : state) {
    // The waves come from an import on another backend, copied under the
    // measured one's allowed folder, so that it has done nothing before the
    // export.
    Backend backend;
    Json regions = Json::array();
    Backend source;
    const Json bank = import_bank(source);
    if (bank.is_null()) {
      state.SkipWithError("the bank's import was refused");
      return;
    }
    const fs::path waves = bank["extracted_samples_dir"].get<std::string>();
    for (int copy = 0; copy < 5; ++copy) {
      const fs::path folder = backend.samples / ("copy" + std::to_string(copy));
      fs::copy(waves, folder, fs::copy_options::recursive);
      std::set<std::string> seen;
      for (const Json& r : bank["regions"]) {
        std::string path = r["absolute_path"].get<std::string>();
        if (!seen.insert(path).second) continue;
        Json region = Json::object();
        for (const char* key : {"sample", "lokey", "hikey", "lovel", "hivel", "pitch_keycenter"})
          if (r.contains(key)) region[key] = r[key];
        region["absolute_path"] = (folder / fs::relative(path, waves)).string();
        region["exportInstrumentIndex"] = copy;
        regions.push_back(std::move(region));
      }
    }
    const Json body{{"project_name", "Large"},
                    {"output_dir", backend.samples.string()},
                    {"regions", std::move(regions)},
                    {"overwrite", true}};
    k = measure(backend, [&] { return backend.post("/api/project/export-gig", body); });
    std::error_code ec;
    size = static_cast<std::int64_t>(fs::file_size(backend.samples / "Large.gig", ec));
  }
  if (!k.refused.empty()) {
    state.SkipWithError(("the export was refused: " + k.refused).c_str());
    return;
  }
  state.SetLabel("route POST /api/project/export-gig end to end, resident size kept after it (no peer)");
  state.counters["kept_MiB"] = k.kept_mib;
  state.counters["peak_MiB"] = k.peak_mib;
  state.counters["gig_MiB"] = static_cast<double>(size) / 1048576.0;
  state.counters["load1"] = load_average();
}

}  // namespace

BENCHMARK(BM_KeptAfterFluidR3Import)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_KeptAfterLargeGigExport)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
