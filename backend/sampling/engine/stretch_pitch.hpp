#pragma once
// Phase-vocoder time stretch of one channel and the pitch shift built on it:
// stretch every channel by the pitch ratio, read it back to the input length
// by linear interpolation, and optionally restore the input's spectral
// envelope (its formants) frame by frame.
#include <cstddef>
#include <span>
#include <vector>

#include "common/audio_buffer.hpp"

namespace qm::sampling {

inline constexpr std::size_t STRETCH_N_FFT = 2048;
inline constexpr std::size_t STRETCH_HOP = 512;
inline constexpr std::size_t FORMANT_FFT = 4096;
inline constexpr std::size_t FORMANT_HOP = 1024;
inline constexpr std::size_t ENVELOPE_WINDOW = 30;
inline constexpr double ENVELOPE_FLOOR = 1e-05;

// A centred moving average over 2 * window_len + 1 bins (the ends extended by
// their edge values), never below 1e-05. ValueError for an empty spectrum.
std::vector<double> get_spectral_envelope(std::span<const double> magnitude, std::size_t window_len = ENVELOPE_WINDOW);

// The channel made about `factor` times as long at the same pitch. The
// synthesis hop is int(hop_len * factor) while that is at most a quarter of
// n_fft; past it the synthesis hop stays near a quarter frame and the
// analysis hop shrinks, so the frames always overlap enough to sum level.
// The input is padded by one FFT frame at both ends and the result cut back
// to the stretched span of the input (frame centres aligned), so its first
// and last samples keep full weight. A frame holding an edge of the sound
// (the padding, a cut to silence) keeps its own phases, so the stretch adds
// no burst there. A channel of n_fft samples or fewer comes back as it is; a
// factor whose synthesis hop truncates to 0 gives n_fft samples. ValueError
// for a factor that is not finite and positive, or an n_fft / hop_len of 0.
std::vector<double> phase_vocoder_stretch(std::span<const double> channel_data, double factor,
                                          std::size_t n_fft = STRETCH_N_FFT, std::size_t hop_len = STRETCH_HOP);

// Same channels and frame count, pitch moved by `semitones` (a copy when 0).
// `sample_rate` is accepted for the callers' sake and not used. With
// `preserve_formants`, frames of 4096 samples (hop 1024) of the shifted audio
// take the input's smoothed spectral envelope, never left louder than the
// louder of the input's frame and the shifted one; their overlap-add is
// normalised by the summed synthesis window, so the level stays, and where
// the frames cover a sample only in part the uncorrected shift fills in.
template <typename T>
AudioBuffer<double> advanced_synthesis_pitch_shift(const AudioBuffer<T>& audio_data, double sample_rate,
                                                   double semitones, bool preserve_formants = true);

}  // namespace qm::sampling
