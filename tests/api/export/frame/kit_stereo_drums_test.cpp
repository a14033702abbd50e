// A stereo drum read as two hard-panned mono halves becomes one stereo
// sample when the halves can play as one; otherwise they stay and the
// answer says why. A drum over a key range is copied onto each key.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "../../../app/storage/storage_support.hpp"
#include "api/export/frame/kit_stereo_drums.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

class KitStereoDrums : public ::testing::Test {
 protected:
  qm::test::StorageSandbox sandbox;
  fs::path src = sandbox.work() / "src";
  fs::path out = sandbox.work() / "out";

  void SetUp() override {
    fs::create_directories(src);
    fs::create_directories(out);
    sandbox.roots().register_root(src.string());
  }

  // A mono file of `frames` frames, every sample `level`.
  std::string mono(const std::string& name, double level, std::size_t frames = 64, int rate = 44100) {
    AudioBuffer<double> audio(1, frames, level);
    const fs::path path = src / name;
    model::write_audio(path, audio, rate, "PCM_16");
    return path.string();
  }

  static Json half(const std::string& path, const std::string& name, double pan) {
    return {{"absolute_path", path}, {"name", name}, {"lokey", 49},  {"hikey", 49},
            {"pitch_keycenter", 49}, {"lovel", 0},   {"hivel", 127}, {"pan", pan}};
  }
};

TEST_F(KitStereoDrums, APairBecomesOneStereoSampleLeftFirst) {
  const Json layer = {
      {"name", "Kit"},
      {"regions", {half(mono("r.wav", 0.25, 32), "Crash(R)", 100.0), half(mono("l.wav", -0.5), "Crash(L)", -100.0)}}};
  const StereoDrumMerge merged = merge_stereo_drum_halves(Json::array({layer}), Json::array(), out);
  EXPECT_EQ(merged.merged, 1u);
  EXPECT_TRUE(merged.warnings.empty());
  const Json& regions = merged.layers[0]["regions"];
  ASSERT_EQ(regions.size(), 1u) << regions.dump(1);
  EXPECT_EQ(regions[0]["name"], "Crash(L)");
  EXPECT_EQ(regions[0]["pan"], 0.0);
  EXPECT_EQ(regions[0]["channels"], 2);
  const auto [audio, rate] = model::load_audio_as_channel_first(regions[0]["absolute_path"].get<std::string>());
  EXPECT_EQ(rate, 44100);
  ASSERT_EQ(audio.channels(), 2u);
  ASSERT_EQ(audio.frames(), 64u) << "the shorter half is padded";
  EXPECT_EQ(audio.at(0, 10), -0.5);
  EXPECT_EQ(audio.at(1, 10), 0.25);
  EXPECT_EQ(audio.at(1, 40), 0.0);
  EXPECT_TRUE(fs::path(regions[0]["absolute_path"].get<std::string>()).parent_path() == out);
}

