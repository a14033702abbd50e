// The TX16Wx drum-kit writer's steps before the first write, on a full
// kit: 128 keys x 16 velocity layers x 4 round robins (8,192 cells) over
// 500 shared 44.1 kHz sources. Time per step (build, validate with file
// checks, plan), the header probes the validation makes (one per distinct
// path: the counter "probes" stays 500) and peak memory; then the four
// documents of the same kit: time per document and its size in bytes; and
// the bundle export of a 128-key kit (4 layers x 2 round robins over N
// stereo 5 s sources, half 16-bit 44.1 kHz, half 24-bit 48 kHz; N is
// QM_BENCH_TXPERF_SOURCES, default 500): MB/s of source audio, peak memory
// (a few samples decoded at a time, each by its own worker), and in the same run the time of `cp` of
// the 16-bit sources plus `sox -b 16` of the 24-bit ones (target: the export
// within 1.5 times their sum, the counter "vs_tools").
#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/tx16wx/txperf_documents.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "formats/tx16wx/txperf_sample_plan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::formats::tx16wx;
using qm::Json;

// 128 x 16 x 4 cells over 500 sources means every source is used 16 times and the first 192 once
// more. LAYERS is tied to the velocity steps of 8 in project_state: 16 x 8 just covers the range.
constexpr int KEYS = 128;
constexpr int LAYERS = 16;
constexpr int ROUND_ROBINS = 4;
constexpr int SOURCES = 500;

// One directory for the whole run, created on the first call and shared by every benchmark here
// that needs files.
const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_txperf_drum_bench_");
  return dir;
}

// The lambda runs on the first call only; later calls return the same paths. Callers therefore ask
// for them in their setup, outside the timed loops.
const std::vector<std::string>& sources() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    std::vector<short> frames(4410, 0);
    // A sawtooth that wraps at 2000, so the audio is not silent: frame 54 holds 1998 and frame 55
    // holds 35.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<short>((i * 37) % 2000);
    for (int s = 0; s < SOURCES; ++s) {
      const fs::path p = scratch().dir / "src" / ("s" + std::to_string(s) + ".wav");
      SF_INFO info{};
      info.samplerate = 44100;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
      sf_writef_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
      sf_close(f);
      out.push_back(p.string());
    }
    return out;
  }();
  return paths;
}

Json project_state() {
  static const char* const ICONS[] = {"kick", "snare", "hihat", "toms", "cymbals", "latin-perc", "ethnic-perc", "sfx"};
  Json state = {{"kitName", "Bench Kit"}, {"keyIcons", Json::object()}, {"layers", Json::array()}};
  Json regions = Json::array();
  int n = 0;
  for (int key = 0; key < KEYS; ++key) {
    state["keyIcons"][std::to_string(key)] = ICONS[key % 8];
    for (int layer = 0; layer < LAYERS; ++layer) {
      for (int rr = 1; rr <= ROUND_ROBINS; ++rr) {
        regions.push_back({{"lokey", key},
                           {"hikey", key},
                           {"lovel", 1 + layer * 8},
                           {"hivel", layer == LAYERS - 1 ? 127 : 8 + layer * 8},
                           {"roundRobinIndex", rr},
                           {"samplePoolItemId", "s" + std::to_string(n % SOURCES)},
                           {"absolute_path", sources()[n % SOURCES]},
                           {"regionName", "Drum " + std::to_string(key)},
                           {"ampeg_release", 0.2}});
        // Runs on across keys and layers, so neighbouring cells use different sources. A key takes
        // 64 cells; cell 500 (key 7, layer 13, first round robin) starts again at s0. Pool id and
        // path use the same index, so one id stands for one file.
        ++n;
      }
    }
  }
  // All regions sit in a single project layer; the 16 velocity layers exist only as the regions'
  // lovel and hivel.
  state["layers"].push_back({{"name", "Kit"}, {"regions", std::move(regions)}});
  return state;
}

void BM_BuildModel(benchmark::State& state) {
  const Json project = project_state();
  for (auto _ : state) benchmark::DoNotOptimize(build_txperf_drum_model(project));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_BuildModel)->Unit(benchmark::kMillisecond);

