// EXS24 import: what the map-mode adapter adds to the classifier for a
// 10 000-zone instrument with long sample paths (target: at most 1.5 times
// the classifier alone on the same detection instrument; the two are also
// timed in turns); import plans of a
// 5 000-zone, 2 000-sample instrument from a report already held, and with
// the resolution over a 20 000-file tree (its share of the time); a whole
// import of 2 000 zones over 500 stereo 5 s WAVs split into its stages,
// against probing the 500 files alone (target: at most 1.5 times; the two in
// turns, with the median of the rounds' ratios beside that of the sums), also
// freeing its answer in place and on the calling thread alone, the
// resolution on the import's helper threads, and the CPU
// per zone record of normalising its records on one thread. The
// writer: zone payloads per second for 100 000 region records, and the audio
// facts of 500 files against sf_open plus sf_close alone (target: 1.2 times).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/map_mode.hpp"
#include "bench_support.hpp"
#include "common/background_release.hpp"
#include "exs24_instrument_fixture.hpp"
#include <sndfile.h>

#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_import_plan.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "model/decode_probe.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"
#include "formats/exs24/exs24_resolver.hpp"
#include "formats/exs24/exs24_service.hpp"

namespace exs = qm::formats::exs24;

namespace {

const exs::EXSDocument& big_document() {
  static const exs::EXSDocument doc = [] {
    static const char* const names[] = {"Grand Piano",   "Kick",      "Snare Drum", "Strings Ensemble",
                                        "Hi-Hat Closed", "Choir Aah", "Floor Tom",  "Electric Guitar"};
    exs::EXSDocument d;
    d.source_path = "/home/producer/Music/Sample Libraries/Vendor Collection/Library Instrument.exs";
    d.instrument = std::make_shared<exs::EXSInstrument>();
    d.instrument->name = "Library Instrument";
    for (int g = 0; g < 32; ++g) {
      auto group = std::make_shared<exs::EXSGroup>();
      group->name = "Layer " + std::to_string(g);
      group->velocity_high = 127;
      if (g % 4 == 0) group->round_robin_position = g / 4;
      d.groups.put(g, group);
    }
    for (int i = 0; i < 10000; ++i) {
      const std::string name = std::string(names[i % 8]) + " " + std::to_string(i);
      auto sample = std::make_shared<exs::EXSSample>();
      sample->name = name;
      sample->file_name = name + ".wav";
      sample->file_path = "/home/producer/Music/Sample Libraries/Vendor Collection Volume 3/Multisamples/" +
                          std::string(names[i % 8]) + "/Velocity Layer " + std::to_string(i % 8) + "/Round Robin " +
                          std::to_string(i % 4);
      d.samples.put(i, sample);
      auto zone = std::make_shared<exs::EXSZone>();
      zone->name = name;
      zone->key_low = 21 + i % 88;
      zone->key_high = zone->key_low + 2;
      zone->root_key = zone->key_low;
      zone->velocity_range_enabled = true;
      zone->velocity_low = 1 + (i % 8) * 16;
      zone->velocity_high = 16 + (i % 8) * 16;
      zone->loop_enabled = true;
      zone->group_index = i % 32;
      zone->sample_index = i;
      d.zones.put(i, zone);
    }
    return d;
  }();
  return doc;
}

void BM_AdapterAndClassifier(benchmark::State& state) {
  const auto& doc = big_document();
  for (auto _ : state) benchmark::DoNotOptimize(exs::detect_exs24_map_mode(doc));
  state.counters["zones"] = static_cast<double>(doc.zones.size());
}
BENCHMARK(BM_AdapterAndClassifier)->Unit(benchmark::kMillisecond);

void BM_ClassifierAlone(benchmark::State& state) {
  const auto instrument = exs::build_detection_instrument_from_exs(big_document());
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::detect_map_mode(instrument));
  state.counters["zones"] = static_cast<double>(instrument.zones.size());
}
BENCHMARK(BM_ClassifierAlone)->Unit(benchmark::kMillisecond);

