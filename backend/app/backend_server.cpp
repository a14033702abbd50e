#include "app/backend_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/audio_ws_input.hpp"
#include "app/devices_listing.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "http/upload_staging.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/store_users.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::app {

namespace {

std::mutex g_config_mutex;
std::vector<AppAssembler> g_assemblers;
MainThreadHooks g_main_hooks;
StartupCleanupHooks g_cleanup_hooks;

std::mutex g_exit_mutex;
std::vector<std::pair<std::string, std::function<void()>>> g_exit_handlers;
std::atomic<bool> g_exit_handlers_ran{false};

// How a stop reaches the main thread: signal handlers only write the signal
// number to this pipe; a watcher thread turns it into a stop request.
int g_signal_pipe[2] = {-1, -1};

enum class StopKind { None, Signal, Request, ServerDied };
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
StopKind g_stop = StopKind::None;
int g_stop_signal = 0;
int g_stop_status = 0;
std::string g_stop_reason;

std::optional<std::string> env_value(const runtime::OptEnv& env, const char* name) {
  if (env) {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void out_line(std::string_view line) { qm::log_raw(line, qm::LogStream::Out); }

void wake_main_thread() {
  std::function<void()> wake;
  {
    std::lock_guard lock(g_config_mutex);
    wake = g_main_hooks.wake;
  }
  g_stop_cv.notify_all();
  if (wake) wake();
}

void set_stop(StopKind kind, int signal_number, int status, std::string reason) {
  {
    std::lock_guard lock(g_stop_mutex);
    if (g_stop != StopKind::None) return;
    g_stop = kind;
    g_stop_signal = signal_number;
    g_stop_status = status;
    g_stop_reason = std::move(reason);
  }
  wake_main_thread();
}

StopKind pending_stop() {
  std::lock_guard lock(g_stop_mutex);
  return g_stop;
}

extern "C" void on_stop_signal(int signum) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signum);
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void start_signal_watcher() {
  std::thread([] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      if (n == 1) {
        set_stop(StopKind::Signal, byte, 0, "");
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
}

// Installs the handlers of SIGTERM, SIGINT and SIGHUP; a failure is reported
// and that signal keeps its previous action. A closed terminal (SIGHUP) stops
// the backend as SIGTERM does, so its workers are still stopped and reaped.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
void install_signal_handlers() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      for (int sig : STOP_SIGNALS) {
        out_line("[SHUTDOWN] could not install handler for " + std::to_string(sig) + ": " + std::strerror(errno));
      }
      return;
    }
    start_signal_watcher();
  }
  for (int sig : STOP_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(sig, &action, nullptr) != 0) {
      out_line("[SHUTDOWN] could not install handler for " + std::to_string(sig) + ": " + std::strerror(errno));
    }
  }
}

[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// The stop on the main thread: its line, the exit handlers, then the end.
[[noreturn]] void finish_stop() {
  StopKind kind;
  int sig;
  int status;
  std::string reason;
  {
    std::lock_guard lock(g_stop_mutex);
    kind = g_stop;
    sig = g_stop_signal;
    status = g_stop_status;
    reason = g_stop_reason;
  }
  if (kind == StopKind::Signal) {
    out_line("[SHUTDOWN] signal " + std::to_string(sig) + " received; running exit handlers");
  } else if (kind == StopKind::ServerDied) {
    qm::log_line("SERVER", "the HTTP server stopped unexpectedly: " + reason, qm::LogStream::Err);
  }
  run_exit_handlers();
  end_process(status);
}

void main_thread_wait(double timeout_s) {
  std::function<bool(double)> wait;
  {
    std::lock_guard lock(g_config_mutex);
    wait = g_main_hooks.wait;
  }
  if (wait) {
    wait(timeout_s);
    return;
  }
  std::unique_lock lock(g_stop_mutex);
  g_stop_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [] { return g_stop != StopKind::None; });
}

// At most 8 queued tasks a pass, taken one at a time so that no task starts
// once a stop has been asked for.
int main_thread_pump() {
  std::function<int(int)> pump;
  {
    std::lock_guard lock(g_config_mutex);
    pump = g_main_hooks.pump;
  }
  if (!pump) return 0;
  int ran = 0;
  while (ran < 8 && pending_stop() == StopKind::None) {
    if (pump(1) == 0) break;
    ++ran;
  }
  return ran;
}

}  // namespace

