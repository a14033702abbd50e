// A full serial sampling run in this process of the 240-job plan
// (sampling_plan_240.hpp) on disk. Reports the wall time against the bare
// render of the same notes through the hosting layer, the time inside the
// plug-in's own render calls and the run thread's CPU time beside it, audio
// seconds rendered per wall second, the mean post-process and write time of
// one take portion,
// the peak resident memory, and how much of the writing overlapped with
// rendering. Beside it, a legato run of 12 transitions at two velocities,
// its wall time split into renders, take processing and writing, against the
// sampling run's post-process and write time for takes of the same length.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "qm_test_plugins.hpp"
#include "sampling_plan_240.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/legato/legato_run.hpp"
#include "sampling/engine/sample_plugin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::sampling;

long long ms_field(const std::string& message, const std::string& prefix) {
  if (message.rfind(prefix, 0) != 0) return -1;
  return std::stoll(message.substr(prefix.size()));
}

// Times every render of the instance it wraps; resets reach the instance
// as they would unwrapped.
class TimedRenderer : public RenderTarget, public ResettableInstance {
 public:
  explicit TimedRenderer(RenderTarget& inner) : inner_(inner) {}
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    const auto t0 = std::chrono::steady_clock::now();
    RenderResult out = inner_.render(messages, options);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  }
  std::optional<qm::Json> reported_latency_samples() override { return inner_.reported_latency_samples(); }
  const void* identity() const override { return inner_.identity(); }
  void reset() override { reset_instance(inner_); }
  double seconds = 0.0;

 private:
  RenderTarget& inner_;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SampleRun240Jobs(benchmark::State& state) {
  const double bare_s = qm::bench::bare_render_seconds();
  auto prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, qm::bench::PLAN_SAMPLE_RATE);
  const fs::path root = qm::bench::disk_folder("qm-engine-bench");
  double audio_s = 0.0, wall_s = 0.0, render_s = 0.0, write_s = 0.0, plugin_s = 0.0;
  long long post_ms = 0, post_n = 0, write_ms = 0, write_n = 0;
  double render_cpu_s = 0.0;
  for (auto _ : state) {
    fs::remove_all(root);
    std::mutex m;
    SamplePluginParams p;
    p.plugin_path = QM_TEST_SYNTH_BUNDLE;
    p.output_dir = root;
    p.project_name = "Bench";
    p.start_note = qm::bench::PLAN_START_NOTE;
    p.end_note = qm::bench::PLAN_END_NOTE;
    p.step_size = qm::bench::PLAN_STEP;
    p.velocities.assign(std::begin(qm::bench::PLAN_VELOCITIES), std::end(qm::bench::PLAN_VELOCITIES));
    p.round_robins = qm::bench::PLAN_ROUND_ROBINS;
    p.sustain_time = qm::bench::PLAN_SUSTAIN_S;
    p.release_time = qm::bench::PLAN_RELEASE_S;
    p.sample_rate = qm::bench::PLAN_SAMPLE_RATE;
    TimedRenderer timed(*prepared.renderer);
    p.plugin = &timed;
    p.perf_callback = [&](const std::string& msg) {
      std::lock_guard lock(m);
      if (auto v = ms_field(msg, "postprocess ms "); v >= 0) post_ms += v, ++post_n;
      if (auto v = ms_field(msg, "write wav ms "); v >= 0) write_ms += v, ++write_n;
    };
    PluginProfile& prof = plugin_profile(*prepared.renderer);
    const double a0 = prof.audio_seconds_total, r0 = prof.render_time_total, w0 = prof.write_time_total;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    auto result = sample_plugin(std::move(p));
    render_cpu_s += thread_cpu_seconds() - cpu0;
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(result.regions.size());
    plugin_s += timed.seconds;
    audio_s += prof.audio_seconds_total - a0;
    render_s += prof.render_time_total - r0;
    write_s += prof.write_time_total - w0;
  }
  fs::remove_all(root);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double runs = static_cast<double>(state.iterations());
  state.counters["bare_render_s"] = bare_s;
  state.counters["wall_s"] = wall_s / runs;
  // The run's own thread (it renders every take): what load on other cores
  // barely moves.
  state.counters["render_thread_cpu_s"] = render_cpu_s / runs;
  state.counters["x_bare"] = bare_s > 0.0 ? wall_s / runs / bare_s : 0.0;
  state.counters["audio_s_per_wall_s"] = audio_s / wall_s;
  // The plug-in's own render calls in the run (the takes, their tails and
  // the clearing renders between them), and the wall time around them.
  state.counters["plugin_render_s"] = plugin_s / runs;
  state.counters["x_plugin_render"] = plugin_s > 0.0 ? wall_s / plugin_s : 0.0;
  state.counters["postprocess_ms_per_portion"] = post_n ? static_cast<double>(post_ms) / post_n : 0.0;
  state.counters["write_ms_per_portion"] = write_n ? static_cast<double>(write_ms) / write_n : 0.0;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Writing that did not add to the wall time ran while the run rendered.
  const double hidden = std::clamp(render_s + write_s - wall_s, 0.0, write_s);
  state.counters["write_overlap_fraction"] = write_s > 0.0 ? hidden / write_s : 0.0;
}
BENCHMARK(BM_SampleRun240Jobs)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

