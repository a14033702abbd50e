// Whole-buffer resampling (libsoxr VHQ), the windowed-sinc fallback through a
// temporary file, retuning and loop unrolling.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "common/errors.hpp"
#include "conversion_test_util.hpp"
#include "model/resample.hpp"
#include "model/fallback_resampler.hpp"

#include <soxr.h>

using namespace qm::model;
using namespace conversion_test;
using qm::AudioBuffer;

namespace {

double max_interior_diff(const AudioBuffer<double>& a, const AudioBuffer<double>& b, std::size_t margin) {
  double worst = 0.0;
  const std::size_t n = std::min(a.frames(), b.frames());
  for (std::size_t c = 0; c < a.channels(); ++c)
    for (std::size_t i = margin; i + margin < n; ++i)
      worst = std::max(worst, std::fabs(a.channel(c)[i] - b.channel(c)[i]));
  return worst;
}

// Each test process gets a temporary folder of its own, so the leftover check
// never sees the files of tests that run beside it.
class PrivateTmpdir : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("qm_conversion_test");
    ::setenv("TMPDIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const private_tmpdir = ::testing::AddGlobalTestEnvironment(new PrivateTmpdir);

std::set<std::string> fallback_temp_files() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().rfind(FALLBACK_TEMP_PREFIX, 0) == 0) names.insert(e.path().filename().string());
  return names;
}

// Selects the fallback conversion for one test.
struct FallbackScope {
  explicit FallbackScope(ResampledFileReader reader) {
    set_soxr_available(false);
    set_resampled_file_reader(std::move(reader));
  }
  ~FallbackScope() {
    set_soxr_available(true);
    set_resampled_file_reader(
        [](const std::filesystem::path& p, std::int64_t rate) { return qm::model::read_resampled(p, rate); });
  }
};

// Frequency of the strongest zero-crossing rate of one channel.
double crossing_frequency(std::span<const double> x, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(x.size()) / rate);
}

}  // namespace

TEST(ConversionResample, EqualRatesAndEmptyAudioComeBackUnchanged) {
  const auto x = sine(2, 100, 440, 44100);
  EXPECT_EQ(resample_channel_first(x, 44100, 44100.9).interleaved(), x.interleaved());
  AudioBuffer<double> empty(2, 0);
  const auto e = resample_channel_first(empty, 44100, 48000);
  EXPECT_EQ(e.channels(), 2u);
  EXPECT_EQ(e.frames(), 0u);
  EXPECT_EQ(retune_channel_first(empty, 44100, 48000, 7).frames(), 0u);
  EXPECT_EQ(retune_channel_first(x, 44100, 44100, nullptr).interleaved(), x.interleaved());
  EXPECT_EQ(retune_channel_first(x, 44100, 44100, 0).interleaved(), x.interleaved());
}

TEST(ConversionResample, RatesNoFileMayCarryAndRunawayGrowthAreRefusedBeforeAnyBuffer) {
  // One second at 44.1 kHz asked from 1 Hz, or retuned down 200 semitones,
  // would ask for tens of gigabytes; the converter refuses before it makes
  // its output or the fallback's temporary file.
  const auto x = sine(2, 44100, 440, 44100);
  struct Case {
    double from, to, semitones;
    const char* what;
  };
  const Case refused[] = {
      {1, 44100, 0, "1 Hz source"},
      {0.5, 44100, 0, "source truncated to 0 Hz"},
      {4294967295.0, 44100, 0, "2^32 - 1 Hz source"},
      {44100, 4294967295.0, 0, "2^32 - 1 Hz target"},
      {44100, 999, 0, "target just below the lowest rate"},
      {44100, 768001, 0, "target just above the highest rate"},
      {44100, 44100, -200, "retuned 200 semitones down"},
  };
  bool reader_called = false;
  for (const bool fallback : {false, true}) {
    std::optional<FallbackScope> scope;
    if (fallback) {
      scope.emplace([&](const std::filesystem::path& p, std::int64_t rate) {
        reader_called = true;
        return qm::model::read_resampled(p, rate);
      });
    }
    const auto before = fallback_temp_files();
    for (const Case& c : refused) {
      if (c.semitones != 0) {
        EXPECT_THROW(retune_channel_first(x, c.from, c.to, c.semitones), qm::ValueError) << c.what;
      } else {
        EXPECT_THROW(resample_channel_first(x, c.from, c.to), qm::ValueError) << c.what;
      }
    }
    EXPECT_EQ(fallback_temp_files(), before);
  }
  EXPECT_FALSE(reader_called);
  // The bounds themselves convert, to the length their ratio gives.
  const auto short_x = sine(1, 100, 100, 1000);
  EXPECT_NEAR(static_cast<double>(resample_channel_first(short_x, 1000, 768000).frames()), 76800, 2);
  EXPECT_NEAR(static_cast<double>(retune_channel_first(short_x, 1000, 1000, -115).frames()),
              100 * std::pow(2.0, 115.0 / 12), 2);
}