namespace {

std::int64_t byte_limit(const runtime::OptEnv& env, const char* name, std::int64_t fallback) {
  auto raw = env_value(env, name);
  if (!raw) return fallback;
  auto parsed = qm::parse_int(*raw);
  if (!parsed) throw qm::ValueError(std::string(name) + " must be an integer, got " + qm::quoted(*raw));
  // A negative limit would refuse every body with a limit no one can meet.
  if (*parsed < 0) {
    throw qm::ValueError(std::string(name) + " must be a byte count of 0 or more, got " + qm::quoted(*raw));
  }
  return *parsed;
}

}  // namespace

std::int64_t upload_limit_bytes(const runtime::OptEnv& env) {
  return byte_limit(env, "QUILLMERE_UPLOAD_LIMIT", DEFAULT_UPLOAD_LIMIT_BYTES);
}

std::int64_t json_limit_bytes(const runtime::OptEnv& env) {
  return byte_limit(env, "QUILLMERE_JSON_LIMIT", DEFAULT_JSON_LIMIT_BYTES);
}

ServerSettings read_server_settings(const runtime::OptEnv& env) {
  ServerSettings s;
  s.runtime_id = runtime::runtime_id(env);
  s.backend_port = runtime::backend_port(env);
  s.frontend_port = runtime::frontend_port(env);
  s.backend_url = runtime::backend_url(env);
  s.upload_limit_bytes = upload_limit_bytes(env);
  s.json_limit_bytes = json_limit_bytes(env);
  s.frozen = runtime::is_frozen();
  s.auth = make_auth_state(runtime::internal_token(env), s.frozen, env_value(env, "QM_DEV_NO_AUTH"));
  s.log_file = qm::strip(env_value(env, "QM_LOG_FILE").value_or(""));
  s.run_token_staged = env_value(env, "QM_RUN_TOKEN_STAGED").value_or("");
  s.run_token_file = env_value(env, "QM_RUN_TOKEN_FILE").value_or("");
  const std::string level = qm::to_lower(qm::strip(env_value(env, "QM_LOG_LEVEL").value_or("")));
  if (level == "debug") {
    s.log_detail = true;
  } else if (!level.empty() && level != "info") {
    throw qm::ValueError("QM_LOG_LEVEL must be \"info\" or \"debug\", got " +
                         qm::quoted(*env_value(env, "QM_LOG_LEVEL")));
  }
  return s;
}

void add_app_assembler(AppAssembler assembler) {
  std::lock_guard lock(g_config_mutex);
  g_assemblers.push_back(std::move(assembler));
}

std::shared_ptr<http::App> build_app(const ServerSettings& settings, bool allow_testserver) {
  auto app = std::make_shared<http::App>();
  LayerSettings layers;
  layers.auth = settings.auth;
  layers.upload_limit_bytes = settings.upload_limit_bytes;
  layers.json_limit_bytes = settings.json_limit_bytes;
  layers.origins = cors_origins(settings.frontend_port, settings.backend_port);
  layers.allow_testserver = allow_testserver;
  install_request_layers(*app, layers);
  register_export_progress_routes(*app);
  register_device_routes(*app);
  register_audio_input_route(*app, settings.auth);
  std::vector<AppAssembler> assemblers;
  {
    std::lock_guard lock(g_config_mutex);
    assemblers = g_assemblers;
  }
  for (const auto& assemble : assemblers) assemble(*app, settings);
  return app;
}

void register_exit_handler(std::string name, std::function<void()> handler) {
  std::lock_guard lock(g_exit_mutex);
  g_exit_handlers.emplace_back(std::move(name), std::move(handler));
}

void run_exit_handlers() {
  if (g_exit_handlers_ran.exchange(true)) return;
  std::vector<std::pair<std::string, std::function<void()>>> handlers;
  {
    std::lock_guard lock(g_exit_mutex);
    handlers = g_exit_handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    try {
      it->second();
    } catch (const std::exception& e) {
      qm::log_line("SHUTDOWN", "exit handler " + it->first + " failed: " + http::error_type_name(e) + ": " + e.what(),
                   qm::LogStream::Err);
    } catch (...) {
      qm::log_line("SHUTDOWN", "exit handler " + it->first + " failed", qm::LogStream::Err);
    }
  }
}

void request_orderly_shutdown(int exit_status) { set_stop(StopKind::Request, 0, exit_status, ""); }

