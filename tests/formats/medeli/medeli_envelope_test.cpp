// The envelope time curve both ways, the voice and kit decodings, the
// encoding of a region's envelope and the level conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_format.hpp"

namespace qm::formats::medeli {
namespace {

// Each value is narrowed to one byte, so 128 becomes 0x80. Where char is signed that reads back as
// a negative number, so the tests cast to unsigned char before they compare a byte with an int.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A 100-byte block whose envelope bytes are `env`.
std::string block_with(const std::string& env) {
  std::string b(DEFAULT_BLOCK);
  // The block keeps its length only while `env` is ten bytes long; any other length would move the
  // bytes behind it.
  b.replace(80, 10, env);
  return b;
}

TEST(MedeliEnvelope, TimeBytesDecodeOnTheCurve) {
  // Bytes from 128 up give the time of the byte 128 below them: 138 decodes to 0.2 like 10, and
  // 255 to 17.1401 like 127. The doubles are compared exactly, so the decoder must return them
  // already rounded to four decimals.
  const std::vector<std::pair<int, double>> table = {{0, 0.0},       {128, 0.0},     {1, 0.0178},    {2, 0.036},
                                                     {5, 0.0936},    {10, 0.2},      {20, 0.4586},   {30, 0.7928},
                                                     {40, 1.225},    {50, 1.7837},   {64, 2.8511},   {80, 4.6472},
                                                     {100, 8.2259},  {120, 14.2073}, {126, 16.6882}, {127, 17.1401},
                                                     {255, 17.1401}, {138, 0.2}};
  for (const auto& [raw, seconds] : table) EXPECT_EQ(aeg_time_to_seconds(raw), seconds) << raw;
}

TEST(MedeliEnvelope, SecondsEncodeToTimeBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The nearest byte wins: 16.9 lies below 16.914, the middle between bytes 126 and 127, and gives
  // 126, while 16.92 gives 127. Zero, negative and unreadable values give 128, the byte for no
  // time; text that reads as a number is used.
  const std::vector<std::pair<Json, int>> table = {
      {0, 128},      {0.0088, 128},        {0.009, 1},          {0.2, 10},  {0.5, 21},      {1, 35},
      {2, 53},       {17.1401, 127},       {1000, 127},         {-1, 128},  {nullptr, 128}, {"1.5", 45},
      {"soon", 128}, {Json::array(), 128}, {std::nan(""), 128}, {inf, 127}, {-inf, 128},    {16.9, 126},
      {16.92, 127}};
  for (const auto& [value, code] : table) EXPECT_EQ(seconds_to_aeg_time(value), code) << value.dump();
  // The round trip starts at 1 because byte 0 decodes to 0.0, which encodes to 128.
  for (int v = 1; v <= 127; ++v) EXPECT_EQ(seconds_to_aeg_time(aeg_time_to_seconds(v)), v) << v;
}

TEST(MedeliEnvelope, VoiceAndKitReadTheSameBytesDifferently) {
  // Both decodings take attack from byte 3. The voice takes sustain, decay and release from bytes
  // 6, 7 and 9 (64, 64, 35); the kit takes sustain and decay from bytes 4 and 5 (127, 128) and
  // reports no release.
  const std::string env = bytes_of({127, 128, 127, 10, 127, 128, 64, 64, 0, 35});
  const Json voice = adsr_from_block(block_with(env));
  EXPECT_EQ(
      voice,
      (Json{{"ampeg_attack", 0.2}, {"ampeg_decay", 2.8511}, {"ampeg_sustain", 50.39}, {"ampeg_release", 0.9951}}));
  std::string dl126 = env;
  // With byte 4 at 126 the voice's decay reads 0.0, although byte 7 still holds 64.
  dl126[4] = 126;
  EXPECT_EQ(adsr_from_block(block_with(dl126))["ampeg_decay"], 0.0);

  const Json kit = kit_adsr_from_block(block_with(env));
  EXPECT_EQ(kit, (Json{{"ampeg_attack", 0.2}, {"ampeg_decay", 0.0}, {"ampeg_sustain", 100.0}}));
  EXPECT_FALSE(kit.contains("ampeg_release"));
  EXPECT_THROW(adsr_from_block(std::string(19, '\0')), qm::ValueError);
}

TEST(MedeliEnvelope, RegionEnvelopesEncodeToTenBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(aeg_bytes_from_adsr(Json::object()), std::nullopt);
  EXPECT_EQ(aeg_bytes_from_adsr(Json{{"ampeg_attack", nullptr}, {"volume", 3}}), std::nullopt);
  // One envelope field is enough to produce all ten bytes. The absent stages get 128 for attack
  // and decay and 127 for sustain.
  EXPECT_EQ(aeg_bytes_from_adsr(Json{{"ampeg_release", 0.5}}),
            bytes_of({127, 128, 127, 128, 127, 128, 127, 128, 0, 21}));
  // Percent scales to 0 to 127 and is clamped: 25 gives 31.75, stored as 32. Values that are no
  // number, NaN among them, mean full level, but an infinity is clamped to its end.
  const std::vector<std::pair<Json, int>> sustain = {{50, 64},      {25, 32},   {150, 127},     {-10, 0},
                                                     {"loud", 127}, {"50", 64}, {nullptr, 127}, {std::nan(""), 127},
                                                     {inf, 127},    {-inf, 0}};
  for (const auto& [value, level] : sustain) {
    const auto bytes = aeg_bytes_from_adsr(Json{{"ampeg_attack", 0.2}, {"ampeg_sustain", value}});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[6]), level) << value.dump();
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[3]), 10);
  }
  // What the encoder writes, the voice decoding reads back at the bytes' resolution.
  const Json region = {
      {"ampeg_attack", 0.2}, {"ampeg_decay", 2.8511}, {"ampeg_sustain", 50.39}, {"ampeg_release", 0.9951}};
  EXPECT_EQ(adsr_from_block(block_with(*aeg_bytes_from_adsr(region))), region);
}

TEST(MedeliEnvelope, LevelsConvertToPercentAndDecibels) {
  const std::vector<std::pair<int, double>> percent = {{0, 0.0},     {1, 0.79},    {64, 50.39},
                                                       {100, 78.74}, {127, 100.0}, {200, 100.0}};
  for (const auto& [level, value] : percent) EXPECT_EQ(level_to_percent(level), value) << level;
  // Level 100 is 0 dB, so 50 gives 20 * log10(50 / 100) = -6.0206. Zero and below have no
  // logarithm and take the floor of -96.
  const std::vector<std::pair<int, double>> db = {{0, -96.0},    {-5, -96.0}, {1, -40.0},   {50, -6.0206},
                                                  {64, -3.8764}, {100, 0.0},  {127, 2.0761}};
  for (const auto& [level, value] : db) EXPECT_EQ(level_to_db(level), value) << level;
  // The envelope starts 20 bytes before the block's end: at 80 in a 100-byte block, at 100 here.
  EXPECT_EQ(aeg_offset(std::string(120, '\0')), 100u);
}

}  // namespace
}  // namespace qm::formats::medeli
