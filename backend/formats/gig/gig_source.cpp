/*
 * Turns one span of a sample file into packed little-endian PCM of 16 or 24 bits, and reads loop
 * type, span and loop points from a region record. read_pcm asks audio_format for the bit depth
 * and subtype, which choose between two paths. The integer path streams blocks into the output
 * string and fades them there, while the double path holds the whole span, fades it, dithers it
 * and then packs it. Both open the file through SndHandle, bound the span with span_bounds and
 * seek once before reading. The region functions put the question of whether a region loops to
 * looping, so their answers agree.
 */
#include "formats/gig/gig_source.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/cut_fade.hpp"
#include "model/dither.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::gig {

namespace {

// Sources whose samples reach the pool through double precision and dither.
bool dithered_subtype(std::string_view subtype) {
  // PCM_32 belongs here because its samples hold more bits than the 24 that are stored.
  // audio_format and read_pcm both ask this function, so a subtype added here gets 24 bits and the
  // double path together.
  return subtype == "FLOAT" || subtype == "DOUBLE" || subtype == "PCM_32";
}

// Owns the open file for one scope. The constructor throws when the open fails, so a handle that
// exists is open and the destructor never sees null. Copying is deleted because two copies would
// close the same file twice.
struct SndHandle {
  SF_INFO info{};  // before `file`: sf_open fills it
  SNDFILE* file = nullptr;
  explicit SndHandle(const std::filesystem::path& path) : file(qm::model::open_sound_file(path, &info)) {
    if (file == nullptr)
      throw model::sound_file_error("Error opening " + quoted(path.string()) + ": " + sf_strerror(nullptr), nullptr,
                                    true);
  }
  ~SndHandle() { sf_close(file); }
  SndHandle(const SndHandle&) = delete;
  SndHandle& operator=(const SndHandle&) = delete;
};

// [first, last) of a file of `total` frames, bounded as read_int_pcm bounds
// a span.
std::pair<std::int64_t, std::int64_t> span_bounds(std::int64_t total, std::int64_t start,
                                                  std::optional<std::int64_t> stop) {
  // A negative start counts back from the end: with 1000 frames, -100 gives 900, and -2000 gives
  // -1000, which is clamped to 0.
  const std::int64_t first = std::clamp<std::int64_t>(start < 0 ? total + start : start, 0, total);
  // A negative stop is not counted from the end. A stop below `first` gives the empty span {first,
  // first}, so callers can subtract the bounds without getting a negative count.
  const std::int64_t last = stop ? std::min(*stop, total) : total;
  return {first, std::max(last, first)};
}

void seek_to(SndHandle& h, std::int64_t frame, const std::filesystem::path& path) {
  // A newly opened file already stands at frame 0, so a span from the start needs no seek.
  if (frame > 0 && sf_seek(h.file, frame, SEEK_SET) < 0)
    throw model::sound_file_error("Error seeking in " + quoted(path.string()) + ": " + sf_strerror(h.file), h.file,
                                  true);
}

// Samples stored as `width`-byte little-endian values after an arithmetic
// shift right by `shift`.
template <int WIDTH, typename T>
void store_as(const T* samples, std::size_t count, char* out, int shift) {
  for (std::size_t i = 0; i < count; ++i) {
    // Going through a signed 32-bit value keeps the sign during the shift. With shift 8,
    // 0x12345600 becomes 0x123456 and is stored as 56 34 12, and -256 becomes -1, stored as FF FF
    // FF.
    const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(samples[i]) >> shift);
    out[0] = static_cast<char>(u & 0xFF);
    out[1] = static_cast<char>((u >> 8) & 0xFF);
    // The two-byte form must not write a third byte: it would land in the next sample, or past the
    // end of the buffer on the last one.
    if constexpr (WIDTH == 3) out[2] = static_cast<char>((u >> 16) & 0xFF);
    out += WIDTH;
  }
}

template <typename T>
void store(const T* samples, std::size_t count, char* out, int width, int shift) {
  // The width is settled once here so that the inner loop runs with a fixed one. Any width other
  // than 3 is stored as 2 bytes.
  if (width == 3) store_as<3>(samples, count, out, shift);
  else store_as<2>(samples, count, out, shift);
}

