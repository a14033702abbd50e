// The live worker's audio callback (capture tap on, the test synth holding 8
// voices) against the plug-in's own render of the same blocks: p50, p99 and
// max per block at 64, 128 and 512 frames (target: callback p50 at most 1.2x
// the plug-in's). And the time from the load command to `ready` for a standby
// worker against a cold start (needs a running JACK server). And, for a plan of
// twelve 1 s notes, real-time capture wall time against the notes' length
// (target <= 1.15x; reported beside the floor that the capture's own fixed
// steps set: the 0.15 s all-notes-off wait before every take and after the
// last, and the three-block wait before each take's blocks are collected),
// the offline render of the live instance against the same
// plan run by the sampling worker (target <= 1.2x; five alternated rounds,
// their median and extremes, beside the transport stop's share), and the
// time until the live stream plays again after the render.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/live/live_engine.hpp"

namespace {

using namespace qm;
using namespace qm::sampling;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void hold_eight_voices(plughost::Plugin& plugin, LiveEngine* engine, int frames) {
  std::vector<plughost::MidiMessage> notes;
  for (int n : {48, 52, 55, 60, 64, 67, 72, 76}) notes.push_back(plughost::MidiMessage::note_on(0, n, 100));
  if (engine) {
    for (const auto& m : notes) engine->midi_queue.push(m);
    return;
  }
  std::vector<float> l(static_cast<std::size_t>(frames)), r(l.size());
  float* rows[2] = {l.data(), r.data()};
  plugin.try_render_block(notes.data(), notes.size(), rows, 2, frames, 48000);
}

void BM_LiveCallbackAgainstPluginBlock(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  plughost::VST3Plugin live_plugin(QM_TEST_SYNTH_BUNDLE);
  plughost::VST3Plugin bare_plugin(QM_TEST_SYNTH_BUNDLE);
  LiveSettings settings;
  settings.blocksize = frames;
  LiveEngine engine(live_plugin, settings, [](const Json&) {});
  engine.callback_gate.set();
  engine.capture.prepare(48000 * 4, 2, engine.capture_max_frames);
  engine.capture.set_active(true);
  hold_eight_voices(live_plugin, &engine, frames);
  hold_eight_voices(bare_plugin, nullptr, frames);
  std::vector<float> out(static_cast<std::size_t>(frames) * 2);
  std::vector<float> l(static_cast<std::size_t>(frames)), r(l.size()), drained;
  float* rows[2] = {l.data(), r.data()};
  std::vector<double> cb, proc;
  for (auto _ : state) {
    auto t0 = Clock::now();
    engine.audio_callback(out.data(), frames, 0);
    auto t1 = Clock::now();
    bare_plugin.try_render_block(nullptr, 0, rows, 2, frames, 48000);
    auto t2 = Clock::now();
    cb.push_back(micros(t1 - t0));
    proc.push_back(micros(t2 - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (cb.size() % 256 == 0) {
      drained.clear();
      engine.capture.drain_into(drained);
    }
  }
  state.counters["cb_p50_us"] = percentile(cb, 0.5);
  state.counters["cb_p99_us"] = percentile(cb, 0.99);
  state.counters["cb_max_us"] = *std::max_element(cb.begin(), cb.end());
  state.counters["plugin_p50_us"] = percentile(proc, 0.5);
  state.counters["plugin_p99_us"] = percentile(proc, 0.99);
  state.counters["plugin_max_us"] = *std::max_element(proc.begin(), proc.end());
  state.counters["p50_ratio"] = percentile(cb, 0.5) / std::max(1e-9, percentile(proc, 0.5));
}
BENCHMARK(BM_LiveCallbackAgainstPluginBlock)->Arg(64)->Arg(128)->Arg(512)->Iterations(20000)->UseManualTime();

// Seconds from the start (cold) or from the load command (standby) to `ready`.
double time_to_ready(bool standby) {
  std::mutex m;
  std::condition_variable cv;
  bool standby_ready = false, ready = false;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "plugin_host", standby ? "--standby" : QM_TEST_SYNTH_BUNDLE};
  spec.env = environment_map();
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [&](const Json& e) {
    if (!e.is_object()) return;
    std::lock_guard lock(m);
    if (e.value("type", "") == "standby_ready") standby_ready = true;
    if (e.value("type", "") == "ready") ready = true;
    cv.notify_all();
  };
  auto t0 = Clock::now();
  WorkerProcess proc(std::move(spec));
  if (standby) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return standby_ready; });
    lock.unlock();
    t0 = Clock::now();
    proc.send_json(Json{{"type", "load"}, {"plugin_path", QM_TEST_SYNTH_BUNDLE}});
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; });
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  lock.unlock();
  proc.send_json(Json{{"type", "shutdown"}});
  proc.wait(std::chrono::seconds(10));
  return ready ? s : -1.0;
}

