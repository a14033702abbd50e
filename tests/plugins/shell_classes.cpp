// A shell bundle: many plug-ins in one factory, in the editions a shell
// lists ("Stereo", "Mono", "Mono/Stereo"), one instrument, one class with no
// subcategories and two names that differ only in letter case.
#include "plugin_factory.hpp"
#include "test_synth.hpp"

namespace qm::testplug {

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000001), "Audio Module Class", "CLA-76 Stereo", "Fx|Dynamics",
       &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000002), "Audio Module Class", "CLA-76 Mono", "Fx|Dynamics",
       &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000003), "Audio Module Class", "CLA-76 Mono/Stereo",
       "Fx|Dynamics", &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000004), "Audio Module Class", "H-Reverb Stereo", "Fx|Reverb",
       &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000005), "Audio Module Class", "h-reverb Stereo", "Fx|Reverb",
       &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000006), "Audio Module Class", "Bass Slapper Stereo",
       "Instrument|Synth", &synth::create_processor},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000007), "Audio Module Class", "Plain Stereo", "",
       &fx::create_plugin},
      {INLINE_UID(0x5E11C1A5, 0x7E575A01, 0x9A1B2C3D, 0x00000008), "Component Controller Class", "Shell Controller", "",
       &synth::create_controller},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
