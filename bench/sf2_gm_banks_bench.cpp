// Whole General MIDI banks on the routes a user calls, beside the bank
// editor in the same run, each side in turn:
//   import:  POST /api/sf2/load of the bank against `polyphone -3` (the bank
//            to SFZ with every sample). Targets for FluidR3_GM: wall at most
//            1.0 x polyphone's, peak resident size at most 1.2 x its peak.
//   export:  the imported regions sent back whole to POST
//            /api/project/export-sf2 against `polyphone -1` of the source
//            bank. Target: wall at most 1.2 x polyphone's.
//   offset zones: the same export of a bank whose zones start at offsets
//            into the samples they share (four zones into each of
//            TimGM6mb's 520 samples, built here from its samples) against
//            `polyphone -1` of that bank. Target: wall at most 1.5 x
//            polyphone's, sample data at most 1.02 x the bank's.
//   uneven offsets: the same export of banks whose zones play uneven spans
//            of shared 16-bit mono samples and stereo pairs (some samples by
//            one zone at an offset only), built here from FluidR3_GM's and
//            TimGM6mb's samples, against `polyphone -1` of each. Target:
//            wall at most 2 x polyphone's; `smpl_vs_source` (the sample data
//            against the bank's) at most 1.01.
// Every request runs on a backend started for it alone, so its peak
// resident size (VmHWM, read before it stops) is that request's; the wall is
// the whole request as the client sees it, answer received. The export's
// bank is read off the socket into one reused buffer and counted, as
// `curl -o /dev/null` would, so the client's copying is not what is timed.
// A refused request is reported as an error, never as a ratio.
// The banks are those Debian ships; a missing one skips its rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/formats/sf2/sf2_offset_bank.hpp"
#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "backend_bench_env.hpp"
#include "child_run.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using qm::bench::BenchClock;

constexpr const char* kToken = "sf2-gm-bench";
const std::string kBearer = std::string("Bearer ") + kToken;

const fs::path kTimBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// The bank with zones at offsets into shared samples, made once of
// TimGM6mb's samples in the temporary folder (removed at exit); empty when
// TimGM6mb is not installed.
const fs::path& offset_bank_path() {
  static const fs::path path = [] {
    if (!fs::exists(kTimBank)) return fs::path();
    std::ifstream in(kTimBank, std::ios::binary);
    const std::string tim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path out = fs::temp_directory_path() / ("qm_sf2_offset_bank_" + std::to_string(::getpid()) + ".sf2");
    std::ofstream(out, std::ios::binary) << qm::formats::sf2::testing::offset_zone_bank(tim, 1000).bytes;
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::temp_directory_path() / ("qm_sf2_offset_bank_" + std::to_string(::getpid()) + ".sf2"), ec);
    });
    return out;
  }();
  return path;
}

const fs::path kFluidBank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// A bank of uneven offsets into `gm`'s samples, every other long one, made
// once in the temporary folder (removed at exit); empty when `gm` is not
// installed.
fs::path uneven_bank_path(const fs::path& gm) {
  if (!fs::exists(gm)) return fs::path();
  const fs::path out = fs::temp_directory_path() /
                       ("qm_sf2_uneven_" + gm.stem().string() + "_" + std::to_string(::getpid()) + ".sf2");
  std::ifstream in(gm, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(out, std::ios::binary) << qm::formats::sf2::testing::uneven_offset_bank(source, 100000, 100000);
  static std::vector<fs::path> made;
  made.push_back(out);
  if (made.size() == 1)
    std::atexit([] {
      std::error_code ec;
      for (const fs::path& path : made) fs::remove(path, ec);
    });
  return out;
}

const fs::path& bank_path(int which) {
  static const fs::path banks[] = {kFluidBank, kTimBank};
  if (which == 3) {
    static const fs::path fluid = uneven_bank_path(kFluidBank);
    return fluid;
  }
  if (which == 4) {
    static const fs::path tim = uneven_bank_path(kTimBank);
    return tim;
  }
  return which == 2 ? offset_bank_path() : banks[which];
}

// The size of the "smpl" chunk of the bank that starts `bytes` (after the
// size line of a chunked answer's first piece, if any).
double smpl_bytes(const std::string& bytes) {
  const std::size_t riff = bytes.find("RIFF");
  if (riff == std::string::npos) return 0.0;
  return static_cast<double>(qm::formats::sf2::testing::bank_samples(bytes.substr(riff)).smpl_len);
}

// A backend of its own over a private data folder whose allowed roots are
// `roots`; removed with it.
struct Backend {
  fs::path root;
  std::unique_ptr<qm::testing::BackendProcess> process;
  explicit Backend(const std::string& name, const std::vector<fs::path>& roots = {}) {
    static int count = 0;
    root = fs::temp_directory_path() /
           ("qm_sf2_gm_bench_" + std::to_string(::getpid()) + "_" + name + "_" + std::to_string(count++));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    Json list = Json::array();
    for (const fs::path& r : roots) list.push_back(fs::canonical(r).string());
    std::ofstream(root / "data" / ".allowed_roots.json") << qm::to_json_text(list, qm::JsonStyle::Http);
    process = std::make_unique<qm::testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root / "data").string()}},
        qm::testing::free_port());
    if (!process->wait_ready()) std::abort();
  }
  ~Backend() {
    process.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The backend's peak resident size so far, in MiB.
  double peak_mib() const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") {
        double kib = 0;
        status >> kib;
        return kib / 1024.0;
      }
      std::string rest;
      std::getline(status, rest);
    }
    return 0.0;
  }
  qm::testing::ClientResponse post(const std::string& target, const std::string& body) const {
    return qm::testing::http_request(process->port(), "POST", target,
                                     {{"Authorization", kBearer}, {"Content-Type", "application/json"}}, body);
  }
};

