// read_ppf of one voice of 500 stereo keybanks (5 s pairs at 44.1 kHz, about
// 441 MB of samples) into an empty folder, in MB/s of sample data with the
// read's own peak memory (over the parsed pack it is given), against writing the same PCM as WAV files with libsndfile alone
// (the I/O floor; target at most 1.5x); and 8 threads reading the voice into
// one folder against 1. Each file the reader writes is synced before it is
// renamed into place, so the floor is shown both plain and synced; both are
// written in the same rounds as the read, taking turns with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_voice_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;

constexpr int PAIRS = 500;
constexpr std::size_t FRAMES = 5 * 44100;

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_ppf_voice_bench_");
  return dir;
}

std::vector<std::int16_t> tone(int seed) {
  std::vector<std::int16_t> pcm(FRAMES);
  for (std::size_t f = 0; f < FRAMES; ++f)
    pcm[f] = static_cast<std::int16_t>(9000 * std::sin(0.0007 * (seed + 1) * static_cast<double>(f)));
  return pcm;
}

const ppf::PpfPack& pack() {
  static const ppf::PpfPack p = [] {
    ::setenv("QUILLMERE_USER_DATA", (scratch().dir / "data").c_str(), 1);
    ppf::PackContents contents;
    contents.guid = "bench";
    contents.title = "Bench";
    std::string xml = "<uvf><voiceType>UNIVERSAL</voiceType><voiceName>Bench</voiceName><waveform>";
    for (int k = 0; k < PAIRS; ++k) {
      auto left = ppf::wave_entry("L" + std::to_string(k), ppf::build_ytwv(tone(2 * k), 44100));
      auto right = ppf::wave_entry("R" + std::to_string(k), ppf::build_ytwv(tone(2 * k + 1), 44100));
      xml += "<keybank><noteLimitLo>C3</noteLimitLo><noteLimitHi>C3</noteLimitHi>"
             "<sample position=\"LEFT\"><waveFile>" +
             left.euid +
             "</waveFile></sample>"
             "<sample position=\"RIGHT\"><waveFile>" +
             right.euid + "</waveFile></sample></keybank>";
      contents.waves.push_back(std::move(left));
      contents.waves.push_back(std::move(right));
    }
    contents.voices.push_back({"v", "Bench", "T010", xml + "</waveform></uvf>"});
    return ppf::parse_ppf(ppf::pack_bytes(contents));
  }();
  return p;
}

double megabytes() { return 2.0 * PAIRS * FRAMES * 2 / 1e6; }

// The seconds libsndfile alone takes to write the 500 pairs as WAV files
// into a fresh folder (each synced before the next when `synced`, as the
// reader's atomic writes are); the tones are made outside the time.
double floor_seconds(bool synced, int run) {
  const fs::path out = scratch().dir / ("floor" + std::to_string(run) + (synced ? "s" : "p"));
  fs::create_directories(out);
  std::vector<std::int16_t> frames(2 * FRAMES);
  double seconds = 0;
  for (int k = 0; k < PAIRS; ++k) {
    const auto l = tone(2 * k), r = tone(2 * k + 1);
    for (std::size_t f = 0; f < FRAMES; ++f) {
      frames[2 * f] = l[f];
      frames[2 * f + 1] = r[f];
    }
    const auto start = std::chrono::steady_clock::now();
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const int fd = ::open((out / (std::to_string(k) + ".wav")).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    sf_writef_short(f, frames.data(), static_cast<sf_count_t>(FRAMES));
    sf_close(f);
    if (synced) ::fsync(fd);
    ::close(fd);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove_all(out);
  return seconds;
}

// range(0) threads read the voice into one folder at once. With one thread
// each round also writes the floor, plain and synced, before or after the
// read in turn: the ratios are the medians of the rounds'.
void BM_ReadPpf(benchmark::State& state) {
  const auto& p = pack();
  const int threads = static_cast<int>(state.range(0));
  int run = 0;
  double read_peak = -1;
  std::vector<double> reads, plain, synced, to_plain, to_synced;
  for (auto _ : state) {
    const fs::path out = scratch().dir / ("out" + std::to_string(threads) + "_" + std::to_string(run++));
    double t_read = 0;
    auto read = [&] {
      // The read's own memory: the first round's peak over what was
      // resident (the parsed pack) when it began.
      double resident = 0;
      if (read_peak < 0) {
        qm::bench::reset_peak_memory();
        resident = qm::bench::resident_mib();
      }
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] { benchmark::DoNotOptimize(ppf::read_ppf("unused.ppf", out, {0, &p})); });
      for (auto& w : workers) w.join();
      t_read = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (read_peak < 0) read_peak = qm::bench::peak_memory_mib() - resident;
    };
    if (threads == 1) {
      double t_plain = 0, t_synced = 0;
      qm::bench::in_turn(run % 2 == 1, read, [&] {
        t_plain = floor_seconds(false, run);
        t_synced = floor_seconds(true, run);
      });
      plain.push_back(t_plain);
      synced.push_back(t_synced);
      to_plain.push_back(t_read / t_plain);
      to_synced.push_back(t_read / t_synced);
    } else {
      read();
    }
    state.SetIterationTime(t_read);
    reads.push_back(t_read);
    fs::remove_all(out);
  }
  state.counters["MB_per_s"] = megabytes() / qm::bench::percentile(reads, 0.5);
  state.counters["read_peak_MiB"] = read_peak;
  if (threads == 1) {
    state.counters["floor_s"] = qm::bench::percentile(plain, 0.5);
    state.counters["synced_floor_s"] = qm::bench::percentile(synced, 0.5);
    state.counters["ratio_to_floor"] = qm::bench::percentile(to_plain, 0.5);
    state.counters["ratio_to_synced_floor"] = qm::bench::percentile(to_synced, 0.5);
  }
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ReadPpf)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
