#pragma once
// One flat reader result (regions tagged with a layer index, and the layer
// names) as an instrument record with one layer record per layer name, the
// form the multi-instrument imports hand to the front-end.
#include <cstdint>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

// `res` is taken by value: its regions move into the layers. Reads `layers`
// (default the one name "Layer 1"), `regions` and `project_name` (default
// "Instrument <index + 1>"). Ids are "<tag>_instrument_<index>" and
// "<tag>_layer_<index>_<position>". A region whose layerIndex has no integer
// reading fails with the conversion error; regions of no listed layer are
// left out.
Json flat_to_nested_instrument(Json res, std::int64_t index, std::string_view source_format = "x7l");

}  // namespace qm::model
