#pragma once
// Root-key detection of a pitched, mostly monophonic sample, and the failure
// record that every refusal of the pitch analyses answers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::analysis {

struct RootKeyOptions {
  std::optional<std::int64_t> start;  // first sample of the range
  std::optional<std::int64_t> end;    // end of the range (exclusive)
  bool allow_uncertain = false;       // answer a result that needs review instead of refusing it
  std::optional<double> fmin;         // lowest frame pitch accepted (absent or 0: FMIN)
  std::optional<double> fmax;         // highest frame pitch accepted (absent or 0: FMAX)
  std::string quality = "high";       // "fast" (any case) leaves the spectral estimator out
};

// The root key of `audio` (channel-first; the channels are averaged), or the
// failure record with one sentence for the user. Never throws on unsuitable
// audio. Logs one "[PITCH] " line.
Json detect_root_key(const AudioBuffer<double>& audio, int sample_rate, const RootKeyOptions& options = {});
Json detect_root_key(const AudioBuffer<float>& audio, int sample_rate, const RootKeyOptions& options = {});
Json detect_root_key(std::span<const float> mono, int sample_rate, const RootKeyOptions& options = {});

// {success: false, reason, confidence: 0.0, reliabilityScore: 0.0,
// needsReview: true, warnings: [reason], report: partial + failureReason}.
// Logs "[PITCH] FAILED: <reason>".
Json pitch_failure(const std::string& reason, const Json& partial = Json::object());

}  // namespace qm::analysis
