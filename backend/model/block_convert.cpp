/*
 * Streams a sound file through a resampler block by block, either to measure it or to write
 * several outputs from one reading. Both jobs run on the same loop, which shows the source blocks
 * to one callback and the converted blocks to another. Writing takes an optional measuring pass
 * for a peak-based gain, then a pass that scales each block once and hands it to every output for
 * channel selection, dither and writing. That pass starts from an assumed length and level, and it
 * is repeated from the start of the file when the audio proves otherwise. Failures of an output
 * are rethrown with its index, while failures of the source are not.
 */
#include "model/block_convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/errors.hpp"
#include "model/dither.hpp"
#include "model/resample.hpp"

namespace qm::model {
namespace {

namespace fs = std::filesystem;

// Truncates toward zero, so 44100.9 gives 44100 and 0.5 gives 0. The 9.0e18 bound stays below the
// largest 64-bit integer, about 9.22e18, because casting a larger double would be undefined.
std::int64_t whole(double v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw ValueError(std::string(what) + " is not a finite number");
  return static_cast<std::int64_t>(std::trunc(v));
}

// The largest difference between the first two channels, NaN once any is.
class ChannelDifference {
 public:
  void add(const AudioBuffer<double>& block) {
    if (block.channels() < 2 || std::isnan(worst_)) return;
    const double* l = block.channel(0).data();
    const double* r = block.channel(1).data();
    for (std::size_t i = 0; i < block.frames(); ++i) {
      const double d = std::fabs(l[i] - r[i]);
      // std::max(worst_, NaN) would return worst_ and lose the NaN, so it is stored by hand. Two
      // infinities of the same sign also end here, since their difference is NaN.
      if (std::isnan(d)) {
        worst_ = d;
        return;
      }
      worst_ = std::max(worst_, d);
    }
  }
  double value() const { return worst_; }

 private:
  double worst_ = 0.0;
};

// peak_amplitude over blocks: NaN when any sample was.
class Peak {
 public:
  void add(const AudioBuffer<double>& block) {
    const double* d = block.data();
    for (std::size_t i = 0; i < block.channels() * block.frames(); ++i) {
      // The flag is needed because std::max keeps the old peak when its second argument is NaN. An
      // infinite sample needs none and becomes the peak itself.
      if (std::isnan(d[i])) any_nan_ = true;
      peak_ = std::max(peak_, std::fabs(d[i]));
    }
  }
  double value() const { return any_nan_ ? std::numeric_limits<double>::quiet_NaN() : peak_; }

