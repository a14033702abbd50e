/*
 * Sorts the regions of a flat result into one layer object per layer name and wraps the layers as
 * an instrument. The layers are built first, so that each region's index can be checked against
 * their number before the region is moved in. At least one layer always exists, which the selected
 * layer relies on.
 */
#include "formats/ppf/ppf_nested.hpp"

#include <cmath>
#include <string>

namespace qm::formats::ppf {

namespace {

// The layer position a region names: its layerIndex, 0 when missing; -1 for
// a value that is no whole number.
std::int64_t layer_of(const qm::Json& region) {
  const qm::Json* index = qm::find_key(region, "layerIndex");
  if (index == nullptr) return 0;
  if (index->is_boolean()) return index->get<bool>() ? 1 : 0;
  if (index->is_number_integer()) return index->get<std::int64_t>();
  if (index->is_number_float()) {
    const double d = index->get<double>();
    // A whole real counts as its integer, so 2.0 is layer 2 while 2.5 gives -1. The 9e18 bound
    // keeps the cast inside int64, beyond which it would be undefined.
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18 ? static_cast<std::int64_t>(d) : -1;
  }
  return -1;
}

}  // namespace

qm::Json flat_to_nested_instrument(qm::Json res, std::int64_t index, std::string_view source_format) {
  const std::string fmt(source_format);
  const std::string number = std::to_string(index);
  qm::Json names = qm::Json::array();
  if (const qm::Json* layers = qm::find_key(res, "layers"); layers != nullptr && layers->is_array()) names = *layers;
  if (names.empty()) names.push_back("Layer 1");

  qm::Json layers = qm::Json::array();
  for (std::size_t pos = 0; pos < names.size(); ++pos) {
    qm::Json layer = qm::Json::object();
    layer["layerId"] = fmt + "_layer_" + number + "_" + std::to_string(pos);
    layer["name"] = names[pos];
    layer["regions"] = qm::Json::array();
    layer["samples"] = qm::Json::array();
    layer["muted"] = false;
    layer["solo"] = false;
    layers.push_back(std::move(layer));
  }
  if (qm::Json* regions = res.contains("regions") ? &res["regions"] : nullptr;
      regions != nullptr && regions->is_array()) {
    for (qm::Json& region : *regions) {
      // Read before the move below, which takes the region's content. With two layers, positions 0
      // and 1 are kept and 2 is dropped.
      const std::int64_t pos = layer_of(region);
      if (pos >= 0 && pos < static_cast<std::int64_t>(layers.size()))
        layers[static_cast<std::size_t>(pos)]["regions"].push_back(std::move(region));
    }
  }

  qm::Json out = qm::Json::object();
  out["instrumentId"] = fmt + "_instrument_" + number;
  const qm::Json* name = qm::find_key(res, "project_name");
  // The shown number counts from 1, the id from 0: index 0 is "Instrument 1".
  out["name"] = qm::truthy(name) ? *name : qm::Json("Instrument " + std::to_string(index + 1));
  // Copied out before the layers are moved into the result.
  const std::string first = layers[0]["layerId"].get<std::string>();
  out["layers"] = std::move(layers);
  out["selectedLayerId"] = first;
  out["sourceFormat"] = fmt;
  out["sourceInstrumentIndex"] = index;
  return out;
}

}  // namespace qm::formats::ppf
