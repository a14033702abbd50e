/*
 * Restores a project's saved effect rack into the shared rack, first checking the plug-in path in
 * its slots. A path is refused when it is not text, lies in a project folder, or is turned down by
 * the vetting function, which is shared state behind a mutex. Refused slots are blanked in a
 * working copy, which then goes to the rack. The vetting function has to be set beforehand, or
 * paths that reach it are refused.
 */
#include "api/export/frame/saved_rack.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "api/export/frame/export_steps.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"

namespace qm::api {

namespace {

std::mutex g_vetting_mutex;
SavedPluginVetting g_vetting;

std::optional<std::string> vet(const std::string& path) {
  SavedPluginVetting vetting;
  {
    std::lock_guard lock(g_vetting_mutex);
    // Copied under the lock and called after it is released, so a slow check does not block other
    // threads.
    vetting = g_vetting;
  }
  if (!vetting) return std::string("the plug-in catalogue is not available");
  return vetting(path);
}

bool inside_any(const std::string& path, const std::vector<std::string>& folders) {
  // Both sides go through real_path, so path and folder are compared in the same form.
  const std::string real = real_path(path);
  for (const std::string& folder : folders) {
    if (!folder.empty() && is_within(real, real_path(folder))) return true;
  }
  return false;
}

}  // namespace

void set_saved_plugin_vetting(SavedPluginVetting vetting) {
  std::lock_guard lock(g_vetting_mutex);
  g_vetting = std::move(vetting);
}

SavedRackResult restore_saved_rack(const Json* data, const std::vector<std::string>& project_folders) {
  const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
  Json errors = Json::array();
  if (truthy(data)) {
    try {
      Json vetted = *data;
      std::vector<std::string> refused;
      Json* slots = vetted.is_object() && vetted.contains("slots") ? &vetted["slots"] : nullptr;
      if (slots != nullptr && slots->is_array()) {
        for (std::size_t i = 0; i < slots->size() && i < 8; ++i) {
          Json& slot = (*slots)[i];
          const Json* path = find_key(slot, "plugin_path");
          // A slot without a path names no plug-in, so there is nothing to vet.
          if (!truthy(path)) continue;
          const std::string text = path->is_string() ? path->get<std::string>() : value_text(*path);
          std::optional<std::string> reason;
          if (!path->is_string()) reason = "its path is not text";
          else if (inside_any(text, project_folders)) reason = "it lies inside the opened project's folder";
          else reason = vet(text);
          if (!reason) continue;
          const std::string name = path->is_string() ? std::filesystem::path(text).filename().string() : "?";
          // Slot 1 with '/p/Echo.dll' under project folder '/p' gives "Slot 1 (Echo.dll): not
          // loaded, it lies inside the opened project's folder: '/p/Echo.dll'".
          refused.push_back("Slot " + std::to_string(i) + " (" + name + "): not loaded, " + *reason + ": '" + text +
                            "'");
          // The slot's other settings stay; only the plug-in is withheld,
          // and its saved record is kept for the next save.
          Json original = slot;
          // Must follow the copy above, or the kept record would lose its path.
          slot["plugin_path"] = nullptr;
          slot["withheld_record"] = std::move(original);
        }
      }
      std::vector<std::string> restored = rack->restore(vetted);
      // Refusals first, then the rack's own texts, each in slot order.
      for (std::string& text : refused) errors.push_back(std::move(text));
      for (std::string& text : restored) errors.push_back(std::move(text));
    } catch (const std::exception& error) {
      errors = Json::array({std::string(error.what())});
    }
  }
  return SavedRackResult{rack->to_dict(), std::move(errors)};
}

}  // namespace qm::api
