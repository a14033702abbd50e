// Export audio preparation on sox-made and libsndfile-made sources: the
// bit-exact 16-bit pass-through, the floating-point path (rate conversion,
// full-scale guard, cut fades, dither), the loop carried across a rate
// change, the wave layout and the refusals made before a sample is read.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "../../common/spawn_self.hpp"
#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_prepare.hpp"

namespace qm::formats::medeli {
namespace {

namespace fs = std::filesystem;
using scratch::make_tone;
using scratch::q;
using scratch::ScratchDir;
using scratch::sh;

// Returns the frames interleaved, so the sample of channel c in frame f stands at f * channels +
// c. If the file can't be opened the result is empty and `channels` keeps the caller's value,
// which is why the callers start it at 0.
std::vector<std::int16_t> sndfile_shorts(const fs::path& path, int& channels) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(sf, out.data(), info.frames);
  sf_close(sf);
  channels = info.channels;
  return out;
}

// A float WAV holding exactly `samples` (mono), values above 1.0 kept.
void write_float(const fs::path& path, const std::vector<double>& samples, int rate = 44100) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  // The float subtype is what lets 2.0 and NaN reach prepare(); an integer format could store
  // neither.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves only this helper, and only a void function may use one; the calling
  // test carries on and then meets a missing file.
  ASSERT_NE(sf, nullptr);
  // The count is in frames, which equals the number of samples only because the file has one
  // channel.
  sf_writef_double(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(sf);
}

// Names come out in the order the record holds them. The lists compared against are not
// alphabetical, so the checks also pin the order in which prepare() writes its report.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

TEST(MedeliPrepare, Sixteen44100PassesBitForBit) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "s.wav", 5000, "-b 16 -c 2");
  int channels = 0;
  // libsndfile reads the same file independently, which gives the values the prepared channels
  // must equal.
  const auto frames = sndfile_shorts(dir / "s.wav", channels);
  // An untrimmed region passes whatever its fade flag; a trimmed one with
  // fades off passes too.
  for (const Json& region : {Json{{"name", "a"}}, Json{{"name", "a"}, {"sampleStart", 100}, {"cutFade", false}}}) {
    const PreparedSample p = prepare(region, dir / "s.wav");
    ASSERT_EQ(p.channels.size(), 2u);
    // The source is interleaved and the result is split by channel: frame 3 of the second channel
    // is frames[3 * 2 + 1], that is frames[7]. The index counts from the file's first frame even
    // for the region starting at 100, because prepare() does not cut the channel down to the span.
    for (int c = 0; c < 2; ++c)
      for (std::size_t f = 0; f < 5000; ++f) ASSERT_EQ(p.channels[c][f], frames[f * 2 + c]) << c << " " << f;
    // Exactly these six keys: no dither policy or seed is reported when no reduction took place.
    EXPECT_EQ(keys_of(p.report), (std::vector<std::string>{"source_sample_rate", "source_subtype", "resampled",
                                                           "dithered", "dither", "sample_rate"}));
    EXPECT_EQ(p.report["source_subtype"], "PCM_16");
    EXPECT_EQ(p.report["resampled"], false);
    EXPECT_EQ(p.report["dithered"], false);
    // The key is present with a null value, not left out.
    EXPECT_TRUE(p.report["dither"].is_null());
    // Without a sampleEnd the end is the source's frame count.
    EXPECT_EQ(p.end, 5000);
  }
}

// Long enough that the frames come in several reads and end on a partial
// one: every frame of the first two channels lands in its own channel.
TEST(MedeliPrepare, LongAndWideSixteenBitFilesSplitExactly) {
  ScratchDir dir("medeli-prep");
  for (const auto& [name, channels_arg] :
       {std::pair{"two.wav", "-b 16 -c 2"}, std::pair{"six.wav", "-b 16 -c 6"}, std::pair{"one.wav", "-b 16 -c 1"}}) {
    SCOPED_TRACE(name);
    make_tone(dir / name, 70001, channels_arg);
    int channels = 0;
    const auto frames = sndfile_shorts(dir / name, channels);
    const PreparedSample p = prepare(Json{{"name", "a"}}, dir / name);
    // Six channels give two, two give two, and one stays one.
    ASSERT_EQ(p.channels.size(), static_cast<std::size_t>(std::min(channels, 2)));
    for (std::size_t c = 0; c < p.channels.size(); ++c) {
      ASSERT_EQ(p.channels[c].size(), 70001u);
      // The stride is the file's own channel count, not the number of channels kept: in the
      // six-channel file, frame 2 of channel 1 is frames[13]. A stride of 2 would mix channels
      // there.
      for (std::size_t f = 0; f < 70001; ++f)
        ASSERT_EQ(p.channels[c][f], frames[f * static_cast<std::size_t>(channels) + c]) << c << " " << f;
    }
  }
}

