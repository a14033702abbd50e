#pragma once
// Pitch units, block statistics and the YIN estimator of one frame: the base
// of root-key detection and fine-tune measurement.
#include <optional>
#include <span>
#include <string>

namespace qm::analysis {

inline constexpr int MIDI_A4 = 69;
inline constexpr double FREQ_A4 = 440.0;
// The band every frame estimator searches, in Hz (A0 up to a little above C8).
inline constexpr double FMIN = 27.5;
inline constexpr double FMAX = 4200.0;
inline constexpr double YIN_THRESHOLD = 0.15;

// What a frame estimator answers: a frequency in Hz, or none, with a score
// from 0 to 1 (0 when there is no frequency).
struct FramePitch {
  std::optional<double> freq;
  double score = 0.0;
};

// 69 + 12 log2(freq / 440); none when freq is not above zero.
std::optional<double> hz_to_midi(double freq);
// Sharps only, MIDI 0 = "C-1", 60 = "C4"; rounds half to even, then clamps to
// 0..127. A non-finite number is a ValueError.
std::string midi_to_note_name(double midi);

// sqrt(mean of squares + 1e-12): silence still gives a positive level.
double block_rms(std::span<const float> block);
double block_rms(std::span<const double> block);
// The share of consecutive samples whose sign changes (a step to or from an
// exact zero counts half). NaN for fewer than two samples.
double zero_crossing_rate(std::span<const float> block);

// YIN on one frame, with the difference function taken from the frame's
// autocorrelation; lags from the fixed band FMIN..FMAX.
FramePitch yin_frame(std::span<const float> frame, int sample_rate, double threshold = YIN_THRESHOLD);

}  // namespace qm::analysis
