// EXS24 reading and sample resolution. Memory figures come from a child
// process (its peak resident size), so one benchmark's buffers never count
// against another's.
#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "common/files.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_binary.hpp"
#include "formats/exs24/exs24_plist.hpp"
#include "formats/exs24/exs24_resolver.hpp"

namespace exs = qm::formats::exs24;
namespace fs = std::filesystem;

// The bench links with --wrap on the resolver's index build and our
// real_path, so the figures below are counted calls, not inferred ones.
static std::atomic<long> g_index_builds{0}, g_real_path_calls{0};
// The linker's --wrap option sends outside references to a symbol to __wrap_ plus its name, and
// __real_ plus that name reaches the wrapped function. Both names here are spelled by hand around
// the mangled form of index_root(const std::string&), and extern "C" keeps the compiler from
// mangling them again. Changing that function's namespace, name or parameters changes the symbol,
// so these declarations and the link option must change with it.
extern "C" qm::formats::exs24::RootIndex
__real__ZN2qm7formats5exs2410index_rootERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(const std::string& root);
extern "C" qm::formats::exs24::RootIndex
__wrap__ZN2qm7formats5exs2410index_rootERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string& root) {
  // The counter is atomic, so the count stays right if calls come from several threads. It is
  // never set back to zero; a reader has to take the difference between two readings.
  ++g_index_builds;
  return __real__ZN2qm7formats5exs2410index_rootERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(root);
}
// The B5cxx11 part of this symbol is the tag libstdc++ adds because the function returns
// std::string, so the return type matters to this name as well as the parameter.
extern "C" std::string __real__ZN2qm9real_pathB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE(std::string_view path);
extern "C" std::string __wrap__ZN2qm9real_pathB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view path) {
  ++g_real_path_calls;
  return __real__ZN2qm9real_pathB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE(path);
}

