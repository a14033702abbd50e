// Writing sound files, to disk or into memory, in any format and subtype
// libsndfile takes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "model/audio_convert_internal.hpp"
#include "model/dither.hpp"

namespace qm::model {
namespace {

// The subtype a container gets when the caller names none.
int default_subtype(int major) {
  // A container not listed here falls to 16-bit PCM. The answer is only a proposal: the encoder
  // still puts it through sf_format_check with the container.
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

// libsndfile reports a failed write as a short frame count, so anything but the full count throws.
// The reason is read from the handle, which must therefore still be open.
void check_frames(sf_count_t done, sf_count_t wanted, SNDFILE* f, const fs::path& path, const char* what) {
  if (done != wanted)
    throw SoundFileError(std::string("Error ") + what + " " + quoted(path.string()) + ": " + sf_strerror(f));
}

// libsndfile's virtual I/O over a MemorySoundFile.
MemorySoundFile& memory_of(void* user) { return *static_cast<MemorySoundFile*>(user); }
sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(memory_of(user).bytes.size()); }
// The result is held at 0 from below but not at the end from above, so a seek may land past the
// last byte. With 100 bytes held, SEEK_END and -4 give 96.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  MemorySoundFile& m = memory_of(user);
  const sf_count_t base = whence == SEEK_CUR ? m.pos : whence == SEEK_END ? static_cast<sf_count_t>(m.bytes.size()) : 0;
  m.pos = std::max<sf_count_t>(0, base + offset);
  return m.pos;
}
sf_count_t memory_read(void* ptr, sf_count_t count, void* user) {
  MemorySoundFile& m = memory_of(user);
  // Past the end the difference is negative and the outer max makes it 0, which reads as end of
  // file. At position 96 of 100 bytes, a request for 10 yields 4.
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
    // Reached after a seek away from the end, such as going back over a header. Bytes inside the
    // file are overwritten in place. It grows only when the write runs past the end: 20 bytes at
    // position 90 of 100 make 110. A gap left by seeking beyond the end is filled with zeros.
    if (end > m.bytes.size()) m.bytes.resize(end);
    std::memcpy(m.bytes.data() + m.pos, ptr, static_cast<std::size_t>(count));
  }
  m.pos += count;
  return count;
}
sf_count_t memory_tell(void* user) { return memory_of(user).pos; }
// Filled by position, so the order must match the fields of SF_VIRTUAL_IO. The user pointer handed
// over with it must be a MemorySoundFile, since memory_of casts without checking.
SF_VIRTUAL_IO memory_io{memory_length, memory_seek, memory_read, memory_write, memory_tell};

