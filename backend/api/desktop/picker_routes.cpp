#include "api/desktop/picker_routes.hpp"

#include <filesystem>
#include <mutex>

#include "app/app_routes.hpp"
#include "app/backend_server.hpp"
#include "app/storage_paths.hpp"
#include "platform/pickers/pickers.hpp"

namespace qm::api {

namespace {

using app::bind_json_route_handler;
using app::expand_user;
using app::home_folder;
using app::register_exit_handler;
using pickers::PickerKind;

std::string text_field(const Json& payload, const char* key) {
  return payload.contains(key) && payload[key].is_string() ? payload[key].get<std::string>() : std::string();
}

Json pick(PickerKind kind, const Json& payload) {
  // No dialog service exists on Linux: answer at once, start nothing.
  if constexpr (!pickers::ON_WINDOWS && !pickers::ON_MACOS) return pickers::picker_unavailable(kind);
  const Json extensions = kind == PickerKind::File && payload.contains("extensions") ? payload["extensions"] : Json();
  auto values = pickers::picker_values(kind, picker_initial_folder(text_field(payload, "initial_dir")),
                                       text_field(payload, "prompt"), text_field(payload, "suggested_name"));
  auto runner = pickers::process_dialog_runner();
  if constexpr (pickers::ON_WINDOWS)
    return pickers::windows_picker(*runner, kind, values, extensions, pickers::PICKER_LIMIT);
  return pickers::mac_picker(*runner, kind, values, pickers::PICKER_LIMIT);
}

}  // namespace

std::string picker_initial_folder(std::string_view initial_dir) {
  std::string path = expand_user(initial_dir.empty() ? std::string_view("~") : initial_dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return home_folder();
  return path;
}

void install_picker_routes() {
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { register_exit_handler("pickers", [] { pickers::stop_all_dialogs(); }); });
  bind_json_route_handler("browse_folder", [](const Json& p, http::Request&) { return pick(PickerKind::Folder, p); });
  bind_json_route_handler("browse_file", [](const Json& p, http::Request&) {
    Json reply = pick(PickerKind::File, p);
    return pickers::require_picked_extension(reply, p.contains("extensions") ? p["extensions"] : Json());
  });
  bind_json_route_handler("browse_audio_files",
                          [](const Json& p, http::Request&) { return pick(PickerKind::AudioFiles, p); });
  bind_json_route_handler("browse_save_file", [](const Json& p, http::Request&) { return pick(PickerKind::Save, p); });
}

}  // namespace qm::api
