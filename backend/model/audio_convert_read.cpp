// Reading sound files: integer PCM as stored, interleaved and channel-first
// samples, and a span of a file read in pieces with the plain PCM layouts
// decoded here.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "model/audio_convert_internal.hpp"

namespace qm::model {
namespace {

SoundFileInfo info_of(const SF_INFO& sf) {
  SoundFileInfo info;
  info.sample_rate = sf.samplerate;
  info.channels = sf.channels;
  info.frames = sf.frames;
  info.format = sndfile_format_name(sf.format).value_or("");
  info.subtype = sndfile_subtype_name(sf.format).value_or("");
  info.format_code = sf.format;
  return info;
}

}  // namespace

SoundFileInfo sound_file_info(const fs::path& path) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf, false);
  return info_of(sf);
}

// ---- Sample input and output ------------------------------------------------

namespace {

// What a read loop that stopped short says when libsndfile reports why.
void throw_if_read_failed(SNDFILE* file, const fs::path& path) {
  if (sf_error(file) != SF_ERR_NO_ERROR)
    throw sound_file_error("Error reading " + quoted(path.string()) + ": " + sf_strerror(file), file, true);
}

}  // namespace

template <typename T>
std::int64_t read_frames_delivered(SNDFILE* file, T* out, std::int64_t frames, const fs::path& path) {
  SF_INFO info{};
  sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
  const auto channels = static_cast<std::int64_t>(info.channels);
  std::int64_t done = 0;
  while (done < frames) {
    T* at = out + done * channels;
    sf_count_t got = 0;
    if constexpr (std::is_same_v<T, short>) {
      got = sf_readf_short(file, at, frames - done);
    } else if constexpr (std::is_same_v<T, int>) {
      got = sf_readf_int(file, at, frames - done);
    } else if constexpr (std::is_same_v<T, float>) {
      got = sf_readf_float(file, at, frames - done);
    } else {
      got = sf_readf_double(file, at, frames - done);
    }
    if (got <= 0) break;
    done += got;
  }
  throw_if_read_failed(file, path);
  return done;
}

template std::int64_t read_frames_delivered(SNDFILE*, short*, std::int64_t, const fs::path&);
template std::int64_t read_frames_delivered(SNDFILE*, int*, std::int64_t, const fs::path&);
template std::int64_t read_frames_delivered(SNDFILE*, float*, std::int64_t, const fs::path&);
template std::int64_t read_frames_delivered(SNDFILE*, double*, std::int64_t, const fs::path&);

template <typename T>
std::pair<SampleArray<T>, int> read_int_pcm(const fs::path& path, const PcmReadOptions& options) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  const std::int64_t total = sf.frames;
  const std::int64_t start =
      std::clamp<std::int64_t>(options.start < 0 ? total + options.start : options.start, 0, total);
  std::int64_t stop = options.stop < 0 ? total : std::min<std::int64_t>(options.stop, total);
  stop = std::max(stop, start);
  const std::int64_t count = stop - start;
  if (start > 0 && sf_seek(f.get(), start, SEEK_SET) < 0)
    throw sound_file_error("Error seeking in " + quoted(path.string()) + ": " + sf_strerror(f.get()), f.get(), true);
  const auto channels = static_cast<std::size_t>(sf.channels);
  SampleArray<T> out;
  if (channels == 1 && !options.always_2d) out.shape = {static_cast<std::size_t>(count)};
  else out.shape = {static_cast<std::size_t>(count), channels};
  out.data.resize(static_cast<std::size_t>(count) * channels);
  const std::string subtype = sndfile_subtype_name(sf.format).value_or("");
  const bool is_float = std::find(FLOAT_SUBTYPES.begin(), FLOAT_SUBTYPES.end(), subtype) != FLOAT_SUBTYPES.end();
  // A file shorter than its header keeps the frames it delivered.
  auto keep_frames = [&](std::int64_t got) {
    out.shape[0] = static_cast<std::size_t>(got);
    out.data.resize(static_cast<std::size_t>(got) * channels);
  };
  if (!is_float) {
    std::int64_t got = 0;
    if constexpr (sizeof(T) == 2)
      got = read_frames_delivered(f.get(), reinterpret_cast<short*>(out.data.data()), count, path);
    else got = read_frames_delivered(f.get(), reinterpret_cast<int*>(out.data.data()), count, path);
    keep_frames(got);
    return {std::move(out), sf.samplerate};
  }
  std::vector<double> floats(out.data.size());
  const std::int64_t got = read_frames_delivered(f.get(), floats.data(), count, path);
  keep_frames(got);
  floats.resize(out.data.size());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    double v = std::nearbyint(floats[i] * (hi + 1.0));
    if (std::isnan(v)) v = 0.0;
    out.data[i] = static_cast<T>(std::clamp(v, lo, hi));
  }
  return {std::move(out), sf.samplerate};
}

