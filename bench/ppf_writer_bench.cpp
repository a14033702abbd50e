// The PPF writer's voice side: 2,000 regions mapped, copied from the
// template's donor keybank and sample onto 8 waveforms and serialised
// (target: under 0.2 s for the 2,000), with the time per region and the MB/s
// of voice XML written; and apply_element_properties on a voice of 64
// elements (about 2 MB) with a record for every element, half of them empty
// (target: under 20 ms), checking that the elements without properties come
// out byte-identical; and patch_uvf_drums on the shipped kit skeleton with
// 61 drums x 8 velocity layers (target: under 0.1 s), with the voice XML size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/ppf/ppf_drum_patch.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"

namespace {

namespace ppf = qm::formats::ppf;

// Must cover every slot at least once for each waveform to get keybanks; 2,000 regions over 8
// slots give 250 each.
constexpr int REGIONS = 2000;
constexpr int SLOTS = 8;

// BM_MapCopySerialise takes the first waveform, its keybank and that keybank's sample as donors
// and dereferences them directly, so the template must keep all three nested this way.
const char* kTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<uvf:voiceData xmlns:uvf="urn:quillmere:ppf:uvf" version="1.13">
 <voiceType>UNIVERSAL</voiceType>
 <waveform number="0">
  <name/>
  <maxSampleCount>1</maxSampleCount>
  <useStereoCh>OFF</useStereoCh>
  <keybank number="0">
   <noteLimitHi>C#1</noteLimitHi>
   <noteLimitLo>C-2</noteLimitLo>
   <velocityLimitHi>127</velocityLimitHi>
   <velocityLimitLo>1</velocityLimitLo>
   <volume>0.000000</volume>
   <pan>0.000000</pan>
   <centerNote>C1</centerNote>
   <tuneCoarse>0</tuneCoarse>
   <tuneFine>0.000000</tuneFine>
   <tuneLoop>0</tuneLoop>
   <samplingFrequency>48000.000000</samplingFrequency>
   <fixedPitch>OFF</fixedPitch>
   <oneShot>OFF</oneShot>
   <sample position="MONO">
    <waveFilePath>0000000000000000000000000000000000000000</waveFilePath>
    <waveType>LINEAR16</waveType>
    <waveStartAddress>0</waveStartAddress>
    <sampleSize>17252</sampleSize>
    <startPoint>0</startPoint>
    <loopStartPoint>14312</loopStartPoint>
    <loopEndPoint>17248</loopEndPoint>
    <wavePlacement>ABSOLUTE_ADDRESS</wavePlacement>
   </sample>
  </keybank>
 </waveform>
</uvf:voiceData>
)";

// The moduli vary the values from region to region: i = 130 gives key 2, lovel 31, fine_tune 5 and
// pan -10. lovel stops at 100, so it stays below hivel. The paths are just text here; no such
// files are created.
std::vector<qm::Json> regions() {
  std::vector<qm::Json> out;
  for (int i = 0; i < REGIONS; ++i) {
    out.push_back({{"lokey", i % 128},
                   {"hikey", i % 128},
                   {"pitch_keycenter", i % 128},
                   {"lovel", 1 + i % 100},
                   {"hivel", 127},
                   {"fine_tune", (i % 50) - 25},
                   {"pan", (i % 40) - 20},
                   {"loop_mode", "loop_forward"},
                   {"loop_start", 1000},
                   {"loop_end", 200000},
                   {"absolute_path", "/samples/s" + std::to_string(i) + ".wav"}});
  }
  return out;
}

