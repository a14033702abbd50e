// Offline sampling as a user runs it: POST /api/sample on the backend, the
// test synth selected in its live worker, the 240-job plan of
// sampling_plan_240.hpp (480 takes) into a new folder on the disk, timed
// from the request to the stream's last event, which must be the
// "complete" record (a run that ends any other way is never scored). Beside
// it, in the same process and the same pairs, the peer: the bare render of
// the same notes through the hosting layer on one instance.
//
// - BM_RouteOverBarePaired/settle_ms:0: pairs of the bare render and a
//   serial run (which goes first alternates); the serial run's ratio to
//   the bare render, best (lowest) and median. Target: at most 1.2. The
//   request is a user's, with the model's silent settle of 150 ms before
//   the first note, which the live worker does not wait again when its
//   stream heard the synth silent that long just before the run; a run that
//   follows the last one on the same backend at once (every other pair)
//   waits for the rest of that run (its stream's restart and test note) and
//   then the settle, as the synth has been silent only since that note, so
//   the median is one of those (about 0.45 s more) whenever half the pairs
//   or more are: x_bare_median_after_bare is the median of the runs that
//   start a bare render after the last one, x_bare_median_at_once of those
//   that start as it ends. /settle_ms:1 asks for 1 ms instead, which shows
//   the cost of the run besides that wait. Also the batch's own ms in the live
//   worker, and the route around it; of the batch, its jobs' renders
//   (render_ms: each take with the panic and drain before it) and the rest
//   (batch_beyond_render_ms: set-up, each take's hand-over to the writers,
//   the writers' tail, the project files, the record); and the bare render
//   with the panic and drain the run renders before each take but the first
//   (bare_with_seams_s, timed only before the even pairs' bare render), the
//   part of the gap the run's MIDI sequence asks for.
// - BM_RouteShardsPaired/shards:N: pairs of a serial run and a run on N
//   shards; the speed-up over N (the share of a perfect split), best
//   (highest) and median, and per_shard_median_spaced: the median serial
//   run over the median sharded run, of the runs that start another run
//   after their backend's last one (in each pair the other run starts as
//   its backend's last one ends, and waits for the rest of it). Targets: 4 shards at least 0.7, 8 shards at
//   least 0.5. Also the shards' rounds and the sharded run's ms outside
//   them (the fixed part no shard count shortens).
//
// The route's request has no shard count: the backend's environment sets
// it, as a user sets it (BRANNOCK_PARALLEL "1" switches shards on and
// BRANNOCK_PARALLEL_WORKERS gives their number; anything else renders
// serially). So each shard count has a backend of its own, started once
// with the synth selected at the plan's rate, and a pair's two runs go to
// two backends.
//
// QM_BENCH_PAIRS sets the pairs of each (default 9); QM_BENCH_VERBOSE prints
// each serial pair's figures; QM_BENCH_LOG_FILE=PATH has each backend write
// its debug log (every step with its time) to PATH followed by its shard
// count. The last sharded run
// of each count prints the worker's timeline lines (each shard's start,
// first take, end, and its ms rendering, writing, creating and syncing).
// Needs a JACK server running at the plan's 44100 Hz (the live worker's
// stream runs at the server's rate, and the route refuses a plan at any
// other); JACK_DEFAULT_SERVER picks one, for instance
// `jackd -n bench -d dummy -r 44100 -p 256`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "bench_support.hpp"
#include "common/json_text.hpp"
#include "qm_test_plugins.hpp"
#include "sampling_plan_240.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::percentile;

const std::string TOKEN = "sampling-route-batch-bench-token";

int pairs() {
  const char* v = std::getenv("QM_BENCH_PAIRS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 9;
}

// Removes `folder` and waits until the removal is on the disk, so that no
// freeing of its blocks is left for a timed run.
void remove_settled(const fs::path& folder) {
  fs::remove_all(folder);
  const int fd = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// The runs' folders stay until the program ends: files removed a moment
// ago leave their inodes freed, which the file system steps over, one by
// one, for every file created in the next half minute, and a run creates
// 960. Only when the disk has too little room for a pair are the runs so
// far removed, and the pair waits until their inodes are reused as any free
// one (as the sampling worker benchmark does).
constexpr double PAIR_ROOM_BYTES = 2.0e9;
constexpr std::chrono::seconds FREED_INODES_SKIPPED{36};

void make_room(const fs::path& runs) {
  struct statvfs disk {};
  if (::statvfs(runs.parent_path().c_str(), &disk) != 0) return;
  if (static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) >= PAIR_ROOM_BYTES) return;
  std::fprintf(stderr, "little room on the disk: the runs so far are removed, and the next pair waits %lld s\n",
               static_cast<long long>(FREED_INODES_SKIPPED.count()));
  remove_settled(runs);
  std::this_thread::sleep_for(FREED_INODES_SKIPPED);
}

// One route run: its seconds (-1 when it did not complete), and what its
// log said of its parts.
struct RouteRun {
  double s = -1.0;
  double batch_ms = 0.0;   // the batch in the live worker ("batch total ms")
  double render_ms = 0.0;  // its jobs' renders, panics and drains ("total render time")
  double rounds_ms = 0.0;  // the shards' rounds, from the batch's start (0 serially)
  std::vector<std::string> timeline;
};

// The number after `key` in `text`, or 0.
double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
}