 private:
  double peak_ = 0.0;
  bool any_nan_ = false;
};

std::vector<const double*> rows_of(const AudioBuffer<double>& b) {
  std::vector<const double*> rows(b.channels());
  for (std::size_t c = 0; c < b.channels(); ++c) rows[c] = b.channel(c).data();
  return rows;
}

// A missing rate or 0.0 means no conversion. The comparison is made on the truncated rate, so
// 44100.7 asked of a 44100 Hz file converts nothing.
bool converts_rate(const std::optional<double>& sr_to, int rate) {
  return sr_to && *sr_to != 0.0 && whole(*sr_to, "sr_to") != rate;
}

// Feeds every converted block of the file to `sink` (the last call may come
// with no frames), after the read blocks went to `on_read`.
template <typename OnRead, typename Sink>
SoundFileInfo each_converted_block(const fs::path& path, const std::optional<double>& sr_to, std::size_t block_frames,
                                   OnRead on_read, Sink sink) {
  SoundFileBlockReader reader(path);
  SoundFileInfo info = reader.info();
  const auto channels = static_cast<std::size_t>(info.channels);
  const double to = converts_rate(sr_to, info.sample_rate) ? static_cast<double>(whole(*sr_to, "sr_to"))
                                                           : static_cast<double>(info.sample_rate);
  BlockResampler resampler(channels, static_cast<double>(info.sample_rate), to);
  AudioBuffer<double> in;
  AudioBuffer<double> converted;
  std::int64_t delivered = 0;
  // A request for zero frames could not be told from the end of the file, which the loop
  // recognises by n == 0.
  block_frames = std::max<std::size_t>(block_frames, 1);
  for (;;) {
    const std::size_t n = reader.read(in, block_frames);
    if (n == 0) {
      // Only finish delivers what the resampler still holds back, so leaving the loop without it
      // would cut the end of the audio.
      resampler.finish(converted);
      sink(converted);
      break;
    }
    delivered += static_cast<std::int64_t>(n);
    on_read(in);
    // These pointers lead into `in`, which the next read fills again, so they are built anew for
    // each block.
    const std::vector<const double*> rows = rows_of(in);
    resampler.process(rows, n, converted);
    if (converted.frames() > 0) sink(converted);
  }
  // The frames really read replace the header's count, which may be wrong. They are source frames,
  // not converted ones.
  info.frames = delivered;
  return info;
}

}  // namespace

SourceScan scan_source(const fs::path& path, std::optional<double> sr_to, std::size_t block_frames) {
  SourceScan scan;
  ChannelDifference difference;
  Peak peak;
  // The channel difference and the non-finite count come from the source samples, the peak and the
  // frame count from the converted ones. Non-finite values are counted per sample, so a stereo
  // frame can add two.
  scan.info = each_converted_block(
      path, sr_to, block_frames,
      [&](const AudioBuffer<double>& in) {
        difference.add(in);
        const double* d = in.data();
        for (std::size_t i = 0; i < in.channels() * in.frames(); ++i) scan.nonfinite += std::isfinite(d[i]) ? 0 : 1;
      },
      [&](const AudioBuffer<double>& out) {
        peak.add(out);
        scan.converted_frames += out.frames();
      });
  if (scan.info.channels >= 2 && scan.info.frames == 0)
    throw ValueError("channel_difference: the audio has no frames to compare");
  scan.channel_difference = difference.value();
  scan.converted_peak = peak.value();
  return scan;
}

namespace {

// One output's state during a single pass. A repeated pass builds it afresh, so the counters
// restart at zero and the quantizer gets the corrected length. `spec` points into the caller's
// list, which has to outlive the pass.
struct OutputState {
  const BlockOutput* spec = nullptr;
  std::size_t channels = 0;
  bool dither = false;
  int target_bits = 0;
  std::string mode;
  std::unique_ptr<SoundFileBlockWriter> writer;
  std::unique_ptr<BlockQuantizer> quantizer;
  AudioBuffer<double> block;
  bool holds_overs = false;
  std::int64_t clipped = 0;
  double peak = 0.0;
  std::int64_t nonfinite = 0;
  // Counted before the dither: what lies beyond full scale is the audio's,
  // not the noise's.
  void measure(const AudioBuffer<double>& b) {
    const double* d = b.data();
    for (std::size_t i = 0; i < b.channels() * b.frames(); ++i) {
      const double m = std::fabs(d[i]);
      if (!std::isfinite(m)) {
        ++nonfinite;
        continue;
      }
      peak = std::max(peak, m);
      // A float output can store values beyond 1.0, so they raise its peak but are not counted as
      // clipped.
      if (!holds_overs && m > 1.0) ++clipped;
    }
  }
};

std::size_t output_channels(ChannelTake take, std::size_t channels) { return take == ChannelTake::All ? channels : 1; }

// Whether convert_audio reduces with these bit depths, and to how many bits.
std::optional<int> reduction(const BlockOutput& o) {
  // A depth that is missing or 0.0 switches the reduction off. From 24 to 16 bits gives 16, while
  // 16 to 24 gives nothing. A target of 0.5 is not 0.0 but truncates to 0, so with a source of 16
  // it reaches the range check and throws.
  if (!o.source_bits || !o.target_bits || *o.source_bits == 0.0 || *o.target_bits == 0.0) return std::nullopt;
  const std::int64_t target = whole(*o.target_bits, "target_bits");
  const std::int64_t source = whole(*o.source_bits, "source_bits");
  if (target >= source) return std::nullopt;
  if (target < 1 || target > 64) throw ValueError("target_bits must lie between 1 and 64");
  return static_cast<int>(target);
}

// The output's channels of one converted block, into its own block.
void take_channels(ChannelTake take, const AudioBuffer<double>& audio, AudioBuffer<double>& out) {
  const std::size_t n = audio.frames();
  switch (take) {
    case ChannelTake::All: out = audio; return;
    case ChannelTake::Mix: {
      if (audio.channels() == 0) throw ValueError("merge_to_mono: the audio has no channel");
      out.reshape(1, n);
      if (audio.channels() == 1) {
        std::copy(audio.channel(0).begin(), audio.channel(0).end(), out.channel(0).begin());
        return;
      }
      const double* l = audio.channel(0).data();
      const double* r = audio.channel(1).data();
      double* m = out.channel(0).data();
      // Only the first two channels are mixed, and further ones are ignored: 0.5 and -0.25 give
      // 0.125.
      for (std::size_t i = 0; i < n; ++i) m[i] = (l[i] + r[i]) / 2.0;
      return;
    }
    case ChannelTake::Left:
    case ChannelTake::Right: {
      if (audio.channels() == 0) throw ValueError("split_channels: the audio has no channel");
      // Right falls back to channel 0 when the audio is mono.
      const std::size_t c = take == ChannelTake::Right && audio.channels() > 1 ? 1 : 0;
      out.reshape(1, n);
      std::copy(audio.channel(c).begin(), audio.channel(c).end(), out.channel(0).begin());
      return;
    }
  }
}

struct PassResult {
  SoundFileInfo info;
  double channel_difference = 0.0;
  double raw_peak = 0.0;
  std::size_t frames = 0;
};

}  // namespace

BlockConvertResult convert_in_blocks(const fs::path& path, const BlockConvertOptions& options,
                                     const std::vector<BlockOutput>& outputs) {
  const SoundFileInfo header = sound_file_info(path);
  const bool resampled = converts_rate(options.sr_to, header.sample_rate);
  const std::int64_t out_rate = resampled ? whole(*options.sr_to, "sr_to") : header.sample_rate;

  std::optional<double> known_peak = options.converted_peak;
  std::optional<std::size_t> known_frames;
  if (options.gain_from_peak && !known_peak) {
    // The gain follows the converted audio's peak: measured before anything
    // is written.
    const SourceScan scan = scan_source(path, options.sr_to, options.block_frames);
    known_peak = scan.converted_peak;
    known_frames = scan.converted_frames;
  }
  double gain_db = options.gain_db;
  if (options.gain_from_peak) {
    const double p = *known_peak;
    // Resampled audio that peaks above 1.0 is divided by that peak before the gain is applied. A
    // peak of 1.25 therefore reaches the callback as 1.0, the level the gain will really meet.
    gain_db = options.gain_from_peak(resampled && p > 1.0 ? 1.0 : p);
  }
  const double factor = gain_db != 0.0 ? std::pow(10.0, gain_db / 20.0) : 1.0;
  bool any_dither = false;
  // Bad bit depths throw here as a plain ValueError, before any writer of this call is opened.
  for (const BlockOutput& o : outputs) any_dither = any_dither || reduction(o).has_value();

  // A pass writes every output front to back. The dither of a sample
  // depends on the output's length and the level on the whole audio's peak;
  // when a pass finds either other than it assumed, it is made once more
  // with what it found.
  std::optional<double> divisor = known_peak && resampled && *known_peak > 1.0 ? known_peak : std::nullopt;
  std::size_t frames_assumed = 0;
  if (known_frames) {
    frames_assumed = *known_frames;
  } else {
    const double ratio = resampled ? static_cast<double>(out_rate) / static_cast<double>(header.sample_rate) : 1.0;
    // An estimate from the header: 44100 frames going from 44100 to 48000 Hz give 48000. A
    // negative header count is taken as 0.
    frames_assumed =
        static_cast<std::size_t>(std::llround(static_cast<double>(std::max<std::int64_t>(header.frames, 0)) * ratio));
  }

  for (int attempt = 0;; ++attempt) {
    std::vector<OutputState> states(outputs.size());
    const auto channels = static_cast<std::size_t>(header.channels);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      OutputState& st = states[k];
      st.spec = &outputs[k];
      try {
        st.channels = output_channels(outputs[k].take, channels);
        st.holds_overs = outputs[k].subtype && is_float_subtype(*outputs[k].subtype);
        if (const auto bits = reduction(outputs[k])) {
          st.dither = true;
          st.target_bits = *bits;
          // Built before the writer, so settings the quantizer refuses throw before this output's
          // writer is created.
          st.quantizer = std::make_unique<BlockQuantizer>(st.channels, frames_assumed, *bits, outputs[k].seed,
                                                          outputs[k].dither_mode);
          st.mode = st.quantizer->mode();
        }
        st.writer = std::make_unique<SoundFileBlockWriter>(
            outputs[k].path, st.channels, static_cast<double>(out_rate), outputs[k].format,
            outputs[k].subtype ? std::optional<std::string_view>(*outputs[k].subtype) : std::nullopt);
      } catch (const std::exception& e) {
        throw BlockOutputFailure(k, e.what());
      }
    }
    PassResult pass;
    ChannelDifference difference;
    Peak peak;
    pass.info = each_converted_block(
        path, options.sr_to, options.block_frames, [&](const AudioBuffer<double>& in) { difference.add(in); },
        [&](AudioBuffer<double>& block) {
          if (block.frames() == 0) return;
          // Measured before the division and the gain, since raw_peak has to be the converted
          // audio's own peak to serve as the divisor.
          peak.add(block);
          pass.frames += block.frames();
          double* d = block.data();
          const std::size_t count = block.channels() * block.frames();
          if (divisor)
            for (std::size_t i = 0; i < count; ++i) d[i] = d[i] / *divisor;
          if (factor != 1.0)
            for (std::size_t i = 0; i < count; ++i) d[i] *= factor;
          for (std::size_t k = 0; k < states.size(); ++k) {
            OutputState& st = states[k];
            try {
              if (st.spec->take == ChannelTake::All && !st.quantizer) {
                // Written as it is: nothing changes the block.
                st.measure(block);
                const std::vector<const double*> direct = rows_of(block);
                st.writer->write(direct, block.frames());
                continue;
              }
              // The quantizer works in place, so it gets this output's own copy. Later outputs
              // must still find the shared block without dither.
              take_channels(st.spec->take, block, st.block);
              st.measure(st.block);
              std::vector<double*> rows(st.block.channels());
              for (std::size_t c = 0; c < rows.size(); ++c) rows[c] = st.block.channel(c).data();
              if (st.quantizer) st.quantizer->apply(rows, st.block.frames());
              const std::vector<const double*> crow(rows.begin(), rows.end());
              st.writer->write(crow, st.block.frames());
            } catch (const std::exception& e) {
              throw BlockOutputFailure(k, e.what());
            }
          }
        });
    pass.raw_peak = peak.value();
    pass.channel_difference = difference.value();

    // Once a divisor is set this cannot hold again. A NaN peak fails the comparison and so never
    // asks for another pass.
    const bool over = resampled && !divisor && pass.raw_peak > 1.0;
    const bool length_moved = any_dither && pass.frames != frames_assumed;
    // At most three passes are made. With a first peak of 1.25 the second pass divides by 1.25,
    // and a length that still moves gets one more try before the error.
    if ((over || length_moved) && attempt < 2) {
      if (over) divisor = pass.raw_peak;
      frames_assumed = pass.frames;
      continue;
    }
    if (over || length_moved)
      throw RuntimeError("the converted audio changed between two readings of " + path.string());

    BlockConvertResult result;
    for (std::size_t k = 0; k < states.size(); ++k) {
      OutputState& st = states[k];
      try {
        // Reached only in the pass that is kept. Closing sits inside the try so that a failure
        // here also names its output.
        st.writer->close();
      } catch (const std::exception& e) {
        throw BlockOutputFailure(k, e.what());
      }
      BlockOutputReport report;
      report.channels = st.channels;
      report.frames = static_cast<std::int64_t>(pass.frames);
      report.dithered = st.dither;
      report.dither_mode = st.dither ? Json(st.mode) : Json();
      // A dithered output counts what its quantizer stored at full scale:
      // audio at exactly full scale goes past the largest code with the
      // noise, and is as clipped as an over.
      report.clipped = st.quantizer ? st.quantizer->clipped() : st.clipped;
      // Taken after the division and the gain but before the dither, from finite samples only.
      report.peak = st.peak;
      report.nonfinite = st.nonfinite;
      result.outputs.push_back(std::move(report));
    }
    result.info = pass.info;
    result.sample_rate = out_rate;
    result.resampled = resampled;
    result.channel_difference = pass.channel_difference;
    result.gain_db = gain_db;
    // The divisor counts as a level change too: a gain of 0 dB with a divisor of 1.25 is reported
    // as about -1.94 dB.
    result.applied_gain_db = gain_db - (divisor ? 20.0 * std::log10(*divisor) : 0.0);
    return result;
  }
}

}  // namespace qm::model