void BM_MapCopySerialise(benchmark::State& state) {
  const auto all = regions();
  const auto waveforms = ppf::_template_waveforms(kTemplate);
  // Both are references to the donors, not copies, so waveforms has to outlive the loop and stay
  // unchanged.
  const ppf::XmlElement& kb = *waveforms[0].child("keybank");
  const ppf::XmlElement& sample = *kb.child("sample");
  // One record serves all regions, so no audio is read. Its two ids go to the LEFT and RIGHT
  // samples below.
  const ppf::WaveRecord wave{{std::string(40, 'a'), std::string(40, 'b')}, {}, 220500, 44100, std::nullopt};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (int slot = 0; slot < SLOTS; ++slot) {
      ppf::XmlElement w = ppf::_empty_waveform(slot);
      // Regions are dealt out in strides: slot 3 takes 3, 11, 19 and so on up to 1995. The index i
      // is also the keybank number passed on, so numbers within a waveform are 8 apart.
      for (int i = slot; i < REGIONS; i += SLOTS) {
        qm::Json info = ppf::region_mapping(all[static_cast<std::size_t>(i)]);
        // The mapped pan is stored a second time as kb_pan, and this has to happen before info is
        // handed to the copies.
        info["kb_pan"] = info["pan"];
        ppf::XmlElement k = ppf::_copy_keybank(kb, i, info, wave);
        // The donor's single MONO sample is copied twice with different positions and ids, so each
        // region becomes a stereo pair: 4,000 sample copies in an iteration.
        k.children.push_back(ppf::_copy_sample(sample, "LEFT", wave.euids[0], "waveFilePath", info, wave));
        k.children.push_back(ppf::_copy_sample(sample, "RIGHT", wave.euids[1], "waveFilePath", info, wave));
        w.children.push_back(std::move(k));
      }
      // A waveform is serialised once its 250 keybanks are attached, and its tree is freed before
      // the next slot starts, so the trees of two slots are never held together.
      out += ppf::_yamaha_xml(w, 1);
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // kInvert turns the rate into time per unit. Counting regions in millionths makes that unit a
  // microsecond: 2,000 regions count as 0.002, so an iteration of 0.1 s shows as 50.
  state.counters["us_per_region"] = benchmark::Counter(
      static_cast<double>(REGIONS) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // bytes is set inside the loop, so this has to come after it; the size is that of the last
  // iteration's XML.
  state.counters["XML_MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["XML_MB"] = static_cast<double>(bytes) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_MapCopySerialise)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

constexpr int ELEMENTS = 64;

// The table alone is 7,800 * 4 = 31,200 bytes, which over 64 elements gives the 2 MB voice. The
// text depends on n alone, so BM_ApplyElementProperties can build it again to compare with the
// output.
std::string element_text(int n) {
  std::string table;
  for (int i = 0; i < 7800; ++i) table += "127 ";
  return "  <voiceElement number=\"" + std::to_string(n) + "\">\n   <blockComposition>\n    <oscillatorBlock>\n" +
         "     <waveformNum>" + std::to_string(n) + "</waveformNum>\n    </oscillatorBlock>\n" +
         "    <panBlock>\n     <pan>0.000000</pan>\n    </panBlock>\n    <amplitudeBlock>\n" +
         "     <attackTime>0.000000</attackTime>\n     <decay1Time>0.000000</decay1Time>\n" +
         "     <decay2Time>0.000000</decay2Time>\n     <releaseTime>0.300000</releaseTime>\n" +
         "     <decay1Level>-0.375000</decay1Level>\n     <decay2Level>0.000000</decay2Level>\n" +
         "     <levelScalingTable>" + table + "</levelScalingTable>\n    </amplitudeBlock>\n" +
         "   </blockComposition>\n   <drumSetup>\n    <alternateGroup>0</alternateGroup>\n   </drumSetup>\n" +
         "  </voiceElement>\n";
}

void BM_ApplyElementProperties(benchmark::State& state) {
  std::string xml = "<voiceData>\n <voiceCommon>\n";
  for (int n = 0; n < ELEMENTS; ++n) xml += element_text(n);
  xml += " </voiceCommon>\n</voiceData>\n";
  std::map<std::int64_t, qm::Json> by_slot;
  for (int n = 0; n < ELEMENTS; ++n) {
    // Even slots get a full record and odd ones an empty object, so 32 of each. Slot 6, for
    // example, has attack 6, pan -26 and chokeGroup 1.
    by_slot[n] = n % 2 == 0 ? qm::Json{{"adsr",
                                        {{"attack", n},
                                         {"decay1Time", 40},
                                         {"decay1Level", 50},
                                         {"decay2Time", 40},
                                         {"decay2Level", 20},
                                         {"release", 70}}},
                                       {"pan", n - 32.0},
                                       {"chokeGroup", n % 5}}
                            : qm::Json::object();
  }
  // Declared outside the loop so that the last result is still there for the check that follows.
  std::string out;
  for (auto _ : state) {
    out = ppf::apply_element_properties(xml, by_slot).first;
    benchmark::DoNotOptimize(out.data());
  }
  bool identical = true;
  // Looks for the exact original text of elements 1, 3 up to 63. The number in each makes its text
  // unique, so a match can't come from a neighbour. A mismatch shows as a 0 in the counter and
  // doesn't stop the run.
  for (int n = 1; n < ELEMENTS; n += 2) identical = identical && out.find(element_text(n)) != std::string::npos;
  state.counters["voice_MB"] = static_cast<double>(xml.size()) / 1e6;
  state.counters["untouched_identical"] = identical ? 1 : 0;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ApplyElementProperties)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_PatchDrums(benchmark::State& state) {
  std::ifstream in(std::string(QM_SOURCE_RESOURCES) + "/genos_drumkit_skeleton.uvf", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string kit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qm::Json drums = qm::Json::array();
  // Keys 27 to 87 inclusive are the 61 drums, and pan runs with the key from -30 to 30.
  for (int key = 27; key <= 87; ++key) {
    qm::Json regions = qm::Json::array();
    for (int v = 0; v < 8; ++v) regions.push_back({{"lovel", 1 + 16 * v}, {"hivel", 16 * (v + 1)}, {"pan", key - 57}});
    drums.push_back({{"key", key}, {"name", "d" + std::to_string(key)}, {"regions", regions}});
  }
  const ppf::WaveRecord wave{{std::string(40, 'a'), std::string(40, 'b')}, {}, 264600, 44100, std::nullopt};
  ppf::WaveMap waves;
  // The map is keyed by the address of each region inside drums. Both loops must therefore bind by
  // reference, and drums must not be changed or copied between here and the patch call, or the
  // lookups would miss. All 488 regions share the one wave.
  for (const auto& d : drums)
    for (const auto& r : d["regions"]) waves[&r] = &wave;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The result is local to the iteration, so freeing it is timed too; its size is saved for the
    // counter.
    const auto out = ppf::patch_uvf_drums(kit, drums, waves);
    bytes = out.first.size();
    benchmark::DoNotOptimize(out.first.data());
  }
  state.counters["voice_MB"] = static_cast<double>(bytes) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_PatchDrums)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
