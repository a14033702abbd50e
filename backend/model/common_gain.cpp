#include "model/common_gain.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "model/wave_edit.hpp"

namespace qm::model {
namespace {

std::filesystem::path create_gain_temp(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = folder /
                      (std::string(COMMON_GAIN_TEMP_PREFIX) + std::to_string(rd()) + std::to_string(rd()) + ".wav");
    try {
      ::close(create_exclusive(path, 0600));
      return path;
    } catch (const OSError& e) {
      if (e.code() != EEXIST) throw;
    }
  }
  throw OSError("cannot create a temporary file in " + folder.string(), EEXIST);
}

// The sampler chunk of a merged file carries its merge loop; it is written
// again into the rewritten file so the loop survives the level change.
void carry_sampler_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const auto record = read_sampler_record(from)) {
    WavSamplerOptions options;
    options.loop_start = record->value("loop_start", Json(nullptr));
    options.loop_end = record->value("loop_end", Json(nullptr));
    options.loop_mode = record->value("loop_mode", Json(nullptr));
    options.tune_cents = record->value("fine_tune", Json(nullptr));
    options.more_loops = record->value("more_loops", Json(nullptr));
    if (!embed_wav_sampler_metadata(to, record->value("pitch_keycenter", Json(nullptr)), options))
      throw RuntimeError("cannot carry the sampler metadata of " + from.string() + " over");
    // A gain moves no frame: the loops beyond the first, the pitch
    // fraction and the sampler's other fields stay true of the new file,
    keep_smpl_details(from, to);
    // An AIFF's ranges, gain and named markers go into the WAV's own
    // instrument and cue chunks.
    add_wav_instrument_and_markers(to, *record);
  }
  // and so do the text, broadcast and cue chunks.
  carry_wav_chunks(from, to, {"LIST", "bext", "iXML", "cue ", "inst"});
}

void sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError("cannot open " + path.string(), errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError("cannot sync " + path.string(), err);
}

}  // namespace

int apply_common_gain(const std::vector<std::filesystem::path>& paths, const Json& gain_db,
                      const std::function<void(const std::filesystem::path&, const AudioBuffer<double>&)>& inspect) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending;
  try {
    for (const auto& path : paths) {
      const ChannelFirstRead read = read_channel_first(path);
      const auto tmp = create_gain_temp(path);
      pending.emplace_back(tmp, path);
      const AudioBuffer<double> scaled = apply_gain_db(read.audio, gain_db);
      if (inspect) inspect(path, scaled);
      // write_audio names the container by extension; the temporary ends in
      // .wav. Float, or double for a file of doubles: a level change never
      // narrows the file.
      write_audio(tmp, scaled, read.sample_rate, float_storage_for(sound_file_info(path).subtype));
      carry_sampler_metadata(path, tmp);
      sync_file(tmp);
    }
    for (const auto& [tmp, path] : pending) {
      std::filesystem::rename(tmp, path);
      fsync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    }
  } catch (...) {
    for (const auto& [tmp, path] : pending) {
      std::error_code ec;
      if (std::filesystem::exists(tmp, ec)) {
        if (!std::filesystem::remove(tmp, ec) && ec) throw OSError("cannot remove " + tmp.string(), ec.value());
      }
    }
    throw;
  }
  return static_cast<int>(pending.size());
}

}  // namespace qm::model
