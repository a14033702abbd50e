#pragma once
// A small plug-in factory for the test bundles. Each bundle defines
// test_plugin_classes() with its class table; the factory and the three
// exported entry functions are shared.
#include <cstddef>

#include "pluginterfaces/base/ipluginbase.h"

namespace qm::testplug {

struct ClassEntry {
  Steinberg::TUID cid;
  const char* category;  // "Audio Module Class" or "Component Controller Class"
  const char* name;
  const char* sub_categories;  // "Instrument|Synth", "Fx|Delay", ...
  Steinberg::FUnknown* (*create)();
};

struct ClassTable {
  const ClassEntry* entries;
  std::size_t count;
};

// Defined once per bundle.
ClassTable test_plugin_classes();

inline constexpr const char* VENDOR = "Quillmere Test";
inline constexpr const char* VERSION = "1.0.0";

}  // namespace qm::testplug
