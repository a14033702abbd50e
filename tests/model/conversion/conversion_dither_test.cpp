// The dither generator, integer quantisation, the dither policy and the
// 16-bit reduction, checked against reference vectors computed once with
// NumPy's PCG64/SeedSequence.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/errors.hpp"
#include "conversion_golden.hpp"
#include "model/dither.hpp"
#include "model/dither_rng.hpp"

using namespace qm::model;
using qm::AudioBuffer;
using qm::Json;

namespace {

// The buffer takes its length from l, so r must not be longer than l.
AudioBuffer<double> stereo(const std::vector<double>& l, const std::vector<double>& r) {
  AudioBuffer<double> b(2, l.size());
  std::copy(l.begin(), l.end(), b.channel(0).begin());
  std::copy(r.begin(), r.end(), b.channel(1).begin());
  return b;
}

// Lists channel 0 in full, then channel 1. The two-channel reference vectors are compared in this
// order, not frame by frame.
std::vector<double> flat(const AudioBuffer<double>& b) { return {b.data(), b.data() + b.channels() * b.frames()}; }

}  // namespace

TEST(ConversionRng, RawStreamsMatchReference) {
  for (const auto& s : conversion_golden::RAW_STREAMS) {
    // A single word goes through the integer constructor and longer entropy through SeedSequence,
    // so the reference streams cover both ways of seeding.
    Pcg64 rng = s.entropy.size() == 1 ? Pcg64(s.entropy[0]) : Pcg64(SeedSequence(s.entropy));
    for (std::size_t i = 0; i < s.outputs.size(); ++i)
      EXPECT_EQ(rng.next64(), s.outputs[i]) << "entropy[0]=" << s.entropy[0] << " draw " << i;
  }
}

TEST(ConversionRng, PairConstructorEqualsTwoWordEntropyAndUniformUsesTop53Bits) {
  Pcg64 a(123456789, 1);
  const std::uint64_t entropy[2] = {123456789, 1};
  Pcg64 b{SeedSequence(std::span<const std::uint64_t>(entropy, 2))};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next64(), b.next64());
  Pcg64 r(42);
  // Exact equality is right here: a 53-bit fraction fits a double without rounding.
  for (double expected : conversion_golden::RANDOM_SEED42) EXPECT_EQ(r.random(), expected);
}

// Names match whatever their case, and a subtype without an integer depth gives nullopt rather
// than 0, so callers can tell it from a real bit count.
TEST(ConversionQuantize, SubtypeBits) {
  EXPECT_EQ(subtype_bits("PCM_24"), 24);
  EXPECT_EQ(subtype_bits("pcm_24"), 24);
  EXPECT_EQ(subtype_bits("PCM_S8"), 8);
  EXPECT_EQ(subtype_bits("PCM_U8"), 8);
  EXPECT_EQ(subtype_bits("PCM_32"), 32);
  EXPECT_EQ(subtype_bits("FLOAT"), std::nullopt);
  EXPECT_EQ(subtype_bits(""), std::nullopt);
  EXPECT_EQ(subtype_bits(std::nullopt), std::nullopt);
}

TEST(ConversionQuantize, PlainRoundingTiesToEvenAndClips) {
  // One 16-bit step is 2^-15, so samples are scaled by 32768. Then 1.0 becomes 32768 and clips to
  // 32767, while -1.0 fits as -32768. The ties 0.5, 1.5 and 2.5 go to the even neighbours 0, 2 and
  // 2; rounding half up would give 1, 2 and 3.
  const double step = std::ldexp(1.0, -15);
  const std::vector<double> in = {1.0, -1.0, 0.5 * step, 1.5 * step, 2.5 * step, -0.5 * step, 7.0};
  const auto out = quantize_to_int(in, 16, false);
  EXPECT_EQ(out, (std::vector<double>{32767, -32768, 0, 2, 2, 0, 32767}));
}