TEST(MedeliPrepare, TrimmedStartWithCutFadesGoesThroughFloatingPoint) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "s.wav", 5000, "-b 16 -c 2");
  int channels = 0;
  const auto frames = sndfile_shorts(dir / "s.wav", channels);
  // No cutFade key: cut fades are on.
  const PreparedSample p = prepare(Json{{"name", "a"}, {"sampleStart", 1000}}, dir / "s.wav");
  // The rate is unchanged, so the start is carried as it was; it only marks a position, and the
  // frames before it stay in the channel.
  EXPECT_EQ(p.start, 1000);
  EXPECT_FALSE(p.report["dither"].is_null());
  EXPECT_EQ(p.report["dithered"], true);
  // The seed closes the report, after the keys of the pass-through case and the other dither
  // fields.
  EXPECT_EQ(keys_of(p.report).back(), "dither_seed");
  EXPECT_EQ(p.report["dither_policy"], 1);
  // The fade rises from silence over 44 frames (1 ms); past it, and before
  // the span, the samples are the source's under a few steps of dither noise.
  EXPECT_LE(std::abs(p.channels[0][1000]), 16);
  // Index 2040 is frame 1020 of the first channel, inside the 44-frame fade. A source silent
  // around the cut would pass the check above without any fade.
  EXPECT_GT(std::abs(frames[1000 * 2 + 2 * 20]), 1000);  // the source is loud there
  // Root mean square of the difference from the source over frames from (included) to `to`
  // (excluded), in 16-bit steps. Differences of 3 and 4 over two frames would give sqrt(12.5),
  // about 3.5.
  const auto noise_rms = [&](std::size_t c, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t f = from; f < to; ++f) sum += std::pow(p.channels[c][f] - frames[f * 2 + c], 2.0);
    return std::sqrt(sum / static_cast<double>(to - from));
  };
  // Frame 1100 lies past the fade's end at 1044. The second check covers the other channel before
  // the span and stops at 1000, the first faded frame.
  EXPECT_LT(noise_rms(0, 1100, 5000), 8.0) << p.report["dither"];
  EXPECT_LT(noise_rms(1, 0, 1000), 8.0) << p.report["dither"];
}

TEST(MedeliPrepare, RatesVoiceConvertsKitKeeps) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "48.wav", 4800, "-b 16 -c 1", 48000);
  const PreparedSample voice = prepare(Json{{"name", "v"}}, dir / "48.wav");
  EXPECT_EQ(voice.report["resampled"], true);
  EXPECT_EQ(voice.report["sample_rate"], 44100);
  EXPECT_EQ(voice.report["source_sample_rate"], 48000);
  // 4800 frames * 44100 / 48000 = 4410, with one frame of tolerance for the converter's rounding.
  EXPECT_NEAR(static_cast<double>(voice.channels[0].size()), 4410.0, 1.0);
  // The end is counted in frames of the converted audio, not in those of the source.
  EXPECT_EQ(voice.end, static_cast<std::int64_t>(voice.channels[0].size()));

  // The same file with both flags set keeps its 48000 Hz, and at 16 bits nothing is left to
  // convert.
  const PreparedSample kit = prepare(Json{{"name", "k"}}, dir / "48.wav", true, true);
  EXPECT_EQ(kit.report["resampled"], false);
  EXPECT_EQ(kit.report["sample_rate"], 48000);
  // Six keys is the size of the pass-through report, so no dither fields were added.
  EXPECT_EQ(kit.report.size(), 6u);
  int channels = 0;
  const auto frames = sndfile_shorts(dir / "48.wav", channels);
  // The source is mono, so its interleaved frames can be compared with the channel directly.
  EXPECT_EQ(kit.channels[0], frames);
}