void BM_LoadToReady(benchmark::State& state) {
  if (std::system("JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1") != 0) {
    state.SkipWithError("no JACK server runs");
    return;
  }
  const bool standby = state.range(0) == 1;
  for (auto _ : state) state.SetIterationTime(time_to_ready(standby));
  state.SetLabel(standby ? "standby: load -> ready" : "cold start -> ready");
}
BENCHMARK(BM_LoadToReady)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- capture and offline render of the live instance ---------------------------

// A worker whose events a waiter can pick out by a test.
struct EventWorker {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> events;
  std::unique_ptr<WorkerProcess> proc;

  explicit EventWorker(std::vector<std::string> argv) {
    WorkerSpawn spec;
    spec.argv = std::move(argv);
    spec.env = environment_map();
    spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
    spec.on_stderr = [](const std::string&) {};
    spec.on_message = [this](const Json& e) {
      if (!e.is_object()) return;
      std::lock_guard lock(m);
      events.push_back(e);
      cv.notify_all();
    };
    proc = std::make_unique<WorkerProcess>(std::move(spec));
  }
  // Seconds until an event after `from` passes `test`; -1 on time-out.
  double wait(const std::function<bool(const Json&)>& test, Clock::time_point from, std::size_t& cursor,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(m);
    bool hit = cv.wait_for(lock, limit, [&] {
      for (; cursor < events.size(); ++cursor)
        if (test(events[cursor])) return true;
      return false;
    });
    if (hit) ++cursor;
    return hit ? std::chrono::duration<double>(Clock::now() - from).count() : -1.0;
  }
};

bool of_type(const Json& e, const char* type) { return e.value("type", "") == type; }

constexpr int CAPTURE_NOTES = 12;
constexpr double CAPTURE_SUSTAIN_S = 1.0;
constexpr double CAPTURE_RATE = 48000.0;
constexpr double CAPTURE_BLOCK = 256.0;
// The capture's pinned waits: the all-notes-off wait of every take's silence
// reset and of the one after the last take, and the three block durations
// each snapshot waits before collecting the blocks.
constexpr double SILENCE_RESET_S = 0.15;
constexpr double SNAPSHOT_BLOCKS = 3.0;
constexpr int RENDER_ROUNDS = 5;

// The least a capture of `notes` takes of `sustain_s` can cost against the
// notes' own length, however fast everything else is.
double capture_floor_ratio(int notes, double sustain_s) {
  const double per_take = SILENCE_RESET_S + sustain_s + SNAPSHOT_BLOCKS * CAPTURE_BLOCK / CAPTURE_RATE;
  return (notes * per_take + SILENCE_RESET_S) / (notes * sustain_s);
}

Json twelve_note_payload(const std::string& dir) {
  return Json{{"output_dir", dir},   {"project_name", "Bench"}, {"start_note", 48},
              {"end_note", 59},      {"step_size", 1},          {"sustain_time", 1.0},
              {"release_time", 0.0}, {"add_release", false},    {"parallel_render", false}};
}