TEST(ConversionResample, MatchesSoxVeryHighQuality) {
  // sox's own "rate -v" is an independent implementation of the same recipe:
  // away from the edges the two agree to far below 16-bit resolution.
  const auto src = read_sound(fixture("tones_44100.wav"));
  for (const auto& [rate, name] :
       {std::pair{48000, "tones_48000_sox_v.wav"}, std::pair{22050, "tones_22050_sox_v.wav"}}) {
    const auto ref = read_sound(fixture(name));
    const auto out = resample_channel_first(src.audio, 44100, rate);
    EXPECT_EQ(out.channels(), 2u);
    EXPECT_NEAR(static_cast<double>(out.frames()), static_cast<double>(ref.audio.frames()), 1.0) << rate;
    EXPECT_LT(max_interior_diff(out, ref.audio, 200), 2e-5) << rate;
  }
}

TEST(ConversionResample, RetuneMovesPitchAndLength) {
  const auto x = sine(1, 44100, 1000, 44100);
  const auto up = retune_channel_first(x, 44100, 44100, 12);
  EXPECT_NEAR(static_cast<double>(up.frames()), 22050, 2);
  EXPECT_NEAR(crossing_frequency(up.channel(0), 44100), 2000, 10);
  const auto down = retune_channel_first(x, 44100, 44100, -12);
  EXPECT_NEAR(static_cast<double>(down.frames()), 88200, 2);
  EXPECT_NEAR(crossing_frequency(down.channel(0), 44100), 500, 5);
  // A semitone at equal rates converts from a real-valued rate.
  const auto semi = retune_channel_first(x, 48000, 48000, 1);
  EXPECT_NEAR(static_cast<double>(semi.frames()), 44100 / std::pow(2.0, 1.0 / 12), 2);
}

TEST(ConversionResample, FallbackReaderTracksSoxrAndLeavesNoTemporaryFile) {
  const auto before = fallback_temp_files();
  const auto x = sine(2, 8000, 1000, 44100);
  const auto ref = resample_channel_first(x, 44100, 48000);
  AudioBuffer<double> via_fallback;
  // The default reader is the hosting library's: only libsoxr is switched off.
  set_soxr_available(false);
  via_fallback = resample_channel_first(x, 44100, 48000);
  set_soxr_available(true);
  EXPECT_EQ(via_fallback.channels(), 2u);
  EXPECT_NEAR(static_cast<double>(via_fallback.frames()), static_cast<double>(ref.frames()), 2.0);
  EXPECT_LT(max_interior_diff(via_fallback, ref, 300), 1e-3);
  EXPECT_EQ(fallback_temp_files(), before);
}

TEST(ConversionResample, FallbackPassesWholeRatesAndCleansUpOnFailure) {
  const auto before = fallback_temp_files();
  const auto x = sine(1, 1000, 300, 48000);
  int file_rate = 0;
  std::int64_t asked = 0;
  {
    FallbackScope scope([&](const std::filesystem::path& p, std::int64_t rate) {
      file_rate = read_sound(p).rate;
      asked = rate;
      return qm::model::read_resampled(p, rate);
    });
    retune_channel_first(x, 48000, 44100.7, 1);
    EXPECT_EQ(file_rate, 50854);  // round(48000 * 2^(1/12)) = round(50854.02)
    EXPECT_EQ(asked, 44100);
  }
  {
    FallbackScope scope(
        [](const std::filesystem::path&, std::int64_t) -> AudioBuffer<float> { throw qm::OSError("reader failed"); });
    EXPECT_THROW(resample_channel_first(x, 48000, 44100), qm::OSError);
  }
  {
    FallbackScope scope(nullptr);
    EXPECT_THROW(resample_channel_first(x, 48000, 44100), qm::RuntimeError);
  }
  EXPECT_EQ(fallback_temp_files(), before);
}

