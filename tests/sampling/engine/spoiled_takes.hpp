#pragma once
// Takes holding what no take file may hold in silence, for every road that
// writes a take: each case spoils a take and says what its writer must
// answer for it (refuse it, or write it and name it, or name nothing).
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"

namespace qm::sampling::test {

struct SpoiledTake {
  const char* what;
  std::function<void(AudioBuffer<float>&)> spoil;
  // The refusal's text after "<file name>: ", or none when it is written.
  const char* refusal;
  // The written take's one warning after "<file name>: ", or none.
  const char* warning;

  std::optional<std::string> refusal_for(const std::string& name) const {
    return refusal ? std::optional<std::string>(name + ": " + refusal) : std::nullopt;
  }
  std::optional<std::string> warning_for(const std::string& name) const {
    return warning ? std::optional<std::string>(name + ": " + warning) : std::nullopt;
  }
};

// The spoils land from frame 100 on in the last channel; a take needs 200
// frames.
inline std::vector<SpoiledTake> spoiled_takes() {
  auto last = [](AudioBuffer<float>& a) { return a.channels() - 1; };
  return {
      {"a NaN", [last](AudioBuffer<float>& a) { a.at(last(a), 100) = std::nanf(""); },
       "1 sample(s) are not numbers (NaN or infinity); nothing was written", nullptr},
      {"an infinity and a NaN",
       [last](AudioBuffer<float>& a) {
         a.at(last(a), 100) = INFINITY;
         a.at(last(a), 101) = std::nanf("");
       },
       "2 sample(s) are not numbers (NaN or infinity); nothing was written", nullptr},
      {"full scale held for 50 frames",
       [last](AudioBuffer<float>& a) {
         for (std::size_t f = 100; f < 150; ++f) a.at(last(a), f) = 1.0f;
       },
       nullptr, "49 sample(s) held at full scale (DC)"},
      {"beyond full scale held for 50 frames",
       [last](AudioBuffer<float>& a) {
         for (std::size_t f = 100; f < 150; ++f) a.at(last(a), f) = 1.5f;
       },
       nullptr, "49 sample(s) held at full scale (DC)"},
      {"full scale touched once", [last](AudioBuffer<float>& a) { a.at(last(a), 100) = -1.0f; }, nullptr, nullptr},
  };
}

}  // namespace qm::sampling::test
