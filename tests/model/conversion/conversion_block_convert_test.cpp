// Conversion a block at a time: every output must be the file the
// whole-buffer steps write for the same source, byte for byte, whatever the
// block size, including the cases that depend on the whole audio (the peak
// limit after resampling, a gain from the peak, the dither noise's place in
// the whole buffer's stream).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "conversion_test_util.hpp"
#include "model/audio_convert.hpp"
#include "model/block_convert.hpp"
#include "model/dither.hpp"
#include "model/dither_rng.hpp"
#include "model/resample.hpp"

using namespace qm::model;
using namespace conversion_test;
using qm::AudioBuffer;

namespace {

// The file's bytes, except the time a float file's PEAK chunk records when
// it was written: two files written a second apart differ only there.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t peak = bytes.find("PEAK");
  // A PEAK chunk holds its tag, size and version in four bytes each, so the time stamp starts at
  // offset 12 and only those four bytes are blanked. The tag must come before the data chunk's
  // tag; otherwise sample bytes that happen to spell PEAK would be wiped and could hide a real
  // difference.
  if (peak != std::string::npos && peak + 16 <= bytes.size() && peak < bytes.find("data"))
    bytes.replace(peak + 12, 4, 4, '\0');
  return bytes;
}

// A stereo source whose channels differ, with some noise so that dither and
// resampling see more than one tone.
AudioBuffer<double> stereo_source(std::size_t frames, double rate) {
  AudioBuffer<double> b = sine(2, frames, 441.0, rate, 0.6);
  // The fixed start value gives the same noise on every run. The state is not reset between
  // channels, so the second channel continues the sequence and gets different noise from the
  // first.
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The remainder lies in 0..2000, so the added noise lies in -0.05..0.05: 0 gives -0.05, 1000
      // gives 0 and 2000 gives 0.05.
      b.channel(c)[i] += 0.05 * (static_cast<double>(x % 2001) / 1000.0 - 1.0);
    }
  return b;
}

// Full-scale square wave: resampling rings above 1.0, so the whole-buffer
// conversion scales the result down by its peak.
AudioBuffer<double> square_source(std::size_t frames) {
  AudioBuffer<double> b(1, frames);
  // Fifty frames up and fifty down: frames 0..49 are 1.0 and 50..99 are -1.0, a period of 100
  // frames, or 441 Hz at the 44100 the file is written with.
  for (std::size_t i = 0; i < frames; ++i) b.channel(0)[i] = (i / 50) % 2 == 0 ? 1.0 : -1.0;
  return b;
}

// Settings of one output. The test hands the same values to BlockOutput and to write_reference, so
// a difference between the two files comes from the conversion and not from its settings.
struct Want {
  ChannelTake take;
  std::optional<std::string> subtype;
  std::optional<double> source_bits;
  std::optional<double> target_bits;
  std::uint64_t seed;
  std::string mode;
};

// What the whole-buffer steps write for one output.
void write_reference(const std::filesystem::path& src, std::optional<double> sr_to, bool per_sample_gain, const Want& w,
                     const std::filesystem::path& out) {
  // The order of steps is part of the reference: rate change on all channels, then gain, then
  // channel choice, then bit reduction. Choosing the channel first could change the peak the level
  // depends on, and reducing the bits first would put the dither under the later steps.
  const ChannelFirstRead read = read_channel_first(src);
  ConvertOptions rate;
  rate.sr_to = sr_to;
  ConvertResult converted = convert_audio(read.audio, read.sample_rate, rate);
  if (per_sample_gain) {
    // The peak is taken over all channels after the rate change and before any merge or split, so
    // outputs of the same source share one gain.
    const double peak = peak_amplitude(converted.audio);
    const double gain = maximize_gain_db(std::span<const double>(&peak, 1), "per_sample", -0.1).at(0);
    // Decibels to a linear factor: a gain of -20 dB gives 0.1 and 0 dB gives 1.0.
    const double factor = std::pow(10.0, gain / 20.0);
    double* d = converted.audio.data();
    for (std::size_t i = 0; i < converted.audio.channels() * converted.audio.frames(); ++i) d[i] *= factor;
  }
  AudioBuffer<double> variant;
  switch (w.take) {
    case ChannelTake::All: variant = converted.audio; break;
    case ChannelTake::Mix: variant = merge_to_mono(converted.audio); break;
    case ChannelTake::Left: variant = split_channels(converted.audio).at(0); break;
    case ChannelTake::Right: variant = split_channels(converted.audio).at(1); break;
  }
  // This second pass sets no target rate, so it only reduces the bits. The rate given to it and to
  // the writer is the converted one, which differs from the file's rate when sr_to is set.
  ConvertOptions bits;
  bits.source_bits = w.source_bits;
  bits.target_bits = w.target_bits;
  bits.seed = w.seed;
  bits.dither_mode = w.mode;
  const ConvertResult reduced = convert_audio(variant, static_cast<double>(converted.sample_rate), bits);
  write_audio(out, reduced.audio, static_cast<double>(converted.sample_rate), w.subtype);
}

}  // namespace

// One generator draws and discards the outputs, the other jumps over them, and both must then
// agree. Comparing four draws rather than one also shows that the state after the jump carries on
// correctly. A skip of 0 must leave the stream where it was.
TEST(ConversionBlocks, GeneratorAdvanceSkipsExactlyThatManyOutputs) {
  for (std::uint64_t skip : {0ull, 1ull, 2ull, 63ull, 1000ull, 123457ull}) {
    Pcg64 stepped(2024);
    for (std::uint64_t i = 0; i < skip; ++i) stepped.next64();
    Pcg64 jumped(2024);
    jumped.advance(skip);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(jumped.next64(), stepped.next64()) << "skip " << skip;
  }
}

