#include "model/audio_convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/dither.hpp"
#include "model/resample.hpp"

namespace qm::model {
namespace {

struct NameCode {
  std::string_view name;
  int code;
};

constexpr NameCode FORMATS[] = {
    {"WAV", SF_FORMAT_WAV},     {"AIFF", SF_FORMAT_AIFF},   {"AU", SF_FORMAT_AU},       {"RAW", SF_FORMAT_RAW},
    {"PAF", SF_FORMAT_PAF},     {"SVX", SF_FORMAT_SVX},     {"NIST", SF_FORMAT_NIST},   {"VOC", SF_FORMAT_VOC},
    {"IRCAM", SF_FORMAT_IRCAM}, {"W64", SF_FORMAT_W64},     {"MAT4", SF_FORMAT_MAT4},   {"MAT5", SF_FORMAT_MAT5},
    {"PVF", SF_FORMAT_PVF},     {"XI", SF_FORMAT_XI},       {"HTK", SF_FORMAT_HTK},     {"SDS", SF_FORMAT_SDS},
    {"AVR", SF_FORMAT_AVR},     {"WAVEX", SF_FORMAT_WAVEX}, {"SD2", SF_FORMAT_SD2},     {"FLAC", SF_FORMAT_FLAC},
    {"CAF", SF_FORMAT_CAF},     {"WVE", SF_FORMAT_WVE},     {"OGG", SF_FORMAT_OGG},     {"MPC2K", SF_FORMAT_MPC2K},
    {"RF64", SF_FORMAT_RF64},   {"MP3", SF_FORMAT_MPEG},
};

constexpr NameCode SUBTYPES[] = {
    {"PCM_S8", SF_FORMAT_PCM_S8},       {"PCM_16", SF_FORMAT_PCM_16},
    {"PCM_24", SF_FORMAT_PCM_24},       {"PCM_32", SF_FORMAT_PCM_32},
    {"PCM_U8", SF_FORMAT_PCM_U8},       {"FLOAT", SF_FORMAT_FLOAT},
    {"DOUBLE", SF_FORMAT_DOUBLE},       {"ULAW", SF_FORMAT_ULAW},
    {"ALAW", SF_FORMAT_ALAW},           {"IMA_ADPCM", SF_FORMAT_IMA_ADPCM},
    {"MS_ADPCM", SF_FORMAT_MS_ADPCM},   {"GSM610", SF_FORMAT_GSM610},
    {"VOX_ADPCM", SF_FORMAT_VOX_ADPCM}, {"NMS_ADPCM_16", SF_FORMAT_NMS_ADPCM_16},
    {"NMS_ADPCM_24", SF_FORMAT_NMS_ADPCM_24}, {"NMS_ADPCM_32", SF_FORMAT_NMS_ADPCM_32},
    {"G721_32", SF_FORMAT_G721_32},     {"G723_24", SF_FORMAT_G723_24},
    {"G723_40", SF_FORMAT_G723_40},     {"DWVW_12", SF_FORMAT_DWVW_12},
    {"DWVW_16", SF_FORMAT_DWVW_16},     {"DWVW_24", SF_FORMAT_DWVW_24},
    {"DWVW_N", SF_FORMAT_DWVW_N},       {"DPCM_8", SF_FORMAT_DPCM_8},
    {"DPCM_16", SF_FORMAT_DPCM_16},     {"VORBIS", SF_FORMAT_VORBIS},
    {"OPUS", SF_FORMAT_OPUS},           {"ALAC_16", SF_FORMAT_ALAC_16},
    {"ALAC_20", SF_FORMAT_ALAC_20},     {"ALAC_24", SF_FORMAT_ALAC_24},
    {"ALAC_32", SF_FORMAT_ALAC_32},     {"MPEG_LAYER_I", SF_FORMAT_MPEG_LAYER_I},
    {"MPEG_LAYER_II", SF_FORMAT_MPEG_LAYER_II}, {"MPEG_LAYER_III", SF_FORMAT_MPEG_LAYER_III},
};

// The subtype a container gets when the caller names none.
int default_subtype(int major) {
  switch (major) {
    case SF_FORMAT_OGG: return SF_FORMAT_VORBIS;
    case SF_FORMAT_MPEG: return SF_FORMAT_MPEG_LAYER_III;
    case SF_FORMAT_MAT4:
    case SF_FORMAT_MAT5: return SF_FORMAT_DOUBLE;
    case SF_FORMAT_VOC:
    case SF_FORMAT_WVE: return SF_FORMAT_PCM_16;
    case SF_FORMAT_SD2:
    case SF_FORMAT_XI: return SF_FORMAT_DPCM_16;
    default: return SF_FORMAT_PCM_16;
  }
}

class SndFile {
 public:
  SndFile(const fs::path& path, int mode, SF_INFO& info) : file_(sf_open(path.c_str(), mode, &info)) {
    if (file_ == nullptr)
      throw SoundFileError("Error opening " + quoted(path.string()) + ": " + sf_strerror(nullptr));
  }
  ~SndFile() {
    if (file_ != nullptr) sf_close(file_);
  }
  // A file made in memory through libsndfile's virtual I/O.
  SndFile(SF_VIRTUAL_IO& io, void* user, int mode, SF_INFO& info) : file_(sf_open_virtual(&io, mode, &info, user)) {
    if (file_ == nullptr) throw SoundFileError(std::string("Error opening an in-memory file: ") + sf_strerror(nullptr));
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

void check_frames(sf_count_t done, sf_count_t wanted, SNDFILE* f, const fs::path& path, const char* what) {
  if (done != wanted)
    throw SoundFileError(std::string("Error ") + what + " " + quoted(path.string()) + ": " + sf_strerror(f));
}

std::int64_t trunc_int(double v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw ValueError(std::string(what) + " is not a finite number");
  return static_cast<std::int64_t>(std::trunc(v));
}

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

AudioBuffer<double> take_frames(const AudioBuffer<double>& a, std::int64_t from, std::int64_t to) {
  const auto n = static_cast<std::int64_t>(a.frames());
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, from, n);
  AudioBuffer<double> out(a.channels(), static_cast<std::size_t>(to - from));
  for (std::size_t c = 0; c < a.channels(); ++c)
    std::copy(a.channel(c).begin() + from, a.channel(c).begin() + to, out.channel(c).begin());
  return out;
}

AudioBuffer<double> join_frames(const std::vector<AudioBuffer<double>>& parts, std::size_t channels) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.frames();
  AudioBuffer<double> out(channels, total);
  std::size_t at = 0;
  for (const auto& p : parts) {
    for (std::size_t c = 0; c < channels; ++c)
      std::copy(p.channel(c).begin(), p.channel(c).end(), out.channel(c).begin() + static_cast<std::ptrdiff_t>(at));
    at += p.frames();
  }
  return out;
}

}  // namespace

// ---- libsndfile names -------------------------------------------------------

std::optional<std::string> sndfile_format_name(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  for (const auto& f : FORMATS)
    if (f.code == major) return std::string(f.name);
  return std::nullopt;
}

std::optional<std::string> sndfile_subtype_name(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  for (const auto& s : SUBTYPES)
    if (s.code == sub) return std::string(s.name);
  return std::nullopt;
}

std::optional<int> sndfile_format_code(std::string_view name) {
  const std::string upper = to_upper(name);
  for (const auto& f : FORMATS)
    if (f.name == upper) return f.code;
  return std::nullopt;
}

std::optional<int> sndfile_subtype_code(std::string_view name) {
  const std::string upper = to_upper(name);
  for (const auto& s : SUBTYPES)
    if (s.name == upper) return s.code;
  return std::nullopt;
}

SoundFileInfo sound_file_info(const fs::path& path) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  return info_of(sf);
}