constexpr int LEGATO_PAIRS = 12;

// The sampling run's processing + write time of one take, for takes as long
// as a legato take (3.0 s held + 0.05 s), from the same two figures the
// legato run reports: both runs time a take's processing and its file write
// with one clock at the same edges. Beside it, what the run's whole-millisecond
// "postprocess ms" lines and its write seconds give, the figure this
// comparison used before: it drops up to a millisecond per take and leaves
// the render thread's share of the processing out.
struct SamplingPerTake {
  double ms = 0.0;
  double from_log_lines_ms = 0.0;
};

SamplingPerTake sampling_ms_per_take(PreparedPlugin& prepared, const fs::path& root) {
  fs::remove_all(root);
  SamplePluginParams p;
  p.plugin_path = QM_TEST_SYNTH_BUNDLE;
  p.output_dir = root;
  p.project_name = "Same";
  p.start_note = 48;
  p.end_note = 48 + LEGATO_PAIRS - 1;
  p.step_size = 1;
  p.velocities = {64, 127};
  p.sustain_time = 3.0;
  p.release_time = 0.05;
  p.add_release = false;
  p.sample_rate = 48000;
  p.plugin = prepared.renderer.get();
  std::mutex m;
  long long post_ms = 0;
  p.perf_callback = [&](const std::string& msg) {
    std::lock_guard lock(m);
    if (auto v = ms_field(msg, "postprocess ms "); v >= 0) post_ms += v;
  };
  const auto result = sample_plugin(std::move(p));
  fs::remove_all(root);
  const auto takes = static_cast<double>(result.regions.size());
  if (takes == 0) return {};
  return {(result.process_seconds + result.write_seconds) * 1000.0 / takes,
          (static_cast<double>(post_ms) + result.write_seconds * 1000.0) / takes};
}

void BM_LegatoRun12Pairs(benchmark::State& state) {
  auto prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  const fs::path root = qm::bench::disk_folder("qm-legato-bench");
  double wall_s = 0.0, render_s = 0.0, process_s = 0.0, write_s = 0.0, audio_s = 0.0;
  std::size_t takes = 0;
  for (auto _ : state) {
    fs::remove_all(root);
    TimedRenderer timed(*prepared.renderer);
    SampleLegatoParams p;
    p.plugin_path = QM_TEST_SYNTH_BUNDLE;
    p.output_dir = root;
    p.project_name = "Bench";
    p.direction = "up";
    for (int i = 0; i < LEGATO_PAIRS; ++i) p.pairs.push_back({{"source", 48 + i}, {"target", 49 + i}});
    p.velocities = qm::Json{64, 127};
    p.sample_rate = 48000;
    p.plugin = &timed;
    PluginProfile& prof = plugin_profile(*prepared.renderer);
    const double a0 = prof.audio_seconds_total;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = sample_legato(std::move(p));
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    takes += result.regions.size();
    render_s += timed.seconds;  // the takes and every clearing render between them
    process_s += result.process_seconds;
    write_s += result.write_seconds;
    audio_s += prof.audio_seconds_total - a0;
  }
  const double per_take_ms = takes ? (process_s + write_s) * 1000.0 / static_cast<double>(takes) : 0.0;
  const SamplingPerTake sampling = sampling_ms_per_take(prepared, root);
  const double sampling_ms = sampling.ms;
  fs::remove_all(root);
  const double runs = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall_s / runs;
  state.counters["render_s"] = render_s / runs;
  state.counters["processing_s"] = process_s / runs;
  state.counters["write_s"] = write_s / runs;
  state.counters["other_s"] = (wall_s - render_s - process_s - write_s) / runs;
  state.counters["audio_s_per_wall_s"] = wall_s > 0.0 ? audio_s / wall_s : 0.0;
  state.counters["legato_process_write_ms_per_take"] = per_take_ms;
  state.counters["sampling_process_write_ms_per_take"] = sampling_ms;
  state.counters["x_sampling"] = sampling_ms > 0.0 ? per_take_ms / sampling_ms : 0.0;
  state.counters["sampling_ms_per_take_from_log_lines"] = sampling.from_log_lines_ms;
}
BENCHMARK(BM_LegatoRun12Pairs)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
