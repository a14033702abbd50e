#pragma once
// What the sampler-data tests of the rewrites share: a sharp take's pitch
// fraction, tones and looped files made byte by byte, and a processing
// server with the readers of what it wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../../common/sample_bytes.hpp"
#include "processing_support.hpp"

namespace qm::api::sampler_data {

namespace fs = std::filesystem;
namespace b = qm::test::bytes;
using test::ProcessingServer;

// 0.3 of a semitone above the root, as a recorder stores a sharp take.
inline constexpr std::uint32_t kFraction = 1288490189u;

// A 16-bit sine of `frames` frames at `rate`, one tone per channel.
inline std::vector<std::int16_t> tone(std::size_t frames, int channels) {
  std::vector<std::int16_t> out;
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      out.push_back(static_cast<std::int16_t>(9000.0 * std::sin(0.01 * static_cast<double>(f) * (c + 1)) + 100 * c));
  return out;
}

// A mono take as a recorder leaves it: the tone between 2,000 silent
// frames on each side.
inline std::vector<std::int16_t> padded_take() {
  std::vector<std::int16_t> take(2000, 0);
  for (const std::int16_t v : tone(9600, 1)) take.push_back(v);
  take.resize(take.size() + 2000, 0);
  return take;
}

// `take` as a 48 kHz 16-bit file of `channels` channels (the n-th at 1/n of
// its level), `chunks` after its audio.
inline fs::path take_file(const fs::path& path, const std::vector<std::int16_t>& take, int channels,
                          const std::string& chunks) {
  std::vector<std::int16_t> frames;
  for (const std::int16_t v : take)
    for (int c = 0; c < channels; ++c) frames.push_back(static_cast<std::int16_t>(v / (c + 1)));
  fs::create_directories(path.parent_path());
  b::spit(path,
          b::riff(b::fmt_chunk(48000, static_cast<std::uint16_t>(channels), 16) + b::data_int16(frames) + chunks));
  return path;
}

inline fs::path looped_file(const fs::path& path, std::uint32_t rate, int channels, const b::Smpl& smpl) {
  fs::create_directories(path.parent_path());
  b::spit(path, b::riff(b::fmt_chunk(rate, static_cast<std::uint16_t>(channels), 16) +
                        b::data_int16(tone(9600, channels)) + b::smpl_chunk(smpl, rate)));
  return path;
}

class SamplerData : public ::testing::Test {
 protected:
  ProcessingServer server;
  fs::path src(const std::string& name) const { return server.work() / "src" / name; }
  b::Smpl smpl_of(const Json& reply_path) const {
    const auto s = b::read_smpl(b::slurp(reply_path.get<std::string>()));
    EXPECT_TRUE(s.has_value()) << reply_path;
    return s.value_or(b::Smpl{});
  }
};

}  // namespace qm::api::sampler_data