// ---- Sample input and output ------------------------------------------------

namespace {

// What a read loop that stopped short says when libsndfile reports why.
void throw_if_read_failed(SNDFILE* file, const fs::path& path) {
  if (sf_error(file) != SF_ERR_NO_ERROR)
    throw SoundFileError("Error reading " + quoted(path.string()) + ": " + sf_strerror(file));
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
  const std::int64_t start = std::clamp<std::int64_t>(options.start < 0 ? total + options.start : options.start, 0, total);
  std::int64_t stop = options.stop < 0 ? total : std::min<std::int64_t>(options.stop, total);
  stop = std::max(stop, start);
  const std::int64_t count = stop - start;
  if (start > 0 && sf_seek(f.get(), start, SEEK_SET) < 0)
    throw SoundFileError("Error seeking in " + quoted(path.string()) + ": " + sf_strerror(f.get()));
  const auto channels = static_cast<std::size_t>(sf.channels);
  SampleArray<T> out;
  if (channels == 1 && !options.always_2d)
    out.shape = {static_cast<std::size_t>(count)};
  else
    out.shape = {static_cast<std::size_t>(count), channels};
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
    else
      got = read_frames_delivered(f.get(), reinterpret_cast<int*>(out.data.data()), count, path);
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

// Frames moved between libsndfile's interleaved form and our channel-first
// rows per step: the whole file is never held twice.
constexpr std::int64_t IO_BLOCK_FRAMES = 1 << 15;

SoundFileInfo read_interleaved(const fs::path& path, std::vector<double>& out) {
  SF_INFO sf{};
  SndFile f(path, SFM_READ, sf);
  const auto channels = static_cast<std::size_t>(sf.channels);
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
SNDFILE* open_in_pieces(const fs::path& path, SF_INFO& sf, int& fd, std::optional<PieceReads>& pieces) {
  // Not blocking on a pipe here: that is left to the read by name.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  pieces.emplace(fd, static_cast<sf_count_t>(st.st_size));
  SNDFILE* handle = sf_open_virtual(&PieceReads::io(), SFM_READ, &sf, &*pieces);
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
  struct Close {
    int fd = -1;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } owned;  // declared first: closed after libsndfile let go of it
  std::optional<PieceReads> pieces;
  std::optional<SndFile> opened;
  if (SNDFILE* handle = open_in_pieces(path, sf, owned.fd, pieces))
    opened.emplace(handle);
  else
    opened.emplace(path, SFM_READ, sf);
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
        for (std::int64_t i = lo; i < hi; ++i) *row++ = static_cast<float>(block[static_cast<std::size_t>(i - done) * channels + c]);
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

namespace {

// A sample's top 32 bits as libsndfile's clipping writer finds them from the
// same value widened: x * 2^31 is exact in 32 bits as in 64, so it is scaled,
// clipped and rounded here without leaving 32 bits. Whatever reaches 2^31
// clips to the largest value below it, whose top 24 bits are the edge's;
// NaN goes to the negative edge, where libsndfile's rounding sends it.
// Rounded half to even in the default rounding mode, as lrint rounds there.
constexpr float PCM32_EDGE = 2147483648.0f, PCM32_BELOW_EDGE = 2147483520.0f;

inline std::int32_t pcm32_clipped(float x) {
  float s = x * PCM32_EDGE;
  s = s >= -PCM32_EDGE ? s : -PCM32_EDGE;  // NaN fails the test as well
  s = s <= PCM32_BELOW_EDGE ? s : PCM32_BELOW_EDGE;
  return static_cast<std::int32_t>(std::lrint(s));
}

// The same for n samples, four at a time where the machine has SSE2: its
// max answers its second operand for NaN and its conversion rounds as lrint.
void pcm32_clipped_row(const float* in, std::size_t n, std::int32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(PCM32_EDGE), low = _mm_set1_ps(-PCM32_EDGE), high = _mm_set1_ps(PCM32_BELOW_EDGE);
  for (; i + 4 <= n; i += 4) {
    const __m128 s = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), low), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_epi32(s));
  }
#endif
  for (; i < n; ++i) out[i] = pcm32_clipped(in[i]);
}

// Samples' top 24 bits (each below 2^24) as 3 little-endian bytes apiece;
// on a little-endian machine four samples go out in one 8- and one 4-byte
// store instead of twelve single bytes.
void pack_tops(const std::uint32_t* tops, std::size_t count, unsigned char* to) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 4 <= count; k += 4, to += 12) {
      const std::uint64_t low = tops[k] | std::uint64_t{tops[k + 1]} << 24 | std::uint64_t{tops[k + 2]} << 48;
      const std::uint32_t high = tops[k + 2] >> 16 | tops[k + 3] << 8;
      std::memcpy(to, &low, 8);
      std::memcpy(to + 8, &high, 4);
    }
  }
  for (; k < count; ++k, to += 3) {
    to[0] = static_cast<unsigned char>(tops[k]);
    to[1] = static_cast<unsigned char>(tops[k] >> 8);
    to[2] = static_cast<unsigned char>(tops[k] >> 16);
  }
}

