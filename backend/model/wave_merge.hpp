#pragma once
// The wave merge renderer: one target wave and one or more source waves,
// each decoded, edited, optionally extended so that all looped waves share one
// common loop, retuned or resampled to the target's rate, brought to one
// channel count, placed at its offset and summed; the sum's loop seam is
// crossfaded, a clip policy may scale it down, and it is written as a 32-bit
// float file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::model {

inline constexpr double MAX_RETUNE_SEMITONES = 48.0;

// A wave's loop in frames of its edited (trimmed) audio: `loop_start` and
// `loop_end` less `sample_start`, valid when it lies inside the audio and
// spans at least 5 frames.
std::optional<std::pair<std::int64_t, std::int64_t>> valid_loop(const Json& spec, std::int64_t frames);

struct WaveLoopEntry {
  std::pair<std::int64_t, std::int64_t> loop;  // in the wave's edited audio
  double scale = 1.0;                          // output frames per wave frame
  std::int64_t at = 0;                         // offset less the earliest offset
};

struct CommonLoop {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::optional<WaveLoopEntry>> waves;  // merge order, target first
  Json to_json() const;
};

// Peak of a buffer: peak_amp, peak_db (-inf for silence), clipped (> 1.0).
struct PeakRecord {
  double peak_amp = 0.0;
  double peak_db = 0.0;
  bool clipped = false;
};

class AudioPeakAnalyzer {
 public:
  static PeakRecord analyze(const AudioBuffer<double>& audio);
};

// "prevent" scales audio whose peak exceeds 1.0 down to 1.0 and returns the
// gain in dB; any other policy keeps the audio and returns 0.0.
std::pair<AudioBuffer<double>, double> apply_clip_policy(const AudioBuffer<double>& audio, std::string_view policy,
                                                         double peak_amp);

// The sum of the waves, each starting at its offset less the earliest one.
// Offsets are read by truth (empty values are 0) and truncated; pairs stop at
// the shorter list. A one-row wave is added to every row.
AudioBuffer<double> place_and_sum_many(const std::vector<AudioBuffer<double>>& waves, const Json& offsets);
AudioBuffer<double> place_and_sum(const AudioBuffer<double>& a, const Json& off_a, const AudioBuffer<double>& b,
                                  const Json& off_b);

// The loop engine's seam crossfade, as the merge uses it: frame-major 32-bit
// float audio, the loop, and the named settings below (every other setting at
// its default). Returns frame-major audio of the same frame count.
struct LoopCrossfadeSettings {
  std::int64_t xfade_len = 0;
  double sample_rate = 0.0;
  std::string curve_type = "Equal Power";
  bool smooth_envelope = true;
};
using LoopCrossfadeFn = std::function<SampleArray<float>(const SampleArray<float>& frame_major, std::int64_t loop_start,
                                                         std::int64_t loop_end, const LoopCrossfadeSettings& settings)>;

// The crossfade a renderer without its own uses: the loop engine's, which
// lives in a layer above this one and is bound at start-up.
void set_loop_crossfade(LoopCrossfadeFn crossfade);
LoopCrossfadeFn bound_loop_crossfade();

// Crossfades the seam of [loop_start, loop_end) with a crossfade of
// min((end - start) / 4, 0.3 s) frames through `crossfade`.
AudioBuffer<double> seam_crossfade(const AudioBuffer<double>& audio, std::int64_t loop_start, std::int64_t loop_end,
                                   double sample_rate, const LoopCrossfadeFn& crossfade);

class AudioMergeRenderer {
 public:
  // Without a crossfade of its own, the bound one (set_loop_crossfade) is used.
  explicit AudioMergeRenderer(LoopCrossfadeFn crossfade = nullptr) : crossfade_(std::move(crossfade)) {}
  virtual ~AudioMergeRenderer() = default;

  // The whole file as channel-first audio with its rate.
  virtual std::pair<AudioBuffer<double>, std::int64_t> decode(const std::string& path) const;

  // What decode gives of the file but its samples, refused as decode refuses.
  struct WaveInfo {
    std::size_t channels = 0;
    std::size_t frames = 0;
    std::int64_t sample_rate = 0;
  };
  virtual WaveInfo probe(const std::string& path) const;

  // One loop common to all looped waves, or nullopt when none has a valid loop.
  virtual std::optional<CommonLoop> common_loop(const std::vector<Json>& specs,
                                                const std::vector<AudioBuffer<double>>& audios,
                                                const std::vector<double>& rates, double out_sr) const;

  // Renders and writes the merge; returns the 14-key render result.
  Json render(const Json& target, const Json& source, const std::optional<std::string>& out_path,
              std::string_view clip_policy = "prevent", const Json& sources = nullptr, bool loop_merge = false) const;

 private:
  LoopCrossfadeFn crossfade_;
};

}  // namespace qm::model
