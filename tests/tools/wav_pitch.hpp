#pragma once
// The pitch of a recorded take, for tests that check what an instrument
// played.
#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace qm::testtools {

// How far a recorded take's pitch may stray from its note: a capture block
// dropped by a loaded JACK server bends the estimate by about 1%, while the
// neighbouring note is 6% away.
constexpr double TAKE_PITCH_TOLERANCE = 0.02;

// The pitch of a mono view of the file's first 4096 frames after its head,
// from the autocorrelation's strongest lag; 0 when the file cannot be read
// or is too short.
inline double wav_pitch_hz(const std::filesystem::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  const std::size_t start = static_cast<std::size_t>(info.samplerate / 50);
  const std::size_t n = 4096;
  if (static_cast<std::size_t>(info.frames) < start + 2 * n) return 0;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = data[(start + i) * static_cast<std::size_t>(info.channels)];
  const std::size_t min_lag = static_cast<std::size_t>(info.samplerate / 2000);
  const std::size_t max_lag = static_cast<std::size_t>(info.samplerate / 50);
  std::vector<double> r(max_lag + 2, 0.0);
  double top = 0;
  for (std::size_t lag = min_lag; lag <= max_lag + 1; ++lag) {
    for (std::size_t i = 0; i + lag < n; ++i) r[lag] += x[i] * x[i + lag];
    r[lag] /= static_cast<double>(n - lag);
    top = std::max(top, r[lag]);
  }
  // The shortest lag whose peak nearly reaches the strongest one (not its
  // multiples), refined between its neighbours.
  for (std::size_t lag = min_lag + 1; lag <= max_lag; ++lag) {
    if (r[lag] < 0.9 * top || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
    const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
    const double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0.0;
    return static_cast<double>(info.samplerate) / (static_cast<double>(lag) + shift);
  }
  return 0;
}

}  // namespace qm::testtools
