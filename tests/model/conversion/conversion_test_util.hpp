/*
 * Reads, writes and makes test audio through libsndfile, and finds fixture files under the
 * QM_TEST_FIXTURES directory. Audio is held one row per channel in an AudioBuffer, while
 * libsndfile takes interleaved samples, so reading and writing convert between the two at the file
 * border. A file that cannot be opened throws std::runtime_error with its path.
 */
#pragma once
// Small sound-file helpers for the conversion tests (libsndfile directly, so
// that the code under test is not used to check itself).
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <string>
#include <vector>

#include <sndfile.h>

#include "common/audio_buffer.hpp"

#include "tests/common/temp_dir.hpp"

namespace conversion_test {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QM_TEST_FIXTURES) / "conversion" / name;
}

struct Sound {
  qm::AudioBuffer<double> audio;
  int rate = 0;
  int format = 0;
};

inline Sound read_sound(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<double> buf(static_cast<std::size_t>(info.frames * info.channels));
  // Counts frames, not samples, so the buffer must hold frames times channels values.
  sf_readf_double(f, buf.data(), info.frames);
  sf_close(f);
  return {qm::AudioBuffer<double>::from_interleaved(buf, static_cast<std::size_t>(info.channels)), info.samplerate,
          info.format};
}

// Gives the samples interleaved, as libsndfile scales them to the full int range: a 16-bit value
// of 1 comes back as 65536.
inline std::vector<int> read_ints(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<int> buf(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_int(f, buf.data(), static_cast<sf_count_t>(buf.size()));
  sf_close(f);
  return buf;
}

inline void write_sound(const std::filesystem::path& path, const qm::AudioBuffer<double>& audio, int rate,
                        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(audio.channels());
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so the null handle asks libsndfile for the error of the
  // last open.
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  const auto inter = audio.interleaved();
  sf_writef_double(f, inter.data(), static_cast<sf_count_t>(audio.frames()));
  sf_close(f);
}

// Channel c runs 0.3 * c frames ahead, so the channels differ and a swapped or doubled channel
// shows.
inline qm::AudioBuffer<double> sine(std::size_t channels, std::size_t frames, double freq, double rate,
                                    double amp = 0.5) {
  qm::AudioBuffer<double> b(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      b.channel(c)[i] = amp *
                        std::sin(2 * M_PI * freq * (static_cast<double>(i) + 0.3 * static_cast<double>(c)) / rate);
  return b;
}

using qm::test::TempDir;

}  // namespace conversion_test