void set_main_thread_hooks(MainThreadHooks hooks) {
  std::lock_guard lock(g_config_mutex);
  g_main_hooks = std::move(hooks);
}

void set_startup_cleanup_hooks(StartupCleanupHooks hooks) {
  std::lock_guard lock(g_config_mutex);
  g_cleanup_hooks = std::move(hooks);
}

std::int64_t purge_ppf_audio(std::string_view when, const runtime::OptEnv& env) {
  try {
    // Another backend (or program) of this account that uses the store
    // still reads its packs from there: they stay for the next start that
    // finds nobody else.
    const std::optional<std::int64_t> n = runtime::empty_store_if_unused(
        runtime::materialized_audio_lock_file(env), [&] { return runtime::purge_materialized_audio("PPF", env); });
    if (!n) {
      out_line("[PPF] extracted packs kept on " + std::string(when) + ": another process uses " +
               runtime::materialized_audio_root(env));
      return 0;
    }
    if (*n != 0) out_line("[PPF] purged " + std::to_string(*n) + " extracted pack(s) on " + std::string(when));
    return *n;
  } catch (const std::exception& e) {
    out_line("[PPF] audio not purged on " + std::string(when) + ": " + e.what());
    return 0;
  }
}

namespace {

// Held for the life of the process: the lock that says whose token a file is.
// Close-on-exec, so a worker never keeps it past its backend.
int take_token_lock(const std::string& token_file) {
  const std::string lock_path = token_file + ".lock";
  int fd = app::open_own_file(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string publish_run_token(const ServerSettings& settings) {
  if (settings.run_token_staged.empty() || settings.run_token_file.empty()) return "";
  std::string target = settings.run_token_file;
  int lock = take_token_lock(target);
  if (lock < 0) {
    target += "-" + std::to_string(settings.backend_port);
    lock = take_token_lock(target);
    if (lock < 0) {
      qm::log_line("RUN",
                   "the token file " + settings.run_token_file +
                       " belongs to a backend that still runs; "
                       "this run's token stays in " +
                       settings.run_token_staged,
                   qm::LogStream::Err);
      return "";
    }
    qm::log_line("RUN",
                 "the token file " + settings.run_token_file +
                     " belongs to a backend that still runs; "
                     "this run's token is in " +
                     target,
                 qm::LogStream::Err);
  }
  if (::rename(settings.run_token_staged.c_str(), target.c_str()) != 0) {
    qm::log_line("RUN", "could not name the token file " + target + ": " + std::strerror(errno), qm::LogStream::Err);
    ::close(lock);
    return "";
  }
  // Deliberately never closed: the lock lasts as long as this backend. On an
  // orderly stop the token goes, and then its lock file, while still held, so
  // that no file names a token nobody serves.
  (void)lock;
  register_exit_handler("remove_run_token", [target] {
    ::unlink(target.c_str());
    ::unlink((target + ".lock").c_str());
  });
  return target;
}

int backend_main() {
  // A front-end that closed our output pipe must not end the backend: log
  // writes then fail quietly, and sockets report a gone peer as an error.
  ::signal(SIGPIPE, SIG_IGN);
  // Every line the server logs carries its time; its workers' lines get it
  // when they are relayed.
  qm::set_log_line_times(true);
  // The server part: settings, application, exit handler. Settings it
  // refuses, or a log file it cannot open, end the start before the port is
  // bound: the token scripts/run.sh staged for this process goes with it (it
  // is named after our own pid, as the script that exec'd us was), as it
  // does when the port is taken.
  ServerSettings settings;
  try {
    settings = read_server_settings();
    qm::set_log_detail(settings.log_detail);
    if (!settings.log_file.empty()) {
      out_line("[LOG] writing the log to " + settings.log_file);
      qm::set_log_file(settings.log_file);
    }
  } catch (...) {
    if (const char* staged = std::getenv("QM_RUN_TOKEN_STAGED");
        staged != nullptr && std::filesystem::path(staged).filename() == ".run-token." + std::to_string(::getpid()))
      ::unlink(staged);
    throw;
  }
  if (!settings.auth.auth_enforced) {
    qm::log_line("SECURITY",
                 "WARNING: QM_DEV_NO_AUTH=1 \xE2\x80\x94 this backend serves WITHOUT a token. Development only; "
                 "never run it like this on a shared machine.",
                 qm::LogStream::Err);
  }
  auto app = build_app(settings);
  register_exit_handler("purge_ppf_audio", [] { purge_ppf_audio("exit"); });

  StartupCleanupHooks cleanup;
  {
    std::lock_guard lock(g_config_mutex);
    cleanup = g_cleanup_hooks;
  }
  // 1. Voice-XML cache of imported voice packs.
  if (cleanup.clear_voice_xml_cache) {
    try {
      std::int64_t n = cleanup.clear_voice_xml_cache();
      if (n != 0) out_line("[PPF] cleared " + std::to_string(n) + " stale voice-XML cache entrie(s)");
    } catch (const std::exception& e) {
      out_line(std::string("[PPF] voice-XML cache not cleared: ") + e.what());
    }
  }
  // 2. Extracted voice-pack audio.
  purge_ppf_audio("start");
  // From now on this backend uses the store, whether or not it extracts
  // anything: a project it opens may play another backend's extracted
  // audio, which no start or exit of another backend empties while it runs.
  // A store not there yet is not made for that: extracting makes it, and
  // marks its user then.
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime::materialized_audio_root(), ec)) {
      runtime::hold_store_use(runtime::materialized_audio_lock_file());
    }
  } catch (const std::exception& e) {
    out_line(std::string("[PPF] extracted-audio store not marked in use: ") + e.what());
  }
  // Staged upload bodies of backends that were killed mid-upload.
  if (std::size_t n = sweep_dead_upload_stages(); n != 0) {
    out_line("[UPLOAD] removed " + std::to_string(n) + " staged upload(s) left by a stopped backend");
  }
  // Staged files of package saves killed in an earlier run: saves are made
  // into allowed folders or below them, and a live save keeps its own.
  if (cleanup.sweep_package_staging) {
    if (std::size_t n = cleanup.sweep_package_staging(sweep_folders(allowed_roots_snapshot())); n != 0) {
      out_line("[PACKAGE] removed " + std::to_string(n) + " staged file(s) left by a killed package save");
    }
  }
  // Exports with a file set of their own killed in an earlier run: the
  // folders they were made into return to what they held before, as the
  // next export there would leave them.
  if (cleanup.settle_interrupted_exports) cleanup.settle_interrupted_exports(sweep_folders(allowed_roots_snapshot()));
  // 3. Orphaned native-sampling folders.
  if (cleanup.start_orphan_sweep) {
    try {
      cleanup.start_orphan_sweep();
    } catch (const std::exception& e) {
      out_line(std::string("[NATIVE SAMPLING] orphan sweep skipped: ") + e.what());
    }
  }
  // 4. Signals.
  install_signal_handlers();
  if (pending_stop() != StopKind::None) finish_stop();

