// Setting a slot's parameters, the probe, and the verdicts of verification
// and of the silence test, against the fake hosting library.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/json_text.hpp"
#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_slot.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeParamSpec;
using testing::FakePlugin;
using testing::FakePluginSpec;

// Samples of the probe computed once, in double precision in the written
// order, and committed.
TEST(FxVerificationSignal, MatchesTheCommittedTable) {
  // The count is 0.6 seconds of samples: 0.6 * 48000 = 28800 and 0.6 * 44100 = 26460.
  struct Case {
    int rate;
    std::size_t count;
    std::vector<std::pair<std::size_t, float>> samples;
  } cases[] = {
      {48000,
       28800,
       {{0, -0.0f},
        {1, -1.907601108541712e-05f},
        {100, -0.09747549146413803f},
        {1000, -0.027203766629099846f},
        {5000, 0.1476631611585617f},
        {20000, 0.1297677755355835f},
        {28799, -0.0001341775932814926f}}},
      {44100,
       26460,
       {{0, -0.0f},
        {1, -2.4494896933902055e-05f},
        {100, 0.08856866508722305f},
        {1000, 0.11901316791772842f},
        {5000, -0.3581905663013458f},
        {20000, 0.09857553243637085f},
        {26459, -0.00014603231102228165f}}},
  };
  for (const auto& c : cases) {
    const std::vector<float> probe = _verification_signal(c.rate);
    // Fatal on a mismatch, because the sample indices below run up to count - 1 and would read
    // past a shorter probe.
    ASSERT_EQ(probe.size(), c.count) << c.rate;
    for (const auto& [n, v] : c.samples) EXPECT_FLOAT_EQ(probe[n], v) << c.rate << " sample " << n;
  }
  // The last sample's fade gain, (0.6 - 28799/48000) / 0.01, is about 0.0021:
  // without the fade-out its magnitude would be about 480 times larger.
  const std::vector<float> probe = _verification_signal(48000);
  // Dividing by the fade gain recovers the sample before the fade: -0.000134 / 0.00208 is about
  // -0.0644, within the tolerance.
  EXPECT_NEAR(probe[28799] / ((0.6 - 28799.0 / 48000.0) / 0.01), -0.0641, 0.001);
}

// An absent list and an empty one are separate inputs, hence the optional around each vector.
struct Extreme {
  std::optional<std::vector<Json>> valid;
  std::optional<std::vector<Json>> range;
  std::optional<std::pair<Json, Json>> expected;
};

TEST(FxParameterExtremes, ChoicesFirstThenAFiniteRange) {
  const double inf = std::numeric_limits<double>::infinity();
  using P = std::pair<Json, Json>;
  // Two or more choices give the first and the last. A single choice gives nothing, even beside a
  // usable range, while an empty list falls through to the range. A range needs three elements
  // whose first two are finite, unequal numbers; the third may be null.
  const Extreme cases[] = {
      {std::vector<Json>{"Off", "Low", "High"}, std::nullopt, P{"Off", "High"}},
      {std::vector<Json>{false, true}, std::vector<Json>{0.0, 1.0, nullptr}, P{false, true}},
      {std::vector<Json>{"Only"}, std::vector<Json>{0.0, 1.0, nullptr}, std::nullopt},
      {std::vector<Json>{}, std::vector<Json>{0.0, 1.0, 0.1}, P{0.0, 1.0}},
      {std::nullopt, std::vector<Json>{1.0, 0.0, 0.1}, P{1.0, 0.0}},  // reversed stays reversed
      {std::nullopt, std::vector<Json>{5.0, 5.0, 0.1}, std::nullopt},
      {std::nullopt, std::vector<Json>{0.0, inf, 0.1}, std::nullopt},
      {std::nullopt, std::vector<Json>{0.0, 1.0}, std::nullopt},  // not three elements
      {std::nullopt, std::vector<Json>{nullptr, 1.0, 0.1}, std::nullopt},
      {std::nullopt, std::vector<Json>{"low", 1.0, 0.1}, std::nullopt},
      {std::nullopt, std::vector<Json>{0, 20000, nullptr}, P{0.0, 20000.0}},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    FakeParamSpec spec{"p"};
    spec.valid_values = c.valid;
    spec.range = c.range;
    const auto got = _parameter_extremes(testing::FakeParam(spec));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << i;
    if (got) {
      EXPECT_EQ(got->first, c.expected->first) << i;
      EXPECT_EQ(got->second, c.expected->second) << i;
      // Json numbers compare equal across integer and float, so 0 would pass for 0.0 above. The
      // type check makes sure that the integer range 0..20000 comes back as doubles.
      EXPECT_EQ(got->second.type(), c.expected->second.type()) << i;
    }
    ++i;
  }
}

class FxSlotParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-fx-params-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    lib_ = std::make_shared<FakeLibrary>();
    // Installed globally, so TearDown must set the real library again for the tests that follow.
    set_hosting_library(lib_);
  }
  void TearDown() override {
    set_hosting_library(plughost_hosting_library());
    fs::remove_all(dir_);
  }
  // Registers the spec under the same path string it then loads, and returns the instance the
  // library recorded last. Tests with several slots pass different names to keep their specs
  // apart.
  FakePlugin& load(FXSlot& slot, FakePluginSpec spec, const std::string& name = "P.vst3") {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    lib_->specs[p.string()] = std::move(spec);
    slot.load(p.string());
    return *lib_->calls->last.load();
  }
  fs::path dir_;
  std::shared_ptr<FakeLibrary> lib_;
};

TEST_F(FxSlotParamsTest, SetParameterAnswersTheValueInEffectAndNamesItsFailures) {
  FXSlot slot(0);
  try {
    slot.set_parameter("gain", 1.0);
    // FAIL() returns from the test body, so a missing exception also skips the cases after it.
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No FX plugin loaded in this slot.");
  }
  FakePluginSpec spec;
  spec.name = "Echo";
  spec.params = {FakeParamSpec{"gain", ParamValue(Json(1.0))},
                 FakeParamSpec{"mode", ParamValue(Json("Room")), {}, {}, true}};
  load(slot, spec);
  EXPECT_EQ(slot.set_parameter("gain", 2), Json::parse(R"({"name": "gain", "value": 2})"));
  try {
    slot.set_parameter("nope", 1);
    FAIL();
  } catch (const qm::KeyError& e) {
    EXPECT_STREQ(e.what(), "'Echo' has no parameter 'nope'");
  }
  // The refused value is quoted in Python notation: strings in single quotes, True and None, 1e-05
  // for the small number, and 0.0 with its decimal.
  struct Case {
    Json value;
    const char* message;
  } cases[] = {{"Off", "could not set mode='Off': refused"},
               {1e-05, "could not set mode=1e-05: refused"},
               {0.0, "could not set mode=0.0: refused"},
               {true, "could not set mode=True: refused"},
               {nullptr, "could not set mode=None: refused"}};
  for (const auto& c : cases) {
    try {
      slot.set_parameter("mode", c.value);
      FAIL() << c.message;
    } catch (const qm::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Renders whose sample 0 carries the drift on the first of the three probe
// renders and the effect on the high one; sample 1 carries the peak.
FakePluginSpec staged(double drift, double effect, double peak) {
  FakePluginSpec spec;
  spec.params = {FakeParamSpec{"p", ParamValue(Json(0.5))}};
  spec.render = [=](const AudioBuffer<float>& in, FakePlugin& self, int call) {
    AudioBuffer<float> out(2, in.frames(), 0.0f);
    // The high probe value of p is 1.0. Drift lands on calls 0, 3, 6 and so on, which is the first
    // low render as long as each verification makes three.
    const bool high = self.value_of("p") == Json(1.0);
    for (std::size_t c = 0; c < 2; ++c) {
      out.at(c, 0) = static_cast<float>((call % 3 == 0 ? drift : 0.0) + (high ? effect : 0.0));
      out.at(c, 1) = static_cast<float>(peak);
    }
    return out;
  };
  return spec;
}

TEST_F(FxSlotParamsTest, VerdictThresholdsTable) {
  // In the first row 1.0 / 10000 is exactly 0.0001, which is not yet an effect; 0.001 of the peak
  // in the last row is. With a drift of 0.01, an effect three times as large stays inconclusive
  // and one five times as large is verified.
  struct Case {
    double drift, effect, peak;
    const char* status;
    const char* failure;
  } cases[] = {
      {0.0, 1.0, 10000.0, "no_effect", nullptr},  // exactly 0.0001 of the peak
      {0.01, 0.03, 1.0, "inconclusive",
       "effect 3.00e-02 not separable from state drift 1.00e-02 (plugin cannot be reset between renders)"},
      {0.01, 0.05, 1.0, "verified", nullptr},
      {0.0, 0.001, 1.0, "verified", nullptr},
  };
  for (const auto& c : cases) {
    FXSlot slot(3);
    load(slot, staged(c.drift, c.effect, c.peak));
    ::testing::internal::CaptureStdout();
    const Json result = slot.verify_parameters();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, Json::object({{"p", c.status}})) << c.effect;
    EXPECT_EQ(slot.parameter_dsp_status.at("p"), c.status);
    // A failure text is both stored and logged with the slot number. The no_effect verdict has
    // neither.
    if (c.failure) {
      EXPECT_EQ(slot.parameter_verify_failures.at("p"), c.failure);
      EXPECT_EQ(out, std::string("[FXRack] slot 3: verify 'p' -> ") + c.failure + "\n");
    } else {
      EXPECT_TRUE(slot.parameter_verify_failures.empty());
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(FxSlotParamsTest, ProbesRunAtLowLowHighAndValuesAreWrittenBack) {
  FakePluginSpec spec;
  spec.params = {FakeParamSpec{"mode", ParamValue(Json("Low")), std::vector<Json>{"Off", "Low", "High"}},
                 FakeParamSpec{"rev", ParamValue(Json(0.3)), std::nullopt, std::vector<Json>{1.0, 0.0, 0.1}},
                 FakeParamSpec{"one", ParamValue(Json("A")), std::vector<Json>{"A"}},
                 FakeParamSpec{"cut", ParamValue(Json(0.5))}};
  // Refuses only the high probe value, so the failure comes after the low value has been accepted.
  spec.refused_values["cut"] = 1.0;
  std::vector<std::string> seen;
  spec.render = [&seen](const AudioBuffer<float>& in, FakePlugin& self, int) {
    // Notes both values at the moment of rendering, which shows the probe order and what the other
    // parameter held meanwhile.
    seen.push_back(self.value_of("mode").dump() + "/" + self.value_of("rev").dump());
    AudioBuffer<float> out = in;
    if (self.value_of("mode") == Json("High")) out.at(0, 500) += 0.5f;
    // The range of rev is reversed, so its high probe is 0.0 and the effect has to appear there.
    if (self.value_of("rev") == Json(0.0)) out.at(0, 600) += 0.5f;
    return out;
  };
  FXSlot slot(1);
  FakePlugin& fake = load(slot, spec);
  // A status for a name the plugin lacks, to show that verification merges into the map instead of
  // replacing it.
  slot.parameter_dsp_status["other"] = "verified";
  ::testing::internal::CaptureStdout();
  const Json result = slot.verify_parameters();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Comparing text also fixes the key order, which follows the plugin's parameters and not the
  // alphabet.
  EXPECT_EQ(qm::to_json_text(result, qm::JsonStyle::Protocol),
            R"({"mode": "verified", "rev": "verified", "one": "unsettable", "cut": "unsettable"})");
  // Three renders for mode, then three for rev. The "Low" in the last three shows that mode was
  // written back before rev was probed. Only the first six entries are compared, so renders made
  // for later parameters do not matter here.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{R"("Off"/0.3)", R"("Off"/0.3)", R"("High"/0.3)", R"("Low"/1.0)", R"("Low"/1.0)",
                                      R"("Low"/0.0)"}));
  EXPECT_EQ(fake.value_of("mode"), "Low");
  EXPECT_EQ(fake.value_of("rev"), 0.3);
  EXPECT_EQ(fake.value_of("cut"), 0.5);  // the refused high value left the saved one
  EXPECT_EQ(out, "[FXRack] slot 1: verify 'one' -> no probeable range or choices\n"
                 "[FXRack] slot 1: verify 'cut' -> set 1.0 failed: ValueError: value out of range\n");
  EXPECT_EQ(slot.parameter_dsp_status.at("other"), "verified");

  // Verifying one parameter keeps the others' statuses but only its own failures.
  ::testing::internal::CaptureStdout();
  // The unknown name is left out of the result without an error.
  EXPECT_EQ(slot.verify_parameters(std::vector<std::string>{"mode", "missing"}), Json::object({{"mode", "verified"}}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(slot.parameter_dsp_status.at("cut"), "unsettable");
  EXPECT_TRUE(slot.parameter_verify_failures.empty());
}

TEST_F(FxSlotParamsTest, RenderFailuresAndEmptyCases) {
  FXSlot empty(0);
  // An empty slot returns before it clears old failures, so this entry survives. A loaded plugin
  // without parameters, as in the next block, does clear them.
  empty.parameter_verify_failures["x"] = "kept";
  EXPECT_EQ(empty.verify_parameters(), Json::object());
  EXPECT_EQ(empty.parameter_verify_failures.at("x"), "kept");
  EXPECT_FALSE(empty.renders_silence());

  FXSlot bare(0);
  load(bare, FakePluginSpec{}, "Bare.vst3");
  bare.parameter_verify_failures["x"] = "old";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(bare.verify_parameters(), Json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(bare.parameter_verify_failures.empty());

  FakePluginSpec failing;
  failing.params = {FakeParamSpec{"p", ParamValue(Json(0.5))}};
  // A render that throws makes the parameter unsettable, with the exception's type in the reason,
  // and the saved 0.5 must still be written back.
  failing.process_failure = "engine stalled";
  FXSlot slot(2);
  FakePlugin& fake = load(slot, failing, "Fail.vst3");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(slot.verify_parameters(), Json::object({{"p", "unsettable"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[FXRack] slot 2: verify 'p' -> render failed: RuntimeError: engine stalled\n");
  EXPECT_EQ(fake.value_of("p"), 0.5);

  ::testing::internal::CaptureStdout();
  // Starts as true so that a failed probe which wrote its false result into the flag would be
  // noticed.
  slot.silent_in_process = true;
  EXPECT_FALSE(slot.renders_silence());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[FXRack] slot 2: silence probe failed: engine stalled\n");
  EXPECT_TRUE(slot.silent_in_process);  // unchanged by a failed probe

  // Renders without frames leave nothing to compare: the whole call fails.
  FakePluginSpec hollow;
  hollow.params = {FakeParamSpec{"p", ParamValue(Json(0.5))}};
  hollow.out_frames = 0;
  FXSlot h(4);
  load(h, hollow, "Hollow.vst3");
  EXPECT_THROW(h.verify_parameters(), qm::ValueError);
  // The exception leaves no partial verdict behind in the status map.
  EXPECT_TRUE(h.parameter_dsp_status.empty());
}

TEST_F(FxSlotParamsTest, SilenceMeansExactZeros) {
  // Any nonzero sample counts as sound, even 1e-12. NaN does too, since it never compares equal to
  // zero.
  struct Case {
    float sample;
    bool silent;
  } cases[] = {{0.0f, true}, {1e-12f, false}, {std::nanf(""), false}};
  for (const auto& c : cases) {
    FakePluginSpec spec;
    spec.render = [s = c.sample](const AudioBuffer<float>& in, FakePlugin&, int) {
      AudioBuffer<float> out(2, in.frames(), 0.0f);
      // Placed in the last frame of the second channel, so a check that stops early or looks at
      // one channel would miss it.
      out.at(1, in.frames() - 1) = s;
      return out;
    };
    FXSlot slot(0);
    load(slot, spec);
    EXPECT_EQ(slot.renders_silence(), c.silent) << c.sample;
    // The probe also stores its verdict in the slot, where it selects pass-through for slots
    // without a host.
    EXPECT_EQ(slot.silent_in_process, c.silent);
  }
}

}  // namespace
}  // namespace qm::plugins