TEST(MedeliPrepare, WideSourcesTakeTheFloatingPointPath) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "24.wav", 3000, "-b 24 -c 1");
  make_tone(dir / "f.wav", 3000, "-e floating-point -b 32 -c 2");
  make_tone(dir / "six.wav", 3000, "-b 16 -c 6");
  const PreparedSample p24 = prepare(Json{{"name", "x"}}, dir / "24.wav");
  // Already at 44100 Hz, so the seed expected below comes from the reduction to 16 bits alone and
  // not from a rate conversion.
  EXPECT_EQ(p24.report["source_subtype"], "PCM_24");
  EXPECT_EQ(p24.report["resampled"], false);
  EXPECT_TRUE(p24.report.contains("dither_seed"));
  EXPECT_EQ(p24.channels.size(), 1u);
  EXPECT_EQ(p24.channels[0].size(), 3000u);
  const PreparedSample pf = prepare(Json{{"name", "x"}}, dir / "f.wav");
  EXPECT_EQ(pf.report["source_subtype"], "FLOAT");
  EXPECT_EQ(pf.channels.size(), 2u);
  // This source is 16-bit; what is tested here is that only two of its six channels are kept.
  EXPECT_EQ(prepare(Json{{"name", "x"}}, dir / "six.wav").channels.size(), 2u);
}

TEST(MedeliPrepare, GuardMeasuresTheKeptSpanOnly) {
  ScratchDir dir("medeli-prep");
  // The peak of 2.0 lies inside the span, which is the whole file here. The gain is then 1 / 2.0 =
  // 0.5, and 20 * log10(0.5) = -6.0206 is reported as -6.02.
  std::vector<double> inside(1000, 0.25);
  inside[500] = 2.0;
  write_float(dir / "in.wav", inside);
  const PreparedSample a = prepare(Json{{"name", "x"}}, dir / "in.wav");
  EXPECT_DOUBLE_EQ(a.report["normalized_db"].get<double>(), -6.02);
  // 2.0 * 0.5 = 1.0 would be 32768, one above the largest 16-bit value, so it is held at 32767.
  EXPECT_EQ(a.channels[0][500], 32767);
  EXPECT_EQ(a.channels[0][10], 4096);  // 0.25 halved, on the grid

  std::vector<double> outside(1000, 0.5);
  // Frame 900 lies behind the sampleEnd of 800, so the guard must not count it. If it did, every
  // kept sample would be halved.
  outside[900] = 2.0;
  write_float(dir / "out.wav", outside);
  // Fades are off, so the cut at 800 changes no sample and the values below show the guard and the
  // reduction alone.
  const Json region{{"name", "x"}, {"sampleEnd", 800}, {"cutFade", false}};
  const PreparedSample b = prepare(region, dir / "out.wav");
  EXPECT_FALSE(b.report.contains("normalized_db"));
  EXPECT_EQ(b.channels[0][900], 32767);  // clipped, not measured
  // 0.5 * 32768 = 16384: the kept span was not scaled down for the peak outside it.
  EXPECT_EQ(b.channels[0][10], 16384);
  // A peak of exactly full scale changes nothing.
  qm::AudioBuffer<double> full(1, 3, 1.0);
  Json report = Json::object();
  // The guard is called on its own here. Full scale itself is within bounds, so no gain is applied
  // and no key is added to the report.
  guard_full_scale(full, report);
  EXPECT_FALSE(report.contains("normalized_db"));
}

