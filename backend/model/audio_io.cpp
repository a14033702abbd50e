#include "model/audio_io.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace qm::model {

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  out += ")";
  return out;
}

namespace {

template <typename T>
SampleArray<T> transposed(const SampleArray<T>& a) {
  const std::size_t rows = a.shape[0], cols = a.shape[1];
  SampleArray<T> out;
  out.shape = {cols, rows};
  out.data.resize(a.data.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out.data[c * rows + r] = a.data[r * cols + c];
  return out;
}

[[noreturn]] void shape_error(const std::vector<std::size_t>& shape) {
  throw UnsupportedAudioShape("Unsupported audio shape for WAV write: " + shape_text(shape));
}

}  // namespace

template <typename T>
std::pair<SampleArray<T>, int> prepare_audio_for_wav_write(SampleArray<T> audio, int expected_channels) {
  std::size_t expected_size = 1;
  for (auto d : audio.shape) expected_size *= d;
  if (audio.data.size() != expected_size)
    throw ValueError("sample count " + std::to_string(audio.data.size()) + " does not match the shape " +
                     shape_text(audio.shape));
  if (audio.rank() == 1) return {std::move(audio), 1};
  if (audio.rank() != 2) shape_error(audio.shape);
  const std::size_t d0 = audio.shape[0], d1 = audio.shape[1];
  // The rules never overlap between the stereo and the mono pair, so the
  // expected count only changes which is tried first, never the outcome.
  auto stereo = [&]() -> std::optional<std::pair<SampleArray<T>, int>> {
    if (d0 == 2 && d1 > 2) return std::pair{transposed(audio), 2};
    if (d1 == 2 && d0 > 2) return std::pair{std::move(audio), 2};
    return std::nullopt;
  };
  auto mono = [&]() -> std::optional<std::pair<SampleArray<T>, int>> {
    if (d0 == 1) return std::pair{transposed(audio), 1};
    if (d1 == 1) return std::pair{std::move(audio), 1};
    return std::nullopt;
  };
  if (expected_channels == 1) {
    if (auto r = mono()) return std::move(*r);
    if (auto r = stereo()) return std::move(*r);
  } else {
    if (auto r = stereo()) return std::move(*r);
    if (auto r = mono()) return std::move(*r);
  }
  if (d0 < d1) return {transposed(audio), static_cast<int>(d0)};
  if (d1 < d0) return {std::move(audio), static_cast<int>(d1)};
  shape_error(audio.shape);
}

template <typename T>
std::pair<SampleArray<T>, int> prepare_audio_for_wav_write(const AudioBuffer<T>& audio, int expected_channels) {
  SampleArray<T> a;
  a.shape = {audio.channels(), audio.frames()};
  a.data.assign(audio.data(), audio.data() + audio.channels() * audio.frames());
  return prepare_audio_for_wav_write(std::move(a), expected_channels);
}

template std::pair<SampleArray<float>, int> prepare_audio_for_wav_write(SampleArray<float>, int);
template std::pair<SampleArray<double>, int> prepare_audio_for_wav_write(SampleArray<double>, int);
template std::pair<SampleArray<std::int16_t>, int> prepare_audio_for_wav_write(SampleArray<std::int16_t>, int);
template std::pair<SampleArray<std::int32_t>, int> prepare_audio_for_wav_write(SampleArray<std::int32_t>, int);
template std::pair<SampleArray<float>, int> prepare_audio_for_wav_write(const AudioBuffer<float>&, int);
template std::pair<SampleArray<double>, int> prepare_audio_for_wav_write(const AudioBuffer<double>&, int);

SoundFileError sound_file_error(std::string what, SNDFILE* file, bool reading) {
  const int os_code = errno;
  switch (sf_error(file)) {
    case SF_ERR_UNRECOGNISED_FORMAT:
    case SF_ERR_MALFORMED_FILE:
    case SF_ERR_UNSUPPORTED_ENCODING: return SoundFileError(what, SoundFault::Content);
    case SF_ERR_SYSTEM: return SoundFileError(what, SoundFault::System, os_code);
    case SF_ERR_NO_ERROR:
      // The library keeps the reason of a failed open in one variable for
      // the whole process, so an open on another thread can reset it before
      // this one reads it: that open failed on the file too.
      return SoundFileError(what, reading && file == nullptr ? SoundFault::Content : SoundFault::Ours);
    default:
      // The library's own codes beyond the public ones name what a reader
      // found wrong in a format's chunks (or a call of ours it refused).
      return SoundFileError(what, reading ? SoundFault::Content : SoundFault::Ours);
  }
}

SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // The library closes the descriptor with the handle, and on a failed open.
  return sf_open_fd(fd, SFM_READ, info, SF_TRUE);
}

