// A SoundFont 2 bank of about 150 MB imported through the real backend twice:
// by path (POST /api/sf2/load) and as an upload of the same bytes
// (POST /api/sf2/load-upload), each into an empty private folder, as the
// ratio upload / path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using Clock = std::chrono::steady_clock;
// The same string goes to the backend in its environment and into both requests' bearer header, so
// the two must change together.
constexpr const char* kToken = "sf2-upload-bench-token";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both imports run in every pass against one backend and one bank, so they meet the same process
// and the same bytes. Only the two requests are clocked by hand; the benchmark's own time also
// covers both imports and the clearing between them.
void BM_Sf2UploadAgainstPathImport(benchmark::State& state) {
  const fs::path root = qm::bench::swept_temp_path("qm_sf2_upload_bench_");
  fs::remove_all(root);
  fs::create_directories(root / "allowed" / "src");
  fs::create_directories(root / "data");
  // canonical() needs an existing path, so the folders are made first. The resolved form, free of
  // symbolic links, goes into the roots file and is also the prefix of the bank's path.
  const fs::path allowed = fs::canonical(root / "allowed");
  // The temporary stream closes at the end of this statement, so the file is complete long before
  // the backend starts.
  std::ofstream(root / "data" / ".allowed_roots.json") << "[\"" << allowed.string() << "\"]";
  // Fourteen 16-bit mono minutes of noise at different pitches: ~150 MB of
  // sample data in the bank.
  Json regions = Json::array();
  // Each source is 120 s x 44,100 frames x 2 bytes, about 10.6 MB, so fourteen come to about 148
  // MB.
  for (int i = 0; i < 14; ++i) {
    const fs::path wav = allowed / "src" / ("s" + std::to_string(i) + ".wav");
    const std::string make = "sox -D -n -r 44100 -c 1 -b 16 '" + wav.string() + "' synth 120 pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) {
      state.SkipWithError("sox could not make the sources");
      return;
    }
    // The key ranges are four wide and touch without overlapping: i = 0 covers 38 to 41 around 40,
    // i = 1 covers 42 to 45, and i = 13 ends at 93.
    regions.push_back({{"absolute_path", wav.string()},
                       {"pitch_keycenter", 40 + i * 4},
                       {"lokey", 38 + i * 4},
                       {"hikey", 41 + i * 4},
                       {"lovel", 0},
                       {"hivel", 127}});
  }
  const fs::path bank = allowed / "bank.sf2";
  qm::formats::sf2::write_sf2(bank, regions);
  // The whole bank is read into memory before any timing, so the upload figure holds no disk read
  // on the client's side.
  std::ifstream in(bank, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string body = bytes.str();

  auto backend = std::make_unique<qm::testing::BackendProcess>(
      std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                         {"QUILLMERE_USER_DATA", (root / "data").string()}},
      qm::testing::free_port());
  if (!backend->wait_ready()) {
    state.SkipWithError("the backend did not start");
    return;
  }
  // Run before each import, so that neither finds what the other left in the folder. The error
  // code keeps a failed removal from throwing.
  const auto fresh = [&] {
    std::error_code ec;
    fs::remove_all(root / "data" / "materialized-audio", ec);
  };
  double path_s = 0, upload_s = 0;
  for (auto _ : state) {
    fresh();
    auto t0 = Clock::now();
    auto r = qm::testing::http_request(backend->port(), "POST", "/api/sf2/load",
                                       {{"Authorization", std::string("Bearer ") + kToken},
                                        {"Content-Type", "application/json"}},
                                       qm::to_json_text(Json{{"sf2_path", bank.string()}}, qm::JsonStyle::Http));
    path_s += seconds_since(t0);
    if (r.status != 200) state.SkipWithError(("path import: " + r.body).c_str());
    fresh();
    t0 = Clock::now();
    r = qm::testing::http_request(backend->port(), "POST", "/api/sf2/load-upload",
                                  {{"Authorization", std::string("Bearer ") + kToken},
                                   {"Content-Type", "application/octet-stream"},
                                   {"X-Filename", "bank.sf2"}},
                                  body);
    upload_s += seconds_since(t0);
    if (r.status != 200) state.SkipWithError(("upload: " + r.body.substr(0, 300)).c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bank_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["path_s"] = path_s / n;
  state.counters["upload_s"] = upload_s / n;
  // The totals give the ratio directly, since the number of passes would cancel out.
  state.counters["upload_over_path"] = upload_s / path_s;
  // The backend object is destroyed before the tree, because its data folder lies under root.
  backend.reset();
  fs::remove_all(root);
}
// The import work happens in another process, whose processor time is not counted here, so wall
// time is the one to report.
BENCHMARK(BM_Sf2UploadAgainstPathImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
