/*
 * Checks how audio of varying shape and sample type becomes one frame-first float buffer, and the
 * basic measures taken on that buffer. to_frames_channels classifies the shape and records it in
 * info, whose layout string restore_layout needs to rebuild the caller's shape. Other tests cover
 * choosing the loudest channel, reducing long or high-rate audio by block averages, levels,
 * correlation and integer truncation. Whether storage is shared or copied is part of the contract,
 * so buffer addresses and ownership are checked too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "analysis/loop_layout.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::interleave;

// One input shape with the frames, channels and layout name it must resolve to.
struct ShapeCase {
  std::vector<std::size_t> shape;
  std::size_t frames, channels;
  const char* layout;
};

TEST(LoopLayout, ClassifiesShapes) {
  // The two-dimensional rows fit one rule: the first axis is channels when it is at most 8 and the
  // second is more than four times as long. So {2, 9} is channel-first because 9 > 8, {2, 8} is
  // not, and {9, 10000} fails on the channel limit despite its length.
  const std::vector<ShapeCase> cases = {
      {{1000}, 1000, 1, "mono_1d"},
      {{0}, 0, 1, "mono_1d"},
      {{2, 1000}, 1000, 2, "channels_frames"},
      {{1000, 2}, 1000, 2, "frames_channels"},
      {{2, 8}, 2, 8, "frames_channels"},
      {{2, 9}, 9, 2, "channels_frames"},
      {{8, 33}, 33, 8, "channels_frames"},
      {{8, 32}, 8, 32, "frames_channels"},
      {{9, 10000}, 9, 10000, "frames_channels"},
      {{1, 4}, 1, 4, "frames_channels"},
      {{1, 5}, 5, 1, "channels_frames"},
      {{0, 0}, 0, 0, "frames_channels"},
  };
  for (const auto& c : cases) {
    std::size_t total = 1;
    for (auto d : c.shape) total *= d;
    std::vector<double> data(total);
    // Each sample holds its own flat index, so a misplaced sample reveals where it came from.
    std::iota(data.begin(), data.end(), 0.0);
    ArrayView view{data.data(), SampleType::Float64, c.shape, {}};
    const auto r = to_frames_channels(view);
    SCOPED_TRACE(r.info.to_json().dump());
    EXPECT_EQ(r.fc.frames(), c.frames);
    EXPECT_EQ(r.fc.channels(), c.channels);
    EXPECT_EQ(r.info.layout, c.layout);
    EXPECT_EQ(r.info.original_shape, c.shape);
    EXPECT_EQ(r.info.normalized_shape, (std::vector<std::size_t>{c.frames, c.channels}));
    // Every sample lands where the layout says it belongs.
    for (std::size_t f = 0; f < c.frames; ++f)
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        // The flat index is computed from the caller's shape. For {2, 9}, frame 3 of channel 1
        // must hold 1 * 9 + 3 = 12.
        double expected;
        if (c.shape.size() == 1) expected = static_cast<double>(f);
        else if (std::string(c.layout) == "channels_frames") expected = static_cast<double>(ch * c.shape[1] + f);
        else expected = static_cast<double>(f * c.shape[1] + ch);
        ASSERT_EQ(r.fc(f, ch), static_cast<float>(expected));
      }
    // Restoring gives the caller's shape and values in new storage.
    const auto back = restore_layout(r.fc, r.info.layout);
    EXPECT_EQ(back.shape, c.shape);
    ASSERT_EQ(back.samples.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(back.samples[i], static_cast<float>(data[i]));
  }
}

TEST(LoopLayout, RecordKeysInOrder) {
  std::vector<float> x(10, 0.0f);
  const auto r = to_frames_channels(ArrayView::vector<float>(x));
  // The dumped text is compared whole, so the order of the keys matters as well as their values.
  EXPECT_EQ(r.info.to_json().dump(),
            R"({"original_shape":[10],"normalized_shape":[10,1],"frames":10,"channels":1,"layout":"mono_1d"})");
}

TEST(LoopLayout, RefusesOtherRanks) {
  float one = 1.0f;
  for (const auto& shape : {std::vector<std::size_t>{}, std::vector<std::size_t>{2, 2, 2}}) {
    std::vector<float> data(8, 0.0f);
    // A shape with no axes still describes one value, hence the pointer to a single float; the
    // rank of three uses all 8 samples.
    ArrayView v{shape.empty() ? static_cast<const void*>(&one) : data.data(), SampleType::Float32, shape, {}};
    try {
      to_frames_channels(v);
      FAIL() << "rank " << shape.size() << " accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Audio must be 1D or 2D.");
    }
  }
}

TEST(LoopLayout, SharesStorageOnlyWhenNoConversionIsNeeded) {
  std::vector<float> fc_data(2000, 0.25f);
  const auto frame_first = to_frames_channels(ArrayView::matrix(fc_data.data(), 1000, 2));
  EXPECT_TRUE(frame_first.fc.is_borrowed());
  EXPECT_EQ(frame_first.fc.data(), fc_data.data());

  const auto mono1d = to_frames_channels(ArrayView::vector<float>(fc_data));
  EXPECT_EQ(mono1d.fc.data(), fc_data.data());

  const auto channel_first = to_frames_channels(ArrayView::matrix(fc_data.data(), 2, 1000));
  // The samples of a frame lie 1000 apart here, so they must be rearranged into a new buffer.
  EXPECT_FALSE(channel_first.fc.is_borrowed());

  std::vector<double> d(2000, 0.25);
  // The order is already frame-first, but doubles must be converted to float, which also needs new
  // storage.
  EXPECT_FALSE(to_frames_channels(ArrayView::matrix(d.data(), 1000, 2)).fc.is_borrowed());

  // A strided (non-contiguous) float view is copied, with the right values.
  std::vector<float> wide(3000);
  std::iota(wide.begin(), wide.end(), 0.0f);
  // Strides count elements: frames are 3 apart and channels 1, so every third value is skipped.
  // Frame 10 of channel 1 is at 10 * 3 + 1 = 31, and the iota fill makes that its value.
  ArrayView every_other{wide.data(), SampleType::Float32, {1000, 2}, {3, 1}};
  const auto copied = to_frames_channels(every_other);
  EXPECT_FALSE(copied.fc.is_borrowed());
  EXPECT_EQ(copied.fc(10, 1), 31.0f);

  // Restoring never shares storage, even for the frame-first layout.
  const auto back = restore_layout(frame_first.fc, "frames_channels");
  // The caller may change the restored samples without altering the input they came from.
  EXPECT_NE(back.samples.data(), fc_data.data());
}

TEST(LoopLayout, IntegerSamplesKeepTheirValue) {
  std::vector<std::int16_t> pcm = {32767, -32768, 1, 0};
  // Integers are converted but not scaled to -1..1. Callers that expect full scale at 1.0 have to
  // divide themselves.
  const auto r = to_frames_channels(ArrayView::vector<std::int16_t>(pcm));
  EXPECT_EQ(r.fc(0, 0), 32767.0f);
  EXPECT_EQ(r.fc(1, 0), -32768.0f);
  EXPECT_EQ(r.fc(2, 0), 1.0f);
}

TEST(LoopLayout, ChannelFirstBackendBufferIsTransposed) {
  AudioBuffer<float> buf(2, 100);
  // The backend buffer is addressed by channel and then frame, the converted one by frame and then
  // channel, so (1, 7) must reappear as (7, 1).
  buf.at(1, 7) = 0.5f;
  const auto r = to_frames_channels(ArrayView::channel_first(buf));
  EXPECT_EQ(r.info.layout, "channels_frames");
  EXPECT_EQ(r.fc(7, 1), 0.5f);
}

TEST(LoopLayout, RestoreMonoKeepsChannelZeroOnly) {
  const auto fc = interleave({{1, 2, 3}, {4, 5, 6}});
  // The layout name decides the result even when the buffer has two channels: the second is
  // dropped, not mixed in.
  const auto back = restore_layout(fc, "mono_1d");
  EXPECT_EQ(back.shape, (std::vector<std::size_t>{3}));
  EXPECT_EQ(back.samples, (std::vector<float>{1, 2, 3}));
}

TEST(LoopLayout, LogInputBlock) {
  std::vector<float> x(88200 * 2, 0.0f);
  const auto stereo = to_frames_channels(ArrayView::matrix(x.data(), 88200, 2));
  ::testing::internal::CaptureStdout();
  log_input(stereo.info, Json(44100));
  log_input(to_frames_channels(ArrayView::vector<float>(x)).info, Json(44100.0));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Shapes print as tuples, with a trailing comma for a single axis. The rate is printed as its
  // Json value, so the integer 44100 and the floating 44100.0 stay distinct.
  EXPECT_EQ(out, "[LOOP ENGINE INPUT]\n- original shape: (88200, 2)\n- normalized shape: (88200, 2)\n- frames: 88200\n"
                 "- channels: 2\n- sample_rate: 44100\n"
                 "[LOOP ENGINE INPUT]\n- original shape: (176400,)\n- normalized shape: (176400, 1)\n- frames: 176400\n"
                 "- channels: 1\n- sample_rate: 44100.0\n");
}

TEST(LoopLayout, MonoPicksLoudestChannelWithoutMixing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::vector<float>> channels;
    float expect_first;
  };
  // Power decides, not the sign or the first sample. In the tie both channels have equal power but
  // opposite signs, so a first value of 0.5 identifies channel 0.
  const std::vector<Case> cases = {
      {{{0.1f, -0.1f}, {0.5f, -0.5f}}, 0.5f},            // right louder
      {{{0.5f, -0.5f}, {-0.5f, 0.5f}}, 0.5f},            // tie: channel 0
      {{{0.0f, 0.0f}, {0.0f, 0.0f}}, 0.0f},              // silent: channel 0
      {{{0.9f, 0.9f}, {nan, 0.1f}, {0.2f, 0.2f}}, nan},  // NaN power counts as largest
  };
  for (const auto& c : cases) {
    const auto fc = interleave(c.channels);
    const SignalView m = mono(fc);
    ASSERT_EQ(m.size(), 2u);
    // NaN is not equal to itself, so this row needs its own check.
    if (std::isnan(c.expect_first)) {
      EXPECT_TRUE(std::isnan(m[0]));
      EXPECT_EQ(m[1], 0.1f);  // the NaN channel itself, not channel 0
    } else {
      EXPECT_EQ(m[0], c.expect_first);
    }
  }
  // The view reads the buffer's own column.
  const auto fc = interleave({{0.1f, 0.2f}, {0.7f, 0.8f}});
  EXPECT_EQ(mono(fc)[1], 0.8f);
  // No frames gives an empty view, but with no channels there is nothing to choose from and the
  // call throws.
  EXPECT_EQ(mono(FramesChannels(0, 2)).size(), 0u);
  EXPECT_THROW(mono(FramesChannels(5, 0)), ValueError);
}

TEST(LoopLayout, CoarseAudioFactors) {
  struct Case {
    std::size_t frames, channels;
    double rate;
    std::size_t out_frames;
    double out_rate;
    std::int64_t factor;
  };
  // The factors equal the larger of rate / 8000 and frames / 1000000, each rounded up. 44100 /
  // 8000 = 5.5 gives 6, and 2000001 frames at 8000 Hz give 3. Output frames are rounded down, so
  // 44101 / 6 becomes 7350. Five frames cannot fill one block of 6, so that input stays as it is.
  const std::vector<Case> cases = {
      {480000, 2, 48000, 80000, 8000.0, 6}, {44101, 1, 44100, 7350, 7350.0, 6},
      {5, 1, 44100, 5, 44100.0, 1},         {2000001, 1, 8000, 666667, 8000.0 / 3.0, 3},
      {1000, 1, 22050, 333, 7350.0, 3},     {1000, 1, 96000, 83, 8000.0, 12},
      {1000, 1, 8000, 1000, 8000.0, 1},
  };
  for (const auto& c : cases) {
    FramesChannels fc(c.frames, c.channels, 0.25f);
    const auto co = coarse_audio(fc, c.rate);
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(co.audio.frames(), c.out_frames);
    EXPECT_EQ(co.audio.channels(), c.channels);
    EXPECT_DOUBLE_EQ(co.rate, c.out_rate);
    EXPECT_EQ(co.factor, c.factor);
    if (c.factor == 1) {
      // With factor 1 there is nothing to average, and the result refers to the input buffer
      // instead of a copy.
      EXPECT_TRUE(co.audio.same_buffer(fc));
    }
  }
  // Ten minutes at 44100 Hz: factor 27.
  EXPECT_EQ(coarse_audio(FramesChannels(44100 * 600, 1), 44100).factor, 27);
  // A rate that is no number, or limits that are not positive, are refused.
  EXPECT_THROW(coarse_audio(FramesChannels(10, 1), std::nan("")), ValueError);
  EXPECT_THROW(coarse_audio(FramesChannels(10, 1), INFINITY), ValueError);
  // The third argument is a limit the factor is derived from, and zero is refused.
  EXPECT_THROW(coarse_audio(FramesChannels(10, 1), 44100, 0.0), ValueError);
}

TEST(LoopLayout, CoarseAudioAveragesBlocksPerChannel) {
  std::vector<float> left(13), right(13);
  for (int i = 0; i < 13; ++i) {
    left[i] = static_cast<float>(i);
    right[i] = static_cast<float>(-2 * i);
  }
  // 36000 / 8000 = 4.5 rounds up to 5, so 13 frames hold two whole blocks.
  const auto co = coarse_audio(interleave({left, right}), 36000.0);  // factor 5
  ASSERT_EQ(co.factor, 5);
  ASSERT_EQ(co.audio.frames(), 2u);  // frames 10..12 are dropped
  // Each output is a block mean: frames 0..4 average 2 and frames 5..9 average 7. The right
  // channel is -2 times the left, giving -14 without any mixing.
  EXPECT_FLOAT_EQ(co.audio(0, 0), 2.0f);
  EXPECT_FLOAT_EQ(co.audio(1, 0), 7.0f);
  EXPECT_FLOAT_EQ(co.audio(1, 1), -14.0f);
}

TEST(LoopLayout, RmsAndNormCorr) {
  EXPECT_EQ(rms(SignalView(std::vector<float>{})), 0.0);
  EXPECT_DOUBLE_EQ(rms(SignalView(std::vector<float>{3.0f, 4.0f})), std::sqrt(12.5));
  // Channels are pooled: (9 + 16) / 2 = 12.5 under the root, the same as for one channel holding
  // both values.
  EXPECT_DOUBLE_EQ(rms(interleave({{3.0f}, {4.0f}})), std::sqrt(12.5));

  const std::vector<double> a = {1, 3, 2, 5, 4};
  std::vector<double> neg, shifted;
  for (double v : a) {
    neg.push_back(-v);
    shifted.push_back(v + 10.0);
  }
  EXPECT_NEAR(norm_corr(a, a), 1.0, 1e-15);
  EXPECT_NEAR(norm_corr(a, neg), -1.0, 1e-15);
  // The mean is removed before correlating, so a constant offset changes nothing.
  EXPECT_NEAR(norm_corr(a, shifted), 1.0, 1e-15);
  // A constant signal has no variation, and empty or unequal lengths cannot be paired; each of
  // these yields 0 instead of an error. A NaN sample is different and shows in the result.
  EXPECT_EQ(norm_corr(a, std::vector<double>(5, 2.0)), 0.0);
  EXPECT_EQ(norm_corr(a, std::vector<double>{}), 0.0);
  EXPECT_EQ(norm_corr(a, std::vector<double>{1, 2, 3}), 0.0);
  std::vector<double> with_nan = a;
  with_nan[2] = std::nan("");
  EXPECT_TRUE(std::isnan(norm_corr(a, with_nan)));
}

TEST(LoopLayout, TruncIntRefusesNonFinite) {
  // Truncation goes towards zero, so -2.7 gives -2 where floor would give -3. NaN and infinity
  // have no integer value, and casting them in C++ is undefined, so they throw.
  EXPECT_EQ(trunc_int(-2.7), -2);
  EXPECT_EQ(trunc_int(2.7), 2);
  EXPECT_THROW(trunc_int(std::nan("")), ValueError);
  EXPECT_THROW(trunc_int(INFINITY), ValueError);
}

}  // namespace
}  // namespace qm::analysis
