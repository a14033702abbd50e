// The hardware sampling stream. (1) The delay from a worker's output line to
// its event at the HTTP client: the route served in process, its worker this
// program in "--emit-lines" mode, which stamps each log line with the
// monotonic clock just before writing it (target: p50 and p99 < 50 ms).
// (2) A 12-note capture of qm-hwsynth through POST /api/sample/hardware on
// the real backend against the same plan run by the capture worker directly,
// interleaved (target: at most 1.05x). Needs JACK for (2).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/readiness/hardware_plan.hpp"
#include "api/readiness/hardware_stream.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "bench/backend_bench_env.hpp"
#include "bench/bench_support.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "tests/http/http_stream_reader.hpp"
#include "tests/http/http_test_server.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// On Linux the steady clock is shared by all processes, so a stamp printed by the child can be
// subtracted from an arrival time taken in the parent.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The stand-in worker: reads the plan line, says it is ready, then writes
// `count` stamped log lines `interval_us` apart and completes.
int emit_lines(int count, int interval_us) {
  std::string plan;
  // The plan's content is not used, only its arrival. c is an int so that EOF stays distinct from
  // every byte value.
  for (int c; (c = std::getchar()) != EOF && c != '\n';) plan.push_back(static_cast<char>(c));
  std::printf("{\"type\": \"log\", \"stage\": \"ready\", \"message\": \"Ready\"}\n");
  // Standard output to a pipe is fully buffered: without a flush after each line, lines would
  // leave in batches and the delay would measure the buffer.
  std::fflush(stdout);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
    std::printf("{\"type\": \"log\", \"message\": \"%lld\"}\n", now_ns());
    std::fflush(stdout);
  }
  std::printf("{\"type\": \"capture_complete\", \"ok\": true, \"cancelled\": false}\n");
  std::fflush(stdout);
  return 0;
}

std::string self_exe() { return qm::current_executable().string(); }

// The notes run from 48 in steps of 2, so 12 notes end at 48 + 2 * 11 = 70, and one note starts
// and ends at 48.
qm::Json payload(const fs::path& out, const std::string& midi_in, const std::string& input, int notes, double sustain,
                 double release) {
  return {{"output_dir", out.string()},
          {"project_name", "Bench"},
          {"sample_rate", 48000},
          {"sustain_time", sustain},
          {"release_time", release},
          {"trim_silence", false},
          {"trim_threshold", -60.0},
          {"start_note", 48},
          {"end_note", 48 + 2 * (notes - 1)},
          {"step_size", 2},
          {"velocities", {100}},
          {"hardware",
           {{"midi_port_name", midi_in}, {"input_device_name", input}, {"pre_roll_ms", 300}, {"note_gap_ms", 100}}}};
}

