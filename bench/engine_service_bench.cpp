// The engine service as a child process:
// - fast-command reply latency (set-gain) while a 60 s render-file runs on
//   the command thread (target p99 <= 5 ms);
// - render-file wall time against render_offline of the same audio called in
//   process (decode, encode and protocol overhead; target <= 1.3x);
// - play-voice to voice-ready for a resident sample and for a 10 s file that
//   must be decoded first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench_support.hpp"
#include "engine/effect.hpp"
#include "engine/realtime_engine.hpp"
#include "engine/stereo_file.hpp"
#include "qm_engine_program.hpp"
#include "qm_test_plugins.hpp"
#include "tests/tools/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each object starts a service process of its own, so no slot or decoded sample carries over from
// an earlier one. Commands go out as lines of text and answers come back as one JSON value per
// line.
struct Engine {
  qm::test::HostProcess process{std::vector<std::string>{QM_ENGINE_PROGRAM, "--service"}};
  // Skips empty lines and throws once line() yields nothing.
  qm::Json reply() {
    while (auto line = process.line(300000))
      if (!line->empty()) return qm::parse_json(*line);
    throw std::runtime_error("no reply");
  }
  // Returns the next reply whichever command caused it, so it fits only when no other answer is
  // outstanding.
  qm::Json ask(const std::string& line) {
    process.send(line);
    return reply();
  }
};

// Makes a stereo 24-bit sine file with sox and throws if sox fails, so no benchmark goes on
// without its input.
std::string make_tone(const fs::path& dir, const std::string& name, double seconds, int rate) {
  const std::string path = (dir / name).string();
  const std::string command = "sox -r " + std::to_string(rate) + " -n -r " + std::to_string(rate) + " -c 2 -b 24 '" +
                              path + "' synth " + std::to_string(seconds) + " sine 440 vol 0.3 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
  return path;
}

void BM_FastCommandDuringRender(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm-service-bench-");
  const std::string in = make_tone(dir.dir, "long.wav", 60.0, 48000);
  const std::string out = (dir.dir / "out.wav").string();
  for (auto _ : state) {
    Engine engine;
    // Takes the service's opening message off the stream; otherwise the next ask() would return it
    // as its own answer.
    engine.reply();
    engine.ask("load-slot 1 0 " + std::string(QM_TEST_FX_BUNDLE));
    // Sent without waiting, since ask() would block for a reply while the gain commands should be
    // running beside the render. A tab separates the output path from the input path.
    engine.process.send("render-file 2 0 " + out + "\t" + in);
    std::vector<double> ms;
    bool done = false;
    while (!done) {
      const auto start = Clock::now();
      engine.process.send(std::string("set-gain -6"));
      // Render messages can arrive ahead of the gain reply, so this reads on until the gain reply
      // and only notes that the render ended. The outer loop therefore stops with no set-gain
      // unanswered, and the last latency may fall after the render's end.
      for (;;) {
        qm::Json r = engine.reply();
        if (r["type"] == "gain") {
          ms.push_back(ms_since(start));
          break;
        }
        if (r["type"] == "render-done" || r["type"] == "render-error") done = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.counters["replies"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = qm::bench::percentile(ms, 0.50);
    state.counters["p99_ms"] = qm::bench::percentile(ms, 0.99);
  }
}
// One iteration is enough because the inner loop collects the latencies; the counters are
// assigned, so a further iteration would overwrite them.
BENCHMARK(BM_FastCommandDuringRender)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RenderFileAgainstRenderOffline(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm-service-bench-");
  const std::string in = make_tone(dir.dir, "tone.wav", 20.0, 48000);
  const std::string out = (dir.dir / "out.wav").string();
  for (auto _ : state) {
    Engine engine;
    // The opening message gives the service's sample rate. The in-process effect and the decoded
    // input use the same rate, so both sides render the same number of frames.
    const double rate = engine.reply()["sampleRate"].get<double>();
    engine.ask("load-slot 1 0 " + std::string(QM_TEST_FX_BUNDLE));
    auto start = Clock::now();
    qm::Json done = engine.ask("render-file 2 0 " + out + "\t" + in);
    const double service_ms = ms_since(start);
    // The service is gone before the in-process render starts, so the two do not compete for the
    // processor.
    engine.process.send(std::string("quit"));
    engine.process.wait();

    qm::rt::RealtimeEngine direct(16384);
    auto fx = std::make_unique<qm::vst3::Effect>();
    std::string error;
    fx->load(QM_TEST_FX_BUNDLE, error, qm::plugin::Role::Fx);
    fx->prepare_stereo(rate, 512, error, qm::plugin::Role::Fx);
    direct.attach_effect(0, std::move(fx));
    std::vector<float> audio, rendered;
    qm::audio::load_stereo(in, rate, audio, error);
    // The clock restarts after load_stereo, so decoding counts in the service's time but not in
    // the direct one.
    start = Clock::now();
    // The samples are interleaved stereo, so frames are half the vector's size: 20 s at 48 kHz is
    // 1,920,000 floats and 960,000 frames.
    direct.render_offline(audio.data(), static_cast<std::uint32_t>(audio.size() / 2), 0, rendered, error, true);
    const double direct_ms = ms_since(start);
    state.counters["render_file_ms"] = service_ms;
    state.counters["render_offline_ms"] = direct_ms;
    state.counters["ratio"] = service_ms / direct_ms;
    state.counters["frames"] = done["frames"].get<double>();
  }
}
BENCHMARK(BM_RenderFileAgainstRenderOffline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlayVoice(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm-service-bench-");
  const std::string sample = make_tone(dir.dir, "ten.wav", 10.0, 44100);
  for (auto _ : state) {
    Engine engine;
    engine.reply();
    auto start = Clock::now();
    // The service has just started and has not seen this file, so this wait includes decoding; the
    // loop below names the same path again.
    qm::Json first = engine.ask("play-voice 1 60 100 60 0 0 0 0 0 0.05 " + sample);
    const double decode_ms = ms_since(start);
    std::vector<double> resident;
    for (int i = 0; i < 50; ++i) {
      start = Clock::now();
      engine.ask("play-voice " + std::to_string(i + 2) + " 60 100 60 0 0 0 0 0 0.01 " + sample);
      resident.push_back(ms_since(start));
      // Stops the voice outside the timed span so that voices do not pile up over the 50 rounds.
      // Reading the answer also keeps the next ask() paired with its own reply.
      engine.ask("all-notes-off");
    }
    state.counters["decoded_first_ms"] = decode_ms;
    state.counters["resident_p50_ms"] = qm::bench::percentile(resident, 0.50);
    state.counters["resident_p99_ms"] = qm::bench::percentile(resident, 0.99);
    // Any reply ends the timed wait, even a refusal, so the latencies mean something only if the
    // first voice really started.
    if (first["type"] != "voice-ready") state.SkipWithError("the voice did not start (no output device?)");
  }
}
BENCHMARK(BM_PlayVoice)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