void BM_ValidateWithFiles(benchmark::State& state) {
  const Json model = build_txperf_drum_model(project_state());
  std::atomic<std::size_t> probes{0};
  // Wraps the real file check to count its calls. The counter is atomic so that the count holds
  // even if the validator probes from several threads.
  const SourceProbe counting = [&](const std::string& path) {
    ++probes;
    return txperf_source_problem(path);
  };
  std::size_t errors = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    errors = validate_txperf_drum_kit(model, true, true, counting)["errors"].size();
    ++runs;
  }
  // The count adds up over all iterations, so it is divided by the runs: 1,500 probes in 3 runs
  // show as 500. A value near 8,192 would mean one probe per cell instead of one per path.
  state.counters["probes"] = static_cast<double>(probes) / static_cast<double>(runs);
  state.counters["errors"] = static_cast<double>(errors);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ValidateWithFiles)->Unit(benchmark::kMillisecond);

void BM_PlanSamples(benchmark::State& state) {
  const Json model = build_txperf_drum_model(project_state());
  std::size_t entries = 0;
  // The names argument is left empty here, while documents() passes the real matrix names to the
  // same call.
  for (auto _ : state) entries = plan_sample_files(model, {}).sample_plan.size();
  state.counters["plan_entries"] = static_cast<double>(entries);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_PlanSamples)->Unit(benchmark::kMillisecond);

// The shared input of the four serializer benchmarks: the model and the two results derived from
// it.
struct Documents {
  Json model;
  MatrixNames names;
  SamplePlanResult plan;
};

const Documents& documents() {
  static const Documents docs = [] {
    Documents d;
    // The order is fixed: the names are made from the model, and the plan from both.
    d.model = build_txperf_drum_model(project_state());
    d.names = matrix_names(d.model);
    d.plan = plan_sample_files(d.model, d.names);
    return d;
  }();
  return docs;
}