  // 5. The listener is bound before anything is announced: a taken port
  // ends the start instead of leaving a backend that serves nothing.
  auto server = std::make_shared<http::Server>(app);
  try {
    server->listen("127.0.0.1", static_cast<std::uint16_t>(settings.backend_port));
  } catch (const std::exception& e) {
    qm::log_line("SERVER", e.what(), qm::LogStream::Err);
    // The reason belongs on the terminal that started the backend too, not
    // only in its log file.
    if (!settings.log_file.empty()) {
      qm::set_log_file("");
      qm::log_line("SERVER", std::string(e.what()) + " (the log is in " + settings.log_file + ")", qm::LogStream::Err);
    }
    // The port is another backend's: its token file stays as it is.
    if (!settings.run_token_staged.empty()) ::unlink(settings.run_token_staged.c_str());
    run_exit_handlers();
    return 1;
  }
  publish_run_token(settings);
  std::thread([server] {
    std::string reason = "the server thread ended";
    try {
      server->run();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    set_stop(StopKind::ServerDied, 0, 1, reason);
  }).detach();
  if (pending_stop() != StopKind::None) finish_stop();

  // 6. Announce (not flushed; the next flushed line carries it along).
  qm::log_raw_unflushed("Backend Server started on " + settings.backend_url);

  // 7. The main thread keeps the plug-in user-interface tasks.
  for (;;) {
    if (pending_stop() != StopKind::None) break;
    main_thread_pump();
    if (pending_stop() != StopKind::None) break;
    main_thread_wait(1.0);
  }
  finish_stop();
}

}  // namespace qm::app
