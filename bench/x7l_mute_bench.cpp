// The muting step on a performance of 16 parts x 8 elements with inverted
// key and velocity limits everywhere (half the elements play other waves),
// and grow_boxes on 128 boxes: the time per call. Target: under 10 ms each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "formats/x7l/x7l_coverage.hpp"
#include "formats/x7l/x7l_mute.hpp"
#include "../tests/formats/x7l/x7l_builder.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;

// Writes one small library whose samples are short ramps, since the muting step is timed on the
// element limits and not on audio.
struct Fixture {
  fs::path root = qm::bench::swept_temp_path("qm-x7l-mute-");
  std::string library = (root / "t.X7L").string();
  Fixture() {
    fs::create_directories(root);
    x7ltest::Library lib;
    for (std::uint32_t n = 1; n <= 2; ++n) {
      x7ltest::Waveform w;
      w.program_id = 0x10000 + n;
      w.name = std::to_string(n) + ":Wave";
      w.keybanks = {x7ltest::KeyBank{}};
      w.blobs = {x7ltest::pcm_ramp(16, int(n))};
      lib.waveforms.push_back(w);
    }
    x7ltest::Performance perf;
    for (int p = 0; p < 16; ++p) {
      x7ltest::Part part;
      // Low lies above high for every part: keys run from 100/20 at p = 0 to 85/35 at p = 15,
      // velocities from 110/10 to 95/25.
      part.note_low = std::uint8_t(100 - p);
      part.note_high = std::uint8_t(20 + p);
      part.velocity_low = std::uint8_t(110 - p);
      part.velocity_high = std::uint8_t(10 + p);
      for (int e = 0; e < 8; ++e) {
        x7ltest::Element el;
        el.waveform_number = std::uint16_t(e % 2 == 0 ? 1 : 2);
        // Elements 3 and 7 get bank 0, the others bank 1; both are odd, so they carry waveform
        // number 2.
        el.wave_bank = e % 4 == 3 ? 0 : 1;
        // Still inverted at the last element, where e = 7 gives keys 97/38 and velocities 107/47.
        // The limits differ per element, so no two in a part coincide.
        el.note_low = std::uint8_t(90 + e);
        el.note_high = std::uint8_t(10 + 4 * e);
        el.velocity_low = std::uint8_t(100 + e);
        el.velocity_high = std::uint8_t(5 + 6 * e);
        el.pan = std::uint8_t(e % 2 ? 30 : 98);
        part.elements.push_back(el);
      }
      perf.parts.push_back(part);
    }
    lib.performances = {perf};
    x7ltest::write_library(library, lib);
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MuteOtherElements(benchmark::State& state) {
  const x7l::X7LFile x(fixture().library);
  for (auto _ : state) {
    // Fresh for each call, so that warnings do not pile up over the iterations.
    std::vector<std::string> warnings;
    auto result = x7l::mute_other_elements(x, 0, x.waveforms[0], warnings);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_MuteOtherElements)->Unit(benchmark::kMillisecond);

void BM_GrowBoxes128(benchmark::State& state) {
  std::vector<std::pair<x7l::Box, x7l::Box>> start;
  std::vector<x7l::Zone> span;
  for (int i = 0; i < 128; ++i) {
    // The modulo makes some boxes wrap: i = 0 gives 0 to 20 and 1 to 41, while i = 16 gives 112 to
    // 4 in the first pair. The second pair stays within 1 to 127.
    const x7l::Box b{(i * 7) % 128, (i * 7 + 20) % 128, 1 + (i * 13) % 127, 1 + (i * 13 + 40) % 127};
    start.emplace_back(b, b);
    span.push_back(x7l::box_masks(b));
  }
  span.push_back(x7l::box_masks({0, 127, 1, 127}));
  for (auto _ : state) {
    // grow_boxes changes the boxes in place, so each iteration needs a copy of the ungrown ones;
    // that copy is part of the measured time.
    auto boxes = start;
    x7l::grow_boxes(boxes, span);
    benchmark::DoNotOptimize(boxes);
  }
}
BENCHMARK(BM_GrowBoxes128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
