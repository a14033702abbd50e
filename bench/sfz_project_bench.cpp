// An SFZ of 2,000 regions over 1,000 WAV files (warm file caches): the time
// per region of the parse alone, of the sample resolution, and of the
// audio probe and smpl-chunk read that the project loader does per region.
#include <sndfile.h>

#include <fstream>

#include "bench_support.hpp"
#include "common/value.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "formats/sfz/sfz_project_parser.hpp"
#include "model/decode_probe.hpp"
#include "model/sample_metadata.hpp"

namespace {

namespace fs = std::filesystem;
// Builds one scratch project of short WAV files and an SFZ that uses each file twice, then
// measures the loading stages apart and chained together. BM_Parse answers sample lookups with
// nothing, BM_Resolve and BM_Probe skip the parser and rebuild the references from the region
// number, and BM_Whole plugs the resolver into the parser and probes the paths that come out. The
// project is created on first use and shared, so each benchmark touches it before its loop to keep
// the file writing out of the time.
constexpr int FILES = 1000;
constexpr int REGIONS = 2000;

struct Project {
  qm::bench::ScratchDir scratch{"qm-bench-sfz-"};
  fs::path sfz;
  Project() {
    const fs::path samples = scratch.dir / "Samples";
    fs::create_directories(samples);
    // At 48 kHz this is 0.1 s of mono audio, long enough to hold the loop end of 4000 that the
    // regions declare.
    std::vector<short> frames(4800, 100);
    for (int i = 0; i < FILES; ++i) {
      SF_INFO info{};
      // libsndfile needs rate, channels and format filled in before it opens a file for writing.
      info.samplerate = 48000, info.channels = 1, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      const fs::path path = samples / ("s" + std::to_string(i) + ".wav");
      SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
      sf_write_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
      sf_close(f);
    }
    sfz = scratch.dir / "Big.sfz";
    std::ofstream out(sfz);
    out << "<control> default_path=Samples/\n<global> ampeg_release=0.4\n";
    for (int r = 0; r < REGIONS; ++r) {
      // Starts a group at regions 0, 100, 200 and so on, which gives 20 groups, G0 to G19.
      if (r % 100 == 0) out << "<group> group_label=G" << r / 100 << " lovel=1\n";
      // Region 1500 uses s500.wav on key 1500 % 128 = 92, while region 500 uses the same file on
      // key 116, so a repeated sample is not a repeated region.
      out << "<region> sample=s" << (r % FILES) << ".wav key=" << (r % 128) << " loop_start=10 loop_end=4000"
          << " loop_crossfade=0.01 // region " << r << "\n";
    }
  }
};

Project& project() {
  static Project p;
  return p;
}

// Loads the SFZ into memory ahead of the loop, so the parse timings contain no reading of the
// document itself.
std::string text() {
  std::ifstream in(project().sfz);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

qm::formats::sfz::SfzProjectServices services(std::function<std::optional<std::string>(const std::string&)> resolve) {
  qm::formats::sfz::SfzProjectServices s;
  // Accepts keys written as digits, as the generated file has them; std::stoll throws on a note
  // name.
  s.key_value = [](const qm::Json& v) { return static_cast<std::int64_t>(std::stoll(v.get<std::string>())); };
  s.resolve = std::move(resolve);
  s.enrich = [](qm::Json&) {};
  return s;
}

// The rate flag multiplies the value by the iterations and divides by the time, and the invert
// flag turns that over. An iteration of 10 ms gives 0.01 / (2000 * 1e-6) = 5 microseconds per
// region.
void per_region(benchmark::State& state) {
  state.counters["us_per_region"] = benchmark::Counter(
      static_cast<double>(REGIONS) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Parse(benchmark::State& state) {
  const std::string doc = text();
  const auto s = services([](const std::string&) { return std::nullopt; });
  for (auto _ : state) benchmark::DoNotOptimize(qm::formats::sfz::parse_sfz_project_text(doc, s));
  per_region(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Resolve(benchmark::State& state) {
  project();
  for (auto _ : state) {
    // A new resolver in each iteration puts its construction in the measured time and carries
    // nothing over from the previous pass.
    qm::formats::kontakt::SampleResolver resolver(project().sfz.string());
    for (int r = 0; r < REGIONS; ++r)
      benchmark::DoNotOptimize(resolver.resolve(qm::Json("Samples/s" + std::to_string(r % FILES) + ".wav")));
  }
  per_region(state);
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);

void BM_Probe(benchmark::State& state) {
  project();
  for (auto _ : state) {
    for (int r = 0; r < REGIONS; ++r) {
      // Building the path string is part of the measured time too. Regions 1000 to 1999 come back
      // to the files of the first thousand, so each file is probed twice per iteration.
      const std::string path =
          (project().scratch.dir / "Samples" / ("s" + std::to_string(r % FILES) + ".wav")).string();
      benchmark::DoNotOptimize(qm::model::probe_audio(path));
      benchmark::DoNotOptimize(qm::model::read_wav_sampler_metadata(path));
    }
  }
  per_region(state);
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

void BM_Whole(benchmark::State& state) {
  const std::string doc = text();
  for (auto _ : state) {
    qm::formats::kontakt::SampleResolver resolver(project().sfz.string());
    // The lambda holds the resolver by reference, so the services must not be used after this
    // iteration ends. A result that is not a string becomes nullopt, the parser's form of "not
    // found".
    const auto s = services([&resolver](const std::string& ref) -> std::optional<std::string> {
      const qm::Json found = resolver.resolve(qm::Json(ref));
      if (found["resolved"].is_string()) return found["resolved"].get<std::string>();
      return std::nullopt;
    });
    const auto parse = qm::formats::sfz::parse_sfz_project_text(doc, s);
    for (const qm::Json& region : parse.regions)
      benchmark::DoNotOptimize(qm::model::probe_audio(region["absolute_path"].get<std::string>()));
  }
  per_region(state);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_Whole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
