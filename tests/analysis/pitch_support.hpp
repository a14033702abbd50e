#pragma once
// Tones with known pitch for the pitch and loudness tests: made in memory, or
// as sample files by sox (a generator that is not ours) in a scratch folder.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/common/temp_dir.hpp"

namespace qm::analysis::testing {

namespace fs = std::filesystem;

inline double midi_hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// Band-limited sawtooth: harmonics k = 1.. below 0.45 of the rate with
// amplitude 1/k, scaled to `amp`.
inline std::vector<double> saw(std::size_t n, double freq, double rate, double amp = 0.5) {
  std::vector<double> out(n, 0.0);
  for (int k = 1; k * freq < 0.45 * rate && k <= 40; ++k)
    for (std::size_t i = 0; i < n; ++i)
      out[i] += std::sin(2.0 * std::numbers::pi * k * freq * static_cast<double>(i) / rate) / k;
  for (double& v : out) v *= amp * 0.6;
  return out;
}

inline std::vector<double> sine(std::size_t n, double freq, double rate, double amp = 0.5) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate);
  return out;
}

// A sawtooth whose pitch swings by `depth_cents` at `rate_hz`.
inline std::vector<double> vibrato_saw(std::size_t n, double freq, double rate, double depth_cents, double rate_hz) {
  std::vector<double> out(n, 0.0);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = freq * std::exp2(depth_cents / 1200.0 *
                                      std::sin(2.0 * std::numbers::pi * rate_hz * static_cast<double>(i) / rate));
    phase += 2.0 * std::numbers::pi * f / rate;
    for (int k = 1; k <= 8; ++k) out[i] += 0.3 * std::sin(k * phase) / k;
  }
  return out;
}

inline std::vector<double> noise(std::size_t n, double amp = 0.5, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amp, amp);
  std::vector<double> out(n);
  for (double& v : out) v = dist(gen);
  return out;
}

inline std::vector<float> to_float(const std::vector<double>& x) { return {x.begin(), x.end()}; }

inline std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t got = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), got);
  if (::pclose(pipe.release()) != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

using ScratchDir = qm::test::TempDir;

// sox synth: `kind` is one of sox's generators (sine, sawtooth, pluck,
// pinknoise, ...); `freq` 0 leaves the frequency out.
inline fs::path sox_tone(const fs::path& path, const std::string& kind, double freq, double seconds, int rate,
                         int channels = 1, double volume = 0.5, const std::string& extra = "") {
  const std::string f = freq > 0.0 ? fmt::format(" {:.6f}", freq) : std::string();
  run(fmt::format("sox -D -R -n -r {} -c {} -b 24 '{}' synth {} {}{} vol {} {}", rate, channels, path.string(), seconds,
                  kind, f, volume, extra));
  return path;
}

}  // namespace qm::analysis::testing
