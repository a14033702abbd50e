/*
 * Shows a requested path in the desktop's file manager and reports the outcome as JSON or an HTTP
 * error. A request passes through the allowed roots, an existence test with the parent as
 * fallback, and a second resolving step before the platform name selects the command. The commands
 * sit behind one shared FileManager, created on first use and replaceable under a mutex. They
 * report failure by throwing, and the handler turns that into a status.
 */
#include "api/desktop/open_folder_route.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "platform/pickers/pickers.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {

namespace {

constexpr std::string_view LOG_TAG = "OPEN FOLDER";

// Only open_folder starts a program here. The other three throw, which the handler answers with
// 500.
class XdgFileManager final : public FileManager {
 public:
  explicit XdgFileManager(std::chrono::milliseconds limit) : limit_(limit) {}

  void reveal(const std::string&) override { not_available("open -R"); }
  void select_file(const std::string&) override { not_available("explorer /select,"); }
  void start_file(const std::string&) override { not_available("the shell's start-file call"); }

  // Run without pipes: the opener hands off to a file manager that may
  // outlive it in its process group and keep inherited pipes open, so the
  // child gets none, and its group is signalled only when it overruns.
  void open_folder(const std::string& path) override {
    PlainRunSpec spec;
    // argv, never a shell: the path is one argument whatever it holds.
    spec.argv = {"xdg-open", path};
    // The opener is an outside program: it never gets the bearer token.
    spec.env = runtime::worker_env();
    spec.timeout = limit_;
    PlainRunResult run;
    try {
      run = run_without_pipes(spec);
    } catch (const OSError& e) {
      // Only a missing program gets its own exception type, so that the route can answer 503
      // instead of 500.
      if (e.code() == ENOENT)
        throw FileManagerMissing(
            "xdg-open is not installed, so folders cannot be shown; install the xdg-utils package.");
      throw std::runtime_error(std::string("xdg-open could not be started: ") + std::strerror(e.code()));
    }
    // The order matters: an exit status tells something only about a child that was waited for and
    // ended by itself.
    if (run.wait_error != 0) throw std::runtime_error("xdg-open could not be waited for");
    if (run.timed_out) throw std::runtime_error("xdg-open did not finish within " + limit_text() + " s");
    if (run.exit_status != 0)
      throw std::runtime_error("xdg-open exited with status " + std::to_string(run.exit_status));
  }

 private:
  [[noreturn]] static void not_available(std::string_view what) {
    throw std::runtime_error(std::string(what) + " is not available on this platform");
  }
  std::string limit_text() const {
    const auto ms = limit_.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives "1." and "050", trimmed
    // to "1.05". The remainder is not zero here, so the trimming stops at a digit.
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    while (text.back() == '0') text.pop_back();
    return text;
  }

  std::chrono::milliseconds limit_;
};

// Guards the pointer only, not the calls made on the manager, which may run at the same time for
// several requests.
std::mutex g_manager_mutex;
std::shared_ptr<FileManager> g_manager;

// Returns a shared owner, so a request keeps its manager alive even if set_file_manager replaces
// it meanwhile. After a reset to nullptr the next call builds the default again.
std::shared_ptr<FileManager> current_manager() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (!g_manager) g_manager = make_xdg_file_manager();
  return g_manager;
}

[[noreturn]] void not_found(const std::string& path) { throw http::HttpError(404, "Path not found: " + path); }

}  // namespace

std::shared_ptr<FileManager> make_xdg_file_manager(std::chrono::milliseconds limit) {
  return std::make_shared<XdgFileManager>(limit);
}

void set_file_manager(std::shared_ptr<FileManager> manager) {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  g_manager = std::move(manager);
}

std::string host_platform_name() {
  struct utsname names {};
  // If the call fails the name is empty, and the handler then takes the same branch as for Linux.
  std::string name = ::uname(&names) == 0 ? names.sysname : "";
  // The unsigned char parameter matters, since tolower is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

Json open_project_folder(const Json& payload, FileManager& manager, std::string_view platform) {
  // A payload that is no object, a missing path and a path that is not text all end up as the
  // empty string and get the same 400.
  const Json* field = payload.is_object() && payload.contains("path") ? &payload["path"] : nullptr;
  const std::string requested = field && field->is_string() ? field->get<std::string>() : std::string();
  if (requested.empty()) throw http::HttpError(400, "Path parameter is empty.");

  // Tested before existence, so a path outside the roots gets the same answer whether or not it
  // exists.
  if (!app::inside_allowed_root(real_path(requested))) {
    throw app::outside_allowed_roots();
  }

  std::string target = requested;
  // A deleted file still leads to its folder: "/exports/a.wav" falls back to "/exports". Only one
  // level is tried.
  if (!exists_follow(target)) {
    const std::string parent = std::filesystem::path(requested).parent_path().string();
    if (parent.empty() || !exists_follow(parent)) not_found(requested);
    target = parent;
  }

  std::string resolved;
  try {
    // The fallback needs its own check: if the requested path is itself a root that is gone, its
    // parent lies outside that root.
    resolved = app::safe_resolve_path(target);
  } catch (const http::HttpError& e) {
    // A path that vanished since the test gets this route's own 404 text; other statuses pass
    // unchanged.
    if (e.status() == 404) not_found(target);
    throw;
  }

  // The order of the handlers below matters: HttpError goes first to keep its status, such as the
  // 503 for no desktop, and FileManagerMissing must precede std::exception, its base, or it would
  // become a 500.
  try {
    std::string shown = resolved;
    if (platform == "darwin") {
      manager.reveal(shown);
    } else if (platform == "windows") {
      if (is_regular_file_follow(shown)) {
        shown = std::filesystem::path(shown).lexically_normal().make_preferred().string();
        manager.select_file(shown);
      } else {
        manager.start_file(shown);
      }
    } else {
      // Without a desktop session there is nothing to show the folder in,
      // and an opener started anyway falls back to a text browser or waits
      // on the terminal the backend was started from: never start it.
      if (!pickers::linux_desktop_present()) throw http::HttpError(503, "No desktop session to open the folder in");
      // Given a file, xdg-open would start the application for its type, so the enclosing folder
      // is passed instead.
      if (is_regular_file_follow(shown)) shown = parent_folder(shown);
      manager.open_folder(shown);
    }
    log_line(LOG_TAG, "Opened: " + shown);
    return Json{{"status", "success"}, {"message", "Opened: " + shown}};
  } catch (const http::HttpError&) {
    throw;
  } catch (const FileManagerMissing& e) {
    throw http::HttpError(503, e.what());
  } catch (const std::exception& e) {
    throw http::HttpError(500, e.what());
  }
}

Json open_project_folder(const Json& payload) {
  auto manager = current_manager();
  return open_project_folder(payload, *manager, host_platform_name());
}

void install_open_folder_route() {
  // The manager is looked up on each request, so one set later takes effect without binding the
  // route again.
  app::bind_json_route_handler("open_project_folder",
                               [](const Json& payload, http::Request&) { return open_project_folder(payload); });
}

}  // namespace qm::api