// Non-clipping 24-bit samples as the default writer finds them from floats
// clamped to +-1: scaled by 2^23 - 1 in 32 bits and rounded half to even.
// The clamp keeps NaN (max and min answer their second operand for it), and
// the conversion rounds it to the negative edge, whose low 24 bits are 0, as
// lrint does.
constexpr float PCM24_SCALE = 8388607.0f;

inline std::int32_t pcm24_clamped(float x) {
  const float c = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;
  return static_cast<std::int32_t>(std::lrint(c * PCM24_SCALE));
}

void pcm24_clamped_row(const float* in, std::size_t n, std::int32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(PCM24_SCALE), low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
  for (; i + 4 <= n; i += 4) {
    const __m128 c = _mm_min_ps(high, _mm_max_ps(low, _mm_loadu_ps(in + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_epi32(_mm_mul_ps(c, scale)));
  }
#endif
  for (; i < n; ++i) out[i] = pcm24_clamped(in[i]);
}

// A block of each row is scaled in one vectorised pass (`scale_row`), the
// 24 bits `top` takes from each are interleaved, and the block is packed;
// every pass stays in the core's own cache.
template <typename ScaleRow, typename Top>
void pack_pcm24_blocks(std::span<const float* const> rows, std::size_t frames, unsigned char* out, ScaleRow scale_row,
                       Top top_of) {
  const std::size_t channels = rows.size();
  if (channels == 0 || frames == 0) return;
  // The block's room lives on the stack: the packer is called for every
  // few thousand frames, and fresh vectors cost a clearing of both each time.
  constexpr std::size_t ROOM = 4096;
  const std::size_t block = std::max<std::size_t>(1, ROOM / channels);
  std::int32_t scaled_room[ROOM];
  std::uint32_t tops_room[ROOM];
  std::vector<std::int32_t> scaled_wide;
  std::vector<std::uint32_t> tops_wide;
  if (channels > ROOM) {
    scaled_wide.resize(channels);
    tops_wide.resize(channels);
  }
  std::int32_t* const scaled = channels > ROOM ? scaled_wide.data() : scaled_room;
  std::uint32_t* const tops = channels > ROOM ? tops_wide.data() : tops_room;
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    for (std::size_t c = 0; c < channels; ++c) scale_row(rows[c] + at, n, scaled + c * block);
    const auto top = [&](std::size_t c, std::size_t i) { return top_of(scaled[c * block + i]); };
    if (channels == 2) {
      for (std::size_t i = 0; i < n; ++i) {
        tops[2 * i] = top(0, i);
        tops[2 * i + 1] = top(1, i);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < channels; ++c) tops[i * channels + c] = top(c, i);
    }
    pack_tops(tops, n * channels, out + at * channels * 3);
  }
}

}  // namespace

