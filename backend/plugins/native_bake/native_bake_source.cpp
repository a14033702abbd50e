// A bake's source file: its rate, the gain-adjusted float copy the engine
// reads in its place, and whether a file already is a bake result.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>

#include "common/errors.hpp"
#include "model/audio_io.hpp"
#include "common/paths.hpp"
#include "model/decode_probe.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_child.hpp"

namespace qm::plugins {

// Handles a bake's source on disk: one test goes by the name of the folder holding a path, the
// other two functions open the file. source_sample_rate needs just the header, while
// normalise_for_host decodes the audio, scales it and writes a new WAV that its caller removes
// after the render.
bool is_baked_output(std::string_view path) {
  try {
    const std::string folder = parent_folder(abs_path(path));
    return last_component(folder).rfind(BAKED_DIR_PREFIX, 0) == 0;
  } catch (...) {
    return false;
  }
}

namespace bake_detail {

std::optional<int> source_sample_rate(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(path, &info);
  if (file == nullptr) return std::nullopt;
  sf_close(file);
  // Rates outside 8000 to 384000 get the same nullopt as a file that does not open.
  if (info.samplerate < 8000 || info.samplerate > 384000) return std::nullopt;
  return info.samplerate;
}

std::string normalise_for_host(const std::string& path, const std::string& out_dir, double gain_db) {
  AudioBuffer<float> audio;
  int rate = 0;
  try {
    SF_INFO info{};
    SNDFILE* probe = qm::model::open_sound_file(path, &info);
    if (probe == nullptr) throw OSError("cannot read " + path);
    sf_close(probe);
    rate = info.samplerate;
    audio = read_float_wav(path);
    if (std::fabs(gain_db) > GAIN_EPSILON_DB) {
      // Decibels to an amplitude factor: -20 dB gives 0.1, and 6 dB about 1.995.
      const double factor = std::pow(10.0, gain_db / 20.0);
      for (std::size_t c = 0; c < audio.channels(); ++c)
        for (float& sample : audio.channel(c)) sample = static_cast<float>(sample * factor);
    }
  } catch (const std::exception&) {
    throw RuntimeError("could not decode '" + last_component(path) + "' for rendering");
  }
  // The process id keeps two processes sharing out_dir apart: "kick.aif" in process 4711 becomes
  // "kick.source.4711.wav".
  const std::string out =
      path_join(out_dir, model::path_stem(last_component(path)) + ".source." + std::to_string(::getpid()) + ".wav");
  try {
    write_float_wav(out, audio, rate);
  } catch (const std::exception&) {
    throw RuntimeError("could not prepare the source for rendering");
  }
  return out;
}

}  // namespace bake_detail
}  // namespace qm::plugins
