/*
 * Imports a sample bank named by path and answers with the regions, layers and instruments to
 * load. One function, load_bank, does the work for both formats; a BankRoute supplies the key, the
 * texts, the default layers and the reader that differ. The path is checked, a private folder is
 * chosen, the reader fills it and returns a record, and the reply is built from that record with
 * fallbacks for absent parts. A failure leaves as an HttpError before any reply is built.
 */
#include "api/import_routes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "app/app_routes.hpp"
#include "app/audio_store.hpp"
#include "app/http_core.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "sampling/region_map_mode.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

// What differs between the bank formats on the common import-by-path road.
struct BankRoute {
  // The views own nothing; they point at string literals, which live as long as the program. A
  // route built from temporary strings would leave them dangling.
  std::string_view path_key;   // "sf2_path" / "gig_path"
  std::string_view tag;        // the private folder's format tag, and the log tag's head
  std::string_view not_found;  // 404 text before the path
  std::string_view format;     // the reply's "format" fallback; empty: no such key
  // Sent with status 500 when read returns no value.
  std::string_view unreadable;
  // The two halves of the 422 text, placed before and after the counts from the import report.
  std::string_view empty_opening, empty_closing;
  // Layer names for the reply when the reader gives none.
  std::vector<std::string_view> default_layers;
  std::function<std::optional<Json>(const std::string& path, const std::string& folder)> read;
};

// A count absent from the report reads as "0", so the refusal text stays complete even with an
// empty report.
std::string count_text(const Json& report, const char* key) {
  const Json* value = find_key(report, key);
  return value == nullptr ? std::string("0") : value_text(*value);
}

Json load_bank(const BankRoute& route, const Json& payload) {
  const std::string path = payload.at(std::string(route.path_key)).get<std::string>();
  const std::string log_tag = std::string(route.tag) + " LOAD";
  std::error_code ec;
  // The error_code overload does not throw; a path whose state cannot be determined answers 404
  // like a missing one.
  if (path.empty() || !fs::exists(path, ec) || ec) throw HttpError(404, std::string(route.not_found) + path);
  log_line(log_tag, "Selected: " + path);
  // Hashing a FIFO or a device would wait or read forever.
  struct stat st {};
  // stat follows symbolic links, so a link to a device is refused as well. Directories, and paths
  // stat fails on, pass this check and are left to the steps below.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw HttpError(500, "Cannot read " + path + " to identify it: not a regular file");
  const std::string folder = app::materialized_dir_for(path, route.tag);
  log_line(log_tag, "materializing to " + folder);

  std::optional<Json> result = route.read(path, folder);
  if (!result) throw HttpError(500, std::string(route.unreadable));
  const Json regions = value_default(*result, "regions", Json::array());
  const Json report = value_default(*result, "import_report", Json::object());
  // With 3 instruments and 10 zones seen and skipped, the SF2 text reads "... Instruments: 3,
  // Zones seen: 10, Zones skipped: 10. Check the server log for details."
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, std::string(route.empty_opening) + count_text(report, "instruments_found") +
                             ", Zones seen: " + count_text(report, "zones_seen") +
                             ", Zones skipped: " + count_text(report, "zones_skipped") +
                             std::string(route.empty_closing));

  Json instruments = value_default(*result, "instruments", Json::array());
  if (!instruments.is_array() || instruments.empty()) instruments = Json::array();
  // The classifier works on a record and changes it in place, so the instruments are wrapped in a
  // small object here and read back from it for the reply.
  Json classified = Json{{"instruments", std::move(instruments)}};
  sampling::with_instrument_map_modes(classified);

  // The reader must supply this key, as at() throws without it. The reply keeps the value as it
  // is, while map mode detection gets an empty string in place of a non-string.
  const Json& project_name = result->at("project_name");
  const Json name = project_name.is_string() ? project_name : Json("");
  const Json layers = value_default(*result, "layers", Json::array());
  const Json* group = find_key(*result, "layer_group_name");
  const Json* active = find_key(*result, "activeInstrumentId");
  Json defaults = Json::array();  // a fresh list for every reply
  for (std::string_view layer : route.default_layers) defaults.push_back(std::string(layer));
  // True only for a route with a format text. It switches on both the "format" key and the
  // reader's own choice of samples folder further down.
  const bool reader_names_format = !route.format.empty();
  Json reply = Json::object();
  reply["success"] = true;
  if (reader_names_format) {
    const Json* format = find_key(*result, "format");
    reply["format"] = format != nullptr && truthy(*format) ? *format : Json(std::string(route.format));
  }
  reply["project_name"] = project_name;
  // Only an absent key falls back to the project name; a null the reader set is passed on.
  reply["layer_group_name"] = group != nullptr ? *group : project_name;
  reply[std::string(route.path_key)] = path;
  reply["regions"] = regions;
  reply["layers"] = layers.is_array() && !layers.empty() ? layers : defaults;
  reply["instruments"] = classified["instruments"];
  reply["activeInstrumentId"] = active != nullptr ? *active : Json(nullptr);
  // The private folder is the answer unless the route has a format and the reader reports a
  // non-empty folder of its own.
  Json samples_dir = folder;
  if (reader_names_format) {
    const Json* reader_dir = find_key(*result, "extracted_samples_dir");
    if (reader_dir != nullptr && truthy(*reader_dir)) samples_dir = *reader_dir;
  }
  reply["extracted_samples_dir"] = samples_dir;
  reply["import_report"] = report;
  reply["map_mode_detection"] = sampling::detect_regions_map_mode(name, regions);
  return reply;
}

// Built once, on the first call, and shared by later requests, so load_bank takes it const. The
// empty format keeps "format" out of the SF2 reply.
const BankRoute& sf2_route() {
  static const BankRoute route{
      "sf2_path",
      "SF2",
      "SF2 file not found: ",
      "",
      "Failed to parse SF2 file. Check the server log for details.",
      "SF2 loaded but no playable regions were found. Instruments: ",
      ". Check the server log for details.",
      {"Sustain", "Legato Up", "Legato Down", "Note Off"},
      [](const std::string& path, const std::string& folder) { return formats::sf2::read_sf2(path, folder); }};
  return route;
}

// The non-empty format adds the "format" key to the reply and lets the reader's folder replace the
// private one.
const BankRoute& gig_route() {
  static const BankRoute route{
      "gig_path",
      "GIG",
      "GIG file not found: ",
      "gig",
      "Failed to parse GIG file. Check the server log for details.",
      "GIG loaded but no playable regions were found. Instruments: ",
      ". This can happen if every sample in the file uses GigaStudio's proprietary compression, which isn't "
      "supported \xE2\x80\x94 re-save the file as uncompressed if your GIG editor supports that.",
      {"Sustain"},
      [](const std::string& path, const std::string& folder) { return formats::gig::read_gig(path, folder); }};
  return route;
}

}  // namespace

Json load_sf2_endpoint(const Json& payload) { return load_bank(sf2_route(), payload); }

Json load_gig_endpoint(const Json& payload) { return load_bank(gig_route(), payload); }

void install_import_routes() {
  app::bind_json_route_handler("load_sf2_endpoint",
                               [](const Json& payload, qm::http::Request&) { return load_sf2_endpoint(payload); });
  app::bind_json_route_handler("load_gig_endpoint",
                               [](const Json& payload, qm::http::Request&) { return load_gig_endpoint(payload); });
}

}  // namespace qm::api
