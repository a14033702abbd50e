// The TX16Wx program writer and the bundle check on a program of 5,000
// regions over 500 waves: write time, check time (WAV headers per second in
// the counter), peak memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "formats/tx16wx/tx_bundle_validation.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/sample_metadata.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::formats::tx16wx;
using qm::Json;

// Standard output to /dev/null while it lives: the writer prints a report
// block per group.
struct QuietStdout {
  int saved = -1;
  QuietStdout() {
    // Text still buffered belongs to the old target, so it is flushed before descriptor 1 changes;
    // left in the buffer, it would end up in /dev/null.
    std::fflush(stdout);
    // dup2 closes the old descriptor 1, so this duplicate is the one way back to it for the
    // destructor.
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    // What was printed during the quiet time must leave the buffer while descriptor 1 still points
    // at /dev/null, or it would show up among the benchmark's results.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

Json make_regions() {
  Json regions = Json::array();
  for (int i = 0; i < 5000; ++i) {
    // Each run of 500 regions uses every wave once and forms one velocity layer of 12 steps, from
    // 1-12 up to 109-120. Region 1234 takes wave 234, key 24 + 234 % 96 = 66, layer 2 and
    // velocities 25 to 36. With 500 waves on 96 keys, five or six waves share a key within a
    // layer.
    const int wave = i % 500;
    regions.push_back({{"sample", "w" + std::to_string(wave) + ".wav"},
                       {"pitch_keycenter", 24 + wave % 96},
                       {"lokey", 24 + wave % 96},
                       {"hikey", 24 + wave % 96},
                       {"lovel", 1 + (i / 500) * 12},
                       {"hivel", 12 + (i / 500) * 12},
                       {"layerIndex", i / 500},
                       {"loop_mode", "loop_forward"},
                       {"loop_start", 100},
                       {"loop_end", 4000},
                       {"volume", -0.5 * (i % 7)},
                       {"pan", i % 11 - 5},
                       {"fine_tune", i % 5}});
  }
  return regions;
}

void write_wavs(const fs::path& dir) {
  for (int w = 0; w < 500; ++w) {
    const fs::path file = dir / "Samples" / ("w" + std::to_string(w) + ".wav");
    fs::create_directories(file.parent_path());
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
    // A tenth of a second at 44.1 kHz, long enough to hold the regions' loop from 100 to 4000.
    std::vector<short> pcm(4410, 100);
    sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(sf);
    // Runs after sf_close, once libsndfile has completed the header. The key follows the same
    // formula as pitch_keycenter in make_regions; change both together.
    qm::model::embed_wav_sampler_metadata(file, 24 + w % 96);
  }
}

void BM_WriteProgram5000(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-txwrite-");
  for (auto _ : state) {
    // Built anew inside the loop, so the measured time includes making the 5,000 records as well
    // as writing them.
    Json regions = make_regions();
    const QuietStdout quiet;
    auto result = write_txprog((scratch.dir / "P.txprog").string(), "Samples", regions, "Bench");
    benchmark::DoNotOptimize(result);
  }
  qm::bench::report_memory(state);
}
BENCHMARK(BM_WriteProgram5000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CheckProgram5000(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-txcheck-");
  write_wavs(scratch.dir);
  Json regions = make_regions();
  {
    // The inner scope gives standard output back before the timed loop starts.
    const QuietStdout quiet;
    write_txprog((scratch.dir / "P.txprog").string(), "Samples", regions, "Bench");
  }
  Json report;
  for (auto _ : state) report = validate_txprog_bundle(scratch.dir.string(), "P.txprog", 500);
  // A failed check does not stop the benchmark; it only turns this counter to 0, so look at it
  // before trusting the times.
  state.counters["ok"] = report["ok"].get<bool>() ? 1 : 0;
  state.counters["wav_headers_per_s"] = benchmark::Counter(500, benchmark::Counter::kIsIterationInvariantRate);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_CheckProgram5000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The Pa5X baseline and Korg strict checks of the same bundle.
void BM_Pa5xValidators5000(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-txpa5x-");
  write_wavs(scratch.dir);
  Json regions = make_regions();
  // Declared outside the quiet scope because the loop below still needs the layer count and names,
  // and left empty until the writer returns them.
  std::optional<TxprogWriteResult> written;
  {
    const QuietStdout quiet;
    written = write_txprog((scratch.dir / "P.txprog").string(), "Samples", regions, "Bench", "full", true);
  }
  Json strict;
  for (auto _ : state) {
    const QuietStdout quiet;
    benchmark::DoNotOptimize(validate_pa5x_baseline_safety(scratch.dir, "P.txprog", true));
    // The expected layers come from the writer's own result, so the strict check compares the
    // bundle with what the writer reported.
    strict = validate_korg_strict_bundle(scratch.dir, "P.txprog", written->expected_layer_count,
                                         Json(written->expected_layer_names));
  }
  // Each iteration reads the 500 WAV headers twice, once per validator.
  state.counters["wav_headers_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_Pa5xValidators5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