// The inverse of store_as for the same width and shift: 56 34 12 with width 3 and shift 8 gives
// 0x12345600 again.
template <typename T>
T load(const char* in, int width, int shift) {
  std::uint32_t u = 0;
  for (int b = width - 1; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(in[b]);
  // Moving the sample's top bit up to bit 31 and shifting back arithmetically extends the sign.
  // For width 2 this is 16 bits, so FF FF reads as -1 and not 65535.
  const int sign = 32 - 8 * width;
  return static_cast<T>(static_cast<std::uint32_t>(static_cast<std::int32_t>(u << sign) >> sign) << shift);
}

// One fade over frames [from, from + count) of packed PCM: those frames go
// back to libsndfile's integer form (a 24-bit sample left-aligned in 32
// bits), through fade_span, and are stored again.
template <typename T>
void fade_packed(std::string& pcm, std::size_t channels, int width, int shift, std::int64_t from, std::int64_t count,
                 bool fade_in) {
  if (count <= 0) return;
  model::SampleArray<T> part;
  part.shape = {static_cast<std::size_t>(count), channels};
  part.data.resize(static_cast<std::size_t>(count) * channels);
  const std::size_t offset = static_cast<std::size_t>(from) * channels * static_cast<std::size_t>(width);
  for (std::size_t i = 0; i < part.data.size(); ++i)
    part.data[i] = load<T>(pcm.data() + offset + i * static_cast<std::size_t>(width), width, shift);
  // Just one of the two lengths is non-zero, and it equals the length of the extracted part, so
  // the ramp covers exactly these frames.
  part = model::fade_span(std::move(part), fade_in ? count : 0, fade_in ? 0 : count);
  store(part.data.data(), part.data.size(), pcm.data() + offset, width, shift);
}

// The integer road: libsndfile's 16-bit read for 16-bit output, its
// left-aligned 32-bit read for 24-bit output; never through floating point.
// The span streams through a small block straight into the packed output,
// and the fades then touch their own frames only: fade-in first, then
// fade-out, as fade_span applies them to a whole span.
template <typename T>
std::int64_t read_integer_span(const std::filesystem::path& path, std::int64_t start, std::optional<std::int64_t> stop,
                               std::pair<std::int64_t, std::int64_t> fades, int width, std::string& pcm) {
  constexpr std::int64_t BLOCK_FRAMES = 16384;
  // 32-bit reads carry a 24-bit sample in their upper three bytes, so 8 bits are shifted off;
  // 16-bit reads are stored as they are.
  const int shift = sizeof(T) == 4 ? 8 : 0;
  SndHandle h(path);
  const auto [first, last] = span_bounds(h.info.frames, start, stop);
  seek_to(h, first, path);
  const auto channels = static_cast<std::size_t>(h.info.channels);
  const std::size_t frame_bytes = channels * static_cast<std::size_t>(width);
  const std::int64_t wanted = last - first;
  // The full size is set up front so that each block can be written at its final position. Frames
  // that never arrive are cut off again after the loop.
  pcm.assign(static_cast<std::size_t>(wanted) * frame_bytes, '\0');
  std::vector<T> block(static_cast<std::size_t>(std::clamp<std::int64_t>(wanted, 1, BLOCK_FRAMES)) * channels);
  std::int64_t done = 0;
  while (done < wanted) {
    const std::int64_t want = std::min(BLOCK_FRAMES, wanted - done);
    char* at = pcm.data() + static_cast<std::size_t>(done) * frame_bytes;
    std::int64_t got = 0;
    if constexpr (sizeof(T) == 2 && std::endian::native == std::endian::little) {
      // libsndfile's shorts are already the stored form: read in place.
      got = model::read_frames_delivered(h.file, reinterpret_cast<short*>(at), want, path);
    } else if constexpr (sizeof(T) == 2) {
      got = model::read_frames_delivered(h.file, reinterpret_cast<short*>(block.data()), want, path);
      store(block.data(), static_cast<std::size_t>(got) * channels, at, width, shift);
    } else {
      got = model::read_frames_delivered(h.file, reinterpret_cast<int*>(block.data()), want, path);
      store(block.data(), static_cast<std::size_t>(got) * channels, at, width, shift);
    }
    done += got;
    if (got < want) break;  // the stream ends before its header said
  }
  pcm.resize(static_cast<std::size_t>(done) * frame_bytes);
  // The fades are limited to the frames delivered, not those wanted. If 1000 were wanted and 900
  // came, a fade-out of 100 covers frames 800 to 899 and still ends on the last frame kept.
  const std::int64_t fade_in = std::min(fades.first, done);
  const std::int64_t fade_out = std::min(fades.second, done);
  fade_packed<T>(pcm, channels, width, shift, 0, fade_in, true);
  fade_packed<T>(pcm, channels, width, shift, done - fade_out, fade_out, false);
  return done;
}

// Frames [start, stop) as double-precision samples, frame-major.
model::SampleArray<double> read_double_span(const std::filesystem::path& path, std::int64_t start,
                                            std::optional<std::int64_t> stop) {
  SndHandle h(path);
  const auto [first, last] = span_bounds(h.info.frames, start, stop);
  seek_to(h, first, path);
  const auto channels = static_cast<std::size_t>(h.info.channels);
  model::SampleArray<double> out;
  out.data.resize(static_cast<std::size_t>(last - first) * channels);
  const std::int64_t got = model::read_frames_delivered(h.file, out.data.data(), last - first, path);
  // After a short read the data and the shape shrink together, because the frame count that
  // read_pcm reports is taken from this array.
  out.data.resize(static_cast<std::size_t>(got) * channels);
  out.shape = {static_cast<std::size_t>(got), channels};
  return out;
}

}  // namespace