namespace {

// Memory is measured in a fresh process (this program started again in a
// child mode) that reports its own peak resident size (VmHWM, which exec
// starts afresh) through a pipe: nothing this process holds or freed counts.
double fresh_peak_mb(const std::string& mode, const std::string& arg) {
  // The pipe is made without close-on-exec, so the write end stays open across exec and the child
  // can be told its number through the environment.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  // The variables are set after the fork, in the child alone. Set in this process, they would be
  // inherited by later children such as the find command as well. The parent closes its own write
  // end below, so a child that dies without writing gives end of file here instead of a read that
  // waits for ever.
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("QM_EXS24_CHILD", mode.c_str(), 1);
    ::setenv("QM_EXS24_ARG", arg.c_str(), 1);
    ::setenv("QM_EXS24_FD", std::to_string(fds[1]).c_str(), 1);
    char self[] = "qm_exs24_bench";
    char* argv[] = {self, nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  // -1 stands for "no figure". A short read gives it, and so does a child that wrote its figure
  // but then ended with a non-zero code or by a signal.
  double mb = -1;
  if (::read(fds[0], &mb, sizeof mb) != sizeof mb) mb = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? mb : -1;
}

// The kernel gives VmHWM in kB, so a line "VmHWM:   2048 kB" returns 2.0: atof skips the blanks
// after the six characters of the label and stops at the unit. The result is -1 if the file can't
// be read or has no such line.
double own_peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// The loop runs one step past the last character so that the final piece is added too; the size
// test comes first and keeps text[i] in range. Empty pieces are dropped: "a;;b" gives "a" and "b",
// and an empty text gives an empty vector.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string back_to_back_blocks(std::size_t total);

// The work of one child mode.
int run_child(const std::string& mode, const std::string& arg) {
  // Does no work, so its peak is what the process weighs by itself. The benchmarks report it as
  // process_base_MB beside the other peaks and do not subtract it.
  if (mode == "noop") return 0;
  if (mode == "parse") {
    benchmark::DoNotOptimize(exs::parse_exs24(arg));
    return 0;
  }
  // The argument is the byte size of the parent's buffer. Blocks are added until that size is
  // reached, so the same size gives the same sequence of blocks again. The vector holds the parsed
  // blocks until the return, so the peak covers them together with the buffer.
  if (mode == "walk") {
    auto buffer = std::make_shared<const std::string>(back_to_back_blocks(std::stoull(arg)));
    std::vector<exs::EXSBlock> kept;
    std::int64_t offset = 0;
    while (exs::looks_like_header(*buffer, offset)) {
      auto [block, next] = exs::parse_header(buffer, offset);
      kept.push_back(std::move(block));
      offset = next;
    }
    return 0;
  }
  if (mode == "index") {
    benchmark::DoNotOptimize(exs::index_root(arg));
    return 0;
  }
  // The argument is the instrument path followed by the search roots, joined with ';', so no path
  // may contain that character. The options must match those in BM_ResolveInstrument2000, or the
  // peak would belong to different work than the time beside it.
  if (mode == "resolve") {
    auto parts = split(arg, ';');
    auto doc = exs::parse_exs24(parts.front());
    exs::ResolveOptions options;
    options.search_parent_levels = 0;
    const std::vector<std::string> roots(parts.begin() + 1, parts.end());
    benchmark::DoNotOptimize(exs::resolve_exs24_samples(&doc, parts.front(), roots, options));
    return 0;
  }
  // An unknown mode still gets its peak written by main, but this non-zero code makes
  // fresh_peak_mb throw the figure away.
  return 2;
}

// The steady clock never goes backwards, so a change of the system time during the work can't
// distort the result. An exception from the work passes through and no time is returned.
double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string blk(std::uint8_t type, const std::string& payload, std::uint32_t index, bool big = true) {
  exs24test::Header h;
  h.big_endian = big;
  h.raw_type = type;
  h.index = index;
  h.name = "Block " + std::to_string(index);
  return exs24test::block(h, payload);
}

// The shared pointer held here ends with the function, while run_reader goes on using the returned
// block, so the block itself has to keep what it needs of the bytes.
exs::EXSBlock block_of(std::uint8_t type, const std::string& payload) {
  auto data = std::make_shared<const std::string>(blk(type, payload, 1));
  return exs::parse_header(data, 0).first;
}

// Owns a new folder under /tmp for as long as the object lives. mkdtemp writes the chosen name
// over the X's, which is why the template is a writable array and not a string literal. The
// destructor uses the error_code form of remove_all, so a failed removal is not thrown out of it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/exs24_bench_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ---------------------------------------------------------------- text fields

void BM_DecodeFixedText(benchmark::State& state) {
  // The fixed seed gives the same fields on every run. Even fields hold valid UTF-8: the piece is
  // 14 bytes long, so four copies make 56 bytes and the resize below adds 8 NULs.
  std::mt19937_64 rng(1);
  std::vector<std::string> fields;
  const std::string utf8_piece = "Fl\xC3\xBCgel \xC3\xA9t\xC3\xA9 ";
  for (int i = 0; i < 1000000; ++i) {
    std::string f;
    if (i % 2 == 0) {
      while (f.size() + utf8_piece.size() <= 64) f += utf8_piece;
    } else {
      // rng() % 0xDF is at most 0xDE, so the bytes run from 0x20 to 0xFE. These fields have no NUL
      // and fill all 64 bytes, which makes the resize below do nothing to them.
      for (int k = 0; k < 64; ++k) f.push_back(static_cast<char>(0x20 + rng() % 0xDF));
    }
    f.resize(64, '\0');
    fields.push_back(std::move(f));
  }
  for (auto _ : state) {
    for (const auto& f : fields) benchmark::DoNotOptimize(exs::decode_fixed_text(f));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
}
BENCHMARK(BM_DecodeFixedText)->Unit(benchmark::kMillisecond)->Iterations(1);

// --------------------------------------------------------------- header walk

std::string back_to_back_blocks(std::size_t total) {
  // The size ends at or just past total, since the loop tests it before adding a whole block. The
  // extra 4096 bytes reserved are room for that last block; growing the string at that point would
  // hold two large buffers at once and raise the peak of the "walk" child.
  std::string data;
  data.reserve(total + 4096);
  std::uint32_t i = 0;
  // Types run through 0 to 11 and odd indexes are big-endian. As 12 is even, a type keeps one byte
  // order throughout: type 3 is big-endian at index 3, 15, 27 and so on.
  for (; data.size() < total; ++i) data += blk(static_cast<std::uint8_t>(i % 12), std::string(916, 'p'), i, i % 2);
  return data;
}

void BM_HeaderWalk200MB(benchmark::State& state) {
  auto data = std::make_shared<const std::string>(back_to_back_blocks(200u << 20));
  std::int64_t blocks = 0;
  for (auto _ : state) {
    std::int64_t offset = 0;
    // The walk has no block count to go by. It follows the offset parse_header returns and ends
    // where looks_like_header no longer accepts the bytes.
    while (exs::looks_like_header(*data, offset)) {
      auto [block, next] = exs::parse_header(data, offset);
      benchmark::DoNotOptimize(block);
      offset = next;
      ++blocks;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data->size()));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["buffer_MB"] = static_cast<double>(data->size()) / 1048576.0;
  // The size is saved first because reset() gives up the buffer. Releasing it before the child
  // starts means the two processes don't each hold about 200 MB at the same time.
  const std::size_t size = data->size();
  data.reset();
  // The whole walk in a fresh process that keeps every block, as a document does.
  state.counters["peak_MB"] = fresh_peak_mb("walk", std::to_string(size));
  state.counters["process_base_MB"] = fresh_peak_mb("noop", "");
}
BENCHMARK(BM_HeaderWalk200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------ record readers

template <class Reader>
void run_reader(benchmark::State& state, std::uint8_t type, const std::vector<std::string>& payloads, Reader reader) {
  // Blocks are built and their headers parsed before the timed loop, so the time is that of the
  // reader alone.
  std::vector<exs::EXSBlock> blocks;
  for (const auto& p : payloads) blocks.push_back(block_of(type, p));
  for (auto _ : state) {
    for (const auto& b : blocks) benchmark::DoNotOptimize(reader(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks.size()));
}

// The generator starts from the same seed in each call, so a reader gets the same 100000 payloads
// on every run, whichever benchmarks ran before it.
std::vector<std::string> payloads(const std::function<std::string(std::mt19937_64&)>& make) {
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) out.push_back(make(rng));
  return out;
}

void BM_ReadInstrument(benchmark::State& state) {
  // The type number, the payload builder and the reader have to agree. The pairs used here are 0
  // for instrument, 1 for zone, 2 for group, 3 for sample and 4 for parameters.
  run_reader(state, 0, payloads([](auto& rng) {
               exs24test::Instrument f;
               for (auto& v : f.values) v = static_cast<std::uint32_t>(rng());
               return exs24test::instrument_payload(rng() & 1, f);
             }),
             exs::parse_instrument);
}
void BM_ReadZone(benchmark::State& state) {
  run_reader(state, 1, payloads([](auto& rng) {
               exs24test::Zone f;
               f.options = static_cast<std::uint8_t>(rng());
               f.sample_end = static_cast<std::uint32_t>(rng());
               return exs24test::zone_payload(true, f);
             }),
             exs::parse_zone);
}
void BM_ReadGroup(benchmark::State& state) {
  run_reader(state, 2, payloads([](auto& rng) {
               exs24test::Group f;
               f.extension = rng() & 1;
               return exs24test::group_payload(true, f);
             }),
             exs::parse_group);
}
void BM_ReadSample(benchmark::State& state) {
  run_reader(state, 3, payloads([](auto& rng) {
               exs24test::Sample f;
               // Colons separate the folders, as in classic Mac OS paths. With 100 folders and 8
               // file names there are at most 800 different samples among the 100000 payloads.
               f.path = "Macintosh HD:Samples:Piano " + std::to_string(rng() % 100);
               f.file_name = "C" + std::to_string(rng() % 8) + ".aif";
               return exs24test::sample_payload(true, f);
             }),
             exs::parse_sample);
}
void BM_ReadParameters(benchmark::State& state) {
  run_reader(state, 4, payloads([](auto& rng) {
               exs24test::Parameters f;
               for (int i = 1; i < 100; ++i) f.old_pairs.emplace_back(i, static_cast<std::uint16_t>(rng()));
               f.new_pairs =
                   std::vector<std::pair<std::uint16_t, std::uint16_t>>{{173, 6}, {174, 0xFFFD}, {411, 10}, {412, 1}};
               return exs24test::parameters_payload(true, f);
             }),
             exs::parse_parameters);
}
BENCHMARK(BM_ReadInstrument)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadZone)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadGroup)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadSample)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadParameters)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------ property lists

