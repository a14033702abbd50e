#pragma once
// Output helpers shared by the engine program's modes.
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/effect.hpp"

namespace qm::rt::cli {

inline void out_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline void err_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Rates print as whole numbers, halves to even.
inline std::string rounded_rate(double rate) { return std::to_string(static_cast<long long>(std::nearbyint(rate))); }

// "%g": up to six significant digits.
inline std::string general(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// Loads and prepares an effect or instrument, printing the error on failure.
inline bool load_prepared(vst3::Effect& effect, const std::string& bundle, double rate, int max_block,
                          plugin::Role role) {
  std::string error;
  if (!effect.load(bundle, error, role) || !effect.prepare_stereo(rate, max_block, error, role)) {
    err_line(error);
    return false;
  }
  return true;
}

}  // namespace qm::rt::cli