// The two measurements above taken in turns within one run, so that the load
// of a shared machine weighs on both alike; the full detection records (with
// every metadata entry) timed beside them.
void BM_AdapterOverheadInTurns(benchmark::State& state) {
  const auto& doc = big_document();
  const auto instrument = exs::build_detection_instrument_from_exs(doc);
  double verdict = 0, alone = 0, records = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exs::detect_exs24_map_mode(doc));
    verdict += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::analysis::detect_map_mode(instrument));
    alone += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exs::build_detection_instrument_from_exs(doc));
    records += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["verdict_ms"] = verdict / n * 1e3;
  state.counters["classifier_ms"] = alone / n * 1e3;
  state.counters["full_records_ms"] = records / n * 1e3;
  state.counters["verdict_vs_classifier"] = verdict / alone;
}
BENCHMARK(BM_AdapterOverheadInTurns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 5 000 zones over 2 000 samples in 16 groups; the samples' files lie in a
// 20 000-file tree under `root` (created once).
struct PlanFixture {
  std::filesystem::path root;
  exs::EXSDocument doc;
  qm::Json report;
};

std::filesystem::path g_plan_root;  // removed at exit when made

PlanFixture& plan_fixture() {
  static PlanFixture f = [] {
    PlanFixture p;
    char tmpl[] = "/tmp/exs24_plan_bench_XXXXXX";
    p.root = ::mkdtemp(tmpl);
    g_plan_root = p.root;
    for (int i = 0; i < 20000; ++i) {
      const auto folder = p.root / "Library" / ("Folder " + std::to_string(i / 200));
      if (i % 200 == 0) std::filesystem::create_directories(folder);
      std::ofstream(folder / ("take " + std::to_string(i) + ".wav")) << "RIFF\x24\0\0\0WAVEfmt ";
    }
    p.doc.source_path = (p.root / "Instrument.exs").string();
    p.doc.instrument = std::make_shared<exs::EXSInstrument>();
    p.doc.instrument->name = "Bench Instrument";
    for (int g = 0; g < 16; ++g) {
      auto group = std::make_shared<exs::EXSGroup>();
      group->velocity_low = (g % 4) * 32;
      group->velocity_high = (g % 4) * 32 + 31;
      p.doc.groups.put(g, group);
    }
    for (int i = 0; i < 2000; ++i) {
      auto sample = std::make_shared<exs::EXSSample>();
      const int file = i * 10;
      sample->file_path = "/Volumes/Old Drive/Library/Folder " + std::to_string(file / 200);
      sample->file_name = "take " + std::to_string(file) + ".wav";
      sample->name = sample->file_name;
      p.doc.samples.put(i, sample);
    }
    for (int i = 0; i < 5000; ++i) {
      auto zone = std::make_shared<exs::EXSZone>();
      zone->key_low = 21 + i % 88;
      zone->key_high = zone->key_low;
      zone->root_key = zone->key_low;
      zone->velocity_high = 127;
      zone->group_index = i % 16;
      zone->sample_index = i % 2000;
      p.doc.zones.put(i, zone);
    }
    p.report = exs::resolve_exs24_samples(&p.doc, p.doc.source_path, std::vector<std::string>{p.root.string()});
    return p;
  }();
  return f;
}

double peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PlanWithReport(benchmark::State& state) {
  auto& f = plan_fixture();
  exs::PlanOptions options;
  options.resolution = f.report;
  for (auto _ : state)
    benchmark::DoNotOptimize(exs::build_exs24_import_plan(f.doc, f.doc.source_path, std::nullopt, options));
  state.counters["regions_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 5000.0, benchmark::Counter::kIsRate);
  state.counters["resolved"] = f.report["resolved_count"].get<double>();
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_PlanWithReport)->Unit(benchmark::kMillisecond);

void BM_PlanWithResolution(benchmark::State& state) {
  auto& f = plan_fixture();
  const std::vector<std::string> roots{f.root.string()};
  double resolve_seconds = 0.0;
  double total_seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exs::resolve_exs24_samples(&f.doc, f.doc.source_path, roots));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exs::build_exs24_import_plan(f.doc, f.doc.source_path, roots));
    const auto t2 = std::chrono::steady_clock::now();
    resolve_seconds += std::chrono::duration<double>(t1 - t0).count();
    total_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // The plan's own resolution against the whole plan build.
  state.counters["resolution_share"] = resolve_seconds / total_seconds;
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_PlanWithResolution)->Unit(benchmark::kMillisecond)->Iterations(3);