std::string five_mb_list() {
  // A node belongs to the dictionary it is put into, so freeing the root at the end frees the
  // zones and their values too. The buffer from plist_to_bin is separate: it is copied into the
  // string and then freed by itself.
  plist_t root = plist_new_dict();
  for (int i = 0; i < 30000; ++i) {
    plist_t zone = plist_new_dict();
    plist_dict_set_item(zone, "name", plist_new_string(("Zone number " + std::to_string(i)).c_str()));
    plist_dict_set_item(zone, "key", plist_new_uint(static_cast<std::uint64_t>(i % 128)));
    plist_dict_set_item(zone, "gain", plist_new_real(i * 0.25));
    plist_dict_set_item(zone, "data", plist_new_data(std::string(96, static_cast<char>(i)).data(), 96));
    plist_dict_set_item(root, ("z" + std::to_string(i)).c_str(), zone);
  }
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  std::string bytes(out, length);
  std::free(out);
  plist_free(root);
  return bytes;
}

void BM_DecodeBplist5MB(benchmark::State& state) {
  const std::string list = five_mb_list();
  for (auto _ : state) benchmark::DoNotOptimize(exs::decode_bplist(list));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
  state.counters["list_MB"] = static_cast<double>(list.size()) / 1048576.0;
}
BENCHMARK(BM_DecodeBplist5MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes a binary property list by hand, so that it can hold references a normal writer would not
// produce. The order is the 8-byte header, the objects, a table of their offsets and a 32-byte
// trailer. One 2-byte object at width 1 sits at offset 8, its table at 10, and the list is 8 + 2 +
// 1 + 32 = 43 bytes long. The width serves offsets and references alike and must be large enough
// for the last object's offset.
std::string hand_list(const std::vector<std::string>& objects, unsigned width) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::size_t table = out.size();
  for (auto off : offsets) {
    for (unsigned k = 0; k < width; ++k) out.push_back(static_cast<char>(off >> (8 * (width - 1 - k))));
  }
  // Bytes 6 and 7 give the widths of offsets and references, 8 to 15 the object count and 24 to 31
  // the place of the offset table, high byte first. Bytes 16 to 23 stay zero, which makes object 0
  // the top object.
  std::string trailer(32, '\0');
  trailer[6] = static_cast<char>(width);
  trailer[7] = static_cast<char>(width);
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<char>(static_cast<std::uint64_t>(objects.size()) >> (8 * (7 - i)));
    trailer[24 + i] = static_cast<char>(static_cast<std::uint64_t>(table) >> (8 * (7 - i)));
  }
  return out + trailer;
}

