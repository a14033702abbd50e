// A bundle of two audio module classes, the effect listed before the
// instrument (and the instrument's controller class), shipped with a JSON5
// "moduleinfo.json" (duo_moduleinfo.json) that names a factory vendor and a
// vendor per class, as real bundles do.
#include "plugin_factory.hpp"
#include "test_synth.hpp"

namespace qm::testplug {

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {INLINE_UID(0x51A1C0DE, 0x7E575A02, 0x9A1B2C3D, 0x00000001), "Audio Module Class", "QM Duo FX", "Fx|Delay",
       &fx::create_plugin},
      {INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000001), "Audio Module Class", "QM Duo Synth",
       "Instrument|Synth", &synth::create_processor},
      {INLINE_UID(0x51A1C0DE, 0x7E575A01, 0x9A1B2C3D, 0x00000002), "Component Controller Class",
       "QM Duo Synth Controller", "", &synth::create_controller},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
