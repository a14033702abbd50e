#include "api/hardware_stream.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "common/process.hpp"

namespace qm::api {

namespace {
// What the capture worker's control-line reader stops on.
constexpr const char* CANCEL_LINE = "{\"type\": \"cancel\"}";
}  // namespace

Json cancel_hardware_capture() {
  std::shared_ptr<WorkerProcess> proc;
  {
    auto& state = app::hardware_capture();
    std::lock_guard lock(state.lock);
    proc = state.proc;
  }
  if (!proc || !proc->running()) return {{"ok", false}, {"reason", "No hardware capture is running."}};
  if (proc->send_line(CANCEL_LINE)) return {{"ok", true}};
  // The worker no longer reads its input (it is exiting, or closed it).
  proc->terminate();
  return {{"ok", true},
          {"reason", "Cancelled by signal ([Errno " + std::to_string(EPIPE) + "] " + std::strerror(EPIPE) + ")."}};
}

void install_hardware_stream_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("cancel_hardware_capture",
                                 [](const Json&, http::Request&) { return cancel_hardware_capture(); });
  });
}

}  // namespace qm::api
