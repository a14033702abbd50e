/*
 * Turns a JSON bake request into one baked file and a reply that names it. The payload is
 * validated first, then the source path is held against the allowed roots, and only then does the
 * bake run. Refusals and failed bakes leave as HTTP errors, while clipping merely adds warnings to
 * a successful reply.
 */
#include "api/fx/fx_native_bake_route.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "api/export/frame/export_steps.hpp"
#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/clip_meter.hpp"
#include "common/real_path.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"

namespace qm::api {

// Without a rack, or when its gain is NaN or infinite, the bake gets 0.0 dB, so the request always
// carries a finite number.
double fx_rack_input_gain_db() {
  const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
  const double gain = rack ? rack->input_gain_db() : 0.0;
  return std::isfinite(gain) ? gain : 0.0;
}

Json fx_native_bake(const Json& payload) {
  plugins::BakeRequest request;
  try {
    request = plugins::validate_request(payload);
  } catch (const plugins::BakeRequestError& e) {
    http::HttpError refusal(400, e.what());
    if (e.what() == plugins::PLUGIN_OUTSIDE_SEARCH_PATHS)
      refusal.with("hint", std::string(plugins::PLUGIN_SEARCH_PATHS_HINT));
    throw refusal;
  }
  // A bake reads its source like every route that takes a path.
  if (!app::inside_allowed_root(real_path(request.source_path))) throw app::outside_allowed_roots();
  // Set after validation, so the rack's gain replaces whatever the validated request held in this
  // field.
  request.input_gain_db = fx_rack_input_gain_db();
  std::string path;
  plugins::BakeClip clip;
  try {
    path = plugins::bake(request, {}, &clip);
  } catch (const RuntimeError& e) {
    throw http::HttpError(502, std::string("native FX bake failed: ") + e.what());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["path"] = path;
  // The file is 24-bit integer, as callers expect; what it clipped is named.
  Json warnings = Json::array();
  // The two counts are tested separately, so a reply may carry both warnings, one of them, or an
  // empty array.
  if (clip.clipped > 0)
    warnings.push_back(clipping_warning(fs::path(path).filename().string(), clip.clipped, clip.peak, "PCM_24"));
  if (clip.held_full_scale > 0)
    warnings.push_back(held_full_scale_warning(fs::path(path).filename().string(), clip.held_full_scale));
  reply["warnings"] = std::move(warnings);
  return reply;
}

void install_fx_native_bake_route() {
  app::bind_json_route_handler("fx_native_bake",
                               [](const Json& payload, http::Request&) { return fx_native_bake(payload); });
  set_baked_output_test([](const fs::path& path) { return plugins::is_baked_output(path.string()); });
}

}  // namespace qm::api
