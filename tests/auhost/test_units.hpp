#pragma once
// Small Audio Units written against our layer, for the tool's test build and
// the tests: QmTestGain (aufx/QmGn/QmTs), QmTestDelay (aufx/QmDl/QmTs) and
// QmTestSynth (aumu/QmSy/QmTs). Their bundles are the fixtures under
// tests/fixtures/au/.
#include "platform/au/au.hpp"

namespace qm::au::testing {

// Adds the three units to `registry` and the gain unit's view to `views`.
void register_test_units(Registry& registry, ViewFactories& views);

// The view bundle of the gain unit's editor.
inline constexpr const char* GAIN_VIEW_BUNDLE = "QmTestGainView.bundle";
inline constexpr const char* GAIN_VIEW_CLASS = "QmTestGainView";

}  // namespace qm::au::testing
