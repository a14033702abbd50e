// The capture recorder's block work (what runs on the audio thread) at 64
// and 256 frames against the JACK period, and the delay from a note-on to
// the first sound in the take beyond the instrument's own delay. Needs the
// JACK server that scripts/test.sh starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "bench/bench_support.hpp"
#include "sampling/hardware/hardware_rig.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace {

using namespace qm::sampling;
constexpr double RATE = 48000.0;
// 256 frames at 48 kHz last about 5.33 ms. Both block sizes are measured against this one period.
constexpr double JACK_PERIOD_S = 256.0 / RATE;

void BM_RecorderBlock(benchmark::State& state) {
  const auto frames = static_cast<unsigned long>(state.range(0));
  qm::devices::ensure_audio_device_library();
  CaptureRecorder recorder(resolve_input_device("system"), qm::Json::array({1, 2}), RATE, static_cast<double>(frames),
                           60.0);
  // Two samples per frame, to match the two input channels the recorder is opened with.
  std::vector<float> block(frames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.01 * static_cast<double>(i)) * 0.5f;
  std::vector<double> us;
  // Room for twice the 100,000 iterations, so the vector never reallocates during the run.
  us.reserve(200000);
  std::int64_t in_take = 0;
  recorder.arm();
  for (auto _ : state) {
    // Arms again before a block would pass the take's capacity, so each timed call has room to
    // record. This stays outside the two clock reads, and in_take must go back to zero with it.
    if (in_take + static_cast<std::int64_t>(frames) > recorder.max_frames()) {
      recorder.arm();
      in_take = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    recorder.on_block(block.data(), frames);
    const auto t1 = std::chrono::steady_clock::now();
    in_take += static_cast<std::int64_t>(frames);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double p99 = qm::bench::percentile(us, 0.99);
  state.counters["p50_us"] = qm::bench::percentile(us, 0.50);
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = *std::max_element(us.begin(), us.end());
  // The period is turned into microseconds first: a p99 of 53.3 us against 5333 us gives 1
  // percent.
  state.counters["p99_share_of_period_pct"] = 100.0 * p99 / (JACK_PERIOD_S * 1e6);
  recorder.close();
}
BENCHMARK(BM_RecorderBlock)->Arg(64)->Arg(256)->Iterations(100000)->UseRealTime();

// PortAudio lists JACK clients when it loads: the synth starts before it.
qm::testtools::HwSynth* g_synth = nullptr;

void BM_NoteOnToSound(benchmark::State& state) {
  // Must equal the --delay-ms that main gives the synth, since it is subtracted from each measured
  // delay.
  const double delay_ms = 10.0;
  const qm::testtools::HwSynth& synth = *g_synth;
  CaptureRecorder recorder(resolve_input_device(synth.name()), qm::Json::array({1}), RATE, 256, 5.0);
  recorder.start();
  MidiSender sender(synth.name());
  std::vector<double> beyond_ms;
  for (auto _ : state) {
    recorder.arm();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::int64_t mark = recorder.mark_note_on();
    sender.note_on(69, 100);
    // Holds the note for 80 ms, well past the synth's 10 ms delay; the 40 ms after the note-off
    // lets its 5 ms release end before the next take is armed.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    sender.note_off(69);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto take = recorder.snapshot();
    const auto row = take.channel(0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (std::fabs(row[i]) > 0.001f) {
        // Both positions are frames in the take: mark 1440 and first loud sample 2016 are 576
        // frames apart, 12 ms, so 2 ms is stored. The signed cast keeps a sample before the mark
        // negative instead of wrapping. A silent take stores nothing, which lowers notes_heard.
        beyond_ms.push_back((static_cast<double>(static_cast<std::int64_t>(i) - mark) / RATE) * 1000.0 - delay_ms);
        break;
      }
    }
  }
  sender.panic();
  recorder.close();
  state.counters["notes_heard"] = static_cast<double>(beyond_ms.size());
  state.counters["beyond_delay_p50_ms"] = qm::bench::percentile(beyond_ms, 0.50);
  state.counters["beyond_delay_p99_ms"] = qm::bench::percentile(beyond_ms, 0.99);
}
BENCHMARK(BM_NoteOnToSound)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qm::testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "5"});
  g_synth = &synth;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