template std::pair<SampleArray<std::int16_t>, int> read_int_pcm<std::int16_t>(const fs::path&, const PcmReadOptions&);
template std::pair<SampleArray<std::int32_t>, int> read_int_pcm<std::int32_t>(const fs::path&, const PcmReadOptions&);

SoundFileInfo read_interleaved(const fs::path& path, std::vector<double>& out) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  const auto channels = static_cast<std::size_t>(sf.channels);
  // Room for the frames the header gives, once (bounded: a header may lie,
  // and what is reserved beyond what comes is never touched): grown a block
  // at a time, the buffer doubled past them and held up to twice the file.
  constexpr std::int64_t RESERVE_LIMIT = std::int64_t{1} << 26;
  if (sf.frames > 0 && channels > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(sf.frames, RESERVE_LIMIT / sf.channels)) * channels);
  // A buffer handed in again keeps its size: the decoder overwrites it, so
  // only what it grows by is cleared, not every sample of every file.
  std::int64_t done = 0;
  while (done < sf.frames) {
    const std::int64_t want = std::min<std::int64_t>(sf.frames - done, IO_BLOCK_FRAMES);
    const auto needed = static_cast<std::size_t>(done + want) * channels;
    if (out.size() < needed) out.resize(needed);
    const std::int64_t got =
        read_frames_delivered(f.get(), out.data() + static_cast<std::size_t>(done) * channels, want, path);
    done += got;
    if (got < want) break;  // the stream ended before its header said
  }
  out.resize(static_cast<std::size_t>(done) * channels);
  sf.frames = done;
  return info_of(sf);
}

struct SoundFileBlockReader::Open {
  Open(const fs::path& path, SF_INFO& sf) : file(path, SFM_READ, sf) {}
  SndFile file;
};

SoundFileBlockReader::SoundFileBlockReader(const fs::path& path) : path_(path) {
  SF_INFO sf{};
  file_ = std::make_unique<Open>(path, sf);
  info_ = info_of(sf);
}

SoundFileBlockReader::~SoundFileBlockReader() = default;

std::size_t SoundFileBlockReader::read(AudioBuffer<double>& out, std::size_t max_frames) {
  const auto channels = static_cast<std::size_t>(info_.channels);
  if (ended_ || max_frames == 0 || channels == 0) {
    out = AudioBuffer<double>(channels, 0);
    return 0;
  }
  std::size_t done = 0;
  out.reshape(channels, max_frames);
  // The same block size as the whole-file reader, so a short read (a stream
  // ending before its header said) stops at the same frame.
  while (done < max_frames) {
    const std::size_t want = std::min<std::size_t>(max_frames - done, static_cast<std::size_t>(IO_BLOCK_FRAMES));
    if (interleaved_.size() < want * channels) interleaved_.resize(want * channels);
    const auto got = static_cast<std::size_t>(
        read_frames_delivered(file_->file.get(), interleaved_.data(), static_cast<std::int64_t>(want), path_));
    for (std::size_t c = 0; c < channels; ++c) {
      double* row = out.channel(c).data() + done;
      for (std::size_t i = 0; i < got; ++i) row[i] = interleaved_[i * channels + c];
    }
    done += got;
    if (got < want) {
      ended_ = true;
      break;
    }
  }
  out.keep_frames(done);
  return done;
}

