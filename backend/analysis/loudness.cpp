#include "analysis/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/k_weighting.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "model/audio_io.hpp"

namespace qm::analysis {

namespace {

constexpr double LOUDNESS_OFFSET = -0.691;
constexpr double ABSOLUTE_GATE = -70.0;
constexpr double RELATIVE_GATE = 10.0;

double lufs_of(double power) {
  return power > 0.0 && std::isfinite(power) ? LOUDNESS_OFFSET + 10.0 * std::log10(power) : LOUDNESS_FLOOR;
}

double dbfs_of(double amplitude) {
  return amplitude > 0.0 && std::isfinite(amplitude) ? 20.0 * std::log10(amplitude) : LOUDNESS_FLOOR;
}

// The per-frame K-weighted power (the sum of the channels' squares) of a
// signal given piece after piece, each channel filtered on from its last
// piece. The whole-buffer measures and the streaming summary both use it,
// so that their sums are the same to the last bit.
class WeightedPower {
 public:
  WeightedPower(std::size_t channels, double rate) {
    for (std::size_t c = 0; c < channels; ++c) streams_.push_back(std::make_unique<KWeightStream>(rate));
  }
  // The power of the next `frames` frames; `piece(c)` is channel c's span of them.
  template <typename Piece>
  const std::vector<double>& push(std::size_t frames, Piece&& piece) {
    power_.assign(frames, 0.0);
    for (std::size_t c = 0; c < streams_.size(); ++c) {
      streams_[c]->push(piece(c), weighted_);
      for (std::size_t i = 0; i < frames; ++i) power_[i] += weighted_[i] * weighted_[i];
    }
    return power_;
  }

 private:
  std::vector<std::unique_ptr<KWeightStream>> streams_;
  std::vector<double> power_, weighted_;
};

// The RMS of the blocks above a silence threshold, or of everything when no
// block is, from each block's sum of squares as it comes.
class ActiveRms {
 public:
  explicit ActiveRms(double silence_threshold_db) : threshold_(std::pow(10.0, silence_threshold_db / 20.0)) {}
  // A block's sum of squares over its `values`.
  void add(double sum, std::size_t values) {
    all_sum_ += sum;
    const double rms = std::sqrt(sum / static_cast<double>(values));
    if (rms > threshold_) {
      active_sum_ += sum;
      active_count_ += values;
    }
  }
  // dBFS, `all_values` being every value the blocks held.
  double db(std::size_t all_values) const {
    const double rms = active_count_ > 0 ? std::sqrt(active_sum_ / static_cast<double>(active_count_))
                                         : std::sqrt(all_sum_ / static_cast<double>(all_values));
    return dbfs_of(rms);
  }

 private:
  double threshold_;
  double active_sum_ = 0.0, all_sum_ = 0.0;
  std::size_t active_count_ = 0;
};

// Running sums of the per-frame K-weighted power (the sum of the channels'
// squares) at the given ascending frame positions, filtered block by block so
// that neither the weighted channels nor the running sum are ever held whole.
std::vector<double> power_sums_at(const AudioBuffer<double>& audio, double sample_rate,
                                  const std::vector<std::size_t>& positions) {
  std::vector<double> sums(positions.size(), 0.0);
  const std::size_t frames = audio.frames();
  std::size_t next = 0;
  while (next < positions.size() && positions[next] == 0) sums[next++] = 0.0;
  if (next == positions.size() || frames == 0) return sums;

  WeightedPower weighting(audio.channels(), sample_rate);
  const std::size_t block = K_WEIGHT_BLOCK;
  double running = 0.0;
  for (std::size_t start = 0; start < frames && next < positions.size(); start += block) {
    const std::size_t p = std::min(block, frames - start);
    const std::vector<double>& power =
        weighting.push(p, [&](std::size_t c) { return audio.channel(c).subspan(start, p); });
    for (std::size_t i = 0; i < p; ++i) {
      running += power[i];
      while (next < positions.size() && positions[next] == start + i + 1) sums[next++] = running;
    }
  }
  return sums;
}

struct Windows {
  std::vector<std::size_t> starts;
  std::size_t length = 0;
};

// Running-sum positions of every window start and end, ascending and unique,
// and a lookup of one position's sum.
struct SumTable {
  std::vector<std::size_t> positions;
  std::vector<double> sums;