void BM_LineToEvent(benchmark::State& state) {
  const int lines = 2000;
  const int interval_us = static_cast<int>(state.range(0));
  auto app = std::make_shared<qm::http::App>();
  app->add_route("POST", "/api/sample/hardware", [](qm::http::Request& request) {
    return qm::api::hardware_sampling_response(qm::app::bind_model("HardwareSamplePayload", request.json_body()));
  });
  qm::testing::TestServer server(app);
  const fs::path out = fs::temp_directory_path() / qm::testtools::unique_name("qm-stream-bench");
  fs::create_directories(out);
  // Keeps the roots files inside the temporary folder, which is removed at the end.
  qm::app::install_allowed_roots(
      std::make_shared<qm::app::AllowedRoots>((out / "roots.json").string(), (out / "legacy_roots.json").string()));
  auto& options = qm::api::hardware_stream_options();
  // Puts this program in the worker's place. The options are shared beyond this function, so the
  // command is cleared again after the loop.
  options.command = {self_exe(), "--emit-lines", std::to_string(lines), std::to_string(interval_us)};
  std::vector<double> delays_ms;
  for (auto _ : state) {
    qm::testing::HttpStreamReader reader(server.port(), "", "/api/sample/hardware",
                                         payload(out, "Bench", "Bench", 1, 0.4, 0.3));
    // Each event is stamped as it arrives, before the next read.
    std::size_t parsed = 0;
    // The text is scanned even after the read that returns false, so events that came with the
    // last bytes still count.
    for (bool more = true; more;) {
      more = reader.read_some();
      // Taken before any parsing, so the search below adds nothing to the delay. Events that
      // arrive in one read share this stamp.
      const long long arrived = now_ns();
      const std::string& seen = reader.seen();
      // Must match the stream's JSON text exactly, spaces and key order included; an event written
      // otherwise is passed over.
      static const std::string needle = "data: {\"type\": \"log\", \"message\": \"";
      std::size_t at;
      while ((at = seen.find(needle, parsed)) != std::string::npos) {
        const std::size_t start = at + needle.size();
        const std::size_t end = seen.find('"', start);
        // The event is not whole yet: its closing quote or the blank line that ends it has not
        // arrived. parsed stays where it is, so the next read finds the same event again.
        if (end == std::string::npos || seen.find("\n\n", end) == std::string::npos) break;
        const std::string stamp = seen.substr(start, end - start);
        // "Ready" is no number and would make stoll throw. The difference is in nanoseconds:
        // 3,200,000 becomes 3.2 ms.
        if (stamp != "Ready") delays_ms.push_back((arrived - std::stoll(stamp)) / 1e6);
        parsed = end;
      }
      if (seen.find("\"type\": \"complete\"") != std::string::npos) break;
    }
  }
  options.command.clear();
  fs::remove_all(out);
  // The worker writes 2,000 stamped lines per run, so a lower figure means that some were not
  // matched or never came.
  state.counters["events"] = static_cast<double>(delays_ms.size());
  state.counters["p50_ms"] = qm::bench::percentile(delays_ms, 0.5);
  state.counters["p99_ms"] = qm::bench::percentile(delays_ms, 0.99);
  state.counters["max_ms"] = qm::bench::percentile(delays_ms, 1.0);
}
// The argument is the pause between lines in microseconds, 2 ms and 20 ms. The pauses alone take
// at least 4 s and 40 s.
BENCHMARK(BM_LineToEvent)->Arg(2000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The plan the route builds, run by the worker directly; seconds to its exit.
double run_worker_directly(const qm::Json& request) {
  // Binds the request with the same model as the route. The plan is built before the clock starts,
  // so its cost is not in the worker's time, while the route's time includes all it does with the
  // request.
  const qm::Json plan = qm::api::build_hardware_plan(qm::app::bind_model("HardwareSamplePayload", request));
  qm::WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "hardware_capture", "--mode", "capture"};
  spec.env = qm::environment_map();
  // The worker's messages are taken and dropped; only its run time matters here.
  spec.on_message = [](const qm::Json&) {};
  spec.on_text = [](const std::string&) {};
  spec.on_stderr = [](const std::string&) {};
  const auto t0 = Clock::now();
  qm::WorkerProcess worker(std::move(spec));
  worker.send_line(qm::to_json_text(plan, qm::JsonStyle::Protocol));
  worker.wait(std::chrono::seconds(120));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same through the route; seconds to the stream's end.
double run_through_route(std::uint16_t port, const std::string& token, const qm::Json& request, bool* completed) {
  const auto t0 = Clock::now();
  qm::testing::HttpStreamReader reader(port, token, "/api/sample/hardware", request);
  reader.read_to_end();
  // The clock stops before the events are parsed, so the check for completion is not counted.
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto events = reader.events();
  *completed = !events.empty() && events.back()["type"] == "complete";
  if (!*completed) std::cerr << reader.body() << "\n";
  return s;
}

void BM_TwelveNotesRouteVsWorker(benchmark::State& state) {
  qm::bench::BackendBenchEnv env("qm-hwstream-bench", "hwstream-bench-token");
  qm::testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  const fs::path out = env.samples / "captures";
  const qm::Json request = payload(out, synth.midi_in(), synth.name(), 12, 0.4, 0.3);
  std::vector<double> route_s, worker_s, ratios;
  bool all_completed = true;
  for (auto _ : state) {
    // Removed before both runs, so that neither finds the other's captures in the output folder.
    fs::remove_all(out);
    bool completed = false;
    route_s.push_back(run_through_route(env.backend->port(), env.token, request, &completed));
    all_completed = all_completed && completed;
    fs::remove_all(out);
    worker_s.push_back(run_worker_directly(request));
    // Each ratio pairs two runs made one after the other, so slow drift of the machine touches
    // both: 12.6 s over 12.0 s gives 1.05. ratio_p50 is the median of these pairs, not the ratio
    // of the two medians.
    ratios.push_back(route_s.back() / worker_s.back());
  }
  fs::remove_all(out);
  state.counters["route_p50_s"] = qm::bench::percentile(route_s, 0.5);
  state.counters["worker_p50_s"] = qm::bench::percentile(worker_s, 0.5);
  state.counters["ratio_p50"] = qm::bench::percentile(ratios, 0.5);
  state.counters["ratio_max"] = qm::bench::percentile(ratios, 1.0);
  // One route run without a final "complete" event makes this 0 for the whole benchmark.
  state.counters["completed"] = all_completed ? 1 : 0;
}
BENCHMARK(BM_TwelveNotesRouteVsWorker)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before the benchmark library sees the arguments: a child started as the worker must only
  // write its lines, not run the benchmarks itself. The count of 4 matches the command set in
  // BM_LineToEvent.
  if (argc == 4 && std::strcmp(argv[1], "--emit-lines") == 0) return emit_lines(std::atoi(argv[2]), std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