TEST(MedeliPrepare, LoopCarriedAcrossARateChange) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "882.wav", 1000, "-b 16 -c 1", 88200);
  const Json region{{"name", "x"},       {"loop_mode", "loop_forward"},
                    {"loop_start", 101}, {"loop_end", 301},
                    {"sampleStart", 5},  {"cutFade", false}};
  const PreparedSample p = prepare(region, dir / "882.wav");
  ASSERT_TRUE(p.loop);
  // The rate halves, and so do the positions: 101 becomes 50.5 and then 50, 301 becomes 150.5 and
  // then 150, so the 200-frame loop is 100 frames long. Rounding halves upwards would give 51 and
  // 151.
  EXPECT_EQ(*p.loop, (std::pair<std::int64_t, std::int64_t>{50, 150}));
  // The start follows the same conversion: 5 / 2 = 2.5 becomes 2.
  EXPECT_EQ(p.start, 2);
  EXPECT_EQ(p.report["resampled"], true);

  // A one-frame loop rounds to nothing: 38 silent guard frames.
  Json one = region;
  one["loop_start"] = 101;
  one["loop_end"] = 102;
  const PreparedSample q1 = prepare(one, dir / "882.wav");
  ASSERT_TRUE(q1.loop);
  // The loop is present but empty, which differs from having no loop: wave_from() gets a pair with
  // equal ends and must still lay out a wave.
  EXPECT_EQ(q1.loop->first, q1.loop->second);
  const WaveFrom w = wave_from(q1.channels[0], q1.start, q1.end, q1.loop);
  // The wave runs from the span's start to the loop's end, followed by the guard frames.
  ASSERT_EQ(w.wave.size(), static_cast<std::size_t>(q1.loop->second - q1.start + GUARD_FRAMES));
  // Guard frames normally repeat the loop; an empty loop offers nothing to repeat, so they must be
  // zeros.
  for (std::size_t i = w.wave.size() - GUARD_FRAMES; i < w.wave.size(); ++i) EXPECT_EQ(w.wave[i], 0);
}

TEST(MedeliPrepare, LoopPointsAgainstTheSourceFrames) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "s.wav", 1000, "-b 16 -c 1");
  // Takes the points as Json so that whole numbers, fractions and a string can all be passed
  // through the same region.
  const auto region = [](const Json& ls, const Json& le) {
    return Json{{"name", "Pad"}, {"loop_mode", "loop_forward"}, {"loop_start", ls}, {"loop_end", le}};
  };
  // The loop end is exclusive, so 1000 is allowed in a file of 1000 frames.
  EXPECT_EQ(*prepare(region(10, 1000), dir / "s.wav").loop, (std::pair<std::int64_t, std::int64_t>{10, 1000}));
  // Fractions are cut off, not rounded: 10.9 gives 10.
  EXPECT_EQ(prepare(region(10.9, 20.2), dir / "s.wav").loop->first, 10);
  // A loop that is empty in the source counts as no loop at all, unlike one that becomes empty
  // through a rate change.
  EXPECT_FALSE(prepare(region(500, 500), dir / "s.wav").loop);
  // The loop mode decides: a one-shot region has no loop even when both points are valid.
  EXPECT_FALSE(
      prepare(Json{{"name", "Pad"}, {"loop_mode", "one_shot"}, {"loop_start", 1}, {"loop_end", 9}}, dir / "s.wav")
          .loop);
  // Each pair is just past one bound: 1001 is one beyond the exclusive end, and -1 is one below
  // the first frame.
  for (const auto& [ls, le] : {std::pair<Json, Json>{10, 1001}, {-1, 20}}) {
    try {
      prepare(region(ls, le), dir / "s.wav");
      // Reached only if prepare() returns. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "no refusal";
    } catch (const VoiExportError& e) {
      EXPECT_STREQ(e.what(), "Pad: loop points lie outside the audio");
    }
  }
  // A loop point that is no whole number fails with the conversion's error.
  EXPECT_THROW(
      {
        try {
          // The inner handler takes a refusal out first, so that only the conversion's own error
          // can reach the outer expectation.
          prepare(region("ten", 20), dir / "s.wav");
        } catch (const VoiExportError&) {
          ADD_FAILURE() << "a refusal instead of the conversion error";
        }
      },
      qm::Error);
}

