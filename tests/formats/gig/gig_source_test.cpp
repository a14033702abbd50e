// Source spans read into wave-pool PCM: exact integer copies, fades,
// deterministic dither, loop and span decisions.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "common/errors.hpp"
#include "common/hash.hpp"
#include "formats/gig/gig_source.hpp"
#include "gig_fixture.hpp"
#include "model/dither_rng.hpp"

namespace fs = std::filesystem;
using namespace qm::formats::gig;
using namespace qm::formats::gig::testing;
using qm::Json;

namespace {

// Scratch directory per process: the pid in the name keeps test processes that run side by side
// from deleting each other's files. Tests within one process reuse the same name, so they have to
// run one after another.
class GigSource : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_gig_source_" + std::to_string(::getpid()));
    // Process ids are reused, so leftovers of an earlier run that never reached TearDown are
    // cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A short two-tone file made by sox in the given encoding.
  std::string sox_file(const std::string& name, const std::string& encoding, int channels, double seconds = 0.05,
                       int rate = 44100) {
    const std::string path = (dir_ / name).string();
    int status = -1;
    // -D turns off sox's automatic dither, so the samples it writes repeat from run to run. The
    // default 0.05 s at 44100 Hz gives 2205 frames, which leaves room for the spans read below,
    // the longest bounded one being 1000 frames.
    const std::string out = run_command("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                            " " + encoding + " " + shell_quote(path) + " synth " +
                                            std::to_string(seconds) + " sine 440 sine 997 vol 0.9",
                                        &status);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns a string. After a failure the path is still returned.
    EXPECT_EQ(status, 0) << out;
    return path;
  }

  // Float samples of our own choosing, written as a FLOAT WAV.
  std::string float_file(const std::string& name, const std::vector<float>& interleaved, int channels, int rate) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    // The count is in frames, not samples: 192 interleaved stereo values are 96 frames. The file
    // has to be closed before anyone reads it, since closing completes the header.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

// Decodes the little-endian sample i, counted across channels (frame * channels + channel). The
// value is shifted to the top of 32 bits and back down, which copies the sign bit: FF FF 7F at
// width 3 becomes 0x7FFFFF00, then 8388607, and 00 00 80 becomes -8388608. At width 4 the shift is
// 0.
std::int32_t sample_at(const std::string& pcm, std::size_t i, int width) {
  std::uint32_t u = 0;
  for (int b = width - 1; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(pcm[i * width + b]);
  const int shift = 32 - 8 * width;
  return static_cast<std::int32_t>(u << shift) >> shift;
}

// Starts at exactly 0 for k = 0 and stays below 1 at k = n - 1; with n = 40, k = 20 gives 0.5.
// Callers test k < n first, so a fade of length 0 never divides by zero.
double fade_in_gain(std::int64_t k, std::int64_t n) { return 0.5 - 0.5 * std::cos(std::numbers::pi * k / n); }
// The k + 1 makes the last step, k = n - 1, land on 0.5 + 0.5 * cos(pi) = 0, while the first step
// is already slightly below 1.
double fade_out_gain(std::int64_t k, std::int64_t n) { return 0.5 + 0.5 * std::cos(std::numbers::pi * (k + 1) / n); }

}  // namespace

TEST_F(GigSource, BitDepthFollowsTheSubtype) {
  struct Case {
    std::string encoding;
    std::int64_t bits;
  };
  // Only two depths come out: 8-bit and companded sources are raised to 16, and 32-bit integers
  // and both float widths end at 24.
  const Case cases[] = {{"-b 16 -e signed-integer", 16}, {"-b 24 -e signed-integer", 24},
                        {"-b 32 -e signed-integer", 24}, {"-b 32 -e floating-point", 24},
                        {"-b 64 -e floating-point", 24}, {"-b 8 -e unsigned-integer", 16},
                        {"-b 8 -e u-law", 16},           {"-b 8 -e a-law", 16}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = sox_file("f" + std::to_string(n++) + ".wav", c.encoding, 2);
    const AudioFormat f = audio_format(path);
    EXPECT_EQ(f.bits, c.bits) << c.encoding;
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.sample_rate, 44100);
    const PcmRecord r = read_pcm(path, 0, 1000);
    EXPECT_EQ(r.bits, c.bits) << c.encoding;
    EXPECT_EQ(r.frames, 1000);
    // 1000 stereo frames take 4000 bytes at 16 bits and 6000 at 24.
    EXPECT_EQ(r.pcm.size(), static_cast<std::size_t>(1000 * 2 * c.bits / 8)) << c.encoding;
  }
  EXPECT_THROW(audio_format((dir_ / "missing.wav").string()), qm::Error);
  write_bytes(dir_ / "junk.wav", "RIFF1234WAVEjunk");
  EXPECT_THROW(read_pcm((dir_ / "junk.wav").string()), qm::Error);
}