// The sample rule of every writer here: integer subtypes scaled by
// 2^(bits-1), rounded half to even and clipped (NaN to silence), in the high
// bits of the word libsndfile is given; 64-bit floats for a DOUBLE file,
// 32-bit floats otherwise.
class FrameEncoder {
 public:
  // `major` must hold a value: it is dereferenced unchecked, and the callers throw on an unknown
  // format first. Subtype and combination are checked before the file is opened, so a refused
  // request does not touch an existing file at `path`.
  FrameEncoder(const fs::path& path, std::size_t channels, double sr, std::optional<int> major,
               std::optional<std::string_view> subtype, MemorySoundFile* memory)
      : path_(path), channels_(channels) {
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
      throw ValueError("Invalid combination of format, subtype and endian: " +
                       sndfile_format_name(*major).value_or("") + ", " + sndfile_subtype_name(sub).value_or(""));
    bits_ = subtype_bits(subtype);
    doubles_wanted_ = (sub & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE;
    // Full scale, 32768 for 16 bits. The 0 for a subtype without integer bits is never used,
    // because write() calls scaled() only when bits_ is set.
    full_ = bits_ ? std::ldexp(1.0, *bits_ - 1) : 0.0;
    if (memory) file_.emplace(memory_io, memory, SFM_WRITE, sf);
    else file_.emplace(path, SFM_WRITE, sf);
  }

  // `count` interleaved samples; `sample(i)` gives the i-th.
  template <typename Sample>
  void write(std::size_t frames, Sample sample) {
    // Each branch below asks for every sample once, in rising order of i, and fills a member
    // buffer that keeps its capacity from block to block.
    const std::size_t count = frames * channels_;
    const auto n = static_cast<sf_count_t>(frames);
    if (!bits_ && doubles_wanted_) {
      // A 64-bit file keeps 64-bit samples: through floats every one would
      // come back rounded to 24 bits of mantissa.
      doubles_.resize(count);
      for (std::size_t i = 0; i < count; ++i) doubles_[i] = static_cast<double>(sample(i));
      check_frames(sf_writef_double(file_->get(), doubles_.data(), n), n, file_->get(), path_, "writing");
    } else if (!bits_) {
      floats_.resize(count);
      for (std::size_t i = 0; i < count; ++i) floats_[i] = static_cast<float>(sample(i));
      check_frames(sf_writef_float(file_->get(), floats_.data(), n), n, file_->get(), path_, "writing");
    } else if (*bits_ <= 16) {
      // Moves a narrower sample to the top of the 16-bit word. At 8 bits the step is 256: 0.5
      // scales to 64 and is stored as 16384, again half of full scale.
      const std::int64_t step = std::int64_t{1} << (16 - *bits_);
      shorts_.resize(count);
      for (std::size_t i = 0; i < count; ++i)
        shorts_[i] = static_cast<short>(static_cast<std::int32_t>(scaled(sample(i)) * step));
      check_frames(sf_writef_short(file_->get(), shorts_.data(), n), n, file_->get(), path_, "writing");
    } else {
      // The same in a 32-bit word, multiplied in 64 bits. At 24 bits the step is 256, so the
      // lowest sample, -8388608, becomes exactly -2^31 and still fits an int.
      const std::int64_t step = std::int64_t{1} << (32 - *bits_);
      ints_.resize(count);
      for (std::size_t i = 0; i < count; ++i) ints_[i] = static_cast<int>(scaled(sample(i)) * step);
      check_frames(sf_writef_int(file_->get(), ints_.data(), n), n, file_->get(), path_, "writing");
    }
  }

  void close() { file_->close(path_); }
  std::size_t channels() const { return channels_; }

 private:
  // The positive side has one step less than the negative: at 16 bits 1.0 scales to 32768 and is
  // clipped to 32767, while -1.0 gives -32768 unclipped. NaN has to go before the clamp, which
  // would let it through to the cast.
  std::int64_t scaled(double x) const {
    double v = std::nearbyint(x * full_);
    if (std::isnan(v)) v = 0.0;  // silence rather than an undefined integer
    return static_cast<std::int64_t>(std::clamp(v, -full_, full_ - 1.0));
  }

  fs::path path_;
  std::size_t channels_;
  // Empty means samples go to libsndfile as floating point, and doubles_wanted_ then picks the
  // width.
  std::optional<int> bits_;
  double full_ = 0.0;
  bool doubles_wanted_ = false;
  // Optional so that opening can wait until the constructor has checked the format.
  std::optional<SndFile> file_;
  std::vector<double> doubles_;
  std::vector<float> floats_;
  std::vector<short> shorts_;
  std::vector<int> ints_;
};

// With `memory`, the file is made there and `path` only names it in errors.
void write_frames_major(const fs::path& path, std::size_t channels, double sr, std::optional<int> major,
                        std::optional<std::string_view> subtype, std::int64_t block_frames,
                        const InterleavedFrameSource& source, MemorySoundFile* memory = nullptr) {
  FrameEncoder encoder(path, channels, sr, major, subtype, memory);
  // At least one frame, so empty audio still gives the source a buffer and ends with a file of no
  // frames. Short audio gets a buffer of its own length rather than a full block.
  block_frames = std::max<std::int64_t>(1, std::min(block_frames, IO_BLOCK_FRAMES));
  std::vector<double> frames(static_cast<std::size_t>(block_frames) * channels);
  for (;;) {
    // The source fills interleaved frames from the front of the buffer and answers how many, never
    // more than block_frames, since that many are then read back. Zero or less ends the file.
    const std::int64_t n = source(std::span<double>(frames), block_frames);
    if (n <= 0) break;
    encoder.write(static_cast<std::size_t>(n), [&](std::size_t i) { return frames[i]; });
  }
  encoder.close();
}

void write_audio_major(const fs::path& path, const AudioBuffer<double>& audio, double sr, std::optional<int> major,
                       std::optional<std::string_view> subtype, MemorySoundFile* memory = nullptr) {
  const std::size_t channels = audio.channels();
  const auto total = static_cast<std::int64_t>(audio.frames());
  std::int64_t start = 0;
  write_frames_major(
      path, channels, sr, major, subtype, total,
      [&](std::span<double> block, std::int64_t max_frames) -> std::int64_t {
        // `start` lives outside the lambda and advances with each call. Once it reaches `total`, n
        // is 0 and the write loop stops.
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
  // The extension carries its dot, so ".wav" is looked up as "wav". An empty one is handled apart
  // because substr(1) on it would throw out_of_range. `ext` is a named string because the view
  // points into it.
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
  // The encoder was closed and destroyed inside the call above, so no callback can still write to
  // these bytes. The move is spelled out because a member is not moved implicitly on return.
  return std::move(memory.bytes);
}

// Discards what was held before. libsndfile keeps `this` as its user pointer, so the object must
// neither move nor be destroyed until the returned handle is closed.
SNDFILE* MemorySoundFile::open_for_write(SF_INFO& info) {
  bytes.clear();
  pos = 0;
  return sf_open_virtual(&memory_io, SFM_WRITE, &info, this);
}

void write_audio_frames_as(const fs::path& path, std::size_t channels, double sr, std::string_view format,
                           std::optional<std::string_view> subtype, const InterleavedFrameSource& source) {
  const auto major = sndfile_format_code(format);
  if (!major) throw ValueError("Unknown sound-file format: " + quoted(format));
  // The total length is unknown here, so the source is offered full blocks until it answers 0.
  write_frames_major(path, channels, sr, major, subtype, IO_BLOCK_FRAMES, source);
}

struct SoundFileBlockWriter::State {
  // Empty until the constructor has looked up the format, as FrameEncoder opens its file on
  // construction.
  std::optional<FrameEncoder> encoder;
};

SoundFileBlockWriter::SoundFileBlockWriter(const fs::path& path, std::size_t channels, double sr,
                                           std::string_view format, std::optional<std::string_view> subtype)
    : state_(std::make_unique<State>()) {
  const auto major = sndfile_format_code(format);
  if (!major) throw ValueError("Unknown sound-file format: " + quoted(format));
  state_->encoder.emplace(path, channels, sr, major, subtype, nullptr);
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
SoundFileBlockWriter::~SoundFileBlockWriter() = default;

void SoundFileBlockWriter::write(std::span<const double* const> rows, std::size_t frames) {
  FrameEncoder& e = *state_->encoder;
  const std::size_t channels = e.channels();
  // Checked before the empty-block return, so a wrong channel count throws even with no frames.
  if (rows.size() != channels) throw ValueError("written block has the wrong number of channels");
  if (frames == 0) return;
  if (channels == 1) {
    const double* row = rows[0];
    e.write(frames, [row](std::size_t i) { return row[i]; });
  } else if (channels == 2) {
    const double* l = rows[0];
    const double* r = rows[1];
    // Interleaved index to channel and frame without a division: i = 5 is odd, so it takes r[2].
    e.write(frames, [l, r](std::size_t i) { return (i & 1u) ? r[i >> 1] : l[i >> 1]; });
  } else {
    // The general form of the same mapping: with 3 channels, i = 7 takes rows[1][2].
    e.write(frames, [&](std::size_t i) { return rows[i % channels][i / channels]; });
  }
  // Counted only after the encoder took the block; a write that throws leaves the total unchanged.
  written_ += static_cast<std::int64_t>(frames);
}

void SoundFileBlockWriter::close() { state_->encoder->close(); }

}  // namespace qm::model
