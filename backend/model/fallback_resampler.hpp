#pragma once
// A whole sound file read back at another rate through a windowed-sinc
// interpolator. The conversion layer only uses it when libsoxr is not
// available.
#include <cstdint>
#include <filesystem>

#include "common/audio_buffer.hpp"

namespace qm::model {

// Interpolation points of the reader's highest quality.
inline constexpr int RESAMPLED_READER_SINC_POINTS = 256;

// Reads every frame of the sound file at `path`, resampled from the file's
// rate to `target_rate` with a `sinc_points`-point Kaiser-windowed sinc
// (band-limited to the lower of the two Nyquist frequencies). The result is
// channel-first and holds ceil(frames * target_rate / file_rate) frames.
// Throws qm::OSError when the file cannot be read, qm::ValueError for a rate
// that is not positive or an odd or too small point count.
AudioBuffer<float> read_resampled(const std::filesystem::path& path, std::int64_t target_rate,
                                  int sinc_points = RESAMPLED_READER_SINC_POINTS);

// The interpolator itself, on channel-first samples in memory.
AudioBuffer<float> resample_windowed_sinc(const AudioBuffer<float>& audio, std::int64_t rate_in, std::int64_t rate_out,
                                          int sinc_points = RESAMPLED_READER_SINC_POINTS);

}  // namespace qm::model