// Writes the index high byte first: ref(300, 3) gives 00 01 2C. Higher bytes that don't fit are
// dropped, so an index above 255 needs a width of at least 2.
std::string ref(std::size_t index, unsigned width) {
  std::string out;
  for (unsigned k = 0; k < width; ++k) out.push_back(static_cast<char>(index >> (8 * (width - 1 - k))));
  return out;
}

void BM_HostileBplistFallback(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> lists;
  // 0xA1 starts an array of one element, and the byte after it is the index of that element. Here
  // object 0 contains itself; in "pair", objects 0 and 1 contain each other. The lengths are
  // passed because a NUL byte would otherwise end the literal.
  lists.emplace_back("self", hand_list({std::string("\xA1\x00", 2)}, 1));
  lists.emplace_back("pair", hand_list({std::string("\xA1\x01", 2), std::string("\xA1\x00", 2)}, 1));
  std::vector<std::string> nested;
  // Each array holds the next object. The last index is capped at 99999 to stay in range, and that
  // object is then replaced by a plain false value, so the chain ends. The last offset is 8 +
  // 99999 * 4 = 400004, too large for two bytes, hence the width of 3.
  for (std::size_t i = 0; i < 100000; ++i) nested.push_back("\xA1" + ref(std::min<std::size_t>(i + 1, 99999), 3));
  nested.back() = "\x08";
  lists.emplace_back("nested 100000", hand_list(nested, 3));
  // The array claims 2^40 elements in an 8-byte count, yet the whole list is 51 bytes long.
  // Reserving memory from the count before comparing it with the list's size would ask for far too
  // much.
  lists.emplace_back("count 2^40", hand_list({std::string("\xAF\x13\x00\x00\x01\x00\x00\x00\x00\x00", 10)}, 1));
  std::vector<std::string> doubling;
  // Forty arrays name the next object twice, so the 41 objects take 121 bytes but unfold to 2^40
  // leaves if shared objects are expanded separately. The last offset is 128, which still fits in
  // one byte.
  for (int i = 0; i < 40; ++i) doubling.push_back("\xA2" + ref(i + 1, 1) + ref(i + 1, 1));
  doubling.push_back("\x09");
  lists.emplace_back("doubling", hand_list(doubling, 1));
  for (auto _ : state) {
    for (const auto& [name, bytes] : lists) {
      // Refusing a list by exception is an accepted result here, and the time then includes the
      // throw and the catch. There is a counter for each list, so a slow one isn't hidden in a
      // sum.
      const double s = seconds_of([&] {
        try {
          exs::decode_bplist(bytes);
        } catch (const std::exception&) {
        }
      });
      state.counters[name + "_us"] = s * 1e6;
    }
  }
}
BENCHMARK(BM_HostileBplistFallback)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- whole files

