// Serial versus parallel sustain rendering of the 240-job plan
// (sampling_plan_240.hpp) on disk: one whole batch of the test synth per
// iteration, run by the backend as the sampling worker, serially and on 2, 4
// and 8 shard processes with default settings (and 4 shards with the state
// settle at 0 beside them). Reports wall time, its ratio to the bare render
// of the same notes through the hosting layer, the speed-up over the serial
// run, and the peak memory of the largest process (the worker or one shard).
// Last, pairs of a serial and a 4- or 8-shard run back to back give the speed-up
// as a median with its range, and pairs of the bare render and a serial run
// the serial run's ratio to the bare render the same way. The pairs also
// give the median time from the start of a run to its first take's
// progress line: the process starts and the set-up before any take renders,
// and the median time from the last shard's end to the process's end (the
// regions arranged, the project files and the complete record written, the
// exit); with the two, the speed-up the pair would have reached had the rest
// of the serial run split perfectly over the shards. Pairs of the bare render
// on one instance and on 4 or 8 instances in threads of one process give the
// speed-up the machine itself gives the render over that many cores, and
// runs of the backend that does nothing the time a process takes to start
// and end.
// QM_BENCH_BACKEND names another backend build to run instead of this one's,
// so that two builds can be timed in alternation on the same machine.
//
// Each run writes into a new folder of its own, which is never removed
// while a run is timed: the files of a run removed just before the next one
// starts leave their inodes freed a moment ago, which the file system steps
// over, one by one, for every file the next run creates (at 480 takes a
// run, a serial run spent half a second creating its files). Every removal
// is synced before anything else is timed, and the folders go at the end of
// their benchmark; a timed pair that finds no room on the disk for its two
// runs (a run's takes are about 170 MB, and the thirty runs of a paired
// benchmark may not fit on the disk of a shared machine) has the folders so
// far removed and waits until the file system no longer steps over their
// inodes, which it does for the inodes freed in the last half minute. The batch
// runs print their timelines: when the worker began its rounds of shards,
// each shard's line (when it was given its work, reported its first take,
// sent its complete record, and the ms it spent rendering, writing, creating
// files, syncing and waiting for its syncs, and the worker spent moving its
// takes), when the last shard completed and its takes were in place, and
// when the complete record came and the process ended.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling_plan_240.hpp"

namespace {

namespace fs = std::filesystem;

double& serial_seconds() {
  static double s = 0.0;
  return s;
}

double& bare_seconds() {
  static double s = 0.0;
  return s;
}

void BM_BareRender(benchmark::State& state) {
  double total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    const double s = qm::bench::bare_render_seconds();
    state.SetIterationTime(s);
    total += s;
    ++runs;
  }
  bare_seconds() = runs ? total / runs : 0.0;
  state.counters["wall_s"] = bare_seconds();
}

// Removes `folder` and waits until the removal is on the disk, so that no
// journal commit or freeing of its blocks is left for a timed run.
void remove_settled(const fs::path& folder) {
  fs::remove_all(folder);
  const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Free space a timed pair needs before it starts: its two runs' takes and
// what the machine's other users may write meanwhile.
constexpr double PAIR_ROOM_BYTES = 2.0e9;
// How long the file system keeps stepping over the inodes of removed files
// (it skips those freed in the last 30 seconds, 35 while their table is
// unwritten).
constexpr std::chrono::seconds FREED_INODES_SKIPPED{36};

// Before a timed pair: with too little room on the disk for it, the runs'
// folders kept so far under `root` go, and the pair waits until their
// inodes are reused as any free one.
void make_room(const fs::path& root) {
  struct statvfs disk {};
  const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
  if (::statvfs(parent.c_str(), &disk) != 0) return;
  if (static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) >= PAIR_ROOM_BYTES) return;
  std::fprintf(stderr, "little room on the disk: the runs so far are removed, and the next pair waits %lld s\n",
               static_cast<long long>(FREED_INODES_SKIPPED.count()));
  remove_settled(root);
  std::this_thread::sleep_for(FREED_INODES_SKIPPED);
}

// What the worker said about where a batch's time went, each line with the
// ms since the worker started when it arrived.
struct RunTimeline {
  double rounds_ms = 0.0;       // the rounds of shards began
  double shards_done_ms = 0.0;  // every shard was complete and its takes in place
  double complete_ms = 0.0;     // the complete record came
  double exit_ms = 0.0;         // the process ended
  std::vector<std::pair<double, std::string>> lines;

