/*
 * Loads a plug-in's shared library, takes its factory and turns the factory's class records into
 * ClassInfo values. Module::create resolves a path to a library, opens it, runs the optional
 * ModuleEntry and then wraps the factory in a PluginFactory, which reads the class list in its
 * constructor. Teardown runs in reverse: the factory reference is dropped, ModuleExit runs if
 * ModuleEntry succeeded, and the library is closed last. The text helpers convert fixed-size and
 * UTF-16 fields into std::string.
 */
#include "platform/vst3/module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "pluginterfaces/base/ipluginbase.h"

namespace qm::vst3 {

namespace fs = std::filesystem;
using namespace Steinberg;

namespace {

// The length is capped at the field size because a completely filled field may have no terminator.
std::string fixed_text(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

std::vector<std::string> split_bar(const std::string& text) {
  std::vector<std::string> out;
  // Without this return the loop would yield one empty token for empty text. Otherwise "Fx|Delay"
  // gives two tokens, and "Fx|" gives "Fx" and an empty one.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Keeps a lone "/" so that the root does not become an empty path.
std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

using GetFactoryProc = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

}  // namespace

std::string ClassInfo::id_text() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string ClassInfo::sub_categories_text() const {
  std::string out;
  for (std::size_t i = 0; i < sub_categories.size(); ++i) {
    if (i) out.push_back('|');
    out += sub_categories[i];
  }
  return out;
}

bool ClassInfo::has_sub_category(const std::string& token) const {
  for (const auto& s : sub_categories)
    if (s == token) return true;
  return false;
}

std::string utf16_to_utf8(const char16* text, std::size_t max_units) {
  std::string out;
  if (!text) return out;
  std::size_t n = 0;
  while (n < max_units && text[n] != 0) ++n;
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = static_cast<std::uint16_t>(text[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600, which put writes as four bytes.
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u);
  }
  return out;
}

namespace {

// Class texts come as 8-bit fields in PClassInfo2 and as UTF-16 in PClassInfoW.
std::string class_text(const char8* text, std::size_t size) { return fixed_text(text, size); }
std::string class_text(const char16* text, std::size_t size) { return utf16_to_utf8(text, size); }

// The fields that the extended class-information records share; only the text
// width of the name, vendor and versions differs between them.
template <class Info>
void read_class_info(ClassInfo& ci, const Info& info) {
  // create_instance passes these bytes back to the factory unchanged, so they are copied raw
  // rather than reordered.
  std::memcpy(ci.id.data(), info.cid, 16);
  ci.cardinality = info.cardinality;
  ci.category = fixed_text(info.category, PClassInfo::kCategorySize);
  ci.name = class_text(info.name, PClassInfo::kNameSize);
  ci.class_flags = info.classFlags;
  ci.sub_categories = split_bar(fixed_text(info.subCategories, Info::kSubCategoriesSize));
  ci.vendor = class_text(info.vendor, Info::kVendorSize);
  ci.version = class_text(info.version, Info::kVersionSize);
  ci.sdk_version = class_text(info.sdkVersion, Info::kVersionSize);
}

}  // namespace

// Decodes one code point per pass and writes it as one unit or a surrogate pair, with one unit
// held back for the terminator. A null buffer or zero size writes nothing.
void utf8_to_utf16(const std::string& text, char16* out, std::size_t max_units) {
  if (!out || max_units == 0) return;
  std::size_t w = 0;
  std::size_t i = 0;
  auto emit = [&](std::uint32_t unit) -> bool {
    if (w + 1 >= max_units) return false;
    out[w++] = static_cast<char16>(unit);
    return true;
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Stays U+FFFD with a length of one for a stray continuation byte or a sequence cut off by the
    // end of the text, so the loop still advances.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Checks room for both halves and the terminator up front, so a pair is never split: with
      // max_units 3 it fits at w = 0 but not at w = 1.
      if (w + 2 >= max_units) break;
      cp -= 0x10000;
      emit(0xD800 + (cp >> 10));
      emit(0xDC00 + (cp & 0x3FF));
    } else if (!emit(cp)) {
      break;
    }
  }
  out[w] = 0;
}

PluginFactory::PluginFactory(IPluginFactory* factory) : factory_(factory) {
  factory_->addRef();
  PFactoryInfo fi;
  if (factory_->getFactoryInfo(&fi) == kResultOk) {
    info_.vendor = fixed_text(fi.vendor, PFactoryInfo::kNameSize);
    info_.url = fixed_text(fi.url, PFactoryInfo::kURLSize);
    info_.email = fixed_text(fi.email, PFactoryInfo::kEmailSize);
    info_.flags = fi.flags;
  }
  FUnknownPtr<IPluginFactory2> f2(factory_);
  FUnknownPtr<IPluginFactory3> f3(factory_);
  const int32 count = factory_->countClasses();
  for (int32 i = 0; i < count; ++i) {
    ClassInfo ci;
    PClassInfoW w;
    PClassInfo2 c2;
    PClassInfo c1;
    // A failed call falls back per class, so one class can come from a different record version
    // than its neighbour. PClassInfo carries no version or sub-categories, so those stay empty on
    // the last branch.
    if (f3 && f3->getClassInfoUnicode(i, &w) == kResultOk) {
      read_class_info(ci, w);
    } else if (f2 && f2->getClassInfo2(i, &c2) == kResultOk) {
      read_class_info(ci, c2);
    } else if (factory_->getClassInfo(i, &c1) == kResultOk) {
      std::memcpy(ci.id.data(), c1.cid, 16);
      ci.cardinality = c1.cardinality;
      ci.category = fixed_text(c1.category, PClassInfo::kCategorySize);
      ci.name = fixed_text(c1.name, PClassInfo::kNameSize);
    } else {
      // A class that no record version can describe is left out, so positions in classes_ may
      // differ from factory indexes.
      continue;
    }
    // Covers both PClassInfo, which has no vendor field, and newer records that leave it blank.
    if (ci.vendor.empty()) ci.vendor = info_.vendor;
    classes_.push_back(std::move(ci));
  }
}

PluginFactory::~PluginFactory() { factory_->release(); }

bool PluginFactory::set_host_context(FUnknown* context) const {
  FUnknownPtr<IPluginFactory3> f3(factory_);
  return f3 && f3->setHostContext(context) == kResultOk;
}

std::string bundle_architecture() {
#if defined(__x86_64__)
  return "x86_64-linux";
#elif defined(__aarch64__)
  return "aarch64-linux";
#elif defined(__i386__)
  return "i386-linux";
#elif defined(__arm__)
  return "armv7l-linux";
#else
  return "unknown-linux";
#endif
}

std::string bundle_library_path(const std::string& bundle_path) {
  // A trailing slash would leave the path without a filename and so without a stem. On x86-64,
  // "/p/Foo.vst3/" gives "/p/Foo.vst3/Contents/x86_64-linux/Foo.so".
  fs::path bundle(strip_trailing_separators(bundle_path));
  return (bundle / "Contents" / bundle_architecture() / (bundle.stem().string() + ".so")).string();
}

Module::Ptr Module::create(const std::string& given_path, std::string& error) {
  const std::string path = strip_trailing_separators(given_path);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    error = "The plug-in path does not exist: " + given_path;
    return nullptr;
  }
  std::string library;
  if (S_ISDIR(st.st_mode)) {
    if (fs::path(path).extension() != ".vst3") {
      error = "Not a VST3 bundle (the folder name does not end in .vst3): " + given_path;
      return nullptr;
    }
    library = bundle_library_path(path);
    struct stat lib_st {};
    if (::stat(library.c_str(), &lib_st) != 0 || !S_ISREG(lib_st.st_mode)) {
      error = "The VST3 bundle holds no " + bundle_architecture() + " binary (" + library +
              " is missing): " + given_path;
      return nullptr;
    }
  } else {
    // A single-file module, or whatever library the caller names: its exports decide.
    library = path;
  }

