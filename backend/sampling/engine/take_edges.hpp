#pragma once
// The edges and levels of a take: the cut of an ambience take to match its
// trimmed dry take, the per-channel DC offset, the linear end fade, and the
// gain, channel fitting and level measures every sampling run applies.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "sampling/engine/trim_silence.hpp"

namespace qm::sampling {

// -70 dBFS: the activity level of ambience takes and end fades.
inline constexpr double AMBIENCE_ACTIVE_AMP = 0.00031622776601683794;
inline constexpr double DC_OFFSET_THRESHOLD = 1e-05;
inline constexpr std::size_t DC_MIN_FRAMES = 8;
inline constexpr std::size_t DC_CHUNK_FRAMES = 262144;

// Drops the dry take's head frames (with a 2 ms fade-in when any were cut),
// removes a DC offset above 1e-05, keeps at least `dry_kept_frames` and up to
// 0.5 s past the last frame above -70 dBFS, and fades a still-sounding end
// over 50 ms. Float32 in and out; a one-dimensional take is one channel.
AudioBuffer<float> cut_ambience_take(const AudioBuffer<float>& ambience, std::int64_t dry_head_frames,
                                     std::int64_t dry_kept_frames, double sample_rate);
AudioBuffer<float> cut_ambience_take(std::span<const float> ambience, std::int64_t dry_head_frames,
                                     std::int64_t dry_kept_frames, double sample_rate);

// The Hann-weighted mean of every channel (one value per channel); zeros for
// fewer than 8 frames. A one-dimensional buffer gives a single zero.
template <typename T>
std::vector<double> estimate_dc_offset(const AudioBuffer<T>& audio_data);
template <typename T>
std::vector<double> estimate_dc_offset(std::span<const T> audio_data);

// estimate_dc_offset for a run of takes, most of one length: the window of
// the last length is kept (takes up to WINDOW_LIMIT_FRAMES long), so a take
// costs a weighted sum instead of a cosine per frame. Same values, to the
// bit, as estimate_dc_offset. One estimator per thread.
class DcOffsetEstimator {
 public:
  static constexpr std::size_t WINDOW_LIMIT_FRAMES = std::size_t{1} << 21;
  template <typename T>
  std::vector<double> operator()(const AudioBuffer<T>& audio_data);

