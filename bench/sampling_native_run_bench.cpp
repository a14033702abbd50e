// A 48-note native sampling run through the real backend against the same
// plan rendered by the sampling worker (`--qm-worker sampling`) on the test
// synth: replaying renders must cost no more than rendering them (target
// <= 1.1x). The native run is timed from the run request to the end of its
// stream; its renders (sine tones at the planned pitches and lengths) are
// written before the clock starts, as an outside renderer would have done.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using Clock = std::chrono::steady_clock;
// The backend gets this string as QM_INTERNAL_TOKEN and every post of BM_NativeRun48 sends it as
// its bearer token, so both sides must read the one constant.
constexpr const char* kToken = "native-run-bench-token";
// Shared by the plan's sample_rate and the tone files, so the written renders have the rate the
// plan asks for.
constexpr int RATE = 48000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Notes 36 to 83 at one velocity: 48 takes.
Json plan_payload(const fs::path& out) {
  // Both benchmarks start from this one payload, so their times compare the same work; each adds
  // its own "path", and the native run also its session_id and manifest. With add_release on, the
  // 48 takes become the 96 regions that BM_NativeRun48 checks for.
  return Json{{"output_dir", out.string()},
              {"project_name", "Bench"},
              {"start_note", 36},
              {"end_note", 83},
              {"step_size", 1},
              {"velocities", {100}},
              {"sample_rate", RATE},
              {"sustain_time", 1.0},
              {"release_time", 0.3},
              {"add_release", true},
              {"trim_silence", false},
              {"trim_threshold", -60},
              {"channels", "Stereo"},
              {"parallel_render", false}};
}

// Writes a stereo float WAV holding one sine, the same in both channels, at a peak of 0.5.
void write_tone(const fs::path& path, int note, double seconds) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  // Equal temperament around note 69 at 440 Hz: note 57 gives 440 * 2^(-12/12) = 220 Hz.
  const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
  std::vector<float> data(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // The last tenth of a second (4800 frames) falls linearly towards zero. For a 1 s tone of
    // 48000 frames the fade starts at i = 43201 with 4799/4800 and ends at 1/4800. Adding on the
    // left, instead of taking 4800 from the unsigned frame count, keeps the test right for tones
    // shorter than the fade.
    const double fade = i + RATE / 10 > frames ? static_cast<double>(frames - i) / (RATE / 10) : 1.0;
    data[2 * i] = data[2 * i + 1] = static_cast<float>(0.5 * fade * std::sin(2.0 * M_PI * hz * i / RATE));
  }
  // The count is in frames, not samples: data holds two floats for each frame.
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// Carries the worker's mean from BM_WorkerRender48 to BM_NativeRun48 through a reference to one
// static. It stays 0 until a worker run has completed, and 0 means there is nothing to compare
// with.
double& worker_seconds() {
  static double s = 0.0;
  return s;
}

// The same plan rendered by the sampling worker on the test synth.
void BM_WorkerRender48(benchmark::State& state) {
  const fs::path root = qm::bench::swept_temp_path("qm_native_run_bench_w");
  double total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    // Each pass starts without the output of the one before it.
    fs::remove_all(root);
    Json payload = plan_payload(root);
    payload["path"] = QM_TEST_SYNTH_BUNDLE;
    qm::WorkerSpawn spec;
    spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
    spec.env = qm::environment_map();
    spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
    spec.on_stderr = [](const std::string&) {};
    std::mutex mu;
    std::string last;
    // Keeps only the type of the latest message that has one. The handler holds references to mu
    // and last, so both are declared before proc and outlive it.
    spec.on_message = [&](const Json& line) {
      std::lock_guard lock(mu);
      if (line.contains("type")) last = line["type"].get<std::string>();
    };
    // Taken before the process is created, so the worker's start-up counts in its time.
    const auto start = Clock::now();
    qm::WorkerProcess proc(std::move(spec));
    proc.send_line(qm::to_json_text(payload, qm::JsonStyle::Protocol));
    proc.close_stdin();
    // The outcome is read only after the worker has ended, when its exit status is known.
    const int status = *proc.wait();
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    std::lock_guard lock(mu);
    // Both signs are needed: a zero exit status and "complete" as the last typed message. A failed
    // pass leaves the loop before it is added to total.
    if (status != 0 || last != "complete") {
      state.SkipWithError("the worker did not complete");
      break;
    }
    total += s;
    ++runs;
  }
  fs::remove_all(root);
  // The mean of the completed passes, or 0 without any, which makes BM_NativeRun48 leave out
  // x_worker.
  worker_seconds() = runs ? total / runs : 0.0;
  state.counters["wall_s"] = worker_seconds();
}