TEST_F(GigSource, IntegerSpansWithoutFadesAreTheFileBytes) {
  for (const auto& [encoding, width] :
       {std::pair<std::string, int>{"-b 16 -e signed-integer", 2}, {"-b 24 -e signed-integer", 3}}) {
    for (int channels : {1, 2}) {
      const std::string path =
          sox_file("bits" + std::to_string(width) + "_" + std::to_string(channels) + ".wav", encoding, channels);
      const std::string data = wav_data(path);
      // Turns frame positions into byte positions. For 16-bit stereo a frame is 4 bytes, so the
      // span 100 to 700 starts at byte 400 and is 2400 bytes long; the stop frame is not included.
      const std::size_t frame_bytes = static_cast<std::size_t>(width * channels);
      const PcmRecord whole = read_pcm(path);
      EXPECT_EQ(whole.pcm, data) << encoding << " x" << channels;
      const PcmRecord span = read_pcm(path, 100, 700);
      EXPECT_EQ(span.frames, 600);
      EXPECT_EQ(span.pcm, data.substr(100 * frame_bytes, 600 * frame_bytes)) << encoding << " x" << channels;
    }
  }
}

TEST_F(GigSource, FadesAreRaisedCosineProductsRoundedHalfToEven) {
  for (int width : {2, 3}) {
    const std::string path = sox_file("fade" + std::to_string(width) + ".wav",
                                      width == 2 ? "-b 16 -e signed-integer" : "-b 24 -e signed-integer", 2);
    const std::string data = wav_data(path);
    // 400 frames: the fade-in covers 0 to 39 and the fade-out 336 to 399. They do not overlap, so
    // no sample here is scaled and rounded twice.
    const std::int64_t start = 50, stop = 450, fin = 40, fout = 64, frames = stop - start;
    const PcmRecord r = read_pcm(path, start, stop, {fin, fout});
    ASSERT_EQ(r.frames, frames);
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int c = 0; c < 2; ++c) {
        const std::size_t src = static_cast<std::size_t>((start + f) * 2 + c);
        // 24-bit samples are faded at 32-bit scale: rounding happens there and the final shift by
        // 8 then rounds down. A sample of 3 at gain 0.5 goes 768, 384, 1, and -3 ends at -2.
        // Rounding directly at 24 bits would give 2 and -2.
        double v = sample_at(data, src, width) * (width == 3 ? 256.0 : 1.0);
        if (f < fin) v = std::nearbyint(v * fade_in_gain(f, fin));
        if (f >= frames - fout) v = std::nearbyint(v * fade_out_gain(f - (frames - fout), fout));
        std::int32_t want = static_cast<std::int32_t>(v);
        if (width == 3) want >>= 8;
        ASSERT_EQ(sample_at(r.pcm, static_cast<std::size_t>(f * 2 + c), width), want)
            << "width " << width << " frame " << f << " channel " << c;
      }
    }
    // The last frame of a fade-out is silent.
    EXPECT_EQ(sample_at(r.pcm, static_cast<std::size_t>((frames - 1) * 2), width), 0);
  }
}

TEST_F(GigSource, FloatSpansAreDitheredDeterministicallyFromTheirOwnSamples) {
  constexpr int rate = 48000, channels = 2, frames = 96;
  std::vector<float> samples;
  // Multiples of 1/128 are exact in float and in double, so the reference below starts from the
  // very values in the file. They reach at most 100/128, well under full scale.
  for (int i = 0; i < frames * channels; ++i) samples.push_back(static_cast<float>((i * 37 % 201) - 100) / 128.0f);
  samples[2 * 50] = 1.0f;  // full scale outside the fades
  samples[2 * 50 + 1] = -1.0f;
  const std::string path = float_file("dither.wav", samples, channels, rate);
  const std::pair<std::int64_t, std::int64_t> fades{8, 16};
  const PcmRecord r = read_pcm(path, 0, std::nullopt, fades);
  ASSERT_EQ(r.bits, 24);
  ASSERT_EQ(r.pcm.size(), static_cast<std::size_t>(frames * channels * 3));
  EXPECT_EQ(read_pcm(path, 0, std::nullopt, fades).pcm, r.pcm);

  // Reference: faded doubles frame by frame; seed = first 8 bytes of
  // SHA-256 over them and the rate; all first draws, then all second draws.
  std::vector<double> faded(samples.begin(), samples.end());
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      double& v = faded[static_cast<std::size_t>(f * channels + c)];
      if (f < fades.first) v = v * fade_in_gain(f, fades.first);
      if (f >= frames - fades.second) v = v * fade_out_gain(f - (frames - fades.second), fades.second);
    }
  qm::Sha256 hash;
  for (double v : faded) hash.update(&v, sizeof v);
  const std::uint32_t rate32 = rate;
  hash.update(&rate32, sizeof rate32);
  const auto digest = hash.finish();
  std::uint64_t seed = 0;
  // Little-endian: digest[0] ends up as the lowest byte of the seed.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest[static_cast<std::size_t>(i)];
  qm::model::Pcg64 rng(seed);
  // The draw order is part of the expected result. With 192 samples, sample 0 pairs draws 0 and
  // 192; drawing both numbers sample by sample would pair 0 with 1 and change the bytes.
  std::vector<double> u1(faded.size()), u2(faded.size());
  for (double& u : u1) u = rng.random();
  for (double& u : u2) u = rng.random();
  constexpr double F = 8388608.0;
  for (std::size_t i = 0; i < faded.size(); ++i) {
    double q = std::nearbyint((faded[i] + (u1[i] - u2[i]) * (1.0 / F)) * F);
    // 1.0 * F is 8388608, one more than 24 bits can hold, so without the clamp a full-scale sample
    // would wrap to the negative end.
    q = std::clamp(q, -F, F - 1.0);
    ASSERT_EQ(sample_at(r.pcm, i, 3), static_cast<std::int32_t>(q)) << "sample " << i;
  }
  EXPECT_EQ(r.pcm.substr(2 * 50 * 3, 3), "\xFF\xFF\x7F");
  // Unlike the positive peak, which yields 8388607 for any draw, this value depends on the seed: a
  // dither above half a step would round to -8388607. Changing the samples, fades or rate changes
  // the seed and may move it.
  EXPECT_EQ(sample_at(r.pcm, 2 * 50 + 1, 3), -8388608);
  // Other fades draw another seed: the same span is not dithered alike.
  EXPECT_NE(read_pcm(path, 0, std::nullopt, {0, 0}).pcm.substr(3 * 2 * 20, 3 * 2 * 40),
            r.pcm.substr(3 * 2 * 20, 3 * 2 * 40));
}

