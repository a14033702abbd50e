#pragma once
// What kind of plug-in a host position wants, and the identity each load
// gets so that a client can tell a reloaded plug-in from the one it knew.
#include <cstdint>
#include <string>

namespace qm::plugin {

enum class Role : std::uint8_t { Fx = 0, Instrument = 1 };

// Every value other than 1 is an effect.
inline Role role_from_value(std::uint8_t value) { return value == 1 ? Role::Instrument : Role::Fx; }

// "<process tag>:<n>": the tag (microseconds since the epoch, "-", two random
// 32-bit values) is made once per process; n counts up from 1.
std::string new_instance_identity();

}  // namespace qm::plugin
