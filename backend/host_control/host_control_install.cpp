// Binds the live plug-in host control to the backend: the standby prewarm,
// the exit hook that ends every live worker, and the plug-in host routes.
#include <mutex>

#include "app/app_assembly.hpp"
#include "app/app_routes.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

void install_host_control() {
  // Repeated calls do nothing once the bindings are made. If the block throws, call_once leaves
  // the flag unset, and the next call runs the whole block again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Starts from the services already registered and replaces just these two, then stores the set
    // again. Building a fresh set here would lose whatever other modules had bound before.
    app::ModuleStartupServices services = app::module_startup_services();
    services.spawn_standby = [](const std::vector<std::string>& launch_cmd) { spawn_standby(launch_cmd); };
    services.shutdown_standby_hosts = [] { shutdown_standby_hosts(); };
    app::set_module_startup_services(std::move(services));

    using app::bind_json_route_handler;
    using Body = const Json&;
    // Each handler is bound by its route's name, so the string must match the name the route was
    // declared under. The lambdas adapt the plain functions to the handler signature and drop the
    // request object.
    bind_json_route_handler("select_plugin_api", [](Body p, http::Request&) { return select_plugin_api(p); });
    bind_json_route_handler("get_plugin_status", [](Body, http::Request&) { return get_plugin_status(); });
    bind_json_route_handler("restart_plugin_host_api", [](Body, http::Request&) { return restart_plugin_host_api(); });
    // The path comes from the query values; a request without one asks with an empty path.
    bind_json_route_handler("get_plugin_arch",
                            [](Body q, http::Request&) { return get_plugin_arch(q.value("path", std::string())); });
    bind_json_route_handler("note_on_api", [](Body p, http::Request&) { return note_on_api(p); });
    bind_json_route_handler("note_off_api", [](Body p, http::Request&) { return note_off_api(p); });
    bind_json_route_handler("keyswitch_hold_api", [](Body p, http::Request&) { return keyswitch_hold_api(p); });
    bind_json_route_handler("retrigger_api", [](Body p, http::Request&) { return retrigger_api(p); });
    bind_json_route_handler("control_change_api", [](Body p, http::Request&) { return control_change_api(p); });
    bind_json_route_handler("panic_api", [](Body, http::Request&) { return panic_api(); });
    bind_json_route_handler("reset_underruns_api", [](Body, http::Request&) { return reset_underruns_api(); });
    bind_json_route_handler("set_plugin_gain", [](Body p, http::Request&) { return set_plugin_gain(p); });
    bind_json_route_handler("set_plugin_tempo", [](Body p, http::Request&) { return set_plugin_tempo(p); });
    bind_json_route_handler("set_monitor_enabled_api",
                            [](Body p, http::Request&) { return set_monitor_enabled_api(p); });
    bind_json_route_handler("set_host_stream_suspended",
                            [](Body p, http::Request&) { return set_host_stream_suspended(p); });
    bind_json_route_handler("open_editor", [](Body p, http::Request&) { return open_editor(p); });
    // Cancelling takes no arguments: which worker is meant follows from the claimed capture run,
    // not from the request body.
    bind_json_route_handler("cancel_create_samples", [](Body, http::Request&) { return cancel_create_samples(); });
  });
}

}  // namespace qm::sampling
