#pragma once
// Loading a VST3 module (a bundle "<name>.vst3/Contents/<arch>-linux/<name>.so")
// and reading its factory. The SDK subset Debian ships has no module loader,
// so this is ours; the shape follows the SDK's own VST3::Hosting::Module.
//
// Lifetime rule: every object created through the factory must be released
// before the last reference to its Module goes away, because the Module's
// destruction calls the plug-in's ModuleExit and unloads its code.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"

namespace qm::vst3 {

// The category of the classes a host can instantiate as audio processors.
inline constexpr const char* AUDIO_MODULE_CLASS = "Audio Module Class";

// One class of a plug-in factory, from the richest class-info version the
// factory offers.
struct ClassInfo {
  std::array<std::uint8_t, 16> id{};  // the 16 class-id bytes in stored order
  std::string category;
  std::string name;
  std::vector<std::string> sub_categories;  // split at "|"
  std::string vendor;
  std::string version;
  std::string sdk_version;
  std::int32_t cardinality = 0;
  std::uint32_t class_flags = 0;

  // 32 uppercase hexadecimal digits, two per id byte in stored order.
  std::string id_text() const;
  // The sub-categories joined with "|" (empty when there are none).
  std::string sub_categories_text() const;
  bool has_sub_category(const std::string& token) const;
  bool is_audio_module() const { return category == AUDIO_MODULE_CLASS; }
  const Steinberg::TUID& tuid() const { return *reinterpret_cast<const Steinberg::TUID*>(id.data()); }
};

// Vendor information of a factory.
struct FactoryInfo {
  std::string vendor;
  std::string url;
  std::string email;
  std::int32_t flags = 0;
};

// A plug-in factory with the class list read once at load.
class PluginFactory {
 public:
  explicit PluginFactory(Steinberg::IPluginFactory* factory);  // takes a reference
  ~PluginFactory();
  PluginFactory(const PluginFactory&) = delete;
  PluginFactory& operator=(const PluginFactory&) = delete;

  const FactoryInfo& info() const { return info_; }
  const std::vector<ClassInfo>& classes() const { return classes_; }
  // Hands the host context to an IPluginFactory3; false when the factory is
  // older or refuses it.
  bool set_host_context(Steinberg::FUnknown* context) const;
  // createInstance with a typed result; null on failure.
  template <typename I>
  Steinberg::IPtr<I> create_instance(const ClassInfo& cls) const {
    void* obj = nullptr;
    if (factory_->createInstance(reinterpret_cast<Steinberg::FIDString>(cls.id.data()),
                                 reinterpret_cast<Steinberg::FIDString>(I::iid.toTUID()),
                                 &obj) != Steinberg::kResultOk ||
        !obj)
      return nullptr;
    return Steinberg::owned(static_cast<I*>(obj));
  }
  template <typename I>
  Steinberg::IPtr<I> create_instance(const Steinberg::TUID cid) const {
    void* obj = nullptr;
    if (factory_->createInstance(reinterpret_cast<Steinberg::FIDString>(cid),
                                 reinterpret_cast<Steinberg::FIDString>(I::iid.toTUID()),
                                 &obj) != Steinberg::kResultOk ||
        !obj)
      return nullptr;
    return Steinberg::owned(static_cast<I*>(obj));
  }
  Steinberg::IPluginFactory* get() const { return factory_; }

 private:
  Steinberg::IPluginFactory* factory_;
  FactoryInfo info_;
  std::vector<ClassInfo> classes_;
};

class Module {
 public:
  using Ptr = std::shared_ptr<Module>;

  // Opens a bundle folder (or a single-file module). Null on failure with a
  // one-sentence reason in `error`; never throws.
  static Ptr create(const std::string& path, std::string& error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  const std::string& library_path() const { return library_path_; }
  PluginFactory& factory() { return *factory_; }
  const PluginFactory& factory() const { return *factory_; }

 private:
  Module() = default;
  std::string path_;
  std::string library_path_;
  void* handle_ = nullptr;
  bool entered_ = false;
  std::unique_ptr<PluginFactory> factory_;
};

// The folder name of this machine's binaries inside a bundle ("x86_64-linux").
std::string bundle_architecture();
// The library a bundle folder must hold: <bundle>/Contents/<arch>/<name>.so,
// where <name> is the folder's name without ".vst3".
std::string bundle_library_path(const std::string& bundle_path);

// UTF-16 (SDK String128 and friends) to UTF-8; an unpaired surrogate is
// written as its own 3-byte sequence.
std::string utf16_to_utf8(const Steinberg::char16* text, std::size_t max_units);
// UTF-8 to a 0-terminated UTF-16 buffer of `max_units` units (cut to fit).
void utf8_to_utf16(const std::string& text, Steinberg::char16* out, std::size_t max_units);

}  // namespace qm::vst3
