// The test synth sampled through the "|class=" path of a bundle of two
// classes (the effect listed first) against its own bundle, on the same
// plan: the whole run, the load included, so picking the class costs what
// it costs. The two are timed in turns within each repetition, and the
// ratio of their medians is reported (target at most 1.02).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qm_test_plugins.hpp"
#include "sampling_plan_240.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/engine/sample_plugin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::sampling;

// One run of the plan's first octaves through `path`, loaded afresh.
double run_seconds(const std::string& path, const fs::path& root, std::size_t& takes) {
  fs::remove_all(root);
  const auto t0 = std::chrono::steady_clock::now();
  auto prepared = load_and_prepare_plugin(path, std::nullopt, qm::bench::PLAN_SAMPLE_RATE);
  SamplePluginParams p;
  p.plugin_path = path;
  p.output_dir = root;
  p.project_name = "Bench";
  p.start_note = 36;
  p.end_note = 84;
  p.step_size = qm::bench::PLAN_STEP;
  p.velocities.assign(std::begin(qm::bench::PLAN_VELOCITIES), std::end(qm::bench::PLAN_VELOCITIES));
  p.round_robins = 1;
  p.sustain_time = qm::bench::PLAN_SUSTAIN_S;
  p.release_time = qm::bench::PLAN_RELEASE_S;
  p.sample_rate = qm::bench::PLAN_SAMPLE_RATE;
  p.plugin = prepared.renderer.get();
  auto result = sample_plugin(std::move(p));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  takes = result.regions.size();
  fs::remove_all(root);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_SampleThroughTheClassPath(benchmark::State& state) {
  const std::string own = QM_TEST_SYNTH_BUNDLE;
  const std::string by_class = std::string(QM_TEST_DUO_BUNDLE) + "|class=" QM_DUO_SYNTH_ID;
  const fs::path root = qm::bench::disk_folder("qm-class-path-bench");
  std::vector<double> own_s, class_s;
  std::size_t own_takes = 0, class_takes = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      // Alternating which goes first evens out what the machine does meanwhile.
      if (turn % 2 == 0) {
        own_s.push_back(run_seconds(own, root, own_takes));
        class_s.push_back(run_seconds(by_class, root, class_takes));
      } else {
        class_s.push_back(run_seconds(by_class, root, class_takes));
        own_s.push_back(run_seconds(own, root, own_takes));
      }
    }
  }
  if (own_takes != class_takes) state.SkipWithError("the two runs made different takes");
  state.counters["takes"] = static_cast<double>(own_takes);
  state.counters["own_bundle_s"] = median(own_s);
  state.counters["class_path_s"] = median(class_s);
  state.counters["class_over_own"] = median(own_s) > 0.0 ? median(class_s) / median(own_s) : 0.0;
}
BENCHMARK(BM_SampleThroughTheClassPath)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
