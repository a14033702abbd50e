// The small pieces: record packing, chunk reading, name fields, the sample
// point encoding and the round-robin label of a layer.
#include <gmock/gmock.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <random>

#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_pcm.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/dither.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using ::testing::ElementsAre;

std::string chunk(const std::string& id, const std::string& body) {
  std::string out;
  add_subchunk(out, id, body);
  return out;
}
std::string riff(const std::string& lists) { return "RIFF" + std::string(4, '\0') + "sfbk" + lists; }

TEST(Sf2Bytes, SubchunksArePaddedAndFieldsRefuseValuesThatDoNotFit) {
  EXPECT_EQ(chunk("abcd", "12345"), std::string("abcd\x05\0\0\0"
                                                "12345\0",
                                                14));
  EXPECT_EQ(chunk("abcd", "1234"), std::string("abcd\x04\0\0\0"
                                               "1234",
                                               12));
  std::string out;
  EXPECT_THROW(put_u16(out, 65536), PackError);
  EXPECT_THROW(put_u16(out, -1), PackError);
  EXPECT_THROW(put_i16(out, 32768), PackError);
  EXPECT_THROW(put_u8(out, 256), PackError);
  EXPECT_THROW(put_u32(out, 0x100000000LL), PackError);
  EXPECT_TRUE(out.empty());
}

TEST(Sf2Bytes, PdtaLookupWalksChunkBoundariesOnly) {
  const std::string phdr = "PRESET";
  // sample data that spells a pdta list and a phdr chunk inside it
  const std::string sdta = list_chunk("sdta", chunk("smpl", "LISTxxxxpdtaphdr\x02\0\0\0zz"));
  const std::string odd = chunk("junk", "abc");  // odd size, pad byte after it
  const std::string bank = riff(sdta + odd + list_chunk("pdta", chunk("inst", "I") + chunk("phdr", phdr)));
  EXPECT_EQ(sf2_pdta_chunk(bank, "phdr"), phdr);
  EXPECT_EQ(sf2_pdta_chunk(bank, "inst"), "I");
  EXPECT_EQ(sf2_pdta_chunk(bank, "shdr"), "");
  // a second pdta list is searched when the first lacks the chunk
  const std::string two = riff(list_chunk("pdta", chunk("inst", "A")) + list_chunk("pdta", chunk("shdr", "B")));
  EXPECT_EQ(sf2_pdta_chunk(two, "shdr"), "B");
  // a size past the end of the list or file is cut there
  std::string cut = riff(list_chunk("pdta", chunk("phdr", "ABCDEF")));
  cut.resize(cut.size() - 2);
  EXPECT_EQ(sf2_pdta_chunk(cut, "phdr"), "ABCD");
  EXPECT_EQ(sf2_pdta_chunk("", "phdr"), "");
  EXPECT_EQ(sf2_pdta_chunk(std::string(23, 'x'), "phdr"), "");
}

TEST(Sf2Bytes, NameFieldsAsText) {
  EXPECT_EQ(sf2_name(std::string(20, 'a')), std::string(20, 'a'));
  EXPECT_EQ(sf2_name(std::string("Piano 1\0\0\0\0\0\0\0\0\0\0\0\0\0", 20)), "Piano 1");
  EXPECT_EQ(sf2_name(std::string(" Lead \0\0\0", 9)), "Lead");
  EXPECT_EQ(sf2_name(std::string("\0Hidden", 7)), "");
  EXPECT_EQ(sf2_name("Caf\xc3\xa9"), "Caf");
}

std::vector<std::int16_t> pcm24(const std::vector<double>& channel, std::string& low,
                                const std::optional<std::vector<std::int64_t>>& guards = std::nullopt) {
  return sf2_pcm(channel, guards, SF2_SAMPLE_PADDING, nullptr, 44100, &low);
}

TEST(Sf2Pcm, TwentyFourBitPointsSplitIntoWordAndLowByte) {
  std::string low;
  const auto words = pcm24({1.5, 1.0, -1.0, -2.0, -1 / 8388608.0, 255 / 8388608.0, 256 / 8388608.0}, low);
  ASSERT_EQ(words.size(), 7u + 46);
  EXPECT_THAT(std::vector<std::int16_t>(words.begin(), words.begin() + 7),
              ElementsAre(32767, 32767, -32768, -32768, -1, 0, 1));
  std::vector<int> bytes;
  for (std::size_t i = 0; i < 7; ++i) bytes.push_back(static_cast<unsigned char>(low[i]));
  EXPECT_THAT(bytes, ElementsAre(255, 255, 0, 0, 255, 255, 0));
  EXPECT_EQ(low.size(), words.size());
  EXPECT_EQ(low.substr(7), std::string(46, '\0'));
}

