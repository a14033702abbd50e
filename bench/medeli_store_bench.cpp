// The Medeli sample store: storing 2,000 distinct 5 s stereo sounds (MB/s of
// sample data, peak memory), asking again for all of them (nothing written;
// target <= 1.2x sha256sum over the same sample bytes, which the program
// times beside it), file_audio_key over a 1 GB WAV (peak memory; target
// <= 16 MB above the base), save against an index of 100,000 entries, and
// four threads storing at once against one (what the one lock costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_support.hpp"
#include "formats/medeli/medeli_store.hpp"
#include "formats/medeli/medeli_wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::formats::medeli;

constexpr int SOUNDS = 2000;
// Frames per channel; a stereo sound is 441,000 samples or 882,000 bytes, and 2,000 of them make
// 1.764 GB.
constexpr std::size_t FRAMES = 5 * 44100;

// The same seed gives the same samples again, which lets a second pass ask for known sounds.
// Sample 0 is seed * 977 modulo 32768, and as 977 is odd, seeds below 32768 all start differently:
// seed 1 with 977, seed 2 with 1954.
std::vector<std::int16_t> sound(int seed) {
  std::vector<std::int16_t> out(FRAMES * 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>((i * 31 + static_cast<std::size_t>(seed) * 977) & 0x7FFF);
  return out;
}

// Stores the seeds from first up to, but not including, first + count, holding one sound at a
// time. The key is computed from the samples before the store is asked; the callback does the
// writing, to the path the store hands it.
void store_all(SampleStore& store, int first, int count) {
  for (int s = first; s < first + count; ++s) {
    const auto audio = sound(s);
    const std::string key = audio_key(audio, 2, 44100);
    store.path_for(key, "Sound", [&](const fs::path& p) { write_wav(p, audio, 2, 44100, 60, std::nullopt); });
  }
}

void BM_StoreDistinctSounds(benchmark::State& state) {
  for (auto _ : state) {
    qm::bench::ScratchDir dir("qm_medeli_store_bench_");
    auto store = SampleStore::open(dir.dir / "s", dir.dir / "index.json");
    store_all(*store, 0, SOUNDS);
    store->save();
    // This span covers generating each sound and computing its key as well as the lookup.
    const auto again = std::chrono::steady_clock::now();
    store_all(*store, 0, SOUNDS);  // every sound known: nothing is written
    state.counters["again_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
    std::ofstream raw(dir.dir / "all.raw", std::ios::binary);
    for (int s = 0; s < SOUNDS; ++s) {
      const auto audio = sound(s);
      raw.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 2));
    }
    // Closed before sha256sum starts, as samples still in the stream's buffer would be missing
    // from what it reads.
    raw.close();
    const auto sha = std::chrono::steady_clock::now();
    std::system(("sha256sum '" + (dir.dir / "all.raw").string() + "' > /dev/null").c_str());
    state.counters["sha256sum_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - sha).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * SOUNDS * static_cast<std::int64_t>(FRAMES) *
                          4);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_StoreDistinctSounds)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FileAudioKeyOf1GB(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm_medeli_key_bench_");
  const fs::path file = dir.dir / "big.wav";
  {
    // 1 GB of stereo 16-bit audio written in blocks.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
    const auto block = sound(1);
    // Each block adds 882,000 bytes, so the loop stops after 1,218 blocks at 1,074,276,000 bytes,
    // just past 2^30. The write call counts frames, not samples, hence FRAMES and not
    // block.size().
    for (std::int64_t done = 0; done < (1LL << 30); done += static_cast<std::int64_t>(block.size()) * 2)
      sf_writef_short(sf, block.data(), static_cast<sf_count_t>(FRAMES));
    sf_close(sf);
  }
  // Called here for the peak_rss_MiB counter it leaves in state, read on the next line as the
  // base. Taking it after the file is written keeps the fixture's own memory out of
  // above_base_MiB.
  qm::bench::report_memory(state);
  const double base = state.counters["peak_rss_MiB"];
  for (auto _ : state) benchmark::DoNotOptimize(file_audio_key(file));
  qm::bench::report_memory(state);
  state.counters["above_base_MiB"] = state.counters["peak_rss_MiB"] - base;
}
BENCHMARK(BM_FileAudioKeyOf1GB)->Unit(benchmark::kSecond)->Iterations(1);

void BM_SaveWith100000Entries(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm_medeli_index_bench_");
  std::string text = "{\"audio\": {";
  for (int i = 0; i < 100000; ++i) {
    char key[65];
    // Pads the number to 64 hex digits, so entry 255 is 62 zeros and ff; the 65th byte holds the
    // terminator.
    std::snprintf(key, sizeof key, "%064x", i);
    text += std::string(i ? ", " : "") + "\"" + key + "\": \"s" + std::to_string(i) + ".wav\"";
  }
  // The temporary stream is closed here, before open reads the index.
  std::ofstream(dir.dir / "index.json") << text << "}, \"version\": 1}";
  auto store = SampleStore::open(dir.dir / "s", dir.dir / "index.json");
  int n = 0;
  for (auto _ : state) {
    // A new seed per iteration gives the store a new sound before each save; the time measured
    // includes making, hashing and writing it.
    const auto audio = sound(n++);
    store->path_for(audio_key(audio, 2, 44100), "x",
                    [&](const fs::path& p) { write_wav(p, audio, 2, 44100, 60, std::nullopt); });
    store->save();
  }
}
BENCHMARK(BM_SaveWith100000Entries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ThreadsStoringAtOnce(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    qm::bench::ScratchDir dir("qm_medeli_threads_bench_");
    auto store = SampleStore::open(dir.dir / "s");
    std::vector<std::thread> pool;
    // Each thread has its own hundred seeds, so thread 3 stores 300 to 399 and no two threads
    // store the same sound. t is captured by value because the loop goes on changing it while the
    // threads run.
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { store_all(*store, t * 100, 100); });
    // The threads use the store by reference, so they must end before it and the scratch directory
    // are destroyed; destroying an unjoined std::thread would also terminate the program.
    for (auto& th : pool) th.join();
  }
  // The total grows with the thread count: 88.2 MB for one thread, 352.8 MB for four.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * threads * 100 *
                          static_cast<std::int64_t>(FRAMES) * 4);
}
BENCHMARK(BM_ThreadsStoringAtOnce)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
