/*
 * Scores how well a loop's end runs into its start, and shifts a rough candidate by a few frames
 * to a better join. The score combines waveform correlation, sample and slope jumps, level and
 * balance differences and the loop's length; its window statistics come from an optional cache or
 * straight from the audio. Refinement is a separate, cheaper search that tries every allowed pair
 * of nearby starts and ends and compares only the two frames before each point. Both treat the end
 * as exclusive, so frame e - 1 is the last one played and is matched with s - 1.
 */
#include "analysis/loop_seam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/numeric.hpp"

namespace qm::analysis {

Json SeamScore::to_json() const {
  Json out = Json::object();
  out["total_score"] = total_score;
  out["average_corr"] = average_corr;
  out["wrap_corr"] = wrap_corr;
  out["continuation_corr"] = continuation_corr;
  out["rms"] = rms;
  out["continuation_rms"] = continuation_rms;
  out["amp_jump"] = amp_jump;
  out["deriv"] = deriv;
  out["stereo"] = stereo;
  return out;
}

namespace {
// Channel maxima as an array maximum computes them: NaN wins.
float nan_max(float current, float v, bool first) {
  if (first || std::isnan(v)) return v;
  if (std::isnan(current)) return current;
  return v > current ? v : current;
}

// The seam score's window statistics, from the cache when there is one and
// computed directly otherwise, through the same arithmetic.
struct WindowStats {
  const FramesChannels& fc;
  LoopCorrelationCache* cache;

  double correlate(std::int64_t a, std::int64_t b, std::int64_t length, std::size_t ch) const {
    if (cache) return cache->correlate(a, b, length, static_cast<std::int64_t>(ch));
    if (length <= 0) return 0.0;
    return correlation_of(centered_window(fc, static_cast<std::size_t>(a), static_cast<std::size_t>(length), ch),
                          centered_window(fc, static_cast<std::size_t>(b), static_cast<std::size_t>(length), ch));
  }
  std::vector<float> rms(std::int64_t start, std::int64_t length, bool channelwise) const {
    if (cache) return cache->rms(start, length, channelwise);
    // A negative length must become 0 before the cast, or it would turn into a huge unsigned
    // count.
    return window_rms_f32(fc, static_cast<std::size_t>(start),
                          static_cast<std::size_t>(std::max<std::int64_t>(0, length)), channelwise);
  }
  // Worst channel: a later channel replaces the minimum only when strictly smaller.
  double worst_corr(std::int64_t a, std::int64_t b, std::int64_t length) const {
    // Channel 0 is read without a check; seam_score throws for audio without channels before it
    // gets here.
    double worst = correlate(a, b, length, 0);
    for (std::size_t ch = 1; ch < fc.channels(); ++ch) {
      const double c = correlate(a, b, length, ch);
      if (c < worst) worst = c;
    }
    return worst;
  }
};
}  // namespace

std::optional<SeamScore> seam_score(const FramesChannels& fc, std::int64_t s, std::int64_t e, double sample_rate,
                                    double sustain_len, double preferred_len, LoopCorrelationCache* correlation_cache) {
  // Cached values are looked up by position only, so a cache filled from another buffer would give
  // numbers for the wrong audio.
  if (correlation_cache != nullptr && !correlation_cache->fc().same_buffer(fc))
    throw ValueError("Correlation cache belongs to a different search input.");
  const auto frames = static_cast<std::int64_t>(fc.frames());
  const std::size_t channels = fc.channels();
  const std::int64_t loop_len = e - s;
  // The window is 30 ms but at least 256 frames, cut to a third of the loop and to the start
  // position. At 48000 Hz a loop of 3000 gives 1000. If s is 900, win becomes 900 and `s <= win`
  // rejects the loop: the start must lie strictly beyond the window. The reads at s - 2 and e - 2
  // below rely on this.
  const std::int64_t win =
      std::min({std::max<std::int64_t>(256, trunc_int(0.03 * sample_rate)), floor_div(loop_len, std::int64_t{3}), s});
  if (win < 64 || s <= win || e > frames || loop_len <= 4) return std::nullopt;
  if (channels == 0) throw ValueError("Audio has no channels.");
  const WindowStats stats{fc, correlation_cache};

  // Compares the audio leading up to the end with the audio leading up to the start. If they
  // match, the jump back to s continues as the recording did.
  const double pre_corr = stats.worst_corr(e - win, s - win, win);
  const std::int64_t post_win = std::min(win, frames - e);
  // Compares what follows the end with what follows the start. With fewer than 64 frames after the
  // end, as when the loop reaches the end of the audio, the first correlation stands in, so such a
  // loop is neither favoured nor punished here.
  const double post_corr = post_win >= 64 ? stats.worst_corr(e, s, post_win) : pre_corr;

  float amp_jump = 0.0f, deriv_jump = 0.0f;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const float e1 = fc(static_cast<std::size_t>(e - 1), ch), e2 = fc(static_cast<std::size_t>(e - 2), ch);
    const float s1 = fc(static_cast<std::size_t>(s - 1), ch), s2 = fc(static_cast<std::size_t>(s - 2), ch);
    amp_jump = nan_max(amp_jump, std::fabs(e1 - s1), ch == 0);
    deriv_jump = nan_max(deriv_jump, std::fabs((e1 - e2) - (s1 - s2)), ch == 0);
  }