// Halves that cannot be one sample stay as they came, with the reason.
TEST_F(KitStereoDrums, HalvesThatDoNotMatchStayAndSayWhy) {
  struct Case {
    const char* what;
    std::function<void(Json& left, Json& right)> change;
    const char* why;  // empty: merged
  };
  const Case cases[] = {
      {"rates", [&](Json&, Json& r) { r["absolute_path"] = mono("r48.wav", 0.1, 64, 48000); },
       "their sample rates differ"},
      {"levels", [](Json&, Json& r) { r["volume"] = -6.0; }, "their volume differ"},
      {"a file", [](Json&, Json& r) { r["absolute_path"] = "/nowhere/r.wav"; }, "a sample file is missing"},
      {"stereo",
       [&](Json&, Json& r) {
         r["absolute_path"] = [&] {
           AudioBuffer<double> two(2, 16, 0.1);
           model::write_audio(src / "st.wav", two, 44100, "PCM_16");
           return (src / "st.wav").string();
         }();
       },
       "they are not both mono"},
      {"tuned apart", [](Json&, Json& r) { r["fine_tune"] = 20; }, "they are tuned more than 10 cents apart"},
      {"a few cents", [](Json&, Json& r) { r["fine_tune"] = 5; }, ""},
      // A kit that plays each drum through once writes no loop: halves that
      // loop a few frames apart are still one drum.
      {"loops apart",
       [](Json& l, Json& r) {
         l["loop_mode"] = r["loop_mode"] = "loop_continuous";
         l["loop_start"] = 10, r["loop_start"] = 14;
         l["loop_end"] = r["loop_end"] = 60;
         r["fine_tune"] = 5;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json left = half(mono("l.wav", 0.1), "Tom(L)", -100.0), right = half(mono("r.wav", 0.1), "Tom(R)", 100.0);
    c.change(left, right);
    const Json layer = {{"name", "Kit"}, {"regions", {left, right}}};
    const StereoDrumMerge merged = merge_stereo_drum_halves(Json::array({layer}), Json::array(), out);
    ASSERT_EQ(merged.warnings.size(), 1u);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(merged.merged, 1u);
      EXPECT_EQ(merged.warnings[0], "1 stereo drum(s) play at their left half's tuning, their right half tuned the "
                                    "cents given from it: 'Tom(L)' and 'Tom(R)' (5).");
      continue;
    }
    EXPECT_EQ(merged.merged, 0u);
    EXPECT_EQ(merged.layers[0]["regions"], layer["regions"]);
    EXPECT_EQ(merged.warnings[0],
              "The stereo drum 'Tom(L)' and 'Tom(R)' stays two hard-panned halves: " + std::string(c.why) + ".");
  }
}

// Zones that are no pair stay: a half beside a centred drum is another drum
// stacked there, and halves of other keys or layers never meet.
TEST_F(KitStereoDrums, OnlyPairsOfOneKeyAndLayerMerge) {
  const std::string l = mono("l.wav", 0.1), r = mono("r.wav", 0.1);
  Json centre = half(l, "Snare", 0.0), other_key = half(r, "Tom(R)", 100.0);
  other_key["lokey"] = other_key["hikey"] = 50;
  const Json layers = Json::array({{{"name", "A"}, {"regions", {centre, half(r, "Crash(R)", 100.0)}}},
                                   {{"name", "B"}, {"regions", {half(l, "Tom(L)", -100.0), other_key}}}});
  const StereoDrumMerge merged = merge_stereo_drum_halves(layers, Json::array(), out);
  EXPECT_EQ(merged.merged, 0u);
  EXPECT_EQ(merged.layers, layers);
  // Loose regions pair within one layer name.
  Json a = half(l, "X(L)", -100.0), b = half(r, "X(R)", 100.0);
  a["layerName"] = "one";
  b["layerName"] = "two";
  EXPECT_EQ(merge_stereo_drum_halves(Json::array(), Json::array({a, b}), out).merged, 0u);
  b["layerName"] = "one";
  EXPECT_EQ(merge_stereo_drum_halves(Json::array(), Json::array({a, b}), out).regions.size(), 1u);
}

// The spread held as references gives, item by item and in order, what the
// spread and merge made as whole copies give: the merged pairs in their left
// half's place and under the same file names, the right halves gone, the
// same warnings; layers without a list stay without items.
TEST_F(KitStereoDrums, TheSpreadHeldAsReferencesMatchesTheCopiedSpread) {
  const std::string l = mono("l.wav", 0.1), r = mono("r.wav", 0.2);
  Json range_left = half(l, "Hat(L)", -100.0), range_right = half(r, "Hat(R)", 100.0);
  range_left["lokey"] = range_right["lokey"] = 47;
  Json loud_right = half(r, "Tom(R)", 100.0);
  loud_right["volume"] = -6.0;
  Json detuned_right = half(r, "Ride(R)", 100.0);
  detuned_right["fine_tune"] = 5;
  Json no_key = half(l, "Fx", 0.0);
  no_key["lokey"] = "x";
  const Json layers = Json::array({
      {{"name", "A"}, {"regions", {range_left, half(l, "Tom(L)", -100.0), range_right, loud_right, no_key, 42}}},
      7,
      {{"name", "B"}, {"regions", {half(l, "Ride(L)", -100.0), detuned_right}}},
      {{"name", "C"}},
      {{"name", "D"}, {"regions", Json::array()}},
  });
  const StereoDrumMerge copied = merge_stereo_drum_halves(drums_on_each_key(layers), Json::array(), out);
  ASSERT_EQ(copied.merged, 4u) << "the fixture merges the range pair on each of its three keys and the ride";
  const SpreadStereoDrums spread(Json(layers), out);
  EXPECT_EQ(spread.merged, copied.merged);
  EXPECT_EQ(spread.warnings, copied.warnings);
  ASSERT_EQ(spread.layers().size(), layers.size());
  for (std::size_t g = 0; g < layers.size(); ++g) {
    SCOPED_TRACE(g);
    const Json* list = copied.layers[g].is_object() ? qm::find_key(copied.layers[g], "regions") : nullptr;
    Json items = Json::array();
    for (std::size_t i = 0; i < spread.size(g); ++i)
      if (!spread.dropped(g, i)) items.push_back(spread.item(g, i));
    if (list == nullptr) {
      EXPECT_EQ(spread.size(g), 0u);
      continue;
    }
    EXPECT_EQ(items.dump(1), list->dump(1));
  }
  // A writer that takes each item once, in an order of its own, and lets it
  // go as it does (its record with its last item) gets the same items, and
  // holds none of the records it has taken at the end.
  SpreadStereoDrums taken(Json(layers), out);
  for (std::size_t g = 0; g < layers.size(); ++g) {
    SCOPED_TRACE(g);
    std::map<std::size_t, std::size_t> left;  // items still to take, by record
    for (std::size_t i = 0; i < taken.size(g); ++i)
      if (!taken.dropped(g, i)) ++left[taken.record_of(g, i)];
    std::vector<Json> items(taken.size(g));
    for (std::size_t i = taken.size(g); i-- > 0;) {
      if (taken.dropped(g, i)) continue;
      items[i] = taken.item(g, i);
      taken.let_go(g, i, --left[taken.record_of(g, i)] == 0);
    }
    for (std::size_t i = 0; i < taken.size(g); ++i) {
      if (taken.dropped(g, i)) continue;
      EXPECT_EQ(items[i], spread.item(g, i)) << i;
    }
    for (const auto& [record, count] : left) EXPECT_TRUE(taken.layers()[g]["regions"][record].is_null()) << record;
  }
}

TEST(KitDrumsOnEachKey, ARangeDrumIsCopiedOntoEachKey) {
  const Json layers = Json::array({{{"name", "Kit"},
                                    {"regions",
                                     {{{"name", "Kick"}, {"lokey", 35}, {"hikey", 36}, {"pitch_keycenter", 36}},
                                      {{"name", "Snare"}, {"lokey", 38}, {"hikey", 38}},
                                      {{"name", "Odd"}, {"lokey", 40}, {"hikey", 39}}}}}});
  const Json spread = drums_on_each_key(layers);
  const Json& regions = spread[0]["regions"];
  ASSERT_EQ(regions.size(), 4u) << regions.dump(1);
  EXPECT_EQ(regions[0], (Json{{"name", "Kick"}, {"lokey", 35}, {"hikey", 35}, {"pitch_keycenter", 36}}));
  EXPECT_EQ(regions[1], (Json{{"name", "Kick"}, {"lokey", 36}, {"hikey", 36}, {"pitch_keycenter", 36}}));
  EXPECT_EQ(regions[2], layers[0]["regions"][1]);
  EXPECT_EQ(regions[3], layers[0]["regions"][2]);
}

}  // namespace
}  // namespace qm::api