void pack_pcm24_clipped(std::span<const float* const> rows, std::size_t frames, unsigned char* out) {
  pack_pcm24_blocks(rows, frames, out, pcm32_clipped_row,
                    [](std::int32_t v) { return static_cast<std::uint32_t>(v) >> 8; });
}

void pack_pcm24_clamped(std::span<const float* const> rows, std::size_t frames, unsigned char* out) {
  pack_pcm24_blocks(rows, frames, out, pcm24_clamped_row,
                    [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFFFFFFu; });
}

namespace {

// libsndfile's virtual I/O over a MemorySoundFile.
MemorySoundFile& memory_of(void* user) { return *static_cast<MemorySoundFile*>(user); }
sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(memory_of(user).bytes.size()); }
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  MemorySoundFile& m = memory_of(user);
  const sf_count_t base = whence == SEEK_CUR ? m.pos : whence == SEEK_END ? static_cast<sf_count_t>(m.bytes.size()) : 0;
  m.pos = std::max<sf_count_t>(0, base + offset);
  return m.pos;
}
sf_count_t memory_read(void* ptr, sf_count_t count, void* user) {
  MemorySoundFile& m = memory_of(user);
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, static_cast<sf_count_t>(m.bytes.size()) - m.pos));
  if (n > 0) std::memcpy(ptr, m.bytes.data() + m.pos, static_cast<std::size_t>(n));
  m.pos += n;
  return n;
}
sf_count_t memory_write(const void* ptr, sf_count_t count, void* user) {
  MemorySoundFile& m = memory_of(user);
  const auto end = static_cast<std::size_t>(m.pos + count);
  if (static_cast<std::size_t>(m.pos) == m.bytes.size()) {
    // The usual case, a file written front to back: one copy, where growing
    // first would also clear every byte the copy then overwrites.
    m.bytes.append(static_cast<const char*>(ptr), static_cast<std::size_t>(count));
  } else {
    if (end > m.bytes.size()) m.bytes.resize(end);
    std::memcpy(m.bytes.data() + m.pos, ptr, static_cast<std::size_t>(count));
  }
  m.pos += count;
  return count;
}
sf_count_t memory_tell(void* user) { return memory_of(user).pos; }
SF_VIRTUAL_IO memory_io{memory_length, memory_seek, memory_read, memory_write, memory_tell};