void BM_SerializeMatrices(benchmark::State& state) {
  const Documents& d = documents();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter gives the size of one set of matrices and does not grow
    // with the iterations.
    bytes = 0;
    for (const Json* key : keys_by_note(d.model)) {
      const std::int64_t note = (*key)["midiNote"].get<std::int64_t>();
      // at() throws when a note has no name or no wave paths, so a mismatch between model, names
      // and plan ends the run instead of producing a shorter document.
      bytes += serialize_txmatrix(*key, d.names.at(note), d.plan.wave_paths_by_note.at(note)).size();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_SerializeMatrices)->Unit(benchmark::kMillisecond);

void BM_SerializeProgram(benchmark::State& state) {
  const Documents& d = documents();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = serialize_txprog(d.model, d.names).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeProgram)->Unit(benchmark::kMillisecond);

void BM_SerializePerformance(benchmark::State& state) {
  const Documents& d = documents();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = serialize_txperf(d.model, "Bench Kit.txprog").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializePerformance)->Unit(benchmark::kMicrosecond);

void BM_SerializeManifest(benchmark::State& state) {
  const Documents& d = documents();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = serialize_manifest(d.model, d.names, d.plan.wave_paths_by_note).size();
  state.counters["bytes"] = static_cast<double>(bytes);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_SerializeManifest)->Unit(benchmark::kMillisecond);

int export_sources() {
  const char* v = std::getenv("QM_BENCH_TXPERF_SOURCES");
  // At least two, so that there is an even source for cp and an odd one for sox. Text that is not
  // a number reads as 0 and also becomes 2.
  return v != nullptr ? std::max(2, std::atoi(v)) : 500;
}

// Stereo 5 s sources: even ones 16-bit 44.1 kHz, odd ones 24-bit 48 kHz.
std::vector<std::string> export_source_files(std::uint64_t& bytes) {
  const fs::path dir = scratch().dir / "export_src";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  bytes = 0;
  for (int s = 0; s < export_sources(); ++s) {
    const bool deep = s % 2 == 1;
    const int rate = deep ? 48000 : 44100;
    const fs::path p = dir / ("s" + std::to_string(s) + ".wav");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (deep ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    // One second of interleaved stereo, hence twice the rate in samples. It is written five times
    // to make the 5 s, so the sine is computed once per pass but memory stays at one second.
    std::vector<double> frames(static_cast<std::size_t>(rate) * 2);
    for (int second = 0; second < 5; ++second) {
      for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = 0.3 * std::sin(0.001 * static_cast<double>(i + s) * (1.0 + (i % 2)));
      // The last argument counts frames, not samples: rate frames use up the whole buffer of rate
      // x 2 values.
      sf_writef_double(f, frames.data(), rate);
    }
    sf_close(f);
    // Read after the close, when the file has its final size. A 16-bit source has 882,000 bytes of
    // audio and a 24-bit one 1,440,000, plus their headers.
    bytes += fs::file_size(p);
    paths.push_back(p.string());
  }
  return paths;
}

Json export_model(const std::vector<std::string>& files) {
  Json regions = Json::array();
  Json icons = Json::object();
  std::size_t n = 0;
  for (int key = 0; key < 128; ++key) {
    icons[std::to_string(key)] = "kick";
    for (int layer = 0; layer < 4; ++layer) {
      for (int rr = 1; rr <= 2; ++rr) {
        // Here the regions lie flat at the top level with "rr" as the round robin field, unlike
        // the nested layers of project_state. Velocities split into 1-32, 33-64, 65-96 and 97-127,
        // the last cut at the MIDI limit. The 1,024 cells go round the files in order, so 500
        // sources are each used two or three times.
        regions.push_back({{"lokey", key},
                           {"lovel", 1 + layer * 32},
                           {"hivel", layer == 3 ? 127 : 32 + layer * 32},
                           {"rr", rr},
                           {"regionName", "Drum"},
                           {"absolute_path", files[n++ % files.size()]}});
      }
    }
  }
  return build_txperf_drum_model({{"kitName", "Export Bench"}, {"keyIcons", icons}, {"regions", regions}});
}

// Uses the steady clock, so a change of the system time during a long export cannot distort the
// result.
double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExportBundle(benchmark::State& state) {
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = export_source_files(bytes);
  const Json model = export_model(files);
  const fs::path out = scratch().dir / "export_out";
  const fs::path tools = scratch().dir / "tools_out";
  const auto run_tools = [&](bool durable) {
    // A single cp takes all the even files, while each odd file gets a sox process of its own.
    std::string cp = "cp";
    std::string sox;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i % 2 == 0) {
        cp += " '" + files[i] + "'";
      } else {
        sox += "sox '" + files[i] + "' -b 16 '" + (tools / ("s" + std::to_string(i) + ".wav")).string() + "'; ";
      }
    }
    cp += " '" + tools.string() + "'";
    // The durable floor: the same copies synced, as the export syncs its files.
    const std::string sync = durable ? "sync -f '" + tools.string() + "'" : "true";
    // The commands run one after the other and stop at the first that reports failure, so the sync
    // comes after both sets of copies. Without durable, "true" fills its place.
    if (std::system(cp.c_str()) != 0 || std::system(sox.c_str()) != 0 || std::system(sync.c_str()) != 0)
      state.SkipWithError("cp or sox failed");
  };
  const auto fresh = [&] {
    fs::remove_all(out);
    fs::remove_all(tools);
    // cp needs an existing directory to take several files, so tools is made again; out stays
    // absent for the export to start from nothing.
    fs::create_directories(tools);
    ::sync();  // nothing of the sources or earlier runs is still being written back
  };
  double export_s = 0.0;
  double tools_s = 0.0;
  double durable_s = 0.0;
  bool export_first = true;
  for (auto _ : state) {
    fresh();
    qm::bench::in_turn(
        export_first, [&] { export_s = seconds_of([&] { export_txperf_drum_kit(model, out.string(), true, false); }); },
        [&] { tools_s = seconds_of([&] { run_tools(false); }); });
    // Clears the first copies too, so the synced run writes new files as the unsynced one did, and
    // does not replace existing ones.
    fresh();
    durable_s = seconds_of([&] { run_tools(true); });
    export_first = !export_first;
    // Only the export counts as the benchmark's time; the tool runs and the clearing between them
    // reach the report through counters alone.
    state.SetIterationTime(export_s);
  }
  // Uses the last iteration's time, in units of 1,048,576 bytes: the 500 default sources hold
  // about 554 of them, so an export of 2 s shows about 277.
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1048576.0 / export_s;
  state.counters["export_s"] = export_s;
  state.counters["cp_sox_s"] = tools_s;
  state.counters["cp_sox_synced_s"] = durable_s;
  // Compares with the unsynced tools: 3.0 s against 2.5 s gives 1.2, within the target. The synced
  // time stands beside it as a counter of its own.
  state.counters["vs_tools"] = export_s / tools_s;
  qm::bench::report_memory(state);
  fs::remove_all(out);
  fs::remove_all(tools);
}
// Manual time makes the framework take the value from SetIterationTime. One iteration is set
// because each one runs the export and both rounds of tools over all sources.
BENCHMARK(BM_ExportBundle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