// One backend rendering on `shards` shards (0: serially), the synth
// selected at the plan's rate.
class RouteRig {
 public:
  explicit RouteRig(int shards);
  RouteRig(const RouteRig&) = delete;
  RouteRig& operator=(const RouteRig&) = delete;
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // Where the runs' folders go (the serial backend's serves every benchmark).
  fs::path runs() const { return root_ / "runs"; }

  // POST /api/sample of the plan into `out`, timed to the end of its stream;
  // `settle_ms`, when given, is the request's settle_time_ms (else the
  // model's default, 150 ms).
  RouteRun run(const fs::path& out, std::optional<int> settle_ms = std::nullopt) {
    Json body = {{"path", plugin_},
                 {"output_dir", out.string()},
                 {"project_name", "Bench"},
                 {"start_note", bench::PLAN_START_NOTE},
                 {"end_note", bench::PLAN_END_NOTE},
                 {"step_size", bench::PLAN_STEP},
                 {"velocities", bench::plan_velocities()},
                 {"round_robins", bench::PLAN_ROUND_ROBINS},
                 {"sample_rate", bench::PLAN_SAMPLE_RATE},
                 {"sustain_time", bench::PLAN_SUSTAIN_S},
                 {"release_time", bench::PLAN_RELEASE_S},
                 // The route asks for these; the sampling worker's defaults.
                 {"trim_silence", false},
                 {"trim_threshold", -60.0}};
    if (settle_ms) body["settle_time_ms"] = *settle_ms;
    fs::create_directories(out);
    const auto t0 = Clock::now();
    const auto reply = testing::http_request(backend_->port(), "POST", "/api/sample", headers_,
                                             to_json_text(body, JsonStyle::Protocol));
    RouteRun run;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (const char* dump = std::getenv("QM_BENCH_DUMP")) std::ofstream(dump) << reply.body;
    Json last;
    for (std::size_t at = reply.body.find("data: "); at != std::string::npos; at = reply.body.find("data: ", at + 6)) {
      const std::size_t end = reply.body.find("\n\n", at);
      const Json event = parse_json(reply.body.substr(at + 6, end == std::string::npos ? end : end - at - 6));
      last = event;
      if (!event.is_object() || event.value("type", "") != "log") continue;
      const Json* m = event.contains("message") ? &event["message"] : nullptr;
      if (m == nullptr || !m->is_string()) continue;
      const std::string& text = m->get_ref<const std::string&>();
      if (text.find("timeline ms:") != std::string::npos) run.timeline.push_back(text);
      if (text.find("batch total ms ") != std::string::npos) run.batch_ms = number_after(text, "batch total ms ");
      if (text.find("- total render time: ") != std::string::npos)
        run.render_ms = number_after(text, "- total render time: ") * 1000.0;
      if (text.find("every shard complete ") != std::string::npos)
        run.rounds_ms = number_after(text, "every shard complete ");
    }
    if (!last.is_object() || last.value("type", "") != "complete" || !last.value("success", false)) {
      const std::string what = last.is_null() ? reply.body : to_json_text(last, JsonStyle::Protocol);
      std::fprintf(stderr, "run into %s did not complete: %s\n", out.c_str(), what.substr(0, 400).c_str());
      return run;
    }
    run.s = s;
    return run;
  }

  ~RouteRig() {
    if (backend_) {
      testing::http_request(backend_->port(), "POST", "/api/shutdown", headers_);
      backend_->wait_exit(std::chrono::seconds(15));
      backend_.reset();
    }
    fs::remove_all(root_);
  }

 private:
  fs::path root_;
  std::string plugin_;
  std::unique_ptr<testing::BackendProcess> backend_;
  testing::HeaderList headers_;
  bool ready_ = false;
  std::string why_;
};

