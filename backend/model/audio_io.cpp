#include "model/audio_io.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "common/files.hpp"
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

namespace {

std::uint32_t le32_at(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool read_at(int fd, void* out, std::size_t size, off_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool write_at(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Where a RIFF WAVE file's `data` chunk states no bytes although audio
// follows its header: the offset of its size field and the size the audio
// really has (whole frames up to the end of the file).
struct UnwrittenData {
  off_t size_field = 0;
  std::uint32_t audio_bytes = 0;
};

std::optional<UnwrittenData> unwritten_data_size(int fd, std::uint64_t file_size) {
  unsigned char head[12];
  if (file_size < 12 || !read_at(fd, head, 12, 0)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint64_t pos = 12;
  std::uint32_t block_align = 0;
  // The chunks before the audio are a handful; a damaged list is not walked
  // for long.
  for (int chunk = 0; chunk < 4096 && pos + 8 <= file_size; ++chunk) {
    unsigned char header[8];
    if (!read_at(fd, header, 8, static_cast<off_t>(pos))) return std::nullopt;
    const std::uint32_t size = le32_at(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0 && size >= 14) {
      unsigned char align[2];
      if (!read_at(fd, align, 2, static_cast<off_t>(pos + 8 + 12))) return std::nullopt;
      block_align = static_cast<std::uint32_t>(align[0]) | static_cast<std::uint32_t>(align[1]) << 8;
    }
    if (std::memcmp(header, "data", 4) == 0) {
      if (size != 0 || block_align == 0) return std::nullopt;
      // A truly empty data chunk followed by further chunks (a list of
      // texts, a cue list) holds no audio.
      unsigned char next[8];
      if (pos + 16 <= file_size && read_at(fd, next, 8, static_cast<off_t>(pos + 8)) &&
          std::all_of(next, next + 4, [](unsigned char c) { return c == ' ' || std::isalnum(c); }) &&
          pos + 16 + le32_at(next + 4) <= file_size)
        return std::nullopt;
      // Past 4 GiB a RIFF size cannot state the audio; the library reads
      // the largest size to the end of the file anyway.
      const std::uint64_t rest = std::min<std::uint64_t>(file_size - pos - 8, 0xFFFFFFFEULL);
      const std::uint64_t whole = rest - rest % block_align;
      if (whole == 0) return std::nullopt;
      return UnwrittenData{static_cast<off_t>(pos + 4), static_cast<std::uint32_t>(whole)};
    }
    pos += 8ULL + size + (size % 2);
  }
  return std::nullopt;
}

// An unnamed copy of the file open on `fd` (in the temporary folder, gone
// with its descriptor) whose RIFF and data sizes state the audio it holds;
// -1 when none can be made.
int copy_with_data_size(int fd, std::uint64_t file_size, const UnwrittenData& data) {
  const int out = unnamed_temporary_file("qm_unwritten_");
  if (out < 0) return -1;
  off_t in_at = 0;
  bool copied = true;
  while (static_cast<std::uint64_t>(in_at) < file_size) {
    const ssize_t n = ::copy_file_range(fd, &in_at, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // Not in the kernel here: the plain loop goes on from where it stopped.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), in_at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) copied = false;
      if (got <= 0) break;
      if (!write_at(out, buffer.data(), static_cast<std::size_t>(got), in_at)) {
        copied = false;
        break;
      }
      in_at += got;
    }
    break;
  }
  const std::uint32_t riff = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_size - 8, 0xFFFFFFFFULL));
  const unsigned char riff_size[4] = {static_cast<unsigned char>(riff), static_cast<unsigned char>(riff >> 8),
                                      static_cast<unsigned char>(riff >> 16), static_cast<unsigned char>(riff >> 24)};
  const std::uint32_t d = data.audio_bytes;
  const unsigned char data_size[4] = {static_cast<unsigned char>(d), static_cast<unsigned char>(d >> 8),
                                      static_cast<unsigned char>(d >> 16), static_cast<unsigned char>(d >> 24)};
  if (!copied || !write_at(out, riff_size, 4, 4) || !write_at(out, data_size, 4, data.size_field) ||
      ::lseek(out, 0, SEEK_SET) != 0) {
    ::close(out);
    return -1;
  }
  return out;
}

}  // namespace

SNDFILE* open_sound_file(const std::filesystem::path& path, SF_INFO* info) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // A recorder that never came back to its header leaves a data size of 0
  // before all of its audio: the library would read no frame of it, so it
  // reads a copy whose header states the audio that is there.
  const auto file_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (const auto unwritten = unwritten_data_size(fd, file_size)) {
    const int copy = copy_with_data_size(fd, file_size, *unwritten);
    if (copy >= 0) {
      ::close(fd);
      fd = copy;
    }
  }
  // The library closes the descriptor with the handle, and on a failed open.
  return sf_open_fd(fd, SFM_READ, info, SF_TRUE);
}

std::optional<std::int64_t> wav_audio_past_stated_size(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::int64_t> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (const auto unwritten = unwritten_data_size(fd, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))))
      bytes = unwritten->audio_bytes;
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> unwritten_data_size_warning(const std::filesystem::path& path, std::string_view shown) {
  const auto bytes = wav_audio_past_stated_size(path);
  if (!bytes) return std::nullopt;
  return qm::quoted(shown) +
         " states 0 bytes of audio in its header (a recording whose header was never finished); its " +
         std::to_string(*bytes) + " bytes of audio were read to the end of the file.";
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
  // No larger than the file, as its header tells: a short file read in
  // blocks of a long one's size took and cleared a megabyte or more each
  // time (a mapping of its own, its pages new every time), to read a few
  // kilobytes. A header that tells too few frames only takes more blocks.
  const auto block = static_cast<sf_count_t>(std::max<std::size_t>(
      1, info.frames > 0 ? std::min(block_frames, static_cast<std::size_t>(info.frames)) : block_frames));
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

namespace {

constexpr sf_count_t READ_BLOCK = 4096;

}  // namespace

std::size_t interleaved_read_room(std::int64_t frames, int channels) {
  // The header's length is only a hint (a header may lie): what is reserved
  // beyond what comes is never touched, and the read goes on to the real end.
  constexpr sf_count_t RESERVE_LIMIT = sf_count_t{1} << 26;
  // Room for one block past the header's length: the last block is read
  // into room of its full size, and a buffer sized to the frames alone grew
  // to twice its size for it, copied, holding three times the file at once.
  if (frames <= 0 || channels <= 0) return 0;
  return static_cast<std::size_t>(std::min<sf_count_t>(frames, RESERVE_LIMIT / channels) + READ_BLOCK) *
         static_cast<std::size_t>(channels);
}

namespace {

// Reads a whole open file into `out`, frames interleaved, with `readf`
// (libsndfile's reader for the sample type of `out`).
template <typename T, typename ReadFrames>
void read_interleaved_into(const std::filesystem::path& path, SNDFILE* raw, const SF_INFO& info, std::vector<T>& out,
                           ReadFrames readf) {
  const auto channels = static_cast<std::size_t>(info.channels);
  constexpr sf_count_t BLOCK = READ_BLOCK;
  if (const std::size_t room = interleaved_read_room(info.frames, info.channels); room > 0) out.reserve(room);
  // A buffer handed in again keeps its size while it is filled: the decoder
  // overwrites it, so only what it grows by is cleared first.
  std::size_t at = 0;
  for (;;) {
    const std::size_t needed = at + static_cast<std::size_t>(BLOCK) * channels;
    if (out.size() < needed) out.resize(needed);
    const sf_count_t got = readf(raw, out.data() + at, BLOCK);
    at += static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * channels;
    if (got <= 0) break;
  }
  out.resize(at);
  if (sf_error(raw) != SF_ERR_NO_ERROR)
    throw sound_file_error("Error reading " + qm::quoted(path.string()) + ": " + sf_strerror(raw), raw, true);
}

}  // namespace

InterleavedRead load_audio_interleaved(const std::filesystem::path& path, std::vector<double>& out) {
  SF_INFO info{};
  SoundFilePtr file = open_for_reading(path, info);
  read_interleaved_into(path, file.get(), info, out, sf_readf_double);
  return {static_cast<std::size_t>(info.channels), info.samplerate, info.format};
}

std::optional<InterleavedRead> load_pcm16_interleaved(const std::filesystem::path& path,
                                                      std::vector<std::int16_t>& out) {
  SF_INFO info{};
  SoundFilePtr file = open_for_reading(path, info);
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return std::nullopt;
  read_interleaved_into(path, file.get(), info, out, sf_readf_short);
  return InterleavedRead{static_cast<std::size_t>(info.channels), info.samplerate, info.format};
}

std::pair<AudioBuffer<double>, int> load_audio_as_channel_first(const std::filesystem::path& path) {
  std::vector<double> interleaved;
  const InterleavedRead read = load_audio_interleaved(path, interleaved);
  return {AudioBuffer<double>::from_interleaved(interleaved, read.channels), read.sample_rate};
}

}  // namespace qm::model