  void print(const std::string& title) const {
    std::fprintf(stderr, "%s: rounds began %.1f ms, complete record %.1f ms, process ended %.1f ms\n", title.c_str(),
                 rounds_ms, complete_ms, exit_ms);
    for (const auto& [ms, line] : lines) std::fprintf(stderr, "  [%.1f ms] %s\n", ms, line.c_str());
  }
};

// Seconds of one whole batch into `out` as the sampling worker, serially
// (`shards` 0) or on that many shard processes; false in `completed` when it
// did not complete. With `first_take_s`, the seconds until the first take's
// progress line went there; with `timeline`, what the worker said of its
// time. `out` is a new folder, made by the run; the caller removes it.
double batch_seconds(int shards, bool settle_zero, const fs::path& out, bool& completed, double* first_take_s = nullptr,
                     RunTimeline* timeline = nullptr) {
  qm::Json payload = {{"path", QM_TEST_SYNTH_BUNDLE},
                      {"output_dir", out.string()},
                      {"project_name", "Bench"},
                      {"start_note", qm::bench::PLAN_START_NOTE},
                      {"end_note", qm::bench::PLAN_END_NOTE},
                      {"step_size", qm::bench::PLAN_STEP},
                      {"velocities", qm::bench::plan_velocities()},
                      {"round_robins", qm::bench::PLAN_ROUND_ROBINS},
                      {"sample_rate", qm::bench::PLAN_SAMPLE_RATE},
                      {"sustain_time", qm::bench::PLAN_SUSTAIN_S},
                      {"release_time", qm::bench::PLAN_RELEASE_S}};
  if (shards == 0) {
    payload["parallel_render"] = false;
  } else {
    payload["parallel_render_workers"] = shards;
  }
  qm::WorkerSpawn spec;
  const char* other_build = std::getenv("QM_BENCH_BACKEND");
  spec.argv = {other_build != nullptr && *other_build ? other_build : QM_BACKEND_EXE, "--qm-worker", "sampling"};
  spec.env = qm::environment_map();
  spec.env["BRANNOCK_PARALLEL"] = "1";
  spec.env.erase("BRANNOCK_STATE_SETTLE_MS");
  if (settle_zero) spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
  spec.on_stderr = [](const std::string&) {};
  std::mutex mu;
  std::string last_type;
  std::optional<std::chrono::steady_clock::time_point> first_take;
  RunTimeline seen;
  auto start = std::chrono::steady_clock::now();
  auto ms_since_start = [&start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  spec.on_message = [&](const qm::Json& line) {
    std::lock_guard lock(mu);
    if (line.contains("type")) last_type = line["type"].get<std::string>();
    if (!first_take && last_type == "progress") first_take = std::chrono::steady_clock::now();
    if (last_type == "complete") seen.complete_ms = ms_since_start();
    if (last_type != "log" || !line.contains("message") || !line["message"].is_string()) return;
    const std::string message = line["message"].get<std::string>();
    if (message.find("[PARALLEL]") == 0 || message.find("[ISOLATED]") == 0) seen.rounds_ms = ms_since_start();
    if (message.find("timeline ms:") == std::string::npos) return;
    seen.lines.emplace_back(ms_since_start(), message);
    if (message.find("parallel rounds timeline") != std::string::npos) seen.shards_done_ms = ms_since_start();
  };
  start = std::chrono::steady_clock::now();
  qm::WorkerProcess proc(std::move(spec));
  proc.send_line(qm::to_json_text(payload, qm::JsonStyle::Protocol));
  proc.close_stdin();
  int status = *proc.wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(mu);
    completed = status == 0 && last_type == "complete";
    if (first_take_s != nullptr)
      *first_take_s = first_take ? std::chrono::duration<double>(*first_take - start).count() : 0.0;
    seen.exit_ms = seconds * 1000.0;
    if (timeline != nullptr) *timeline = std::move(seen);
  }
  return seconds;
}