TEST(ConversionResample, WindowedSincReaderRemovesContentAboveTheNewNyquist) {
  const auto src = read_sound(fixture("tones_44100.wav"));
  AudioBuffer<float> f(src.audio.channels(), src.audio.frames());
  std::copy(src.audio.data(), src.audio.data() + src.audio.channels() * src.audio.frames(), f.data());
  const auto out = qm::model::resample_windowed_sinc(f, 44100, 22050);
  EXPECT_EQ(out.frames(), (src.audio.frames() + 1) / 2);
  const auto ref = read_sound(fixture("tones_22050_sox_v.wav"));
  double worst = 0.0;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 300; i + 300 < out.frames(); ++i)
      worst = std::max(worst, std::fabs(out.channel(c)[i] - ref.audio.channel(c)[i]));
  EXPECT_LT(worst, 1e-3);
}

TEST(ConversionResample, UnrollLoop) {
  AudioBuffer<double> a(2, 6);
  for (std::size_t i = 0; i < 6; ++i)
    a.channel(0)[i] = static_cast<double>(i), a.channel(1)[i] = -static_cast<double>(i);
  auto row = [](const AudioBuffer<double>& b, std::size_t c) {
    return std::vector<double>(b.channel(c).begin(), b.channel(c).end());
  };
  const auto u = unroll_loop(a, 2, 5, 10);
  EXPECT_EQ(row(u, 0), (std::vector<double>{0, 1, 2, 3, 4, 2, 3, 4, 2, 3}));
  EXPECT_EQ(row(u, 1), (std::vector<double>{0, -1, -2, -3, -4, -2, -3, -4, -2, -3}));
  EXPECT_EQ(row(unroll_loop(a, 2, 5, 4), 0), (std::vector<double>{0, 1, 2, 3}));
  const auto none = unroll_loop(a, 2, 5, 0);
  EXPECT_EQ(none.frames(), 0u);
  EXPECT_EQ(none.channels(), 2u);
  EXPECT_THROW(unroll_loop(a, 2, 9, 10), qm::ValueError);  // the loop reaches past the audio
  EXPECT_THROW(unroll_loop(a, 3, 3, 10), qm::ValueError);  // empty loop
  EXPECT_THROW(unroll_loop(a, -4, 1, 5), qm::ValueError);  // would wrap to the end
}

namespace {
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}
}  // namespace

TEST(ConversionResample, StereoConversionStartsNoThreadTeam) {
  // Callers convert many files side by side; a thread team per call would
  // multiply the CPU spent for the same wall time (and such teams outlive
  // the call).
  AudioBuffer<double> stereo(2, 48000 * 2);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < stereo.frames(); ++i)
      stereo.channel(c)[i] = std::sin(0.01 * static_cast<double>(i + c));
  const int before = thread_count();
  ASSERT_GT(before, 0);
  const auto out = resample_channel_first(stereo, 48000, 44100);
  EXPECT_EQ(out.channels(), 2u);
  EXPECT_EQ(thread_count(), before);
}

namespace {
// Level in dBFS of the component at `freq` in the middle of `x`, through a
// Kaiser window whose sidelobes sit far below the levels measured here, so a
// full-scale tone a few hundred hertz away cannot leak into the reading.
double tone_level_db(std::span<const double> x, double rate, double freq) {
  constexpr std::size_t N = 1 << 16;
  constexpr double beta = 24.0;
  const std::size_t first = (x.size() - N) / 2;
  const double norm = std::cyl_bessel_i(0.0, beta);
  double re = 0.0, im = 0.0, wsum = 0.0;
  for (std::size_t n = 0; n < N; ++n) {
    const double r = 2.0 * static_cast<double>(n) / static_cast<double>(N - 1) - 1.0;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    const double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(n) / rate;
    re += x[first + n] * w * std::cos(phase);
    im -= x[first + n] * w * std::sin(phase);
    wsum += w;
  }
  return 20.0 * std::log10(std::max(2.0 * std::hypot(re, im) / wsum, 1e-30));
}
}  // namespace

TEST(ConversionResample, VeryHighQualityStopbandAndPassband) {
  // Lower presets leave aliases and images near -120 dBFS and droop more at
  // 20 kHz: these limits hold only at the very high quality conversions are
  // promised at.
  struct Case {
    double from, to, tone, probe, limit_db;
    const char* what;
  };
  const Case cases[] = {
      {48000, 44100, 23000, 44100 - 23000, -150.0, "alias of 23 kHz at 48 -> 44.1 kHz"},
      {44100, 48000, 21000, 44100 - 21000, -150.0, "image of 21 kHz at 44.1 -> 48 kHz"},
  };
  for (const Case& c : cases) {
    const auto x = sine(1, 3 * static_cast<std::size_t>(c.from), c.tone, c.from, 1.0);
    const auto out = resample_channel_first(x, c.from, c.to);
    EXPECT_LT(tone_level_db(out.channel(0), c.to, c.probe), c.limit_db) << c.what;
  }
  for (const auto& [from, to] : {std::pair{48000.0, 44100.0}, std::pair{44100.0, 48000.0}}) {
    const auto x = sine(1, 3 * static_cast<std::size_t>(from), 20000, from, 1.0);
    const auto out = resample_channel_first(x, from, to);
    EXPECT_NEAR(tone_level_db(out.channel(0), to, 20000), 0.0, 0.02) << from << " -> " << to;
  }
}