AudioFormat audio_format(const std::filesystem::path& path) {
  const model::SoundFileInfo info = model::sound_file_info(path);
  AudioFormat f;
  f.channels = info.channels;
  f.sample_rate = info.sample_rate;
  f.frames = info.frames;
  f.subtype = info.subtype;
  if (info.subtype == "PCM_24" || dithered_subtype(info.subtype)) f.bits = 24;
  return f;
}

PcmRecord read_pcm(const std::string& path, std::int64_t start, std::optional<std::int64_t> stop,
                   std::pair<std::int64_t, std::int64_t> fades) {
  const AudioFormat format = audio_format(path);
  // The frame count starts at 0 and is filled in from what was really read, so it can be lower
  // than the requested span.
  PcmRecord rec{{}, format.channels, format.sample_rate, format.bits, 0};
  if (format.bits == 16) {
    rec.frames = read_integer_span<std::int16_t>(path, start, stop, fades, 2, rec.pcm);
    return rec;
  }
  // The 16-bit outputs have returned above, so a subtype that is not dithered can only be PCM_24
  // here.
  if (!dithered_subtype(format.subtype)) {
    rec.frames = read_integer_span<std::int32_t>(path, start, stop, fades, 3, rec.pcm);
    return rec;
  }
  // Seed and noise run over the frame-major span (frames x channels), the
  // order the dither's reference fixes.
  auto samples = read_double_span(path, start, stop);
  samples = model::fade_span(std::move(samples), fades.first, fades.second);
  rec.frames = static_cast<std::int64_t>(samples.frames());
  const std::span<const double> flat(samples.data);
  // Counts samples, not frames, after the fades: a stereo frame of 1.2 and -1.5 adds two, a peak
  // that a fade brought below full scale adds none, and exactly 1.0 is not counted.
  for (const double v : flat) rec.clipped += (v > 1.0 || v < -1.0) ? 1 : 0;
  const std::uint64_t seed = model::dither_seed(flat, static_cast<double>(format.sample_rate));
  const std::vector<double> quantized = model::quantize_to_int(flat, 24, true, seed);
  // Releases the double samples before the packed output is allocated, so the two are not held
  // together. `flat` views that buffer and must not be used from here on.
  samples = {};
  rec.pcm.assign(quantized.size() * 3, '\0');
  char* out = rec.pcm.data();
  for (double q : quantized) {
    // The signed step keeps negative values in two's complement, so -1 is stored as FF FF FF.
    // Converting a negative double directly to an unsigned type would be undefined.
    const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(q));
    out[0] = static_cast<char>(u & 0xFF);
    out[1] = static_cast<char>((u >> 8) & 0xFF);
    out[2] = static_cast<char>((u >> 16) & 0xFF);
    out += 3;
  }
  return rec;
}

bool looping(const qm::Json& region) {
  const qm::Json* mode = qm::find_key(region, "loop_mode");
  // A missing or falsy loop_mode becomes empty text and goes through the same NO_LOOP lookup as
  // any spelling. The value is dereferenced only once it has passed the truthy test.
  const std::string text = qm::truthy(mode) ? to_lower(strip(value_text(*mode))) : std::string();
  return std::find(model::NO_LOOP.begin(), model::NO_LOOP.end(), text) == model::NO_LOOP.end();
}

std::int64_t gig_loop_type(const qm::Json& region) {
  const qm::Json* mode = qm::find_key(region, "loop_mode");
  // 0 is also the answer for a region that does not loop or whose mode is not text, so a caller
  // that must tell these from a forward loop has to ask looping as well.
  if (!looping(region) || mode == nullptr || !mode->is_string()) return 0;
  const std::string kind = model::loop_kind(to_lower(strip(mode->get<std::string>())));
  return kind == "loop_bidi" ? 1 : kind == "loop_back" ? 2 : 0;
}

std::pair<std::int64_t, std::int64_t> region_span(const qm::Json& region, std::int64_t frames) {
  return model::export_span(region, frames, looping(region));
}

std::optional<std::pair<std::int64_t, std::int64_t>> rebased_loop(const qm::Json& region, std::int64_t span_start) {
  if (!looping(region)) return std::nullopt;
  const qm::Json* start = qm::find_key(region, "loop_start");
  const qm::Json* end = qm::find_key(region, "loop_end");
  // Tested before strict_int is called, so an absent or null point means no loop and not an error.
  if (start == nullptr || end == nullptr || start->is_null() || end->is_null()) return std::nullopt;
  // Both points move by the same amount, so the loop keeps its length: 5000 to 9000 with a span
  // starting at 4800 becomes 200 to 4200.
  return std::make_pair(qm::strict_int(*start) - span_start, qm::strict_int(*end) - span_start);
}

}  // namespace qm::formats::gig
