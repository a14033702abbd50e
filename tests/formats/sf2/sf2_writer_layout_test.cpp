// The bank layout: chunk order and sizes, INFO entries, sample blocks and
// headers, stereo pairs, loops with guard points, cuts and 24-bit banks.
#include <gmock/gmock.h>

#include "formats/sf2/sf2_writer.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;
using ::testing::ElementsAre;

class Sf2Layout : public Sf2Test {
 protected:
  Bank write(const Json& regions, Sf2WriteOptions options = {}) {
    const fs::path out = path("bank.sf2");
    StdoutCapture capture1;
    const bool ok = write_sf2(out, regions, options);
    log_ = capture1.take();
    EXPECT_TRUE(ok) << get_last_sf2_write_error() << "\n" << log_;
    return Bank(out);
  }
  std::string log_;
};

TEST_F(Sf2Layout, MonoSixteenBitBankHasTheFixedChunkLayout) {
  const auto wav = ramp_wav(path("a.wav"), 1000);
  std::vector<double> falling;
  for (int f = 0; f < 1000; ++f) falling.push_back(-f / 32768.0);
  const auto other = write_wav(path("b.wav"), falling, 1);
  const Bank bank = write(Json::array({region_for(wav), region_for(other, 62)}));

  EXPECT_EQ(bank.riff_size, bank.bytes.size() - 8);
  EXPECT_THAT(bank.list_order, ElementsAre("INFO", "sdta", "pdta"));
  EXPECT_THAT(bank.sub_order, ElementsAre("ifil", "isng", "INAM", "smpl", "phdr", "pbag", "pmod", "pgen", "inst",
                                          "ibag", "imod", "igen", "shdr"));
  std::size_t lists = 0;
  for (const auto& type : bank.list_order) lists += bank.list_size.at(type) + 8;
  EXPECT_EQ(lists + 12, bank.bytes.size());  // each LIST size is its chunk length minus 8
  EXPECT_EQ(le16(bank.sub.at("ifil"), 0), 2);
  EXPECT_EQ(le16(bank.sub.at("ifil"), 2), 1);
  EXPECT_EQ(bank.sub.at("isng"), std::string("EMU8000\0", 8));

  // 1000 points + 46 zeros per sample; the second sample starts at 1046.
  EXPECT_EQ(bank.sub_size.at("smpl"), 2 * 2092u);
  const auto first = bank.shdr(0), second = bank.shdr(1);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.end, 1000u);
  EXPECT_EQ(first.start_loop, 0u);  // no loop: an empty one at the sample's start
  EXPECT_EQ(first.end_loop, 0u);
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.link, 0);
  EXPECT_EQ(first.rate, 44100u);
  EXPECT_EQ(first.root, 60);
  EXPECT_EQ(second.start, 1046u);
  EXPECT_EQ(second.end, 2046u);
  EXPECT_EQ(second.start_loop, 1046u);
  EXPECT_EQ(second.end_loop, 1046u);
  EXPECT_EQ(second.root, 62);
  // The ramp's points arrive exactly (16-bit grid, no dither); zeros follow.
  EXPECT_EQ(bank.smpl_point(0), 0);
  EXPECT_EQ(bank.smpl_point(999), 999);
  for (int i = 1000; i < 1046; ++i) ASSERT_EQ(bank.smpl_point(i), 0) << i;

  // Terminal records, the one-record modulator tables and the counts.
  EXPECT_EQ(bank.sub.at("pmod"), std::string(10, '\0'));
  EXPECT_EQ(bank.sub.at("imod"), std::string(10, '\0'));
  EXPECT_EQ(bank.count("shdr", 46), 3u);
  EXPECT_EQ(bank.sub.at("shdr").substr(92), std::string(46, '\0'));
  const auto terminal_inst = bank.inst(bank.count("inst", 22) - 1);
  EXPECT_EQ(terminal_inst.first, "");
  EXPECT_EQ(terminal_inst.second, 2);  // two zones
  EXPECT_EQ(bank.bag("ibag", 2).first, static_cast<int>(bank.count("igen", 4) - 1));
  EXPECT_EQ(bank.phdr(1).bag, 1);  // one instrument
  EXPECT_EQ(bank.bag("pbag", 1).first, 1);
  EXPECT_EQ(bank.sub.at("pgen"), std::string("\x29\0\0\0\0\0\0\0", 8));
}

TEST_F(Sf2Layout, BankNameIsAsciiEvenLengthAndBounded) {
  const auto wav = ramp_wav(path("a.wav"), 100);
  struct Case {
    std::string project, inam;
  };
  const std::string long_name(300, 'x');
  for (const Case& c : std::vector<Case>{{"Abcd", std::string("Abcd\0\0", 6)},
                                         {"Abcde", std::string("Abcde\0", 6)},
                                         {"\xc3\xa9t\xc3\xa9", std::string("t\0", 2)},
                                         {"\xc3\xa9\xc3\xa9", std::string("Quillmere Bank\0\0", 16)},
                                         // players refuse INFO entries past 256 bytes
                                         {long_name, std::string(255, 'x') + std::string(1, '\0')}}) {
    Sf2WriteOptions options;
    options.project_name = c.project;
    const Bank bank = write(Json::array({region_for(wav)}), options);
    EXPECT_EQ(bank.sub.at("INAM"), c.inam) << c.project;
    EXPECT_EQ(bank.sub_size.at("INAM") % 2, 0u);
  }
}