TEST(ConversionQuantize, NonFiniteSamplesNeverReachIntegersOutsideShapedMode) {
  const std::vector<double> in = {NAN, INFINITY, -INFINITY};
  for (bool dither : {false, true}) {
    const auto out = quantize_to_int(in, 16, dither, 5, "tpdf");
    // NaN has to end up within one step of zero, dither included, while the infinities land on the
    // two ends of the 16-bit range.
    EXPECT_LE(std::fabs(out[0]), 1.0);
    EXPECT_EQ(out[1], 32767.0);
    EXPECT_EQ(out[2], -32768.0);
  }
  // Shaped mode must reject the same input instead of putting a value in its place.
  EXPECT_THROW(quantize_to_int(in, 16, true, 5, "shaped"), qm::ValueError);
}

TEST(ConversionQuantize, GoldenTpdfAndShaped) {
  namespace g = conversion_golden;
  const auto x = stereo(g::Q_INPUT_L, g::Q_INPUT_R);
  EXPECT_EQ(flat(quantize_to_int(x, 16, true, 7, "tpdf")), g::Q16_TPDF_2D_SEED7);
  EXPECT_EQ(quantize_to_int(g::Q_INPUT_L, 16, true, 7, "tpdf"), g::Q16_TPDF_1D_L_SEED7);
  EXPECT_EQ(flat(quantize_to_int(x, 8, true, 3, "shaped")), g::Q8_SHAPED_2D_SEED3);
  EXPECT_EQ(quantize_to_int(g::Q_INPUT_R, 12, true, 3, "shaped"), g::Q12_SHAPED_1D_R_SEED3);
  // The seed is 2^64 - 99, which fits neither a signed 64-bit integer nor, exactly, a double, so
  // it must stay an unsigned 64-bit value all the way to the generator.
  EXPECT_EQ(flat(quantize_to_int(x, 24, true, 18446744073709551517ULL, "tpdf")), g::Q24_TPDF_2D_SEED2_99);
}

// In shaped mode the left channel uses the start of the noise stream and comes out the same with
// or without a right channel, while the right one depends on what was drawn before it. In tpdf
// mode even the left channel changes once a second channel is present, so channels cannot be
// dithered separately and then joined.
TEST(ConversionQuantize, ChannelStreamsFollowTheDrawOrder) {
  namespace g = conversion_golden;
  const auto x = stereo(g::Q_INPUT_L, g::Q_INPUT_R);
  const auto shaped = quantize_to_int(x, 16, true, 11, "shaped");
  const auto left_alone = quantize_to_int(g::Q_INPUT_L, 16, true, 11, "shaped");
  const auto right_alone = quantize_to_int(g::Q_INPUT_R, 16, true, 11, "shaped");
  EXPECT_TRUE(std::equal(left_alone.begin(), left_alone.end(), shaped.channel(0).begin()));
  EXPECT_FALSE(std::equal(right_alone.begin(), right_alone.end(), shaped.channel(1).begin()));
  const auto tpdf = quantize_to_int(x, 16, true, 11, "tpdf");
  const auto tpdf_left = quantize_to_int(g::Q_INPUT_L, 16, true, 11, "tpdf");
  EXPECT_FALSE(std::equal(tpdf_left.begin(), tpdf_left.end(), tpdf.channel(0).begin()));
}

