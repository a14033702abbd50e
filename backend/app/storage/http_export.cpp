/*
 * Answers the progress poll, the cancel request and the development-feature query, and brackets an
 * export with the start and end of the shared progress record. The handlers hold no state of their
 * own: they read or mark the record in export_progress, which ExportPass starts and finishes.
 */
#include "app/storage/http_export.hpp"

#include <cstdlib>

#include "app/storage/export_progress.hpp"

namespace qm::app {

Json export_progress_status() { return export_progress::snapshot(); }

Json export_cancel() {
  Json out = Json::object();
  // True means that the request was noted, not that the export has stopped already.
  out["accepted"] = export_progress::request_cancel();
  return out;
}

bool dev_format_switch(const char* variable) {
  if (!DEV_FORMATS_AVAILABLE) return false;
  const char* value = std::getenv(variable);
  // An unset variable and values such as "true" or "01" leave the switch off.
  return value != nullptr && std::string_view(value) == "1";
}

Json dev_features() {
  Json out = Json::object();
  out["exzImport"] = dev_format_switch("QUILLMERE_DEV_EXZ_IMPORT");
  out["nsmp3Import"] = dev_format_switch("QUILLMERE_DEV_NSMP3_IMPORT");
  out["corvane"] = dev_format_switch("QUILLMERE_DEV_CORVANE");
  return out;
}

void register_export_progress_routes(http::App& app) {
  app.add_route("GET", "/api/export/progress",
                [](http::Request&) { return http::Response::json(export_progress_status()); },
                {"export_progress_status"});
  app.add_route("POST", "/api/export/cancel", [](http::Request&) { return http::Response::json(export_cancel()); },
                {"export_cancel"});
  app.add_route("GET", "/api/dev-features", [](http::Request&) { return http::Response::json(dev_features()); },
                {"dev_features"});
}

ExportPass::ExportPass(std::string fmt, std::size_t region_count) {
  export_progress::start(Json(std::move(fmt)), Json(static_cast<std::int64_t>(region_count)));
}

// Runs during unwinding too, so a handler that throws does not leave the record active.
ExportPass::~ExportPass() { export_progress::finish(); }

std::size_t export_region_count(const Json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("regions");
  if (it == payload.end()) return 0;
  // A string or number under "regions" counts as 0 instead of failing.
  return it->is_array() || it->is_object() ? it->size() : 0;
}

}  // namespace qm::app
