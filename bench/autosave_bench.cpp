// The autosave routes' own work, called as the routes call it:
// - the write of documents of 1, 5 and 10 MB (p50 and p95 of
//   QM_BENCH_AUTOSAVE_WRITES writes each, default 20), against
//   `zip -q -6` writing the same project.json into a new archive (target: a
//   10 MB write at most 2x zip's time);
// - claim and renew with a 10 MB snapshot on disk (each reads the snapshot
//   to report the disk generation).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "api/project/autosave_leases.hpp"
#include "api/project/autosave_routes.hpp"
#include "api/project/project_package.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using Clock = std::chrono::steady_clock;

// An unset variable gives the fallback; a set one is held to at least 1, so "0" or "abc" both give
// 1. The timing loops then run at least once, which percentile() needs.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Adds regions until the serialized text reaches `bytes`, so the result is somewhat larger than
// asked, by up to one batch of regions and the instrument entry.
Json document_of_size(std::size_t bytes) {
  Json instruments = Json::array();
  Json regions = Json::array();
  for (int i = 0;
       qm::api::package_document_text({{"instruments", instruments}, {"regions", regions}}).size() < bytes;) {
    // Each size check serializes the whole document, so regions are added 5000 at a time between
    // checks. `i` runs on across batches, which keeps every path distinct.
    for (int k = 0; k < 5000; ++k, ++i) {
      regions.push_back({{"absolute_path", "/Users/me/Samples/Piano/take_" + std::to_string(i) + ".wav"},
                         {"lokey", i % 128},
                         {"hikey", i % 128},
                         {"lovel", 1},
                         {"hivel", 127},
                         {"tune", (i % 13) * 0.25},
                         {"loop_start", i * 17},
                         {"loop_end", i * 31}});
    }
  }
  instruments.push_back({{"name", "Piano"}, {"regions", regions.size()}});
  return {{"instruments", instruments}, {"regions", regions}};
}

// Answers the fastest of three runs in milliseconds, the unit of the write times it is compared
// with, or -1 as soon as one zip command fails. The text is written to disk before the clock
// starts.
double zip_seconds(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / "project.json", std::ios::binary) << text;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    // zip updates an archive that already exists, so the old one goes first and each run creates a
    // new one.
    fs::remove(dir / "z.zip");
    const auto start = Clock::now();
    const std::string cmd = "cd '" + dir.string() + "' && zip -q -6 z.zip project.json";
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main() {
  const int writes = env_int("QM_BENCH_AUTOSAVE_WRITES", 20);
  const fs::path root = qm::bench::swept_temp_path("qm_autosave_bench_");
  fs::create_directories(root / "zip");
  ::setenv("QUILLMERE_USER_DATA", root.c_str(), 1);
  // From here on anything printed to stdout is dropped; the report goes through `out` to stderr.
  std::freopen("/dev/null", "w", stdout);
  std::FILE* out = std::fopen("/dev/stderr", "w");

  qm::api::AutosaveLeaseTable table;
  for (int mb : {1, 5, 10}) {
    const Json project = document_of_size(static_cast<std::size_t>(mb) * 1000 * 1000);
    const std::string session = "bench" + std::to_string(mb);
    // Each size has a session of its own in the shared table. Its writes and renewals below all
    // carry the token from this claim.
    const std::string token = qm::api::autosave_claim(table, {session, "bench", true})["lease_token"];
    std::vector<double> times;
    std::int64_t generation = 0;
    for (int i = 0; i < writes; ++i) {
      // The request is moved into the write, so each round fills a new one. Copying the project
      // happens before the clock starts and does not count.
      qm::api::AutosaveWriteRequest request;
      request.session_id = session;
      request.project = project;
      request.lease_token = token;
      request.expected_generation = generation;
      const auto start = Clock::now();
      // The generation answered by one write is the one the next write expects, starting from 0,
      // so the rounds form a chain and cannot be reordered.
      generation = qm::api::autosave_write(table, std::move(request))["server_generation"];
      times.push_back(ms_since(start));
    }
    const std::string text = qm::api::package_document_text(project);
    const double zip_ms = zip_seconds(root / "zip", text);
    std::fprintf(
        out, "write %2d MB document (%.1f MB text): p50 %.1f ms  p95 %.1f ms | zip -q -6 %.1f ms | p50 ratio %.2fx\n",
        mb, static_cast<double>(text.size()) / 1e6, percentile(times, 0.5), percentile(times, 0.95), zip_ms,
        percentile(times, 0.5) / zip_ms);
    // Runs only after the last and largest size, whose writes have just left the snapshot that
    // claim and renew read.
    if (mb == 10) {
      std::vector<double> claims, renews;
      for (int i = 0; i < writes; ++i) {
        auto start = Clock::now();
        qm::api::autosave_claim(table, {session, "bench", false});
        claims.push_back(ms_since(start));
        start = Clock::now();
        qm::api::autosave_renew(table, {session, token});
        renews.push_back(ms_since(start));
      }
      std::fprintf(out, "with a 10 MB snapshot: claim p50 %.1f ms p95 %.1f ms | renew p50 %.1f ms p95 %.1f ms\n",
                   percentile(claims, 0.5), percentile(claims, 0.95), percentile(renews, 0.5),
                   percentile(renews, 0.95));
      // Cold: snapshots this process has not read yet (as after a restart).
      std::vector<double> cold;
      for (int i = 0; i < writes; ++i) {
        for (const char* suffix : {".qmp", ".bak.qmp"}) {
          const fs::path p = root / "autosave" / (session + suffix);
          // Moves the file's modification time one second further each round while its content
          // stays the same. Both files are touched before the clock starts, so only the renewal is
          // timed.
          fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
        }
        const auto start = Clock::now();
        qm::api::autosave_renew(table, {session, token});
        cold.push_back(ms_since(start));
      }
      std::fprintf(out, "renew reading both snapshots afresh: p50 %.1f ms p95 %.1f ms\n", percentile(cold, 0.5),
                   percentile(cold, 0.95));
    }
  }
  fs::remove_all(root);
  return 0;
}
