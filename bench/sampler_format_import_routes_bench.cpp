// The import routes of TX16Wx programs, Yamaha X7L libraries, Medeli voices
// and Yamaha PPF packs on one instrument of 500 regions (125 keys by 4
// velocity layers, 500 mono 16-bit sources of 0.25 s), each made by that
// format's own writer where it has one (the TX16Wx program writer, the PPF
// pack writer) and by the reader's test builder where it has none yet (X7L,
// Medeli), against the SoundFont 2 import route of the same regions in a
// bank our SF2 writer made. Each round runs the format's route and the SF2
// route in turn (the order alternates) and the figure of a format is
// "ratio_to_sf2", its median time over the SF2 one. X7L, Medeli and PPF
// write their samples into content-addressed folders, so rounds after the
// first reuse them, as the SF2 import does. No fixed target.
#include <benchmark/benchmark.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/formats/medeli/medeli_fixture.hpp"
#include "../tests/formats/ppf/ppf_test_support.hpp"
#include "../tests/formats/x7l/x7l_builder.hpp"
#include "api/import/medeli_routes.hpp"
#include "api/import/ppf_routes.hpp"
#include "api/import/tx16wx_routes.hpp"
#include "api/import/x7l_routes.hpp"
#include "bench_support.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "import_against_sf2.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int KEYS = 125, LAYERS = 4, FRAMES = 11025;

qm::bench::ScratchDir& scratch() {
  static qm::bench::ScratchDir dir("qm_sampler_format_import_routes_bench_");
  return dir;
}

double hz_of(int key, int layer) { return 440.0 * std::pow(2.0, (key - 69) / 12.0) * (1.0 + 0.001 * layer); }

std::vector<std::int16_t> tone(double hz) {
  std::vector<std::int16_t> pcm(FRAMES);
  for (int i = 0; i < FRAMES; ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(13000.0 * std::sin(2.0 * M_PI * hz * i / 44100.0)));
  return pcm;
}

void mono_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return;
  sf_writef_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(file);
}

struct Zone {
  int key, layer;
  int lovel() const { return layer * 32 + 1; }
  int hivel() const { return layer * 32 + 32; }
};

std::vector<Zone> zones() {
  std::vector<Zone> out;
  for (int layer = 0; layer < LAYERS; ++layer)
    for (int k = 0; k < KEYS; ++k) out.push_back({k + 1, layer});
  return out;
}

// The 500 regions over their sources in scratch/src, written once.
const Json& regions() {
  static const Json list = [] {
    Json out = Json::array();
    fs::create_directories(scratch().dir / "src");
    for (const Zone& z : zones()) {
      const std::string name = "tone_" + std::to_string(z.layer) + "_" + std::to_string(z.key) + ".wav";
      const fs::path wav = scratch().dir / "src" / name;
      mono_wav(wav, tone(hz_of(z.key, z.layer)));
      out.push_back({{"absolute_path", wav.string()},
                     {"sample", name},
                     {"lokey", z.key},
                     {"hikey", z.key},
                     {"pitch_keycenter", z.key},
                     {"lovel", z.lovel()},
                     {"hivel", z.hivel()},
                     {"layerIndex", z.layer}});
    }
    return out;
  }();
  return list;
}

const fs::path& sf2_bank() {
  static const fs::path bank = qm::bench::write_sf2_bank(scratch().dir, regions());
  return bank;
}

std::size_t region_count(const Json& reply) {
  if (reply.contains("regions") && !reply["regions"].empty()) return reply["regions"].size();
  std::size_t n = 0;
  for (const Json& instrument : reply.value("instruments", Json::array()))
    for (const Json& layer : instrument.value("layers", Json::array()))
      n += layer.value("regions", Json::array()).size();
  return n;
}

void against_sf2(benchmark::State& state, const std::function<Json()>& import) {
  qm::bench::import_against_sf2(state, sf2_bank(), [&] { return region_count(import()); });
}

// The program beside the sources' folder, which it names as its samples folder.
void BM_TxProgram(benchmark::State& state) {
  Json program_regions = regions();
  const fs::path path = scratch().dir / "Bench.txprog";
  qm::formats::tx16wx::write_txprog(path.string(), "src", program_regions, "Bench");
  against_sf2(state, [&] { return qm::api::load_txprog_endpoint({path.string()}); });
}

