#include "api/import_routes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/app_routes.hpp"
#include "app/audio_store.hpp"
#include "app/http_core.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "sampling/region_map_mode.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

Json default_sf2_layers() { return Json::array({"Sustain", "Legato Up", "Legato Down", "Note Off"}); }

std::string count_text(const Json& report, const char* key) {
  const Json* value = find_key(report, key);
  return value == nullptr ? std::string("0") : value_text(*value);
}

}  // namespace

Json load_sf2_endpoint(const Json& payload) {
  const std::string path = payload.at("sf2_path").get<std::string>();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec) || ec) throw HttpError(404, "SF2 file not found: " + path);
  log_line("SF2 LOAD", "Selected: " + path);
  // Hashing a FIFO or a device would wait or read forever.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw HttpError(500, "Cannot read " + path + " to identify it: not a regular file");
  const std::string folder = app::materialized_dir_for(path, "SF2");
  log_line("SF2 LOAD", "materializing to " + folder);

  std::optional<Json> result = formats::sf2::read_sf2(path, folder);
  if (!result) throw HttpError(500, "Failed to parse SF2 file. Check the server log for details.");
  const Json regions = value_default(*result, "regions", Json::array());
  const Json report = value_default(*result, "import_report", Json::object());
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, "SF2 loaded but no playable regions were found. Instruments: " +
                             count_text(report, "instruments_found") + ", Zones seen: " +
                             count_text(report, "zones_seen") + ", Zones skipped: " +
                             count_text(report, "zones_skipped") + ". Check the server log for details.");

  Json instruments = value_default(*result, "instruments", Json::array());
  if (!instruments.is_array() || instruments.empty()) instruments = Json::array();
  Json classified = Json{{"instruments", std::move(instruments)}};
  sampling::with_instrument_map_modes(classified);

  const Json& project_name = result->at("project_name");
  const Json name = project_name.is_string() ? project_name : Json("");
  const Json layers = value_default(*result, "layers", Json::array());
  const Json* group = find_key(*result, "layer_group_name");
  const Json* active = find_key(*result, "activeInstrumentId");
  return Json{{"success", true},
              {"project_name", project_name},
              {"layer_group_name", group != nullptr ? *group : project_name},
              {"sf2_path", path},
              {"regions", regions},
              {"layers", layers.is_array() && !layers.empty() ? layers : default_sf2_layers()},
              {"instruments", classified["instruments"]},
              {"activeInstrumentId", active != nullptr ? *active : Json(nullptr)},
              {"extracted_samples_dir", folder},
              {"import_report", report},
              {"map_mode_detection", sampling::detect_regions_map_mode(name, regions)}};
}

void install_import_routes() {
  app::bind_json_route_handler("load_sf2_endpoint",
                               [](const Json& payload, qm::http::Request&) { return load_sf2_endpoint(payload); });
}

}  // namespace qm::api