std::string many_zones_file() {
  std::string data = blk(0, exs24test::instrument_payload(true, {}), 0);
  // Zone i points to sample i, so the links between the two are one to one. The sample paths are
  // just text for the parser; no such files are created.
  for (std::uint32_t i = 0; i < 10000; ++i) {
    exs24test::Zone z;
    z.sample_index = i;
    data += blk(1, exs24test::zone_payload(true, z), i);
    exs24test::Sample s;
    s.path = "/Library/Samples/Piano";
    s.file_name = "C" + std::to_string(i) + ".wav";
    data += blk(3, exs24test::sample_payload(true, s), i);
  }
  return data + blk(2, exs24test::group_payload(true, {}), 0);
}

void whole_file(benchmark::State& state, const std::string& bytes) {
  TempDir dir;
  const fs::path path = dir.path / "inst.exs";
  // The temporary stream is closed at the end of this statement, so the bytes have been handed to
  // the system before the first read.
  std::ofstream(path, std::ios::binary) << bytes;
  double parse = 0, read = 0, serialize = 0;
  for (auto _ : state) {
    read = seconds_of([&] { benchmark::DoNotOptimize(qm::read_file(path)); });
    // The document is declared outside the timed lambda, so serialize_preserving can use it and
    // its destruction is not part of the parse time.
    exs::EXSDocument doc;
    parse = seconds_of([&] { doc = exs::parse_exs24(path); });
    serialize = seconds_of([&] { benchmark::DoNotOptimize(exs::serialize_preserving(doc)); });
  }
  const double mb = static_cast<double>(bytes.size()) / 1048576.0;
  state.counters["file_MB"] = mb;
  state.counters["parse_MB_per_s"] = mb / parse;
  state.counters["read_file_MB_per_s"] = mb / read;
  state.counters["parse_over_read"] = parse / read;
  state.counters["serialize_MB_per_s"] = mb / serialize;
  state.counters["parse_peak_MB"] = fresh_peak_mb("parse", path.string());
  state.counters["process_base_MB"] = fresh_peak_mb("noop", "");
  // The base size of the process is still part of this ratio. It turns negative if the child gave
  // no figure.
  state.counters["peak_over_file"] = state.counters["parse_peak_MB"] / mb;
}