TEST(MedeliPrepare, RefusalsBeforeASampleIsRead) {
  ScratchDir dir("medeli-prep");
  // Trimming to a length of zero leaves a valid WAV header with no frames behind it.
  sh("sox -n -r 44100 -b 16 -c 1 " + q(dir / "empty.wav") + " trim 0 0");
  // The file holds 200 frames, so the rate is the only reason to refuse it.
  make_tone(dir / "500.wav", 200, "-b 16 -c 1", 500);
  // The empty file is named in its message, while the rate message starts with the region's name.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "empty.wav", "empty.wav contains no audio"},
      {dir / "500.wav", "Kick: sample rate 500 is outside 1000-768000 Hz"},
  };
  for (const auto& [path, message] : cases) {
    try {
      prepare(Json{{"name", "Kick"}}, path);
      ADD_FAILURE() << path;
    } catch (const VoiExportError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  std::vector<double> bad(100, 0.1);
  // One NaN in the middle passes the checks on length and rate and comes to light in the reduction
  // to 16 bits, as the message below shows.
  bad[50] = std::nan("");
  write_float(dir / "nan.wav", bad);
  try {
    prepare(Json{{"name", "x"}}, dir / "nan.wav");
    ADD_FAILURE() << "NaN passed";
  } catch (const VoiExportError&) {
    // This handler stands before the general one so that a refusal is told apart from the plain
    // qm::Error expected here.
    ADD_FAILURE() << "NaN is no refusal";
  } catch (const qm::Error& e) {
    EXPECT_STREQ(e.what(), "reduce_to_int16: the audio contains NaN or Inf");
  }
}

// A 16-bit mono WAV at 22050 Hz whose header declares 3 GB of samples, the
// file sparse: at 44.1 kHz one wave would need 6 GB.
void refuse_a_sparse_giant() {
  ScratchDir dir("medeli-giant");
  const fs::path path = dir / "giant.wav";
  // Fits an unsigned 32-bit size field, whose limit is 4294967295, but not a signed one.
  const std::uint32_t data = 3'000'000'000u;
  // The four zero bytes hold the place of the RIFF size, filled in once the header is complete.
  // The last string needs its length of 8 because it contains zero bytes, at the first of which a
  // plain literal would end.
  std::string h = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8);
  // Little-endian, as WAV requires: 22050 is 0x5622 and becomes the bytes 22 56 00 00.
  const auto u32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // 44100 is the byte rate here, 22050 frames of 2 bytes each, and not a sample rate.
  h += u32(22050) + u32(44100) + std::string("\x02\0\x10\0", 4) + "data" + u32(data);
  // The RIFF size counts everything after its own field: 44 header bytes - 8 + 3000000000 =
  // 3000000036, which still fits 32 bits.
  h.replace(4, 4, u32(static_cast<std::uint32_t>(h.size() - 8 + data)));
  {
    // The inner block closes the stream, so the header is on disk before the file is extended.
    std::ofstream out(path, std::ios::binary);
    out << h;
  }
  // Growing the file leaves a hole that reads as zeros, so the declared size is real for a reader
  // while little disk space is used.
  fs::resize_file(path, h.size() + data);
  try {
    prepare(Json{{"name", "Giant"}}, path);
    ADD_FAILURE() << "the giant was read";
  } catch (const VoiExportError& e) {
    EXPECT_STREQ(e.what(), "Giant: the sample is too long for the format");
  }
}

