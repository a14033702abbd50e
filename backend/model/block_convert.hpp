#pragma once
// A sound file converted a block at a time: read, resampled, brought back
// under full scale, given a gain, split or merged, reduced with dither and
// written, each stage holding one block. What comes out is what the
// whole-buffer steps (read_channel_first, convert_audio, merge_to_mono,
// split_channels, convert_audio again, write_audio) make of the same file,
// sample for sample; only the memory differs, which no longer grows with
// the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "model/audio_convert.hpp"

namespace qm::model {

// Frames moved through the stages at once.
inline constexpr std::size_t CONVERT_BLOCK_FRAMES = 1 << 16;

// What one pass over a source measures, nothing of its audio kept.
struct SourceScan {
  SoundFileInfo info;               // `frames` as delivered
  double channel_difference = 0.0;  // as channel_difference gives it
  double converted_peak = 0.0;      // peak_amplitude after the rate change
  std::size_t converted_frames = 0;
  std::int64_t nonfinite = 0;  // samples of the source that are no number
};

// Reads the file once (and converts it to `sr_to` when that is set and not
// its rate) to measure it. A multi-channel file without frames is refused as
// channel_difference refuses it.
SourceScan scan_source(const std::filesystem::path& path, std::optional<double> sr_to,
                       std::size_t block_frames = CONVERT_BLOCK_FRAMES);

// Which channels of the converted audio an output gets.
enum class ChannelTake { All, Mix, Left, Right };

struct BlockOutput {
  std::filesystem::path path;
  std::string format = "WAV";
  std::optional<std::string> subtype;
  ChannelTake take = ChannelTake::All;
  // The reduction convert_audio makes with these (dither only when both are
  // set and the target is the smaller).
  std::optional<double> source_bits;
  std::optional<double> target_bits;
  std::uint64_t seed = 0;
  std::string dither_mode = "tpdf";
};

struct BlockOutputReport {
  std::size_t channels = 0;
  std::int64_t frames = 0;
  bool dithered = false;
  Json dither_mode;  // "tpdf", "shaped" or null
  // Samples beyond full scale that integer storage clipped (a float
  // subtype keeps them: 0), and the largest magnitude the output would have
  // held unclipped.
  std::int64_t clipped = 0;
  double peak = 0.0;
  // Samples that are no number (NaN or infinity), which no storage holds
  // as the audio's own: an output with any is not to be kept.
  std::int64_t nonfinite = 0;
};

struct BlockConvertOptions {
  std::optional<double> sr_to;
  // The converted audio's peak when a scan already measured it; otherwise a
  // pass that finds it above full scale is made once more.
  std::optional<double> converted_peak;
  // The gain in dB for the peak the audio has once under full scale (a pass
  // measures it first when no peak is known); without it, `gain_db` as it
  // is.
  std::function<double(double)> gain_from_peak;
  double gain_db = 0.0;
  std::size_t block_frames = CONVERT_BLOCK_FRAMES;
};

struct BlockConvertResult {
  SoundFileInfo info;  // `frames` as delivered
  std::int64_t sample_rate = 0;
  bool resampled = false;
  double channel_difference = 0.0;
  double gain_db = 0.0;  // the gain asked for (or found from the peak)
  // What was applied in all: `gain_db` and the division that brought a
  // resampled file above full scale back under it.
  double applied_gain_db = 0.0;
  std::vector<BlockOutputReport> outputs;
};

// A failure while writing output number `index`; failures of reading and
// converting the source come through as they are.
class BlockOutputFailure : public std::runtime_error {
 public:
  BlockOutputFailure(std::size_t index, const std::string& what) : std::runtime_error(what), index_(index) {}
  std::size_t index() const { return index_; }

 private:
  std::size_t index_;
};

// Converts the file at `path` into every output (each written whole, front
// to back; a failed call leaves the files unfinished for the caller to
// remove).
BlockConvertResult convert_in_blocks(const std::filesystem::path& path, const BlockConvertOptions& options,
                                     const std::vector<BlockOutput>& outputs);

}  // namespace qm::model
