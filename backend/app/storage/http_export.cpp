#include "app/storage/http_export.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "app/storage/export_progress.hpp"
#include "app/storage/workspace.hpp"
#include "common/log.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

thread_local std::optional<std::vector<std::string>> t_pass_dirs;

std::mutex g_cleanup_mutex;
TempDirCleanup g_cleanup;

TempDirCleanup cleanup_function() {
  std::lock_guard lock(g_cleanup_mutex);
  return g_cleanup ? g_cleanup : TempDirCleanup(default_safe_cleanup_temp_dir);
}

}  // namespace

Json export_progress_status() { return export_progress::snapshot(); }

Json export_cancel() {
  Json out = Json::object();
  out["accepted"] = export_progress::request_cancel();
  return out;
}

bool dev_format_switch(const char* variable) {
  if (!DEV_FORMATS_AVAILABLE) return false;
  const char* value = std::getenv(variable);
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

bool register_export_pass_temp_dir(const std::string& path) {
  if (!t_pass_dirs) return false;
  t_pass_dirs->push_back(path);
  return true;
}

std::optional<std::vector<std::string>> current_export_pass_dirs() { return t_pass_dirs; }

void set_export_temp_dir_cleanup(TempDirCleanup cleanup) {
  std::lock_guard lock(g_cleanup_mutex);
  g_cleanup = std::move(cleanup);
}

// One guarded removal for every temporary folder: the checks live beside the
// folders' creation, resolved as the removal will see them.
bool default_safe_cleanup_temp_dir(const std::string& path) { return cleanup_registered_temp_dir(path); }

ExportPass::ExportPass(std::string fmt, std::size_t region_count) : saved_(std::move(t_pass_dirs)) {
  t_pass_dirs.emplace();
  try {
    export_progress::start(Json(std::move(fmt)), Json(static_cast<std::int64_t>(region_count)));
  } catch (...) {
    t_pass_dirs = std::move(saved_);
    throw;
  }
}

ExportPass::~ExportPass() {
  std::vector<std::string> dirs = t_pass_dirs ? std::move(*t_pass_dirs) : std::vector<std::string>{};
  auto cleanup = cleanup_function();
  for (const auto& dir : dirs) {
    try {
      cleanup(dir);
    } catch (...) {
    }
  }
  t_pass_dirs = std::move(saved_);
  export_progress::finish();
}

std::size_t export_region_count(const Json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("regions");
  if (it == payload.end()) return 0;
  return it->is_array() || it->is_object() ? it->size() : 0;
}

}  // namespace qm::app