  const std::vector<float> ar = stats.rms(s, win, true);
  const std::vector<float> br = stats.rms(e - win, win, true);
  float rms_diff = 0.0f;
  for (std::size_t ch = 0; ch < channels; ++ch)
    rms_diff = nan_max(rms_diff, std::fabs(ar[ch] - br[ch]) / (0.5f * (ar[ch] + br[ch]) + 1e-09f), ch == 0);
  float stereo = 0.0f;
  if (channels > 1) {
    // Balance uses the first two channels and runs from -1 to 1. Levels of 0.3 and 0.1 give 0.5;
    // against an even tail at 0 the difference is 0.5. Mono keeps 0.
    const float bal_a = (ar[0] - ar[1]) / (ar[0] + ar[1] + 1e-09f);
    const float bal_b = (br[0] - br[1]) / (br[0] + br[1] + 1e-09f);
    stereo = std::fabs(bal_a - bal_b);
  }

  // Waveform error around the two ends of the loop.
  const std::int64_t a_begin = std::max<std::int64_t>(0, s - win);
  const std::int64_t a_len = s + win - a_begin;
  const std::int64_t b_begin = std::max<std::int64_t>(0, e - win);
  const std::int64_t b_len = std::min(frames, e + win) - b_begin;
  const std::int64_t m = std::min(a_len, b_len);
  double diff_sq = 0.0;
  const std::size_t count = static_cast<std::size_t>(m) * channels;
  // Indexing one flat run of samples needs the channels interleaved frame by frame in contiguous
  // memory.
  const float* pa = fc.data() + static_cast<std::size_t>(a_begin) * channels;
  const float* pb = fc.data() + static_cast<std::size_t>(b_begin) * channels;
  for (std::size_t i = 0; i < count; ++i) {
    const float d = pa[i] - pb[i];
    const float sq = d * d;
    diff_sq += sq;
  }
  const float diff_rms = std::sqrt(count ? static_cast<float>(diff_sq / static_cast<double>(count))
                                         : std::numeric_limits<float>::quiet_NaN());
  const float wave_base_rms = stats.rms(a_begin, m, false)[0];
  // The error is relative to the level around the start, so quiet and loud loops compare alike:
  // 0.02 over 0.2 is 0.1 and adds 0.03 to the score. The small constant avoids a division by zero
  // in silence.
  const double wave_err = static_cast<double>(diff_rms) / (static_cast<double>(wave_base_rms) + 1e-12);

  // Half the loop is the upper limit, so the head and tail windows never overlap.
  const std::int64_t w50 = std::min(trunc_int(0.05 * sample_rate), floor_div(loop_len, std::int64_t{2}));
  const double head_r = stats.rms(s, w50, false)[0];
  const double tail_r = stats.rms(e - w50, w50, false)[0];
  const double lvl_db = std::fabs(20.0 * std::log10((head_r + 1e-09) / (tail_r + 1e-09)));
  // Twice the level is about 6 dB and passes; 2.5 times is about 8 dB and is rejected.
  if (lvl_db > 7.0) return std::nullopt;

  const double len_d = static_cast<double>(loop_len);
  // The bonus grows with length up to 0.25 at the sustain length, and the penalty applies below
  // the preferred length. A loop of 10000 with a sustain of 40000 and a preference of 20000 gets a
  // bonus of 0.0625 and a penalty of 0.1. The lower limit of 1 keeps both divisors positive.
  const double length_bonus = 0.25 * keep_min(1.0, len_d / keep_max(sustain_len, 1.0));
  const double short_penalty = 0.2 * keep_max(0.0, (preferred_len - len_d) / keep_max(preferred_len, 1.0));

  // Each term is 0 for a perfect match and grows with the mismatch; a level difference costs 0.1
  // per dB. Since the bonus is subtracted last, a good long loop can score below 0.
  double score = (1.0 - pre_corr) * 0.25;
  score += (1.0 - post_corr) * 0.15;
  score += wave_err * 0.3;
  score += (lvl_db / 1.5) * 0.15;
  score += static_cast<double>(amp_jump) * 0.06;
  score += static_cast<double>(deriv_jump) * 0.03;
  score += static_cast<double>(rms_diff) * 0.04;
  score += static_cast<double>(stereo) * 0.05;
  score += short_penalty;
  score -= length_bonus;

