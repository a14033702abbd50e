#pragma once
// Assembly of the backend's application: the start-up steps that run while
// the server part loads (start-up lines, prewarm of standby plug-in workers
// and of the plug-in scan, allowed folders, plug-in registry files, the exit
// and start-up hooks), the orderly shutdown route and the registration of
// the whole route table on the application that build_app makes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/backend_server.hpp"
#include "http/http_core.hpp"
#include "runtime/runtime_config.hpp"
#include "common/value.hpp"

namespace qm::app {

// Start-up services of other parts, bound by their owners before the server
// starts. A service that is not bound is skipped.
struct ModuleStartupServices {
  // Starts one standby plug-in worker for an interpreter command.
  std::function<void(const std::vector<std::string>& interpreter_cmd)> spawn_standby;
  // Warms the plug-in scan; its result is dropped.
  std::function<void()> warm_plugin_scan;
  // Exit hook: stops the standby workers.
  std::function<void()> shutdown_standby_hosts;
  std::function<void()> load_allowed_roots;
  std::function<void(const std::string& path)> register_allowed_root;
  // Start-up hook of the HTTP server: the documents folder and its subfolders.
  std::function<void()> ensure_documents_tree_on_startup;
  std::function<void()> load_blacklist;
  std::function<void()> load_category_overrides;
  std::function<void()> drop_failures_from_other_hosts;
  std::function<void()> load_arch_disk_cache;
};
void set_module_startup_services(ModuleStartupServices services);
ModuleStartupServices module_startup_services();

// Where the start-up runs its background work: `schedule(delay_s, job)` runs
// the job on a background thread after the delay (0: at once).
struct StartupPlatform {
  std::function<void(double delay_s, std::function<void()> job)> schedule;
  std::string system_name;  // "Linux", "Darwin"
  std::string machine;      // "x86_64", "arm64"
  std::function<bool(const std::string& path)> file_exists;
  // Folder of the backend's own files (the executable's folder).
  std::string base_dir;
  // The x86_64 worker executable when the build ships one.
  std::optional<std::string> x86_worker;
};
StartupPlatform default_startup_platform();

inline constexpr double NATIVE_PREWARM_DELAYS_S[] = {0.0, 0.8, 1.6, 2.4};
inline constexpr double NATIVE_PREWARM_SPACING_S = 0.8;
inline constexpr double X86_PREWARM_DELAYS_S[] = {2.0, 3.2};
// Folders under the backend's own folder that are always allowed, in order.
inline constexpr const char* BASE_DIR_ROOTS[] = {"output", "Samples", "Imports", "exports", "scratch", "Projects"};

// The start-up steps in their order; `app` receives the start-up hook.
void run_module_startup(http::App& app, const ModuleStartupServices& services, const StartupPlatform& platform,
                        const runtime::OptEnv& env = std::nullopt);

// ---------------------------------------------------------------------------
// Orderly shutdown

struct ShutdownActions {
  // Posts the same stop request as a termination signal: the main thread
  // runs the exit hooks once and ends the process with status 0.
  std::function<void()> request_stop;
  // Ends the process at once when the orderly stop has not finished in time.
  std::function<void(int status)> hard_exit;
  double answer_delay_s = 0.2;
  double deadline_s = 5.0;
};
ShutdownActions default_shutdown_actions();

// POST /api/shutdown: prints the request line, starts the "qm-shutdown"
// thread (which waits for the answer to leave, posts the stop and keeps a
// hard deadline) and answers {"status": "stopping"} at once. A second call
// starts nothing more.
Json shutdown_backend(const ShutdownActions& actions = default_shutdown_actions());
// Forgets an earlier shutdown request (tests).
void reset_shutdown_guard_for_tests();

// ---------------------------------------------------------------------------

// The assembler that build_app runs: binds the handlers this part owns and
// the HTTP-surface ones, runs the start-up steps and registers the route
// table.
void assemble_app(http::App& app, const ServerSettings& settings);
// Adds assemble_app to build_app's assemblers (once, however often called).
// The program entry calls this before the server starts.
void install_app_assembly();
// install_app_assembly, then build_app.
std::shared_ptr<http::App> create_app(const ServerSettings& settings, bool allow_testserver = false);
// Binds the handlers of this part and of the HTTP surface to the route table.
void bind_assembly_handlers();

}  // namespace qm::app
