// The factory and the three exported entry points of a test bundle. Only
// these three symbols leave the library (it is built with hidden visibility),
// and in the transport-logging build of the effect its log (test_fx.cpp).
#include <cstring>

#include "plugin_factory.hpp"
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"

namespace qm::testplug {
namespace {

using namespace Steinberg;

// Answers for four factory interfaces with one object that holds no state: each call reads the
// bundle's class table afresh through test_plugin_classes(). The class info methods look their row
// up by index with entry(), while createInstance searches the same table by class id.
class Factory final : public IPluginFactory3 {
 public:
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    // The four interfaces form a single inheritance chain, so the one IPluginFactory3 pointer is
    // valid for whichever of these ids was asked for.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
        FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid)) {
      *obj = static_cast<IPluginFactory3*>(this);
      addRef();
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The factory is a global that lives as long as the library, so references are not counted and
  // release() never destroys it.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    if (!info) return kInvalidArgument;
    *info = PFactoryInfo(VENDOR, "", "", PFactoryInfo::kUnicode);
    return kResultOk;
  }
  int32 PLUGIN_API countClasses() override { return static_cast<int32>(test_plugin_classes().count); }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    const ClassEntry* e = entry(index);
    if (!e || !info) return kInvalidArgument;
    *info = PClassInfo(e->cid, PClassInfo::kManyInstances, e->category, e->name);
    return kResultOk;
  }
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    const ClassEntry* e = entry(index);
    if (!e || !info) return kInvalidArgument;
    *info = PClassInfo2(e->cid, PClassInfo::kManyInstances, e->category, e->name, 0, e->sub_categories, VENDOR, VERSION,
                        kVstVersionString);
    return kResultOk;
  }
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    const ClassEntry* e = entry(index);
    if (!e || !info) return kInvalidArgument;
    *info = PClassInfoW(e->cid, PClassInfo::kManyInstances, e->category, nullptr, 0, e->sub_categories, nullptr,
                        nullptr, nullptr);
    // The plain-char constructor arguments cover only ASCII; copy the rest by hand.
    auto widen = [](const char* s, char16* out, std::size_t n) {
      std::size_t i = 0;
      // Stopping at i + 1 < n keeps a slot for the terminator: with n = 4, "Synth" becomes "Syn"
      // plus zero. A null source gives an empty string, and the unsigned char step keeps bytes
      // above 127 from being sign-extended.
      for (; s && s[i] && i + 1 < n; ++i) out[i] = static_cast<char16>(static_cast<unsigned char>(s[i]));
      out[i] = 0;
    };
    widen(e->name, info->name, PClassInfo::kNameSize);
    widen(VENDOR, info->vendor, PClassInfoW::kVendorSize);
    widen(VERSION, info->version, PClassInfoW::kVersionSize);
    widen(kVstVersionString, info->sdkVersion, PClassInfoW::kVersionSize);
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    const auto table = test_plugin_classes();
    for (std::size_t i = 0; i < table.count; ++i) {
      // Despite its string type, cid points at a raw 16-byte id that may contain zero bytes, so it
      // is compared by size and not as text.
      if (std::memcmp(table.entries[i].cid, cid, sizeof(TUID)) != 0) continue;
      FUnknown* instance = table.entries[i].create();
      // A create function may return null, as create_nothing does for the non-audio classes.
      if (!instance) return kOutOfMemory;
      const tresult r = instance->queryInterface(iid, obj);
      // Drops the reference held from create(). After a successful query the caller's reference
      // keeps the object alive; after a failed one nothing here holds it any more.
      instance->release();
      return r == kResultOk ? kResultOk : kNoInterface;
    }
    return kNoInterface;
  }
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

 private:
  static const ClassEntry* entry(int32 index) {
    const auto table = test_plugin_classes();
    if (index < 0 || static_cast<std::size_t>(index) >= table.count) return nullptr;
    // The table is a local copy, but the pointer leads into the array behind it, so a bundle must
    // keep that array static.
    return &table.entries[index];
  }
};

Factory g_factory;

}  // namespace
}  // namespace qm::testplug

extern "C" {
SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory() {
  qm::testplug::g_factory.addRef();
  return &qm::testplug::g_factory;
}
SMTG_EXPORT_SYMBOL bool ModuleEntry(void*) { return true; }
SMTG_EXPORT_SYMBOL bool ModuleExit() { return true; }
}