namespace {

using SoundFilePtr = std::unique_ptr<SNDFILE, int (*)(SNDFILE*)>;

SoundFilePtr open_for_reading(const std::filesystem::path& path, SF_INFO& info) {
  info = SF_INFO{};
  if (auto refusal = qm::non_regular_file_refusal(path.string())) throw SoundFileError(*refusal, SoundFault::Content);
  SNDFILE* raw = open_sound_file(path, &info);
  if (raw == nullptr)
    throw sound_file_error("Error opening " + qm::quoted(path.string()) + ": " + sf_strerror(nullptr), nullptr, true);
  SoundFilePtr file(raw, sf_close);
  // A damaged header's rate would turn every conversion of the file into a
  // request for gigabytes; the file is refused before anything is read.
  if (!readable_sample_rate(info.samplerate))
    throw SoundFileError("Error opening " + qm::quoted(path.string()) + ": its " +
                             unreadable_rate_text(info.samplerate),
                         SoundFault::Content);
  // Integer files come out as floats in [-1, 1): scale by 2^(bits-1) exactly.
  sf_command(raw, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  return file;
}

}  // namespace

InterleavedRead read_audio_blocks(const std::filesystem::path& path, std::size_t block_frames,
                                  const std::function<void(const InterleavedRead&)>& opened,
                                  const std::function<bool(std::span<const double>, std::size_t)>& each) {
  SF_INFO info{};
  SoundFilePtr file = open_for_reading(path, info);
  const auto channels = static_cast<std::size_t>(info.channels);
  const InterleavedRead read{channels, info.samplerate, info.format};
  opened(read);
  const auto block = static_cast<sf_count_t>(std::max<std::size_t>(1, block_frames));
  std::vector<double> buffer(static_cast<std::size_t>(block) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_double(file.get(), buffer.data(), block);
    if (got <= 0) break;
    const auto frames = static_cast<std::size_t>(got);
    if (!each(std::span<const double>(buffer.data(), frames * channels), frames)) break;
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    throw sound_file_error("Error reading " + qm::quoted(path.string()) + ": " + sf_strerror(file.get()), file.get(),
                           true);
  return read;
}

InterleavedRead load_audio_interleaved(const std::filesystem::path& path, std::vector<double>& out) {
  SF_INFO info{};
  SoundFilePtr file = open_for_reading(path, info);
  SNDFILE* raw = file.get();
  const auto channels = static_cast<std::size_t>(info.channels);
  // The header's length is only a hint (a header may lie): what is reserved
  // beyond what comes is never touched, and the read goes on to the real end.
  constexpr sf_count_t RESERVE_LIMIT = sf_count_t{1} << 26;
  if (info.frames > 0 && channels > 0)
    out.reserve(static_cast<std::size_t>(std::min(info.frames, RESERVE_LIMIT / info.channels)) * channels);
  constexpr sf_count_t BLOCK = 4096;
  // A buffer handed in again keeps its size while it is filled: the decoder
  // overwrites it, so only what it grows by is cleared first.
  std::size_t at = 0;
  for (;;) {
    const std::size_t needed = at + static_cast<std::size_t>(BLOCK) * channels;
    if (out.size() < needed) out.resize(needed);
    const sf_count_t got = sf_readf_double(raw, out.data() + at, BLOCK);
    at += static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
    if (got <= 0) break;
  }
  out.resize(at);
  if (sf_error(raw) != SF_ERR_NO_ERROR)
    throw sound_file_error("Error reading " + qm::quoted(path.string()) + ": " + sf_strerror(raw), raw, true);
  return {channels, info.samplerate, info.format};
}

std::optional<InterleavedRead> load_pcm16_interleaved(const std::filesystem::path& path,
                                                      std::vector<std::int16_t>& out) {
  SF_INFO info{};
  SoundFilePtr file = open_for_reading(path, info);
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return std::nullopt;
  SNDFILE* raw = file.get();
  const auto channels = static_cast<std::size_t>(info.channels);
  constexpr sf_count_t RESERVE_LIMIT = sf_count_t{1} << 26;
  if (info.frames > 0 && channels > 0)
    out.reserve(static_cast<std::size_t>(std::min(info.frames, RESERVE_LIMIT / info.channels)) * channels);
  constexpr sf_count_t BLOCK = 4096;
  std::size_t at = 0;
  for (;;) {
    const std::size_t needed = at + static_cast<std::size_t>(BLOCK) * channels;
    if (out.size() < needed) out.resize(needed);
    const sf_count_t got = sf_readf_short(raw, out.data() + at, BLOCK);
    at += static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
    if (got <= 0) break;
  }
  out.resize(at);
  if (sf_error(raw) != SF_ERR_NO_ERROR)
    throw sound_file_error("Error reading " + qm::quoted(path.string()) + ": " + sf_strerror(raw), raw, true);
  return InterleavedRead{channels, info.samplerate, info.format};
}

std::pair<AudioBuffer<double>, int> load_audio_as_channel_first(const std::filesystem::path& path) {
  std::vector<double> interleaved;
  const InterleavedRead read = load_audio_interleaved(path, interleaved);
  return {AudioBuffer<double>::from_interleaved(interleaved, read.channels), read.sample_rate};
}

}  // namespace qm::model
