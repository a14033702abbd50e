// Importing a General MIDI-sized SoundFont 2 bank (about 150 MB, 1,400
// samples of which 400 are stereo halves, 10,000 instrument zones) against
// polyphone's conversion to SFZ with every WAV (`polyphone -3`) and gigtools'
// sf2extract of the same file, in the same run. Each side runs in a child
// process of its own, so its wall time, CPU time (user + system) and peak
// resident size are its own. Targets: wall at most polyphone's and at most
// twice sf2extract's, peak memory at most polyphone's.
//
// The same bank at a tenth and at ten times the size shows whether the cost
// grows linearly. The SoundFont 2 tables index bags and generators with 16
// bits, so the largest bank cannot have ten times the zones: it has ten
// times the samples and as many zones as the format allows (counters
// "samples" and "zones" say which).
//
// quillmere_against_polyphone runs the two sides in turn, round by round,
// for the ratio on a machine whose load drifts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "child_run.hpp"
#include "formats/sf2/sf2_reader.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t POINTS = 53500;  // per sample: 1,400 of them make 150 MB
constexpr int ZONES_PER_INSTRUMENT = 50;
constexpr int GENS_PER_ZONE = 3;  // key range, pan, sample
constexpr int MAX_ZONES = 65535 / GENS_PER_ZONE - 1;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = qm::bench::swept_temp_path("qm_sf2_import_bench_");
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
std::string name20(const std::string& n) {
  std::string out = n.substr(0, 20);
  out.resize(20, '\0');
  return out;
}
std::string chunk(const std::string& id, const std::string& body) {
  std::string out = id;
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body + (body.size() % 2 ? std::string(1, '\0') : std::string());
}

struct BankShape {
  int samples = 0, zones = 0;
};

BankShape shape_of(int tenths) {
  BankShape s;
  s.samples = 140 * tenths;
  s.zones = std::min(1000 * tenths, MAX_ZONES);
  return s;
}

// Two in every seven pairs of headers are linked left/right pairs; the rest
// are mono. Zones walk the samples in order, so every sample is used and the
// zones of a pair's halves lie side by side as in real banks.
std::string hydra(const BankShape& s) {
  std::string shdr, inst, ibag, igen, phdr, pbag, pgen;
  for (int k = 0; k < s.samples; ++k) {
    const std::uint32_t start = static_cast<std::uint32_t>(k) * (POINTS + 46);
    const bool paired = (k / 2) % 7 < 2 && k + 1 - k % 2 < s.samples;
    shdr += name20("smp" + std::to_string(k) + (paired ? (k % 2 ? "_R" : "_L") : ""));
    put32(shdr, start), put32(shdr, start + POINTS), put32(shdr, start + 1000), put32(shdr, start + POINTS - 1000);
    put32(shdr, 44100);
    shdr.push_back(static_cast<char>(36 + k % 60));
    shdr.push_back(0);
    put16(shdr, paired ? static_cast<std::uint32_t>(k % 2 ? k - 1 : k + 1) : 0);
    put16(shdr, paired ? (k % 2 ? 2 : 4) : 1);
  }
  shdr += name20("EOS") + std::string(26, '\0');
  int bag = 0, gen = 0;
  const int instruments = (s.zones + ZONES_PER_INSTRUMENT - 1) / ZONES_PER_INSTRUMENT;
  for (int i = 0; i < instruments; ++i) {
    inst += name20("Inst " + std::to_string(i));
    put16(inst, static_cast<std::uint32_t>(bag));
    for (int z = i * ZONES_PER_INSTRUMENT; z < std::min(s.zones, (i + 1) * ZONES_PER_INSTRUMENT); ++z, ++bag) {
      put16(ibag, static_cast<std::uint32_t>(gen)), put16(ibag, 0);
      const int key = z % 128;
      put16(igen, 43), put16(igen, static_cast<std::uint32_t>(key | key << 8));
      put16(igen, 17), put16(igen, static_cast<std::uint16_t>(z % 2 ? 250 : -250));
      put16(igen, 53), put16(igen, static_cast<std::uint32_t>(z % s.samples));
      gen += GENS_PER_ZONE;
    }
  }
  inst += name20("EOI"), put16(inst, static_cast<std::uint32_t>(bag));
  put16(ibag, static_cast<std::uint32_t>(gen)), put16(ibag, 0);
  put32(igen, 0);
  for (int p = 0; p < instruments; ++p) {
    phdr += name20("Preset " + std::to_string(p));
    put16(phdr, static_cast<std::uint32_t>(p % 128)), put16(phdr, static_cast<std::uint32_t>(p / 128));
    put16(phdr, static_cast<std::uint32_t>(p)), phdr += std::string(12, '\0');
    put16(pbag, static_cast<std::uint32_t>(p)), put16(pbag, 0);
    put16(pgen, 41), put16(pgen, static_cast<std::uint32_t>(p));
  }
  phdr += name20("EOP"), put16(phdr, 0), put16(phdr, 0), put16(phdr, static_cast<std::uint32_t>(instruments));
  phdr += std::string(12, '\0');
  put16(pbag, static_cast<std::uint32_t>(instruments)), put16(pbag, 0);
  put32(pgen, 0);
  const std::string mods(10, '\0');
  return "pdta" + chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", mods) + chunk("pgen", pgen) +
         chunk("inst", inst) + chunk("ibag", ibag) + chunk("imod", mods) + chunk("igen", igen) + chunk("shdr", shdr);
}