TEST_F(Sf2Layout, StereoPairIsLinkedPannedOrSplit) {
  const auto wav = ramp_wav(path("st.wav"), 500, 2);
  {
    const Bank bank = write(Json::array({region_for(wav)}));
    const auto left = bank.shdr(0), right = bank.shdr(1);
    EXPECT_EQ(left.type, 4);
    EXPECT_EQ(left.link, 1);
    EXPECT_EQ(right.type, 2);
    EXPECT_EQ(right.link, 0);
    EXPECT_EQ(right.start, left.start + 546);
    EXPECT_THAT(left.name, EndsWith("_L"));
    EXPECT_THAT(right.name, EndsWith("_R"));
    // Channel 1 of the ramp holds 1000..1499.
    EXPECT_EQ(bank.smpl_point(546), 1000);
    // One instrument holds both halves, panned hard left and right.
    EXPECT_EQ(bank.count("inst", 22), 2u);
    EXPECT_EQ(static_cast<std::int16_t>(bank.gen(0, 17)), -500);
    EXPECT_EQ(static_cast<std::int16_t>(bank.gen(1, 17)), 500);
  }
  {
    Sf2WriteOptions split;
    split.split_stereo_to_mono = true;
    split.hard_pan_split = false;
    const Bank bank = write(Json::array({region_for(wav, 60, {{"layerName", "Pad"}})}), split);
    EXPECT_EQ(bank.shdr(0).type, 1);
    EXPECT_EQ(bank.shdr(0).link, 0);
    EXPECT_EQ(bank.shdr(1).type, 1);
    EXPECT_EQ(bank.shdr(1).link, 0);
    EXPECT_EQ(bank.count("inst", 22), 3u);  // left and right instruments
    EXPECT_EQ(bank.inst(0).first, "Pad R1");
    EXPECT_EQ(bank.inst(1).first, "Pad R1 Right");
    EXPECT_EQ(bank.gen(0, 17), -1);  // no pan generator at offset 0
    EXPECT_EQ(bank.gen(1, 17), -1);
  }
}

// The import links such a file as its first two channels: the bank holds
// those, as a stereo pair, and nothing of the others.
TEST_F(Sf2Layout, FourChannelSourceGivesAStereoPairOfItsFirstTwoChannels) {
  const auto wav = ramp_wav(path("quad.wav"), 300, 4);
  const Bank bank = write(Json::array({region_for(wav)}));
  EXPECT_EQ(bank.count("shdr", 46), 3u);
  EXPECT_EQ(bank.shdr(0).type, 4);
  EXPECT_EQ(bank.shdr(0).link, 1);
  EXPECT_EQ(bank.shdr(1).type, 2);
  EXPECT_EQ(bank.shdr(1).link, 0);
  EXPECT_EQ(bank.smpl_point(bank.shdr(0).start + 299), 299);
  EXPECT_EQ(bank.smpl_point(bank.shdr(1).start + 299), 1299);
}

TEST_F(Sf2Layout, LoopsGetGuardPointsCopiedFromInsideTheLoop) {
  const auto wav = ramp_wav(path("a.wav"), 1000);
  struct Case {
    const char* what;
    Json loop;
    bool active;
    std::uint32_t loop_start, loop_end;
    std::vector<int> guards;  // values of the points after the span
  };
  const std::vector<Case> cases = {
      {"loop to the last frame: 8 guards from the loop start",
       {{"loop_start", 200}, {"loop_end", 1000}},
       true,
       200,
       1000,
       {200, 201, 202, 203, 204, 205, 206, 207}},
      {"loop ending 3 frames early: 5 guards from loop start + 3",
       {{"loop_start", 500}, {"loop_end", 997}},
       true,
       500,
       997,
       {503, 504, 505, 506, 507}},
      {"short loop wraps around",
       {{"loop_start", 990}, {"loop_end", 1000}},
       true,
       990,
       1000,
       {990, 991, 992, 993, 994, 995, 996, 997}},
      {"loop ending 8 frames early: none", {{"loop_start", 100}, {"loop_end", 992}}, true, 100, 992, {}},
      {"loop over the whole span is no loop", {{"loop_start", 0}, {"loop_end", 1000}}, false, 0, 0, {}},
      {"loop end past the data is cut to the frame count",
       {{"loop_start", 10}, {"loop_end", 5000}},
       true,
       10,
       1000,
       {10, 11, 12, 13, 14, 15, 16, 17}},
      {"loop mode off", {{"loop_start", 10}, {"loop_end", 500}, {"loop_mode", "no_loop"}}, false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Json extra = c.loop;
    if (!extra.contains("loop_mode")) extra["loop_mode"] = "loop_continuous";
    const Bank bank = write(Json::array({region_for(wav, 60, extra)}));
    const auto h = bank.shdr(0);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.end, 1000 + c.guards.size());
    EXPECT_EQ(h.start_loop, c.loop_start);
    EXPECT_EQ(h.end_loop, c.loop_end);
    for (std::size_t i = 0; i < c.guards.size(); ++i) EXPECT_EQ(bank.smpl_point(1000 + i), c.guards[i]) << i;
    EXPECT_EQ(bank.sub_size.at("smpl"), 2 * (1000 + c.guards.size() + 46));
    EXPECT_EQ(bank.gen_or(0, 54, 0), c.active ? 1 : 0);
  }
}