  void add(const Windows& w) {
    for (std::size_t s : w.starts) {
      positions.push_back(s);
      positions.push_back(s + w.length);
    }
  }
  void compute(const AudioBuffer<double>& audio, double rate) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    sums = power_sums_at(audio, rate, positions);
  }
  double at(std::size_t pos) const {
    const auto it = std::lower_bound(positions.begin(), positions.end(), pos);
    return sums[static_cast<std::size_t>(it - positions.begin())];
  }
  double energy(std::size_t start, std::size_t length) const { return at(start + length) - at(start); }
};

std::size_t at_least_one(double frames) { return frames >= 1.0 ? static_cast<std::size_t>(frames) : 1; }

Windows momentary_windows(std::size_t frames, double rate, double hop_sec) {
  Windows w;
  w.length = at_least_one(round_half_even(0.4 * rate));
  if (frames <= w.length) {
    w.starts = {0};
    return w;
  }
  const std::size_t hop = at_least_one(round_half_even(hop_sec * rate));
  for (std::size_t s = 0; s <= frames - w.length; s += hop) w.starts.push_back(s);
  if (w.starts.back() != frames - w.length) w.starts.push_back(frames - w.length);
  return w;
}

// Blocks of the integrated measure; none when the range is shorter than a
// block. A rate under 10 Hz has no hop and is refused.
std::optional<Windows> integrated_blocks(std::size_t frames, double rate) {
  if (rate == 0.0) return std::nullopt;
  const double block = std::trunc(0.4 * rate);
  if (!(block >= 0.0) || static_cast<double>(frames) < block) return std::nullopt;
  Windows w;
  w.length = static_cast<std::size_t>(block);
  const auto hop = static_cast<std::size_t>(std::max(0.0, std::trunc(0.1 * rate)));
  if (hop == 0) throw ValueError("Integrated loudness needs a sample rate of at least 10 Hz");
  for (std::size_t s = 0; s + w.length <= frames; s += hop) w.starts.push_back(s);
  if (w.starts.empty()) return std::nullopt;
  return w;
}

double momentary_from(const SumTable& table, const Windows& w, std::size_t frames, std::size_t channels) {
  const double weight = channels == 1 ? 2.0 : 1.0;
  double best;
  if (frames <= w.length) {
    best = table.at(frames);
  } else {
    best = table.energy(w.starts[0], w.length);
    for (std::size_t s : w.starts) best = nan_max(best, table.energy(s, w.length));
  }
  return lufs_of(weight * best / static_cast<double>(w.length));
}

double integrated_from_powers(const std::vector<double>& powers) {
  std::vector<double> kept;
  for (double p : powers)
    if (lufs_of(p) > ABSOLUTE_GATE && std::isfinite(p)) kept.push_back(p);
  if (kept.empty()) return LOUDNESS_FLOOR;
  double sum = 0.0;
  for (double p : kept) sum += p;
  const double ungated = lufs_of(sum / static_cast<double>(kept.size()));
  const double threshold = ungated - RELATIVE_GATE;
  double gated_sum = 0.0;
  std::size_t gated = 0;
  for (double p : kept) {
    if (lufs_of(p) > threshold) {
      gated_sum += p;
      ++gated;
    }
  }
  if (gated == 0) return ungated;
  return lufs_of(gated_sum / static_cast<double>(gated));
}

double integrated_from(const SumTable& table, const Windows& w) {
  std::vector<double> powers;
  for (std::size_t s : w.starts) powers.push_back(table.energy(s, w.length) / static_cast<double>(w.length));
  return integrated_from_powers(powers);
}

struct LoudnessPair {
  double momentary;
  std::optional<double> integrated;
};

// Every measure of the summary from one pass over a range read in blocks,
// never holding it whole. It does the same sums in the same order as the
// measures over a whole buffer (K-weighting pieces of the same length, one
// running sum of the weighted power, RMS windows summed channel by channel),
// so the figures are the same to the last bit: only the window ends are
// taken from the running sum as they pass, the last window's start from a
// ring of the latest sums.
class StreamingSummary {
 public:
  StreamingSummary(std::size_t channels, double rate)
      : channels_(channels), rate_(rate), rms_sums_(ACTIVE_RMS_SILENCE_DB) {
    m_len_ = at_least_one(round_half_even(0.4 * rate));
    m_hop_ = at_least_one(round_half_even(0.01 * rate));
    const double block = std::trunc(0.4 * rate);
    i_len_ = block >= 1.0 ? static_cast<std::size_t>(block) : 0;
    i_hop_ = static_cast<std::size_t>(std::max(0.0, std::trunc(0.1 * rate)));
    ring_.assign(std::max(m_len_, i_len_) + 1, 0.0);
    piece_ = AudioBuffer<double>(channels_, K_WEIGHT_BLOCK);
    window_ = at_least_one(std::trunc(ACTIVE_RMS_WINDOW_SEC * rate));
    rms_ = AudioBuffer<double>(channels_, window_);
  }