void BM_ParseTenThousandZones(benchmark::State& state) { whole_file(state, many_zones_file()); }
void BM_ParseMonolith200MB(benchmark::State& state) {
  std::string head = many_zones_file();
  const std::size_t block_bytes = (100u << 20) - head.size();
  for (std::uint32_t i = 0; head.size() < block_bytes; ++i) head += blk(12, std::string(65536, 'v'), i);
  // These 100 MiB follow the last block without a header of their own. One byte in four is random
  // and the others stay zero.
  std::string audio(100u << 20, '\0');
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < audio.size(); i += 4) audio[i] = static_cast<char>(rng());
  whole_file(state, head + audio);
}
BENCHMARK(BM_ParseTenThousandZones)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParseMonolith200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------------ resolver

// 20 000 files, 8 levels deep: 2 500 leaf folders of 8 files.
void make_tree(const fs::path& root, const std::string& prefix = "") {
  // The folder names come from the base-3 digits of i, with the level added: i = 5 gives
  // d2/d2/d2/d3/d4/d5/d6/leaf5, holding s40.wav to s47.wav. Seven digits give 2187 paths, so from
  // i = 2187 on they repeat, and the number in the leaf name keeps the folders apart.
  for (int i = 0; i < 2500; ++i) {
    fs::path folder = root;
    int n = i;
    for (int level = 0; level < 7; ++level) {
      folder /= "d" + std::to_string(n % 3 + level);
      n /= 3;
    }
    folder /= "leaf" + std::to_string(i);
    fs::create_directories(folder);
    for (int k = 0; k < 8; ++k) std::ofstream(folder / (prefix + "s" + std::to_string(i * 8 + k) + ".wav")) << "";
  }
}