struct ImportFixture {
  std::unique_ptr<exs24test::TempTree> tree;
  std::string exs_path;
  std::vector<std::string> wavs;
};

ImportFixture& import_fixture() {
  static ImportFixture f = [] {
    ImportFixture p;
    p.tree = std::make_unique<exs24test::TempTree>();
    const std::string first = p.tree->sox("Inst/Samples/take 0.wav", "-b 16", 2, 5.0);
    p.wavs.push_back(first);
    for (int i = 1; i < 500; ++i) {
      const auto target = p.tree->path("Inst/Samples/take " + std::to_string(i) + ".wav");
      std::filesystem::copy_file(first, target);
      p.wavs.push_back(target);
    }
    exs24test::InstrumentSpec spec;
    spec.name = "Bench Import";
    for (int g = 0; g < 4; ++g) {
      exs24test::Group group;
      group.velocity_low = static_cast<std::uint8_t>(g * 32);
      group.velocity_high = static_cast<std::uint8_t>(g * 32 + 31);
      spec.groups.push_back({"Layer " + std::to_string(g), group});
    }
    for (int i = 0; i < 500; ++i)
      spec.samples.push_back({"/Volumes/Old/Inst/Samples", "take " + std::to_string(i) + ".wav"});
    for (int i = 0; i < 2000; ++i) {
      exs24test::Zone z;
      z.key_low = z.key_high = z.root_key = static_cast<std::uint8_t>(21 + i % 88);
      z.group_index = static_cast<std::uint32_t>(i % 4);
      z.sample_index = static_cast<std::uint32_t>(i % 500);
      z.sample_end = 220499;
      spec.zones.push_back({"Zone " + std::to_string(i), z});
    }
    p.exs_path = p.tree->write("Inst/Bench Import.exs", exs24test::instrument_file_bytes(spec));
    return p;
  }();
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An import as the route makes it: read_exs24 on its helper threads, the
// answer then handed to the background releaser (each run waits for that to
// finish untimed, so no timed part shares the machine with it), timed in a
// pair with the probes alone: the two run back to back, each round starting
// with the side the last one ended on, so that a machine whose load drifts
// weighs on both alike. Besides the ratio of the sums, the median of the
// rounds' ratios and their extremes: one disturbed round moves the sums of a
// few rounds far, the median not. Beside the pair: the same import freeing
// its answer in place, and one on the calling thread alone freeing in place
// (the import without helpers).
void BM_ImportStages(benchmark::State& state) {
  auto& f = import_fixture();
  double parse = 0, resolve = 0, plan = 0, import = 0, probes = 0, built = 0, copy_regions = 0, freeing = 0;
  double one_thread = 0, index_roots = 0;
  std::vector<double> ratios;
  bool import_first = true;
  const auto timed_import = [&f] {
    const auto t = std::chrono::steady_clock::now();
    {
      qm::Json result = exs::read_exs24(f.exs_path);
      benchmark::DoNotOptimize(result);
      qm::release_in_background(std::move(result));
    }
    const double seconds = seconds_since(t);
    qm::wait_for_background_releases();
    return seconds;
  };
  const auto timed_probes = [&f] {
    const auto t = std::chrono::steady_clock::now();
    for (const auto& wav : f.wavs) benchmark::DoNotOptimize(qm::model::probe_audio(wav));
    return seconds_since(t);
  };
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto doc = exs::parse_exs24(f.exs_path);
    parse += seconds_since(t);
    // The share of the resolution that the import walks while it parses.
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exs::index_search_roots(f.exs_path, std::nullopt));
    index_roots += seconds_since(t);
    t = std::chrono::steady_clock::now();
    const auto report = exs::resolve_exs24_samples(&doc, f.exs_path, std::nullopt);
    resolve += seconds_since(t);
    t = std::chrono::steady_clock::now();
    exs::PlanOptions options;
    options.resolution = report;
    benchmark::DoNotOptimize(exs::build_exs24_import_plan(doc, f.exs_path, std::nullopt, options));
    plan += seconds_since(t);
    qm::wait_for_background_releases();

    double round_import = 0, round_probes = 0;
    qm::bench::in_turn(
        import_first, [&] { round_import = timed_import(); }, [&] { round_probes = timed_probes(); });
    import_first = !import_first;
    import += round_import;
    probes += round_probes;
    ratios.push_back(round_import / round_probes);

    t = std::chrono::steady_clock::now();
    auto t_free = t;
    {
      qm::Json result = exs::read_exs24(f.exs_path);
      benchmark::DoNotOptimize(result);
      built += seconds_since(t);
      // The result holds every region twice (the region list and its
      // layer's entry): copying the region list once, and freeing the
      // whole result in place, show what the answer's own size costs.
      const auto c = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(qm::Json(result["regions"]));
      copy_regions += seconds_since(c);
      t_free = std::chrono::steady_clock::now();
    }
    freeing += seconds_since(t_free);
    qm::wait_for_background_releases();

    t = std::chrono::steady_clock::now();
    {
      qm::Json result = exs::importer_detail::read_exs24_with(f.exs_path, std::nullopt, {}, 1);
      benchmark::DoNotOptimize(result);
    }
    one_thread += seconds_since(t);
    qm::wait_for_background_releases();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["resolve_ms"] = resolve / n * 1e3;
  state.counters["index_roots_ms"] = index_roots / n * 1e3;
  state.counters["plan_ms"] = plan / n * 1e3;
  state.counters["import_ms"] = import / n * 1e3;
  state.counters["result_built_ms"] = built / n * 1e3;
  state.counters["copy_region_list_ms"] = copy_regions / n * 1e3;
  state.counters["free_result_ms"] = freeing / n * 1e3;
  state.counters["import_freed_in_place_ms"] = (built + freeing) / n * 1e3;
  state.counters["one_thread_import_ms"] = one_thread / n * 1e3;
  state.counters["probes_alone_ms"] = probes / n * 1e3;
  state.counters["import_vs_probes"] = import / probes;
  state.counters["import_vs_probes_median"] = qm::bench::percentile(ratios, 0.5);
  state.counters["import_vs_probes_lowest"] = qm::bench::percentile(ratios, 0.0);
  state.counters["import_vs_probes_highest"] = qm::bench::percentile(ratios, 1.0);
  state.counters["freed_in_place_vs_probes"] = (built + freeing) / probes;
  state.counters["one_thread_vs_probes"] = one_thread / probes;
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_ImportStages)->Unit(benchmark::kMillisecond)->Iterations(21);