  // Frames interleaved with the file's channel count (`file_channels`, the
  // summary's own when the file has any).
  void add(std::span<const double> interleaved, std::size_t frames, std::size_t file_channels) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < file_channels; ++c) {
        const double v = interleaved[f * file_channels + c];
        peak_ = nan_max(peak_, std::fabs(v));
        piece_.channel(c)[piece_fill_] = v;
        rms_.channel(c)[rms_fill_] = v;
      }
      if (++rms_fill_ == window_) flush_rms();
      if (++piece_fill_ == K_WEIGHT_BLOCK) flush_piece();
    }
    frames_ += frames;
  }

  LoudnessPair finish() {
    if (piece_fill_ > 0) flush_piece();
    if (rms_fill_ > 0) flush_rms();
    const std::optional<Windows> blocks = integrated_blocks(frames_, rate_);
    if (frames_ == 0) return {LOUDNESS_FLOOR, blocks ? std::optional<double>(LOUDNESS_FLOOR) : std::nullopt};
    const double weight = channels_ == 1 ? 2.0 : 1.0;
    double best;
    if (frames_ <= m_len_) {
      best = running_;
    } else {
      // The window ending on the last frame, unless a hop already ended there.
      const std::size_t last = frames_ - m_len_;
      if (last % m_hop_ != 0) best_ = nan_max(best_, running_ - sum_at(last));
      best = best_;
    }
    LoudnessPair out{lufs_of(weight * best / static_cast<double>(m_len_)), std::nullopt};
    if (blocks) out.integrated = integrated_from_powers(powers_);
    return out;
  }

  std::size_t frames() const { return frames_; }
  double peak_db() const { return dbfs_of(peak_); }
  double rms_db() const {
    if (frames_ == 0) return LOUDNESS_FLOOR;
    return rms_sums_.db(channels_ * frames_);
  }

 private:
  double sum_at(std::size_t pos) const { return ring_[pos % ring_.size()]; }

  void flush_rms() {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels_; ++c)
      for (double v : rms_.channel(c).subspan(0, rms_fill_)) sum += v * v;
    rms_sums_.add(sum, rms_fill_ * channels_);
    rms_fill_ = 0;
  }

  void flush_piece() {
    const std::size_t p = piece_fill_;
    if (!weighting_) weighting_.emplace(channels_, rate_);
    const std::vector<double>& power =
        weighting_->push(p, [&](std::size_t c) { return piece_.channel(c).subspan(0, p); });
    for (std::size_t i = 0; i < p; ++i) {
      running_ += power[i];
      const std::size_t pos = weighted_pos_ + i + 1;
      ring_[pos % ring_.size()] = running_;
      // A momentary window [s, s + length) with s on the hop ends here.
      if (pos >= m_len_ && (pos - m_len_) % m_hop_ == 0) {
        const double e = running_ - sum_at(pos - m_len_);
        best_ = pos == m_len_ ? e : nan_max(best_, e);
      }
      if (i_hop_ > 0 && pos >= i_len_ && (pos - i_len_) % i_hop_ == 0)
        powers_.push_back((running_ - sum_at(pos - i_len_)) / static_cast<double>(i_len_));
    }
    weighted_pos_ += p;
    piece_fill_ = 0;
  }

  std::size_t channels_;
  double rate_;
  std::size_t m_len_ = 0, m_hop_ = 0, i_len_ = 0, i_hop_ = 0;
  std::vector<double> ring_;
  AudioBuffer<double> piece_, rms_;
  std::size_t piece_fill_ = 0, rms_fill_ = 0, window_ = 0;
  std::optional<WeightedPower> weighting_;
  std::vector<double> powers_;
  std::size_t weighted_pos_ = 0, frames_ = 0;
  double running_ = 0.0, best_ = 0.0, peak_ = 0.0;
  ActiveRms rms_sums_;
};

}  // namespace

double momentary_max_lufs(const AudioBuffer<double>& channels, double sample_rate, double hop_sec) {
  const std::size_t frames = channels.channels() == 0 ? 0 : channels.frames();
  if (frames == 0) return LOUDNESS_FLOOR;
  const Windows windows = momentary_windows(frames, sample_rate, hop_sec);
  SumTable table;
  table.add(windows);
  table.positions.push_back(frames);
  table.compute(channels, sample_rate);
  return momentary_from(table, windows, frames, channels.channels());
}

