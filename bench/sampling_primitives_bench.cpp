// Time of the per-take steps of a sampling run: DC removal, silence trim with
// the attack walk and relative tail, end fade and the verified 16-bit write
// with sampler metadata, for 10 s and 60 s stereo takes at 48 and 96 kHz;
// pitch detection; and a 10 s stereo pitch shift.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/engine/stretch_pitch.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/wav_write.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace qm::sampling;

namespace {

// 50 ms of silence, then a decaying two-partial tone with a small DC offset.
qm::AudioBuffer<float> take(double seconds, double sr) {
  const auto frames = static_cast<std::size_t>(seconds * sr);
  qm::AudioBuffer<float> a(2, frames);
  // At 48 kHz the lead is 2400 frames, and a 10 s take has 480000 in all.
  const auto lead = static_cast<std::size_t>(0.05 * sr);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = lead; i < frames; ++i) {
      const double t = static_cast<double>(i - lead) / sr;
      // The time constant is a quarter of the take, so every length decays to about e^-4, or 0.02,
      // by its end: 2.5 s for a 10 s take, 15 s for a 60 s one.
      const double env = std::exp(-t / (seconds / 4.0));
      // The offset stands outside the envelope and so does not decay. Adding c to the phase shifts
      // the upper partial by one radian in the second channel, so the two channels differ.
      a.at(c, i) = static_cast<float>(0.002 + env * (0.4 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                                     0.1 * std::sin(2 * std::numbers::pi * 661.0 * t + c)));
    }
  return a;
}

fs::path bench_dir() {
  const fs::path dir = qm::bench::swept_temp_path("qm_sampling_bench_");
  fs::create_directories(dir);
  return dir;
}

// Each step takes the result of the one before it, as a single timed chain.
void BM_PostProcessAndWrite(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const double sr = static_cast<double>(state.range(1));
  const qm::AudioBuffer<float> raw = take(seconds, sr);
  const fs::path dir = bench_dir();
  for (auto _ : state) {
    // The DC removal writes in place, so every pass needs a fresh copy of raw; the copy is part of
    // the measured time.
    qm::AudioBuffer<float> audio = raw;
    const std::vector<double> dc = estimate_dc_offset(audio);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (float& s : audio.channel(c)) s -= static_cast<float>(dc[c]);
    // Runs after the DC removal: the 0.002 offset is about -54 dB, above the -60 given here.
    TrimmedSpan<float> kept = trim_audio_silence_span(audio, -60.0, sr, true, true, true);
    // Fades the trimmed audio, so that the fade lies at the end that is written.
    qm::AudioBuffer<float> faded = apply_fade_out(kept.audio, 0.05, sr);
    WavAudio<float> frames;
    // Frames come first here, whereas the AudioBuffer constructor takes channels first.
    frames.shape = {faded.frames(), faded.channels()};
    frames.data = faded.interleaved();
    const fs::path path = dir / reserve_sample_names(dir, "take.wav").at(0);
    benchmark::DoNotOptimize(write_and_verify_wav(path, frames, sr, "PCM_16", 57, 1000, 20000, "loop_forward"));
    // Timed too, and keeps the takes from piling up over the passes.
    fs::remove(path);
  }
  fs::remove_all(dir);
  state.counters["audio_s"] = seconds;
}
// The arguments are the seconds and the sample rate, read as range(0) and range(1).
BENCHMARK(BM_PostProcessAndWrite)
    ->Args({10, 48000})
    ->Args({10, 96000})
    ->Args({60, 48000})
    ->Args({60, 96000})
    ->Unit(benchmark::kMillisecond);

void BM_DetectPitch(benchmark::State& state) {
  const double sr = static_cast<double>(state.range(0));
  // Built once outside the loop, so only the detection is timed.
  const qm::AudioBuffer<float> audio = take(10.0, sr);
  for (auto _ : state) benchmark::DoNotOptimize(detect_pitch(audio, state.range(0)));
}
BENCHMARK(BM_DetectPitch)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond);

void BM_PitchShift10sStereo(benchmark::State& state) {
  const qm::AudioBuffer<float> audio = take(10.0, 48000);
  const bool formants = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(advanced_synthesis_pitch_shift(audio, 48000, 3.0, formants));
}
// Argument 1 runs with formants true, 0 with it false, on the same audio and the same shift of
// 3.0.
BENCHMARK(BM_PitchShift10sStereo)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
