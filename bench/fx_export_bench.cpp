// The processed-sample export of 100 regions of 5 s stereo (48 kHz, 24-bit
// sources) through one insert of the test effect, against the rack's tail
// render alone on the same audio already in memory (target: at most 1.3
// times). Both report the time per region; the export also the peak resident
// size, measured before the in-memory copy of all regions exists, and the
// CPU time per region of the rendering thread, of all the others, and of
// the readers and the writers among them. The third reports the ratio from
// the two taking turns within one run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/fx/fx_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"
#include "common/value.hpp"
#include "fx_rack_binding.hpp"
#include "model/audio_io.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "qm_test_plugins.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int RATE = 48000;
constexpr int REGIONS = 100;
constexpr sf_count_t FRAMES = 5 * RATE;
constexpr int TAIL_MS = 3000;

struct Setup {
  qm::bench::ScratchDir scratch{"qm_fx_export_bench_"};
  std::vector<std::string> sources;
  Setup() {
    for (int i = 0; i < REGIONS; ++i)
      sources.push_back(qm::bench::write_stereo_tone(scratch.dir / "src" / ("Pad " + std::to_string(i) + ".wav"), RATE,
                                                     FRAMES, SF_FORMAT_WAV | SF_FORMAT_PCM_24, i));
    qm::app::register_session_root((scratch.dir / "src").string());
    qm::bind_fx_rack_for_exports();
    qm::plugins::get_fx_rack().load_slot(0, QM_TEST_FX_BUNDLE);
  }
};

using Clock = std::chrono::steady_clock;

double per_region_ms(const benchmark::State& state, Clock::duration timed) {
  return std::chrono::duration<double, std::milli>(timed).count() / (static_cast<double>(state.iterations()) * REGIONS);
}

Setup& setup() {
  static Setup s;
  return s;
}

qm::Json payload(const Setup& s) {
  qm::Json regions = qm::Json::array();
  for (int i = 0; i < REGIONS; ++i)
    regions.push_back(qm::Json{{"absolute_path", s.sources[static_cast<std::size_t>(i)]},
                               {"sample", "Pad " + std::to_string(i) + ".wav"},
                               {"pitch_keycenter", 60},
                               {"start", 0},
                               {"end", FRAMES},
                               {"loop_start", RATE},
                               {"loop_end", 4 * RATE},
                               {"loop_mode", "loop_continuous"}});
  return qm::Json{{"output_dir", (s.scratch.dir / "out").string()},
                  {"project_name", "Bench"},
                  {"bit_depth", "24"},
                  {"tail_ms", TAIL_MS},
                  {"regions", std::move(regions)}};
}

// The sources decoded into the rack's samples, as the alone side renders
// them.
std::vector<qm::AudioBuffer<float>> decoded_inputs(const Setup& s) {
  std::vector<qm::AudioBuffer<float>> inputs;
  for (const std::string& path : s.sources) {
    auto [audio, rate] = qm::model::load_audio_as_channel_first(path);
    qm::AudioBuffer<float> f(audio.channels(), audio.frames());
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (std::size_t i = 0; i < audio.frames(); ++i) f.at(c, i) = static_cast<float>(audio.at(c, i));
    inputs.push_back(std::move(f));
  }
  return inputs;
}

// CPU time the export's calling thread, which renders, and its other
// threads spent; of those, the shared helper threads that read the sources
// (the writers are the rest: they end with the export).
struct ExportCpu {
  double caller_s = 0, others_s = 0, readers_s = 0;
};

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of this process's helper-pool threads so far, from the
// scheduler's own count in nanoseconds.
double helper_cpu_seconds() {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "qm-helper") continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) total += ns * 1e-9;
  }
  return total;
}