// The bank of `tenths` tenths of the full size, written once per run; the
// sample data is streamed, so even the largest bank never sits in memory.
const fs::path& bank(int tenths) {
  static std::map<int, fs::path> banks;
  if (auto it = banks.find(tenths); it != banks.end()) return it->second;
  const BankShape s = shape_of(tenths);
  const fs::path path = scratch() / ("gm_" + std::to_string(tenths) + ".sf2");
  const std::string info = "INFO" + chunk("ifil", std::string("\2\0\1\0", 4)) +
                           chunk("INAM", std::string("Bench\0", 6));
  const std::uint64_t smpl_bytes = static_cast<std::uint64_t>(s.samples) * (POINTS + 46) * 2;
  const std::string pdta = hydra(s);
  std::string head = "RIFF";
  const std::uint64_t riff = 4 + (8 + info.size()) + (8 + 4 + 8 + smpl_bytes) + (8 + pdta.size());
  put32(head, static_cast<std::uint32_t>(riff));
  head += "sfbk";
  head += "LIST";
  put32(head, static_cast<std::uint32_t>(info.size()));
  head += info + "LIST";
  put32(head, static_cast<std::uint32_t>(4 + 8 + smpl_bytes));
  head += "sdtasmpl";
  put32(head, static_cast<std::uint32_t>(smpl_bytes));
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::vector<std::int16_t> sample(POINTS + 46, 0);
  for (int k = 0; k < s.samples; ++k) {
    const double step = 2 * M_PI * (110.0 + k % 400) / 44100.0;
    for (std::uint32_t i = 0; i < POINTS; ++i) sample[i] = static_cast<std::int16_t>(9000 * std::sin(step * i));
    out.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(sample.size() * 2));
  }
  out << "LIST";
  std::string size;
  put32(size, static_cast<std::uint32_t>(pdta.size()));
  out << size << pdta;
  out.close();
  return banks.emplace(tenths, path).first->second;
}

using qm::bench::ChildCost;
using qm::bench::in_child;

// One measured side: `work` runs in a child after a fresh output folder.
// With `refill` false the folder keeps what the first run put there.
template <typename Work>
void measure(benchmark::State& state, const char* folder, Work&& work, bool refill = true) {
  const int tenths = static_cast<int>(state.range(0));
  const fs::path& input = bank(tenths);
  const fs::path out = scratch() / folder;
  fs::remove_all(out);
  if (!refill) {
    fs::create_directories(out);
    in_child([&] { return work(input, out) ? 0 : 1; });
  }
  ChildCost total;
  int runs = 0;
  for (auto _ : state) {
    if (refill) fs::remove_all(out);
    fs::create_directories(out);
    const ChildCost cost = in_child([&] { return work(input, out) ? 0 : 1; });
    if (!cost.ok()) state.SkipWithError("the run failed");
    state.SetIterationTime(cost.wall_s);
    total.cpu_s += cost.cpu_s;
    total.peak_mib = std::max(total.peak_mib, cost.peak_mib);
    ++runs;
  }
  fs::remove_all(out);
  const BankShape s = shape_of(tenths);
  state.counters["cpu_s"] = runs ? total.cpu_s / runs : 0;
  state.counters["peak_rss_MiB"] = total.peak_mib;
  state.counters["bank_MB"] = static_cast<double>(fs::file_size(input)) / 1e6;
  state.counters["samples"] = s.samples;
  state.counters["zones"] = s.zones;
}

