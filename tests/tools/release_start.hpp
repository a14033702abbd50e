#pragma once
// Where a release take of the test synth starts against its note-off: the
// synth's tone (a fundamental with its second and third harmonics) falls
// 60 dB over its release time from the note-off on, so the level at the
// start of a release take, against its held take's, says how many frames
// after the note-off the take begins.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <utility>

#include "common/audio_buffer.hpp"

namespace qm::testtools {

// The amplitude, at the window's first frame, of the fundamental of a tone
// of `omega` radians a frame whose level falls by `decay` a frame: the
// least-squares fit of the window.
inline double fundamental_at(std::span<const double> x, double omega, double decay) {
  constexpr int N = 6;
  double m[N][N + 1] = {};
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double level = std::pow(decay, static_cast<double>(k));
    double f[N];
    for (int h = 0; h < 3; ++h) {
      f[2 * h] = level * std::sin((h + 1) * omega * static_cast<double>(k));
      f[2 * h + 1] = level * std::cos((h + 1) * omega * static_cast<double>(k));
    }
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) m[i][j] += f[i] * f[j];
      m[i][N] += f[i] * x[k];
    }
  }
  for (int col = 0; col < N; ++col) {
    int pivot = col;
    for (int row = col + 1; row < N; ++row)
      if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
    std::swap(m[col], m[pivot]);
    for (int row = 0; row < N; ++row) {
      if (row == col) continue;
      const double factor = m[row][col] / m[col][col];
      for (int j = col; j <= N; ++j) m[row][j] -= factor * m[col][j];
    }
  }
  return std::hypot(m[0][N] / m[0][0], m[1][N] / m[1][1]);
}

// Frames from the note-off to the first frame of `release`, a release take
// of MIDI note `note` at `rate` whose held take is `held` (its middle is
// measured), the synth's release falling 60 dB over `release_s`. The synth
// lowers its level before each frame, so a take that starts at the note-off
// reads 1.
inline double release_start_after_note_off(const AudioBuffer<double>& held, const AudioBuffer<double>& release,
                                           int note, double rate, double release_s = 0.2) {
  const double omega = 2.0 * std::numbers::pi * 440.0 * std::pow(2.0, (note - 69) / 12.0) / rate;
  const double decay = std::exp(std::log(0.001) / (release_s * rate));
  const auto window = static_cast<std::size_t>(0.02 * rate);
  // Past the release take's rise from zero.
  const auto from = static_cast<std::size_t>(0.004 * rate);
  const double held_level = fundamental_at(held.channel(0).subspan(held.frames() / 2, window), omega, 1.0);
  const double release_level = fundamental_at(release.channel(0).subspan(from, window), omega, decay);
  return std::log(release_level / held_level) / std::log(decay) - static_cast<double>(from);
}

}  // namespace qm::testtools
