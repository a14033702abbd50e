#pragma once
// Loudness measures of a range of audio (loudest momentary window, gated
// integrated loudness, sample peak, RMS of the active part) and the summary
// record of a file range.
#include <filesystem>
#include <optional>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::analysis {

inline constexpr double LOUDNESS_FLOOR = -120.0;

// The loudest 400 ms K-weighted window, windows every hop_sec plus one ending
// on the last frame; a single row counts twice (dual mono). A range no longer
// than one window is measured as if padded with silence.
double momentary_max_lufs(const AudioBuffer<double>& channels, double sample_rate, double hop_sec = 0.01);
// dBFS of the largest absolute value.
double peak_dbfs(const AudioBuffer<double>& audio);
// dBFS RMS of the window_sec blocks above the silence threshold, or of
// everything when no block is.
inline constexpr double ACTIVE_RMS_SILENCE_DB = -50.0;
inline constexpr double ACTIVE_RMS_WINDOW_SEC = 0.05;
double active_rms_db(const AudioBuffer<double>& audio, double sample_rate = 48000.0,
                     double silence_threshold_db = ACTIVE_RMS_SILENCE_DB, double window_sec = ACTIVE_RMS_WINDOW_SEC);
// Gated integrated loudness over 400 ms blocks at a 100 ms hop; a block's
// power is the sum of its channels' mean squares. None when the range is
// shorter than one block or the rate is zero.
std::optional<double> integrated_lufs(const AudioBuffer<double>& audio, double sample_rate);

// {loudness_db, loudness_method, peak_db, rms_db, lufs, duration_sec,
// frame_count, sample_rate} of frames [sample_start, sample_end) of the file,
// clamped to it. Loader errors pass unchanged.
Json analyze_loudness(const std::filesystem::path& path, std::optional<double> sample_start = {},
                      std::optional<double> sample_end = {});

}  // namespace qm::analysis