 private:
  std::size_t frames_ = 0;
  std::vector<double> window_;
  double window_sum_ = 0.0;
};

// The level a take rests at once its note has gone: a note's own tone
// weighs into the Hann-weighted mean (a low note's cycles do not cancel
// under the window; C1 held for a second moves it by 2e-4, -74 dBFS), and
// taking that out of the whole take would leave the silent tail off zero.
// Each channel's trailing quiet stretch holds the true offset: blocks of
// REST_BLOCK_FRAMES, from the end back, whose peak-to-peak span stays below
// REST_QUIET_SPAN; of those, the trailing run whose span is within
// REST_SPAN_FACTOR of the quietest (or below REST_SPAN_FLOOR) is at rest.
// When that rest is at least REST_MIN_FRAMES long and its mean differs from
// `weighted` by more than REST_AGREEMENT, the mean is the channel's offset;
// otherwise `weighted` stands (a take with no quiet tail, or one whose
// weighted mean is already right, keeps it to the bit).
inline constexpr std::size_t REST_BLOCK_FRAMES = 1024;
inline constexpr std::size_t REST_MIN_FRAMES = 2048;
inline constexpr double REST_QUIET_SPAN = 2.0 * AMBIENCE_ACTIVE_AMP;
inline constexpr double REST_SPAN_FACTOR = 2.0;
inline constexpr double REST_SPAN_FLOOR = 1e-6;
inline constexpr double REST_AGREEMENT = 1e-6;
std::vector<double> resting_dc_offset(const AudioBuffer<float>& take, std::vector<double> weighted);
// The mean of the stretch at rest at the end of `x` (as resting_dc_offset
// finds it), or at its start: none when that end is not quiet for at least
// REST_MIN_FRAMES.
std::optional<double> trailing_rest_level(std::span<const float> x);
std::optional<double> leading_rest_level(std::span<const float> x);
// resting_dc_offset over estimate_dc_offset: the offset a take's DC removal
// takes out.
std::vector<double> take_dc_offset(const AudioBuffer<float>& take);

// The per-channel offsets worth removing: the estimate when any channel's is
// above DC_OFFSET_THRESHOLD (every channel is then centred), else none.
std::vector<double> offsets_to_remove(std::vector<double> estimate);

// How every sampling route cuts a take's head and tail.
struct TakeTrimRule {
  bool trim_silence = false;
  double threshold_db = -60.0;
  double sample_rate = 44100.0;
  bool use_zero = false;
};

// The frames [begin, end) of `take` less each channel's offset (`dc`, none
// when empty), in new memory written once; then, when the rule trims, the
// silence trim with the attack walk, the rule's zero-crossing choice and the
// tail threshold taken from the take's own peak. The offline and the
// real-time routes both cut their takes here, so a note starts the same on
// either.
TrimmedSpan<float> cut_take_part(const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                                 const std::vector<double>& dc, const TakeTrimRule& rule);

// The closing fade of a take's part: 50 ms down to 0.0 when its last 50 ms
// still sound above -70 dBFS (AMBIENCE_ACTIVE_AMP); a part no longer than
// that is left alone.
void fade_sounding_end(AudioBuffer<float>& audio, double sample_rate);

// One part of a take as every sampling road writes it: the frames [begin,
// end) cut by cut_take_part, then, for a release part, the rise over
// RELEASE_FADE_IN_S from where its held part was cut, and, with `fade_end`,
// fade_sounding_end. The offline and the real-time roads both finish their
// held and release takes here, so a note's release take starts at the same
// frame of its note-off, and as quietly, on either.
TrimmedSpan<float> finish_take_part(const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                                    const std::vector<double>& dc, const TakeTrimRule& rule, bool release,
                                    bool fade_end);

// A copy whose last min(int(fade_time * sample_rate), frames) frames are
// multiplied by a ramp from 1.0 down to 0.0 (both ends included); an equal
// copy when that length is 0 or less.
template <typename T>
AudioBuffer<T> apply_fade_out(const AudioBuffer<T>& audio_data, double fade_time = 0.05, double sample_rate = 44100);
// The same fade on the take itself, with no copy of the frames before it.
template <typename T>
void fade_out_in_place(AudioBuffer<T>& audio_data, double fade_time = 0.05, double sample_rate = 44100);

// A release take starts where the held note was cut: its first frames rise
// from 0.0 to 1.0 over this long (the end fade's linear curve), so the
// note-off never clicks.
inline constexpr double RELEASE_FADE_IN_S = 0.0015;
// The first min(int(fade_time * sample_rate), frames) frames multiplied by a
// ramp from 0.0 up to 1.0 (both ends included), in place.
template <typename T>
void fade_in_in_place(AudioBuffer<T>& audio_data, double fade_time = RELEASE_FADE_IN_S, double sample_rate = 44100);

// Levels at or below 1e-05 read as -90 dB ("no level").
inline constexpr double TAKE_LEVEL_FLOOR = 1e-05;

// The largest absolute sample / the root mean square over every sample of
// every channel (0.0 for an empty take).
double take_peak_amp(const AudioBuffer<float>& audio);
// The same over samples of one row, or any run of them.
double take_peak_amp(std::span<const float> samples);
double take_rms_amp(const AudioBuffer<float>& audio);
// Both in one pass over the take, the same values as the two apart.
struct TakeLevels {
  double peak = 0.0;
  double rms = 0.0;
};
TakeLevels take_levels(const AudioBuffer<float>& audio);
// 20 * log10(amp) above TAKE_LEVEL_FLOOR, else -90.0.
double take_level_db(double amp);
// Every sample multiplied by `factor` (computed in double).
void scale_take(AudioBuffer<float>& audio, double factor);
// The channel mode's layout, first rule that matches: "Mono" with several
// channels gives their frame-by-frame mean; "Stereo" with one channel
// duplicates it; "Auto" or "Stereo" with more than two keep the first two.
AudioBuffer<float> fit_take_channels(AudioBuffer<float> audio, const std::string& channel_mode);

}  // namespace qm::sampling