ChannelFirstRead read_channel_first(const fs::path& path) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  const auto channels = static_cast<std::size_t>(sf.channels);
  ChannelFirstRead r;
  r.audio = AudioBuffer<double>(channels, static_cast<std::size_t>(sf.frames));
  std::vector<double> block(static_cast<std::size_t>(std::min<std::int64_t>(sf.frames, IO_BLOCK_FRAMES)) * channels);
  std::int64_t done = 0;
  while (done < sf.frames) {
    const std::int64_t want = std::min<std::int64_t>(sf.frames - done, IO_BLOCK_FRAMES);
    const std::int64_t got = read_frames_delivered(f.get(), block.data(), want, path);
    for (std::size_t c = 0; c < channels; ++c) {
      double* row = r.audio.channel(c).data() + done;
      for (std::int64_t i = 0; i < got; ++i) row[i] = block[static_cast<std::size_t>(i) * channels + c];
    }
    done += got;
    if (got < want) break;  // the stream ended before its header said
  }
  r.audio.keep_frames(static_cast<std::size_t>(done));
  sf.frames = done;
  r.sample_rate = sf.samplerate;
  r.info = info_of(sf);
  return r;
}

SoundFileInfo read_channel_first_info(const fs::path& path) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  const auto channels = static_cast<std::size_t>(sf.channels);
  std::vector<double> block(static_cast<std::size_t>(std::min<std::int64_t>(sf.frames, IO_BLOCK_FRAMES)) * channels);
  std::int64_t done = 0;
  while (done < sf.frames) {
    const std::int64_t want = std::min<std::int64_t>(sf.frames - done, IO_BLOCK_FRAMES);
    const std::int64_t got = read_frames_delivered(f.get(), block.data(), want, path);
    done += got;
    if (got < want) break;
  }
  sf.frames = done;
  return info_of(sf);
}

namespace {

// libsndfile reads a file a few kilobytes at a time; through the kernel
// that is a call and a page-cache lookup every two pages, about 250 calls
// for a 5 s stereo file. Here libsndfile reads from a piece of the file
// taken in one call, small enough to stay in the reading core's own cache.
// It sees the same bytes, so it decodes the same samples.
class PieceReads {
 public:
  // `fd` is open on a regular file of `size` bytes.
  PieceReads(int fd, sf_count_t size) : fd_(fd), size_(size), piece_(new char[PIECE]) {}
  static SF_VIRTUAL_IO& io() {
    static SF_VIRTUAL_IO callbacks{length, seek, read, write, tell};
    return callbacks;
  }
  // The kernel's refusal of a read (errno), 0 when none: libsndfile takes a
  // short read for the end of the file.
  int error() const { return error_; }

