// Render checks of native sampling sessions: 500 ten-second stereo float
// renders read through checked_render_audio against reading the same files
// with libsndfile alone (target <= 1.2x), and one orphan-sweep pass over
// 1,000 render folders.
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench_support.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int RENDERS = 500;
constexpr int RATE = 48000;

// One ten-second stereo float render under 500 names (hard links): the files
// are as many as the target names, the disk and page cache hold one.
struct RenderFolder {
  qm::bench::ScratchDir scratch{"qm-native-checks-"};
  std::vector<std::string> names;
  RenderFolder() {
    const fs::path first = scratch.dir / "src" / "r00000.wav";
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(first.c_str(), SFM_WRITE, &info);
    std::vector<float> frames(static_cast<std::size_t>(RATE) * 10 * 2);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
    sf_writef_float(f, frames.data(), RATE * 10);
    sf_close(f);
    names.push_back("r00000.wav");
    for (int i = 1; i < RENDERS; ++i) {
      std::string name = "r" + std::to_string(100000 + i).substr(1) + ".wav";
      fs::create_hard_link(first, scratch.dir / "src" / name);
      names.push_back(name);
    }
  }
};

RenderFolder& folder() {
  static RenderFolder f;
  return f;
}

void BM_CheckedRenderAudio(benchmark::State& state) {
  auto& f = folder();
  qm::sampling::SamplingSession session("0", (f.scratch.dir / "src").string(), RATE, 2);
  for (auto _ : state) {
    for (const auto& name : f.names) {
      auto audio = qm::sampling::checked_render_audio(session, Json{{"file", name}}, RATE, 2, 60, 100, 0);
      benchmark::DoNotOptimize(audio.data.data());
    }
  }
  state.counters["renders"] = RENDERS;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_CheckedRenderAudio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LibsndfileAlone(benchmark::State& state) {
  auto& f = folder();
  const fs::path dir = f.scratch.dir / "src";
  for (auto _ : state) {
    for (const auto& name : f.names) {
      SF_INFO info{};
      SNDFILE* snd = sf_open((dir / name).c_str(), SFM_READ, &info);
      std::vector<float> data(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
      sf_readf_float(snd, data.data(), info.frames);
      sf_close(snd);
      benchmark::DoNotOptimize(data.data());
    }
  }
  state.counters["renders"] = RENDERS;
}
BENCHMARK(BM_LibsndfileAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// 1,000 folders of this process: each is looked at in full (name, table,
// status, age, owner) and stays.
void BM_SweepPass1000Folders(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-native-sweep-");
  ::setenv("QUILLMERE_USER_DATA", scratch.dir.c_str(), 1);
  const fs::path root = scratch.dir / "native-sampling";
  const std::string me = std::to_string(::getpid());
  for (int i = 0; i < 1000; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    fs::create_directories(root / id);
    std::ofstream(root / id / ".owner") << me;
  }
  for (auto _ : state) {
    auto removed = qm::sampling::sweep_orphaned_sessions();
    benchmark::DoNotOptimize(removed);
    if (!removed.empty()) state.SkipWithError("the pass removed a live folder");
  }
  ::unsetenv("QUILLMERE_USER_DATA");
}
BENCHMARK(BM_SweepPass1000Folders)->Unit(benchmark::kMillisecond);

}  // namespace
