/*
 * Decides which records the host can load, writes the reason when it cannot, and looks up a
 * loadable twin for the others. mark_host_support does both steps; point_vst2_twins can run again
 * alone once records have been renamed or split. Architecture checks look only at folder names and
 * file headers and load no binary. A file they cannot judge gets an empty reason, which counts as
 * supported.
 */
#include "plugins/catalogue/scanner/host_marks.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// The expected x64 binary settles the matter. Failing that, a visible folder ending in "-win"
// shows that the bundle does target Windows, so the missing binary is reported. With no such
// folder, or an unreadable one, nothing is claimed.
std::string bundle_reason(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::size_t cut = trimmed.find_last_of("/\\");
  // The binary carries the bundle's own stem: "Foo.vst3" is expected to hold
  // Contents/x86_64-win/Foo.vst3.
  const std::string stem = strip_extension(cut == std::string::npos ? trimmed : trimmed.substr(cut + 1));
  std::error_code ec;
  const fs::path contents = fs::path(path) / "Contents";
  if (fs::is_regular_file(contents / "x86_64-win" / (stem + ".vst3"), ec)) return "";
  fs::directory_iterator it(contents, ec);
  if (ec) return "";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return "";
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.' && ends_with(name, "-win")) return std::string(VST3_WIN_NO_X64_REASON);
  }
  return "";
}

// Each byte is widened to unsigned before its shift, since a promoted int could overflow at 24
// bits. The caller guarantees four bytes from `at`.
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Reads the machine type from the Windows executable header. Only the first 4096 bytes are
// examined, so a header that starts beyond them is left unjudged.
std::string pe_reason(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::vector<unsigned char> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return "";
  // Offset 60 of the DOS header holds the position of the PE header. The 64-bit type keeps pe + 6
  // from wrapping for a huge stored value; the six bytes are the signature and the machine field.
  const std::uint64_t pe = le32(head, 60);
  if (pe + 6 > head.size()) return "";
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return "";
  // Stored low byte first: 4C 01 reads as 0x014C (32-bit x86) and 64 AA as 0xAA64 (ARM64).
  const unsigned machine = head[pe + 4] | head[pe + 5] << 8;
  if (machine == 0x014C) return std::string(VST3_WIN_32BIT_REASON);
  if (machine == 0xAA64) return std::string(VST3_WIN_ARM64_REASON);
  return "";
}

// Lower-case ASCII, without white space, "-", "_" and ".".
std::string twin_key(std::string_view name) {
  // "Foo-Bar 2.1" becomes "foobar21". Bytes outside ASCII pass unchanged, and a name made of
  // separators alone gives an empty key.
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '_' || c == '.')
      continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

// The bundle or file a record loads: its bundle for a class of a bundle.
std::string loaded_file(const PluginRecord& p) {
  std::string path = text_or_empty(p, "bundle_path");
  if (path.empty()) {
    path = text_or_empty(p, "path");
    const std::size_t marker = path.find(PLUGIN_CLASS_MARKER);
    if (marker != std::string::npos) path.resize(marker);
  }
  return path;
}

// The file name, less its extension, of the bundle or file a record loads.
std::string file_stem(const PluginRecord& p) {
  std::string path = loaded_file(p);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  return strip_extension(cut == std::string::npos ? path : path.substr(cut + 1));
}

}  // namespace

bool is_hostable_type(std::string_view type) { return type == "VST3" || type == "AU"; }

// Stores addresses of the records, so their list must not grow or be reordered while the index is
// in use. An empty name key may be stored, but find never looks it up.
void TwinIndex::add(const PluginRecord& loadable) {
  by_name_[twin_key(required_text(loadable, "name"))] = &loadable;
  const std::string file = twin_key(file_stem(loadable));
  if (!file.empty()) by_file_.try_emplace(file, &loadable);
}