TEST(ConversionQuantize, UnknownModesAreTpdfAndResultsAreReproducible) {
  namespace g = conversion_golden;
  const auto ref = quantize_to_int(g::Q_INPUT_L, 16, true, 9, "tpdf");
  // The mode name is matched exactly: "SHAPED" in capitals is an unknown mode and falls back to
  // tpdf.
  EXPECT_EQ(quantize_to_int(g::Q_INPUT_L, 16, true, 9, "SHAPED"), ref);
  EXPECT_EQ(quantize_to_int(g::Q_INPUT_L, 16, true, 9, "bogus"), ref);
  EXPECT_EQ(quantize_to_int(g::Q_INPUT_L, 16, true, 9, "tpdf"), ref);
  EXPECT_NE(quantize_to_int(g::Q_INPUT_L, 16, true, 10, "tpdf"), ref);
  const std::vector<double> silence(2000, 0.0);
  // On silence only the dither remains, and it may move a sample by one step at most.
  for (double v : quantize_to_int(silence, 16, true, 1)) EXPECT_TRUE(v == -1.0 || v == 0.0 || v == 1.0);
  for (const char* mode : {"tpdf", "shaped"})
    EXPECT_TRUE(quantize_to_int(std::vector<double>{}, 16, true, 0, mode).empty());
  AudioBuffer<double> none(0, 10);
  // A buffer with frames but no channels is an error, unlike the empty vector above, which simply
  // gives an empty result.
  EXPECT_THROW(quantize_to_int(none, 16, true, 0, "shaped"), qm::ValueError);
}

