// The key switches of a region record as writers name them, and the warning
// of a writer whose format keeps none.
#include <gtest/gtest.h>

#include "model/amp_envelope.hpp"
#include "model/region_schema.hpp"

namespace qm::model {
namespace {

TEST(RegionKeySwitch, LabelNamesEverySwitchInFieldOrder) {
  struct Case {
    Json region;
    std::string label;
  };
  const Case cases[] = {
      {Json::object(), ""},
      // Note 0 is a key switch; null, an empty text and other kinds are none.
      {{{"sw_last", 0}}, "sw_last=0"},
      {{{"sw_last", nullptr}, {"sw_down", " "}, {"sw_up", false}, {"sw_previous", Json::array()}}, ""},
      // In field order, whatever order the record holds them in; texts
      // stripped, as an SFZ document's note names come.
      {{{"sw_default", " c1 "}, {"sw_last", "24"}, {"sw_hikey", 29}, {"sw_lokey", 24.0}},
       "sw_lokey=24.0 sw_hikey=29 sw_last=24 sw_default=c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyswitch_label(c.region), c.label) << c.region.dump();
}

TEST(RegionKeySwitch, LossWarningNamesArticulationsAndAFewSamplesOfEach) {
  Json regions = Json::array({{{"sample", "Piano/plain.wav"}}});
  for (int i = 0; i < 5; ++i) regions.push_back({{"sample", "Tine/t" + std::to_string(i) + ".wav"}, {"sw_last", 24}});
  regions.push_back({{"absolute_path", "/lib/Bark/b0.wav"}, {"sw_last", "c#1"}});
  EXPECT_EQ(keyswitch_loss_warning("SoundFont 2", regions),
            "SoundFont 2 stores no key switches: 6 region(s) of 2 articulation(s) now sound together (sw_last=24: "
            "t0.wav, t1.wav, t2.wav and 2 more; sw_last=c#1: b0.wav).");
  EXPECT_EQ(keyswitch_loss_warning("GIG", Json::array({{{"sample", "a.wav"}}})), std::nullopt);
  EXPECT_EQ(keyswitch_loss_warning("GIG", Json::object()), std::nullopt);
}

TEST(RegionAmpEnvelope, OnlyAStageGivenAsANumberCounts) {
  EXPECT_FALSE(has_amp_envelope(Json::object()));
  EXPECT_FALSE(has_amp_envelope({{"ampeg_decay", nullptr}, {"ampeg_sustain", "loud"}, {"ampeg_release", true}}));
  EXPECT_TRUE(has_amp_envelope({{"ampeg_release", 0}}));
  EXPECT_TRUE(has_amp_envelope({{"ampeg_sustain", "79.43"}}));
  const Json regions = Json::array({{{"ampeg_decay", 4.0}}, Json::object(), {{"ampeg_attack", 0.0}}});
  EXPECT_EQ(amp_envelope_loss_warning("KMP", regions),
            "KMP stores no amp envelope: 2 region(s) were written without theirs (ampeg_attack, ampeg_decay, "
            "ampeg_sustain, ampeg_release); they play with the player's own.");
  EXPECT_EQ(amp_envelope_loss_warning("KMP", Json::array({Json::object()})), std::nullopt);
}

}  // namespace
}  // namespace qm::model