// The files lie nine levels below a root (seven "d" folders, the leaf, the file), so a smaller
// maxdepth would find none. The roots go to the shell unquoted: a caller can pass several
// separated by spaces, but no path may contain one. The time includes starting the shell.
double find_seconds(const std::string& roots) {
  return seconds_of([&] {
    const std::string cmd = "find " + roots + " -maxdepth 9 -type f > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
}

void BM_IndexRoot20000(benchmark::State& state) {
  TempDir dir;
  make_tree(dir.path);
  double index_s = 0;
  exs::RootIndex index;
  for (auto _ : state) index_s = seconds_of([&] { index = exs::index_root(dir.path.string()); });
  const double find_s = find_seconds(dir.path.string());
  state.counters["files"] = static_cast<double>(index.by_name.size());
  state.counters["files_per_s"] = static_cast<double>(index.by_name.size()) / index_s;
  state.counters["index_s"] = index_s;
  state.counters["find_s"] = find_s;
  state.counters["index_over_find"] = index_s / find_s;
  state.counters["peak_MB"] = fresh_peak_mb("index", dir.path.string());

  std::vector<std::vector<std::string>> wanted;
  // The names differ from the files in case: for i = 5 the tail is leaf5/S40.WAV and the file is
  // leaf5/s40.wav. The "matched" counter therefore reaches 2000 only if case is ignored and each
  // tail finds its one file.
  for (int i = 0; i < 2000; ++i) wanted.push_back({"leaf" + std::to_string(i), "S" + std::to_string(i * 8) + ".WAV"});
  std::size_t matched = 0;
  const double match_s = seconds_of([&] {
    for (const auto& tail : wanted) matched += exs::match_under_root(dir.path.string(), tail, index).size();
  });
  state.counters["match_per_s"] = 2000.0 / match_s;
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_IndexRoot20000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ResolveInstrument2000(benchmark::State& state) {
  TempDir dir;
  std::vector<std::string> roots;
  // The prefix makes file names differ between the roots, so a name such as r2s70.wav exists in
  // one root alone.
  for (int r = 0; r < 5; ++r) {
    const fs::path root = dir.path / ("root" + std::to_string(r));
    make_tree(root, "r" + std::to_string(r));
    roots.push_back(root.string());
  }
  std::string data = blk(0, exs24test::instrument_payload(true, {}), 0);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    exs24test::Sample s;
    // Sample 7 gives file 70, folder leaf8 and root 2, so the name is r2s70.wav, and leaf8 does
    // hold files 64 to 71. The stored path shares just the leaf folder with the real one, so it
    // can't be opened as written and the sample has to be found by searching.
    const std::uint32_t file = (i * 10) % 20000;
    s.path = "Macintosh HD:Old Library:leaf" + std::to_string(file / 8);
    s.file_name = "r" + std::to_string(i % 5) + "s" + std::to_string(file) + ".wav";
    data += blk(3, exs24test::sample_payload(true, s), i);
  }
  const fs::path inst = dir.path / "inst" / "kit.exs";
  fs::create_directories(inst.parent_path());
  std::ofstream(inst, std::ios::binary) << data;
  auto doc = exs::parse_exs24(inst);
  exs::ResolveOptions options;
  options.search_parent_levels = 0;
  qm::Json report;
  double resolve_s = 0;
  long index_builds = 0, real_paths = 0;
  for (auto _ : state) {
    // The counters cover the whole process, including earlier benchmarks that call index_root, so
    // the readings before and after give the calls of this one resolve.
    const long builds0 = g_index_builds, paths0 = g_real_path_calls;
    resolve_s = seconds_of([&] { report = exs::resolve_exs24_samples(&doc, inst.string(), roots, options); });
    index_builds = g_index_builds - builds0;
    real_paths = g_real_path_calls - paths0;
  }
  std::string all;
  for (const auto& r : roots) all += r + " ";
  const double find_s = find_seconds(all);
  state.counters["resolved"] = report["resolved_count"].get<double>();
  state.counters["search_roots"] = static_cast<double>(report["search_roots"].size());
  state.counters["index_builds"] = static_cast<double>(index_builds);
  state.counters["real_path_per_sample"] = static_cast<double>(real_paths) / 2000.0;
  state.counters["resolve_s"] = resolve_s;
  state.counters["find_s"] = find_s;
  state.counters["resolve_over_find"] = resolve_s / find_s;
  std::string arg = inst.string();
  for (const auto& r : roots) arg += ";" + r;
  state.counters["peak_MB"] = fresh_peak_mb("resolve", arg);
}
// The document is parsed once, before the loop, and passed by pointer, so further iterations would
// resolve that same object again and not a freshly parsed one.
BENCHMARK(BM_ResolveInstrument2000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The child mode is checked before the benchmark library starts, so a child does its one job and
  // never runs the benchmarks, which would start children of their own. The peak is read after the
  // work; being a maximum, it still covers memory that run_child has already released.
  if (const char* mode = std::getenv("QM_EXS24_CHILD")) {
    const char* arg = std::getenv("QM_EXS24_ARG");
    const int rc = run_child(mode, arg ? arg : "");
    const double mb = own_peak_mb();
    const int fd = std::atoi(std::getenv("QM_EXS24_FD") ? std::getenv("QM_EXS24_FD") : "-1");
    if (fd < 0 || ::write(fd, &mb, sizeof mb) != sizeof mb) return 3;
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