TEST(ConversionBlocks, EveryOutputMatchesTheWholeBufferStepsAtAnyBlockSize) {
  TempDir dir("block_convert");
  const auto stereo = dir.path() / "stereo.wav";
  write_sound(stereo, stereo_source(9001, 44100), 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const auto square = dir.path() / "square.wav";
  write_sound(square, square_source(6000), 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // Guards the fixture: without a peak above 1.0 the two square-wave cases could pass without the
  // scale-down ever being needed.
  ASSERT_GT(peak_amplitude(resample_channel_first(read_channel_first(square).audio, 44100, 48000)), 1.0)
      << "the square fixture must ring above full scale when resampled";

  struct Case {
    const char* name;
    std::filesystem::path src;
    std::optional<double> sr_to;
    bool per_sample_gain;
    std::vector<Want> outputs;
  };
  // Each output lists take, subtype, source bits, target bits, seed and mode. The split case
  // writes two outputs in one call with seeds 4 and 5, so it also shows that the dither of one
  // does not disturb the other.
  const std::vector<Case> cases = {
      {"rate only, float out", stereo, 48000.0, false, {{ChannelTake::All, "FLOAT", 64, std::nullopt, 0, "tpdf"}}},
      {"rate and tpdf to 16", stereo, 48000.0, false, {{ChannelTake::All, "PCM_16", 64, 16, 6, "tpdf"}}},
      {"rate and shaped to 16", stereo, 48000.0, false, {{ChannelTake::All, "PCM_16", 64, 16, 7, "shaped"}}},
      {"no rate change, merged to 8", stereo, std::nullopt, false, {{ChannelTake::Mix, "PCM_U8", 64, 8, 3, "tpdf"}}},
      {"down to 22050, split, shaped",
       stereo,
       22050.0,
       false,
       {{ChannelTake::Left, "PCM_16", 64, 16, 4, "shaped"}, {ChannelTake::Right, "PCM_16", 64, 16, 5, "shaped"}}},
      {"24 bits kept undithered", stereo, 48000.0, false, {{ChannelTake::All, "PCM_24", 24, 24, 0, "tpdf"}}},
      {"rings above full scale", square, 48000.0, false, {{ChannelTake::All, "PCM_16", 64, 16, 1, "tpdf"}}},
      {"gain from the peak", square, 48000.0, true, {{ChannelTake::All, "PCM_24", 64, std::nullopt, 0, "tpdf"}}},
      {"gain from the peak, no rate change",
       stereo,
       std::nullopt,
       true,
       {{ChannelTake::Mix, "PCM_16", 64, 16, 2, "shaped"}}},
  };
  for (const Case& c : cases) {
    // 777 divides neither source length (9001 = 11 * 777 + 454), which brings in a short last
    // block, while 65536 is more than either source holds.
    for (std::size_t block : {std::size_t{777}, std::size_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      std::vector<BlockOutput> outputs;
      for (std::size_t k = 0; k < c.outputs.size(); ++k) {
        const Want& w = c.outputs[k];
        BlockOutput o;
        o.path = dir.path() / ("ours_" + std::to_string(k) + ".wav");
        o.subtype = w.subtype;
        o.take = w.take;
        o.source_bits = w.source_bits;
        o.target_bits = w.target_bits;
        o.seed = w.seed;
        o.dither_mode = w.mode;
        outputs.push_back(o);
      }
      BlockConvertOptions options;
      options.sr_to = c.sr_to;
      options.block_frames = block;
      // The same gain rule as in write_reference, so the files can match only if the peak handed
      // to the callback equals the one measured over the whole converted buffer.
      if (c.per_sample_gain)
        options.gain_from_peak = [](double peak) {
          return maximize_gain_db(std::span<const double>(&peak, 1), "per_sample", -0.1).at(0);
        };
      const BlockConvertResult result = convert_in_blocks(c.src, options, outputs);
      for (std::size_t k = 0; k < c.outputs.size(); ++k) {
        const auto want = dir.path() / ("whole_" + std::to_string(k) + ".wav");
        // File names depend on k alone, so each case and block size overwrites the files of the
        // one before. The comparison therefore has to be made inside this loop.
        write_reference(c.src, c.sr_to, c.per_sample_gain, c.outputs[k], want);
        EXPECT_EQ(bytes_of(outputs[k].path), bytes_of(want)) << "output " << k;
        EXPECT_EQ(result.outputs[k].frames, sound_file_info(want).frames);
      }
    }
  }
}

TEST(ConversionBlocks, ScanMeasuresWhatTheWholeFileGives) {
  TempDir dir("block_scan");
  const auto stereo = dir.path() / "stereo.wav";
  write_sound(stereo, stereo_source(5000, 44100), 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const ChannelFirstRead whole = read_channel_first(stereo);
  // 5000 frames in blocks of 333 leave a last block of 5. The results are compared without
  // tolerance, so measuring by blocks must not bring in even a rounding difference.
  const SourceScan scan = scan_source(stereo, 48000.0, 333);
  EXPECT_EQ(scan.channel_difference, channel_difference(whole.audio));
  const AudioBuffer<double> converted = convert_audio(whole.audio, 44100, {std::optional<double>(48000.0)}).audio;
  EXPECT_EQ(scan.converted_frames, converted.frames());
  EXPECT_EQ(scan.info.frames, 5000);

  const auto empty = dir.path() / "empty.wav";
  write_sound(empty, AudioBuffer<double>(2, 0), 44100);
  // A source without frames must be refused with ValueError instead of giving a scan full of
  // zeros.
  EXPECT_THROW(scan_source(empty, std::nullopt), qm::ValueError);
}
