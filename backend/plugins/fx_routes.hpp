#pragma once
// The rack's parameter, routing and restore routes, bound by handler name.

namespace qm::plugins {

void install_fx_parameter_routes();

}  // namespace qm::plugins
