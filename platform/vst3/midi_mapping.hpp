#pragma once
// The controllers a host routes through a plug-in's IMidiMapping, read once
// at preparation: per MIDI channel, the parameter id of each controller slot.
#include <array>
#include <cstdint>
#include <optional>

#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"

namespace qm::vst3 {

struct MidiControllerMap {
  // Slot order: modulation (1), volume (7), pan (10), expression (11),
  // sustain (64), channel pressure (128), pitch bend (129).
  static constexpr std::array<Steinberg::Vst::CtrlNumber, 7> CONTROLLERS = {1, 7, 10, 11, 64, 128, 129};

  std::array<std::array<std::int64_t, 7>, 16> param{};  // -1: unmapped
  bool any = false;

  MidiControllerMap() { clear(); }
  void clear();
  // The slot of a controller number, or -1 for controllers outside the map.
  static int slot_of(int controller);
  // The mapped parameter of `controller` on `channel` (0..15), if any.
  std::optional<Steinberg::Vst::ParamID> lookup(int channel, int controller) const;
};

// Asks the controller (when it answers IMidiMapping) for every channel and
// slot on event bus 0. A null controller gives an empty map.
MidiControllerMap read_midi_map(Steinberg::Vst::IEditController* controller);

}  // namespace qm::vst3
