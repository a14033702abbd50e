// The post-write layer check on a written bank, fed with the zone layout the
// writer meant to write: it passes, fails or cannot run.
#include <gmock/gmock.h>

#include "common/log.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using ::testing::HasSubstr;

class Sf2LayerCheckBank : public Sf2Test {
 protected:
  // A bank of two round robins of one key, names tagged _RR1 and _RR2.
  void SetUp() override {
    Sf2Test::SetUp();
    const auto wav = ramp_wav(path("a.wav"), 100);
    for (int rr : {1, 2})
      // On keys of their own: a take that another covers is left out of a bank.
      regions_.push_back(region_for(wav, 59 + rr, {{"roundRobinIndex", rr}, {"seq_length", 2}, {"layerName", "Hit"}}));
    StdoutCapture capture;
    ASSERT_TRUE(write_sf2(path("bank.sf2"), regions_)) << get_last_sf2_write_error();
    capture.take();
  }
  // The writer's view of that bank, with the round robins given to its instruments.
  detail::WriteState state(std::vector<std::int64_t> instrument_rrs) {
    detail::WriteState s;
    s.project_name = "SoundFont";
    for (const Json& region : regions_) s.regions.push_back(&region);
    for (std::size_t i = 0; i < instrument_rrs.size(); ++i) {
      detail::ZoneKey key;
      key.key.round_robin = instrument_rrs[i];
      s.group_keys.push_back(key);
      detail::Zone zone;
      zone.shared_region = std::make_shared<const Json>(regions_[i % regions_.size()]);
      zone.group_key = key;
      s.zones.push_back(zone);
    }
    s.preset_instrument_indexes = {0};
    return s;
  }
  bool check(const detail::WriteState& s, const fs::path& bank) {
    detail::set_last_error("");
    StdoutCapture capture;
    const bool ok = detail::check_written_layers(s, bank);
    log_ = capture.take();
    return ok;
  }
  Json regions_ = Json::array();
  std::string log_;
};

// A passing check writes its result at the default level and its lines per
// preset and layer only at the debug level: a whole GM bank has hundreds.
TEST_F(Sf2LayerCheckBank, LayersHoldingTheirOwnRoundRobinPass) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    set_log_detail(debug);
    EXPECT_TRUE(check(state({1, 2}), path("bank.sf2")));
    set_log_detail(false);
    if (debug) {
      EXPECT_THAT(log_, HasSubstr("[SF2 PRESET] name=SoundFont\n[SF2 PRESET] globalZone=NO\n"
                                  "[SF2 PRESET] localInstrumentRefs=2\n\n"));
      EXPECT_THAT(log_, HasSubstr("[SF2 LAYER] layer=2 containsOnly=R2\n"));
      EXPECT_THAT(log_, HasSubstr("[SF2 LAYER] result=OK\n"));
    } else {
      EXPECT_EQ(log_, "[SF2 LAYER] result=OK\n");
    }
  }
}

// A failed check sends the reader to its layer lines: they are written at
// the default level then.
TEST_F(Sf2LayerCheckBank, LayersHoldingAnotherRoundRobinFail) {
  EXPECT_FALSE(check(state({2, 1}), path("bank.sf2")));
  EXPECT_THAT(log_, HasSubstr("[SF2 PRESET] localInstrumentRefs=2\n"));
  EXPECT_THAT(log_, HasSubstr("[SF2 LAYER] layer=1 containsOnly=R1\n"));
  EXPECT_THAT(log_, HasSubstr("[SF2 LAYER] result=FAIL\n"));
  EXPECT_EQ(get_last_sf2_write_error(),
            "Round-robin layer/instrument naming is inconsistent with the exported zones (post-write validation "
            "failed) — see server logs for [SF2 LAYER] details.");
}

TEST_F(Sf2LayerCheckBank, DamagedBankMakesTheCheckRaise) {
  // The terminal preset header ends the preset past the preset bags.
  std::string data = slurp(path("bank.sf2"));
  const Bank bank(path("bank.sf2"));
  const std::size_t phdr = data.find(bank.sub.at("phdr"));
  data[phdr + 38 + 24] = '\x40';
  std::ofstream(path("broken.sf2"), std::ios::binary) << data;
  EXPECT_FALSE(check(state({1, 2}), path("broken.sf2")));
  EXPECT_THAT(log_, HasSubstr("Validation Exception: "));
  EXPECT_THAT(get_last_sf2_write_error(), ::testing::StartsWith("Validation error while writing SF2: "));
}

}  // namespace
}  // namespace qm::formats::sf2