TEST(ConversionPolicy, SelectDitherTable) {
  struct Case {
    Json rate, down, up;
    const char* name;
  };
  // Rows are rate, semitones down, semitones up. They pin the edges: 44100.9 counts as 44100 but
  // 44099 gets plain tpdf, 2.0000001 is still treated as 2 while 2.1 moves on to sB1, numeric text
  // is accepted, and a negative or null amount gives the same choice as 0.
  const std::vector<Case> cases = {
      {44100, 0, 0, "sA5"},       {44100, 0, 12, "tpdf"},      {48000, 0, 12, "hptpdf"},      {44100, 2, 0, "wan9"},
      {48000, 2, 2, "lip5"},      {44100, 17, 5, "hptpdf"},    {48000, 17, 5, "sA1"},         {44100, 30, 40, "tpdf"},
      {48000, 3, 99, "hptpdf"},   {44100, -5, nullptr, "sA5"}, {44100, 2.0000001, 0, "wan9"}, {44100, 2.1, 0, "sB1"},
      {44100.9, 0, 0, "sA5"},     {96000, 0, 0, "tpdf"},       {22050, 2, 0, "tpdf"},         {44099, 0, 0, "tpdf"},
      {"48000", "1", "0", "sA5"}, {48000, 18, 0, "hptpdf"},    {48000, 20, 0, "tpdf"},        {44100, 18, 0, "tpdf"},
      {44100, 11, 10, "sA1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_dither(c.rate, c.down, c.up), c.name) << c.rate << " " << c.down << " " << c.up;
  // Text that is no number, and NaN, raise ValueError; a value of the wrong kind, such as an
  // array, raises TypeError.
  EXPECT_THROW(select_dither(44100, "abc", 0), qm::ValueError);
  EXPECT_THROW(select_dither(44100, NAN, 0), qm::ValueError);
  EXPECT_THROW(select_dither(44100, Json::array({1}), 0), qm::TypeError);
  EXPECT_THROW(select_dither("fast", 0, 0), qm::ValueError);
}

TEST(ConversionPolicy, WaveTransposition) {
  struct Case {
    // Either a list of regions or one bare region object; the second and third rows expect the
    // same result from both forms.
    Json regions;
    bool one_shot;
    // Semitones down first, then semitones up.
    std::pair<int, int> expected;
  };
  // Looped regions get two extra semitones: root 60 with low key 48 gives 12 + 2 = 14 down, yet
  // the up side stays at 12. Swapped keys are put in order, root 130 counts as 127 (7 + 2 = 9),
  // and roots round half to even (60.5 to 60, 61.5 to 62). A null key lets the next spelling
  // apply, an unreadable one does not. One-shots use only the tuning, rounded up: -3.2 and 1.5
  // give 4 and 2.
  const std::vector<Case> cases = {
      {Json::array(), false, {0, 0}},
      {Json{{"pitch_keycenter", 60}, {"lokey", 48}, {"hikey", 72}}, false, {14, 12}},
      {Json::array({Json{{"pitch_keycenter", 60}, {"lokey", 48}, {"hikey", 72}}}), false, {14, 12}},
      {Json::object(), false, {2, 2}},
      {Json{{"pitch_keycenter", 60}, {"lokey", 72}, {"hikey", 48}}, false, {14, 12}},
      {Json{{"rootKey", 64}, {"lokey", 60}, {"hikey", 64}}, false, {6, 2}},
      {Json{{"pitch_keycenter", 130}, {"lokey", 120}}, false, {9, 2}},
      {Json{{"pitch_keycenter", 60.5}, {"lokey", 58}}, false, {4, 2}},
      {Json{{"pitch_keycenter", 61.5}, {"lokey", 58}}, false, {6, 2}},
      {Json{{"pitch_keycenter", 60}, {"lokey", "abc"}, {"loKey", 50}}, false, {2, 2}},
      {Json{{"pitch_keycenter", 60}, {"lokey", nullptr}, {"low_key", 55}}, false, {7, 2}},
      {Json{{"pitch_keycenter", 60}, {"lokey", 60}, {"hikey", 60}, {"tune", 0.5}}, false, {2, 3}},
      {Json{{"pitch_keycenter", 60}, {"coarse_tune", -1}, {"fine_tune", 50}}, false, {3, 2}},
      {Json{{"tune", -0.5}}, true, {1, 0}},
      {Json{{"tune", 0}}, true, {0, 0}},
      {Json::array({Json{{"tune", -3.2}}, Json{{"tune", 1.5}}}), true, {4, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(wave_transposition(c.regions, c.one_shot), c.expected) << c.regions.dump();
}

TEST(ConversionPolicy, DitherSeedGolden) {
  namespace g = conversion_golden;
  const auto sig = stereo({0.0, 0.5, -0.25, 1e-9}, {1.0, -1.0, 0.125, 3.0});
  EXPECT_EQ(dither_seed(sig, 44100), g::SEED_STEREO_44100);
  EXPECT_EQ(dither_seed(sig, 48000.7), g::SEED_STEREO_48000);
  // The same samples and rate as the stereo buffer but ordered frame by frame. The seed must
  // differ, because the layout is part of what is hashed.
  const std::vector<double> frames_first = {0.0, 1.0, 0.5, -1.0, -0.25, 0.125, 1e-9, 3.0};
  EXPECT_EQ(dither_seed(frames_first, 44100), g::SEED_STEREO_FRAMES_FIRST_44100);
  EXPECT_NE(g::SEED_STEREO_FRAMES_FIRST_44100, g::SEED_STEREO_44100);
  const std::vector<std::int16_t> ints = {1, -2, 3};
  EXPECT_EQ(dither_seed_of<std::int16_t>(ints, 96000), g::SEED_MONO_INT_96000);
  // Integers and doubles of equal value share one seed: 16-bit samples count as 1, -2 and 3 and
  // are not scaled to full scale first.
  EXPECT_EQ(dither_seed(std::vector<double>{1.0, -2.0, 3.0}, 96000), g::SEED_MONO_INT_96000);
  EXPECT_EQ(dither_seed(std::vector<double>{}, 0), g::SEED_EMPTY_0);
  AudioBuffer<double> mono(1, 3);
  mono.at(0, 0) = 1.0, mono.at(0, 1) = -2.0, mono.at(0, 2) = 3.0;
  EXPECT_EQ(dither_seed(mono, 96000), g::SEED_MONO_INT_96000);
  EXPECT_THROW(dither_seed(std::vector<double>{0.0}, -1), qm::ValueError);
  EXPECT_THROW(dither_seed(std::vector<double>{0.0}, 4294967296.0), qm::ValueError);
  // The rate loses its fraction before the range check, so 4294967295.9 still fits an unsigned
  // 32-bit value while 4294967296 does not.
  EXPECT_NO_THROW(dither_seed(std::vector<double>{0.0}, 4294967295.9));
}
