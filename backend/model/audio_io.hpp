#pragma once
// Sample arrays on their way to and from sample files: libsndfile writes and
// reads frame-first (interleaved) data, the backend keeps channel-first
// buffers. These helpers turn one into the other by shape alone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"

// The sound-file library's handle, as its header declares it.
typedef struct sf_private_tag SNDFILE;
struct SF_INFO;

namespace qm::model {

// A dense row-major array of samples of any rank (0 = a single number).
// For a two-dimensional frame-first array, `data` is exactly the interleaved
// layout that sf_writef_* takes.
template <typename T>
struct SampleArray {
  std::vector<std::size_t> shape;
  std::vector<T> data;

  std::size_t rank() const { return shape.size(); }
  // Frames and channels of a frame-first array (rank 1: mono).
  std::size_t frames() const { return shape.empty() ? 0 : shape[0]; }
  std::size_t channels() const { return shape.size() >= 2 ? shape[1] : 1; }
};

// "(d0, d1, ...)" as the shape error spells it; "()" for rank 0, "(n,)" for rank 1.
std::string shape_text(const std::vector<std::size_t>& shape);

// Raised by the shape rules: "Unsupported audio shape for WAV write: <shape>".
class UnsupportedAudioShape : public ValueError {
 public:
  using ValueError::ValueError;
};

// The frame-first array for the sound-file writer and its channel count.
// Rank 1 is mono as it is. For rank 2 with dimensions d0 x d1 the first rule
// that holds decides: d0 == 2 && d1 > 2 channel-first stereo (transposed);
// d1 == 2 && d0 > 2 frame-first stereo; d0 == 1 channel-first mono
// (transposed); d1 == 1 frame-first mono; d0 < d1 channel-first (transposed);
// d1 < d0 frame-first. Equal dimensions of 2 or more and any other rank throw
// UnsupportedAudioShape. `expected_channels` (1, 2 or 0 for none) only
// reorders rules that never overlap, so the result does not depend on it.
// Sample values are never converted.
template <typename T>
std::pair<SampleArray<T>, int> prepare_audio_for_wav_write(SampleArray<T> audio, int expected_channels = 0);
// The same for a channel-first buffer, seen as the array (channels, frames).
template <typename T>
std::pair<SampleArray<T>, int> prepare_audio_for_wav_write(const AudioBuffer<T>& audio, int expected_channels = 0);

// prepare_audio_for_wav_write without an expected channel count.
template <typename T>
std::pair<SampleArray<T>, int> ensure_audio_for_wav_write(SampleArray<T> audio) {
  return prepare_audio_for_wav_write(std::move(audio), 0);
}
template <typename T>
std::pair<SampleArray<T>, int> ensure_audio_for_wav_write(const AudioBuffer<T>& audio) {
  return prepare_audio_for_wav_write(audio, 0);
}

// The sound-file reader's failure (unreadable, missing or undecodable file).
using qm::SoundFileError;

// The failure of a sound-file call on `file` (nullptr: of an open), its
// class taken from the library's error code and, for a system failure,
// errno as the call left it. `what` is the whole message. When `reading`, a
// failed open that names no class of its own (another thread's open may
// have reset the library's last error) is the file's.
SoundFileError sound_file_error(std::string what, SNDFILE* file, bool reading);

// The one open of a sound file for reading, for every reader of a user's
// audio: like sf_open(path, SFM_READ, info), but the file is opened without
// blocking and refused unless it is a regular file, so a named pipe or a
// device planted at the name never holds the thread. nullptr on failure,
// with errno set (EINVAL for something other than a regular file); the
// caller closes the handle with sf_close.
// A RIFF WAVE file whose `data` chunk states 0 bytes though audio follows
// it (a recorder that never patched its header) is read to the end of the
// file, as the library reads one whose size is 0xFFFFFFFF.
SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info);

// The bytes of audio a RIFF WAVE file holds after a `data` chunk that states
// 0 (whole frames up to the end of the file), which open_sound_file reads;
// nullopt for any other file. A reader names it in its answer's warnings.
std::optional<std::int64_t> wav_audio_past_stated_size(const std::filesystem::path& path);
// What a reader's answer says of such a file, `shown` naming it: "'<shown>'
// states 0 bytes of audio in its header (a recording whose header was never
// finished); its N bytes of audio were read to the end of the file."
std::optional<std::string> unwritten_data_size_warning(const std::filesystem::path& path, std::string_view shown);

// Reads a whole sound file (anything libsndfile reads) as 64-bit floats,
// integer samples normalised to [-1, 1), into a channel-first buffer; returns
// it with the file's sample rate. Throws SoundFileError.
std::pair<AudioBuffer<double>, int> load_audio_as_channel_first(const std::filesystem::path& path);

// The same read frame-major (interleaved) into `out`, whose capacity is kept:
// a caller reading many files into one buffer pages in no fresh memory per
// file. Answers the channel count, the rate and libsndfile's format code.
struct InterleavedRead {
  std::size_t channels = 0;
  int sample_rate = 0;
  int format_code = 0;
};
InterleavedRead load_audio_interleaved(const std::filesystem::path& path, std::vector<double>& out);

// The same read for a file stored as 16-bit integers: its points exactly as
// stored, frame-major, into `out` (capacity kept as above), with no float
// conversion. nullopt, with nothing read, for a file of any other sample
// type. Throws SoundFileError as the reads above.
std::optional<InterleavedRead> load_pcm16_interleaved(const std::filesystem::path& path,
                                                      std::vector<std::int16_t>& out);
// The points the whole-file reads above reserve for a file whose header
// gives `frames` and `channels`: a buffer handed in with this room is filled
// where it lies.
std::size_t interleaved_read_room(std::int64_t frames, int channels);

// The same read handed over in blocks of at most `block_frames` frames
// (interleaved, normalised as above), so that a long file is never held
// whole. `opened` hears the file's shape before the first block; `each`
// answers false to stop early. Throws SoundFileError.
InterleavedRead read_audio_blocks(const std::filesystem::path& path, std::size_t block_frames,
                                  const std::function<void(const InterleavedRead&)>& opened,
                                  const std::function<bool(std::span<const double>, std::size_t)>& each);

extern template std::pair<SampleArray<float>, int> prepare_audio_for_wav_write(SampleArray<float>, int);
extern template std::pair<SampleArray<double>, int> prepare_audio_for_wav_write(SampleArray<double>, int);
extern template std::pair<SampleArray<std::int16_t>, int> prepare_audio_for_wav_write(SampleArray<std::int16_t>, int);
extern template std::pair<SampleArray<std::int32_t>, int> prepare_audio_for_wav_write(SampleArray<std::int32_t>, int);
extern template std::pair<SampleArray<float>, int> prepare_audio_for_wav_write(const AudioBuffer<float>&, int);
extern template std::pair<SampleArray<double>, int> prepare_audio_for_wav_write(const AudioBuffer<double>&, int);

}  // namespace qm::model
