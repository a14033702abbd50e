// The tool's test build: the same program with the test units installed.
#include "auhost/tool.hpp"
#include "tests/auhost/test_units.hpp"

int main(int argc, char** argv) {
  static qm::au::Registry registry;
  static qm::au::ViewFactories views;
  qm::au::testing::register_test_units(registry, views);
  return qm::auhost::run_plugin_host(argc, argv, registry, views);
}