RouteRig::RouteRig(int shards) {
  root_ = bench::disk_folder("qm_route_batch_bench_" + std::to_string(shards));
  fs::remove_all(root_);
  if (!testing::jack_running()) {
    why_ = "no JACK server runs";
    return;
  }
  plugin_ = (root_ / "search" / fs::path(QM_TEST_SYNTH_BUNDLE).filename()).string();
  fs::create_directories(fs::path(plugin_).parent_path());
  fs::copy(QM_TEST_SYNTH_BUNDLE, plugin_, fs::copy_options::recursive);
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "plugin_search_paths.json") << "[\"" << (root_ / "search").string() << "\"]";
  ::unsetenv("BRANNOCK_STATE_SETTLE_MS");
  std::map<std::string, std::string> extra;
  if (const char* f = std::getenv("QM_BENCH_LOG_FILE")) {
    extra["QM_LOG_LEVEL"] = "debug";
    extra["QM_LOG_FILE"] = std::string(f) + std::to_string(shards);
  }
  std::map<std::string, std::string> env{
      {"QM_INTERNAL_TOKEN", TOKEN},
      {"QUILLMERE_USER_DATA", (root_ / "data").string()},
      {"QM_RUNTIME_ID", "routebatchbench" + std::to_string(shards) + "x" + std::to_string(::getpid())},
      {"BRANNOCK_PARALLEL", shards > 0 ? "1" : "0"},
      {"BRANNOCK_PARALLEL_WORKERS", std::to_string(std::max(shards, 1))}};
  env.insert(extra.begin(), extra.end());
  backend_ = std::make_unique<testing::BackendProcess>(env, testing::free_port());
  if (!backend_->wait_ready()) {
    why_ = "the backend did not start";
    return;
  }
  headers_ = {{"Authorization", "Bearer " + TOKEN}, {"Content-Type", "application/json"}};
  testing::http_request(backend_->port(), "POST", "/api/plugins/select", headers_,
                        to_json_text(Json{{"path", plugin_}, {"sample_rate", bench::PLAN_SAMPLE_RATE}},
                                     JsonStyle::Protocol));
  for (int i = 0; i < 300 && !ready_; ++i) {
    const auto s = testing::http_request(backend_->port(), "GET", "/api/plugins/status", headers_);
    ready_ = parse_json(s.body).value("state", "") == "ready";
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready_) why_ = "the synth did not load in the live worker";
}

// The serial backend, kept for every benchmark.
RouteRig& serial_rig() {
  static RouteRig rig(0);
  return rig;
}

void print_timeline(const std::string& title, const std::vector<std::string>& lines) {
  std::fprintf(stderr, "%s:\n", title.c_str());
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
}

// The serial run over the bare render. Arg: the request's settle_time_ms,
// 0 for none sent (the model's 150 ms, as a user's request has it); 1 shows
// what the run costs besides that pinned wait.
void BM_RouteOverBarePaired(benchmark::State& state) {
  RouteRig& rig = serial_rig();
  if (!rig.ready()) return state.SkipWithError(rig.why().c_str());
  const int settle = static_cast<int>(state.range(0));
  const fs::path folder = rig.runs() / ("bare_pairs" + std::to_string(settle));
  std::vector<double> bare, route, ratio, batch, wrap, ratio_spaced, ratio_at_once, render, beyond_render, seamed;
  bool failed = false;
  for (auto _ : state) {
    double total = 0.0;
    for (int pair = 0; pair < pairs(); ++pair) {
      make_room(rig.runs());
      double b = 0.0;
      RouteRun r;
      // The bare render with the seams between takes, where it does not
      // come between a run and the one it follows.
      if (pair % 2 == 0) seamed.push_back(bench::bare_render_seconds(true));
      bench::in_turn(
          pair % 2 == 0, [&] { b = bench::bare_render_seconds(); },
          [&] {
            r = rig.run(folder / ("serial" + std::to_string(pair)),
                        settle > 0 ? std::optional<int>(settle) : std::nullopt);
          });
      failed = failed || r.s < 0.0;
      if (r.s < 0.0) break;
      bare.push_back(b);
      route.push_back(r.s);
      ratio.push_back(r.s / b);
      // Even pairs run the bare render first, so their run starts a bare
      // render after the last one; odd pairs start theirs as the last ends.
      (pair % 2 == 0 ? ratio_spaced : ratio_at_once).push_back(r.s / b);
      batch.push_back(r.batch_ms);
      wrap.push_back(r.s * 1000.0 - r.batch_ms);
      render.push_back(r.render_ms);
      beyond_render.push_back(r.batch_ms - r.render_ms);
      if (std::getenv("QM_BENCH_VERBOSE") != nullptr)
        std::fprintf(stderr, "pair %d: bare %.1f ms, route %.1f ms (x %.3f), batch %.0f ms, render %.1f ms\n", pair,
                     b * 1000.0, r.s * 1000.0, r.s / b, r.batch_ms, r.render_ms);
      total += b + r.s;
    }
    state.SetIterationTime(total);
  }
  if (failed) return state.SkipWithError("a route run did not complete");
  state.counters["x_bare_best"] = percentile(ratio, 0.0);
  state.counters["x_bare_median"] = percentile(ratio, 0.5);
  state.counters["x_bare_median_after_bare"] = percentile(ratio_spaced, 0.5);
  if (!ratio_at_once.empty()) state.counters["x_bare_median_at_once"] = percentile(ratio_at_once, 0.5);
  state.counters["bare_s_median"] = percentile(bare, 0.5);
  // The part of the gap the run's MIDI sequence asks for: the bare render
  // with each take's panic and drain.
  if (!seamed.empty()) state.counters["bare_with_seams_s_median"] = percentile(seamed, 0.5);
  state.counters["route_s_median"] = percentile(route, 0.5);
  // The batch in the live worker, and the route around it (the stream's
  // stop, the relay of every event, the answer).
  state.counters["batch_ms_median"] = percentile(batch, 0.5);
  state.counters["around_batch_ms_median"] = percentile(wrap, 0.5);
  // Of the batch: its jobs' renders (each with its panic and drain, the
  // bare render's work and that of the notes' seams), and the rest of it
  // (set-up, the writers' tail, the project files and the record).
  state.counters["render_ms_median"] = percentile(render, 0.5);
  state.counters["batch_beyond_render_ms_median"] = percentile(beyond_render, 0.5);
}

