#pragma once
// A flat voice result (regions with a layer index, layer names) as the
// nested instrument of a whole-pack import. Its key order and its reading of
// a layer index (compared as a number, never converted from text) are the
// pack import's own; the X7L import has its own form in model/.
#include <cstdint>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::ppf {

// instrumentId "<fmt>_instrument_<index>", name (project_name, else
// "Instrument <index + 1>"), layers (one per name in `layers`, "Layer 1" when
// there is none: layerId "<fmt>_layer_<index>_<pos>", name, the regions whose
// layerIndex (0 when missing) is the position, samples [], muted and solo
// false), selectedLayerId, sourceFormat, sourceInstrumentIndex. The regions
// are moved from `res` into their layers; one with a layer index that names
// no layer is left out.
qm::Json flat_to_nested_instrument(qm::Json res, std::int64_t index, std::string_view source_format = "ppf");

}  // namespace qm::formats::ppf
