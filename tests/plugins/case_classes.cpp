/*
 * Builds the table that offers the test classes to the plug-in factory, one row per class: a class
 * id, its category, name and subcategories, and the function that creates an instance.
 */
#include "case_plugins.hpp"
#include "plugin_factory.hpp"

namespace qm::testplug {

ClassTable test_plugin_classes() {
  using namespace cases;
  // Static, so the rows outlive the call that hands out their address. The ids differ in their
  // last word alone, and a new row needs an unused one.
  static const ClassEntry entries[] = {
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000001), "Audio Module Class", "QM Case Mono In", "Fx",
       &create_mono_in_fx},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000002), "Audio Module Class", "QM Case Latency", "Fx|Delay",
       &create_latency_fx},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000003), "Audio Module Class", "QM Case Six Out", "Fx",
       &create_six_out_fx},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000004), "Audio Module Class", "QM Case Plain", "Fx",
       &create_plain_fx},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000005), "Audio Module Class", "QM Case Flaky", "Fx",
       &create_flaky_fx},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000006), "Audio Module Class", "QM Case Multi Out",
       "Instrument|Synth", &create_multi_out_synth},
      {INLINE_UID(0x51A1C0DE, 0x7E575A03, 0x9A1B2C3D, 0x00000007), "Audio Module Class", "QM Case Mono Out", "Fx",
       &create_mono_out_fx},
  };
  // The count follows the array, so an added row is included without another edit.
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