// With `memory`, the file is made there and `path` only names it in errors.
void write_frames_major(const fs::path& path, std::size_t channels, double sr, std::optional<int> major,
                        std::optional<std::string_view> subtype, std::int64_t block_frames,
                        const InterleavedFrameSource& source, MemorySoundFile* memory = nullptr) {
  int sub = default_subtype(*major);
  if (subtype) {
    const auto code = sndfile_subtype_code(*subtype);
    if (!code) throw ValueError("Invalid subtype: " + quoted(*subtype));
    sub = *code;
  }
  SF_INFO sf{};
  sf.samplerate = static_cast<int>(trunc_int(sr, "sample rate"));
  sf.channels = static_cast<int>(channels);
  sf.format = *major | sub;
  if (!sf_format_check(&sf))
    throw ValueError("Invalid combination of format, subtype and endian: " + sndfile_format_name(*major).value_or("") +
                     ", " + sndfile_subtype_name(sub).value_or(""));
  const auto bits = subtype_bits(subtype);
  std::optional<SndFile> opened;
  if (memory)
    opened.emplace(memory_io, memory, SFM_WRITE, sf);
  else
    opened.emplace(path, SFM_WRITE, sf);
  SndFile& f = *opened;
  const double full = bits ? std::ldexp(1.0, *bits - 1) : 0.0;
  auto scaled = [&](double x) {
    double v = std::nearbyint(x * full);
    if (std::isnan(v)) v = 0.0;  // silence rather than an undefined integer
    return static_cast<std::int64_t>(std::clamp(v, -full, full - 1.0));
  };
  block_frames = std::max<std::int64_t>(1, std::min(block_frames, IO_BLOCK_FRAMES));
  std::vector<double> frames(static_cast<std::size_t>(block_frames) * channels);
  // Converts one block at a time to the sample type libsndfile is given.
  auto write_blocks = [&](auto sample_of, auto writer, auto zero) {
    std::vector<decltype(zero)> block(frames.size());
    for (;;) {
      const std::int64_t n = source(std::span<double>(frames), block_frames);
      if (n <= 0) break;
      const std::size_t count = static_cast<std::size_t>(n) * channels;
      for (std::size_t i = 0; i < count; ++i) block[i] = sample_of(frames[i]);
      check_frames(writer(f.get(), block.data(), n), n, f.get(), path, "writing");
    }
  };
  if (!bits) {
    write_blocks([](double x) { return static_cast<float>(x); }, sf_writef_float, 0.0f);
  } else if (*bits <= 16) {
    const std::int64_t step = std::int64_t{1} << (16 - *bits);
    write_blocks([&](double x) { return static_cast<short>(static_cast<std::int32_t>(scaled(x) * step)); },
                 sf_writef_short, short{0});
  } else {
    const std::int64_t step = std::int64_t{1} << (32 - *bits);
    write_blocks([&](double x) { return static_cast<int>(scaled(x) * step); }, sf_writef_int, 0);
  }
  f.close(path);
}

