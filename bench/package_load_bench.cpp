// Opening a project package of QM_BENCH_PACKAGE_SAMPLES samples (default
// 500) of QM_BENCH_PACKAGE_SAMPLE_MB each (default 4: 2 GB in all) the way the
// load route does: the content hash that names the extraction folder, then
// the member test and the staged, CRC-checked extraction.
// - first load, into an empty store, against `unzip -q -o` of the package
//   into an empty folder plus `sha256sum` of it (target <= 1.3x);
// - second load, into the filled store, against `sha256sum` alone (target
//   <= 1.3x).
// Peak memory is the resident high-water mark of each load alone. Every
// figure is the best of QM_BENCH_PACKAGE_RUNS runs (default 3).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/project/package_members.hpp"
#include "api/project/project_package.hpp"
#include "app/storage/audio_store.hpp"
#include "common/value.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resets the resident high-water mark, then reads it (MiB).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A 16-bit stereo take: a decaying tone under loud noise, so that deflate
// gains as little as on a recorded instrument and the package on disk is
// about as large as its samples.
std::string take_bytes(std::size_t bytes, int index) {
  std::string data;
  data.reserve(bytes + 44);
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    for (int i = 0; i < 2; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
  };
  data += "RIFF";
  u32(static_cast<std::uint32_t>(36 + bytes));
  data += "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(44100), u32(176400), u16(4), u16(16);
  data += "data";
  u32(static_cast<std::uint32_t>(bytes));
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(index);
  const double freq = 55.0 * std::pow(2.0, (index % 60) / 12.0);
  for (std::size_t frame = 0; data.size() + 4 <= bytes + 44; ++frame) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(frame) / 44100.0;
    const double tone = 8000.0 * std::exp(-t) * std::sin(2 * M_PI * freq * t);
    const auto left =
        static_cast<std::int16_t>(tone + static_cast<double>(static_cast<int>(noise >> 16) - 32768) / 2.0);
    const auto right =
        static_cast<std::int16_t>(tone + static_cast<double>(static_cast<int>(noise & 0xFFFF) - 32768) / 2.0);
    u16(static_cast<std::uint16_t>(left)), u16(static_cast<std::uint16_t>(right));
  }
  return data;
}

void write_package(const fs::path& path, int samples, std::size_t sample_bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  qm::Json regions = qm::Json::array();
  {
    qm::api::PackageWriter writer(fd);
    for (int i = 0; i < samples; ++i) {
      const std::string name = "samples/take_" + std::to_string(i) + ".wav";
      writer.add_bytes(name, take_bytes(sample_bytes, i), 1600000000);
      regions.push_back({{"package_sample", name}, {"sample", "take_" + std::to_string(i) + ".wav"}});
    }
    writer.add_bytes("project.json", qm::api::package_document_text({{"regions", regions}}), 1600000000);
    writer.close();
  }
  ::close(fd);
}

double run_seconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return seconds_since(start);
}

struct Load {
  double hash = 1e9, extract = 1e9, total = 1e9, peak = 0;
};

Load load_once(const fs::path& package) {
  Load out;
  reset_peak();
  const auto start = Clock::now();
  const std::string folder = qm::app::materialized_dir_for(package.string(), "QMP");
  out.hash = seconds_since(start);
  const auto extract_start = Clock::now();
  const qm::api::PackageReader reader(package);
  if (auto reason = qm::api::qmp_package_refusal(reader.members(), folder)) throw std::runtime_error(*reason);
  (void)qm::api::extract_qmp_members(reader, folder);
  out.extract = seconds_since(extract_start);
  out.total = seconds_since(start);
  out.peak = peak_mib();
  return out;
}

void keep_best(Load& best, const Load& run) {
  if (run.total < best.total) best = run;
}

}  // namespace

int main() {
  const int samples = env_int("QM_BENCH_PACKAGE_SAMPLES", 500);
  const std::size_t sample_bytes = static_cast<std::size_t>(env_int("QM_BENCH_PACKAGE_SAMPLE_MB", 4)) << 20;
  const int runs = env_int("QM_BENCH_PACKAGE_RUNS", 3);
  const char* base = std::getenv("QM_BENCH_DIR");
  const fs::path root = fs::path(base != nullptr ? base : "/tmp") /
                        ("qm_package_load_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("QUILLMERE_USER_DATA", (root / "data").c_str(), 1);
  const fs::path package = root / "big.qmp";
  const auto made = Clock::now();
  write_package(package, samples, sample_bytes);
  std::printf("package: %d samples, %.0f MB on disk, written in %.1f s\n", samples,
              static_cast<double>(fs::file_size(package)) / 1e6, seconds_since(made));

  const std::string q = "'" + package.string() + "'";
  const fs::path unzip_dir = root / "unzip";
  double unzip = 1e9, sha = 1e9;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(unzip_dir);
    fs::create_directories(unzip_dir);
    unzip = std::min(unzip, run_seconds("unzip -q -o " + q + " -d '" + unzip_dir.string() + "'"));
    sha = std::min(sha, run_seconds("sha256sum " + q + " >/dev/null"));
  }
  fs::remove_all(unzip_dir);

  const fs::path store = root / "data" / "materialized-audio";
  Load first, second;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(store);
    keep_best(first, load_once(package));
    keep_best(second, load_once(package));
  }
  std::printf("unzip -q -o %.3f s, sha256sum %.3f s\n", unzip, sha);
  std::printf(
      "first load  %.3f s (hash %.3f + extraction %.3f), peak %.0f MiB: %.2fx unzip + sha256sum (target <= 1.3x)\n",
      first.total, first.hash, first.extract, first.peak, first.total / (unzip + sha));
  std::printf("second load %.3f s (hash %.3f + extraction %.3f), peak %.0f MiB: %.2fx sha256sum (target <= 1.3x)\n",
              second.total, second.hash, second.extract, second.peak, second.total / sha);
  fs::remove_all(root);
  return 0;
}
