#pragma once
// A fingerprint of every file an export wrote: the bytes of each file, with
// the one field that changes from run to run (the write time stamped into a
// float file's PEAK chunk) blanked, and the test's own folder replaced by a
// fixed word, so that the same export gives the same list on every run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../app/storage/storage_support.hpp"
#include "common/audio_buffer.hpp"
#include "common/hash.hpp"
#include "model/audio_convert.hpp"

namespace qm::test {

// A sine source of our own making (channel c at (c + 1) times the step),
// so its bytes never depend on another tool's version.
inline void write_sine_source(const std::filesystem::path& path, std::size_t channels, std::size_t frames,
                              const char* subtype, double step, double phase) {
  AudioBuffer<double> audio(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f)
      audio.at(c, f) = 0.4 * std::sin(step * static_cast<double>(f) * static_cast<double>(c + 1) + phase);
  model::write_audio(path, audio, 44100, subtype);
}

inline std::string stable_bytes(const std::filesystem::path& path, const std::string& root) {
  std::string bytes = read_bytes(path);
  const std::size_t peak = bytes.find("PEAK");
  if (peak != std::string::npos && peak < 256 && peak + 16 <= bytes.size()) bytes.replace(peak + 12, 4, 4, '\0');
  for (std::size_t at = bytes.find(root); !root.empty() && at != std::string::npos; at = bytes.find(root, at))
    bytes.replace(at, root.size(), "<root>");
  return bytes;
}

// "name sha256" per regular file below `folder`, sorted by name.
inline std::vector<std::string> folder_fingerprint(const std::filesystem::path& folder, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    out.push_back(std::filesystem::relative(e.path(), folder).string() + " " +
                  qm::sha256_hex(stable_bytes(e.path(), root)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::test