void write_audio_major(const fs::path& path, const AudioBuffer<double>& audio, double sr, std::optional<int> major,
                       std::optional<std::string_view> subtype, MemorySoundFile* memory = nullptr) {
  const std::size_t channels = audio.channels();
  const auto total = static_cast<std::int64_t>(audio.frames());
  std::int64_t start = 0;
  write_frames_major(path, channels, sr, major, subtype, total,
                     [&](std::span<double> block, std::int64_t max_frames) -> std::int64_t {
                       const std::int64_t n = std::min(total - start, max_frames);
                       for (std::size_t c = 0; c < channels; ++c) {
                         const double* row = audio.channel(c).data() + start;
                         for (std::int64_t i = 0; i < n; ++i) block[static_cast<std::size_t>(i) * channels + c] = row[i];
                       }
                       start += n;
                       return n;
                     },
                     memory);
}

}  // namespace

void write_audio(const fs::path& path, const AudioBuffer<double>& audio, double sr,
                 std::optional<std::string_view> subtype) {
  const std::string ext = path.extension().string();
  const auto major = sndfile_format_code(ext.empty() ? std::string_view{} : std::string_view(ext).substr(1));
  if (!major)
    throw ValueError("No format specified and unable to get format from file extension: " + quoted(path.string()));
  write_audio_major(path, audio, sr, major, subtype);
}

void write_audio_as(const fs::path& path, const AudioBuffer<double>& audio, double sr, std::string_view format,
                    std::optional<std::string_view> subtype) {
  const auto major = sndfile_format_code(format);
  if (!major) throw ValueError("Unknown sound-file format: " + quoted(format));
  write_audio_major(path, audio, sr, major, subtype);
}

std::string encode_audio_as(const AudioBuffer<double>& audio, double sr, std::string_view format,
                            std::optional<std::string_view> subtype) {
  const auto major = sndfile_format_code(format);
  if (!major) throw ValueError("Unknown sound-file format: " + quoted(format));
  MemorySoundFile memory;
  write_audio_major(fs::path("<memory>"), audio, sr, major, subtype, &memory);
  return std::move(memory.bytes);
}

SNDFILE* MemorySoundFile::open_for_write(SF_INFO& info) {
  bytes.clear();
  pos = 0;
  return sf_open_virtual(&memory_io, SFM_WRITE, &info, this);
}

void write_audio_frames_as(const fs::path& path, std::size_t channels, double sr, std::string_view format,
                           std::optional<std::string_view> subtype, const InterleavedFrameSource& source) {
  const auto major = sndfile_format_code(format);
  if (!major) throw ValueError("Unknown sound-file format: " + quoted(format));
  write_frames_major(path, channels, sr, major, subtype, IO_BLOCK_FRAMES, source);
}

