// Layer mixing and replay of native sessions: mix_item over 8 slots of 10 s
// stereo renders (time, and peak memory against one mix plus one layer),
// finalize_mix over 100 files, and the per-note cost of serving a render
// with and without resampling.
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "bench_support.hpp"
#include "sampling/native/native_instrument.hpp"
#include "sampling/native/native_mix.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using qm::sampling::SamplingSession;

constexpr int RATE = 48000;

// Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. It is a high-water mark that never
// falls, so a difference shows growth only beyond the earlier peak.
double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void write_render(const fs::path& path, int frames, float scale) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> data(static_cast<std::size_t>(frames) * 2);
  // The remainder lies in 0..2000, so samples run from 0 to scale. For i = 1, 7919 % 2001 = 1916,
  // which gives 0.958 * scale.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = scale * static_cast<float>((i * 7919) % 2001) / 2000.0f;
  sf_writef_float(f, data.data(), frames);
  sf_close(f);
}

// Registered first, so the process's peak before it is the start-up's.
void BM_MixItem8Slots10s(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-native-mix-");
  const fs::path dir = scratch.dir / "src";
  SamplingSession session("0", dir.string(), RATE, 2);
  Json slots = Json::array();
  // Offsets run from 5 to 40 ms. The last slot therefore ends at 10.04 s, the mix length used for
  // the memory figure below.
  for (int s = 1; s <= 8; ++s) slots.push_back(Json{{"slot", s}, {"offset_ms", 5.0 * s}, {"gain_db", -6.0}});
  session.slots = qm::sampling::normalize_slots(slots);
  const double before = max_rss_mib();
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the session and the eight layer files back to the state before mixing. Without this a
    // later pass would start from what the previous one left.
    session.mixed.clear();
    session.item_files[0] = "m.wav";
    session.item_keys[0] = {60, 100, 1};
    for (int s = 1; s <= 8; ++s) write_render(dir / qm::sampling::slot_ticket("m.wav", s), RATE * 10, 0.1f);
    state.ResumeTiming();
    benchmark::DoNotOptimize(qm::sampling::mix_item(session, 0));
  }
  // One mix (doubles, 10.04 s stereo) plus one layer (floats, 10 s stereo).
  state.counters["mix_plus_layer_MiB"] = (RATE * 10.04 * 2 * 8 + RATE * 10.0 * 2 * 4) / (1024.0 * 1024.0);
  // To be read against the computed figure of about 11.0 MiB. Pausing the timer does not pause
  // memory, so the peak also covers the buffers of write_render, 3.84 MB each.
  state.counters["peak_rss_growth_MiB"] = max_rss_mib() - before;
}
BENCHMARK(BM_MixItem8Slots10s)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FinalizeMix100Files(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-native-final-");
  const fs::path dir = scratch.dir / "src";
  SamplingSession session("0", dir.string(), RATE, 2);
  session.slots = qm::sampling::normalize_slots(Json::parse(R"([{"slot": 2}])"));
  for (auto _ : state) {
    state.PauseTiming();
    // Clears the report of the previous pass, and the files are written anew below, so each pass
    // finalizes the same unprocessed data.
    session.mix_report.reset();
    for (int i = 0; i < 100; ++i) {
      const std::string name = "f" + std::to_string(i) + ".wav";
      write_render(dir / name, RATE * 2, 1.0f);
      session.item_files[i] = name;
      session.mixed.insert(i);
    }
    // No mixing happens here, so the peak is set by hand, above full scale although the files
    // reach 1.0 at most.
    session.mix_peak = 1.3;
    state.ResumeTiming();
    benchmark::DoNotOptimize(qm::sampling::finalize_mix(session));
  }
  state.counters["files"] = 100;
}
BENCHMARK(BM_FinalizeMix100Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// One note started and its 2 s render handed out in 128-frame calls.
void serve_notes(benchmark::State& state, std::int64_t run_rate) {
  // The file is at RATE, so any other run_rate asks the instrument for a conversion. The 64 notes
  // share one file and differ in note number.
  qm::bench::ScratchDir scratch("qm-native-serve-");
  const fs::path dir = scratch.dir / "src";
  write_render(dir / "n.wav", RATE * 2, 0.5f);
  auto session = std::make_shared<SamplingSession>("0", dir.string(), RATE, 2);
  Json items = Json::array();
  const int notes = 64;
  for (int i = 0; i < notes; ++i) {
    items.push_back(Json{{"note", i}, {"velocity", 100}, {"path", (dir / "n.wav").string()}});
  }
  qm::sampling::RenderOptions o;
  o.sample_rate = static_cast<double>(run_rate);
  o.num_channels = 2;
  o.duration = 128.0 / static_cast<double>(run_rate);
  // At 48000 this is 750 calls. At 44100 it is 689, as the division drops the last 8 of 88200
  // frames.
  const int calls = static_cast<int>(2 * run_rate / 128);
  std::int64_t served = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new instrument for each pass, built outside the timing, so no note is still sounding from
    // the pass before.
    qm::sampling::PreRenderedInstrument instrument(session, items, run_rate, 2);
    state.ResumeTiming();
    for (int n = 0; n < notes; ++n) {
      benchmark::DoNotOptimize(instrument.render({qm::sampling::MidiMessage::note_on(0, n, 100)}, o));
      // Starts at 1 because the call with the note-on already delivered the first 128 frames.
      for (int c = 1; c < calls; ++c) benchmark::DoNotOptimize(instrument.render({}, o));
    }
    served += notes;
  }
  // Counts notes rather than passes, so the rate is notes served per second.
  state.SetItemsProcessed(served);
  state.counters["ms_per_note"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ServeNoteSameRate(benchmark::State& state) { serve_notes(state, RATE); }
void BM_ServeNoteResampled(benchmark::State& state) { serve_notes(state, 44100); }
BENCHMARK(BM_ServeNoteSameRate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeNoteResampled)->Unit(benchmark::kMillisecond);

}  // namespace
