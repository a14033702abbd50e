// Render plans and manifest checks of native sampling sessions:
// validate_manifest over 200 five-second stereo float renders against
// reading them with libsndfile alone (target <= 1.2x), and build_render_plan
// for 1,000 note items.
#include <sndfile.h>
#include <unistd.h>

#include <vector>

#include "bench_support.hpp"
#include "sampling/native/native_render_plan.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int MANIFEST_RENDERS = 200;
constexpr int RATE = 48000;

// One five-second stereo float render under 200 names (hard links).
struct ManifestFolder {
  // Both benchmarks read this folder. The items list what was rendered, and expected holds the
  // same note, velocity and round robin in the same order.
  qm::bench::ScratchDir scratch{"qm-native-manifest-"};
  Json items = Json::array();
  Json expected = Json::array();
  ManifestFolder() {
    const fs::path first = scratch.dir / "src" / "m0.wav";
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(first.c_str(), SFM_WRITE, &info);
    std::vector<float> frames(static_cast<std::size_t>(RATE) * 5 * 2);
    // Samples lie in -1.0..1.0: i = 0 gives -1.0 and i = 1 gives 1916 / 1000 - 1 = 0.916.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
    sf_writef_float(f, frames.data(), RATE * 5);
    // Closing completes the header before anyone reads the file through one of its names.
    sf_close(f);
    for (int i = 0; i < MANIFEST_RENDERS; ++i) {
      const std::string name = "m" + std::to_string(i) + ".wav";
      // Index 0 is the file just written, and linking it to itself would throw because the name
      // exists.
      if (i > 0) fs::create_hard_link(first, scratch.dir / "src" / name);
      // Notes cover 20..119 and velocity rises after each hundred, so no pair repeats: i = 150
      // gives note 70, velocity 2. Above 100 notes the next velocity is needed to keep the items
      // distinct.
      const int note = 20 + i % 100, velocity = 1 + i / 100;
      items.push_back(Json{{"note", note}, {"velocity", velocity}, {"round_robin", 1}, {"file", name}});
      expected.push_back(Json::array({note, velocity, 1}));
    }
  }
};

// Built once, before the timed loop of whichever benchmark asks first.
ManifestFolder& manifest() {
  static ManifestFolder f;
  return f;
}

void BM_ValidateManifest200(benchmark::State& state) {
  auto& m = manifest();
  qm::sampling::SamplingSession session("0", (m.scratch.dir / "src").string(), RATE, 2);
  for (auto _ : state) {
    // New lists for each pass, so entries cannot pile up from one pass to the next.
    Json silent = Json::array(), silent_ambience = Json::array();
    auto out = qm::sampling::validate_manifest(session, m.items, RATE, 2, &m.expected, &silent, &silent_ambience);
    benchmark::DoNotOptimize(out);
  }
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ValidateManifest200)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LibsndfileAlone200(benchmark::State& state) {
  auto& m = manifest();
  const fs::path dir = m.scratch.dir / "src";
  for (auto _ : state) {
    for (const auto& item : m.items) {
      SF_INFO info{};
      SNDFILE* snd = sf_open((dir / item["file"].get<std::string>()).c_str(), SFM_READ, &info);
      // The buffer is allocated anew for each file and counts as part of the baseline, along with
      // opening and closing.
      std::vector<float> data(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
      sf_readf_float(snd, data.data(), info.frames);
      sf_close(snd);
      benchmark::DoNotOptimize(data.data());
    }
  }
}
BENCHMARK(BM_LibsndfileAlone200)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BuildRenderPlan1000(benchmark::State& state) {
  Json jobs = Json::array();
  // Notes wrap at 128 and velocity then goes up by one, so the 1,000 pairs are distinct. The last,
  // i = 999, is note 103 at velocity 8.
  for (int i = 0; i < 1000; ++i) jobs.push_back(Json{{"note", i % 128}, {"velocity", 1 + (i / 128)}, {"rr", 1}});
  const Json payload{{"precomputed_jobs", jobs},
                     {"slots", Json::parse(R"([{"slot": 1}, {"slot": 2, "offset_ms": 5, "gain_db": -3}])")}};
  for (auto _ : state) {
    // Each plan starts from a new session, so nothing from an earlier plan is reused. Building the
    // session is part of the timing.
    qm::sampling::SamplingSession session("0", "/nonexistent", RATE, 2);
    auto plan = qm::sampling::build_render_plan(session, payload);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_BuildRenderPlan1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