void BM_SamplingBatch(benchmark::State& state) {
  const int shards = static_cast<int>(state.range(0));
  const bool settle_zero = state.range(1) != 0;
  fs::path root = qm::bench::disk_folder("qm_worker_bench");
  double total_s = 0.0;
  int runs = 0;
  bool failed = false;
  RunTimeline timeline;
  for (auto _ : state) {
    bool completed = false;
    const double seconds =
        batch_seconds(shards, settle_zero, root / std::to_string(runs), completed, nullptr, &timeline);
    state.SetIterationTime(seconds);
    failed = failed || !completed;
    total_s += seconds;
    ++runs;
  }
  remove_settled(root);
  timeline.print("shards " + std::to_string(shards) + (settle_zero ? " (settle 0)" : ""));
  if (failed) state.SkipWithError("the batch did not complete");
  double mean = runs ? total_s / runs : 0.0;
  if (shards == 0) serial_seconds() = mean;
  state.counters["wall_s"] = mean;
  if (bare_seconds() > 0.0) state.counters["x_bare"] = mean / bare_seconds();
  if (serial_seconds() > 0.0 && mean > 0.0) state.counters["speedup"] = serial_seconds() / mean;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mb_largest_process"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The median, lowest and highest of the pairs' ratios as <name>_median,
// <name>_min and <name>_max.
void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  state.counters[name + "_median"] = qm::bench::percentile(ratios, 0.5);
  state.counters[name + "_min"] = qm::bench::percentile(ratios, 0.0);
  state.counters[name + "_max"] = qm::bench::percentile(ratios, 1.0);
}

// The speed-up of 4 and of 8 shards with default settings over the serial run, taken
// as pairs run back to back (which of the two goes first alternates): on a
// shared machine the one serial run and the one sharded run above, seconds
// apart, each meet another state of the machine, and their ratio swings by a
// third from one invocation to the next. Reports the median, lowest and
// highest speed-up of the pairs and the median of each run's wall time.
void BM_ShardSpeedupPaired(benchmark::State& state) {
  constexpr int PAIRS = 15;
  const int shards = static_cast<int>(state.range(0));
  fs::path root = qm::bench::disk_folder("qm_worker_bench_pairs");
  std::vector<double> serial;
  std::vector<double> sharded;
  std::vector<double> speedup;
  std::vector<double> serial_first;
  std::vector<double> sharded_first;
  std::vector<double> serial_tail;
  std::vector<double> sharded_tail;
  std::vector<double> bound;
  bool failed = false;
  for (auto _ : state) {
    double total = 0.0;
    for (int pair = 0; pair < PAIRS; ++pair) {
      make_room(root);
      bool serial_done = false;
      bool sharded_done = false;
      double s = 0.0;
      double p = 0.0;
      double s_first = 0.0;
      double p_first = 0.0;
      RunTimeline s_line;
      RunTimeline p_line;
      qm::bench::in_turn(
          pair % 2 == 0,
          [&] {
            s = batch_seconds(0, false, root / ("serial" + std::to_string(pair)), serial_done, &s_first, &s_line);
          },
          [&] {
            p = batch_seconds(shards, false, root / ("sharded" + std::to_string(pair)), sharded_done, &p_first,
                              &p_line);
          });
      failed = failed || !serial_done || !sharded_done;
      serial.push_back(s);
      sharded.push_back(p);
      serial_first.push_back(s_first);
      sharded_first.push_back(p_first);
      speedup.push_back(s / p);
      // The fixed parts of each run: up to its first take, and from its last
      // shard's end to the process's end. The rest of the serial run split
      // perfectly over the shards, after the sharded run's own fixed parts,
      // is the most this pair could have reached.
      const double s_tail = (s_line.exit_ms - s_line.shards_done_ms) / 1000.0;
      const double p_tail = (p_line.exit_ms - p_line.shards_done_ms) / 1000.0;
      serial_tail.push_back(s_tail);
      sharded_tail.push_back(p_tail);
      bound.push_back(s / (p_first + p_tail + (s - s_first - s_tail) / shards));
      total += s + p;
    }
    state.SetIterationTime(total);
  }
  remove_settled(root);
  if (failed) state.SkipWithError("a batch did not complete");
  report_spread(state, "speedup", speedup);
  state.counters["serial_s_median"] = qm::bench::percentile(serial, 0.5);
  state.counters["sharded_s_median"] = qm::bench::percentile(sharded, 0.5);
  // The speed-up over the shard count: the share of a perfect split.
  state.counters["per_shard_median"] = qm::bench::percentile(speedup, 0.5) / shards;
  state.counters["serial_first_take_ms_median"] = qm::bench::percentile(serial_first, 0.5) * 1000.0;
  state.counters["sharded_first_take_ms_median"] = qm::bench::percentile(sharded_first, 0.5) * 1000.0;
  state.counters["serial_tail_ms_median"] = qm::bench::percentile(serial_tail, 0.5) * 1000.0;
  state.counters["sharded_tail_ms_median"] = qm::bench::percentile(sharded_tail, 0.5) * 1000.0;
  state.counters["per_shard_bound_median"] = qm::bench::percentile(bound, 0.5) / shards;
}

