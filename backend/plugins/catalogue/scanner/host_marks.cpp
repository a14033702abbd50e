#include "plugins/catalogue/scanner/host_marks.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

std::string bundle_reason(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::size_t cut = trimmed.find_last_of("/\\");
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

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string pe_reason(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::vector<unsigned char> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return "";
  const std::uint64_t pe = le32(head, 60);
  if (pe + 6 > head.size()) return "";
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return "";
  const unsigned machine = head[pe + 4] | head[pe + 5] << 8;
  if (machine == 0x014C) return std::string(VST3_WIN_32BIT_REASON);
  if (machine == 0xAA64) return std::string(VST3_WIN_ARM64_REASON);
  return "";
}

}  // namespace

bool is_hostable_type(std::string_view type) { return type == "VST3" || type == "AU"; }

std::string win_vst3_arch_reason(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return bundle_reason(path);
  return pe_reason(path);
}

void mark_host_support(PluginList& plugins, std::string_view platform) {
  const bool win = platform == "win32";
  std::map<std::string, const PluginRecord*> twins;
  for (const auto& p : plugins) {
    if (is_hostable_type(text_or_empty(p, "type"))) twins[name_key(required_text(p, "name"))] = &p;
  }
  // Marks are collected first: the twin index points into the records.
  std::vector<Json> marks;
  marks.reserve(plugins.size());
  for (const auto& p : plugins) {
    const std::string type = text_or_empty(p, "type");
    Json m = Json::object();
    if (is_hostable_type(type)) {
      const std::string arch = win && type == "VST3" ? win_vst3_arch_reason(text_or_empty(p, "path")) : "";
      m["supported"] = arch.empty();
      m["unsupported_reason"] = arch;
      m["alternative_path"] = "";
      m["alternative_type"] = "";
    } else {
      m["supported"] = false;
      m["unsupported_reason"] = VST2_UNSUPPORTED_REASON;
      const PluginRecord* twin = nullptr;
      auto it = twins.find(name_key(required_text(p, "name")));
      if (it != twins.end()) twin = it->second;
      if (twin && win && text_or_empty(*twin, "type") == "VST3" &&
          !win_vst3_arch_reason(text_or_empty(*twin, "path")).empty()) {
        twin = nullptr;
      }
      m["alternative_path"] = twin ? text_or_empty(*twin, "path") : "";
      m["alternative_type"] = twin ? text_or_empty(*twin, "type") : "";
    }
    marks.push_back(std::move(m));
  }
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    for (auto& [key, value] : marks[i].items()) plugins[i][key] = value;
  }
}

}  // namespace qm::plugins