// Triangular dither of one step plus the rounding: under 1.5 steps off.
TEST_F(GigSource, ThirtyTwoBitIntegersBecomeDitheredTwentyFour) {
  const std::string path = sox_file("b32.wav", "-b 32 -e signed-integer", 1);
  const std::string data = wav_data(path);
  const PcmRecord r = read_pcm(path, 0, 500);
  ASSERT_EQ(r.bits, 24);
  for (std::size_t i = 0; i < 500; ++i) {
    // Dividing by 256 puts the 32-bit sample on the 24-bit scale while keeping its fraction, so
    // the error is measured in 24-bit steps.
    const double exact = sample_at(data, i, 4) / 256.0;
    EXPECT_LT(std::fabs(sample_at(r.pcm, i, 3) - exact), 1.5) << i;
  }
}

TEST(GigRegionLoop, LoopModesAndRebasedPoints) {
  struct Case {
    Json mode;
    bool loops;
  };
  // Case is ignored, a leading blank does not hide "off", and a numeric mode loops when it is 1
  // but not when it is 0. Null and the empty string do not loop.
  const Case cases[] = {{"LOOP_CONTINUOUS", true},
                        {"loop_forward", true},
                        {1, true},
                        {"One_Shot", false},
                        {"OFF", false},
                        {"", false},
                        {nullptr, false},
                        {0, false},
                        {"no_loop", false},
                        {" off", false},
                        {"none", false},
                        {"oneshot", false}};
  for (const Case& c : cases) EXPECT_EQ(looping(Json{{"loop_mode", c.mode}}), c.loops) << c.mode.dump();
  EXPECT_FALSE(looping(Json::object()));

  const Json looped{{"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 5000}};
  // Loop points become relative to the span start: 1000 - 200 = 800 and 5000 - 200 = 4800.
  EXPECT_EQ(rebased_loop(looped, 200), std::make_pair(std::int64_t{800}, std::int64_t{4800}));
  Json fraction = looped;
  // Fractions are cut off, not rounded: rounding 1000.7 would give 801 after rebasing.
  fraction["loop_start"] = 1000.7;
  EXPECT_EQ(rebased_loop(fraction, 200), std::make_pair(std::int64_t{800}, std::int64_t{4800}));
  EXPECT_EQ(rebased_loop(Json{{"loop_mode", "off"}, {"loop_start", 1}, {"loop_end", 9}}, 0), std::nullopt);
  EXPECT_EQ(rebased_loop(Json{{"loop_mode", "loop_forward"}, {"loop_start", 1}}, 0), std::nullopt);
  // A missing loop point means no loop, but one that is present and not a number is an error.
  EXPECT_THROW(rebased_loop(Json{{"loop_mode", "loop_forward"}, {"loop_start", "a"}, {"loop_end", 9}}, 0),
               qm::ValueError);

  // The span widens to the loop only when the region loops.
  const Json trimmed{{"sampleStart", 2000}, {"sampleEnd", 3000}, {"loop_start", 1000}, {"loop_end", 5000}};
  Json trimmed_loop = trimmed;
  trimmed_loop["loop_mode"] = "loop_forward";
  EXPECT_EQ(region_span(trimmed, 10000), std::make_pair(std::int64_t{2000}, std::int64_t{3000}));
  // The loop 1000 to 5000 reaches past both ends of the trimmed span 2000 to 3000, so both ends
  // move outwards.
  EXPECT_EQ(region_span(trimmed_loop, 10000), std::make_pair(std::int64_t{1000}, std::int64_t{5000}));
}