std::optional<double> integrated_lufs(const AudioBuffer<double>& audio, double sample_rate) {
  const std::size_t frames = audio.channels() == 0 ? 0 : audio.frames();
  const std::optional<Windows> blocks = integrated_blocks(frames, sample_rate);
  if (!blocks) return std::nullopt;
  if (frames == 0) return LOUDNESS_FLOOR;
  SumTable table;
  table.add(*blocks);
  table.compute(audio, sample_rate);
  return integrated_from(table, *blocks);
}

double peak_dbfs(const AudioBuffer<double>& audio) {
  const std::size_t count = audio.channels() * audio.frames();
  double peak = 0.0;
  for (std::size_t i = 0; i < count; ++i) peak = nan_max(peak, std::fabs(audio.data()[i]));
  return dbfs_of(peak);
}

double active_rms_db(const AudioBuffer<double>& audio, double sample_rate, double silence_threshold_db,
                     double window_sec) {
  const std::size_t channels = audio.channels(), frames = audio.frames();
  if (channels * frames == 0) return LOUDNESS_FLOOR;
  const std::size_t win = at_least_one(std::trunc(window_sec * sample_rate));
  ActiveRms sums(silence_threshold_db);
  for (std::size_t start = 0; start < frames; start += win) {
    const std::size_t len = std::min(win, frames - start);
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c)
      for (double v : audio.channel(c).subspan(start, len)) sum += v * v;
    sums.add(sum, len * channels);
  }
  return sums.db(channels * frames);
}

Json analyze_loudness(const std::filesystem::path& path, std::optional<double> sample_start,
                      std::optional<double> sample_end) {
  auto frame_index = [](double v, const char* what) {
    if (!std::isfinite(v)) throw ValueError(std::string(what) + " must be a finite frame number");
    return std::trunc(v);
  };
  // A long file is analysed as it is read: holding it whole as doubles took
  // gigabytes for an hour of high-rate audio. The range is clamped to the
  // frames that come, as the header's length is only a hint.
  std::optional<StreamingSummary> summary;
  std::uint64_t start = 0, end = UINT64_MAX, at = 0;
  std::size_t file_channels = 0;
  std::int64_t nonfinite = 0;
  const model::InterleavedRead read = model::read_audio_blocks(
      path, K_WEIGHT_BLOCK,
      [&](const model::InterleavedRead& info) {
        // Checked once the file is open, so that a file that cannot be read
        // is reported before a bad bound.
        const double first = sample_start ? std::max(0.0, frame_index(*sample_start, "sample_start")) : 0.0;
        if (sample_end) {
          const double last = std::max(first, frame_index(*sample_end, "sample_end"));
          end = last >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(last);
        }
        start = first >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(first);
        file_channels = info.channels;
        // The block with no channel rows is measured as one empty channel.
        summary.emplace(std::max<std::size_t>(1, info.channels), static_cast<double>(info.sample_rate));
      },
      [&](std::span<const double> block, std::size_t frames) {
        const std::uint64_t from = std::max(at, start), to = std::min<std::uint64_t>(at + frames, end);
        if (from < to && file_channels > 0) {
          const auto measured = block.subspan(static_cast<std::size_t>(from - at) * file_channels,
                                              static_cast<std::size_t>(to - from) * file_channels);
          for (const double v : measured) nonfinite += std::isfinite(v) ? 0 : 1;
          summary->add(measured, static_cast<std::size_t>(to - from), file_channels);
        }
        at += frames;
        return at < end;
      });
  // A sample that is no number has no level: measured, it reads as
  // silence, which the file is not.
  if (nonfinite > 0)
    throw ValueError(path.filename().string() + ": " + std::to_string(nonfinite) +
                     " sample(s) are not numbers (NaN or infinity); its loudness cannot be measured");
  const double rate = static_cast<double>(read.sample_rate);
  const std::size_t count = summary->frames();
  const LoudnessPair loud = summary->finish();
  Json record;
  record["loudness_db"] = round_to(loud.momentary, 3);
  record["loudness_method"] = "momentary-max-400ms";
  record["peak_db"] = round_to(summary->peak_db(), 3);
  record["rms_db"] = round_to(summary->rms_db(), 3);
  record["lufs"] = loud.integrated ? Json(round_to(*loud.integrated, 3)) : Json();
  record["duration_sec"] = rate != 0.0 ? round_to(static_cast<double>(count) / rate, 4) : 0.0;
  record["frame_count"] = static_cast<std::int64_t>(count);
  record["sample_rate"] = read.sample_rate;
  return record;
}

}  // namespace qm::analysis