void quillmere_import(benchmark::State& state) {
  measure(state, "ours", [](const fs::path& input, const fs::path& out) {
    std::freopen("/dev/null", "w", stdout);
    return qm::formats::sf2::read_sf2(input, out).has_value();
  });
}

// The same bank imported again into its filled private folder: every file
// is found with the same bytes and reused.
void quillmere_import_again(benchmark::State& state) {
  measure(
      state, "ours_again",
      [](const fs::path& input, const fs::path& out) {
        std::freopen("/dev/null", "w", stdout);
        return qm::formats::sf2::read_sf2(input, out).has_value();
      },
      false);
}

void polyphone_sfz(benchmark::State& state) {
  measure(state, "polyphone", [](const fs::path& input, const fs::path& out) {
    return qm::bench::run_quietly({"polyphone", "-3", "-i", input.string(), "-d", out.string()}) == 0;
  });
}

// Ours and polyphone's conversion in turn, a pair a round with the order
// alternating: on a shared machine whose load drifts, sides measured one
// after the other in benchmarks of their own meet different loads, a pair
// of neighbouring runs the same. The counters are the medians of both
// sides' wall times and of their ratio per round, and the worst ratio.
void quillmere_against_polyphone(benchmark::State& state) {
  const int tenths = static_cast<int>(state.range(0));
  const fs::path& input = bank(tenths);
  const fs::path ours = scratch() / "paired_ours", theirs = scratch() / "paired_polyphone";
  std::vector<double> ours_s, theirs_s, ratios;
  double ours_peak = 0, theirs_peak = 0;
  bool ours_first = true;
  for (auto _ : state) {
    ChildCost mine, other;
    const auto fresh = [](const fs::path& dir) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    };
    qm::bench::in_turn(
        ours_first,
        [&] {
          fresh(ours);
          mine = in_child([&] {
            std::freopen("/dev/null", "w", stdout);
            return qm::formats::sf2::read_sf2(input, ours).has_value() ? 0 : 1;
          });
        },
        [&] {
          fresh(theirs);
          other = in_child([&] {
            const int code = qm::bench::run_quietly({"polyphone", "-3", "-i", input.string(), "-d", theirs.string()});
            return code == 0 ? 0 : 1;
          });
        });
    ours_first = !ours_first;
    if (!mine.ok() || !other.ok()) state.SkipWithError("a run failed");
    state.SetIterationTime(mine.wall_s);
    ours_s.push_back(mine.wall_s);
    theirs_s.push_back(other.wall_s);
    ratios.push_back(mine.wall_s / other.wall_s);
    ours_peak = std::max(ours_peak, mine.peak_mib);
    theirs_peak = std::max(theirs_peak, other.peak_mib);
  }
  fs::remove_all(ours);
  fs::remove_all(theirs);
  state.counters["ours_ms"] = 1000.0 * qm::bench::percentile(ours_s, 0.5);
  state.counters["polyphone_ms"] = 1000.0 * qm::bench::percentile(theirs_s, 0.5);
  state.counters["ratio_to_polyphone"] = qm::bench::percentile(ratios, 0.5);
  state.counters["worst_ratio_to_polyphone"] = qm::bench::percentile(ratios, 1.0);
  state.counters["peak_ratio_to_polyphone"] = theirs_peak > 0 ? ours_peak / theirs_peak : 0;
}

void sf2extract_reference(benchmark::State& state) {
  measure(state, "sf2extract", [](const fs::path& input, const fs::path& out) {
    return qm::bench::run_quietly({"sf2extract", input.string(), out.string()}) == 0;
  });
}

}  // namespace

// Argument: the bank's size in tenths of the full bank (1, 10, 100; 67 is
// a bank of about 1 GB).
BENCHMARK(quillmere_import)
    ->Arg(1)
    ->Arg(10)
    ->Arg(67)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(quillmere_import_again)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(polyphone_sfz)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quillmere_against_polyphone)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(sf2extract_reference)
    ->Arg(1)
    ->Arg(10)
    ->Arg(67)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
