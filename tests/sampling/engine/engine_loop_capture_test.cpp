// Kontakt loop capture on the real test instrument with the loop search
// service bound in process: its takes are looped, not left for review.
#include <gtest/gtest.h>

#include "analysis/auto_loop.hpp"
#include "common/json_text.hpp"
#include "engine_support.hpp"
#include "model/sample_metadata.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/engine_loop.hpp"
#include "sampling/engine/sample_plugin.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;

TEST(KontaktLoopCapture, TakesOfTheTestSynthAreLoopedByTheSearchService) {
  // The search must be bound before sample_plugin runs, because the run looks it up while it
  // processes the takes. The lambda only adapts the arguments: the audio is viewed channel first
  // and the integer rate is wrapped as Json.
  set_smart_auto_loop([](const AudioBuffer<float>& audio, std::int64_t rate, const Json& options) {
    return analysis::auto_loop::smart_auto_loop(analysis::ArrayView::channel_first(audio), Json(rate), options);
  });
  ScratchDir dir;
  SamplePluginParams p;
  p.plugin_path = QM_TEST_SYNTH_BUNDLE;
  p.output_dir = dir.path();
  p.project_name = "Looped";
  // Stepping from 57 to 69 by 12 gives notes 57 and 69, and one velocity gives one held take each,
  // hence the two looped regions counted at the end.
  p.start_note = 57;
  p.end_note = 69;
  p.step_size = 12;
  p.velocities = {127};
  p.sustain_time = 2.0;
  p.release_time = 0.2;
  p.sample_rate = 44100;
  p.kontakt_loop_capture = Json{{"enabled", true}, {"record_sustain_s", 2.0}, {"analyze_after_s", 0.3}};
  testing::internal::CaptureStderr();
  const auto result = sample_plugin(p);
  const std::string err = testing::internal::GetCapturedStderr();
  // Unbound before the first check, so that an ASSERT returning early cannot leave the search
  // bound for later tests.
  set_smart_auto_loop({});

  EXPECT_EQ(err.find("loop search service unavailable"), std::string::npos);
  const Json sidecar = parse_json(test::slurp(dir.path() / "autosampler.json"));
  int looped = 0;
  for (const auto& region : sidecar["regions"]) {
    if (region.contains("trigger") && region["trigger"] == "release") continue;
    EXPECT_EQ(region["loopStatus"], "good") << to_json_text(region, JsonStyle::Protocol);
    EXPECT_EQ(region["loopEnabled"], true);
    const auto smpl = model::read_wav_sampler_metadata(region["absolute_path"].get<std::string>());
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(smpl.has_value());
    EXPECT_EQ((*smpl)["loop_mode"], "loop_forward");
    EXPECT_LT((*smpl)["loop_start"].get<std::int64_t>(), (*smpl)["loop_end"].get<std::int64_t>());
    ++looped;
  }
  // Without this count an empty region list would pass, as the loop would check nothing.
  EXPECT_EQ(looped, 2);
}

}  // namespace
}  // namespace qm::sampling