// One export into an emptied folder, timed without the clearing; false
// (and the benchmark skipped) when a region failed.
bool timed_export(benchmark::State& state, const Setup& s, const qm::Json& body, Clock::duration& timed,
                  std::size_t& written, ExportCpu* cpu = nullptr) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(s.scratch.dir / "out", ec);
  // What an earlier run left unwritten is flushed outside the timing: the
  // kernel throttles a writer once too much waits to be written.
  ::sync();
  state.ResumeTiming();
  const double readers0 = cpu != nullptr ? helper_cpu_seconds() : 0.0;
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto started = Clock::now();
  const qm::Json reply = qm::api::fx_export_processed(body);
  timed += Clock::now() - started;
  if (cpu != nullptr) {
    const double caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    cpu->caller_s += caller;
    cpu->others_s += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - caller;
    cpu->readers_s += helper_cpu_seconds() - readers0;
  }
  written = reply["results"].size();
  for (const char* list : {"errors", "warnings"})
    if (!reply[list].empty()) {
      // The first one tells what went wrong; a hundred would bury it.
      state.SkipWithError((std::string(list) + ": " + reply[list][0].dump()).c_str());
      return false;
    }
  return true;
}

// Every region once through process_with_tail; answers the frames of the
// last render.
std::size_t render_alone(const std::vector<qm::AudioBuffer<float>>& inputs, Clock::duration& timed) {
  std::size_t frames = 0;
  const auto started = Clock::now();
  for (const auto& in : inputs) {
    auto out = qm::plugins::get_fx_rack().process_with_tail(in, RATE, TAIL_MS, std::nullopt);
    frames = out.frames();
    benchmark::DoNotOptimize(out);
  }
  timed += Clock::now() - started;
  return frames;
}

void BM_ExportProcessed(benchmark::State& state) {
  Setup& s = setup();
  const qm::Json body = payload(s);
  std::size_t written = 0;
  Clock::duration timed{};
  ExportCpu cpu;
  for (auto _ : state)
    if (!timed_export(state, s, body, timed, written, &cpu)) return;
  state.counters["regions_written"] = static_cast<double>(written);
  state.counters["ms_per_region"] = per_region_ms(state, timed);
  // The rendering thread's CPU beside the readers' and writers': what the
  // others spend streams through the caches the render shares with them.
  const double regions = static_cast<double>(state.iterations()) * REGIONS;
  state.counters["caller_cpu_ms_per_region"] = cpu.caller_s * 1e3 / regions;
  state.counters["others_cpu_ms_per_region"] = cpu.others_s * 1e3 / regions;
  state.counters["readers_cpu_ms_per_region"] = cpu.readers_s * 1e3 / regions;
  state.counters["writers_cpu_ms_per_region"] = (cpu.others_s - cpu.readers_s) * 1e3 / regions;
  qm::bench::report_memory(state);
}

void BM_ProcessWithTailAlone(benchmark::State& state) {
  Setup& s = setup();
  const std::vector<qm::AudioBuffer<float>> inputs = decoded_inputs(s);
  std::size_t frames = 0;
  Clock::duration timed{};
  for (auto _ : state) frames = render_alone(inputs, timed);
  state.counters["rendered_s"] = static_cast<double>(frames) / RATE;
  state.counters["ms_per_region"] = per_region_ms(state, timed);
}

// The ratio itself: exports and alone renders take turns (each round starts
// with the side the last one ended on), so a machine whose load drifts
// weighs on both sides alike. Besides the ratio of the sums, the median of
// the rounds' ratios, which one disturbed round cannot move.
void BM_ExportOverAlone(benchmark::State& state) {
  Setup& s = setup();
  const qm::Json body = payload(s);
  const std::vector<qm::AudioBuffer<float>> inputs = decoded_inputs(s);
  std::size_t written = 0;
  Clock::duration exported{}, alone{};
  std::vector<double> ratios;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  bool export_first = true;
  for (auto _ : state) {
    const Clock::duration e0 = exported, a0 = alone;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == export_first) {
        if (!timed_export(state, s, body, exported, written)) return;
      } else {
        render_alone(inputs, alone);
      }
    }
    export_first = !export_first;
    ratios.push_back(seconds(exported - e0) / seconds(alone - a0));
  }
  state.counters["export_ms_per_region"] = per_region_ms(state, exported);
  state.counters["alone_ms_per_region"] = per_region_ms(state, alone);
  state.counters["ratio"] = seconds(exported) / seconds(alone);
  state.counters["median_ratio"] = qm::bench::percentile(ratios, 0.5);
  state.counters["regions_written"] = static_cast<double>(written);
}

}  // namespace

BENCHMARK(BM_ExportProcessed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ProcessWithTailAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportOverAlone)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

BENCHMARK_MAIN();