// The resolution as the import runs it, on its helper threads, from the
// parsed instrument (the roots walked in the call).
void BM_ResolveOnHelpers(benchmark::State& state) {
  auto& f = import_fixture();
  auto doc = exs::parse_exs24(f.exs_path);
  exs::ResolveOptions options;
  options.threads = exs::import_helper_threads();
  for (auto _ : state) {
    benchmark::DoNotOptimize(exs::resolve_exs24_samples(&doc, f.exs_path, std::nullopt, options));
    state.PauseTiming();
    qm::wait_for_background_releases();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResolveOnHelpers)->Unit(benchmark::kMillisecond);

// The import's parse alone, repeated: the part of the import that no helper
// shares.
void BM_ParseImportInstrument(benchmark::State& state) {
  auto& f = import_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(exs::parse_exs24(f.exs_path));
}
BENCHMARK(BM_ParseImportInstrument)->Unit(benchmark::kMillisecond);

// The route's import alone, repeated: the case to profile.
void BM_ReadExs24(benchmark::State& state) {
  auto& f = import_fixture();
  for (auto _ : state) {
    qm::Json r = exs::read_exs24(f.exs_path);
    benchmark::DoNotOptimize(r);
    qm::release_in_background(std::move(r));
    state.PauseTiming();
    qm::wait_for_background_releases();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadExs24)->Unit(benchmark::kMillisecond);

// CPU per zone record of the import's normalising, on one thread: the
// import's 2 000 records as the importer builds them, each copied and
// normalised with a held probe answer, less the copies alone.
void BM_NormaliseZoneRecords(benchmark::State& state) {
  auto& f = import_fixture();
  const auto prepared = exs::prepare_exs24_import(f.exs_path);
  std::map<std::int64_t, const exs::ImportPlanSample*> samples;
  for (const auto& sample : prepared.plan.samples) samples[sample.source_sample_index] = &sample;
  std::vector<qm::Json> records;
  records.reserve(prepared.plan.regions.size());
  for (const auto& region : prepared.plan.regions) {
    const auto it = region.source_sample_index ? samples.find(*region.source_sample_index) : samples.end();
    records.push_back(exs::importer_detail::region_record(region, it == samples.end() ? nullptr : it->second, 0,
                                                          "Layer 0", nullptr, {}, "0123abcd_"));
  }
  const qm::Json answer = {{"decode_status", "decoded"},
                           {"decode_error", nullptr},
                           {"sample_rate", 44100},
                           {"channels", 2},
                           {"frames", 220500}};
  qm::model::NormalizeOptions options;
  options.mapping_source = std::string(qm::model::MAPPING_NATIVE);
  options.probe_lookup = [&answer](const std::string&) { return &answer; };
  double normalised = 0, copies = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& record : records) benchmark::DoNotOptimize(qm::Json(record));
    copies += seconds_since(t);
    t = std::chrono::steady_clock::now();
    for (const auto& record : records) benchmark::DoNotOptimize(qm::model::normalize_region(qm::Json(record), options));
    normalised += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(records.size());
  state.counters["normalise_us_per_record"] = (normalised - copies) / n * 1e6;
  state.counters["copy_us_per_record"] = copies / n * 1e6;
}
BENCHMARK(BM_NormaliseZoneRecords)->Unit(benchmark::kMillisecond);

void BM_ZonePayloads(benchmark::State& state) {
  std::vector<qm::Json> regions;
  regions.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    regions.push_back({{"lokey", i % 128},
                       {"hikey", (i + 5) % 128},
                       {"lovel", 1},
                       {"hivel", 127},
                       {"pitch_keycenter", i % 128},
                       {"tune", (i % 200) / 10.0 - 10.0},
                       {"pan", i % 200 - 100},
                       {"volume", -6.0},
                       {"loop_mode", i % 2 ? "loop_forward" : "loop_off"},
                       {"loop_start", 100},
                       {"loop_end", 40000},
                       {"sampleStart", 10}});
  }
  for (auto _ : state) {
    for (const auto& region : regions) benchmark::DoNotOptimize(exs::build_zone_payload(region, 0, 0, 44100));
  }
  state.counters["zones_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZonePayloads)->Unit(benchmark::kMillisecond);

void BM_AudioInfoAgainstOpenClose(benchmark::State& state) {
  auto& f = import_fixture();
  double info = 0, bare = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& wav : f.wavs) benchmark::DoNotOptimize(exs::audio_info(wav));
    info += seconds_since(t);
    t = std::chrono::steady_clock::now();
    for (const auto& wav : f.wavs) {
      SF_INFO sf{};
      SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &sf);
      if (file != nullptr) sf_close(file);
    }
    bare += seconds_since(t);
  }
  state.counters["per_file_us"] = info / static_cast<double>(state.iterations()) / 500.0 * 1e6;
  state.counters["vs_open_close"] = info / bare;
}
BENCHMARK(BM_AudioInfoAgainstOpenClose)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_plan_root.empty()) std::filesystem::remove_all(g_plan_root, ec);
  return 0;
}