  SeamScore rec;
  rec.total_score = score;
  // One correlation fills two fields, and the head-to-tail level difference fills two more below.
  rec.average_corr = rec.wrap_corr = pre_corr;
  rec.continuation_corr = post_corr;
  rec.rms = rec.continuation_rms = rms_diff;
  rec.amp_jump = amp_jump;
  rec.deriv = deriv_jump;
  rec.stereo = stereo;
  return rec;
}

std::pair<std::int64_t, std::int64_t> refine_candidate_fullres(const FramesChannels& fc, double s_in, double e_in,
                                                               double scale, double range_start_in, double range_end_in,
                                                               double min_len_in, double max_len_in) {
  const std::int64_t s = trunc_int(s_in), e = trunc_int(e_in);
  // The scale is truncated before doubling: 4 gives 8, 3.9 gives 6, 0.5 gives the minimum of 2 and
  // 100 gives the maximum of 64.
  const std::int64_t radius = std::min<std::int64_t>(64, std::max<std::int64_t>(2, trunc_int(scale) * 2));
  const std::int64_t range_start = trunc_int(range_start_in), range_end = trunc_int(range_end_in);
  const std::int64_t min_len = trunc_int(min_len_in), max_len = trunc_int(max_len_in);
  const auto frames = static_cast<std::int64_t>(fc.frames());
  const std::size_t channels = fc.channels();

  // Beyond the stated masks, a start must leave its two preceding frames and
  // an end its last two frames inside the buffer, whatever range is passed.
  std::vector<std::int64_t> starts, ends;
  for (std::int64_t off = -radius; off <= radius; ++off) {
    const std::int64_t st = s + off;
    // A start equal to the frame count is allowed, because only the two frames before it are read.
    if (st >= std::max<std::int64_t>(2, range_start) && st < range_end - 2 && st <= frames) starts.push_back(st);
    const std::int64_t en = e + off;
    if (en <= std::min(frames, range_end) && en > range_start + 2 && en >= 2) ends.push_back(en);
  }
  if (starts.empty() || ends.empty()) return {s, e};
  // With no pair inside the length limits every cost would be infinite, and the minimum search
  // would still return one of the forbidden pairs.
  bool any_valid = false;
  for (auto en : ends)
    for (auto st : starts)
      if (en - st >= min_len && en - st <= max_len) any_valid = true;
  if (!any_valid) return {s, e};

  // The values and slopes before each candidate are gathered once, with the channels of a
  // candidate side by side, so the pair loop below need not go back to the audio.
  std::vector<float> head(starts.size() * channels), head_d(starts.size() * channels);
  std::vector<float> tail(ends.size() * channels), tail_d(ends.size() * channels);
  for (std::size_t j = 0; j < starts.size(); ++j)
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const float v = fc(static_cast<std::size_t>(starts[j] - 1), ch);
      head[j * channels + ch] = v;
      head_d[j * channels + ch] = v - fc(static_cast<std::size_t>(starts[j] - 2), ch);
    }
  for (std::size_t i = 0; i < ends.size(); ++i)
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const float v = fc(static_cast<std::size_t>(ends[i] - 1), ch);
      tail[i * channels + ch] = v;
      tail_d[i * channels + ch] = v - fc(static_cast<std::size_t>(ends[i] - 2), ch);
    }

  std::vector<double> cost(ends.size() * starts.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    for (std::size_t j = 0; j < starts.size(); ++j) {
      const std::int64_t length = ends[i] - starts[j];
      double& c = cost[i * starts.size() + j];
      if (length < min_len || length > max_len) {
        c = std::numeric_limits<double>::infinity();
        continue;
      }
      float jump = 0.0f, deriv = 0.0f;
      for (std::size_t ch = 0; ch < channels; ++ch) {
        jump = nan_max(jump, std::fabs(tail[i * channels + ch] - head[j * channels + ch]), ch == 0);
        deriv = nan_max(deriv, std::fabs(tail_d[i * channels + ch] - head_d[j * channels + ch]), ch == 0);
      }
      // The distance is a tie-breaker: at most 128 frames in total, it adds no more than
      // 0.0000128. Among equally good joins the least movement wins.
      const auto distance = static_cast<double>(std::llabs(ends[i] - e) + std::llabs(starts[j] - s));
      // Slope counts half as much as value: a jump of 0.01 with a slope difference of 0.02 costs
      // 0.02.
      c = static_cast<double>(jump + 0.5f * deriv) + distance * 1e-07;
    }
  }
  // Rows are ends and columns are starts. With 5 starts, index 13 means start 3 and end 2, counted
  // from 0.
  const std::size_t flat = argmin(std::span<const double>(cost));
  return {starts[flat % starts.size()], ends[flat / starts.size()]};
}

}  // namespace qm::analysis