 private:
  static constexpr std::size_t PIECE = std::size_t{256} << 10;
  static PieceReads& of(void* user) { return *static_cast<PieceReads*>(user); }
  static sf_count_t length(void* user) { return of(user).size_; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    PieceReads& r = of(user);
    const sf_count_t base = whence == SEEK_CUR ? r.pos_ : whence == SEEK_END ? r.size_ : 0;
    r.pos_ = std::max<sf_count_t>(0, base + offset);
    return r.pos_;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* user) {
    PieceReads& r = of(user);
    char* to = static_cast<char*>(ptr);
    sf_count_t done = 0;
    while (done < count) {
      if (r.pos_ < r.at_ || r.pos_ >= r.at_ + r.held_) {
        if (!r.fill()) break;
      }
      const sf_count_t n = std::min(count - done, r.at_ + r.held_ - r.pos_);
      std::memcpy(to + done, r.piece_.get() + (r.pos_ - r.at_), static_cast<std::size_t>(n));
      done += n;
      r.pos_ += n;
    }
    return done;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return of(user).pos_; }
  // The piece that starts at the position; false at the end or on a refusal.
  bool fill() {
    for (;;) {
      const ssize_t n = ::pread(fd_, piece_.get(), PIECE, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      at_ = pos_;
      held_ = n > 0 ? n : 0;
      return n > 0;
    }
  }

  int fd_;
  sf_count_t size_ = 0, pos_ = 0, at_ = 0, held_ = 0;
  std::unique_ptr<char[]> piece_;  // never cleared: it is only read where filled
  int error_ = 0;
};

// The file opened for libsndfile to read in pieces, or null when it is no
// regular file or libsndfile cannot open it so: a read by its name then
// takes it (and blocks on a pipe, or reports what is wrong, as every other
// read does).
SNDFILE* open_in_pieces(const fs::path& path, SF_INFO& sf, UniqueFd& fd, std::optional<PieceReads>& pieces) {
  // Not blocking on a pipe here: that is left to the read by name.
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  pieces.emplace(fd.get(), static_cast<sf_count_t>(st.st_size));
  SNDFILE* handle = sf_open_virtual(&PieceReads::io(), SFM_READ, &sf, &*pieces);
  // A rate no file may carry is refused by the read by name, with its reason.
  if (handle != nullptr && !readable_sample_rate(sf.samplerate)) {
    sf_close(handle);
    handle = nullptr;
  }
  if (handle == nullptr) {
    pieces.reset();
    sf = SF_INFO{};
  }
  return handle;
}

// How a file's raw sample bytes read as the rack's floats, for the plain
// integer layouts whose bytes are known: 16 and 24 bits in either byte order
// in WAV and AIFF. libsndfile's own decoding of them goes through 64-bit
// values in small steps and took most of a reader's time; decoded here, a
// sample v of b bits gives v / 2^(b-1) exactly as libsndfile's does (both
// values are exact in 32 bits), so the floats are the same.
struct RawPcm {
  int width = 0;  // bytes per sample; 0: libsndfile decodes
  bool little = true;
};

RawPcm raw_pcm_of(SNDFILE* file, const SF_INFO& sf) {
  const int major = sf.format & SF_FORMAT_TYPEMASK, subtype = sf.format & SF_FORMAT_SUBMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_AIFF) return {};
  RawPcm raw;
  raw.width = subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 0;
  const bool swapped = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
  raw.little = (std::endian::native == std::endian::little) != swapped;
  return raw;
}

// Up to `frames` frames of raw bytes into `bytes`; answers the whole frames
// that came (fewer only at the end of the data or on an error, which throws
// as a decoding read would).
std::int64_t read_raw_frames(SNDFILE* file, unsigned char* bytes, std::int64_t frames, std::size_t frame_bytes,
                             const fs::path& path) {
  const auto want = static_cast<sf_count_t>(static_cast<std::size_t>(frames) * frame_bytes);
  sf_count_t done = 0;
  while (done < want) {
    const sf_count_t got = sf_read_raw(file, bytes + done, want - done);
    if (got <= 0) break;
    done += got;
  }
  throw_if_read_failed(file, path);
  return static_cast<std::int64_t>(static_cast<std::size_t>(done) / frame_bytes);
}

// Frames [from, to) of interleaved raw samples into rows from `into`.
void unpack_raw(const RawPcm& raw, const unsigned char* bytes, std::size_t channels, std::int64_t from, std::int64_t to,
                float* const* into) {
  const std::size_t w = static_cast<std::size_t>(raw.width);
  const float unit = raw.width == 2 ? 1.0f / 32768.0f : 1.0f / 8388608.0f;
  if (std::endian::native == std::endian::little && raw.little && w == 3) {
    // The common case in one 4-byte load a sample; the byte past the
    // sample is shifted out (the buffer holds one spare byte behind the
    // last sample).
    for (std::size_t c = 0; c < channels; ++c) {
      const unsigned char* b = bytes + (static_cast<std::size_t>(from) * channels + c) * 3;
      float* row = into[c];
      for (std::int64_t i = from; i < to; ++i, b += channels * 3) {
        std::uint32_t word;
        std::memcpy(&word, b, 4);
        *row++ = static_cast<float>(static_cast<std::int32_t>(word << 8) >> 8) * unit;
      }
    }
    return;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const unsigned char* b = bytes + (static_cast<std::size_t>(from) * channels + c) * w;
    float* row = into[c];
    for (std::int64_t i = from; i < to; ++i, b += channels * w) {
      // The sample's bytes from the most significant down, left-aligned in
      // 32 bits so the shift back keeps its sign.
      const unsigned hi = raw.little ? b[w - 1] : b[0], mid = raw.little ? b[w - 2] : b[1];
      const unsigned lo = w == 3 ? (raw.little ? b[0] : b[2]) : 0u;
      const auto aligned = static_cast<std::int32_t>((hi << 24) | (mid << 16) | (lo << 8));
      *row++ = static_cast<float>(aligned >> (w == 3 ? 8 : 16)) * unit;
    }
  }
}

}  // namespace

