#pragma once
// The FX routes, bound by handler name.

namespace qm::plugins {

void install_fx_parameter_routes();
// The rack and slot routes: read the rack, load, remove, bypass, enable,
// open an editor, rack-wide settings and routing.
void install_fx_rack_routes();

}  // namespace qm::plugins
