// A generated library of 5,000 regions over 50 included map files (each with
// its own #define values), read and parsed as the project loader does,
// against the same regions written out in one flat document. The counter
// "included_over_flat" is the median ratio of the two times (target: at
// most 1.2). Sample lookup is left out: it is the same for both documents.
#include <chrono>
#include <fstream>

#include "bench_support.hpp"
#include "common/value.hpp"
#include "formats/sfz/sfz_includes.hpp"
#include "formats/sfz/sfz_project_parser.hpp"

namespace {

namespace fs = std::filesystem;
// Writes the same library twice into a scratch folder, once as a program that includes one map
// file per group and once as flat text, then times reading plus parsing of both. The library is
// built on first use, before the timed loop, and is kept for the whole process. Each iteration
// loads both documents, swaps which one goes first and stores the ratio of the two times. The
// region counts of the last loads are checked before the counters are filled.
constexpr int MAPS = 50;
constexpr int REGIONS_PER_MAP = 100;

// Key and name arrive either as $ variables or as literal text, so that both documents describe
// the same region. For map 3, region 70, the map file gets key=$KEY and the flat file key=3, and
// both get lovel 70 % 64 = 6, which stays below hivel.
std::string region_line(int map, int r, const std::string& key, const std::string& name) {
  return "<region> sample=" + name + "_" + std::to_string(r) + ".wav key=" + key + " lovel=" + std::to_string(r % 64) +
         " hivel=127 loop_start=10 loop_end=4000 loop_crossfade=0.01 // map " + std::to_string(map) + "\n";
}

struct Library {
  qm::bench::ScratchDir scratch{"qm-bench-sfz-includes-"};
  fs::path program, flat;
  Library() {
    program = scratch.dir / "Programs" / "Library.sfz";
    flat = scratch.dir / "Programs" / "Flat.sfz";
    fs::create_directories(scratch.dir / "Maps");
    fs::create_directories(scratch.dir / "Programs");
    // An ofstream does not create folders, so both must exist by now. These streams are flushed
    // and closed when the constructor ends, before library() can hand the paths to a load.
    std::ofstream top(program), one(flat);
    top << "<control> default_path=../Samples/\n<global> ampeg_release=0.4\n";
    one << "<control> default_path=../Samples/\n<global> ampeg_release=0.4\n";
    for (int m = 0; m < MAPS; ++m) {
      const std::string map_name = "map_" + std::to_string(m) + ".sfz";
      top << "#include \"..\\Maps\\" << map_name << "\"\n";
      std::ofstream map(scratch.dir / "Maps" / map_name);
      // The same two variables are defined again in each map, so a region is right only if it
      // expands with the values in force at its own include.
      map << "#define $KEY " << (m % 128) << "\n#define $NAME inst" << m << "\n<group> group_label=G" << m << "\n";
      one << "<group> group_label=G" << m << "\n";
      for (int r = 0; r < REGIONS_PER_MAP; ++r) {
        map << region_line(m, r, "$KEY", "$NAME");
        one << region_line(m, r, std::to_string(m % 128), "inst" + std::to_string(m));
      }
    }
  }
};

Library& library() {
  static Library l;
  return l;
}

qm::formats::sfz::SfzProjectServices services() {
  qm::formats::sfz::SfzProjectServices s;
  // std::stoll throws on text that does not start with a number, so the generated keys have to be
  // digits, not note names.
  s.key_value = [](const qm::Json& v) { return static_cast<std::int64_t>(std::stoll(v.get<std::string>())); };
  s.resolve = [](const std::string&) { return std::nullopt; };
  s.enrich = [](qm::Json&) {};
  return s;
}

double load_seconds(const fs::path& path, std::size_t& regions) {
  // Built on the first call and before the clock starts, so its cost is in no measurement.
  static const auto s = services();
  const auto start = std::chrono::steady_clock::now();
  const auto document = qm::formats::sfz::read_sfz_document(path.string());
  const auto parse = qm::formats::sfz::parse_sfz_project_document(document, s);
  regions = parse.regions.size();
  // The elapsed time is computed before the locals are destroyed, so freeing the document and the
  // parse result is not counted.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadIncludedAgainstFlat(benchmark::State& state) {
  Library& lib = library();
  std::vector<double> ratios;
  double included = 0, flat = 0;
  std::size_t included_regions = 0, flat_regions = 0;
  bool included_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    qm::bench::in_turn(
        included_first, [&] { a = load_seconds(lib.program, included_regions); },
        [&] { b = load_seconds(lib.flat, flat_regions); });
    // Over 20 iterations each document goes first ten times, which evens out what the first load
    // leaves warm for the second.
    included_first = !included_first;
    included += a, flat += b;
    ratios.push_back(a / b);
  }
  // Comparing with 50 * 100 = 5000 as well catches the case where both documents lose the same
  // regions and still agree with each other.
  if (included_regions != flat_regions || included_regions != MAPS * REGIONS_PER_MAP)
    state.SkipWithError("the two documents do not hold the same regions");
  const double n = static_cast<double>(ratios.size());
  state.counters["included_ms"] = included / n * 1e3;
  state.counters["flat_ms"] = flat / n * 1e3;
  // The times above are means, but this is the median of the paired ratios, so a single slow
  // iteration hardly moves it.
  state.counters["included_over_flat"] = qm::bench::percentile(ratios, 0.5);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_LoadIncludedAgainstFlat)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
