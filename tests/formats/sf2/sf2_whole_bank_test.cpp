// Banks the size of whole sampled instruments: thousands of zones over a few
// shared samples fit the format's 16-bit tables, each sample's audio is
// stored once, and what a reader finds in every zone is what was written.
#include <gmock/gmock.h>

#include <map>

#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;

class Sf2WholeBank : public Sf2Test {};

TEST_F(Sf2WholeBank, ThousandsOfZonesOverFewSamplesFitAndStoreEachSampleOnce) {
  // 4,000 stereo regions (8,000 zones: a record for every generator of
  // every zone needs 72,000, past the format's 65,535) over four stereo
  // files, every key and velocity range its own.
  const std::vector<int> frames = {300, 400, 500, 600};
  std::vector<fs::path> wavs;
  for (std::size_t f = 0; f < frames.size(); ++f)
    wavs.push_back(ramp_wav(path("s" + std::to_string(f) + ".wav"), frames[f], 2));
  Json regions = Json::array();
  for (int i = 0; i < 4000; ++i) {
    const int key = i % 128, lovel = (i / 128) * 4;
    regions.push_back(region_for(wavs[i % 4], key, {{"lovel", lovel}, {"hivel", lovel + 3}, {"volume", -3.0}}));
  }
  const fs::path out = path("bank.sf2");
  {
    StdoutCapture capture;
    ASSERT_TRUE(write_sf2(out, regions)) << get_last_sf2_write_error();
  }
  const Bank bank(out);
  ASSERT_EQ(bank.sample_bags().size(), 8000u);
  // Key range, velocity range, sample ID and the pan of one side in a zone;
  // the level every zone shares stands once.
  EXPECT_LE(bank.count("igen", 4) - 1, 4u * 8000);
  EXPECT_EQ(bank.gen(0, 48), 30);
  // Every zone keeps a header of its own, with its own root ...
  ASSERT_EQ(bank.count("shdr", 46), 8001u);
  // ... over the points of the four files, stored once each.
  std::uint32_t distinct_points = 0;
  for (int n : frames) distinct_points += 2 * (n + 46);
  EXPECT_EQ(bank.sub_size.at("smpl"), 2 * distinct_points);
  for (std::size_t z = 0; z < 8000; z += 997) {
    SCOPED_TRACE(z);
    const auto h = bank.shdr(static_cast<std::size_t>(bank.gen(z, 53)));
    const int region = static_cast<int>(z / 2);
    EXPECT_EQ(static_cast<int>(h.end - h.start), frames[region % 4]);
    EXPECT_LE(h.end + 46, distinct_points);
    EXPECT_EQ(h.root, region % 128);
    EXPECT_EQ(h.type, z % 2 == 0 ? 4 : 2);
  }

  // Read back: one stereo region per region written, with its keys,
  // velocities, root and level, over four extracted files.
  StdoutCapture capture;
  const auto imported = read_sf2(out, path("import"));
  ASSERT_TRUE(imported);
  const Json& back = (*imported)["regions"];
  ASSERT_EQ(back.size(), 4000u);
  for (std::size_t r = 0; r < back.size(); r += 331) {
    SCOPED_TRACE(r);
    EXPECT_EQ(back[r]["channels"], 2);
    EXPECT_EQ(back[r]["lokey"], regions[r]["lokey"]);
    EXPECT_EQ(back[r]["hikey"], regions[r]["hikey"]);
    EXPECT_EQ(back[r]["lovel"], regions[r]["lovel"]);
    EXPECT_EQ(back[r]["hivel"], regions[r]["hivel"]);
    EXPECT_EQ(back[r]["pitch_keycenter"], regions[r]["pitch_keycenter"]);
    EXPECT_EQ(back[r]["volume"], -3.0);
  }
  std::size_t extracted = 0;
  for (const auto& entry : fs::directory_iterator(path("import") / "Samples")) extracted += entry.is_regular_file();
  EXPECT_EQ(extracted, 4u);
}

// Values most zones of an instrument share go to its global zone; a zone
// that differs, back to the format's default included, says so itself.
TEST_F(Sf2WholeBank, ZonesThatDifferFromTheGlobalZoneReadBackAsWritten) {
  const auto wav = ramp_wav(path("a.wav"), 2000);
  const Json shared = {{"volume", -6.0},    {"fine_tune", 7},   {"pan", -40},
                       {"loop_start", 100}, {"loop_end", 1500}, {"loop_mode", "loop_continuous"}};
  struct Case {
    int key;
    Json own;  // what this region sets differently
  };
  const std::vector<Case> cases = {
      {60, Json::object()},
      {62, Json::object()},
      {64, Json::object()},
      {66, {{"volume", 0.0}, {"fine_tune", 0}, {"pan", 0}, {"loop_mode", "no_loop"}}},
      {68, {{"volume", -12.0}, {"coarse_tune", -2}, {"lovel", 30}, {"hivel", 80}}},
  };
  Json regions = Json::array();
  for (const Case& c : cases) {
    Json extra = shared;
    for (auto& [k, v] : c.own.items()) extra[k] = v;
    regions.push_back(region_for(wav, c.key, extra));
  }
  const fs::path out = path("bank.sf2");
  {
    StdoutCapture capture;
    ASSERT_TRUE(write_sf2(out, regions)) << get_last_sf2_write_error();
  }
  const Bank bank(out);
  EXPECT_THAT(bank.global_gens_of(bank.sample_bags().front()), Contains(Pair(48, 60)));
  // The file once: its loop ends well inside it (no guard points), so the
  // unlooped zone (key 66) plays the same points; its header has no loop.
  EXPECT_EQ(bank.sub_size.at("smpl"), 2u * (2000 + 46));

  StdoutCapture capture;
  const auto imported = read_sf2(out, path("import"));
  ASSERT_TRUE(imported);
  std::map<int, Json> by_key;
  for (const Json& r : (*imported)["regions"]) by_key[r["lokey"].get<int>()] = r;
  ASSERT_EQ(by_key.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& sent = regions[i];
    const Json& got = by_key.at(cases[i].key);
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ(got["pitch_keycenter"], sent["pitch_keycenter"]);
    EXPECT_EQ(got["lovel"], sent["lovel"]);
    EXPECT_EQ(got["hivel"], sent["hivel"]);
    EXPECT_EQ(got["volume"], sent["volume"]);
    EXPECT_EQ(got["fine_tune"], sent["fine_tune"]);
    EXPECT_EQ(got["coarse_tune"], sent.value("coarse_tune", 0));
    EXPECT_EQ(got["pan"].get<double>(), sent["pan"].get<double>());
    const bool looped = sent["loop_mode"] == "loop_continuous";
    EXPECT_EQ(got["loop_start"], looped ? Json(100) : Json(nullptr));
    EXPECT_EQ(got["loop_end"], looped ? Json(1500) : Json(nullptr));
  }
}

}  // namespace
}  // namespace qm::formats::sf2
