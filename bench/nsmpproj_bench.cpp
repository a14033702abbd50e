// Nord projects: reading generated projects of 1 000 and 10 000 zones
// (about 45 MB; target: the 10 000-zone read within 12x the 1 000-zone read
// and under 2 s), building their texts, and staging 500 stereo zones of 5 s
// as cuts against sox trimming the same spans (target: at most 1.5x).
// Peak memory is the process's maximum resident size.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/nord/nsmpproj_staging.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

using qm::bench::report_memory;

// The scratch folder, removed at exit after every sample set that lives in it.
struct Scratch {
  fs::path dir;
  Scratch() {
    fs::path d = qm::bench::swept_temp_path("qm_nsmpproj_bench_");
    fs::create_directories(d);
    dir = d;
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The folder is created by the first call, so a run that uses no files makes none. The static
// object removes it at exit.
const fs::path& scratch() {
  static const Scratch s;
  return s.dir;
}

// Keys wrap at 128, so 10,000 zones put about 78 on each key. Each zone claims 5 s of audio, but
// no sample files are made for it. The loop start moves with the index, so the zones differ, and
// at most reaches 10,999, well before the loop end.
Json regions(int zones) {
  Json out = Json::array();
  for (int i = 0; i < zones; ++i) {
    const int key = i % 128;
    out.push_back(Json{{"sample", "zone" + std::to_string(i) + ".wav"},
                       {"pitch_keycenter", key},
                       {"lokey", key},
                       {"hikey", key},
                       {"frames", 220500},
                       {"sample_rate", 44100},
                       {"loop_mode", "loop_forward"},
                       {"loop_start", 1000 + i},
                       {"loop_end", 200000}});
  }
  return out;
}

void BM_BuildText(benchmark::State& state) {
  const Json r = regions(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  // Assigning to a variable read after the loop keeps the size of the last text for the MB
  // counter.
  for (auto _ : state) bytes = qm::formats::nord::build_nsmpproj_text(r, "Bench").size();
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  report_memory(state);
}
BENCHMARK(BM_BuildText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadProject(benchmark::State& state) {
  const int zones = static_cast<int>(state.range(0));
  // The zone count is part of the name, so the runs with 1,000 and 10,000 zones do not overwrite
  // each other's project.
  const fs::path project = scratch() / ("p" + std::to_string(zones) + ".nsmpproj");
  {
    // The inner block closes the stream, so the whole text is in the file before the first read.
    std::ofstream out(project, std::ios::binary);
    out << qm::formats::nord::build_nsmpproj_text(regions(zones), "Bench");
  }
  for (auto _ : state) {
    const Json result = qm::formats::nord::read_nsmpproj(project.string());
    benchmark::DoNotOptimize(result);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(project)) / 1e6;
  report_memory(state);
}
BENCHMARK(BM_ReadProject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int STAGE_ZONES = 500;
constexpr std::int64_t FRAMES = 5 * 44100;

const std::vector<fs::path>& stereo_sources() {
  // The lambda runs once, for whichever staging benchmark comes first. Both benchmarks ask for the
  // files before their loop, so writing them is not timed, and both cut the same sources.
  static const std::vector<fs::path> files = [] {
    fs::create_directories(scratch() / "src");
    std::vector<fs::path> out;
    // One buffer serves all the files, since each pass overwrites every sample. The tones take 50
    // pitches, from about 70 Hz to 3.5 kHz, and the second channel is shifted by one radian so
    // that the two differ.
    qm::AudioBuffer<double> audio(2, FRAMES);
    for (int i = 0; i < STAGE_ZONES; ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i % 50 + 1) * static_cast<double>(f) + static_cast<double>(c));
      const fs::path p = scratch() / "src" / ("s" + std::to_string(i) + ".wav");
      qm::model::write_audio(p, audio, 44100, "PCM_16");
      out.push_back(p);
    }
    return out;
  }();
  return files;
}

// The cut span: 0.5 s in, 4 s long.
constexpr std::int64_t CUT_START = 22050, CUT_END = 22050 + 4 * 44100;

void BM_StageCuts(benchmark::State& state) {
  const auto& files = stereo_sources();
  const fs::path dest = scratch() / "staged";
  fs::create_directories(dest);
  const Json region = Json{{"sampleStart", CUT_START}, {"sampleEnd", CUT_END}};
  for (auto _ : state) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The span is dereferenced below, so the region must yield one. Frames 22050 to 198450 lie
      // inside the 220500 of each source.
      const auto span = qm::formats::nord::trim_span(files[i].string(), region);
      qm::formats::nord::write_trimmed(files[i].string(), (dest / files[i].filename()).string(), region, *span);
    }
  }
  // The 4 is two channels of two bytes. 500 files of 176400 frames make 352.8 MB per pass.
  const double mb = static_cast<double>(files.size()) * (CUT_END - CUT_START) * 4 / 1e6;
  // This counter kind multiplies by the number of passes before dividing by the time, so mb must
  // be the amount of one pass.
  state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
  report_memory(state);
}
BENCHMARK(BM_StageCuts)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SoxTrim(benchmark::State& state) {
  const auto& files = stereo_sources();
  const fs::path dest = scratch() / "sox";
  fs::create_directories(dest);
  for (auto _ : state) {
    for (const auto& f : files) {
      // trim takes a start and a length, not an end, hence the difference of 176400. The s suffix
      // makes both numbers samples instead of seconds.
      const std::string cmd = "sox '" + f.string() + "' '" + (dest / f.filename()).string() + "' trim " +
                              std::to_string(CUT_START) + "s " + std::to_string(CUT_END - CUT_START) + "s";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    }
  }
  const double mb = static_cast<double>(files.size()) * (CUT_END - CUT_START) * 4 / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
}
// Each file starts a process of its own, and its CPU time would not count for this one. Wall-clock
// time, also used for the cuts, keeps the two comparable.
BENCHMARK(BM_SoxTrim)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