TEST(ConversionResample, BlockwiseConversionEqualsOneWholeFileCall) {
  // Several of the converter's input blocks, an odd length and unlike
  // channels: a wrong offset at a block seam or a lost flushed tail shows as
  // a difference against libsoxr converting the whole interleaved file at once.
  const std::size_t frames = 3 * 65536 + 4321;
  AudioBuffer<double> x(2, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x.channel(0)[i] = 0.5 * std::sin(0.013 * static_cast<double>(i));
    x.channel(1)[i] = 0.3 * std::sin(0.07 * static_cast<double>(i) + 1.0);
  }
  for (auto [from, to] : {std::pair{44100.0, 48000.0}, std::pair{96000.0, 44100.0}}) {
    const auto in = x.interleaved();
    std::vector<double> ref(static_cast<std::size_t>(std::ceil(frames * to / from) + 16) * 2);
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    ASSERT_EQ(soxr_oneshot(from, to, 2, in.data(), frames, &idone, ref.data(), ref.size() / 2, &odone, &io, &q, &rt),
              nullptr);
    ref.resize(odone * 2);
    const auto out = resample_channel_first(x, from, to);
    ASSERT_EQ(out.frames(), odone) << from << " -> " << to;
    const auto got = out.interleaved();
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(got[i] - ref[i]));
    EXPECT_LT(worst, 1e-12) << from << " -> " << to;
  }
}

TEST(ConversionResample, TheBlockSizeFedToTheConverterChangesNoBit) {
  // The same values, to the last bit, as libsoxr handed each whole channel
  // in one call: the dither seeds of every caller are digests of these.
  for (const std::size_t frames : {std::size_t{1000}, std::size_t{40000}, std::size_t{3 * 65536 + 4321}}) {
    AudioBuffer<double> x(2, frames);
    for (std::size_t i = 0; i < frames; ++i) {
      x.channel(0)[i] = 0.5 * std::sin(0.013 * static_cast<double>(i));
      x.channel(1)[i] = 0.3 * std::sin(0.07 * static_cast<double>(i) + 1.0);
    }
    for (auto [from, to] : {std::pair{22050.0, 44100.0}, std::pair{32000.0, 44100.0}, std::pair{96000.0, 44100.0}}) {
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
      const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
      const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
      soxr_error_t err = nullptr;
      soxr_t h = soxr_create(from, to, 2, &err, &io, &q, &rt);
      ASSERT_EQ(err, nullptr);
      const std::size_t olen = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * to / from)) + 16;
      AudioBuffer<double> ref(2, olen);
      const double* in[2] = {x.channel(0).data(), x.channel(1).data()};
      std::size_t idone = 0, odone = 0, at = 0;
      double* out[2] = {ref.channel(0).data(), ref.channel(1).data()};
      ASSERT_EQ(soxr_process(h, in, frames, &idone, out, olen, &odone), nullptr);
      at = odone;
      while (at < olen) {
        double* rest[2] = {ref.channel(0).data() + at, ref.channel(1).data() + at};
        ASSERT_EQ(soxr_process(h, nullptr, 0, nullptr, rest, olen - at, &odone), nullptr);
        if (odone == 0) break;
        at += odone;
      }
      soxr_delete(h);
      const auto got = resample_channel_first(x, from, to);
      ASSERT_LE(got.frames(), at) << frames << ": " << from << " -> " << to;
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < got.frames(); ++i)
          ASSERT_EQ(got.channel(c)[i], ref.channel(c)[i]) << frames << ": " << from << " -> " << to << " at " << i;
    }
  }
}

TEST(ConversionResample, KeepFramesCompactsEveryRow) {
  AudioBuffer<double> a(3, 5);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 5; ++i) a.channel(c)[i] = static_cast<double>(10 * c + i);
  a.keep_frames(2);
  EXPECT_EQ(a.frames(), 2u);
  EXPECT_EQ(a.interleaved(), (std::vector<double>{0, 10, 20, 1, 11, 21}));
  a.keep_frames(7);  // never grows
  EXPECT_EQ(a.frames(), 2u);
}
