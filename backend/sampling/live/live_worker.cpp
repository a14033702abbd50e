#include "sampling/live/live_worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/macos/mac_background.hpp"
#include "runtime/parent_watch.hpp"
#include "sampling/live/live_capture.hpp"
#include "sampling/live/live_engine.hpp"

namespace qm::sampling {

namespace live_process {
// What lives for the whole process: threads that outlive the entry's
// return (detached runs, the meter, the input reader) still reach them.
// Kept where the leak checker sees them as reachable.
void* out = nullptr;
LineQueue* input = nullptr;
plughost::Plugin* plugin = nullptr;
LiveEngine* engine = nullptr;
std::atomic<bool>* command_alive = nullptr;
}  // namespace live_process

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds STREAM_OPEN_LIMIT{10};
constexpr std::size_t MAX_INPUT_LINE = 256u * 1024u * 1024u;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Peak resident memory of this process in MB (Linux reports kilobytes).
double rss_mb() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0.0;
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0.0;
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

void err_line(const std::string& line) { log_raw(line, LogStream::Err); }

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* const VST2_REFUSAL =
    "VST2 bundles (.vst) are only scanned so that they are visible; this host cannot load VST2 plug-ins safely. "
    "Use the plug-in's VST3 or AU version instead.";

// The worker's protocol channel: standard output kept for events only.
class ProtocolOut {
 public:
  ProtocolOut() : writer_(protocol_stdout()) {}
  void emit(const Json& event) { (void)writer_.write(event); }
  void emit_line(std::string_view head, std::string_view rest) { (void)writer_.write_raw_line(head, rest); }

 private:
  JsonLinesWriter& writer_;
};

// Standard input to lines; one end marker when input ends (a line longer
// than MAX_INPUT_LINE is dropped whole).
void stdin_reader(LineQueue& queue) {
  std::string line;
  bool too_long = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (!too_long) line.push_back(buf[i]);
      if (buf[i] == '\n') {
        if (too_long) err_line("[WORKER] input line over the size limit dropped");
        else queue.push(std::move(line));
        line.clear();
        too_long = false;
      } else if (line.size() > MAX_INPUT_LINE) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
    }
  }
  if (!line.empty() && !too_long) queue.push(std::move(line));
  queue.push_end();
}

