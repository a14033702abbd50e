// Loop routes through the real backend on the loopback interface.
// - quick loop, percentage mode, on a 1 GB WAV: p50 latency (it must read
//   the header only, never decode the file);
// - quick loop, synth mode, on 10 s and 60 s takes;
// - zero-crossing on a 10-minute file;
// - apply-crossfade on a 60 s stereo 24-bit file against `sox in.wav out.wav`
//   (time ratio) and the backend's peak-memory growth;
// - a 32-item auto-loop batch against the same 32 items as single requests
//   in sequence, and the time to the first event of the batch stream;
// - edge-fade throughput in process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <map>
#include <optional>

#include "../tests/http/http_backend_process.hpp"
#include "backend_bench_env.hpp"
#include "../tests/http/http_test_client.hpp"
#include "api/loops/edge_fades.hpp"
#include "common/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using Clock = std::chrono::steady_clock;
using qm::bench::ms_since;
using qm::bench::sh;

constexpr const char* kToken = "loop-bench-token";

struct Env : qm::bench::BackendBenchEnv {
  Env() : BackendBenchEnv("qm_loop_routes_bench", kToken) {}

  // Sends one request with the bearer token the backend was started with, and returns once the
  // reply is there, so timing this call gives the full round trip.
  qm::testing::ClientResponse post(const std::string& route, const Json& body) {
    return qm::testing::http_request(backend->port(), "POST", route,
                                     {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/json"}},
                                     qm::to_json_text(body, qm::JsonStyle::Http));
  }
  fs::path sox(const std::string& name, const std::string& format, const std::string& effects) {
    const fs::path f = samples / name;
    // A file is generated once per name and then reused, so the name has to tell apart different
    // effects and formats. The format is given twice: first for the empty input, then for the
    // output file.
    if (!fs::exists(f) && sh("sox " + format + " -n " + format + " '" + f.string() + "' " + effects) != 0) std::abort();
    return f;
  }
  // Reads the backend's own peak resident size, so memory held by other processes is not in it. A
  // line such as "VmHWM:   20480 kB" is cut after its six-character label; stol skips the blanks
  // and stops at the unit, giving 20480.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(backend->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the status file cannot be opened or has no such line.
    return 0;
  }
};

// Destroyed at exit, which stops and reaps the backend and removes its folder.
Env& env() {
  static Env e;
  return e;
}

// A WAV of 1 GB of silent 24-bit stereo: a real header over a sparse data
// chunk, so it costs no disk space yet has to be read by header only.
fs::path one_gigabyte_wav() {
  const fs::path f = env().samples / "huge.wav";
  if (fs::exists(f)) return f;
  const std::uint32_t data = 1u << 30;
  // Writes the lowest byte first whatever the host's byte order, as RIFF requires: 16 becomes 10
  // 00 00 00 in hexadecimal.
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string h = "RIFF";
  le32(h, 36 + data);
  h += "WAVEfmt ";
  le32(h, 16);
  le16(h, 1);
  le16(h, 2);
  le32(h, 48000);
  // Bytes per second: 48 000 frames of 6 bytes, which is two channels of 3 bytes each. The block
  // size and bit depth that follow must agree with it.
  le32(h, 48000 * 6);
  le16(h, 6);
  le16(h, 24);
  h += "data";
  // Cut down to whole 6-byte frames: 2^30 leaves a remainder of 4, so the chunk holds 1 073 741
  // 820 bytes, or 178 956 970 frames.
  le32(h, data - data % 6);
  // The temporary stream closes here, so the header is on disk before the resize extends the file.
  std::ofstream(f, std::ios::binary) << h;
  // Growing the file fills the rest with zeros, which read as silence; file systems with sparse
  // files allocate no blocks for them.
  fs::resize_file(f, h.size() + (data - data % 6));
  return f;
}

Json quick_body(const fs::path& p, bool synth) {
  return {{"sample_path", p.string()},
          {"loop_start_pct", 20},
          {"loop_end_pct", 80},
          {"xfade_pct", 10},
          {"synth_mode", synth}};
}

// Sorts the caller's vector in place and takes the element at size / 2: index 2 of 5, the true
// median, and index 25 of 50, the upper of the two middle ones. An empty vector adds no counter.
void report_p50(benchmark::State& state, std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p50_ms"] = times[times.size() / 2];
}