// One waveform of 500 key banks played by one element of one performance.
void BM_X7lPerformance(benchmark::State& state) {
  x7ltest::Library lib;
  x7ltest::Waveform wave;
  wave.program_id = 0x10001;
  wave.name = "0001:Bench";
  for (const Zone& z : zones()) {
    x7ltest::KeyBank kb;
    kb.key_low = kb.key_high = kb.root_key = static_cast<std::uint8_t>(z.key);
    kb.velocity_low = static_cast<std::uint8_t>(z.lovel());
    kb.velocity_high = static_cast<std::uint8_t>(z.hivel());
    wave.keybanks.push_back(kb);
    std::string blob;
    for (const std::int16_t s : tone(hz_of(z.key, z.layer))) blob += x7ltest::le16(static_cast<std::uint16_t>(s));
    wave.blobs.push_back(std::move(blob));
  }
  lib.waveforms = {wave};
  x7ltest::Performance perf;
  perf.program_id = 0x20001;
  perf.name = "0001:Bench";
  perf.dependency_ids = {0x10001};
  x7ltest::Part part;
  x7ltest::Element element;
  element.waveform_number = 1;
  part.elements = {element};
  perf.parts = {part};
  lib.performances = {perf};
  const fs::path path = scratch().dir / "Bench.X7L";
  x7ltest::write_library(path.string(), lib);
  against_sf2(state, [&] { return qm::api::load_x7l_endpoint({path.string(), nullptr}); });
}

// A voice of 500 mono zones, one layer number per velocity layer.
void BM_MedeliVoice(benchmark::State& state) {
  namespace mt = qm::formats::medeli::test;
  mt::VoiFixture f;
  f.zones.clear();
  f.waves.clear();
  for (const Zone& z : zones()) {
    mt::FixtureZone zone;
    zone.name = "z" + std::to_string(f.zones.size());
    zone.keys = {static_cast<std::uint8_t>(z.key - 1), static_cast<std::uint8_t>(z.lovel() - 1),
                 static_cast<std::uint8_t>(z.key), static_cast<std::uint8_t>(z.hivel())};
    zone.wave = static_cast<std::uint32_t>(f.waves.size());
    zone.layer = static_cast<std::uint8_t>(z.layer);
    f.zones.push_back(zone);
    f.waves.push_back(mt::FixtureWave{tone(hz_of(z.key, z.layer))});
  }
  const fs::path path = scratch().dir / "Bench.voi";
  std::ofstream(path, std::ios::binary) << mt::build_voi(f);
  against_sf2(state, [&] { return qm::api::load_medeli_endpoint({path.string()}); });
}

// A pack of one voice whose one element plays 500 keybanks, each its own wave.
void BM_PpfVoice(benchmark::State& state) {
  namespace ppf = qm::formats::ppf;
  ppf::PackContents pack;
  pack.guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  pack.title = "Bench";
  std::string keybanks;
  int number = 0;
  for (const Zone& z : zones()) {
    const ppf::PackWave wave =
        ppf::wave_entry("w" + std::to_string(number), ppf::build_ytwv(tone(hz_of(z.key, z.layer)), 44100));
    const std::string note = ppf::midi_to_note_name(z.key);
    keybanks += qm::formats::ppf::test::keybank_xml(
        number++, note, note, note, qm::formats::ppf::test::sample_xml("MONO", wave.euid),
        "<velocityLimitLo>" + std::to_string(z.lovel()) + "</velocityLimitLo><velocityLimitHi>" +
            std::to_string(z.hivel()) + "</velocityLimitHi>");
    pack.waves.push_back(wave);
  }
  const std::string xml = qm::formats::ppf::test::voice_xml(
      "UNIVERSAL", "Bench", "<voiceElement><blockComposition></blockComposition></voiceElement>", {keybanks});
  pack.voices = {ppf::PackVoice{"0F8FAD5B-D9CB-469F-A165-708677289501", "Bench", "T010", xml}};
  const fs::path path = scratch().dir / "Bench.ppf";
  ppf::write_pack(path, pack);
  fs::create_directories(scratch().dir / "ppf_out");
  const qm::api::PpfLoadRequest request{path.string(), std::nullopt, std::nullopt,
                                        (scratch().dir / "ppf_out").string()};
  against_sf2(state, [&] { return qm::api::load_ppf_endpoint(request); });
}

BENCHMARK(BM_TxProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_X7lPerformance)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MedeliVoice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PpfVoice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_import_benchmarks(argc, argv, scratch().dir); }
