// The offline render of the live instance in its current state: the live
// stream is paused, the batch renderer plays the selected plug-in as it
// stands, and the stream comes back, checked with a test note.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/live/live_capture.hpp"
#include "sampling/live/live_engine.hpp"

namespace qm::sampling {

namespace {

std::string ts(double t) { return fmt::format("{:.6f}", t); }
std::string ms(double a, double b) { return std::to_string(static_cast<long long>((b - a) * 1000.0)); }
std::string secs(double a, double b) { return fmt::format("{:.6f}", b - a); }
const char* py_bool(bool b) { return b ? "True" : "False"; }

void err_flush(const std::string& line) { log_raw(line, LogStream::Err); }
// The steps of a capture, with their times: the debug level's.
void err_step(const std::string& line) { log_raw_detail(line, LogStream::Err); }

}  // namespace

void run_offline_render_live(LiveEngine& engine, const Json& plan, const BatchServices& services) {
  auto log = [&engine](const std::string& m) { engine.emit(log_event(m)); };
  const double t_entry = wall_seconds();
  err_step("[LIVE VST RENDER CHECK][WORKER] offline_render_live_current_state entered. Timestamp=" + ts(t_entry));
  Json terminal_msg;
  engine.lifecycle_snapshot("before create samples");
  log("[KONTAKT HOST] offline render start; capture_busy=true");

  // The sustain layer's shards start first: their process start runs while
  // the stream stops and the instance settles, before their work is known.
  // (A plan that cannot be read, or skips jobs, leaves them to the batch.)
  std::optional<StartedShards> started;
  try {
    Json early = plan.is_object() ? plan : Json::object();
    if (const Json* tempo = find_key(early, "tempo"); tempo == nullptr || tempo->is_null())
      early["tempo"] = engine.tempo.load();
    const SamplingSettings settings = SamplingSettings::from_payload(early);
    if (settings.skip_job_keys.empty())
      if (const std::size_t count = first_round_shard_count(settings, settings.jobs, false); count > 0)
        started.emplace(count, services.shard_command);
  } catch (const std::exception&) {
  }

  // Transport stop: the batch drives the instance on this thread alone.
  // What the stream heard of the instance up to its stop counts towards the
  // batch's settle unless a message is still queued for the instance or a
  // state goes in before the settle.
  double silent_ms = 0.0;
  std::uint64_t writes_at_stop = 0;
  const double t_stop0 = wall_seconds();
  log("[KONTAKT AUTOSAMPLE PERF] stop live audio stream enter");
  log("[KONTAKT HOST] stream_lock acquire for transport stop");
  err_step("[BUG LOG][WORKER] Aborting and closing audio stream... Timestamp=" + ts(t_stop0));
  {
    std::lock_guard lock(engine.stream_lock);
    if (engine.stream_exists()) {
      // Aborted, not drained: the queued audio of the live stream is not
      // worth waiting for before the instance renders offline.
      const auto error = engine.abort_stream_locked();
      writes_at_stop = engine.state_writes();
      silent_ms = error || !engine.midi_queue.empty() ? 0.0 : engine.silent_output_ms();
      if (error) {
        log_raw("[WORKER] Stream close error: " + *error, LogStream::Err);
        log("[KONTAKT HOST] transport stop error: " + *error);
      } else {
        log("[KONTAKT HOST] transport stop done");
      }
    }
  }
  log("[KONTAKT HOST] stream_lock released after transport stop");
  const double t_stop1 = wall_seconds();
  log("[KONTAKT AUTOSAMPLE PERF] stop live audio stream done ms " + ms(t_stop0, t_stop1));
  err_step("[BUG LOG][WORKER] Audio stream closed. duration=" + secs(t_stop0, t_stop1) + "s Timestamp=" + ts(t_stop1));

  try {
    Json payload = plan.is_object() ? plan : Json::object();
    const Json* tempo = find_key(payload, "tempo");
    if (tempo == nullptr || tempo->is_null()) payload["tempo"] = engine.tempo.load();
    if (!engine.latency_resolved.wait_for(std::chrono::duration<double>(30.0)))
      log("[WORKER] Plugin latency still unresolved after 30s; rendering with 0 PDC trim.");
    const std::int64_t latency = engine.latency_resolved.is_set() ? engine.latency_samples.load() : 0;
    (void)engine.initial_state_hash_resolved.wait_for(std::chrono::duration<double>(5.0));
    payload["active_plugin_name"] = engine.plugin_display_name;
    payload["live_instance_id"] = engine.plugin_instance_id;
    payload["plugin_state_size"] = 0;
    payload["initial_state_hash"] = engine.initial_state_hash();
    payload["current_state_hash"] = "unknown";
    payload["render_path"] = "plugin_host_worker live instance";

    auto relay_emit = [&engine, &terminal_msg](const Json& msg) {
      const Json* type = find_key(msg, "type");
      const std::string t = type != nullptr && type->is_string() ? type->get<std::string>() : "";
      const char* mapped = t == "progress"   ? "capture_progress"
                           : t == "complete" ? "capture_complete"
                           : t == "error"    ? "capture_error"
                                             : nullptr;
      if (mapped == nullptr) {
        engine.emit(msg);
        return;
      }
      Json ev = LiveEngine::event(mapped);
      for (const auto& [k, v] : msg.items())
        if (k != "type") ev[k] = v;
      if (t != "progress") {
        terminal_msg = ev;
        engine.job_reported_end.set();
      }
      engine.emit(ev);
    };
    const double t_batch0 = wall_seconds();
    log("[KONTAKT HOST] plugin processBlock offline start");
    err_step("[BUG LOG][WORKER] Invoking render_sampling_batch... Timestamp=" + ts(t_batch0));

    PluginRenderer renderer(engine.plugin);
    BatchInstrument inst;
    inst.target = &renderer;
    plughost::Plugin* plugin = &engine.plugin;
    inst.read_raw_state = [plugin] { return plugin->raw_state(); };
    inst.write_raw_state = [plugin](std::string_view blob) { plugin->set_raw_state(blob); };
    BatchOptions options;
    options.t_worker_start = wall_seconds();
    options.state_capture_time = 0.0;
    options.reloaded = false;
    options.should_cancel = [&engine] { return engine.cancel_render.is_set(); };
    options.plugin_state_lock = &engine.plugin_state_lock;
    options.services = services;
    options.services.started_shards = started ? &*started : nullptr;
    options.silent_before_ms = [&engine, silent_ms, writes_at_stop] {
      return engine.state_writes() == writes_at_stop ? silent_ms : 0.0;
    };
    // Each take reaches the backend once it is under its name (rendered here,
    // or moved in from a shard), so a run whose worker dies keeps them mapped.
    options.on_take_written = [&engine](const Json& region) {
      Json taken = LiveEngine::event("capture_take");
      taken["region"] = region;
      engine.emit(taken);
    };
    if (engine.emit_text) {
      // The complete record goes out as the batch writes its text, its
      // regions written beside the project files, instead of being copied
      // into a relayed record and written after them: the same record, its
      // type renamed.
      options.emit_record_text = [&engine, &terminal_msg, &relay_emit](std::string_view line) {
        constexpr std::string_view from = R"({"type": "complete")";
        if (line.substr(0, from.size()) != from) {
          relay_emit(parse_json(line));
          return;
        }
        terminal_msg = LiveEngine::event("capture_complete");
        engine.job_reported_end.set();
        engine.emit_text(R"({"type": "capture_complete")", line.substr(from.size()));
      };
    }
    (void)render_sampling_batch(inst, payload, latency, true, relay_emit, std::move(options));

    const double t_batch1 = wall_seconds();
    log("[KONTAKT HOST] plugin processBlock offline end ms " + ms(t_batch0, t_batch1));
    err_step("[BUG LOG][WORKER] render_sampling_batch completed. duration=" + secs(t_batch0, t_batch1) +
             "s Timestamp=" + ts(t_batch1));
  } catch (const std::exception& e) {
    terminal_msg = LiveEngine::event("capture_error");
    terminal_msg["error"] = run_failure_line(e);
    engine.job_reported_end.set();
    engine.emit(terminal_msg);
    err_flush(failure_report(e));
  }

  // Shards started for the batch that it did not take end here.
  started.reset();

  // Stream restart, whatever happened above.
  const double t_re0 = wall_seconds();
  log("[KONTAKT AUTOSAMPLE PERF] restart live audio stream enter");
  err_step("[BUG LOG][WORKER] Restarting audio stream... Timestamp=" + ts(t_re0));
  bool restored = false;
  int attempts = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    attempts = attempt;
    {
      std::lock_guard lock(engine.stream_lock);
      restored = engine.stream_exists() ||
                 engine.do_start_stream(engine.sample_rate(), engine.blocksize(), engine.latency());
    }
    if (restored) break;
    log("[KONTAKT ENGINE LIFECYCLE] audio stream reopen attempt " + std::to_string(attempt) + " failed, retrying");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double t_re1 = wall_seconds();
  log("[KONTAKT AUTOSAMPLE PERF] restart live audio stream done ms " + ms(t_re0, t_re1) + " attempts " +
      std::to_string(attempts));
  log(std::string("[KONTAKT HOST] realtime mode restored=") + py_bool(restored));
  log(std::string("[KONTAKT HOST] plugin editor still attached=") + py_bool(engine.editor_open.is_set()));
  err_step("[BUG LOG][WORKER] Audio stream restarted. duration=" + secs(t_re0, t_re1) + "s Timestamp=" + ts(t_re1));

  // Test note, and one stream-only recovery when it stays silent.
  double test_peak = restored ? engine.measure_test_note_peak() : 0.0;
  if (restored && test_peak <= 0.0) {
    const char* reason = !engine.running.is_set()     ? "worker shutting down"
                         : !engine.midi_queue.empty() ? "no MIDI reached plugin"
                                                      : "plugin output silent";
    log(std::string("[KONTAKT ENGINE LIFECYCLE] post-capture testNotePeak=0 reason=") + reason +
        "; attempting one audio-stream-only recovery (plugin is NOT reloaded)");
    {
      std::lock_guard lock(engine.stream_lock);
      (void)engine.abort_stream_locked();
      restored = engine.do_start_stream(engine.sample_rate(), engine.blocksize(), engine.latency());
    }
    test_peak = restored ? engine.measure_test_note_peak() : 0.0;
    if (test_peak <= 0.0)
      log(std::string("[KONTAKT ENGINE LIFECYCLE] recovery attempt did not restore audio; reason=") +
          (restored ? "plugin output silent" : "stream dead"));
  }

  engine.lifecycle_snapshot("after create samples", Json{{"testNotePeak", test_peak}});
  if (terminal_msg.is_null()) {
    Json ev = LiveEngine::event("capture_error");
    ev["error"] = "Offline render ended without a terminal render event.";
    engine.job_reported_end.set();
    engine.emit(ev);
  } else if (!restored) {
    err_flush("[KONTAKT HOST] WARNING: capture finished but realtime audio stream failed to restart.");
    Json ev = LiveEngine::event("engine_warning");
    ev["warning"] =
        "The capture finished, but the live audio stream did not restart. Reload the plug-in to play again.";
    engine.emit(ev);
  } else if (test_peak <= 0.0) {
    err_flush(
        "[KONTAKT HOST] WARNING: capture finished, stream restarted, but post-capture test note produced no audio.");
    Json ev = LiveEngine::event("engine_warning");
    ev["warning"] =
        "The capture finished and the audio stream restarted, but the plug-in produced no sound afterwards. Reload it "
        "to play again.";
    engine.emit(ev);
  }
  // The run thread releases capture_busy as it ends, only now: a second
  // command must not start while the test note plays.
  log("[KONTAKT HOST] engine release done; capture_busy=false");
}

}  // namespace qm::sampling