std::optional<int> setting_int(const std::string& text) {
  const auto v = parse_int(text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// A `load` value: a missing, null, zero, false or empty value keeps the
// current one, and so does one that cannot be converted.
int load_int(const Json& cmd, const char* key, int current) {
  const Json* v = find_key(cmd, key);
  if (!truthy(v) || v->is_array() || v->is_object()) return current;
  try {
    const auto n = strict_int(*v);
    if (n < INT32_MIN || n > INT32_MAX) return current;
    return static_cast<int>(n);
  } catch (const std::exception&) {
    return current;
  }
}

std::string text_form(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  return value_text(*v);
}

struct StartUp {
  std::string plugin_path;
  bool standby = false;
  bool kontakt = false;
  LiveSettings settings;
};

enum class StandbyEnd { Load, Exit0, Exit2 };

// The standby wait. No plug-in lives in the process before the load, so
// nothing can queue a message for the pump: the wait sleeps until a line
// comes, and an idle standby costs no CPU.
StandbyEnd standby_wait(LineQueue& input, StartUp& s, ProtocolOut& out, double t_import) {
  Json ready = LiveEngine::event("standby_ready");
  ready["import_time"] = round_to(t_import, 3);
  out.emit(ready);
  Json cmd;
  for (;;) {
    plughost::deliver_plugin_messages();
    std::string line;
    const auto r = input.pop(line);
    if (r == LineQueue::Result::End) return StandbyEnd::Exit0;
    auto parsed = try_parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json type = value_default(*parsed, "type", nullptr);
    if (type == "shutdown") return StandbyEnd::Exit0;
    if (type == "load") {
      cmd = std::move(*parsed);
      break;
    }
  }
  s.plugin_path = text_form(find_key(cmd, "plugin_path"));
  if (s.plugin_path.empty()) {
    Json e = LiveEngine::event("error");
    e["error"] = "No plugin path provided.";
    out.emit(e);
    return StandbyEnd::Exit2;
  }
  s.kontakt = to_lower(s.plugin_path).find("kontakt") != std::string::npos;
  if (s.kontakt) {
    err_line("[KONTAKT LOAD] request enter (standby)");
    err_line("[KONTAKT LOAD] path " + s.plugin_path);
  }
  if (ends_with(to_lower(s.plugin_path), ".vst")) {
    Json e = LiveEngine::event("error");
    e["error"] = VST2_REFUSAL;
    out.emit(e);
    return StandbyEnd::Exit2;
  }
  s.settings.sample_rate = load_int(cmd, "sample_rate", s.settings.sample_rate);
  s.settings.blocksize = load_int(cmd, "blocksize", s.settings.blocksize);
  if (const Json* lat = find_key(cmd, "latency"); truthy(lat)) s.settings.latency = value_text(*lat);
  s.settings.output_device_name = strip(text_form(find_key(cmd, "output_device")));
  return StandbyEnd::Load;
}

std::string display_name_of(const plughost::Plugin& plugin, const std::string& path) {
  std::string name = strip(plugin.name());
  if (name.empty()) name = strip(plugin.plugin_name());
  if (name.empty()) {
    const auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return name;
}

// The warm-up on the main thread while the stream opens.
struct Warmup {
  int blocks = 0;
  double peak = 0.0, t_warmup = 0.0, t_first_block = 0.0;
  bool prepared = false;
};

Warmup warm_up(LiveEngine& engine) {
  Warmup w;
  const int rate = engine.sample_rate();
  const int block = engine.blocksize();
  w.blocks = warmup_block_count(rate, block);
  const auto t0 = Clock::now();
  try {
    for (int i = 0; i < w.blocks; ++i) {
      const auto tb = Clock::now();
      plughost::RenderOptions o{.duration = static_cast<double>(block) / rate,
                                .sample_rate = static_cast<double>(rate),
                                .num_channels = LiveEngine::CHANNELS,
                                .buffer_size = std::max(block, 1),
                                .reset = false};
      auto audio = engine.plugin.render({}, o);
      if (i == 0) w.t_first_block = seconds_since(tb);
      engine.processblock_called.store(true);
      for (std::size_t c = 0; c < audio.channels(); ++c)
        for (float v : audio.channel(c)) w.peak = std::max(w.peak, static_cast<double>(std::fabs(v)));
    }
    w.prepared = true;
  } catch (const std::exception& e) {
    Json ev = LiveEngine::event("log");
    ev["message"] = std::string("Plugin warmup/init failed: ") + e.what();
    engine.emit(ev);
    engine.last_callback_error.set(std::string("warmup failed: ") + e.what());
  }
  w.t_warmup = seconds_since(t0);
  return w;
}

// The main thread's serving loop: pump plug-in messages, run what the other
// threads hand the plug-in thread, take editor requests, end when told to or
// when the command thread is gone.
void serve_main_thread(LiveEngine& engine, const std::atomic<bool>& command_thread_alive) {
  while (engine.running.is_set()) {
    plughost::deliver_plugin_messages();
    if (engine.run_plugin_tasks() > 0) continue;
    auto item = engine.take_editor_request(std::chrono::milliseconds(50));
    if (!item) {
      if (!command_thread_alive.load()) break;
      continue;
    }
    if (*item == "shutdown") break;
    if (*item != "open_editor") continue;
    if (engine.editor_open.is_set()) {
      engine.emit(LiveEngine::event("editor_already_open"));
      continue;
    }
    engine.editor_open.set();
    try {
      engine.plugin.show_editor();
      engine.emit(LiveEngine::event("editor_closed"));
    } catch (const std::exception& e) {
      // Its own event type: an editor that cannot open says nothing about
      // the loaded instrument, which goes on playing.
      Json ev = LiveEngine::event("editor_error");
      ev["error"] = std::string("Plugin editor failed: ") + e.what();
      engine.emit(ev);
    }
    engine.editor_open.clear();
  }
}

int run_live(StartUp& s, ProtocolOut& out, LineQueue& input, const LiveWorkerServices& services, double t_main_start,
             double t_import, double rss_before) {
  // ---- instantiate
  // This thread makes the instance, so it is the one that calls it.
  const auto t_load0 = Clock::now();
  if (s.kontakt) err_line("[KONTAKT LOAD] load_plugin enter");
  std::unique_ptr<plughost::Plugin> plugin;
  bool is_instrument = false;
  try {
    plugin = instantiate_plugin(s.plugin_path, services.instantiate,
                                [](const std::string& m) { err_line("[PLUGIN LOAD] " + m); });
    is_instrument = plugin->is_instrument();
  } catch (const std::exception& e) {
    if (s.kontakt) err_line(std::string("[KONTAKT LOAD] failed reason Plugin load failed: ") + e.what());
    Json ev = LiveEngine::event("error");
    ev["error"] = std::string("Plugin load failed: ") + e.what();
    out.emit(ev);
    return 1;
  }
  const double t_load = seconds_since(t_load0);
  if (s.kontakt)
    err_line("[KONTAKT LOAD] load_plugin done ms " + std::to_string(static_cast<long long>(t_load * 1000)));
  const double rss_after = rss_mb();

  // The engine lives for the rest of the process: threads that outlive
  // main's return (detached runs, the meter) may still touch it.
  live_process::plugin = plugin.release();
  live_process::engine = new LiveEngine(*live_process::plugin, s.settings, [&out](const Json& e) { out.emit(e); });
  LiveEngine* engine = live_process::engine;
  engine->become_plugin_thread();
  engine->emit_text = [&out](std::string_view head, std::string_view rest) { out.emit_line(head, rest); };
  engine->running.set();
  engine->run_capture = [engine](const Json& plan) { run_capture(*engine, plan); };
  engine->run_offline_render = [engine](const Json& plan) { run_offline_render_live(*engine, plan); };
  engine->plugin_path = s.plugin_path;
  engine->is_instrument = is_instrument;
  engine->plugin_display_name = display_name_of(engine->plugin, s.plugin_path);
  engine->plugin_instance_id = std::to_string(::getpid()) + ":" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(&engine->plugin));
  if (s.kontakt) {
    const char* force = std::getenv("BRANNOCK_FORCE_KONTAKT_LOAD_RAW_STATE");
    if (strip(force ? force : "") != "1") {
      engine->set_initial_state_hash("kontakt-load-raw-state-skipped");
      engine->initial_state_hash_resolved.set();
      err_line("[KONTAKT LOAD] raw_state initial hash skipped");
    }
  }

  // ---- warm-up while the stream opens
  engine->set_selected_output_index(engine->resolve_output_device(engine->output_device_name()));
  // The opener may hang inside the audio library; the main thread waits for
  // it only so long, and a stuck opener ends with the process.
  auto opened = std::make_shared<std::promise<bool>>();
  std::future<bool> open_result = opened->get_future();
  std::thread([engine, opened] {
    try {
      opened->set_value(engine->open_stream_early());
    } catch (...) {
      opened->set_exception(std::current_exception());
    }
  }).detach();
  const Warmup w = warm_up(*engine);
  const std::string host_device = engine->host_output_device_name();

  // ---- stream start
  const auto t_stream0 = Clock::now();
  std::thread([engine] { engine->meter_loop(); }).detach();
  bool open_ok = false;
  try {
    if (open_result.wait_for(STREAM_OPEN_LIMIT) != std::future_status::ready)
      throw RuntimeError("the output stream did not open within " + std::to_string(STREAM_OPEN_LIMIT.count()) + " s");
    open_ok = open_result.get();
  } catch (const std::exception& e) {
    Json ev = LiveEngine::event("error");
    ev["error"] = std::string("Failed to start audio stream: ") + e.what();
    engine->emit(ev);
    return 1;
  }
  if (!open_ok) return 1;
  engine->callback_gate.set();
  const double t_stream = seconds_since(t_stream0);
  const double t_total = wall_now() - t_main_start;

  // ---- latency, initial hash
  {
    const auto t_lat = Clock::now();
    try {
      PluginRenderer renderer(engine->plugin);
      engine->latency_samples.store(resolve_reported_latency_samples(renderer));
      err_line(
          fmt::format("[WORKER] Resolved plugin latency: {} samples in {:.3f}s (reported_latency_samples, synchronous)",
                      engine->latency_samples.load(), seconds_since(t_lat)));
    } catch (const std::exception& e) {
      err_line(std::string("[WORKER] Failed to resolve plugin latency: ") + e.what());
    }
    engine->latency_resolved.set();
  }
  // The initial state's digest is read on this thread (the instance's) once
  // the worker is ready: the first task it serves.
  if (!engine->initial_state_hash_resolved.is_set())
    engine->post_plugin_task([engine] { engine->resolve_initial_state_hash(); });

  // ---- report and readiness
  LoadTiming timing{engine->plugin_display_name,
                    t_import,
                    t_load,
                    w.t_warmup,
                    w.t_first_block,
                    t_stream,
                    t_total,
                    w.blocks,
                    rss_before,
                    rss_after,
                    cpu_seconds(),
                    engine->sample_rate(),
                    engine->blocksize()};
  const std::string report = timing.text();
  // Times of the load's stages: the debug level's (the event always goes).
  log_raw_detail(report, LogStream::Err);
  Json log_ev = LiveEngine::event("log");
  log_ev["message"] = report;
  engine->emit(log_ev);

  Json init = LiveEngine::event("plugin_init");
  init["plugin_name"] = engine->plugin_display_name;
  init["sample_rate"] = engine->sample_rate();
  init["buffer_size"] = engine->blocksize();
  init["input_bus_count"] = is_instrument ? 0 : 1;
  init["main_output_channels"] = LiveEngine::CHANNELS;
  init["plugin_prepared"] = w.prepared;
  init["plugin_activated"] = w.prepared;
  init["audio_callback_running"] = engine->stream_exists();
  init["host_output_device"] = host_device;
  init["processblock_called"] = engine->processblock_called.load();
  init["warmup_silent_block_peak"] = round_to(w.peak, 6);
  init["is_instrument"] = is_instrument;
  init["load_plugin_time"] = round_to(t_load, 3);
  init["warmup_time"] = round_to(w.t_warmup, 3);
  init["total_load_time"] = round_to(t_total, 3);
  init["rss_after_mb"] = round_to(rss_after, 1);
  engine->emit(init);
  Json ready = LiveEngine::event("ready");
  ready["path"] = s.plugin_path;
  ready["plugin_name"] = engine->plugin_display_name;
  ready["instance_id"] = engine->plugin_instance_id;
  ready["is_instrument"] = is_instrument;
  ready["engine"] = engine->engine_stats_record();
  engine->emit(ready);

  // ---- serving
  live_process::command_alive = new std::atomic<bool>(true);
  std::atomic<bool>& command_alive = *live_process::command_alive;
  std::thread([engine, &input, &command_alive] {
    engine->command_loop(input);
    command_alive.store(false);
  }).detach();
  try {
    serve_main_thread(*engine, command_alive);
  } catch (...) {
    engine->running.clear();
    engine->cancel_render.set();
    engine->stop_plugin_tasks();
    std::lock_guard lock(engine->stream_lock);
    engine->stop_stream_locked();
    throw;
  }
  engine->running.clear();
  // What waits for the plug-in thread runs before the process ends, a run
  // asked to stop (it ends after its current job) included.
  engine->cancel_render.set();
  engine->stop_plugin_tasks();
  // A run still writing its takes finishes its current job first: the
  // process does not end under it.
  if (!engine->wait_for_runs(std::chrono::seconds(30)))
    log_raw("[WORKER] shutdown: a capture/render did not end within 30 s", LogStream::Err);
  std::lock_guard lock(engine->stream_lock);
  engine->stop_stream_locked();
  return 0;
}

}  // namespace

InstantiateServices InstantiateServices::hosting_library() {
  InstantiateServices s;
  s.vst3_named = [](const std::string& path, const std::string& name) -> std::unique_ptr<plughost::Plugin> {
    return std::make_unique<plughost::VST3Plugin>(path, name);
  };
  s.vst3_names = [](const std::string& path) { return plughost::VST3Plugin::get_plugin_names_for_file(path); };
  return s;
}

std::unique_ptr<plughost::Plugin> instantiate_plugin(const std::string& given, const InstantiateServices& services,
                                                     const std::function<void(const std::string&)>& log) {
  const std::string lower_given = to_lower(given);
  for (const char* ext : {".dll", ".vst", ".so"})
    if (ends_with(lower_given, ext))
      throw plughost::PluginLoadError(
          given + " is a VST2 plug-in, which this host cannot load; select its VST3 build instead.");
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string lower = to_lower(path);
  std::string kind = loader_kind_for_path(path);
  if (kind == "generic" && lower.find(".vst3/") != std::string::npos) kind = "vst3";
  if (kind == "generic" && lower.find(".component/") != std::string::npos) kind = "component";

  auto load_vst3 = [&](const std::string& p) -> std::unique_ptr<plughost::Plugin> {
    try {
      return services.loaders.vst3(p);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (text.find("plugin_name") == std::string::npos || text.find("contains") == std::string::npos) throw;
      std::vector<std::string> names = services.vst3_names ? services.vst3_names(p) : std::vector<std::string>{};
      if (names.empty()) throw;
      Json listed = names;
      if (log)
        log("bundle holds " + std::to_string(names.size()) + " plugins " + value_text(listed) + "; loading " +
            names.front());
      return services.vst3_named(p, names.front());
    }
  };

  if (kind == "vst3") return load_vst3(path);
  if (kind == "component") {
    try {
      return services.loaders.audio_unit(path);
    } catch (const std::exception& first) {
      if (std::string(first.what()).find("unsupported plugin format or scan failure") == std::string::npos) throw;
      const fs::path au(path);
      const fs::path twin = au.parent_path().parent_path() / "VST3" / (au.stem().string() + ".vst3");
      if (au.parent_path().filename() != "Components" || !fs::exists(twin)) throw;
      if (log) log("AU could not be scanned; falling back to VST3 " + twin.string());
      try {
        return load_vst3(twin.string());
      } catch (const std::exception& second) {
        if (log) log(std::string("VST3 fallback failed: ") + second.what());
        throw plughost::PluginLoadError(first.what());
      }
    }
  }
  return services.loaders.generic(path);
}

std::string LoadTiming::text() const {
  const std::pair<const char*, double> stages[] = {{"deps import", t_import},
                                                   {"load_plugin (Kontakt/disk)", t_load},
                                                   {"warmup", t_warmup},
                                                   {"stream start", t_stream}};
  const auto* slowest = &stages[0];
  for (const auto& st : stages)
    if (st.second > slowest->second) slowest = &st;
  std::string out;
  out += "VST LOAD TIMING\n";
  out += "- plugin: " + plugin_name + "\n";
  out += fmt::format("- audio deps import: {:.3f}s\n", t_import);
  out += fmt::format("- load_plugin() [Kontakt library/disk load happens here]: {:.3f}s\n", t_load);
  out += fmt::format("- warmup/priming ({} blocks): {:.3f}s\n", warmup_blocks, t_warmup);
  out += fmt::format("- first processBlock: {:.3f}s\n", t_first_block);
  out += fmt::format("- audio stream start: {:.3f}s\n", t_stream);
  out += fmt::format("- total worker load time: {:.3f}s\n", t_total_load);
  out += fmt::format("- memory RSS before load: {:.0f} MB\n", rss_before_mb);
  out += fmt::format("- memory RSS after load: {:.0f} MB  (delta {:+.0f} MB)\n", rss_after_mb,
                     rss_after_mb - rss_before_mb);
  out += fmt::format("- CPU time used so far: {:.3f}s\n", cpu_seconds);
  out += fmt::format("- sample rate / buffer: {} Hz / {}\n", sample_rate, blocksize);
  out += std::string("- slowest stage: ") + slowest->first;
  return out;
}

int plugin_host_main(const std::vector<std::string>& argv_in, const LiveWorkerServices& services) {
  const double t_main_start = wall_now();
  auto* protocol = new ProtocolOut();
  live_process::out = protocol;
  ProtocolOut& out = *protocol;
  std::vector<std::string> args;
  for (std::size_t i = 1; i < argv_in.size(); ++i)
    if (argv_in[i].rfind("--qm-runtime=", 0) != 0) args.push_back(argv_in[i]);
  if (args.empty()) {
    Json e = LiveEngine::event("error");
    e["error"] = "No plugin path provided.";
    out.emit(e);
    return 2;
  }
  StartUp s;
  s.plugin_path = args[0];
  s.standby = s.plugin_path == "--standby";
  s.kontakt = !s.standby && to_lower(s.plugin_path).find("kontakt") != std::string::npos;
  if (s.kontakt) {
    err_line("[KONTAKT LOAD] request enter");
    err_line("[KONTAKT LOAD] path " + s.plugin_path);
  }
  if (!s.standby && ends_with(to_lower(s.plugin_path), ".vst")) {
    Json e = LiveEngine::event("error");
    e["error"] = VST2_REFUSAL;
    out.emit(e);
    return 2;
  }

  const auto t_import0 = Clock::now();
  try {
    if (services.load_audio_library) services.load_audio_library();
    if (!services.instantiate.loaders.vst3 || !services.instantiate.loaders.generic)
      throw RuntimeError("the plug-in hosting library is missing");
  } catch (const std::exception& e) {
    Json ev = LiveEngine::event("error");
    ev["error"] = std::string("Failed to import audio host dependencies: ") + e.what();
    out.emit(ev);
    return 1;
  }
  const double t_import = seconds_since(t_import0);
  const double rss_before = rss_mb();

  // Both threads live as long as the process; neither keeps it alive.
  live_process::input = new LineQueue();
  LineQueue* input = live_process::input;
  std::thread([input] { stdin_reader(*input); }).detach();
  const int initial_ppid = static_cast<int>(::getppid());
  if (services.parent_is_gone) {
    std::thread([initial_ppid, gone = services.parent_is_gone] {
      runtime::wait_until_parent_gone(initial_ppid, [&gone](pid_t ppid) { return gone(static_cast<int>(ppid)); });
      std::_Exit(0);
    }).detach();
  }
  (void)macos::suppress_state_restoration();
  // The editor root here is the plug-in message pump of the main thread,
  // which always exists; Dock hiding answers false off macOS.
  (void)macos::hide_from_dock();

  if (args.size() > 1)
    if (auto v = setting_int(args[1])) s.settings.sample_rate = *v;
  if (args.size() > 2)
    if (auto v = setting_int(args[2])) s.settings.blocksize = *v;
  if (args.size() > 3) s.settings.latency = args[3];
  if (args.size() > 4) s.settings.output_device_name = strip(args[4]);

  if (s.standby) {
    // The audio library's device list is fixed now: a standby that sees no
    // output could never open a stream, so it retires at once rather than
    // wait for a load it would fail. The backend builds a new one when it
    // takes from the pool, which then sees the audio server if one started.
    if (!has_audio_output(DeviceCatalog::portaudio())) {
      log_detail("STANDBY HOST", "no audio output at start; this standby worker retires");
      return 0;
    }
    switch (standby_wait(*input, s, out, t_import)) {
      case StandbyEnd::Exit0: return 0;
      case StandbyEnd::Exit2: return 2;
      case StandbyEnd::Load: break;
    }
  }
  return run_live(s, out, *input, services, t_main_start, t_import, rss_before);
}

}  // namespace qm::sampling
