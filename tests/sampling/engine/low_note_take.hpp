#pragma once
// Takes shaped as the test synth renders a note, for the DC removal cases of
// every road: a low note biases a take's mean with its own cycles, and only
// the silent tail shows the take's true offset.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"

namespace qm::sampling::test {

// A take as the test synth renders one: a tone with two harmonics at
// `note` (0.4 peak), a 5 ms attack, held `held_s`, an exponential release
// falling 60 dB in 0.2 s down to 1e-5, then silence to `total_s`; each
// channel sits on its own `dc`, and a nonzero `noise` adds a seeded
// uniform floor of that peak to every frame.
inline AudioBuffer<float> synth_like_take(int note, double held_s, double total_s, const std::vector<double>& dc,
                                          double noise = 0.0) {
  constexpr double rate = 44100.0;
  const double step = 2.0 * std::numbers::pi * 440.0 * std::pow(2.0, (note - 69) / 12.0) / rate;
  const double fall = std::exp(std::log(0.001) / (0.2 * rate));
  const auto frames = static_cast<std::size_t>(total_s * rate);
  const auto held = static_cast<std::size_t>(held_s * rate);
  AudioBuffer<float> take(dc.size(), frames);
  std::uint32_t seed = 12345;
  double env = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    env = f < held ? std::min(1.0, env + 1.0 / (0.005 * rate)) : (env * fall < 1e-5 ? 0.0 : env * fall);
    const double x = step * static_cast<double>(f);
    const double tone = 0.4 / 1.25 * env * (std::sin(x) + 0.3 * std::sin(2 * x) + 0.1 * std::sin(3 * x));
    for (std::size_t c = 0; c < dc.size(); ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double floor = noise * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
      take.at(c, f) = static_cast<float>(tone + dc[c] + floor);
    }
  }
  return take;
}

// The mean of each channel's last `frames` frames.
inline std::vector<double> tail_means(const AudioBuffer<float>& take, std::size_t frames) {
  std::vector<double> means;
  for (std::size_t c = 0; c < take.channels(); ++c) {
    double sum = 0.0;
    for (std::size_t f = take.frames() - frames; f < take.frames(); ++f) sum += take.at(c, f);
    means.push_back(sum / static_cast<double>(frames));
  }
  return means;
}

// One take of the DC cases: `note` held `held_s`, then a second of rest,
// each channel on its own `dc`, over a noise floor of peak `noise`.
struct LowNoteCase {
  int note;
  double held_s;
  std::vector<double> dc;
  double noise;
  AudioBuffer<float> take() const { return synth_like_take(note, held_s, held_s + 1.0, dc, noise); }
  std::string what() const { return "note " + std::to_string(note) + " dc " + std::to_string(dc[0]); }
  bool no_offset() const {
    return std::all_of(dc.begin(), dc.end(), [](double d) { return d == 0.0; });
  }
};

// Low notes the whole take's mean misses the offset of, with and without
// an offset, one on a noise floor: every road's removal runs this table.
inline const std::vector<LowNoteCase>& low_note_cases() {
  static const std::vector<LowNoteCase> cases = {
      {24, 1.0, {0.0, 0.0}, 0.0}, {24, 1.0, {0.01, -0.003}, 0.0}, {21, 0.5, {2e-5, 0.0}, 0.0},
      {36, 0.5, {-0.02}, 0.0},    {24, 1.0, {0.01, 0.01}, 3e-5},
  };
  return cases;
}

// The largest magnitude over every channel's last `frames` frames.
template <typename T>
double tail_peak(const AudioBuffer<T>& audio, std::size_t frames) {
  double peak = 0.0;
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (std::size_t f = audio.frames() - frames; f < audio.frames(); ++f)
      peak = std::max(peak, std::fabs(static_cast<double>(audio.at(c, f))));
  return peak;
}

}  // namespace qm::sampling::test
