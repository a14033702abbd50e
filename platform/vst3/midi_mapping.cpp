/*
 * Records which parameter a plug-in's controller assigns to each MIDI channel and controller slot,
 * so later lookups read a table instead of calling the plug-in. read_midi_map fills the table that
 * lookup then searches, both using the slot order of CONTROLLERS.
 */
#include "platform/vst3/midi_mapping.hpp"

namespace qm::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

void MidiControllerMap::clear() {
  // Zero is a valid parameter id, so empty entries hold -1, which the 64-bit cells keep apart from
  // every 32-bit id.
  for (auto& channel : param) channel.fill(-1);
  any = false;
}

int MidiControllerMap::slot_of(int controller) {
  for (std::size_t i = 0; i < CONTROLLERS.size(); ++i)
    if (CONTROLLERS[i] == controller) return static_cast<int>(i);
  return -1;
}

std::optional<ParamID> MidiControllerMap::lookup(int channel, int controller) const {
  const int slot = slot_of(controller);
  if (slot < 0 || channel < 0 || channel > 15) return std::nullopt;
  const auto id = param[static_cast<std::size_t>(channel)][static_cast<std::size_t>(slot)];
  if (id < 0) return std::nullopt;
  return static_cast<ParamID>(id);
}

MidiControllerMap read_midi_map(IEditController* controller) {
  MidiControllerMap map;
  if (!controller) return map;
  FUnknownPtr<IMidiMapping> mapping(controller);
  if (!mapping) return map;
  for (int16 channel = 0; channel < 16; ++channel) {
    for (std::size_t slot = 0; slot < MidiControllerMap::CONTROLLERS.size(); ++slot) {
      ParamID id = 0;
      if (mapping->getMidiControllerAssignment(0, channel, MidiControllerMap::CONTROLLERS[slot], id) == kResultOk) {
        map.param[static_cast<std::size_t>(channel)][slot] = id;
        map.any = true;
      }
    }
  }
  return map;
}

}  // namespace qm::vst3
