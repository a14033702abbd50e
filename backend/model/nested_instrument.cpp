/*
 * Sorts a flat result's regions into one record per layer name and wraps them as an instrument.
 * Regions are moved, not copied, so their layer indexes are gathered first.
 */
#include "model/nested_instrument.hpp"

#include <string>
#include <vector>

namespace qm::model {

namespace {

std::int64_t layer_of(const Json& region) {
  // A missing or falsy index puts the region in the first layer.
  const Json* index = find_key(region, "layerIndex");
  return truthy(index) ? strict_int(*index) : 0;
}

}  // namespace

Json flat_to_nested_instrument(Json res, std::int64_t index, std::string_view source_format) {
  const std::string tag(source_format);
  // The fallback name gives the instrument a first layer, which `selectedLayerId` needs below.
  Json names = truthy(find_key(res, "layers")) ? res["layers"] : Json::array({"Layer 1"});
  std::vector<Json> regions;
  if (Json* list = res.is_object() && res.contains("regions") ? &res["regions"] : nullptr; list && list->is_array()) {
    for (auto& region : *list) regions.push_back(std::move(region));
  }
  std::vector<std::int64_t> layer_index;
  layer_index.reserve(regions.size());
  // Runs before the first region is moved into a layer, since a moved-from record no longer holds
  // its index.
  for (const auto& region : regions) layer_index.push_back(layer_of(region));

  Json layers = Json::array();
  for (std::size_t p = 0; p < names.size(); ++p) {
    Json picked = Json::array();
    for (std::size_t r = 0; r < regions.size(); ++r) {
      // An index equals at most one position, so no region is moved twice.
      if (layer_index[r] == static_cast<std::int64_t>(p)) picked.push_back(std::move(regions[r]));
    }
    Json layer = Json::object();
    layer["layerId"] = tag + "_layer_" + std::to_string(index) + "_" + std::to_string(p);
    layer["name"] = names[p];
    layer["regions"] = std::move(picked);
    layer["samples"] = Json::array();
    layer["muted"] = false;
    layer["solo"] = false;
    layers.push_back(std::move(layer));
  }
  const Json* project = find_key(res, "project_name");
  Json inst = Json::object();
  inst["instrumentId"] = tag + "_instrument_" + std::to_string(index);
  inst["name"] = truthy(project) ? *project : Json("Instrument " + std::to_string(index + 1));
  // Has to come before `layers` is moved into the instrument on the next line.
  inst["selectedLayerId"] = layers[0]["layerId"];
  inst["layers"] = std::move(layers);
  inst["sourceFormat"] = tag;
  inst["sourceInstrumentIndex"] = index;
  return inst;
}

}  // namespace qm::model
