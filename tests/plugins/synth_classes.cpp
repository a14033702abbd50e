/*
 * Lists the two halves of the test synth, its audio processor and its edit controller, as entries
 * that pair a class id with the function creating it.
 */
#include "plugin_factory.hpp"
#include "test_synth.hpp"

namespace qm::testplug {

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000001), "Audio Module Class", "QM Test Synth",
       "Instrument|Synth", &synth::create_processor},
      {INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000002), "Component Controller Class",
       "QM Test Synth Controller", "", &synth::create_controller},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
