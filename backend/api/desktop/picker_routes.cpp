#include "api/desktop/picker_routes.hpp"

#include <filesystem>
#include <mutex>

#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/backend_server.hpp"
#include "app/storage/storage_paths.hpp"
#include "http/http_core.hpp"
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

// What the user chose on the Linux desktop becomes readable as the routes'
// own folders do: a chosen folder a persisted root, the folder of each chosen
// audio file a root for this session. A save name is registered by the
// export that writes it.
void register_choice(PickerKind kind, const Json& reply) {
  if (kind == PickerKind::Folder) {
    if (reply.contains("path") && reply["path"].is_string())
      app::keep_place(reply["path"].get<std::string>(), app::PlaceOrigin::Chosen);
  } else if (kind == PickerKind::File) {
    if (reply.contains("path") && reply["path"].is_string()) app::keep_sample_folder(reply["path"].get<std::string>());
  } else if (kind == PickerKind::AudioFiles && reply.contains("paths") && reply["paths"].is_array()) {
    for (const Json& path : reply["paths"])
      if (path.is_string()) app::keep_sample_folder(path.get<std::string>());
  }
}

Json pick(PickerKind kind, const Json& payload) {
  const Json extensions = kind == PickerKind::File && payload.contains("extensions") ? payload["extensions"] : Json();
  if constexpr (!pickers::ON_WINDOWS && !pickers::ON_MACOS) {
    // Without a desktop session there is nothing to show a dialog on: a
    // missing service, answered at once, with nothing started.
    if (!pickers::linux_desktop_present()) throw http::HttpError(503, pickers::PICKER_NO_DESKTOP_ERROR);
  }
  auto values = pickers::picker_values(kind, picker_initial_folder(text_field(payload, "initial_dir")),
                                       text_field(payload, "prompt"), text_field(payload, "suggested_name"));
  auto runner = pickers::process_dialog_runner();
  if constexpr (!pickers::ON_WINDOWS && !pickers::ON_MACOS) {
    Json reply = pickers::zenity_picker(*runner, kind, values, extensions, pickers::PICKER_LIMIT);
    // The file route refuses a wrong extension before anything is registered.
    if (kind == PickerKind::File) reply = pickers::require_picked_extension(reply, extensions);
    register_choice(kind, reply);
    return reply;
  }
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
