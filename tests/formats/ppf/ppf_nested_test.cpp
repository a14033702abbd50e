// A flat voice result nested into layers that hold their regions.
#include <gtest/gtest.h>

#include "formats/ppf/ppf_nested.hpp"

using qm::Json;

TEST(PpfNestedInstrument, LayersHoldTheirRegionsInOrder) {
  Json flat = {{"project_name", "Strings"},
               {"layers", {"Element 1", "Element 3"}},
               {"regions",
                {{{"id", "a"}, {"layerIndex", 1}},
                 {{"id", "b"}},
                 {{"id", "c"}, {"layerIndex", 1.0}},
                 {{"id", "d"}, {"layerIndex", 0}},
                 {{"id", "e"}, {"layerIndex", 7}},
                 {{"id", "f"}, {"layerIndex", "1"}}}}};
  // Each region goes to the layer its numeric layerIndex names, in input order: a and c (1 and
  // 1.0) land in the second layer, d in the first. A region without an index, b, also falls to the
  // first. Index 7 is past the two layers and "1" is a string, so e and f are dropped. The field
  // itself is copied unchanged, which is why 1.0 keeps its spelling in the expected text.
  const Json nested = qm::formats::ppf::flat_to_nested_instrument(std::move(flat), 3, "ppf");
  EXPECT_EQ(
      nested.dump(),
      R"({"instrumentId":"ppf_instrument_3","name":"Strings","layers":[)"
      R"({"layerId":"ppf_layer_3_0","name":"Element 1","regions":[{"id":"b"},{"id":"d","layerIndex":0}],"samples":[],"muted":false,"solo":false},)"
      R"({"layerId":"ppf_layer_3_1","name":"Element 3","regions":[{"id":"a","layerIndex":1},{"id":"c","layerIndex":1.0}],"samples":[],"muted":false,"solo":false}],)"
      R"("selectedLayerId":"ppf_layer_3_0","sourceFormat":"ppf","sourceInstrumentIndex":3})");
}

TEST(PpfNestedInstrument, DefaultsForAnEmptyRecord) {
  // The empty name becomes "Instrument 1", the index 0 plus one, and the absent layer list yields
  // a single layer that takes the region.
  const Json nested =
      qm::formats::ppf::flat_to_nested_instrument({{"project_name", ""}, {"regions", {{{"id", "x"}}}}}, 0);
  EXPECT_EQ(nested["instrumentId"], "ppf_instrument_0");
  EXPECT_EQ(nested["name"], "Instrument 1");
  ASSERT_EQ(nested["layers"].size(), 1u);
  EXPECT_EQ(nested["layers"][0]["name"], "Layer 1");
  EXPECT_EQ(nested["layers"][0]["regions"].size(), 1u);
  EXPECT_EQ(nested["selectedLayerId"], "ppf_layer_0_0");
}