struct Timed {
  int status = 0;
  double wall_s = 0, peak_mib = 0;
  std::size_t answer_bytes = 0;
  std::string body_start;  // the first 64 KiB of the answer: a bank's chunk sizes
};

// One POST whose answer is counted, not kept: the head is parsed for the
// status and the length, the body read through a reused 1 MiB buffer to the
// stated length (or to the close). Status 0 when the exchange failed.
Timed counted_post(const Backend& backend, const std::string& target, const std::string& body) {
  Timed t;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return t;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(backend.process->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = BenchClock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return t;
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  for (const std::string* part : {&head, &body}) {
    std::size_t sent = 0;
    while (sent < part->size()) {
      const ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return t;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::vector<char> buffer(1 << 20);
  std::string received;  // the head and whatever of the body came with it
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return t;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    head_end = received.find("\r\n\r\n");
  }
  int status = 0;
  if (std::sscanf(received.c_str(), "HTTP/1.%*d %d", &status) != 1) return t;
  std::optional<std::size_t> length;
  std::string lower = received.substr(0, head_end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::stoull(lower.substr(at + 17));
  std::size_t got = received.size() - head_end - 4;
  constexpr std::size_t kKept = 64 << 10;
  t.body_start = received.substr(head_end + 4, kKept);
  while (!length || got < *length) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return t;
    if (n == 0) break;
    if (t.body_start.size() < kKept)
      t.body_start.append(buffer.data(), std::min(kKept - t.body_start.size(), static_cast<std::size_t>(n)));
    got += static_cast<std::size_t>(n);
  }
  t.wall_s = qm::bench::ms_since(start) / 1000.0;
  if (length && got < *length) return t;
  t.status = status;
  t.answer_bytes = got;
  t.peak_mib = backend.peak_mib();
  return t;
}

Timed timed_post(const Backend& backend, const std::string& target, const std::string& body) {
  Timed t;
  const auto start = BenchClock::now();
  auto answer = backend.post(target, body);
  t.wall_s = qm::bench::ms_since(start) / 1000.0;
  t.status = answer.status;
  t.peak_mib = backend.peak_mib();
  t.answer_bytes = answer.body.size();
  // Not held while polyphone runs: a forked child's peak counts the pages
  // it starts with.
  return t;
}

void set_ratio_counters(benchmark::State& state, const Timed& ours, const qm::bench::ChildCost& poly) {
  state.counters["ours_s"] = ours.wall_s;
  state.counters["polyphone_s"] = poly.wall_s;
  state.counters["wall_ratio"] = ours.wall_s / std::max(poly.wall_s, 1e-9);
  state.counters["ours_peak_MiB"] = ours.peak_mib;
  state.counters["polyphone_peak_MiB"] = poly.peak_mib;
  state.counters["peak_ratio"] = ours.peak_mib / std::max(poly.peak_mib, 1e-9);
}

void BM_ImportAgainstPolyphone(benchmark::State& state) {
  const fs::path& bank = bank_path(static_cast<int>(state.range(0)));
  if (!fs::exists(bank)) return state.SkipWithError("bank not installed");
  const fs::path poly_dir = qm::bench::swept_temp_path("qm_sf2_gm_bench_poly_");
  const std::string body = qm::to_json_text(Json{{"sf2_path", bank.string()}}, qm::JsonStyle::Http);
  Timed ours;
  qm::bench::ChildCost poly;
  for (auto _ : state) {
    {
      Backend backend("import");
      ours = timed_post(backend, "/api/sf2/load", body);
    }
    fs::remove_all(poly_dir);
    fs::create_directories(poly_dir);
    poly = qm::bench::measure_program({"env", "QT_QPA_PLATFORM=offscreen", "polyphone", "-3", "-i", bank.string(), "-d",
                                       poly_dir.string(), "-o", "poly"});
    state.SetIterationTime(ours.wall_s);
  }
  fs::remove_all(poly_dir);
  if (ours.status != 200) return state.SkipWithError(("import answered " + std::to_string(ours.status)).c_str());
  if (!poly.ok()) return state.SkipWithError("polyphone failed");
  set_ratio_counters(state, ours, poly);
  state.counters["answer_MB"] = static_cast<double>(ours.answer_bytes) / 1e6;
}

void BM_ExportAgainstPolyphone(benchmark::State& state) {
  const fs::path& bank = bank_path(static_cast<int>(state.range(0)));
  if (!fs::exists(bank)) return state.SkipWithError("bank not installed");
  // The regions as the import gives them, from a backend kept for their
  // samples; each export runs on a backend of its own that may read them.
  Backend importer("source");
  Json regions;
  {
    const auto loaded =
        importer.post("/api/sf2/load", qm::to_json_text(Json{{"sf2_path", bank.string()}}, qm::JsonStyle::Http));
    if (loaded.status != 200) return state.SkipWithError("the import failed");
    regions = Json::parse(loaded.body)["regions"];
  }
  const std::size_t region_count = regions.size();
  const std::string body =
      qm::to_json_text(Json{{"project_name", "Round Trip"}, {"regions", std::move(regions)}}, qm::JsonStyle::Http);
  const fs::path poly_dir = qm::bench::swept_temp_path("qm_sf2_gm_bench_poly_");
  Timed ours;
  qm::bench::ChildCost poly;
  for (auto _ : state) {
    {
      Backend backend("export", {importer.root / "data"});
      ours = counted_post(backend, "/api/project/export-sf2", body);
    }
    fs::remove_all(poly_dir);
    fs::create_directories(poly_dir);
    poly = qm::bench::measure_program({"env", "QT_QPA_PLATFORM=offscreen", "polyphone", "-1", "-i", bank.string(), "-d",
                                       poly_dir.string(), "-o", "poly"});
    state.SetIterationTime(ours.wall_s);
  }
  fs::remove_all(poly_dir);
  if (ours.status != 200) return state.SkipWithError(("export answered " + std::to_string(ours.status)).c_str());
  if (!poly.ok()) return state.SkipWithError("polyphone failed");
  set_ratio_counters(state, ours, poly);
  state.counters["regions"] = static_cast<double>(region_count);
  state.counters["bank_MB"] = static_cast<double>(ours.answer_bytes) / 1e6;
  state.counters["source_MB"] = static_cast<double>(fs::file_size(bank)) / 1e6;
  // The bank against the source, tables and all: the sample data is most of
  // either.
  state.counters["bank_vs_source"] = static_cast<double>(ours.answer_bytes) / static_cast<double>(fs::file_size(bank));
  {
    std::ifstream in(bank, std::ios::binary);
    std::string head(64 << 10, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    state.counters["smpl_vs_source"] = smpl_bytes(ours.body_start) / std::max(smpl_bytes(head), 1.0);
  }
  state.SetLabel("bank counted off the socket, not kept");
}

// 0: FluidR3_GM, 1: TimGM6mb, 2: the bank of zones at offsets into TimGM6mb's
// samples, 3 and 4: the banks of uneven offsets into FluidR3_GM's and
// TimGM6mb's samples.
BENCHMARK(BM_ImportAgainstPolyphone)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ExportAgainstPolyphone)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