ChannelFirstSpan read_channel_first_span(const fs::path& path, std::int64_t start, std::optional<std::int64_t> end) {
  SF_INFO sf{};
  UniqueFd owned;  // declared first: closed after libsndfile let go of it
  std::optional<PieceReads> pieces;
  std::optional<SndFile> opened;
  if (SNDFILE* handle = open_in_pieces(path, sf, owned, pieces)) opened.emplace(handle);
  else opened.emplace(path, SFM_READ, sf);
  SndFile& f = *opened;
  const auto channels = static_cast<std::size_t>(sf.channels);
  // Frames past `want` cannot change the clamped span: a file that ends
  // before it is clamped below with the frames it delivered.
  const std::int64_t first = std::max<std::int64_t>(0, start);
  const std::int64_t want = std::clamp<std::int64_t>(end.value_or(sf.frames), 0, sf.frames);
  ChannelFirstSpan r;
  r.sample_rate = sf.samplerate;
  r.audio = AudioBuffer<float>(channels, static_cast<std::size_t>(std::max<std::int64_t>(0, want - first)));
  // Small blocks stay in the heap and in cache.
  constexpr std::int64_t BLOCK = 4096;
  const RawPcm raw = raw_pcm_of(f.get(), sf);
  const std::size_t frame_bytes = channels * static_cast<std::size_t>(raw.width);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BLOCK) * frame_bytes + 1);  // + the unpacker's spare byte
  std::vector<double> block(raw.width ? 0 : static_cast<std::size_t>(BLOCK) * channels);
  std::vector<float*> rows(channels);
  std::int64_t done = 0;
  bool ended = false;
  while (done < want) {
    const std::int64_t ask = std::min(want - done, BLOCK);
    const std::int64_t got = raw.width ? read_raw_frames(f.get(), bytes.data(), ask, frame_bytes, path)
                                       : read_frames_delivered(f.get(), block.data(), ask, path);
    const std::int64_t lo = std::max(done, first), hi = done + got;
    if (lo < hi && raw.width) {
      for (std::size_t c = 0; c < channels; ++c) rows[c] = r.audio.channel(c).data() + (lo - first);
      unpack_raw(raw, bytes.data(), channels, lo - done, hi - done, rows.data());
    } else if (lo < hi) {
      for (std::size_t c = 0; c < channels; ++c) {
        float* row = r.audio.channel(c).data() + (lo - first);
        for (std::int64_t i = lo; i < hi; ++i)
          *row++ = static_cast<float>(block[static_cast<std::size_t>(i - done) * channels + c]);
      }
    }
    done += got;
    if (got < ask) {
      ended = true;
      break;
    }
  }
  if (pieces && pieces->error() != 0)
    throw SoundFileError("Error reading " + quoted(path.string()) + ": " + std::strerror(pieces->error()));
  const std::int64_t n = ended ? done : sf.frames;
  r.start = std::clamp<std::int64_t>(start, 0, n);
  const std::int64_t stop = std::clamp(end.value_or(n), r.start, n);
  if (r.start >= stop) {
    r.audio = AudioBuffer<float>(channels, 0);
    return r;
  }
  r.audio.keep_frames(static_cast<std::size_t>(stop - r.start));
  return r;
}

}  // namespace qm::model
