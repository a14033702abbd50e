// POST /api/sample/legato for 12 pairs on the test synth, from the request to
// the "complete" event (state capture, worker start, the run, the relay),
// against the same payload piped to `--qm-worker legato` directly (target:
// the route at most 1.15x), and the state capture's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../tests/http/http_backend_process.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "bench_support.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PAIRS = 12;
// Handed to the backend as QM_INTERNAL_TOKEN and sent by each curl call as the bearer token, so
// both sides have to use this one constant.
const std::string TOKEN = "legato-bench-token";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The payload both runs share: semitone steps upward from 48 to 49 through 59 to 60, at one
// velocity. Only the output folder differs between the route and the direct worker.
Json request(const std::string& plugin, const fs::path& out) {
  Json pairs = Json::array();
  for (int i = 0; i < PAIRS; ++i) pairs.push_back({{"source", 48 + i}, {"target", 49 + i}});
  return Json{{"path", plugin}, {"output_dir", out.string()}, {"project_name", "Bench"}, {"direction", "up"},
              {"pairs", pairs}, {"velocities", {127}}};  // the worker's defaults: 3.0 s held, 80 ms pre-trigger
}

// Makes a string one literal shell word. A single quote cannot be escaped inside single quotes, so
// each one closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One backend serves every iteration, with the plug-in selected once before timing. Each iteration
// then runs the route, a plain status request and the direct worker one after another, adding to
// sums that are divided by the iteration count at the end.
void BM_LegatoRouteAgainstWorker(benchmark::State& state) {
  if (!qm::testing::jack_running()) {
    state.SkipWithError("no JACK server runs");
    return;
  }
  const fs::path root = qm::bench::swept_temp_path("qm-legato-bench-");
  fs::remove_all(root);
  const std::string plugin = (fs::path("/var/tmp") / ("qm-legato-bench-" + std::to_string(::getpid())) /
                              fs::path(QM_TEST_SYNTH_BUNDLE).filename())
                                 .string();
  fs::create_directories(fs::path(plugin).parent_path());
  fs::copy(QM_TEST_SYNTH_BUNDLE, plugin, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::create_directories(root / "data");
  // The temporary stream closes at the end of this statement, so the list is on disk before the
  // backend starts. The folder goes into the JSON unescaped, which works because its path holds no
  // quotes or backslashes.
  std::ofstream(root / "data" / "plugin_search_paths.json")
      << "[\"" << fs::path(plugin).parent_path().string() << "\"]";
  const auto port = qm::testing::free_port();
  qm::testing::BackendProcess be({{"QM_INTERNAL_TOKEN", TOKEN},
                                  {"QUILLMERE_USER_DATA", (root / "data").string()},
                                  {"QM_RUNTIME_ID", "legatobench" + std::to_string(::getpid())}},
                                 port);
  if (!be.wait_ready()) {
    state.SkipWithError("backend did not start");
    return;
  }
  // With -N curl passes each event on as it arrives; buffered output would shift the times taken
  // per line below.
  const std::string curl = "curl -sN -H 'Authorization: Bearer " + TOKEN + "' -H 'Content-Type: application/json' ";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::system((curl + "-d " + shell_quoted(to_json_text(Json{{"path", plugin}}, JsonStyle::Protocol)) + " " + base +
               "/api/plugins/select >/dev/null")
                  .c_str());
  // Polls up to 300 times with 100 ms between tries, so the wait lasts at least 30 s before it
  // gives up. The search includes the quotes, so a value such as "not_ready" does not match.
  for (int i = 0; i < 300; ++i) {
    FILE* p = ::popen((curl + base + "/api/plugins/status").c_str(), "r");
    char buf[4096] = {0};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    if (std::string(buf, n).find("\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Read from a separate instance in this process, outside the loop, so loading it counts towards
  // neither run.
  const std::string default_state = base64_encode(plughost::VST3Plugin(plugin).raw_state());
  double route_s = 0.0, capture_s = 0.0, direct_s = 0.0;
  // Where the route's time goes: until the worker's first progress line
  // (request, state capture, worker start, plug-in load, first take), the
  // part of it after the capture, and the same first line of the direct run.
  double route_first_s = 0.0, route_spawn_to_first_s = 0.0, direct_first_s = 0.0;
  double client_s = 0.0;
  for (auto _ : state) {
    // The route: request to "complete".
    fs::remove_all(root / "out");
    const std::string body = to_json_text(request(plugin, root / "out"), JsonStyle::Protocol);
    const auto t0 = Clock::now();
    FILE* stream = ::popen((curl + "-d " + shell_quoted(body) + " " + base + "/api/sample/legato").c_str(), "r");
    // Seconds since the request; -1 means the event has not been seen.
    double t_capture_start = -1.0, t_captured = -1.0, t_first_progress = -1.0;
    bool complete = false;
    std::string payload_state;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
      const std::string text(line);
      if (text.find("Capturing plugin state") != std::string::npos) t_capture_start = since(t0);
      if (text.find("Plugin state captured") != std::string::npos) t_captured = since(t0);
      // Only the first progress line counts. The match is on raw text, including the space after
      // the colon, so it depends on how the events are spaced.
      if (t_first_progress < 0.0 && text.find("\"type\": \"progress\"") != std::string::npos)
        t_first_progress = since(t0);
      if (text.find("\"type\": \"complete\"") != std::string::npos) {
        complete = true;
        break;
      }
    }
    // Taken before pclose, so curl's own exit is not part of the route's time.
    const double route = since(t0);
    ::pclose(stream);
    if (!complete) {
      state.SkipWithError(("the route did not complete: " + be.err()).c_str());
      return;
    }
    route_s += route;
    capture_s += t_captured - t_capture_start;
    route_first_s += t_first_progress;
    route_spawn_to_first_s += t_first_progress - t_captured;

    // The client's own cost of one request (shell, curl, connection), which
    // the route's figure carries and the direct run does not.
    const auto t_status = Clock::now();
    std::system((curl + base + "/api/plugins/status >/dev/null").c_str());
    client_s += since(t_status);

    // The worker alone, fed the payload the route builds: the state of an
    // untouched instance, which the live one holds.
    fs::remove_all(root / "direct");
    Json direct = request(plugin, root / "direct");
    direct["sample_rate"] = 48000;
    direct["plugin_state"] = default_state;
    const fs::path payload_file = root / "payload.json";
    // Written and closed before the clock starts, so the direct time covers only the shell, the
    // worker and its reading of the file.
    std::ofstream(payload_file) << to_json_text(direct, JsonStyle::Protocol);
    const auto t1 = Clock::now();
    FILE* worker = ::popen(
        (std::string(QM_BACKEND_EXE) + " --qm-worker legato < " + payload_file.string() + " 2>/dev/null").c_str(), "r");
    double t_direct_first = -1.0;
    // Reads to the end of the output, not just to the first progress line, so the worker can't
    // block on a full pipe.
    while (std::fgets(line, sizeof line, worker) != nullptr) {
      if (t_direct_first < 0.0 && std::string(line).find("\"type\": \"progress\"") != std::string::npos)
        t_direct_first = since(t1);
    }
    // Waits for the worker to exit, so the direct time includes its shutdown.
    const int rc = ::pclose(worker);
    direct_s += since(t1);
    direct_first_s += t_direct_first;
    if (rc != 0) {
      state.SkipWithError("the direct worker failed");
      return;
    }
  }
  // The backend has to be gone before its data folder and the plug-in copy are deleted.
  std::system((curl + "-X POST " + base + "/api/shutdown >/dev/null").c_str());
  be.wait_exit();
  fs::remove_all(root);
  fs::remove_all(fs::path(plugin).parent_path());
  const double runs = static_cast<double>(state.iterations());
  state.counters["route_s"] = route_s / runs;
  state.counters["direct_worker_s"] = direct_s / runs;
  state.counters["x_direct"] = direct_s > 0.0 ? route_s / direct_s : 0.0;
  state.counters["state_capture_ms"] = capture_s * 1000.0 / runs;
  state.counters["route_first_progress_s"] = route_first_s / runs;
  state.counters["route_captured_to_first_progress_s"] = route_spawn_to_first_s / runs;
  state.counters["direct_first_progress_s"] = direct_first_s / runs;
  state.counters["client_request_s"] = client_s / runs;
  // Leaves the time from the request to the start of the capture. With the capture starting at 0.1
  // s, done at 0.4 s and first progress at 1.5 s: 1.5 - 1.1 - 0.3 = 0.1 s.
  state.counters["route_until_capture_s"] = (route_first_s - route_spawn_to_first_s) / runs - capture_s / runs;
  state.counters["route_rest_s"] = (route_s - route_first_s) / runs;
  state.counters["direct_rest_s"] = (direct_s - direct_first_s) / runs;
}
// The benchmark's own time spans the route, the status request and the direct run together; the
// counters separate them. Real time is used because the work happens in child processes, whose CPU
// time this process's clock does not show.
BENCHMARK(BM_LegatoRouteAgainstWorker)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