TEST(Sf2Pcm, OffGridChannelsAreDitheredDeterministically) {
  std::vector<double> channel;
  for (int i = 0; i < 2000; ++i) channel.push_back(0.3 * std::sin(i * 0.01));
  std::string low1, low2, low3;
  const auto a = pcm24(channel, low1), b = pcm24(channel, low2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(low1, low2);
  // Every point lies within the dither and rounding of the exact value.
  for (std::size_t i = 0; i < channel.size(); ++i) {
    const int v = a[i] * 256 + static_cast<unsigned char>(low1[i]);
    ASSERT_LE(std::abs(v - channel[i] * 8388608.0), 1.5 + 1e-9) << i;
  }
  // Guard points are encoded with the span: 3 more words, before the zeros.
  const auto guarded = pcm24(channel, low3, std::vector<std::int64_t>{10, 11, 12});
  EXPECT_EQ(guarded.size(), channel.size() + 3 + 46);
  EXPECT_EQ(low3.size(), guarded.size());
}

TEST(Sf2Pcm, SixteenBitPathIsTheDitherPolicyReduction) {
  std::vector<double> channel;
  for (int i = 0; i < 1000; ++i) channel.push_back(0.25 * std::sin(i * 0.05) + 1e-6);
  const Json region = {{"pitch_keycenter", 60}, {"lokey", 40}, {"hikey", 70}};
  const auto words = sf2_pcm(channel, std::nullopt, 46, &region, 48000, nullptr);
  const auto [down, up] = model::wave_transposition(Json::array({region}));
  const auto expected = model::reduce_to_int16(model::sample_array_1d(channel), 48000, down, up);
  ASSERT_EQ(words.size(), 1046u);
  EXPECT_EQ(std::vector<std::int16_t>(words.begin(), words.begin() + 1000), expected.data);
  // A rate of 0 is taken as 44100.
  EXPECT_EQ(sf2_pcm(channel, std::nullopt, 0, nullptr, 0, nullptr),
            sf2_pcm(channel, std::nullopt, 0, nullptr, 44100, nullptr));
}

TEST(Sf2Pcm, NonFiniteSamplesAreRefusedOnBothPaths) {
  for (double bad : {std::nan(""), HUGE_VAL}) {
    std::string low;
    EXPECT_THROW(pcm24({0.1, bad}, low), ValueError);
    EXPECT_THROW(sf2_pcm(std::vector<double>{0.1, bad}, std::nullopt, 46, nullptr, 44100, nullptr), ValueError);
  }
}

TEST(Sf2LayerCheck, LayerLabelFromSampleNames) {
  struct Case {
    std::vector<std::string> names;
    std::int64_t rr;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{"Pad_C4", "Pad_D4"}, 2, "R2"},  // untagged names hold their own round robin
      {{"Pad_C4_RR2"}, 2, "R2"},
      {{"Pad_C4_RR2", "Pad_C4_RR20"}, 2, "R2"},  // the tag rule fails, the marker rule holds
      {{"Pad_C4_RR20"}, 2, "R2"},
      {{"Pad_RR2", "Pad_RR3"}, 2, "UNKNOWN"},
      {{"Piano_RR2"}, 1, "R2"},
      {{"Piano_RR10"}, 1, "R1"},
      {{"Pad_C4_RR40"}, 4, "UNKNOWN"},
      {{"Pad_C4_rr2"}, 2, "R2"},  // lower case is no tag
      {{}, 2, "R1"},              // a layer without samples
      // Only the writer's own tag counts, after the velocity (and before a
      // stereo side): a user's "RR2" in a layer or source name is text.
      {{"Soft_RR2_C5_v-127"}, 1, "R1"},
      {{"Piano_RR2_A_C5_v-127", "Hit_C3_v-127_RR1"}, 1, "R1"},
      {{"Soft_RR2_C5_v-127_L", "Soft_RR2_C5_v-127_R"}, 1, "R1"},
      {{"Soft_RR3_C3_v-127_RR2_L", "Soft_RR3_C3_v-127_RR2_R"}, 2, "R2"},
      {{"Soft_RR2_C3_v-127_RR3"}, 3, "R3"},
      {{"Hit_RR2_C3_v-127_RR1"}, 2, "R1"},  // the writer's tag names another round robin
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::layer_contains_only(c.names, c.rr), c.label)
        << ::testing::PrintToString(c.names) << " rr " << c.rr;
}

// The plan's zones taken into the write's own list: every kept zone lands
// at its place, moved (the zones hold records they own), the others
// dropped, through holes, cycles and places past the kept ones; a list the
// places do not fit is left as it was.
TEST(Sf2ZoneOrder, GatheringInPlaceGivesTheItemsAtTheirPlaces) {
  const auto gathered = [](std::size_t size, const std::vector<std::size_t>& places) {
    std::vector<std::unique_ptr<std::size_t>> items;
    for (std::size_t i = 0; i < size; ++i) items.push_back(std::make_unique<std::size_t>(i));
    std::optional<std::vector<std::size_t>> out;
    if (!detail::gather_in_place(items, places)) {
      for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(*items[i], i) << "a refused list was changed";
      return out;
    }
    out.emplace();
    for (const auto& item : items) out->push_back(item ? *item : static_cast<std::size_t>(-1));
    return out;
  };
  const struct {
    std::size_t size;
    std::vector<std::size_t> places;
  } cases[] = {{3, {0, 1, 2}},       {3, {0, 1}}, {3, {1, 2}},          {3, {2, 1, 0}}, {3, {1, 2, 0}},
               {8, {5, 0, 7, 3, 1}}, {4, {3, 2}}, {5, {4, 0, 1, 2, 3}}, {2, {}},        {0, {}}};
  for (const auto& c : cases) EXPECT_EQ(gathered(c.size, c.places), c.places) << ::testing::PrintToString(c.places);
  EXPECT_EQ(gathered(3, {3}), std::nullopt);
  EXPECT_EQ(gathered(3, {1, 0, 1}), std::nullopt);
  // Any kept subset in any order, as a plan may order a bank's zones.
  std::mt19937 random(224);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + random() % 40;
    std::vector<std::size_t> places(size);
    std::iota(places.begin(), places.end(), std::size_t{0});
    std::shuffle(places.begin(), places.end(), random);
    places.resize(random() % (size + 1));
    EXPECT_EQ(gathered(size, places), places) << ::testing::PrintToString(places);
  }
}

}  // namespace
}  // namespace qm::formats::sf2