// The bare render on one instance against the same takes on `threads`
// instances in threads of one process, each taking the next take as it is
// free, as pairs run back to back (which goes first alternates): the speed-up
// this machine gives the render itself over that many cores, with nothing
// of a sampling run around it, the ceiling of the shards' speed-up. Reports
// the median, lowest and highest speed-up of the pairs, and the median
// speed-up over the thread count.
void BM_BareSplitPaired(benchmark::State& state) {
  constexpr int PAIRS = 15;
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> speedup;
  for (auto _ : state) {
    double total = 0.0;
    for (int pair = 0; pair < PAIRS; ++pair) {
      double one = 0.0;
      double split = 0.0;
      qm::bench::in_turn(
          pair % 2 == 0, [&] { one = qm::bench::bare_render_seconds(); },
          [&] { split = qm::bench::bare_render_split_seconds(threads); });
      speedup.push_back(one / split);
      total += one + split;
    }
    state.SetIterationTime(total);
  }
  report_spread(state, "speedup", speedup);
  state.counters["per_thread_median"] = qm::bench::percentile(speedup, 0.5) / threads;
}

// The serial run over the bare render, taken as pairs run back to back
// (which goes first alternates): the one bare render and the one serial run
// above meet the machine seconds apart, and a process lands on a fast or a
// slow core for its whole life, so their single ratio swings from 1.3 to 1.7
// between invocations. Reports the median, lowest and highest ratio of the
// pairs and the median of each one's wall time.
void BM_SerialOverBarePaired(benchmark::State& state) {
  constexpr int PAIRS = 15;
  fs::path root = qm::bench::disk_folder("qm_worker_bench_bare_pairs");
  std::vector<double> bare;
  std::vector<double> serial;
  std::vector<double> ratio;
  bool failed = false;
  for (auto _ : state) {
    double total = 0.0;
    for (int pair = 0; pair < PAIRS; ++pair) {
      make_room(root);
      bool done = false;
      double b = 0.0;
      double s = 0.0;
      qm::bench::in_turn(
          pair % 2 == 0, [&] { b = qm::bench::bare_render_seconds(); },
          [&] { s = batch_seconds(0, false, root / ("serial" + std::to_string(pair)), done); });
      failed = failed || !done;
      bare.push_back(b);
      serial.push_back(s);
      ratio.push_back(s / b);
      total += b + s;
    }
    state.SetIterationTime(total);
  }
  remove_settled(root);
  if (failed) state.SkipWithError("a batch did not complete");
  report_spread(state, "x_bare", ratio);
  state.counters["bare_s_median"] = qm::bench::percentile(bare, 0.5);
  state.counters["serial_s_median"] = qm::bench::percentile(serial, 0.5);
}

// The start and end of one process of the backend that does nothing
// (`--version`), run as the batch runs are: the exec of the program and its
// libraries, and its exit. A serial run waits for two of them, one after the
// other, before its first take (the worker, then the shard it renders in),
// as a sharded run does. Reports the median and lowest ms of 15 runs.
void BM_ProcessStart(benchmark::State& state) {
  constexpr int RUNS = 15;
  std::vector<double> ms;
  for (auto _ : state) {
    double total = 0.0;
    for (int run = 0; run < RUNS; ++run) {
      qm::WorkerSpawn spec;
      const char* other_build = std::getenv("QM_BENCH_BACKEND");
      spec.argv = {other_build != nullptr && *other_build ? other_build : QM_BACKEND_EXE, "--version"};
      spec.env = qm::environment_map();
      spec.on_text = [](const std::string&) {};
      spec.on_stderr = [](const std::string&) {};
      const auto start = std::chrono::steady_clock::now();
      qm::WorkerProcess proc(std::move(spec));
      proc.close_stdin();
      (void)proc.wait();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ms.push_back(s * 1000.0);
      total += s;
    }
    state.SetIterationTime(total);
  }
  state.counters["process_ms_median"] = qm::bench::percentile(ms, 0.5);
  state.counters["process_ms_min"] = qm::bench::percentile(ms, 0.0);
}

// The bare render and the serial run first, so that the others can report
// their ratios.
BENCHMARK(BM_BareRender)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SamplingBatch)
    ->ArgNames({"shards", "settle0"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ShardSpeedupPaired)
    ->ArgName("shards")
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ProcessStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplitPaired)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SerialOverBarePaired)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
