#include "plugins/catalogue/scanner/walk.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "common/real_path.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/scanner/library_exports.hpp"
#include "plugins/catalogue/scanner/manufacturer.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

struct Listing {
  std::vector<std::string> folders;  // links to folders included
  std::vector<std::string> files;    // everything else, entries of unknown kind included
};

// The folder's entries in the order the system lists them; nullopt when it
// cannot be listed.
std::optional<Listing> list_folder(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  Listing listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code kind_ec;
    const bool dir = it->is_directory(kind_ec);
    (dir && !kind_ec ? listing.folders : listing.files).push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return listing;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Visits `folder` and, unless `visit` leaves them out, its subfolders in
// order, each with everything below it. `visit` gets the listing and
// answers the subfolder names to enter; a real folder met again is skipped.
void walk(const std::string& folder, std::set<std::string>& visited,
          const std::function<std::vector<std::string>(const std::string&, const Listing&)>& visit) {
  if (!visited.insert(real_path(folder)).second) return;
  auto listing = list_folder(folder);
  if (!listing) return;
  for (const auto& name : visit(folder, *listing)) walk(join(folder, name), visited, visit);
}

PluginRecord make_record(const std::string& path, const std::string& name, const std::string& type,
                         const std::string& manufacturer) {
  PluginRecord record = Json::object();
  record["name"] = strip_extension(name);
  record["path"] = path;
  record["type"] = type;
  record["manufacturer"] = manufacturer;
  return record;
}

}  // namespace

bool has_bundle_suffix(std::string_view lower_name) {
  for (auto suffix : BUNDLE_SUFFIXES) {
    if (ends_with(lower_name, suffix)) return true;
  }
  return false;
}

PluginList scan_bundle_dirs(const std::string& root, std::string_view ext, const std::string& plugin_type) {
  PluginList records;
  if (!is_folder(root)) return records;
  std::set<std::string> visited;
  walk(root, visited, [&](const std::string& folder, const Listing& listing) {
    std::vector<std::string> enter;
    for (const auto& name : listing.folders) {
      const std::string lower = to_lower(name);
      if (ends_with(lower, ext)) {
        const std::string path = join(folder, name);
        records.push_back(make_record(path, name, plugin_type, get_plugin_manufacturer(path)));
      } else if (!has_bundle_suffix(lower)) {
        enter.push_back(name);
      }
    }
    return enter;
  });
  return records;
}

PluginList scan_plugin_files(const std::string& root, std::string_view ext, const std::string& plugin_type) {
  PluginList records;
  if (!is_folder(root)) return records;
  std::set<std::string> visited;
  walk(root, visited, [&](const std::string& folder, const Listing& listing) {
    std::vector<std::string> enter;
    for (const auto& name : listing.folders) {
      if (!has_bundle_suffix(to_lower(name))) enter.push_back(name);
    }
    for (const auto& name : listing.files) {
      if (!ends_with(to_lower(name), ext)) continue;
      const std::string path = join(folder, name);
      auto from_folder = mfg_from_directory_structure(path);
      const std::string raw = from_folder && !from_folder->empty() ? *from_folder : std::string(OTHER_UNKNOWN);
      records.push_back(make_record(path, name, plugin_type, normalise_manufacturer(raw)));
    }
    return enter;
  });
  return records;
}

PluginList scan_dll_files(const std::string& root, std::string_view platform) {
  if (platform == "win32") return scan_plugin_files(root, ".dll", "VST2");
  // Most libraries are no plug-in: only one that exports a VST2 entry
  // point is listed, or a folder of libraries would list every one.
  PluginList records = scan_plugin_files(root, ".so", "VST2");
  std::erase_if(records, [](const PluginRecord& record) {
    const Json* path = record.is_object() && record.contains("path") ? &record["path"] : nullptr;
    return path == nullptr || !path->is_string() || !is_vst2_library(path->get<std::string>());
  });
  return records;
}

}  // namespace qm::plugins