  // RTLD_LOCAL keeps this library's symbols from resolving references in libraries loaded later,
  // which matters when several plug-ins export the same names.
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = "Could not load the plug-in binary " + library + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto get_factory = reinterpret_cast<GetFactoryProc>(::dlsym(handle, "GetPluginFactory"));
  if (!get_factory) {
    // These exports only choose the error text; loading fails either way.
    if (::dlsym(handle, "VSTPluginMain") || ::dlsym(handle, "main_plugin")) {
      error = "This is a VST2 plug-in, which cannot be hosted; select its VST3 build instead: " + given_path;
    } else {
      error = "The plug-in binary exports no GetPluginFactory, so it is not a VST3 plug-in: " + library;
    }
    ::dlclose(handle);
    return nullptr;
  }
  // From here the Module owns the handle, so the early returns below need no dlclose: dropping the
  // pointer runs the destructor.
  Ptr module(new Module());
  module->path_ = path;
  module->library_path_ = library;
  module->handle_ = handle;
  if (auto entry = reinterpret_cast<ModuleEntryProc>(::dlsym(handle, "ModuleEntry"))) {
    if (!entry(handle)) {
      error = "The plug-in's ModuleEntry failed: " + library;
      return nullptr;  // the destructor unloads it without ModuleExit
    }
    // Set only after a successful entry, as the destructor reads it to decide whether ModuleExit
    // is due. A library without ModuleEntry leaves it false, and ModuleExit is then not called.
    module->entered_ = true;
  }
  IPluginFactory* factory = get_factory();
  if (!factory) {
    error = "The plug-in's GetPluginFactory returned no factory: " + library;
    return nullptr;
  }
  module->factory_ = std::make_unique<PluginFactory>(factory);
  factory->release();  // PluginFactory holds its own reference
  return module;
}

Module::~Module() {
  // Must come first: releasing the factory runs plug-in code, which dlclose may unmap, and the
  // member's own destruction would only happen after this body.
  factory_.reset();
  if (handle_) {
    if (entered_) {
      if (auto exit_proc = reinterpret_cast<ModuleExitProc>(::dlsym(handle_, "ModuleExit"))) exit_proc();
    }
    ::dlclose(handle_);
  }
}

}  // namespace qm::vst3