// One backend serves all the passes, so its start is not timed. Each pass opens a session, writes
// the files its plan names, then times the run request alone.
void BM_NativeRun48(benchmark::State& state) {
  const fs::path root = qm::bench::swept_temp_path("qm_native_run_bench_n");
  fs::remove_all(root);
  fs::create_directories(root / "data");
  auto backend = std::make_unique<qm::testing::BackendProcess>(
      std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                         {"QUILLMERE_USER_DATA", (root / "data").string()}},
      qm::testing::free_port());
  if (!backend->wait_ready()) {
    state.SkipWithError("the backend did not start");
    return;
  }
  const auto post = [&](const std::string& target, const Json& body) {
    return qm::testing::http_request(backend->port(), "POST", target,
                                     {{"Authorization", "Bearer " + std::string(kToken)},
                                      {"Content-Type", "application/json"}},
                                     qm::to_json_text(body, qm::JsonStyle::Protocol));
  };
  double total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // runs grows with each completed pass, giving out0, out1, out2: a new output folder each time.
    const fs::path out = root / ("out" + std::to_string(runs));
    Json payload = plan_payload(out);
    payload["path"] = "/native/Instrument";
    // The reply supplies what the run needs: the session's id, the folder for the renders and the
    // plan with its file names.
    auto opened = post("/api/sample/native-session/open", payload);
    if (opened.status != 200) {
      state.SkipWithError(("open failed: " + opened.body).c_str());
      break;
    }
    const Json session = qm::parse_json(opened.body);
    const fs::path dir = session["render_dir"].get<std::string>();
    Json manifest = Json::array();
    for (const Json& item : session["plan"]) {
      // A file covers the held note and its tail, so its length is their sum.
      const double seconds = item["hold_seconds"].get<double>() + item["tail_seconds"].get<double>();
      write_tone(dir / item["file"].get<std::string>(), item["note"].get<int>(), seconds);
      // The identifying fields are copied from the plan item unchanged, so each entry names the
      // file just written for that take.
      manifest.push_back(Json{{"note", item["note"]},
                              {"velocity", item["velocity"]},
                              {"round_robin", item["round_robin"]},
                              {"file", item["file"]}});
    }
    payload["session_id"] = session["session_id"];
    payload["manifest"] = manifest;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto run = post("/api/sample/native-session/run", payload);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    // The last event must be the complete one with every take and its
    // release part.
    const std::size_t last = run.body.rfind("data: ");
    // Skips the six characters of "data: " and parses the rest of the body. Without any event the
    // value is null, which the is_object test below rejects before value() is called on it.
    const Json complete = last == std::string::npos ? Json() : qm::parse_json(run.body.substr(last + 6));
    if (run.status != 200 || !complete.is_object() || complete.value("type", "") != "complete" ||
        complete["regions"].size() != 96) {
      state.SkipWithError(
          ("the run did not complete: " + run.body.substr(last == std::string::npos ? 0 : last)).c_str());
      break;
    }
    total += s;
    ++runs;
    // Removed after the time was taken, so the deletion is not part of the result.
    fs::remove_all(out);
  }
  // The backend goes first, as its data folder lies under root.
  backend.reset();
  fs::remove_all(root);
  const double mean = runs ? total / runs : 0.0;
  state.counters["wall_s"] = mean;
  // A native mean of 5.5 s over a worker mean of 5 s gives 1.1, the target's limit. The counter is
  // missing when the worker benchmark was filtered out or completed no pass.
  if (worker_seconds() > 0.0) state.counters["x_worker"] = mean / worker_seconds();
}

// The worker first, so that the native run can report its ratio.
BENCHMARK(BM_WorkerRender48)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_NativeRun48)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
