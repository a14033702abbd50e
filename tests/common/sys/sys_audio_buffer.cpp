/*
 * Pins the memory layout and ownership rules of the audio buffer: samples are stored one channel
 * after another, while files and devices interleave them by frame. Shapes and indices out of range
 * throw ValueError, and a vector can be moved in and out without copying its samples.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"

TEST(AudioBuffer, ChannelFirstLayoutAndInterleavedRoundTrip) {
  const std::vector<float> interleaved = {0.f, 10.f, 1.f, 11.f, 2.f, 12.f};
  auto b = qm::AudioBuffer<float>::from_interleaved(interleaved, 2);
  ASSERT_EQ(b.channels(), 2u);
  ASSERT_EQ(b.frames(), 3u);
  // One row per channel, contiguous.
  EXPECT_EQ(std::vector<float>(b.data(), b.data() + 6), (std::vector<float>{0, 1, 2, 10, 11, 12}));
  EXPECT_EQ(b.channel(1)[2], 12.f);
  EXPECT_EQ(b.at(0, 1), 1.f);
  // Channel 1 of frame 0 sits at 0 * 2 + 1 = 1 once interleaved, where the 10 was.
  b.at(1, 0) = -1.f;
  EXPECT_EQ(b.interleaved(), (std::vector<float>{0, -1, 1, 11, 2, 12}));
}

TEST(AudioBuffer, ShapeChecks) {
  qm::AudioBuffer<double> b(2, 4, 0.5);
  EXPECT_FALSE(b.empty());
  EXPECT_EQ(b.channel(0).size(), 4u);
  EXPECT_THROW(b.channel(2), qm::ValueError);
  EXPECT_THROW(b.at(0, 4), qm::ValueError);
  EXPECT_THROW(b.at(2, 0), qm::ValueError);
  const std::vector<double> odd = {1, 2, 3};
  EXPECT_THROW(qm::AudioBuffer<double>::from_interleaved(odd, 2), qm::ValueError);
  // Zero channels must be refused before the length is divided by them.
  EXPECT_THROW(qm::AudioBuffer<double>::from_interleaved(odd, 0), qm::ValueError);
  EXPECT_TRUE(qm::AudioBuffer<float>(2, 0).empty());
  EXPECT_TRUE(qm::AudioBuffer<float>().empty());
}

TEST(AudioBuffer, AdoptAndReleaseHandOverTheSameMemory) {
  std::vector<float> rows = {0, 1, 2, 10, 11, 12};
  const float* memory = rows.data();
  auto b = qm::AudioBuffer<float>::adopt(2, 3, std::move(rows));
  EXPECT_EQ(b.data(), memory);
  EXPECT_EQ(b.at(1, 2), 12.f);
  std::vector<float> back = b.release();
  // An equal pointer shows a move; equal contents alone would also pass for a copy.
  EXPECT_EQ(back.data(), memory);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.channels(), 0u);
  EXPECT_THROW(qm::AudioBuffer<float>::adopt(2, 4, std::move(back)), qm::ValueError);
}
