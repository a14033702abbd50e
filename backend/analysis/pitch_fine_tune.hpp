#pragma once
// Fine-tune measurement of a pitched sample against its root key, on the
// loop, the sustained part or the whole range.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/pitch_units.hpp"
#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::analysis {

struct AnalysisSegment {
  std::vector<double> samples;
  std::string source;  // "loop", "sustain" or "whole"
};

// The stretch to measure on: the loop (repeated up to 3 x min_len when
// shorter) when it is at least 5 ms long, the whole signal when it holds
// fewer than three 10 ms windows, else the part after the attack, at most 3 s.
AnalysisSegment analysis_segment(std::span<const double> mono, double sample_rate,
                                 std::optional<std::pair<std::int64_t, std::int64_t>> loop, std::int64_t min_len);

struct FineTuneOptions {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;         // absent, 0 or negative: the end of the audio
  std::optional<std::int64_t> loop_start;  // indices into the audio, not the range
  std::optional<std::int64_t> loop_end;
  double a4_hz = FREQ_A4;
};

// {success, rootKey, detuneCents, fineTune, pitchHz, needsReview, report} or
// the pitch failure record. `root_key` is cut toward zero; absent or outside
// 0..127 is refused. Never throws on unsuitable audio. Logs one line.
Json measure_fine_tune(const AudioBuffer<double>& audio, int sample_rate, std::optional<double> root_key,
                       const FineTuneOptions& options = {});
Json measure_fine_tune(std::span<const double> mono, int sample_rate, std::optional<double> root_key,
                       const FineTuneOptions& options = {});

// The detune in cents (2 decimals) that measure_fine_tune finds for the whole
// of `mono` against `root_key`, without logging; nullopt when it finds none.
std::optional<double> partial_detune_cents(std::span<const double> mono, int sample_rate, std::int64_t root_key);

}  // namespace qm::analysis
