// Saving a project package, measured as whole processes so that peak memory
// is the process's own:
// - a project of QM_BENCH_PACKAGE_FILES (default 500) stereo 5 s WAVs at
//   44.1 kHz, 16 bit (about 440 MB), against `zip -q -6` of the same files
//   in the same run: MB/s and peak memory (target: save time at most 1.3x);
// - a save without samples whose document is about 5 MB.
// Each figure is the best of QM_BENCH_PACKAGE_RUNS (default 3) runs.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "api/project/package_save.hpp"
#include "api/project/project_package.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"
#include "model/audio_convert.hpp"
#include "child_run.hpp"

// Times three jobs in child processes: a package save with its samples, zip on the same WAV
// folder, and a save of a large document alone. main writes the WAVs once, then hands each job as
// a function to best_of, which runs it through measure_child and keeps the fastest run. The jobs
// share nothing but the scratch folder, so the sources and output folders have to exist before the
// first child starts. A job reports success or failure through the status it returns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm::Json;

// An unset variable gives the fallback, but a set one that is zero, negative or not a number gives
// 1.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

Run measure_child(const std::function<int()>& body) {
  const qm::bench::ChildCost cost = qm::bench::in_child(body);
  return {cost.wall_s, cost.peak_mib, cost.ok()};
}

// Keeps the fastest run whole, so the peak belongs to that run and is not the lowest one seen. The
// first failure ends the series and is returned in place of earlier good runs.
Run best_of(int runs, const std::function<int()>& body) {
  Run best;
  for (int i = 0; i < runs; ++i) {
    Run r = measure_child(body);
    if (!r.ok) return r;
    // The first run has to be taken as it is, because best starts at 0 seconds and no run could
    // beat that.
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

std::uint64_t write_sources(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::uint64_t total = 0;
  // The fixed seed is carried on from file to file, so the noise differs between files but is the
  // same on every launch.
  std::uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    const double freq = 55.0 * std::pow(2.0, (i % 60) / 12.0);
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits give a value from 0 up to just under 1, which becomes noise of at most
      // 0.01 either way. With a tone of at most 0.5 the sum stays clear of clipping.
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      const double tone = 0.5 * std::sin(2.0 * M_PI * freq * static_cast<double>(f) / 44100.0) *
                          std::exp(-static_cast<double>(f) / 88200.0);
      audio.at(0, f) = tone + noise;
      audio.at(1, f) = 0.8 * tone - noise;
    }
    const fs::path p = dir / ("note_" + std::to_string(i) + ".wav");
    qm::model::write_audio(p, audio, 44100, "PCM_16");
    total += fs::file_size(p);
  }
  return total;
}

int save_child(const fs::path& root, const std::string& out, const Json& project, bool embed) {
  // Keeps anything the save prints out of the results; errors still reach stderr.
  std::freopen("/dev/null", "w", stdout);
  try {
    auto roots =
        std::make_shared<qm::app::AllowedRoots>((root / "roots.json").string(), (root / "legacy.json").string());
    qm::app::install_allowed_roots(roots);
    roots->register_root(root.string());
    qm::api::PackageSaveRequest request;
    request.project_name = "Bench";
    request.output_dir = (root / out).string();
    request.embed_samples = embed;
    request.project = project;
    qm::api::save_project_package(request);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "save failed: %s\n", e.what());
    return 1;
  }
}

int zip_child(const fs::path& root) {
  const fs::path archive = root / "zip" / "bench.zip";
  // zip updates an archive that already exists, so the one from the previous run has to go first.
  fs::remove(archive);
  ::chdir(root.c_str());
  std::vector<std::string> args = {"zip", "-q", "-6", "-r", archive.string(), "src"};
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until execvp, and the list has to end
  // with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp("zip", argv.data());
  // Reached only when execvp fails; the nonzero status marks the run as failed.
  return 127;
}

}  // namespace

int main() {
  const int files = env_int("QM_BENCH_PACKAGE_FILES", 500);
  const int runs = env_int("QM_BENCH_PACKAGE_RUNS", 3);
  const qm::bench::ScratchDir scratch("qm_package_bench_");
  const fs::path& root = scratch.dir;
  fs::create_directories(root / "out");
  fs::create_directories(root / "zip");
  const std::uint64_t bytes = write_sources(root / "src", files);
  const double mb = static_cast<double>(bytes) / 1e6;

  Json regions = Json::array();
  for (int i = 0; i < files; ++i) {
    regions.push_back(Json{{"absolute_path", (root / "src" / ("note_" + std::to_string(i) + ".wav")).string()},
                           {"lokey", i % 128},
                           {"hikey", i % 128}});
  }
  const Json project = {{"regions", regions}};

  const Run ours = best_of(runs, [&] { return save_child(root, "out", project, true); });
  const Run zip = best_of(runs, [&] { return zip_child(root); });
  std::printf("samples: %d files, %.1f MB\n", files, mb);
  std::printf("package save: %.2f s  %.1f MB/s  peak %.1f MiB%s\n", ours.seconds, mb / ours.seconds, ours.peak_mib,
              ours.ok ? "" : "  (FAILED)");
  std::printf("zip -q -6   : %.2f s  %.1f MB/s  peak %.1f MiB%s\n", zip.seconds, mb / zip.seconds, zip.peak_mib,
              zip.ok ? "" : "  (FAILED)");
  std::printf("time ratio  : %.2fx (target <= 1.3x)\n", ours.seconds / zip.seconds);

  // A document of about 5 MB and no samples.
  Json big_regions = Json::array();
  for (int i = 0; big_regions.size() < 25000; ++i) {
    big_regions.push_back(Json{{"absolute_path", "/nowhere/take_" + std::to_string(i) + ".wav"},
                               {"lokey", i % 128},
                               {"hikey", i % 128},
                               {"lovel", 1},
                               {"hivel", 127},
                               {"tune", 0.5 * (i % 7)},
                               {"comment", "velocity layer \u00e9 " + std::to_string(i)}});
  }
  const Json document = {{"regions", big_regions}};
  const std::size_t doc_bytes = qm::api::package_document_text(document).size();
  // A package of its own: saving it over the one above, which embeds every
  // sample, would be refused for leaving them out.
  fs::create_directories(root / "doc");
  const Run plain = best_of(runs, [&] { return save_child(root, "doc", document, false); });
  std::printf("document-only save (%.1f MB document): %.3f s  peak %.1f MiB%s\n", static_cast<double>(doc_bytes) / 1e6,
              plain.seconds, plain.peak_mib, plain.ok ? "" : "  (FAILED)");
  // Only failed runs change the exit status; a ratio above the target is just printed.
  return ours.ok && zip.ok && plain.ok ? 0 : 1;
}