// Both keys are tried on class names before either is tried on file names. A VST2 called "Foo" in
// "FooBar.dll" asks for "foo", then "foobar", among the names, and then the same two among the
// files.
const PluginRecord* TwinIndex::find(const PluginRecord& vst2) const {
  const std::string keys[] = {twin_key(required_text(vst2, "name")), twin_key(file_stem(vst2))};
  for (const auto* index : {&by_name_, &by_file_}) {
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      auto it = index->find(key);
      if (it != index->end()) return it->second;
    }
  }
  return nullptr;
}

// A path that does not exist is no directory, so it reaches pe_reason, fails to open and gives "".
std::string win_vst3_arch_reason(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return bundle_reason(path);
  return pe_reason(path);
}

// The folder of a bundle that holds the binary this build loads.
constexpr std::string_view LINUX_BUNDLE_ARCH =
#if defined(__x86_64__)
    "x86_64-linux";
#elif defined(__aarch64__)
    "aarch64-linux";
#elif defined(__i386__)
    "i386-linux";
#elif defined(__arm__)
    "armv7l-linux";
#else
    "unknown-linux";
#endif

std::string linux_vst3_binary_reason(const std::string& path) {
  // A class of a bundle names it as "<bundle>|class=<id>".
  std::string trimmed = path.substr(0, path.find("|class="));
  std::error_code ec;
  if (!fs::is_directory(trimmed, ec)) return "";
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes had to go first, because filename() of a path ending in one is empty.
  // "/usr/lib/vst3/Foo.vst3" on x86_64 leads to Contents/x86_64-linux/Foo.so inside the bundle.
  const std::string stem = strip_extension(fs::path(trimmed).filename().string());
  const fs::path binary = fs::path(trimmed) / "Contents" / std::string(LINUX_BUNDLE_ARCH) / (stem + ".so");
  if (fs::is_regular_file(binary, ec)) return "";
  return "This VST3 bundle holds no binary for this system: " + binary.string() + " is missing.";
}

void mark_host_support(PluginList& plugins, std::string_view platform) {
  const bool win = platform == "win32";
  const bool linux_host = platform == "linux";
  for (auto& p : plugins) {
    const std::string type = text_or_empty(p, "type");
    (void)required_text(p, "name");  // every record has a name
    // Only VST3 on Windows or Linux is checked for its binary; AU, and VST3 on other platforms,
    // counts as supported by its type alone.
    if (is_hostable_type(type)) {
      const std::string arch = win && type == "VST3"          ? win_vst3_arch_reason(text_or_empty(p, "path"))
                               : linux_host && type == "VST3" ? linux_vst3_binary_reason(text_or_empty(p, "path"))
                                                              : "";
      p["supported"] = arch.empty();
      p["unsupported_reason"] = arch;
    } else {
      p["supported"] = false;
      p["unsupported_reason"] = VST2_UNSUPPORTED_REASON;
    }
  }
  point_vst2_twins(plugins, platform);
}

void point_vst2_twins(PluginList& plugins, std::string_view platform) {
  const bool win = platform == "win32";
  TwinIndex twins;
  for (const auto& p : plugins) {
    if (is_hostable_type(text_or_empty(p, "type"))) twins.add(p);
  }
  // Marks are collected first: the twin index points into the records.
  std::vector<std::pair<std::string, std::string>> marks(plugins.size());
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const PluginRecord& p = plugins[i];
    if (is_hostable_type(text_or_empty(p, "type"))) continue;
    const PluginRecord* twin = twins.find(p);
    // On Windows a twin the host cannot load is no help, so the VST2 stays without one. The check
    // uses the bundle of a class record, because the class path itself is no file.
    if (twin && win && text_or_empty(*twin, "type") == "VST3" && !win_vst3_arch_reason(loaded_file(*twin)).empty())
      twin = nullptr;
    if (twin) marks[i] = {text_or_empty(*twin, "path"), text_or_empty(*twin, "type")};
  }
  // Hostable records are written too, with empty text, which clears marks left by an earlier run.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    plugins[i]["alternative_path"] = marks[i].first;
    plugins[i]["alternative_type"] = marks[i].second;
  }
}

}  // namespace qm::plugins