// A serial run against one on `shards` shards, on two backends.
void BM_RouteShardsPaired(benchmark::State& state) {
  RouteRig& rig = serial_rig();
  if (!rig.ready()) return state.SkipWithError(rig.why().c_str());
  const int shards = static_cast<int>(state.range(0));
  RouteRig sharded_rig(shards);
  if (!sharded_rig.ready()) return state.SkipWithError(sharded_rig.why().c_str());
  const fs::path folder = rig.runs() / ("shard_pairs" + std::to_string(shards));
  std::vector<double> serial, sharded, per_shard, rounds, outside, serial_spaced, sharded_spaced;
  std::vector<std::string> timeline;
  bool failed = false;
  for (auto _ : state) {
    double total = 0.0;
    for (int pair = 0; pair < pairs(); ++pair) {
      make_room(rig.runs());
      RouteRun s, p;
      bench::in_turn(
          pair % 2 == 0, [&] { s = rig.run(folder / ("serial" + std::to_string(pair))); },
          [&] { p = sharded_rig.run(folder / ("sharded" + std::to_string(pair))); });
      failed = failed || s.s < 0.0 || p.s < 0.0;
      if (s.s < 0.0 || p.s < 0.0) break;
      serial.push_back(s.s);
      sharded.push_back(p.s);
      per_shard.push_back(s.s / p.s / shards);
      // Each backend's run that starts as its last one ends (the serial one
      // in even pairs after the first, the sharded one in odd pairs) first
      // waits for the rest of that one; the others start another run after.
      if (pair % 2 == 1 || pair == 0) serial_spaced.push_back(s.s);
      if (pair % 2 == 0) sharded_spaced.push_back(p.s);
      rounds.push_back(p.rounds_ms);
      outside.push_back(p.s * 1000.0 - p.rounds_ms);
      timeline = p.timeline;
      total += s.s + p.s;
    }
    state.SetIterationTime(total);
  }
  print_timeline("last " + std::to_string(shards) + "-shard route run", timeline);
  if (failed) return state.SkipWithError("a route run did not complete");
  state.counters["per_shard_best"] = percentile(per_shard, 1.0);
  state.counters["per_shard_median"] = percentile(per_shard, 0.5);
  // The medians of the runs that start another run after their backend's
  // last one, over each other.
  state.counters["per_shard_median_spaced"] = percentile(serial_spaced, 0.5) / percentile(sharded_spaced, 0.5) / shards;
  state.counters["serial_s_median"] = percentile(serial, 0.5);
  state.counters["sharded_s_median"] = percentile(sharded, 0.5);
  // The shards' rounds, and everything of the sharded run outside them (the
  // route, the settle, the set-up before the rounds, the end after them).
  state.counters["rounds_ms_median"] = percentile(rounds, 0.5);
  state.counters["outside_rounds_ms_median"] = percentile(outside, 0.5);
}

BENCHMARK(BM_RouteOverBarePaired)
    ->ArgName("settle_ms")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RouteShardsPaired)
    ->ArgName("shards")
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
