// The instrument record built from one flat reader result.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "model/nested_instrument.hpp"

using qm::Json;
using qm::model::flat_to_nested_instrument;

// Regions go to the layer whose position equals their layerIndex, so the one with index 5 is
// dropped, as there are two layers. The instrument index 3 goes unchanged into the ids, and the
// first layer is the selected one.
TEST(NestedInstrument, LayersTakeTheirRegions) {
  Json res = {{"project_name", "Strings"},
              {"layers", {"Sustain", "Release"}},
              {"regions",
               {{{"id", 0}, {"layerIndex", 0}}, {{"id", 1}, {"layerIndex", 1}}, {{"id", 5}, {"layerIndex", 5}}}}};
  const Json inst = flat_to_nested_instrument(res, 3);
  EXPECT_EQ(
      inst.dump(),
      R"({"instrumentId":"x7l_instrument_3","name":"Strings","selectedLayerId":"x7l_layer_3_0","layers":[)"
      R"({"layerId":"x7l_layer_3_0","name":"Sustain","regions":[{"id":0,"layerIndex":0}],"samples":[],"muted":false,"solo":false},)"
      R"({"layerId":"x7l_layer_3_1","name":"Release","regions":[{"id":1,"layerIndex":1}],"samples":[],"muted":false,"solo":false}],)"
      R"("sourceFormat":"x7l","sourceInstrumentIndex":3})");
}

// An empty name becomes the index plus one, so 2 gives "Instrument 3", and without layers a single
// one is made up. A missing or null layerIndex counts as 0 and 0.7 is cut to 0, while index 1 has
// no layer and is dropped, leaving three regions. Text as an index throws.
TEST(NestedInstrument, Defaults) {
  Json res = {{"project_name", ""},
              {"regions",
               {{{"id", 0}},
                {{"id", 1}, {"layerIndex", nullptr}},
                {{"id", 2}, {"layerIndex", 1}},
                {{"id", 3}, {"layerIndex", 0.7}}}}};
  const Json inst = flat_to_nested_instrument(res, 2, "ppf");
  EXPECT_EQ(inst["name"], "Instrument 3");
  EXPECT_EQ(inst["instrumentId"], "ppf_instrument_2");
  ASSERT_EQ(inst["layers"].size(), 1u);
  EXPECT_EQ(inst["layers"][0]["name"], "Layer 1");
  EXPECT_EQ(inst["layers"][0]["layerId"], "ppf_layer_2_0");
  EXPECT_EQ(inst["layers"][0]["regions"].size(), 3u);
  EXPECT_EQ(inst["sourceFormat"], "ppf");
  EXPECT_THROW(flat_to_nested_instrument(Json{{"regions", {{{"layerIndex", "one"}}}}}, 0), qm::ValueError);
  EXPECT_EQ(flat_to_nested_instrument(Json::object(), 0)["layers"][0]["regions"].size(), 0u);
}
