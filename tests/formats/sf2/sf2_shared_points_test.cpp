// Regions that share a file share its points: a 16-bit file is copied as
// stored and each file and span is read once. The bank must be the one the
// plain reading (every region read as floats and encoded on its own) writes,
// byte for byte, whatever the regions cut, fade, loop or dither.
#include <gmock/gmock.h>

#include <cmath>
#include <memory>
#include <unordered_map>

#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;

class Sf2SharedPoints : public Sf2Test {
 protected:
  void TearDown() override {
    detail::set_plain_sample_reading_for_testing(false);
    Sf2Test::TearDown();
  }

  // The bank written from `regions` with the shortcuts and without them.
  std::pair<std::string, std::string> both_ways(const Json& regions, const std::string& name,
                                                const Sf2WriteOptions& options = {}) {
    std::string banks[2];
    for (int plain = 0; plain < 2; ++plain) {
      detail::set_plain_sample_reading_for_testing(plain == 1);
      const fs::path out = path(name + (plain ? "_plain.sf2" : "_shared.sf2"));
      StdoutCapture capture;
      EXPECT_TRUE(write_sf2(out, regions, options)) << get_last_sf2_write_error();
      banks[plain] = slurp(out);
    }
    detail::set_plain_sample_reading_for_testing(false);
    return {banks[0], banks[1]};
  }

  // Frames of a sine whose points are not all on the 16-bit grid when
  // `subtype` is a float one.
  fs::path tone(const std::string& name, int frames, int channels, int subtype, double step) {
    std::vector<double> data;
    for (int f = 0; f < frames; ++f)
      for (int c = 0; c < channels; ++c) data.push_back(0.4 * std::sin(step * f + c) + 0.000013 * (f % 7));
    return write_wav(path(name), data, channels, 44100, subtype);
  }
};

TEST_F(Sf2SharedPoints, RegionsSharingFilesWriteTheBankThePlainReadingWrites) {
  const fs::path mono = tone("mono16.wav", 3000, 1, SF_FORMAT_PCM_16, 0.01);
  const fs::path stereo = tone("stereo16.wav", 2500, 2, SF_FORMAT_PCM_16, 0.013);
  const fs::path floats = tone("float.wav", 2000, 1, SF_FORMAT_FLOAT, 0.017);
  const fs::path hi_res = tone("hires24.wav", 1800, 1, SF_FORMAT_PCM_24, 0.019);
  // Long enough that a whole or nearly whole span takes the words where
  // they were read rather than a copy of them.
  const fs::path long_mono = tone("long16.wav", 40000, 1, SF_FORMAT_PCM_16, 0.003);
  const Json loop = {{"loop_start", 400}, {"loop_end", 2600}, {"loop_mode", "loop_continuous"}};
  auto with = [](Json base, const Json& more) {
    for (auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // Whole files at other roots, cut spans with and without their fades (a
  // faded span's 16-bit reduction is dithered per region), a loop cut by the
  // span (its points are rebased) and stereo pairs; in a 24-bit bank (a
  // float or 24-bit source), float points too.
  Json regions = Json::array({
      region_for(mono, 60),
      region_for(mono, 62),
      region_for(mono, 64, with(loop, {{"sampleStart", 100}})),
      region_for(mono, 65, with(loop, {{"sampleStart", 100}})),
      region_for(mono, 67, {{"sampleStart", 300}, {"sampleEnd", 2000}}),
      region_for(mono, 69, {{"sampleStart", 300}, {"sampleEnd", 2000}, {"cutFade", false}}),
      region_for(mono, 71, {{"sampleStart", 300}, {"sampleEnd", 2000}}),
      region_for(mono, 72, loop),
      region_for(stereo, 48),
      region_for(stereo, 50),
      region_for(stereo, 52, {{"sampleStart", 10}}),
      region_for(mono, 74, {{"sampleStart", 300}, {"sampleEnd", 2000}, {"fine_tune", 30}}),
      region_for(mono, 74),
      region_for(long_mono, 60),
      region_for(long_mono, 61, with(loop, {{"sampleStart", 1500}, {"cutFade", false}})),
      region_for(long_mono, 62, {{"sampleStart", 700}, {"sampleEnd", 39000}, {"cutFade", false}}),
      region_for(long_mono, 63, {{"sampleStart", 30000}, {"cutFade", false}}),
  });
  // Copies of a file, as the export route stages them (one per root key),
  // are read as their source.
  const fs::path copy = path("mono16__02.wav");
  fs::copy_file(mono, copy);
  for (int root : {80, 81}) regions.push_back(region_for(copy, root, {{"sampleStart", 300}, {"cutFade", false}}));
  regions.push_back(region_for(mono, 82, {{"sampleStart", 300}, {"cutFade", false}}));
  Sf2WriteOptions options;
  options.same_audio = std::make_shared<const std::unordered_map<std::string, std::string>>(
      std::unordered_map<std::string, std::string>{{copy.string(), mono.string()}});
  struct Case {
    const char* name;
    bool with_hi_res;
  };
  for (const Case& c : {Case{"sixteen_bit", false}, Case{"hi_res", true}}) {
    SCOPED_TRACE(c.name);
    Json list = regions;
    if (c.with_hi_res) {
      for (const Json& more :
           {region_for(floats, 36), region_for(floats, 40, {{"fine_tune", 30}}),
            region_for(floats, 43, {{"sampleStart", 50}}), region_for(hi_res, 76), region_for(hi_res, 78)})
        list.push_back(more);
    }
    const auto [shared, plain] = both_ways(list, c.name, options);
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(shared == plain) << "the banks differ in size " << shared.size() << " vs " << plain.size();
    // The file holds "sm24" exactly when a source is high-resolution.
    EXPECT_EQ(shared.find("sm24") != std::string::npos, c.with_hi_res);
  }
}

TEST_F(Sf2SharedPoints, TimGm6mbWritesTheBankThePlainReadingWrites) {
  const fs::path bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!fs::exists(bank)) GTEST_SKIP() << "TimGM6mb is not installed (timgm6mb-soundfont)";
  std::optional<Json> imported;
  {
    StdoutCapture capture;
    imported = read_sf2(bank, path("import"));
  }
  ASSERT_TRUE(imported.has_value());
  const Json& regions = (*imported)["regions"];
  ASSERT_GT(regions.size(), 2000u);
  const auto [shared, plain] = both_ways(regions, "timgm6mb");
  ASSERT_GT(plain.size(), 5'000'000u);
  EXPECT_TRUE(shared == plain) << "the banks differ in size " << shared.size() << " vs " << plain.size();
}

}  // namespace
}  // namespace qm::formats::sf2
