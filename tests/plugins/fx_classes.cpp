/*
 * Gives the plug-in factory a table of one effect class, whose displayed name a build can replace
 * by defining QM_TEST_FX_CLASS_NAME beforehand.
 */
#include "plugin_factory.hpp"
#include "test_synth.hpp"

#ifndef QM_TEST_FX_CLASS_NAME
#define QM_TEST_FX_CLASS_NAME "QM Test FX"
#endif

namespace qm::testplug {

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {INLINE_UID(0x51A1C0DE, 0x7E575A02, 0x9A1B2C3D, 0x00000001), "Audio Module Class", QM_TEST_FX_CLASS_NAME,
       "Fx|Delay", &fx::create_plugin},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