void BM_CaptureAndOfflineRender(benchmark::State& state) {
  if (std::system("JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1") != 0) {
    state.SkipWithError("no JACK server runs");
    return;
  }
  const std::string base = "/tmp/qm-live-bench-" + std::to_string(::getpid());
  double capture_s = -1;
  std::vector<double> render_runs, batch_runs, stop_runs, back_s, ratios, ratios_without_stop;
  for (auto _ : state) {
    std::filesystem::remove_all(base);
    EventWorker w({QM_BACKEND_EXE, "--qm-worker", "plugin_host", QM_TEST_SYNTH_BUNDLE,
                   std::to_string(static_cast<int>(CAPTURE_RATE)), std::to_string(static_cast<int>(CAPTURE_BLOCK))});
    std::size_t cursor = 0;
    if (w.wait([](const Json& e) { return of_type(e, "ready"); }, Clock::now(), cursor) < 0) {
      state.SkipWithError("the live worker did not get ready");
      return;
    }
    Json jobs = Json::array();
    for (int n = 48; n < 48 + CAPTURE_NOTES; ++n)
      jobs.push_back(Json{{"note", n}, {"velocity", 100}, {"output_filename", "N" + std::to_string(n) + ".wav"}});
    auto t0 = Clock::now();
    w.proc->send_json(
        Json{{"type", "start_capture"},
             {"plan", {{"output_dir", base + "/rt"}, {"sustain_time", CAPTURE_SUSTAIN_S}, {"jobs", jobs}}}});
    capture_s =
        w.wait([](const Json& e) { return of_type(e, "capture_complete") || of_type(e, "capture_error"); }, t0, cursor);
    // The offline render and the sampling worker's run of the same plan,
    // alternated, each round on a fresh folder (the live worker idles on its
    // silent stream while the sampling worker runs).
    for (int round = 0; round < RENDER_ROUNDS; ++round) {
      const std::size_t from = cursor;
      t0 = Clock::now();
      w.proc->send_json(
          Json{{"type", "offline_render"}, {"plan", twelve_note_payload(base + "/off" + std::to_string(round))}});
      const double render_s = w.wait(
          [](const Json& e) { return of_type(e, "capture_complete") || of_type(e, "capture_error"); }, t0, cursor);
      const auto t_done = Clock::now();
      double stop_ms = -1;
      {
        // The transport stop's own report: PortAudio's abort waits for the
        // server's callback to let go, then the client closes.
        std::lock_guard lock(w.m);
        const std::string prefix = "[KONTAKT AUTOSAMPLE PERF] stop live audio stream done ms ";
        for (std::size_t i = from; i < w.events.size(); ++i)
          if (of_type(w.events[i], "log") && w.events[i].value("message", "").rfind(prefix, 0) == 0)
            stop_ms = std::stod(w.events[i].value("message", "").substr(prefix.size()));
      }
      back_s.push_back(w.wait(
          [](const Json& e) {
            return of_type(e, "log") && e.value("message", "") == "[KONTAKT HOST] realtime mode restored=True";
          },
          t_done, cursor));
      // The run ends after its test note; the next round starts only then,
      // or it would wait out this one's end.
      (void)w.wait(
          [](const Json& e) {
            return of_type(e, "log") &&
                   e.value("message", "") == "[KONTAKT HOST] engine release done; capture_busy=false";
          },
          t_done, cursor);

      Json payload = twelve_note_payload(base + "/batch" + std::to_string(round));
      payload["path"] = QM_TEST_SYNTH_BUNDLE;
      EventWorker batch({QM_BACKEND_EXE, "--qm-worker", "sampling"});
      t0 = Clock::now();
      batch.proc->send_json(payload);
      batch.proc->close_stdin();
      std::size_t bc = 0;
      const double batch_s =
          batch.wait([](const Json& e) { return of_type(e, "complete") || of_type(e, "error"); }, t0, bc);
      batch.proc->wait(std::chrono::seconds(30));
      render_runs.push_back(render_s);
      batch_runs.push_back(batch_s);
      stop_runs.push_back(stop_ms);
      ratios.push_back(batch_s > 0 ? render_s / batch_s : -1.0);
      ratios_without_stop.push_back(batch_s > 0 ? (render_s - stop_ms / 1000.0) / batch_s : -1.0);
    }
    w.proc->send_json(Json{{"type", "shutdown"}});
    w.proc->wait(std::chrono::seconds(10));
    state.SetIterationTime(capture_s);
  }
  std::filesystem::remove_all(base);
  state.counters["capture_s"] = capture_s;
  const double notes_s = CAPTURE_NOTES * CAPTURE_SUSTAIN_S;
  state.counters["capture_vs_notes"] = capture_s / notes_s;  // target <= 1.15
  // What the pinned waits alone cost; the target cannot be met below it.
  state.counters["capture_floor"] = capture_floor_ratio(CAPTURE_NOTES, CAPTURE_SUSTAIN_S);
  state.counters["capture_over_floor"] = capture_s / notes_s - capture_floor_ratio(CAPTURE_NOTES, CAPTURE_SUSTAIN_S);
  state.counters["render_s"] = percentile(render_runs, 0.5);
  state.counters["sampling_worker_s"] = percentile(batch_runs, 0.5);
  // Medians and extremes of the alternated rounds' ratios (target <= 1.2).
  state.counters["render_vs_worker"] = percentile(ratios, 0.5);
  state.counters["render_vs_worker_min"] = percentile(ratios, 0.0);
  state.counters["render_vs_worker_max"] = percentile(ratios, 1.0);
  state.counters["transport_stop_ms"] = percentile(stop_runs, 0.5);
  state.counters["render_without_stop_vs_worker"] = percentile(ratios_without_stop, 0.5);
  state.counters["stream_back_s"] = percentile(back_s, 0.5);
}
BENCHMARK(BM_CaptureAndOfflineRender)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
