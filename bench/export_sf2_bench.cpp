// The SoundFont 2 route (request record in, bank bytes out) against the bank
// writer alone on the same 500 stereo 5 s samples: what staging, the FX and
// crossfade steps, verification and sending the bank cost on top of the
// writer (target: at most 1.5 times the writer alone; the writer is timed
// writing a flushed bank and, as the route does, a scratch bank). Peak
// memory is reported as the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

#include "api/export/export_sf2_route.hpp"
#include "app/allowed_roots.hpp"
#include "app/http_export.hpp"
#include "app/request_model.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int kRegions = 500;

struct Fixture {
  fs::path dir;
  Fixture() {
    dir = fs::temp_directory_path() / ("qm_sf2_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    qm::app::register_session_root((dir / "out").string());
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    for (int i = 0; i < kRegions; ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i + 1) * static_cast<double>(f) + static_cast<double>(c));
      const std::string name = "s" + std::to_string(i) + ".wav";
      qm::model::write_audio(dir / "out" / name, audio, 44100, "PCM_16");
      raw.push_back(Json{{"sample", name}, {"pitch_keycenter", 36 + i % 64}, {"lokey", 36 + i % 64},
                        {"hikey", 36 + i % 64}, {"lovel", 1 + (i / 64) * 16}, {"hivel", std::min(127, 16 + (i / 64) * 16)}});
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  // The request as the route receives it: validated, defaults filled in.
  Json payload() const {
    return qm::app::bind_model("ExportSF2Payload",
                               Json{{"project_name", "Bench"}, {"output_dir", (dir / "out").string()}, {"regions", raw}});
  }
  Json raw = Json::array();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using qm::bench::report_memory;

// Takes the answer's body as the server would send it, touching every byte
// once, so that "the last byte" is counted whether the body is held in
// memory or sent from a file.
class Sink : public qm::http::StreamWriter {
 public:
  void write(std::string_view data) override {
    bytes += data.size();
    for (std::size_t i = 0; i < data.size(); i += 4096) check += static_cast<unsigned char>(data[i]);
  }
  std::uint64_t bytes = 0;
  std::uint64_t check = 0;
};

void BM_ExportSf2Route(benchmark::State& state) {
  Fixture& f = fixture();
  const Json payload = f.payload();
  for (auto _ : state) {
    qm::app::ExportPass pass("SF2", kRegions);
    try {
      auto response = qm::api::export_project_sf2(payload);
      Sink sink;
      if (response.stream) {
        response.stream(sink);
      } else {
        sink.write(response.body);
      }
      benchmark::DoNotOptimize(sink.check);
      state.counters["bank_MB"] = static_cast<double>(sink.bytes) / 1e6;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  report_memory(state);
}

void BM_WriteSf2Alone(benchmark::State& state) {
  Fixture& f = fixture();
  Json records = Json::array();
  const Json bound = f.payload();
  for (const Json& r : bound["regions"]) {
    Json w = r;
    w["absolute_path"] = (f.dir / "out" / r["sample"].get<std::string>()).string();
    records.push_back(w);
  }
  qm::formats::sf2::Sf2WriteOptions options;
  options.project_name = "Bench";
  // 0: a bank flushed to disk (the writer's default); 1: a scratch bank, as
  // the route writes it.
  options.durable = state.range(0) == 0;
  for (auto _ : state) {
    if (!qm::formats::sf2::write_sf2(f.dir / "alone.sf2", records, options)) {
      state.SkipWithError(qm::formats::sf2::get_last_sf2_write_error().c_str());
      break;
    }
  }
  report_memory(state);
}

BENCHMARK(BM_ExportSf2Route)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteSf2Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
