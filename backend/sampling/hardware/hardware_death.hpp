#pragma once
// However the hardware worker ends (a normal end, SIGTERM, SIGINT, SIGHUP,
// or its backend gone), the instrument gets one all-channel panic.
#include <memory>

#include "sampling/hardware/hardware_rig.hpp"

namespace qm::sampling {

// Makes `sender` the panic target and installs the exit hook, the signal
// handlers and a parent watchdog. Installing again replaces the target.
void install_death_handlers(std::shared_ptr<MidiSender> sender);

// The one panic of the process: the first call sends it (when a target is
// installed), every later one does nothing. Never throws.
void _panic_now() noexcept;

}  // namespace qm::sampling