void BM_QuickLoopPercentOn1GB(benchmark::State& state) {
  // The first use of env() starts the backend, so this line also keeps that start-up out of the
  // timed loop.
  const fs::path f = one_gigabyte_wav();
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto res = env().post("/api/process/quick-loop", quick_body(f, false));
    times.push_back(ms_since(t0));
    if (res.status != 200) state.SkipWithError(res.body.c_str());
  }
  report_p50(state, times);
}
BENCHMARK(BM_QuickLoopPercentOn1GB)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuickLoopSynth(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  // The length is part of the name, since sox() would otherwise hand the 10 s file to the 60 s
  // run.
  const fs::path f = env().sox("synth_" + std::to_string(seconds) + ".wav", "-r 48000 -b 24 -c 2",
                               "synth " + std::to_string(seconds) + " sawtooth 220 gain -6");
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto res = env().post("/api/process/quick-loop", quick_body(f, true));
    times.push_back(ms_since(t0));
    // Status 200 alone does not pass: a reply without this text is reported as an error.
    if (res.status != 200 || res.body.find("synth_locked") == std::string::npos)
      state.SkipWithError("not synth-locked");
  }
  report_p50(state, times);
}
BENCHMARK(BM_QuickLoopSynth)->Arg(10)->Arg(60)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZeroCrossing10Minutes(benchmark::State& state) {
  const fs::path f = env().sox("ten_minutes.wav", "-r 44100 -b 16 -c 2", "synth 600 sine 440 gain -6");
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Frame 13 230 000 at 44.1 kHz is 300 s, the middle of the file, so the point asked for lies
    // far from both ends.
    const auto res = env().post("/api/process/zero-crossing", {{"sample_path", f.string()}, {"index", 13230000}});
    times.push_back(ms_since(t0));
    if (res.status != 200) state.SkipWithError(res.body.c_str());
  }
  report_p50(state, times);
}
BENCHMARK(BM_ZeroCrossing10Minutes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyXfade60sAgainstSoxCopy(benchmark::State& state) {
  const fs::path f = env().sox("sixty.wav", "-r 44100 -b 24 -c 2", "synth 60 sine 220 sine 331 gain -6");
  // Taken after the input exists and before the first request. The peak cannot fall, so the growth
  // reported below is what this route adds beyond the highest point of earlier benchmarks, and may
  // be 0.
  const long peak_before = env().peak_kib();
  double route_ms = 0.0, sox_ms = 0.0;
  for (auto _ : state) {
    // The loop runs from 10 s to 50 s with a 50 ms crossfade. Both times are overwritten in each
    // pass, which is enough for the single iteration registered below.
    auto t0 = Clock::now();
    const auto res =
        env().post("/api/process/apply-xfade",
                   {{"sample_path", f.string()}, {"loop_start", 441000}, {"loop_end", 2205000}, {"xfade_ms", 50.0}});
    route_ms = ms_since(t0);
    // The processed file is deleted after route_ms is taken, so the removal stays out of the
    // ratio.
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    else fs::remove(qm::parse_json(res.body)["processed_path"].get<std::string>());
    t0 = Clock::now();
    sh("sox '" + f.string() + "' '" + (env().samples / "sox_copy.wav").string() + "'");
    sox_ms = ms_since(t0);
  }
  state.counters["route_ms"] = route_ms;
  state.counters["sox_copy_ms"] = sox_ms;
  state.counters["ratio"] = sox_ms > 0 ? route_ms / sox_ms : 0.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(env().peak_kib() - peak_before) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(f)) / 1048576.0;
}
// The benchmark's own time covers the route, the removal and the sox copy together; the comparison
// is in the counters.
BENCHMARK(BM_ApplyXfade60sAgainstSoxCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoLoopBatchAgainstSingles(benchmark::State& state) {
  std::vector<fs::path> takes;
  // Pitches run from 110 Hz to 513 Hz in steps of 13, so no two takes are alike; each fades out
  // over its last 3 s.
  for (int i = 0; i < 32; ++i)
    takes.push_back(env().sox("take_" + std::to_string(i) + ".wav", "-r 44100 -b 16 -c 1",
                              "synth 5 sawtooth " + std::to_string(110 + 13 * i) + " fade 0 5 3 gain -3"));
  Json items = Json::array();
  for (const auto& t : takes) items.push_back({{"sample_path", t.string()}});
  env().post("/api/process/auto-loop-batch", {{"items", items}});  // warm workers
  double batch_ms = 0.0, singles_ms = 0.0, first_event_ms = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    env().post("/api/process/auto-loop-batch", {{"items", items}});
    batch_ms = ms_since(t0);
    t0 = Clock::now();
    // Each request waits for the one before it, so no two of these searches overlap.
    for (const auto& t : takes) env().post("/api/process/auto-loop", {{"sample_path", t.string()}});
    singles_ms = ms_since(t0);
    const fs::path body = env().root / "stream.json";
    // The stream is closed at the end of the statement, so curl reads a complete body.
    std::ofstream(body) << qm::to_json_text(Json{{"items", items}}, qm::JsonStyle::Http);
    // The -N option turns off curl's output buffering; without it the first event could wait for
    // later ones and its time would come out too long.
    const std::string cmd = "curl -sN -X POST -H 'Authorization: Bearer " + std::string(kToken) +
                            "' -H 'Content-Type: application/json' --data-binary @'" + body.string() +
                            "' http://127.0.0.1:" + std::to_string(env().backend->port()) +
                            "/api/process/auto-loop-batch-stream";
    t0 = Clock::now();
    // The clock is already running, so the first-event time includes starting the shell and curl.
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[65536];
    if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) first_event_ms = ms_since(t0);
    // Reads the stream to its end, so that curl is not cut off by a closed pipe while the backend
    // is still sending.
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    }
    if (p != nullptr) ::pclose(p);
  }
  state.counters["batch_ms"] = batch_ms;
  state.counters["singles_ms"] = singles_ms;
  // Above 1 the batch is faster than the singles: 8 000 ms against 2 000 ms gives 4.
  state.counters["speed_up"] = batch_ms > 0 ? singles_ms / batch_ms : 0.0;
  state.counters["first_stream_event_ms"] = first_event_ms;
}
BENCHMARK(BM_AutoLoopBatchAgainstSingles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgeFades(benchmark::State& state) {
  qm::AudioBuffer<float> audio(2, 48000 * 10, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(qm::api::apply_edge_fades(audio, 48000));
  // A plain rate counter expects the total, so the 480 000 frames of one pass are multiplied by
  // the iterations here.
  state.counters["frames_per_s"] = benchmark::Counter(48000.0 * 10 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EdgeFades)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