// The refusing child's address space, bounded before it starts.
void limit_address_space() {
#if !defined(__SANITIZE_ADDRESS__)
  // Both the soft and the hard limit are 1 GiB, well below the 3 GB of samples, so a read of the
  // whole file into memory would fail instead of going unnoticed.
  rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

TEST(MedeliPrepare, TooLongForTheFormatIsRefusedUnderAMemoryLimit) {
  // The test runs twice: the parent starts the program again with this variable set, and the child
  // takes this branch. Without the check each child would start another one.
  if (std::getenv("QM_MEDELI_GIANT_CHILD") != nullptr) {
    refuse_a_sparse_giant();
    return;
  }
  // Under the address sanitizer an address-space limit cannot be set; its
  // own limits stop a runaway allocation instead.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept in front. The null check matters because a
  // std::string can't be built from a null pointer.
  const std::string options = std::string(asan ? asan : "") + ":hard_rss_limit_mb=768:max_allocation_size_mb=512";
  // The name must match this test's suite and name exactly; if the test is renamed, the string has
  // to follow.
  const int status = qm::test::run_test_again("MedeliPrepare.TooLongForTheFormatIsRefusedUnderAMemoryLimit",
                                              {{"ASAN_OPTIONS", options}, {"QM_MEDELI_GIANT_CHILD", "1"}},
                                              limit_address_space);
  ASSERT_NE(status, -1);
  // WIFEXITED comes first because a child ended by a signal has no exit status to read. A failed
  // expectation in the child arrives here as a non-zero status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the refusing child failed";
}

TEST(MedeliPrepare, ConversionMatchesSoxAndRepeatsExactly) {
  ScratchDir dir("medeli-prep");
  make_tone(dir / "96.wav", 96000, "-b 24 -c 1", 96000);
  // The reference is written as 32-bit float, so it carries no 16-bit rounding of its own.
  sh("sox " + q(dir / "96.wav") + " -r 44100 -e floating-point -b 32 " + q(dir / "ref.wav") + " rate -v");
  SF_INFO info{};
  SNDFILE* sf = sf_open((dir / "ref.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  std::vector<double> ref(static_cast<std::size_t>(info.frames));
  sf_readf_double(sf, ref.data(), info.frames);
  sf_close(sf);
  const PreparedSample p = prepare(Json{{"name", "x"}}, dir / "96.wav");
  ASSERT_NEAR(static_cast<double>(p.channels[0].size()), static_cast<double>(ref.size()), 1.0);
  double worst = 0.0;
  // The first and last 200 frames are left out, where the two converters may treat the edges
  // differently. Adding 200 on the left instead of subtracting it on the right avoids an unsigned
  // wrap for short audio.
  for (std::size_t f = 200; f + 200 < std::min(ref.size(), p.channels[0].size()); ++f)
    worst = std::max(worst, std::fabs(p.channels[0][f] / 32768.0 - ref[f]));
  // -60 dB is a deviation of 0.001 of full scale, about 33 steps of 16-bit audio.
  EXPECT_LT(20.0 * std::log10(worst), -60.0) << worst;
  // A second run must agree sample for sample, so the dither noise has to be reproducible for the
  // same input.
  EXPECT_EQ(prepare(Json{{"name", "x"}}, dir / "96.wav").channels, p.channels);
}

TEST(MedeliWaveFrom, LoopedAndOneShotLayouts) {
  std::vector<std::int16_t> ch(100);
  for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = static_cast<std::int16_t>(i);
  // The wave starts at frame 5 and stops at the loop's end, 60, which makes 55 frames; source
  // frames 60 to 98 are dropped. Loop points are counted from the wave's start: 20 - 5 = 15 and 60
  // - 5 = 55.
  const WaveFrom looped = wave_from(ch, 5, 99, std::pair<std::int64_t, std::int64_t>{20, 60});
  ASSERT_EQ(looped.wave.size(), 55u + 38u);
  EXPECT_EQ(looped.loop_start, 15);
  EXPECT_EQ(looped.loop_end, 55);
  EXPECT_EQ(looped.wave[0], 5);
  for (std::size_t i = 0; i < 38; ++i) EXPECT_EQ(looped.wave[55 + i], static_cast<std::int16_t>(20 + i % 40)) << i;

  // The end of 150 is clamped to the channel's 100 frames, so 10 frames remain. Six zeros follow,
  // and the loop of frames 10 to 13 lies entirely in that silence.
  const WaveFrom shot = wave_from(ch, 90, 150, std::nullopt);
  ASSERT_EQ(shot.wave.size(), 16u);
  EXPECT_EQ(shot.loop_start, 10);
  EXPECT_EQ(shot.loop_end, 13);
  for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(shot.wave[i], 0);
  EXPECT_EQ(shot.wave[9], 99);
}

// A loop of at most 32 frames reads back as a zone played once: it is
// written over whole periods more, the same sound, until it is longer; a
// longer one is written as it is.
TEST(MedeliWaveFrom, ShortLoopsArePlayedThroughWholePeriodsUntilTheyReadAsLoops) {
  struct Case {
    std::int64_t loop_start, loop_end;
    std::int64_t written;  // the loop's length in the wave
  };
  // The written length is the smallest multiple of the loop above 32: 1 frame is repeated 33
  // times, 10 frames need 4 periods because 30 is too short, and 16 need 3 because 32 is not above
  // the limit. 33 and 80 frames stay as they are.
  const Case cases[] = {{50, 51, 33}, {40, 50, 40}, {40, 51, 33}, {40, 56, 48},
                        {40, 72, 64}, {40, 73, 33}, {10, 90, 80}};
  std::vector<std::int16_t> ch(100);
  // Distinct non-zero values, so a frame from the wrong place or a padding zero shows up in the
  // comparison.
  for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = static_cast<std::int16_t>(1000 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loop_end - c.loop_start) + "-frame loop");
    const std::pair<std::int64_t, std::int64_t> loop{c.loop_start, c.loop_end};
    const std::int64_t period = c.loop_end - c.loop_start;
    for (const bool handed : {false, true}) {
      // A fresh copy for each pass, since moving it into wave_from() gives up its contents while
      // `ch` is still needed for the comparison.
      std::vector<std::int16_t> owned = ch;
      const WaveFrom w = handed ? wave_from(std::move(owned), 3, 99, loop) : wave_from(ch, 3, 99, loop);
      EXPECT_EQ(w.loop_start, c.loop_start - 3);
      EXPECT_EQ(w.loop_end - w.loop_start, c.written);
      EXPECT_GT(w.loop_end - w.loop_start, ONE_SHOT_LOOP_FRAMES);
      ASSERT_EQ(static_cast<std::int64_t>(w.wave.size()), w.loop_end + GUARD_FRAMES);
      // What stands before the loop is the source's; from the loop on, the
      // source's loop over and over, guard frames included.
      for (std::int64_t i = 0; i < w.loop_start; ++i) EXPECT_EQ(w.wave[static_cast<std::size_t>(i)], ch[3 + i]) << i;
      // The position in the wave is folded back into the source's loop. For the 10-frame loop at
      // 40, the wave's frame w.loop_start + 23 must equal ch[43].
      for (std::int64_t i = w.loop_start; i < static_cast<std::int64_t>(w.wave.size()); ++i)
        EXPECT_EQ(w.wave[static_cast<std::size_t>(i)],
                  ch[static_cast<std::size_t>(c.loop_start + (i - w.loop_start) % period)])
            << i;
    }
  }
}

// A builder hands its prepared channel over; the wave made in the channel's
// memory is the one made from a view of it, edges and clamping included.
TEST(MedeliWaveFrom, HandedOverChannelGivesTheSameWave) {
  using Loop = std::pair<std::int64_t, std::int64_t>;
  struct Case {
    const char* what;
    std::int64_t start, end;
    FrameLoop loop;
  };
  const Case cases[] = {
      {"one-shot from the start", 0, 100, std::nullopt},
      {"one-shot cut at both ends", 7, 60, std::nullopt},
      {"one-shot ending past the channel", 90, 150, std::nullopt},
      {"one-shot starting past the channel", 120, 150, std::nullopt},
      {"loop inside the span", 5, 99, Loop{20, 30}},
      {"loop from the span start", 20, 99, Loop{20, 30}},
      {"one-frame loop", 0, 99, Loop{50, 51}},
      {"loop to the channel's end", 3, 100, Loop{60, 100}},
      {"loop before the span start", 40, 99, Loop{10, 30}},
      {"loop past the channel", 0, 99, Loop{120, 130}},
  };
  std::vector<std::int16_t> ch(100);
  for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = static_cast<std::int16_t>(1000 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The view serves as the reference for the moved channel. Only agreement between the two is
    // checked here; the layout itself is pinned by the tests above.
    const WaveFrom viewed = wave_from(ch, c.start, c.end, c.loop);
    std::vector<std::int16_t> owned = ch;
    const WaveFrom handed = wave_from(std::move(owned), c.start, c.end, c.loop);
    EXPECT_EQ(handed.wave, viewed.wave);
    EXPECT_EQ(handed.loop_start, viewed.loop_start);
    EXPECT_EQ(handed.loop_end, viewed.loop_end);
  }
}

// The step counts are fixed at 2 and 3, so the report must show these under its own shorter key
// names.
Json reduction(const Json& name, const Json& dither) {
  return Json{{"region", name}, {"dither", dither}, {"dither_down", 2}, {"dither_up", 3}};
}

TEST(MedeliDither, SummaryAndReport) {
  // The null record is not counted, which leaves 3 of 4. The most frequent dither comes first.
  EXPECT_EQ(
      dither_summary({reduction("a", "tpdf"), reduction("b", "sB1"), reduction("c", "tpdf"), reduction("d", nullptr)}),
      "3 sample(s) reduced to 16-bit with dither (tpdf x2, sB1 x1)");
  // With equal counts the names decide, in alphabetical order, and not the order of the records.
  EXPECT_EQ(dither_summary({reduction("a", "tpdf"), reduction("b", "hptpdf")}),
            "2 sample(s) reduced to 16-bit with dither (hptpdf x1, tpdf x1)");
  EXPECT_FALSE(dither_summary({}));
  // A null, an empty string and a missing key all count as no dither, and without any dither there
  // is no summary.
  EXPECT_FALSE(dither_summary({reduction("a", nullptr), reduction("b", ""), Json{{"region", "c"}}}));

  // The waves keep the order of the records, without the undithered one; step counts that a record
  // lacks are reported as null.
  const Json report =
      dither_report({reduction("a", "tpdf"), reduction("b", nullptr), Json{{"region", "c"}, {"dither", "sB1"}}});
  EXPECT_EQ(
      report.dump(),
      R"j({"summary":"2 sample(s) reduced to 16-bit with dither (sB1 x1, tpdf x1)","waves":[)j"
      R"j({"region":"a","dither":"tpdf","down":2,"up":3},{"region":"c","dither":"sB1","down":null,"up":null}]})j");
  // Both keys exist even without records, so a reader of the report need not test for them.
  const Json none = dither_report({});
  EXPECT_TRUE(none["summary"].is_null());
  EXPECT_EQ(none["waves"], Json::array());
}

// A builder keeps only the summarised part of each record: over lists of
// whole sample reports (dithered, lowered, both, neither, odd values) the
// summaries and the report come out the same, and a record they read
// nothing of is not kept at all.
TEST(MedeliDither, SummarisedRecordsSummariseAlike) {
  const Json whole = Json::array({
      Json::parse(R"({"region": "a", "source_sample_rate": 22050, "source_subtype": "PCM_16", "resampled": true,
                      "dithered": true, "dither": "tpdf", "sample_rate": 44100, "dither_policy": 1,
                      "dither_down": 24, "dither_up": 1, "dither_seed": 16350188143227295474})"),
      Json::parse(R"({"region": "b", "source_subtype": "FLOAT", "dithered": false, "dither": null,
                      "normalized_db": -3.5, "sample_rate": 44100})"),
      Json::parse(R"({"region": null, "dither": "sB1", "dither_down": 3, "normalized_db": -0.25})"),
      Json::parse(R"({"region": "d", "dither": "", "dither_down": 1, "dither_up": 1, "normalized_db": "x"})"),
      Json::parse(R"({"region": "e", "dither": 7, "dither_up": 2})"),
      Json::parse(R"({"region": "f", "resampled": false, "dither": null})"),
  });
  std::vector<Json> records(whole.begin(), whole.end());
  std::vector<Json> kept;
  for (const Json& r : records)
    if (auto s = summarised_reduction(r)) kept.push_back(std::move(*s));
  // Two of the six are dropped. Record f, with a null dither and no normalized_db, gives the
  // summaries nothing to read.
  EXPECT_EQ(kept.size(), 4u);
  // Each prefix of the list is compared, from none to all six, so a difference shows at the record
  // that introduces it.
  for (std::size_t n = 0; n <= records.size(); ++n) {
    const std::vector<Json> some(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<Json> summarised;
    for (const Json& r : some)
      if (auto s = summarised_reduction(r)) summarised.push_back(std::move(*s));
    EXPECT_EQ(dither_summary(summarised), dither_summary(some)) << n;
    EXPECT_EQ(lowered_summary(summarised), lowered_summary(some)) << n;
    EXPECT_EQ(dither_report(summarised).dump(), dither_report(some).dump()) << n;
  }
  // Makes sure the lowered summaries compared above were not equal merely because both were
  // absent.
  EXPECT_TRUE(lowered_summary(kept).has_value());
  // What is left of the first record is its name and dither fields; the seed, rates and subtype
  // are gone.
  EXPECT_EQ(kept.front().dump(), R"({"region":"a","dither":"tpdf","dither_down":24,"dither_up":1})");
}

}  // namespace
}  // namespace qm::formats::medeli
