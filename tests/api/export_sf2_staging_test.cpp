// Staging of the SoundFont 2 export: one copy per source identity, numbered
// copies, crossfaded files tagged in place, the writer record's keys.
#include <gtest/gtest.h>

#include "api/export_sf2_route.hpp"
#include "api/export_steps.hpp"
#include "app/allowed_roots.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {
namespace {

// Runs the two export steps in turn on a small WAV in a scratch folder, baking first and then
// staging with the bake's result. The tests check the returned records against the files left in
// the build folder. The FX rack is shared state outside the fixture, so a test that installs one
// relies on TearDown to take it out again.
class Sf2Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_sf2_staging_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an ended process with the same pid would put files in the build folder and
    // shift the numbered names the tests expect.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out" / "Samples");
    fs::create_directories(dir_ / "build");
    // Only the export folder is registered; the build folder lies beside it, not under it.
    app::register_session_root((dir_ / "out").string());
    AudioBuffer<double> audio(1, 20000);
    for (std::size_t i = 0; i < audio.frames(); ++i) audio.at(0, i) = 0.4 * std::sin(0.05 * static_cast<double>(i));
    model::write_audio(dir_ / "out" / "Samples" / "a.wav", audio, 44100, "PCM_16");
  }
  void TearDown() override {
    // A rack left installed would also process the samples of tests that run later in this
    // process.
    set_fx_rack(nullptr);
    fs::remove_all(dir_);
  }
  static Json region(int root) {
    return Json{{"sample", "a.wav"}, {"pitch_keycenter", root}, {"lokey", 0}, {"hikey", 127}, {"lovel", 0},
                {"hivel", 127}, {"cutAfterLoopApplied", nullptr}};
  }
  Json stage(const Json& regions) {
    const FxBakeResult fx = bake_fx_for_export(regions, dir_ / "build", "SF2 EXPORT", false, dir_ / "out" / "Samples");
    return stage_sf2_regions(regions, fx, dir_ / "build", (dir_ / "out").string());
  }
  fs::path dir_;
};

// Regions 0 and 1 are equal and share a.wav. Roots 62 and 64 need files of their own because the
// root key is stored in the file's sampler tag; the first copy keeps the plain name, so numbering
// starts at 02.
TEST_F(Sf2Staging, OneCopyPerIdentityAndNumberedCopiesForOthers) {
  const Json records = stage(Json::array({region(60), region(60), region(62), region(64)}));
  ASSERT_EQ(records.size(), 4u);
  const fs::path build = dir_ / "build";
  EXPECT_EQ(records[0]["absolute_path"], (build / "a.wav").string());
  EXPECT_EQ(records[1]["absolute_path"], (build / "a.wav").string()) << "an equal identity was copied twice";
  EXPECT_EQ(records[2]["absolute_path"], (build / "a__02.wav").string());
  EXPECT_EQ(records[3]["absolute_path"], (build / "a__03.wav").string());
  const auto tag = model::read_wav_sampler_metadata(build / "a__02.wav");
  ASSERT_TRUE(tag);
  EXPECT_EQ((*tag)["pitch_keycenter"], 62);
  EXPECT_FALSE(model::read_wav_sampler_metadata(dir_ / "out" / "Samples" / "a.wav").has_value())
      << "the user's sample was changed";

  // The writer record: absolute_path, then the 47 region keys in order.
  const Json& r = records[0];
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(r.begin().key(), "absolute_path");
  EXPECT_EQ(std::next(r.begin()).key(), "sample");
  EXPECT_EQ(std::prev(r.end()).key(), "drum_kit");
  // The region sent null here, and the record holds false; trimStart was not sent at all and still
  // appears, as null.
  EXPECT_EQ(r["cutAfterLoopApplied"], false);
  EXPECT_TRUE(r["trimStart"].is_null());
}

TEST_F(Sf2Staging, CrossfadedRegionsAreStagedAsTheirBakedFileAndFxFilesAreCopiedAgain) {
  Json looped = region(60);
  looped["loop_mode"] = "loop_continuous";
  // The 20 ms crossfade is 882 frames at 44100 Hz, so it fits in the 2000 frames before the loop
  // start.
  looped["loop_start"] = 2000;
  looped["loop_end"] = 18000;
  looped["loop_crossfade_ms"] = 20;
  const Json records = stage(Json::array({looped}));
  const fs::path baked = dir_ / "build" / "Samples_xfade" / "a_1_xf.wav";
  EXPECT_EQ(records[0]["absolute_path"], baked.string());
  const auto tag = model::read_wav_sampler_metadata(baked);
  ASSERT_TRUE(tag) << "the crossfaded file was not tagged";

  class Quieter : public ExportFxRack {
    double output_gain_db() const override { return -3.0; }
  };
  set_fx_rack(std::make_shared<Quieter>());
  Json trimmed = region(60);
  trimmed["sampleStart"] = 1000;
  const Json fx_records = stage(Json::array({trimmed}));
  // The FX file lies in the build folder under its own name: the tagged
  // copy next to it carries the next number, and the trim is reset.
  EXPECT_EQ(fx_records[0]["absolute_path"], (dir_ / "build" / "a__fx0000__02.wav").string());
  // The cut is already in the audio: 20000 frames less 1000 leave 19000. A start still at 1000
  // would trim the sample twice.
  EXPECT_EQ(fx_records[0]["sampleStart"], 0);
  EXPECT_EQ(model::sound_file_info(dir_ / "build" / "a__fx0000__02.wav").frames, 19000);
}

}  // namespace
}  // namespace qm::api
