// The SoundFont 2 route (request record in, bank bytes out) against the bank
// writer alone on the same 500 stereo 5 s samples: what staging, the FX and
// crossfade steps, verification and sending the bank cost on top of the
// writer (target: at most 1.5 times the writer alone; the writer is timed
// writing a flushed bank and, as the route does, a scratch bank). Peak
// memory is reported as the process's maximum resident size.
//
// Against a bank editor: an instrument of 2,000 regions over 400 shared
// stereo samples, exported by the route in a child process of its own and
// by `polyphone -1` from the same regions written as SFZ. Targets: wall at most 1.0 x polyphone's, peak
// at most twice the largest sample + 100 MB, bank within 1.1 x polyphone's.
//
// A whole General MIDI bank: 128 presets of 16,000 zones in all over 1,000
// distinct stereo samples, exported by the route and by `polyphone -1` from
// the same regions as SFZ. Targets: the export succeeds; the bank at most
// 1.1 x its distinct sample data plus sample headers; wall at most 1.5 x
// polyphone's; peak at most the largest sample + 100 MB.
//
// The route's runs against polyphone are made by a fresh process (this
// program started again to export one request read from a file), whose peak
// it reports itself: a forked child starts with the benchmark's own pages
// resident and a child's maximum resident size keeps its parent's even
// across exec, so either counted the fixtures as the export's.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "child_run.hpp"
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "api/export/sampler_formats/export_sf2_route.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int kRegions = 500;

