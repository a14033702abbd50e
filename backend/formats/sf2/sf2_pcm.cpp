#include "formats/sf2/sf2_pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/errors.hpp"
#include "model/dither.hpp"

namespace qm::formats::sf2 {

namespace {

constexpr double FULL24 = 8388608.0;

std::int64_t whole_rate(double rate) {
  if (!(rate != 0.0) || std::isnan(rate)) return 44100;
  return static_cast<std::int64_t>(rate);
}

std::vector<double> clipped_with_guards(std::span<const double> channel,
                                        const std::optional<std::vector<std::int64_t>>& guard_idx,
                                        std::int64_t& clipped) {
  std::vector<double> data(channel.size());
  data.reserve(channel.size() + (guard_idx ? guard_idx->size() : 0));
  bool finite = true;
  std::int64_t over = 0;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    const double v = channel[i];
    finite = finite && std::isfinite(v);
    over += (v > 1.0 || v < -1.0) ? 1 : 0;
    data[i] = std::clamp(v, -1.0, 1.0);
  }
  clipped = over;
  // Refused on both bit depths: a non-finite point is damaged audio, and
  // clipping it would pass a NaN on the 24-bit path silently.
  if (!finite) throw ValueError("reduce_to_int16: the audio contains NaN or Inf");
  if (guard_idx) {
    for (std::int64_t i : *guard_idx) {
      if (i < 0 || static_cast<std::size_t>(i) >= channel.size())
        throw ValueError("loop guard index " + std::to_string(i) + " lies outside the sample");
      data.push_back(data[static_cast<std::size_t>(i)]);
    }
  }
  return data;
}

std::vector<std::int16_t> encode_24(const std::vector<double>& data, std::int64_t rate, std::string& sm24) {
  std::vector<double> v(data.size());
  bool exact = true;
  for (std::size_t i = 0; i < data.size(); ++i) {
    v[i] = data[i] * FULL24;
    // Clipped to [-1, 1]: the scaled point fits an int32 (see encode_16).
    if (static_cast<double>(static_cast<std::int32_t>(v[i])) != v[i]) exact = false;
  }
  if (exact) {
    for (double& x : v) x = std::clamp(x, -FULL24, FULL24 - 1.0);
  } else {
    const std::uint64_t seed = model::dither_seed(std::span<const double>(data), static_cast<double>(rate));
    v = model::quantize_to_int(std::span<const double>(data), 24, true, seed);
  }
  std::vector<std::int16_t> words;
  words.reserve(v.size());
  sm24.reserve(sm24.size() + v.size());
  for (double x : v) {
    const auto point = static_cast<std::int32_t>(x);
    words.push_back(static_cast<std::int16_t>(point >> 8));
    sm24.push_back(static_cast<char>(point & 0xFF));
  }
  return words;
}

std::vector<std::int16_t> encode_16(const std::vector<double>& data, const Json* region, std::int64_t rate) {
  // A 16-bit source is on the 16-bit grid already: its points are its
  // values, as the reduction gives them, without the reduction's digest of
  // the whole buffer for a dither it never applies.
  constexpr double FULL16 = 32768.0;
  // The points are clipped to [-1, 1], so each scaled point fits an int32: it
  // lies on the grid when cutting it to a whole number keeps it (a test the
  // compiler makes without a call per point, unlike nearbyint).
  const bool on_grid = std::all_of(data.begin(), data.end(), [](double v) {
    const double e = v * FULL16;
    return static_cast<double>(static_cast<std::int32_t>(e)) == e;
  });
  if (on_grid) {
    std::vector<std::int16_t> words(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
      words[i] = static_cast<std::int16_t>(std::min(std::max(data[i] * FULL16, -FULL16), FULL16 - 1.0));
    return words;
  }
  // The transposition only seeds the dither: the region is copied for it
  // only when there is a dither to seed.
  Json list = Json::array();
  if (region != nullptr && region->is_object() && !region->empty()) list.push_back(*region);
  const auto [down, up] = model::wave_transposition(list);
  auto reduced = model::reduce_to_int16(model::sample_array_1d(data), static_cast<double>(rate), down, up);
  return std::move(reduced.data);
}

}  // namespace

std::vector<std::int16_t> sf2_pcm(std::span<const double> channel,
                                  const std::optional<std::vector<std::int64_t>>& guard_idx, std::size_t padding,
                                  const Json* region, double rate, std::string* sm24, std::int64_t* clipped) {
  std::int64_t over = 0;
  const std::vector<double> data = clipped_with_guards(channel, guard_idx, over);
  if (clipped != nullptr) *clipped += over;
  const std::int64_t r = whole_rate(rate);
  std::vector<std::int16_t> words = sm24 ? encode_24(data, r, *sm24) : encode_16(data, region, r);
  words.insert(words.end(), padding, 0);
  if (sm24) sm24->append(padding, '\0');
  return words;
}

}  // namespace qm::formats::sf2
