#include "app/app_assembly.hpp"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/app_hooks.hpp"
#include "app/app_routes.hpp"
#include "app/app_routes_docs.hpp"
#include "app/app_state.hpp"
#include "app/devices_listing.hpp"
#include "app/storage/http_export.hpp"
#include "common/log.hpp"
#include "common/thread_guard.hpp"
#include "common/process.hpp"

namespace qm::app {

namespace {

std::mutex g_services_mutex;
ModuleStartupServices g_services;

std::atomic<bool> g_shutdown_requested{false};

void out_line(std::string_view line) { qm::log_raw(line, qm::LogStream::Out); }

// Runs a start-up service; a failure is reported and the start goes on.
void run_step(const char* what, const std::function<void()>& step) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    qm::log_line("STARTUP", std::string(what) + " failed: " + e.what(), qm::LogStream::Err);
  }
}

}  // namespace

void set_module_startup_services(ModuleStartupServices services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(services);
}

ModuleStartupServices module_startup_services() {
  std::lock_guard lock(g_services_mutex);
  return g_services;
}

StartupPlatform default_startup_platform() {
  StartupPlatform p;
  p.schedule = [](double delay_s, std::function<void()> job) {
    std::thread([delay_s, job = std::move(job)] {
      if (delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
      // Its failure, a failed allocation included, and the line that says
      // so, end this job alone.
      qm::run_guarded("a background start-up job", job);
    }).detach();
  };
  struct utsname names {};
  if (::uname(&names) == 0) {
    p.system_name = names.sysname;
    p.machine = names.machine;
  }
  p.file_exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  p.base_dir = qm::current_executable().parent_path().string();
  return p;
}

void run_module_startup(http::App& app, const ModuleStartupServices& services, const StartupPlatform& platform,
                        const runtime::OptEnv& env) {
  // The loop engine is the only loop search the backend uses.
  for (const char* line :
       {"[LOOP ENGINE ACTIVE]", "engine=loop_engine", "auto_loop_active=false",
        "search_function=loop_engine.find_best_loop", "xfade_function=loop_engine.apply_loop_crossfade"}) {
    out_line(line);
  }

  // Registered first, so it runs last among the exit hooks.
  if (services.shutdown_standby_hosts) register_exit_handler("shutdown_standby_hosts", services.shutdown_standby_hosts);

  // The background work (standby workers, the plug-in scan) is scheduled by
  // a start-up hook of the server, which runs once the port is held: a start
  // that finds its port taken spawns no worker.
  std::vector<std::pair<double, std::function<void()>>> background;
  const bool skip = skip_prewarm(env);
  if (!skip) {
    const std::vector<std::string> own_cmd{qm::current_executable().string()};
    if (services.spawn_standby) {
      // One spawn per worker the pool keeps; spawns past the fourth follow
      // at the same spacing.
      const std::size_t count = native_standby_pool_size(env);
      constexpr std::size_t kListed = std::size(NATIVE_PREWARM_DELAYS_S);
      for (std::size_t i = 0; i < count; ++i) {
        const double delay = i < kListed ? NATIVE_PREWARM_DELAYS_S[i]
                                         : NATIVE_PREWARM_SPACING_S * static_cast<double>(i);
        background.emplace_back(delay, [spawn = services.spawn_standby, own_cmd] { spawn(own_cmd); });
      }
    }
    if (services.warm_plugin_scan) background.emplace_back(0.0, services.warm_plugin_scan);
  }

  run_step("loading the allowed folders", services.load_allowed_roots);
  if (services.register_allowed_root) {
    for (const char* name : BASE_DIR_ROOTS) {
      std::string root = (std::filesystem::path(platform.base_dir) / name).string();
      run_step("registering an allowed folder", [&] { services.register_allowed_root(root); });
    }
    std::string materialized = runtime::materialized_audio_root(env);
    run_step("registering the materialised-audio folder", [&] { services.register_allowed_root(materialized); });
  }

  if (services.ensure_documents_tree_on_startup) app.add_startup_hook(services.ensure_documents_tree_on_startup);

  // x86_64 workers exist only for plug-ins of an Intel Mac on Apple silicon.
  if (!skip && platform.system_name == "Darwin" && platform.machine == "arm64" && platform.x86_worker &&
      platform.file_exists && platform.file_exists(*platform.x86_worker) && services.spawn_standby) {
    const std::vector<std::string> x86_cmd{"/usr/bin/arch", "-x86_64", *platform.x86_worker};
    for (double delay : X86_PREWARM_DELAYS_S) {
      background.emplace_back(delay, [spawn = services.spawn_standby, x86_cmd] { spawn(x86_cmd); });
    }
  }

  run_step("loading the plug-in blacklist", services.load_blacklist);
  run_step("loading the plug-in category overrides", services.load_category_overrides);
  run_step("dropping failures of other plug-in host builds", services.drop_failures_from_other_hosts);
  run_step("loading the plug-in architecture cache", services.load_arch_disk_cache);
  if (!background.empty() && platform.schedule) {
    app.add_startup_hook([schedule = platform.schedule, background = std::move(background)] {
      for (const auto& [delay, job] : background) schedule(delay, job);
    });
  }
}

// ---------------------------------------------------------------------------

ShutdownActions default_shutdown_actions() {
  ShutdownActions a;
  a.request_stop = [] { request_orderly_shutdown(0); };
  a.hard_exit = [](int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  };
  return a;
}

Json shutdown_backend(const ShutdownActions& actions) {
  out_line("[SHUTDOWN] orderly shutdown requested by the shell");
  if (!g_shutdown_requested.exchange(true)) {
    std::thread([actions] {
      pthread_setname_np(pthread_self(), "qm-shutdown");
      // Lets the answer leave before the exit hooks start stopping things.
      std::this_thread::sleep_for(std::chrono::duration<double>(actions.answer_delay_s));
      try {
        actions.request_stop();
      } catch (const std::exception& e) {
        out_line(std::string("[SHUTDOWN] exit handlers raised: ") + e.what());
      }
      // The exit hooks run on the main thread; an exit hook that hangs must
      // not keep the backend alive after the shell asked it to go.
      std::this_thread::sleep_for(std::chrono::duration<double>(actions.deadline_s));
      out_line("[SHUTDOWN] exit hooks did not finish in time; ending now");
      actions.hard_exit(0);
    }).detach();
  }
  return Json{{"status", "stopping"}};
}

void reset_shutdown_guard_for_tests() { g_shutdown_requested = false; }

// ---------------------------------------------------------------------------

void bind_assembly_handlers() {
  bind_json_route_handler("shutdown_backend", [](const Json&, http::Request&) { return shutdown_backend(); });
  bind_json_route_handler("export_progress_status",
                          [](const Json&, http::Request&) { return export_progress_status(); });
  bind_json_route_handler("export_cancel", [](const Json&, http::Request&) { return export_cancel(); });
  bind_json_route_handler("dev_features", [](const Json&, http::Request&) { return dev_features(); });
  bind_json_route_handler("list_midi_ports", [](const Json&, http::Request&) { return list_midi_ports(); });
  bind_json_route_handler("list_audio_devices", [](const Json&, http::Request&) { return list_audio_devices(); });
}

void assemble_app(http::App& app, const ServerSettings& settings) {
  // A Roland limit that is not a whole number stops the start here.
  loaded_roland_upload_limit_bytes();
  bind_assembly_handlers();
  run_module_startup(app, module_startup_services(), default_startup_platform());
  register_route_table(app);
  // The API description is a development aid; a packaged build keeps it off.
  if (!settings.frozen) register_api_docs(app);
}

void install_app_assembly() {
  static std::once_flag once;
  std::call_once(once, [] { add_app_assembler(assemble_app); });
}

std::shared_ptr<http::App> create_app(const ServerSettings& settings, bool allow_testserver) {
  install_app_assembly();
  return build_app(settings, allow_testserver);
}

}  // namespace qm::app