// A span holding most of a 16-bit file is not cut: the file is written as
// its points, and the zone starts at the span by its offset, its loop where
// the file's is.
TEST_F(Sf2Layout, ASpanOfA16BitFileIsPlayedAtAnOffsetWithoutTouchingTheCallersRegion) {
  const auto wav = ramp_wav(path("a.wav"), 2000);
  const Json regions = Json::array({region_for(wav, 60,
                                               {{"sampleStart", 100},
                                                {"loop_start", 150},
                                                {"loop_end", 900},
                                                {"loop_mode", "loop_continuous"},
                                                {"cutFade", false}})});
  const Json before = regions;
  const Bank bank = write(regions);
  const auto h = bank.shdr(0);
  EXPECT_EQ(h.end - h.start, 2000u);
  EXPECT_EQ(h.start_loop, 150u);
  EXPECT_EQ(h.end_loop, 900u);
  EXPECT_EQ(bank.smpl_point(0), 0);
  EXPECT_EQ(bank.smpl_point(100), 100);
  EXPECT_EQ(bank.gen_or(0, 0, 0), 100) << "the zone starts 100 points in";
  EXPECT_EQ(regions, before);

  // A short take of a long file is cut to its span, its loop rebased.
  const Bank take = write(Json::array({region_for(wav, 60,
                                                  {{"sampleStart", 1500},
                                                   {"loop_start", 1600},
                                                   {"loop_end", 1900},
                                                   {"loop_mode", "loop_continuous"},
                                                   {"cutFade", false}})}));
  EXPECT_EQ(take.shdr(0).end - take.shdr(0).start, 500u);
  EXPECT_EQ(take.shdr(0).start_loop, 100u);
  EXPECT_EQ(take.smpl_point(0), 500) << "the ramp's point 1500";
}

TEST_F(Sf2Layout, TwentyFourBitSourceMakesEverySampleCarryLowBytes) {
  // One 24-bit source with exact values and one 16-bit ramp; an odd number of
  // points in all (3 + 46 + 1000 + 46) makes the sm24 chunk carry a pad byte.
  const auto hi = write_wav(path("hi.wav"), {1.0, -1.0, 0x123456 / 8388608.0}, 1, 44100, SF_FORMAT_PCM_24);
  const auto lo = ramp_wav(path("lo.wav"), 1000);
  const Bank bank = write(Json::array({region_for(hi), region_for(lo, 62)}));
  EXPECT_THAT(bank.sub_order, Contains("sm24"));
  EXPECT_EQ(le16(bank.sub.at("ifil"), 2), 4);
  const std::size_t points = bank.sub_size.at("smpl") / 2;
  EXPECT_EQ(points, 3u + 46 + 1000 + 46);
  EXPECT_EQ(bank.sub_size.at("sm24"), points + 1);
  const std::string& low = bank.sub.at("sm24");
  // The file holds 8388607 and -8388607 (libsndfile scales by 2^23 - 1):
  // words 32767 / -32768, low bytes 255 / 1, taken exactly.
  EXPECT_EQ(bank.smpl_point(0), 32767);
  EXPECT_EQ(static_cast<unsigned char>(low[0]), 255);
  EXPECT_EQ(bank.smpl_point(1), -32768);
  EXPECT_EQ(static_cast<unsigned char>(low[1]), 1);
  EXPECT_EQ(bank.smpl_point(2), 0x1234);
  EXPECT_EQ(static_cast<unsigned char>(low[2]), 0x56);
  // The 16-bit ramp keeps its words, its low bytes and every padding byte are 0.
  for (std::size_t i = 3; i < points; ++i) ASSERT_EQ(low[i], '\0') << i;
  EXPECT_EQ(bank.smpl_point(49 + 999), 999);
}

TEST_F(Sf2Layout, SameRegionsGiveByteIdenticalBanks) {
  const auto a = sox_tone(dir_, "a.wav", 440, 0.2, 1, 24);
  const auto b = sox_tone(dir_, "b.wav", 220, 0.2, 2, 16);
  const Json regions =
      Json::array({region_for(a, 69),
                   region_for(b, 57, {{"loop_start", 100}, {"loop_end", 8000}, {"loop_mode", "loop_continuous"}})});
  const std::string first = write(regions).bytes;
  const std::string second = write(regions).bytes;
  EXPECT_EQ(first, second);
  // A scratch bank (written in place, never flushed) holds the same bytes.
  Sf2WriteOptions scratch;
  scratch.durable = false;
  EXPECT_EQ(write(regions, scratch).bytes, first);
}

}  // namespace
}  // namespace qm::formats::sf2
