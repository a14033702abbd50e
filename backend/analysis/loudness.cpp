#include "analysis/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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

  std::vector<std::unique_ptr<KWeightStream>> streams;
  for (std::size_t c = 0; c < audio.channels(); ++c) streams.push_back(std::make_unique<KWeightStream>(sample_rate));
  const std::size_t block = K_WEIGHT_BLOCK;
  std::vector<double> power(block), weighted;
  double running = 0.0;
  for (std::size_t start = 0; start < frames && next < positions.size(); start += block) {
    const std::size_t p = std::min(block, frames - start);
    std::fill(power.begin(), power.begin() + static_cast<std::ptrdiff_t>(p), 0.0);
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      streams[c]->push(audio.channel(c).subspan(start, p), weighted);
      for (std::size_t i = 0; i < p; ++i) power[i] += weighted[i] * weighted[i];
    }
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

double integrated_from(const SumTable& table, const Windows& w) {
  std::vector<double> powers;
  for (std::size_t s : w.starts) powers.push_back(table.energy(s, w.length) / static_cast<double>(w.length));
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

struct LoudnessPair {
  double momentary;
  std::optional<double> integrated;
};

// Both loudness measures from one pass of the K-weighting.
LoudnessPair momentary_and_integrated(const AudioBuffer<double>& audio, double rate) {
  const std::size_t frames = audio.channels() == 0 ? 0 : audio.frames();
  const std::optional<Windows> blocks = integrated_blocks(frames, rate);
  if (frames == 0) return {LOUDNESS_FLOOR, blocks ? std::optional<double>(LOUDNESS_FLOOR) : std::nullopt};
  const Windows windows = momentary_windows(frames, rate, 0.01);
  SumTable table;
  table.add(windows);
  if (blocks) table.add(*blocks);
  table.positions.push_back(frames);
  table.compute(audio, rate);
  LoudnessPair out{momentary_from(table, windows, frames, audio.channels()), std::nullopt};
  if (blocks) out.integrated = integrated_from(table, *blocks);
  return out;
}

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
  const double threshold = std::pow(10.0, silence_threshold_db / 20.0);
  double active_sum = 0.0, all_sum = 0.0;
  std::size_t active_count = 0;
  for (std::size_t start = 0; start < frames; start += win) {
    const std::size_t len = std::min(win, frames - start);
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c)
      for (double v : audio.channel(c).subspan(start, len)) sum += v * v;
    all_sum += sum;
    const double rms = std::sqrt(sum / static_cast<double>(len * channels));
    if (rms > threshold) {
      active_sum += sum;
      active_count += len * channels;
    }
  }
  const double rms = active_count > 0 ? std::sqrt(active_sum / static_cast<double>(active_count))
                                      : std::sqrt(all_sum / static_cast<double>(channels * frames));
  return dbfs_of(rms);
}

Json analyze_loudness(const std::filesystem::path& path, std::optional<double> sample_start,
                      std::optional<double> sample_end) {
  auto [audio, rate_int] = model::load_audio_as_channel_first(path);
  const double rate = static_cast<double>(rate_int);
  const auto total = static_cast<std::int64_t>(audio.frames());
  auto frame_index = [](double v, const char* what) {
    if (!std::isfinite(v)) throw ValueError(std::string(what) + " must be a finite frame number");
    return std::trunc(v);
  };
  std::int64_t start = 0, end = total;
  if (sample_start)
    start = static_cast<std::int64_t>(std::clamp(frame_index(*sample_start, "sample_start"), 0.0, static_cast<double>(total)));
  if (sample_end)
    end = static_cast<std::int64_t>(
        std::clamp(frame_index(*sample_end, "sample_end"), static_cast<double>(start), static_cast<double>(total)));
  // The block with no channel rows is measured as one empty channel.
  const std::size_t channels = std::max<std::size_t>(1, audio.channels());
  const auto count = static_cast<std::size_t>(end - start);
  // The whole file is measured where it was read: a copy of it doubled the
  // memory of a long file and cost as much time as a pass of the analysis.
  const bool whole = start == 0 && end == total && audio.channels() != 0;
  AudioBuffer<double> part;
  if (!whole) {
    part = AudioBuffer<double>(channels, audio.channels() == 0 ? 0 : count);
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      const auto src = audio.channel(c).subspan(static_cast<std::size_t>(start), count);
      std::copy(src.begin(), src.end(), part.channel(c).begin());
    }
  }
  const AudioBuffer<double>& cut = whole ? audio : part;
  const LoudnessPair loud = momentary_and_integrated(cut, rate);
  Json record;
  record["loudness_db"] = round_to(loud.momentary, 3);
  record["loudness_method"] = "momentary-max-400ms";
  record["peak_db"] = round_to(peak_dbfs(cut), 3);
  record["rms_db"] = round_to(active_rms_db(cut, rate), 3);
  record["lufs"] = loud.integrated ? Json(round_to(*loud.integrated, 3)) : Json();
  record["duration_sec"] = rate != 0.0 ? round_to(static_cast<double>(count) / rate, 4) : 0.0;
  record["frame_count"] = static_cast<std::int64_t>(count);
  record["sample_rate"] = rate_int;
  return record;
}

}  // namespace qm::analysis