double peak_amplitude(std::span<const double> samples) {
  double peak = 0.0;
  bool any_nan = false;
  for (double v : samples) {
    if (std::isnan(v)) any_nan = true;
    peak = std::max(peak, std::fabs(v));
  }
  return any_nan ? std::numeric_limits<double>::quiet_NaN() : peak;
}

double peak_amplitude(const AudioBuffer<double>& audio) {
  return peak_amplitude(std::span<const double>(audio.data(), audio.channels() * audio.frames()));
}

std::vector<double> maximize_gain_db(std::span<const double> peaks, std::string_view mode, double ceiling_db) {
  const double ceiling = std::pow(10.0, ceiling_db / 20.0);
  std::vector<double> gains(peaks.size(), 0.0);
  double loudest = 0.0;
  bool any = false;
  for (double p : peaks)
    if (p > 0.0) {
      loudest = any ? std::max(loudest, p) : p;
      any = true;
    }
  if (!any) return gains;
  const double shared = 20.0 * std::log10(ceiling / loudest);
  for (std::size_t i = 0; i < peaks.size(); ++i)
    if (peaks[i] > 0.0) gains[i] = mode == "preserve_relative" ? shared : 20.0 * std::log10(ceiling / peaks[i]);
  return gains;
}

double channel_difference(const AudioBuffer<double>& audio) {
  if (audio.channels() < 2) return 0.0;
  if (audio.frames() == 0) throw ValueError("channel_difference: the audio has no frames to compare");
  const auto l = audio.channel(0);
  const auto r = audio.channel(1);
  double worst = 0.0;
  for (std::size_t i = 0; i < audio.frames(); ++i) {
    const double d = std::fabs(l[i] - r[i]);
    if (std::isnan(d)) return d;
    worst = std::max(worst, d);
  }
  return worst;
}

bool channels_are_identical(const AudioBuffer<double>& audio, double threshold) {
  if (audio.channels() < 2) return true;
  return channel_difference(audio) <= threshold;
}

AudioBuffer<double> merge_to_mono(const AudioBuffer<double>& audio) {
  if (audio.channels() == 0) throw ValueError("merge_to_mono: the audio has no channel");
  if (audio.channels() == 1) return audio;
  AudioBuffer<double> out(1, audio.frames());
  const auto l = audio.channel(0);
  const auto r = audio.channel(1);
  for (std::size_t i = 0; i < audio.frames(); ++i) out.channel(0)[i] = (l[i] + r[i]) / 2.0;
  return out;
}

