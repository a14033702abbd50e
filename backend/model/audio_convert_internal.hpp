#pragma once
// What the sound-file readers, the writers and the conversions share: the
// libsndfile handle that closes itself and the block size of their loops.
// Only audio_convert*.cpp include it.
#include <cstdint>
#include <string>

#include <sndfile.h>

#include "model/audio_io.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"

namespace qm::model {

class SndFile {
 public:
  // A file opened to read its samples is refused before anything is read
  // when its header's rate is none a sound file may carry: a damaged
  // header's rate would turn every conversion of it into a request for
  // gigabytes. A file opened only for what its header says is not
  // (`samples` false): its reader names the rate with its own words.
  SndFile(const fs::path& path, int mode, SF_INFO& info, bool samples = true)
      : file_(mode == SFM_READ ? open_sound_file(path, &info) : sf_open(path.c_str(), mode, &info)) {
    if (file_ == nullptr)
      throw sound_file_error("Error opening " + quoted(path.string()) + ": " + sf_strerror(nullptr), nullptr,
                             mode == SFM_READ);
    if (mode == SFM_READ && samples && !readable_sample_rate(info.samplerate)) {
      sf_close(file_);
      file_ = nullptr;
      throw SoundFileError("Error opening " + quoted(path.string()) + ": its " + unreadable_rate_text(info.samplerate),
                           SoundFault::Content);
    }
  }
  ~SndFile() {
    if (file_ != nullptr) sf_close(file_);
  }
  // A file made in memory through libsndfile's virtual I/O.
  SndFile(SF_VIRTUAL_IO& io, void* user, int mode, SF_INFO& info) : file_(sf_open_virtual(&io, mode, &info, user)) {
    if (file_ == nullptr)
      throw sound_file_error(std::string("Error opening an in-memory file: ") + sf_strerror(nullptr), nullptr,
                             mode == SFM_READ);
    if (mode == SFM_READ && !readable_sample_rate(info.samplerate)) {
      sf_close(file_);
      file_ = nullptr;
      throw SoundFileError("Error opening an in-memory file: its " + unreadable_rate_text(info.samplerate),
                           SoundFault::Content);
    }
  }
  // A handle already open.
  explicit SndFile(SNDFILE* file) : file_(file) {}
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;
  SNDFILE* get() const { return file_; }
  void close(const fs::path& path) {
    const int err = sf_close(file_);
    file_ = nullptr;
    if (err != 0) throw SoundFileError("Error closing " + quoted(path.string()) + ": " + sf_error_number(err));
  }

 private:
  SNDFILE* file_;
};

// The whole-number part of `v`; ValueError naming `what` when it is not a
// finite number of a sensible size.
std::int64_t trunc_int(double v, const char* what);

// Frames moved between libsndfile's interleaved form and our channel-first
// rows per step: the whole file is never held twice.
constexpr std::int64_t IO_BLOCK_FRAMES = 1 << 15;

}  // namespace qm::model