struct Fixture {
  fs::path dir;
  Fixture() {
    dir = qm::bench::swept_temp_path("qm_sf2_bench_");
    fs::create_directories(dir / "out");
    qm::app::register_session_root((dir / "out").string());
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    for (int i = 0; i < kRegions; ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i + 1) * static_cast<double>(f) + static_cast<double>(c));
      const std::string name = "s" + std::to_string(i) + ".wav";
      qm::model::write_audio(dir / "out" / name, audio, 44100, "PCM_16");
      raw.push_back(Json{{"sample", name},
                         {"pitch_keycenter", 36 + i % 64},
                         {"lokey", 36 + i % 64},
                         {"hikey", 36 + i % 64},
                         {"lovel", 1 + (i / 64) * 16},
                         {"hivel", std::min(127, 16 + (i / 64) * 16)}});
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  // The request as the route receives it: validated, defaults filled in.
  Json payload() const {
    return qm::app::bind_model(
        "ExportSF2Payload", Json{{"project_name", "Bench"}, {"output_dir", (dir / "out").string()}, {"regions", raw}});
  }
  Json raw = Json::array();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using qm::bench::report_memory;

// Takes the answer's body as the server would send it, touching every byte
// once, so that "the last byte" is counted whether the body is held in
// memory or sent from a file.
class Sink : public qm::http::StreamWriter {
 public:
  void write(std::string_view data) override {
    bytes += data.size();
    for (std::size_t i = 0; i < data.size(); i += 4096) check += static_cast<unsigned char>(data[i]);
  }
  std::uint64_t bytes = 0;
  std::uint64_t check = 0;
};

void BM_ExportSf2Route(benchmark::State& state) {
  Fixture& f = fixture();
  const Json payload = f.payload();
  for (auto _ : state) {
    qm::app::ExportPass pass("SF2", kRegions);
    try {
      auto response = qm::api::export_project_sf2(payload);
      Sink sink;
      if (response.stream) {
        response.stream(sink);
      } else {
        sink.write(response.body);
      }
      benchmark::DoNotOptimize(sink.check);
      state.counters["bank_MB"] = static_cast<double>(sink.bytes) / 1e6;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  report_memory(state);
}

void BM_WriteSf2Alone(benchmark::State& state) {
  Fixture& f = fixture();
  Json records = Json::array();
  const Json bound = f.payload();
  for (const Json& r : bound["regions"]) {
    Json w = r;
    w["absolute_path"] = (f.dir / "out" / r["sample"].get<std::string>()).string();
    records.push_back(w);
  }
  qm::formats::sf2::Sf2WriteOptions options;
  options.project_name = "Bench";
  // 0: a bank flushed to disk (the writer's default); 1: a scratch bank, as
  // the route writes it.
  options.durable = state.range(0) == 0;
  for (auto _ : state) {
    if (!qm::formats::sf2::write_sf2(f.dir / "alone.sf2", records, options)) {
      state.SkipWithError(qm::formats::sf2::get_last_sf2_write_error().c_str());
      break;
    }
  }
  report_memory(state);
}

// 400 stereo 16-bit WAVs of 1.5 s, shared by the regions: region i plays
// sample i % 400 on one key of 88 and one of 16 velocity bands, a new
// export instrument every 1,408 regions.
struct SharedFixture {
  static constexpr int kSamples = 400;
  fs::path dir;
  explicit SharedFixture(int regions, std::size_t channels = 2) {
    dir = fs::temp_directory_path() / ("qm_sf2_shared_" + std::to_string(regions) + "_" + std::to_string(channels) +
                                       "_" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    qm::app::register_session_root((dir / "out").string());
    qm::AudioBuffer<double> audio(channels, 66150);
    for (int k = 0; k < kSamples; ++k) {
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin((0.005 + 0.0001 * k) * static_cast<double>(f) + static_cast<double>(c));
      qm::model::write_audio(dir / "out" / name_of(k), audio, 44100, "PCM_16");
    }
    largest_bytes = fs::file_size(dir / "out" / name_of(0));
    std::ofstream sfz(dir / "out" / "shared.sfz");
    for (int i = 0; i < regions; ++i) {
      const int key = 21 + i % 88, band = (i / 88) % 16;
      const int lovel = 1 + band * 8, hivel = band * 8 + 8;
      raw.push_back(Json{{"sample", name_of(i % kSamples)},
                         {"pitch_keycenter", key},
                         {"lokey", key},
                         {"hikey", key},
                         {"lovel", lovel},
                         {"hivel", hivel},
                         {"exportInstrumentIndex", i / 1408}});
      sfz << "<region> sample=" << name_of(i % kSamples) << " lokey=" << key << " hikey=" << key
          << " pitch_keycenter=" << key << " lovel=" << lovel << " hivel=" << hivel << "\n";
    }
  }
  ~SharedFixture() { fs::remove_all(dir); }
  static std::string name_of(int k) { return "shared_" + std::to_string(k) + ".wav"; }
  Json request() const {
    return Json{{"project_name", "Shared"}, {"output_dir", (dir / "out").string()}, {"regions", raw}};
  }
  Json raw = Json::array();
  std::uintmax_t largest_bytes = 0;
};

// The route's answer into `bank`; the exit code is 0, or the HTTP status
// less 300 of a refusal (422 gives 122).
int export_to_file(const Json& payload, const fs::path& bank) {
  try {
    qm::app::ExportPass pass("SF2", payload["regions"].size());
    auto response = qm::api::export_project_sf2(payload);
    class FileSink : public qm::http::StreamWriter {
     public:
      explicit FileSink(const fs::path& p) : out(p, std::ios::binary) {}
      void write(std::string_view data) override { out.write(data.data(), static_cast<std::streamsize>(data.size())); }
      std::ofstream out;
    } sink(bank);
    if (response.stream) {
      response.stream(sink);
    } else {
      sink.write(response.body);
    }
    return 0;
  } catch (const qm::http::HttpError& error) {
    return error.status() - 300;
  } catch (const std::exception&) {
    return 1;
  }
}

// The request as the client sends it, written where a fresh export process
// reads it.
fs::path write_request(const Json& request, const fs::path& dir) {
  const fs::path path = dir / "request.json";
  std::ofstream(path, std::ios::binary) << qm::to_json_text(request, qm::JsonStyle::Protocol);
  return path;
}

// The peak resident size of this process's image (VmHWM), in KiB.
long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The fresh export process: reads the request text as the server would,
// binds it, exports the bank and writes its own peak (KiB) to `peak_file`.
int export_child_main(const char* request_path, const char* bank_path, const char* peak_file) {
  int code = 1;
  {
    Json payload;
    {
      std::ifstream in(request_path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      payload = qm::app::bind_model("ExportSF2Payload", qm::parse_json(text, qm::JsonRoom::Exact));
    }
    qm::app::register_session_root(payload["output_dir"].get<std::string>());
    code = export_to_file(payload, bank_path);
  }
  std::ofstream(peak_file) << own_peak_kib();
  return code;
}

// Exports the request at `request_path` into `bank` in a fresh process of
// this program; its peak is the one the process reported.
qm::bench::ChildCost export_in_fresh_process(const fs::path& request_path, const fs::path& bank) {
  const fs::path peak_file = bank.string() + ".peak";
  std::error_code ec;
  fs::remove(peak_file, ec);
  qm::bench::ChildCost cost = qm::bench::measure_program(
      {"/proc/self/exe", "--export-sf2-child", request_path.string(), bank.string(), peak_file.string()});
  long kib = -1;
  std::ifstream(peak_file) >> kib;
  cost.peak_mib = kib >= 0 ? static_cast<double>(kib) / 1024.0 : 0.0;
  return cost;
}

int run_polyphone(const fs::path& sfz, const fs::path& out_dir) {
  return qm::bench::run_quietly({"polyphone", "-1", "-i", sfz.string(), "-d", out_dir.string(), "-o", "poly"});
}

// Our export of `request` in a fresh process and polyphone's of the same
// instrument as SFZ, in turn, and the common counters of the two.
struct AgainstPolyphone {
  qm::bench::ChildCost ours, poly;
  double ours_mb = 0.0, poly_mb = 0.0;
};

AgainstPolyphone race_polyphone(benchmark::State& state, const fs::path& request, const fs::path& dir,
                                const fs::path& sfz) {
  AgainstPolyphone r;
  const fs::path ours_bank = dir / "ours.sf2";
  const fs::path poly_dir = dir / "poly";
  fs::create_directories(poly_dir);
  for (auto _ : state) {
    qm::bench::in_turn(
        true, [&] { r.ours = export_in_fresh_process(request, ours_bank); },
        [&] { r.poly = qm::bench::in_child([&] { return run_polyphone(sfz, poly_dir); }); });
  }
  std::error_code ec;
  r.ours_mb = r.ours.exit_code == 0 ? static_cast<double>(fs::file_size(ours_bank, ec)) / 1e6 : 0.0;
  r.poly_mb = static_cast<double>(fs::file_size(poly_dir / "poly.sf2", ec)) / 1e6;
  if (r.poly.exit_code != 0) state.SkipWithError("polyphone failed (is it installed?)");
  state.counters["ours_status"] = r.ours.exit_code == 0 ? 200 : r.ours.exit_code + 300;
  state.counters["ours_s"] = r.ours.wall_s;
  state.counters["polyphone_s"] = r.poly.wall_s;
  state.counters["wall_ratio"] = r.ours.wall_s / std::max(r.poly.wall_s, 1e-9);
  state.counters["ours_peak_MiB"] = r.ours.peak_mib;
  state.counters["ours_bank_MB"] = r.ours_mb;
  state.counters["polyphone_bank_MB"] = r.poly_mb;
  return r;
}

void BM_SharedSamplesAgainstPolyphone(benchmark::State& state) {
  const int regions = static_cast<int>(state.range(0));
  SharedFixture f(regions);
  const AgainstPolyphone r =
      race_polyphone(state, write_request(f.request(), f.dir), f.dir, f.dir / "out" / "shared.sfz");
  // A refusal is no result: its time is not set beside polyphone's.
  if (r.ours.exit_code != 0) return state.SkipWithError("the export was refused");
  state.counters["polyphone_peak_MiB"] = r.poly.peak_mib;
  state.counters["peak_target_MiB"] = 2.0 * static_cast<double>(f.largest_bytes) / 1048576.0 + 100.0;
  state.counters["bank_ratio"] = r.ours_mb / std::max(r.poly_mb, 1e-9);
}

// Whether the route's cost grows linearly in regions: 2,000 and 11,000 mono
// regions over the same 400 samples (11,000 stereo regions pass the format's
// 65,535 instrument generators, and are refused), each exported by the route
// in a fresh process. Target: time_ratio (11,000 over 2,000) at most 6.
void BM_ExportTimeLinearInRegions(benchmark::State& state) {
  SharedFixture small(2000, 1), large(11000, 1);
  const fs::path small_request = write_request(small.request(), small.dir);
  const fs::path large_request = write_request(large.request(), large.dir);
  qm::bench::ChildCost a, b;
  for (auto _ : state) {
    a = export_in_fresh_process(small_request, small.dir / "ours.sf2");
    b = export_in_fresh_process(large_request, large.dir / "ours.sf2");
  }
  if (a.exit_code != 0 || b.exit_code != 0) return state.SkipWithError("an export was refused");
  state.counters["ours_2000_s"] = a.wall_s;
  state.counters["ours_11000_s"] = b.wall_s;
  state.counters["time_ratio"] = b.wall_s / std::max(a.wall_s, 1e-9);
}

// 1,000 stereo 16-bit WAVs of 1 s; 8,000 stereo regions (16,000 zones):
// preset p (0..127) holds 62 or 63 regions, region j of it plays sample
// (7p + 131j) mod 1000 on that sample's root key in velocity band j mod 8.
struct GeneralMidiFixture {
  static constexpr int kSamples = 1000, kRegions = 8000, kPresets = 128, kFrames = 44100;
  fs::path dir;
  GeneralMidiFixture() {
    dir = qm::bench::swept_temp_path("qm_sf2_gm_");
    fs::create_directories(dir / "out");
    qm::app::register_session_root((dir / "out").string());
    qm::AudioBuffer<double> audio(2, kFrames);
    for (int k = 0; k < kSamples; ++k) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 *
                           std::sin((0.004 + 0.00003 * k) * static_cast<double>(f) + 0.7 * static_cast<double>(c));
      qm::model::write_audio(dir / "out" / name_of(k), audio, 44100, "PCM_16");
    }
    largest_bytes = fs::file_size(dir / "out" / name_of(0));
    std::ofstream sfz(dir / "out" / "gm.sfz");
    for (int i = 0; i < kRegions; ++i) {
      const int preset = i % kPresets, j = i / kPresets;
      const int sample = (7 * preset + 131 * j) % kSamples, root = 21 + sample % 88, band = j % 8;
      const int lovel = 1 + band * 16, hivel = std::min(127, 16 + band * 16);
      raw.push_back(Json{{"sample", name_of(sample)},
                         {"pitch_keycenter", root},
                         {"lokey", root},
                         {"hikey", root},
                         {"lovel", lovel},
                         {"hivel", hivel},
                         {"exportInstrumentIndex", preset},
                         {"exportInstrumentName", "GM " + std::to_string(preset + 1)}});
      sfz << "<region> sample=" << name_of(sample) << " lokey=" << root << " hikey=" << root
          << " pitch_keycenter=" << root << " lovel=" << lovel << " hivel=" << hivel << "\n";
    }
  }
  ~GeneralMidiFixture() { fs::remove_all(dir); }
  static std::string name_of(int k) { return "gm_" + std::to_string(k) + ".wav"; }
  Json request() const {
    return Json{{"project_name", "GM"}, {"output_dir", (dir / "out").string()}, {"regions", raw}};
  }
  // Every distinct sample's points, both channels, with the 46 zero points
  // each sample ends with, and a header for each zone and the terminal one.
  static double distinct_bytes() { return 2.0 * 2.0 * (kFrames + 46) * kSamples + 46.0 * (2 * kRegions + 1); }
  Json raw = Json::array();
  std::uintmax_t largest_bytes = 0;
};

void BM_GeneralMidiBankAgainstPolyphone(benchmark::State& state) {
  GeneralMidiFixture f;
  const AgainstPolyphone r = race_polyphone(state, write_request(f.request(), f.dir), f.dir, f.dir / "out" / "gm.sfz");
  if (r.ours.exit_code != 0) state.SkipWithError("the export was refused");
  // Targets: wall_ratio <= 1.5, bank_over_distinct <= 1.1.
  state.counters["peak_target_MiB"] = static_cast<double>(f.largest_bytes) / 1048576.0 + 100.0;
  state.counters["distinct_MB"] = GeneralMidiFixture::distinct_bytes() / 1e6;
  state.counters["bank_over_distinct"] = r.ours_mb * 1e6 / GeneralMidiFixture::distinct_bytes();
}

BENCHMARK(BM_ExportSf2Route)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteSf2Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SharedSamplesAgainstPolyphone)->Arg(2000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ExportTimeLinearInRegions)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_GeneralMidiBankAgainstPolyphone)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--export-sf2-child") == 0) return export_child_main(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
