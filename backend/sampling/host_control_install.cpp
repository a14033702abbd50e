// Binds the live plug-in host control to the backend's start-up: the
// standby prewarm and the exit hook that ends every live worker.
#include <mutex>

#include "app/app_assembly.hpp"
#include "sampling/host_control.hpp"

namespace qm::sampling {

void install_host_control() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::ModuleStartupServices services = app::module_startup_services();
    services.spawn_standby = [](const std::vector<std::string>& launch_cmd) { spawn_standby(launch_cmd); };
    services.shutdown_standby_hosts = [] { shutdown_standby_hosts(); };
    app::set_module_startup_services(std::move(services));
  });
}

}  // namespace qm::sampling
