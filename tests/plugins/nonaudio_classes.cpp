// A bundle whose factory lists only classes a host cannot play.
#include "plugin_factory.hpp"

namespace qm::testplug {

namespace {
Steinberg::FUnknown* create_nothing() { return nullptr; }
}  // namespace

ClassTable test_plugin_classes() {
  static const ClassEntry entries[] = {
      {INLINE_UID(0x51A1C0DE, 0x7E575A04, 0x9A1B2C3D, 0x00000001), "Component Controller Class",
       "QM Non-audio Controller", "", &create_nothing},
      {INLINE_UID(0x51A1C0DE, 0x7E575A04, 0x9A1B2C3D, 0x00000002), "Service", "QM Non-audio Service", "",
       &create_nothing},
      {INLINE_UID(0x51A1C0DE, 0x7E575A04, 0x9A1B2C3D, 0x00000003), "Test Class", "QM Non-audio Test", "Fx",
       &create_nothing},
  };
  return {entries, sizeof entries / sizeof entries[0]};
}

}  // namespace qm::testplug
