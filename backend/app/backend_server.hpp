#pragma once
// Server mode of the backend executable: the settings fixed at start, the
// application with its request layers and the HTTP-surface routes, start-up,
// the main-thread task loop and the orderly stop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"
#include "http/http_layers.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::app {

inline constexpr std::int64_t DEFAULT_UPLOAD_LIMIT_BYTES = 1073741824;
inline constexpr std::int64_t DEFAULT_JSON_LIMIT_BYTES = http::DEFAULT_JSON_BODY_LIMIT;

// Values fixed once while the server part starts.
struct ServerSettings {
  std::string runtime_id = std::string(runtime::DEFAULT_RUNTIME_ID);
  std::int64_t backend_port = runtime::DEFAULT_BACKEND_PORT;
  std::int64_t frontend_port = runtime::DEFAULT_FRONTEND_PORT;
  std::string backend_url;
  std::int64_t upload_limit_bytes = DEFAULT_UPLOAD_LIMIT_BYTES;
  std::int64_t json_limit_bytes = DEFAULT_JSON_LIMIT_BYTES;
  bool frozen = false;
  AuthState auth;
  // QM_LOG_FILE: the file the log goes to, rotated (common/log.hpp); empty:
  // standard output and standard error.
  std::string log_file;
  // QM_LOG_LEVEL "debug" (else "info", the default): the per-region lines of
  // exports and imports are written too.
  bool log_detail = false;
  // QM_RUN_TOKEN_STAGED and QM_RUN_TOKEN_FILE (scripts/run.sh): the private
  // file that holds this run's token, and the name it takes once the port is
  // ours. Empty when the backend was not started that way.
  std::string run_token_staged;
  std::string run_token_file;
};

// QUILLMERE_UPLOAD_LIMIT as an integer (white space, sign and digit
// underscores accepted), 1073741824 when absent; ValueError otherwise.
std::int64_t upload_limit_bytes(const runtime::OptEnv& env = std::nullopt);
// QUILLMERE_JSON_LIMIT, read the same way; 67108864 (64 MiB) when absent.
std::int64_t json_limit_bytes(const runtime::OptEnv& env = std::nullopt);

// Runtime id, ports, URL, body limits and token state, in that order: every
// setting that can refuse is read here, once, so that a bad one stops the
// start before anything is served or announced. Fails with the
// configuration error or the token refusals.
ServerSettings read_server_settings(const runtime::OptEnv& env = std::nullopt);

// Application assembly adds its routes here; each assembler runs once, in
// order, on the application being built, after the HTTP-surface routes.
using AppAssembler = std::function<void(http::App& app, const ServerSettings& settings)>;
void add_app_assembler(AppAssembler assembler);

// The application: request layers, then the routes of the HTTP surface
// (export progress, cancel, development features, MIDI ports, audio
// devices, live audio input), then every registered assembler.
std::shared_ptr<http::App> build_app(const ServerSettings& settings, bool allow_testserver = false);

// ---------------------------------------------------------------------------
// Exit handlers: run once, on the main thread, last registered first; a
// failing handler is reported and the next one still runs.
void register_exit_handler(std::string name, std::function<void()> handler);
// Runs the handlers unless they already ran (then does nothing).
void run_exit_handlers();

// Asks the main thread to stop: it runs the exit handlers and ends the
// process with `exit_status`. Safe from any thread (not from a signal
// handler).
void request_orderly_shutdown(int exit_status = 0);

// The main-thread task queue of the plug-in user interface, bound by its
// owner: `pump` runs at most n queued tasks, `wait` waits up to t seconds for
// work, `wake` cuts such a wait short. Unbound, the loop only waits.
struct MainThreadHooks {
  std::function<int(int max_tasks)> pump;
  std::function<bool(double timeout_s)> wait;
  std::function<void()> wake;
};
void set_main_thread_hooks(MainThreadHooks hooks);

// Leftover clean-up at start that other parts own: the voice-XML cache of
// imported voice packs (answers how many entries it held) and the sweep of
// orphaned native-sampling folders, and the staged files of package saves
// killed in the allowed folders (answers how many went). Unbound ones are
// skipped.
struct StartupCleanupHooks {
  std::function<std::int64_t()> clear_voice_xml_cache;
  std::function<void()> start_orphan_sweep;
  std::function<std::size_t(const std::vector<std::string>& folders)> sweep_package_staging;
  // Exports with a file set of their own (not a staged set), killed in an
  // earlier run, settled in the folders given; answers how many.
  std::function<std::size_t(const std::vector<std::string>& folders)> settle_interrupted_exports;
};
void set_startup_cleanup_hooks(StartupCleanupHooks hooks);

// Removes the extracted audio of imported voice packs ("PPF" in the
// materialised-audio store) and answers how many entries went; 0 after a
// failure or while another process uses the store (both logged, never thrown).
std::int64_t purge_ppf_audio(std::string_view when, const runtime::OptEnv& env = std::nullopt);

// Runs the HTTP backend until an orderly stop; returns the exit status (the
// orderly stop itself ends the process after the exit handlers).
int backend_main();

// Gives the staged run token its name once the listener is bound. The backend
// keeps a lock on "<name>.lock" for as long as it runs: when another backend
// still holds it, the token goes to "<name>-<port>" instead, so a second start
// never replaces the token of a backend that serves. Answers the path the
// token took, or empty when there was none to publish or the rename failed
// (logged). Never throws.
std::string publish_run_token(const ServerSettings& settings);

}  // namespace qm::app
