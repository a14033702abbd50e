/*
 * Passes the command line, the platform's unit registry and its view factories to run_plugin_host,
 * whose result is the exit code.
 */
#include "auhost/tool.hpp"

int main(int argc, char** argv) {
  return qm::auhost::run_plugin_host(argc, argv, qm::au::Registry::platform(), qm::au::ViewFactories::platform());
}