std::vector<AudioBuffer<double>> split_channels(const AudioBuffer<double>& audio) {
  if (audio.channels() == 0) throw ValueError("split_channels: the audio has no channel");
  if (audio.channels() == 1) return {audio};
  std::vector<AudioBuffer<double>> out;
  for (std::size_t c = 0; c < 2; ++c) {
    AudioBuffer<double> row(1, audio.frames());
    std::copy(audio.channel(c).begin(), audio.channel(c).end(), row.channel(0).begin());
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Bit-depth and sample-rate conversion -------------------------------------

ConvertResult convert_audio(const AudioBuffer<double>& audio, double sr_from, const ConvertOptions& options) {
  ConvertResult result;
  result.audio = audio;
  const std::int64_t from = trunc_int(sr_from, "sr_from");
  std::int64_t out_rate = from;
  bool resampled = false;
  if (options.sr_to && *options.sr_to != 0.0) {
    const std::int64_t to = trunc_int(*options.sr_to, "sr_to");
    if (to != from) {
      result.audio = resample_channel_first(result.audio, static_cast<double>(from), static_cast<double>(to));
      out_rate = to;
      const double peak = peak_amplitude(result.audio);
      if (peak > 1.0) {
        double* d = result.audio.data();
        for (std::size_t i = 0; i < result.audio.channels() * result.audio.frames(); ++i) d[i] = d[i] / peak;
      }
      resampled = true;
    }
  }
  bool dithered = false;
  Json mode_used = nullptr;
  if (options.source_bits && options.target_bits && *options.source_bits != 0.0 && *options.target_bits != 0.0) {
    const std::int64_t target = trunc_int(*options.target_bits, "target_bits");
    const std::int64_t source = trunc_int(*options.source_bits, "source_bits");
    if (target < source) {
      if (target < 1 || target > 64) throw ValueError("target_bits must lie between 1 and 64");
      const std::string mode = is_dither_mode(options.dither_mode) ? options.dither_mode : "tpdf";
      auto q = quantize_to_int(result.audio, static_cast<int>(target), true, options.seed, mode);
      const double full = std::ldexp(1.0, static_cast<int>(target) - 1);
      double* d = q.data();
      for (std::size_t i = 0; i < q.channels() * q.frames(); ++i) d[i] = d[i] / full;
      result.audio = std::move(q);
      mode_used = mode;
      dithered = true;
    }
  }
  result.sample_rate = out_rate;
  result.report = Json::object();
  result.report["resampled"] = resampled;
  result.report["dithered"] = dithered;
  result.report["dither_mode"] = mode_used;
  result.report["source_sample_rate"] = from;
  result.report["sample_rate"] = out_rate;
  return result;
}

// ---- Looped resampling ----------------------------------------------------------

std::pair<AudioBuffer<double>, std::int64_t> resample_looped(const AudioBuffer<double>& audio, double sr_from,
                                                             double sr_to,
                                                             std::optional<std::pair<double, double>> loop) {
  const std::int64_t from = trunc_int(sr_from, "sr_from");
  const std::int64_t to = trunc_int(sr_to, "sr_to");
  const AudioBuffer<double> out = resample_channel_first(audio, static_cast<double>(from), static_cast<double>(to));
  const auto frames = static_cast<std::int64_t>(audio.frames());
  if (!loop) return {out, to};
  const std::int64_t start = trunc_int(loop->first, "loop start");
  const std::int64_t end = trunc_int(loop->second, "loop end");
  if (!(0 <= start && start < end && end <= frames)) return {out, to};
  if (from <= 0 || to <= 0) throw ValueError("resample_looped: sample rates must be positive");

  const std::int64_t period = end - start;
  const std::int64_t pad = end + 8192;
  const double r = static_cast<double>(to) / sr_from;
  const std::int64_t edge = round_to_int(static_cast<double>(end) * r);
  const auto reach = static_cast<std::int64_t>(std::ceil(160.0 * std::max(1.0, sr_from / static_cast<double>(to))));
  const AudioBuffer<double> looped =
      resample_channel_first(unroll_loop(audio, start, end, pad), static_cast<double>(from), static_cast<double>(to));
  const auto out_len = static_cast<std::int64_t>(out.frames());
  if (start >= reach) {
    return {join_frames({take_frames(looped, 0, edge), take_frames(out, edge, out_len)}, audio.channels()), to};
  }
  const std::int64_t unit = from / std::gcd(from, to);
  const std::int64_t pre = unit * ((8192 + unit - 1) / unit);
  const std::int64_t shift = pre * to / from;
  AudioBuffer<double> periodic(audio.channels(), static_cast<std::size_t>(pre + pad));
  for (std::int64_t i = -pre; i < pad; ++i) {
    const std::int64_t src = start + floor_mod(i - start, period);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      periodic.channel(c)[static_cast<std::size_t>(i + pre)] = audio.channel(c)[static_cast<std::size_t>(src)];
  }
  const AudioBuffer<double> held = resample_channel_first(periodic, static_cast<double>(from), static_cast<double>(to));
  const std::int64_t head = edge - round_to_int(static_cast<double>(period) * r);
  return {join_frames({take_frames(looped, 0, head), take_frames(held, head + shift, edge + shift),
                       take_frames(out, edge, out_len)},
                      audio.channels()),
          to};
}

}  // namespace qm::model
