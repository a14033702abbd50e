#pragma once
// Sample-rate conversion of whole channel-first buffers at the highest
// quality we have (libsoxr, very-high-quality recipe), retuning through the
// same conversion, and loop unrolling. When libsoxr is not available the
// conversion goes through a temporary float WAV file read back resampled by
// the plug-in hosting library's reader.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::model {

// resample_channel_first fed a block at a time, so that audio longer than
// memory is converted without being held: the blocks given back, joined,
// are the frames the whole-buffer call gives (libsoxr keeps its own short
// history between calls). Without libsoxr the fallback conversion needs the
// whole audio, so the blocks are gathered and converted at the end.
class BlockResampler {
 public:
  // Rates as resample_channel_first takes them (whole parts used); equal
  // rates pass every block through unchanged.
  BlockResampler(std::size_t channels, double sr_from, double sr_to);
  ~BlockResampler();
  BlockResampler(const BlockResampler&) = delete;
  BlockResampler& operator=(const BlockResampler&) = delete;

  // The converted frames of the next `frames` frames of `rows` (one pointer
  // per channel), replacing what `out` held; fewer or more frames than went
  // in, as the converter's delay gives them.
  void process(std::span<const double* const> rows, std::size_t frames, AudioBuffer<double>& out);
  // After the last block: the frames the converter still holds.
  void finish(AudioBuffer<double>& out);
  // The frame count the whole conversion of `frames` input frames makes,
  // as far as it can be told ahead (a guess; the stream decides).
  std::size_t expected_frames(std::size_t frames) const;

 private:
  void run(const double* const* rows, std::size_t frames, bool last, AudioBuffer<double>& out);

  std::size_t channels_;
  std::int64_t from_;
  std::int64_t to_;
  void* soxr_ = nullptr;
  AudioBuffer<double> gathered_;  // the fallback's input
  std::size_t gathered_frames_ = 0;
  std::size_t input_frames_ = 0;
  std::vector<std::vector<double>> scratch_;
};

// Channel-first audio at trunc(sr_to). Equal whole rates or zero frames
// return the input unchanged. Errors of the conversion reach the caller.
AudioBuffer<double> resample_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to);

// The audio converted as if recorded at sr_from * 2^(semitones / 12): played
// at sr_to it sounds `semitones` higher. `semitones` null or 0 behaves like
// resample_channel_first.
AudioBuffer<double> retune_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to,
                                         const Json& semitones);

// Exactly `length` frames: frames before loop_end as they are, then the loop
// [loop_start, loop_end) repeated. ValueError when a needed frame lies outside
// the audio or the loop is empty.
AudioBuffer<double> unroll_loop(const AudioBuffer<double>& audio, std::int64_t loop_start, std::int64_t loop_end,
                                std::int64_t length);

// The hosting library's resampling file reader: every frame of the file at
// `path`, resampled to `target_rate`, channel-first.
using ResampledFileReader =
    std::function<AudioBuffer<float>(const std::filesystem::path& path, std::int64_t target_rate)>;

// Replaces the reader of the fallback conversion (the hosting library's
// windowed-sinc reader by default); an empty reader makes a conversion that
// needs the fallback fail.
void set_resampled_file_reader(ResampledFileReader reader);

// Whether libsoxr is used. It is linked in and always preferred; turning it
// off selects the fallback conversion (diagnostics and tests).
bool soxr_available();
void set_soxr_available(bool available);

// Prefix of the fallback's temporary files in the system temporary folder.
inline constexpr const char* FALLBACK_TEMP_PREFIX = "qm_merge_rs_";

}  // namespace qm::model
