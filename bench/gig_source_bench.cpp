// One 60 s stereo span read into GIG wave-pool PCM, against libsndfile
// reading the same span into memory at the width the writer asks for
// (target for the integer sources: at most 1.5 times libsndfile). The float
// figure includes the fades-free seed hash and the dither. Peak memory is the
// process's maximum resident size; one span is reported beside it.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "formats/gig/gig_source.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
// Compares read_pcm with plain libsndfile reads of the same whole file, for three sample formats.
// Sources writes the three WAVs once, on the first sources() call, which happens while a
// benchmark's arguments are evaluated and so before timing; the folder is removed at exit. Both
// helpers allocate their output inside the timed loop and pass a byte count to finish(), which
// derives the rate and the memory counters.
constexpr int kRate = 44100;
constexpr sf_count_t kFrames = 60LL * kRate;

struct Sources {
  fs::path dir;
  std::string pcm16, pcm24, flt;
  Sources() {
    dir = qm::bench::swept_temp_path("qm_gig_source_bench_");
    fs::create_directories(dir);
    pcm16 = write("s16.wav", SF_FORMAT_PCM_16);
    pcm24 = write("s24.wav", SF_FORMAT_PCM_24);
    flt = write("f32.wav", SF_FORMAT_FLOAT);
  }
  ~Sources() { fs::remove_all(dir); }
  std::string write(const std::string& name, int subtype) {
    const std::string path = (dir / name).string();
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<double> block(2 * 4096);
    for (sf_count_t done = 0; done < kFrames; done += 4096) {
      // The phase follows the running sample index, so blocks join without a jump: the second
      // block starts at index 8192. Left and right take successive points of one sine.
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5 * std::sin(0.003 * static_cast<double>(done * 2 + static_cast<sf_count_t>(i)));
      // The last block is short: 2,646,000 frames leave 4,080 after 645 full blocks.
      sf_writef_double(f, block.data(), std::min<sf_count_t>(4096, kFrames - done));
    }
    sf_close(f);
    return path;
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

void finish(benchmark::State& state, std::size_t span_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(span_bytes));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // KiB on Linux, and a high-water mark for the whole process, so a row can show the peak of an
  // earlier one.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["span_MiB"] = static_cast<double>(span_bytes) / 1048576.0;
}

void read_pcm_bench(benchmark::State& state, const std::string& path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rec = qm::formats::gig::read_pcm(path, 0, kFrames, {0, 0});
    bytes = rec.pcm.size();
    benchmark::DoNotOptimize(rec.pcm.data());
  }
  finish(state, bytes);
}

// T picks the libsndfile call; if constexpr drops the other calls, whose pointer types would not
// compile. out_width is the bytes a sample takes in the GIG, not sizeof(T): 24-bit samples sit in
// 4-byte ints but count as 3, which keeps the rates comparable with read_pcm.
template <typename T>
void libsndfile_bench(benchmark::State& state, const std::string& path, std::size_t out_width) {
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<T> buf(static_cast<std::size_t>(kFrames) * 2);
    if constexpr (sizeof(T) == 2) sf_readf_short(f, buf.data(), kFrames);
    else if constexpr (std::is_same_v<T, int>) sf_readf_int(f, buf.data(), kFrames);
    else sf_readf_double(f, buf.data(), kFrames);
    sf_close(f);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state, static_cast<std::size_t>(kFrames) * 2 * out_width);
}

void BM_ReadPcm16(benchmark::State& s) { read_pcm_bench(s, sources().pcm16); }
void BM_Libsndfile16(benchmark::State& s) { libsndfile_bench<short>(s, sources().pcm16, 2); }
void BM_ReadPcm24(benchmark::State& s) { read_pcm_bench(s, sources().pcm24); }
void BM_Libsndfile24(benchmark::State& s) { libsndfile_bench<int>(s, sources().pcm24, 3); }
void BM_ReadPcmFloatDithered(benchmark::State& s) { read_pcm_bench(s, sources().flt); }
void BM_LibsndfileFloat(benchmark::State& s) { libsndfile_bench<double>(s, sources().flt, 3); }

}  // namespace

BENCHMARK(BM_ReadPcm16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libsndfile16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPcm24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libsndfile24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPcmFloatDithered)->Unit(benchmark::kMillisecond);
// Registered last, so its buffer of doubles, about 40 MiB, cannot raise the peak shown for the
// other rows.
BENCHMARK(BM_LibsndfileFloat)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
