// PPF waves and voices: parse_ytwv + _decode_pcm over 1,000 mono 5 s waves
// against a plain byte-swapping copy of the same sample bytes (target at
// most 2x), with peak memory; and parse_uvf_xml of a voice of 8 elements x
// 512 keybanks, time and peak memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_ytwv.hpp"

namespace {

namespace ppf = qm::formats::ppf;

// 1,000 waves of 220,500 frames at 2 bytes each make 441 MB, all held in memory at once. Both wave
// benchmarks read this set, so a new size moves both.
constexpr int WAVES = 1000;
constexpr std::size_t FRAMES = 5 * 44100;

// The static is filled on the first call and then kept. Both callers fetch it before their timed
// loop, which keeps the synthesis out of the times.
const std::vector<std::string>& waves() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    std::vector<std::int16_t> pcm(FRAMES);
    for (int k = 0; k < WAVES; ++k) {
      // The phase grows by 0.001 * (k + 1) radians a frame: about 7 Hz for k = 0 and 7 kHz for k =
      // 999, under half the sample rate. A peak of 9000 fits 16 bits, so the cast can't overflow.
      for (std::size_t f = 0; f < FRAMES; ++f)
        pcm[f] = static_cast<std::int16_t>(9000 * std::sin(0.001 * (k + 1) * static_cast<double>(f)));
      out.push_back(ppf::build_ytwv(pcm, 44100));
    }
    return out;
  }();
  return w;
}

double megabytes() { return WAVES * FRAMES * 2 / 1e6; }

void BM_ParseAndDecode(benchmark::State& state) {
  const auto& all = waves();
  for (auto _ : state) {
    for (const auto& bytes : all) {
      // The decoded samples are made and released inside the loop, so that cost counts here as it
      // does in BM_ByteSwapCopy.
      const auto pcm = ppf::_decode_pcm(ppf::parse_ytwv(bytes));
      benchmark::DoNotOptimize(pcm.data());
    }
  }
  // The counter takes the work of one iteration; the library scales it by the iterations and
  // divides by the time, so 441 MB in 0.5 s shows as 882.
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ByteSwapCopy(benchmark::State& state) {
  const auto& all = waves();
  for (auto _ : state) {
    for (const auto& bytes : all) {
      // The 124 must match where build_ytwv starts the samples. Unsigned bytes matter too: a
      // signed one above 0x7F would spread its sign over the other half of the value below.
      const auto* src = reinterpret_cast<const unsigned char*>(bytes.data() + 124);
      std::vector<std::int16_t> out(FRAMES);
      // The high byte comes first: 0x12 0x34 gives 0x1234, and 0xFF 0xFE gives 0xFFFE, which is
      // -2.
      for (std::size_t i = 0; i < FRAMES; ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((src[2 * i] << 8) | src[2 * i + 1]));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ByteSwapCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::string large_voice() {
  std::string xml = "<uvf><voiceType>UNIVERSAL</voiceType><voiceName>Bench</voiceName><voiceCommon>";
  for (int e = 0; e < 8; ++e)
    xml += "<voiceElement><pan>0.1</pan><blockComposition><oscillatorBlock><waveformNum>" + std::to_string(e) +
           "</waveformNum></oscillatorBlock><amplitudeBlock><attackTime>0.1</attackTime><decay1Time>0.2</decay1Time>"
           "<decay1Level>-6</decay1Level><decay2Time>0.3</decay2Time><decay2Level>-12</decay2Level>"
           "<releaseTime>0.4</releaseTime></amplitudeBlock></blockComposition></voiceElement>";
  xml += "</voiceCommon>";
  // Waveform e carries the number that element e names in its waveformNum. With 512 keybanks each,
  // that is 4,096 keybanks and 8,192 samples, of which just the LEFT ones have loop points.
  for (int e = 0; e < 8; ++e) {
    xml += "<waveform number=\"" + std::to_string(e) + "\">";
    for (int k = 0; k < 512; ++k)
      xml +=
          "<keybank number=\"" + std::to_string(k) +
          "\"><noteLimitLo>C-2</noteLimitLo><noteLimitHi>G8</noteLimitHi>"
          "<velocityLimitLo>1</velocityLimitLo><velocityLimitHi>127</velocityLimitHi><centerNote>C3</centerNote>"
          "<volume>0.0</volume><pan>0.0</pan><tuneCoarse>0</tuneCoarse><tuneFine>0.0</tuneFine>"
          "<sample position=\"LEFT\"><waveFile>0123456789abcdef0123456789abcdef01234567</waveFile>"
          "<loopStartPoint>10</loopStartPoint><loopEndPoint>1000</loopEndPoint></sample>"
          "<sample position=\"RIGHT\"><waveFile>89abcdef0123456789abcdef0123456701234567</waveFile></sample></keybank>";
    xml += "</waveform>";
  }
  return xml + "</uvf>";
}

void BM_ParseLargeVoice(benchmark::State& state) {
  const std::string xml = large_voice();
  // The parsed voice is a temporary, so its destruction is timed along with the parse.
  for (auto _ : state) benchmark::DoNotOptimize(ppf::parse_uvf_xml(xml));
  state.counters["xml_MB"] = static_cast<double>(xml.size()) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ParseLargeVoice)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
