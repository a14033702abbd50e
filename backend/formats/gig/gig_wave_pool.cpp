// The sample side of the GIG reader: pool table, wave pool and wave decoding.
#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "formats/gig/gig_helper.hpp"

namespace qm::formats::gig {

namespace {

// A reversed range counts as empty; a plain subtraction of unsigned values would wrap to a huge
// length.
std::size_t length_of(const ByteRange& r) { return r.second > r.first ? r.second - r.first : 0; }

void append_u32(std::string& out, std::uint64_t v) {
  // Low byte first, as RIFF sizes are stored. Bits above the 32nd are dropped, so extract_wave_pcm
  // checks the total size before it calls this.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV image of a built header, the wave's data bytes in place in the file
// image, and the data pad byte, served to libsndfile as one stream.
struct VirtualImage {
  std::string head;
  // A view and not a copy, so the bytes behind it must stay alive for as long as libsndfile reads
  // from the image.
  std::string_view body;
  std::size_t pad = 0;
  // The one position that the seek, read and tell callbacks share; seeking keeps it within 0 and
  // size().
  sf_count_t pos = 0;
  sf_count_t size() const { return static_cast<sf_count_t>(head.size() + body.size() + pad); }
};

sf_count_t vio_length(void* user) { return static_cast<VirtualImage*>(user)->size(); }

sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  auto* img = static_cast<VirtualImage*>(user);
  sf_count_t to = offset;
  if (whence == SEEK_CUR) to = img->pos + offset;
  if (whence == SEEK_END) to = img->size() + offset;
  // A seek beyond either end stops at that end and reports where it landed: in an image of 100
  // bytes, 10 past the end gives 100.
  img->pos = std::clamp<sf_count_t>(to, 0, img->size());
  return img->pos;
}

sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  auto* img = static_cast<VirtualImage*>(user);
  auto* out = static_cast<char*>(ptr);
  sf_count_t done = 0;
  // One request may cross from the header into the body and on to the pad, so each pass copies
  // from the part that holds the position. With a 44-byte header, 64 bytes asked for at position
  // 40 come as 4 from the header and 60 from the body. The count falls short only at the end of
  // the image.
  while (done < count && img->pos < img->size()) {
    const auto pos = static_cast<std::size_t>(img->pos);
    const auto want = static_cast<std::size_t>(count - done);
    std::size_t n = 0;
    if (pos < img->head.size()) {
      n = std::min(want, img->head.size() - pos);
      std::memcpy(out + done, img->head.data() + pos, n);
    } else if (pos < img->head.size() + img->body.size()) {
      const std::size_t at = pos - img->head.size();
      n = std::min(want, img->body.size() - at);
      std::memcpy(out + done, img->body.data() + at, n);
    } else {
      n = std::min(want, img->head.size() + img->body.size() + img->pad - pos);
      std::memset(out + done, 0, n);
    }
    done += static_cast<sf_count_t>(n);
    img->pos += static_cast<sf_count_t>(n);
  }
  return done;
}

// The image is opened for reading only; this fills the write slot of the callback table and
// accepts no bytes.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<VirtualImage*>(user)->pos; }

std::optional<std::string> output_subtype(std::string_view fmt) {
  if (fmt.size() < 16) return std::nullopt;
  const ByteView v(fmt);
  int tag = v.u16(0);
  int bits = v.u16(14);
  // In the extensible form the real format tag is at byte 24, and the valid bits at byte 18
  // replace the container size unless they are 0. A 32-bit container with 24 valid bits therefore
  // reports PCM_24.
  if (tag == 65534 && fmt.size() >= 40) {
    const int valid = v.u16(18);
    tag = v.u16(24);
    if (valid != 0) bits = valid;
  }
  if (tag == 1) {
    switch (bits) {
      case 8: return "PCM_U8";
      case 16: return "PCM_16";
      case 24: return "PCM_24";
      case 32: return "PCM_32";
      default: return std::nullopt;
    }
  }
  if (tag == 3 && bits == 32) return "FLOAT";
  if (tag == 3 && bits == 64) return "DOUBLE";
  return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> parse_ptbl(std::string_view data, std::size_t start, std::size_t end) {
  std::vector<std::uint64_t> offsets;
  const auto ptbl = find_chunk(data, start, end, reader::CHUNK_PTBL);
  // A missing table, or one too short for its header size and entry count, gives an empty list and
  // no error.
  if (!ptbl || length_of(*ptbl) < 8) return offsets;
  const ByteView v(data);
  const std::uint64_t header = v.u32(ptbl->first);
  std::uint64_t n = v.u32(ptbl->first + 4);
  const std::uint64_t entries = ptbl->first + header;
  // Signed on purpose: a header size that points past the chunk gives a negative remainder, which
  // matches no entry layout and leaves 0 entries available below.
  const std::int64_t remaining = static_cast<std::int64_t>(ptbl->second) - static_cast<std::int64_t>(entries);
  // Entries are taken as 64-bit only when they fill the rest of the chunk exactly. With 3 entries,
  // 24 remaining bytes mean 64-bit offsets and 12 bytes mean 32-bit ones.
  if (n > 0 && remaining == static_cast<std::int64_t>(8 * n)) {
    offsets.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto at = static_cast<std::size_t>(entries + 8 * k);
      // The high half comes first, although each half is little-endian: halves of 1 and 0x10 give
      // 0x100000010.
      offsets.push_back((static_cast<std::uint64_t>(v.u32(at)) << 32) | v.u32(at + 4));
    }
    return offsets;
  }
  const auto available = static_cast<std::uint64_t>(std::max<std::int64_t>(0, remaining) / 4);
  if (n > available) {
    qm::log_line("GIG", "ptbl declares " + std::to_string(n) + " wave entries but holds " + std::to_string(available) +
                            "; the rest are treated as missing.");
    // The count comes from the file, so it is cut before reserve; otherwise a small damaged table
    // could ask for billions of entries.
    n = available;
  }
  offsets.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) offsets.push_back(v.u32(static_cast<std::size_t>(entries + 4 * k)));
  return offsets;
}

std::map<std::uint64_t, WaveEntry> walk_wave_pool(std::string_view data, std::size_t wvpl_start, std::size_t wvpl_end) {
  std::map<std::uint64_t, WaveEntry> pool;
  const ByteView v(data);
  wvpl_end = std::min(wvpl_end, data.size());
  std::uint64_t p = wvpl_start;
  while (p + 8 <= wvpl_end) {
    const auto at = static_cast<std::size_t>(p);
    const std::uint64_t size = v.u32(at + 4);
    const std::uint64_t body = p + 8;
    // The declared size may run past the pool, so the search for inner chunks is held to the bytes
    // that are there.
    const std::uint64_t body_end = std::min<std::uint64_t>(wvpl_end, body + size);
    if (v.bytes(at, 4) == "LIST" && body + 4 <= data.size() && v.bytes(static_cast<std::size_t>(body), 4) == "wave") {
      const auto first = static_cast<std::size_t>(body + 4);
      // A LIST smaller than its own four-byte type would end before `first`; it is searched as an
      // empty range instead.
      const std::size_t last = std::max(first, static_cast<std::size_t>(body_end));
      WaveEntry w;
      w.compressed = find_chunk(data, first, last, reader::CHUNK_EWAV).has_value();
      w.fmt = find_chunk(data, first, last, reader::CHUNK_FMT);
      w.data = find_chunk(data, first, last, reader::CHUNK_DATA);
      w.name = read_name(data, first, last, "");
      if (const auto smpl = find_chunk(data, first, last, reader::CHUNK_SMPL); smpl && length_of(*smpl) >= 44) {
        // The loop count is at byte 28, and the first loop's record ends at byte 60, so both are
        // checked before it is read. Further loops are not read.
        if (v.u32(smpl->first + 28) > 0 && length_of(*smpl) >= 60) {
          w.loop_start = v.u32(smpl->first + 44);
          // The smpl chunk names the last frame played, while this end is exclusive: 100 to 199 is
          // kept as 100 and 200. The addition is done in 64 bits so that the largest value does
          // not wrap.
          w.loop_end = static_cast<std::int64_t>(v.u32(smpl->first + 48)) + 1;
        }
      }
      // The key is the chunk's distance from the start of the pool, not its position in the file,
      // as pool table offsets are counted.
      pool.emplace(p - wvpl_start, std::move(w));
    }
    // Advances by the declared size, not the clamped one, so an oversized chunk ends the walk. Odd
    // sizes carry a pad byte: size 5 at 100 puts the next chunk at 114.
    p = body + size + (size % 2);
  }
  return pool;
}

// Describes the samples without decoding them; the result's bytes are a view into the file image
// or into `held`. An empty result means the wave has to go through extract_wave_pcm.
std::optional<PlainPcm> plain_pcm(std::string_view data, const WaveEntry& wave_entry,
                                  std::optional<std::string_view> held) {
  if (wave_entry.compressed || !wave_entry.fmt || !wave_entry.data || length_of(*wave_entry.fmt) < 16)
    return std::nullopt;
  const ByteView v(data);
  const std::size_t fmt = wave_entry.fmt->first;
  const int tag = v.u16(fmt);
  const int channels = v.u16(fmt + 2);
  const std::uint32_t rate = v.u32(fmt + 4);
  const int align = v.u16(fmt + 12);
  const int bits = v.u16(fmt + 14);
  if (tag != 1 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels < 1 || channels > 2 || rate == 0 ||
      rate > 0x7FFFFFFFU || align != channels * bits / 8)
    return std::nullopt;
  // A wave no WAV can hold is refused by the decoding path, with its message.
  const std::uint64_t fmt_size = length_of(*wave_entry.fmt), data_size = length_of(*wave_entry.data);
  if (12 + fmt_size + fmt_size % 2 + 8 + data_size + data_size % 2 > 0xFFFFFFFFULL) return std::nullopt;
  PlainPcm out;
  out.channels = channels;
  out.sample_rate = static_cast<int>(rate);
  out.sample_bytes = bits / 8;
  // Only whole frames count: 1003 bytes of 16-bit stereo, at 4 bytes a frame, give 250 frames, and
  // the last 3 bytes are left out.
  out.frames = static_cast<std::int64_t>(length_of(*wave_entry.data) / static_cast<std::size_t>(align));
  const std::size_t whole = static_cast<std::size_t>(out.frames) * static_cast<std::size_t>(align);
  out.bytes = held ? held->substr(0, whole) : v.bytes(wave_entry.data->first, whole);
  out.subtype = bits == 8 ? "PCM_U8" : "PCM_" + std::to_string(bits);
  return out;
}

std::optional<std::uint32_t> declared_wave_rate(std::string_view data, const WaveEntry& wave_entry) {
  // Needs only the first 8 bytes of the format chunk, so it also answers for compressed waves and
  // formats that plain_pcm turns down.
  if (!wave_entry.fmt || length_of(*wave_entry.fmt) < 8) return std::nullopt;
  return ByteView(data).u32(wave_entry.fmt->first + 4);
}

std::optional<DecodedWave> extract_wave_pcm(std::string_view data, const WaveEntry& wave_entry,
                                            std::optional<std::string_view> held) {
  if (!wave_entry.fmt || !wave_entry.data) return std::nullopt;
  const ByteView v(data);
  const std::string_view fmt = v.bytes(wave_entry.fmt->first, length_of(*wave_entry.fmt));
  VirtualImage img;
  img.body = held ? held->substr(0, length_of(*wave_entry.data))
                  : v.bytes(wave_entry.data->first, length_of(*wave_entry.data));
  img.pad = img.body.size() % 2;
  // Counts everything after the first 8 bytes of the image: 12 for the WAVE tag and fmt header, 8
  // for the data header, and both bodies with their padding. A 16-byte format and 1000 data bytes
  // give 1036.
  const std::uint64_t riff_size = 12 + fmt.size() + fmt.size() % 2 + 8 + img.body.size() + img.pad;
  if (riff_size > 0xFFFFFFFFULL)
    throw WaveDecodeError("wave too large to decode (" + std::to_string(riff_size + 8) + " bytes)");
  img.head = "RIFF";
  append_u32(img.head, riff_size);
  img.head += "WAVEfmt ";
  append_u32(img.head, fmt.size());
  img.head += fmt;
  if (fmt.size() % 2 == 1) img.head.push_back('\0');
  img.head += "data";
  // The size field leaves out the pad byte, which counts only in the RIFF size and in the image's
  // length.
  append_u32(img.head, img.body.size());

  SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &img);
  if (file == nullptr) throw WaveDecodeError(sf_strerror(nullptr));
  // Closes the file on every way out, including the throws below. It is declared after `img`, so
  // it is destroyed first and the callbacks never see a dead image.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};

  DecodedWave wave;
  wave.channels = info.channels;
  wave.sample_rate = info.samplerate;
  wave.subtype = output_subtype(fmt);
  // The frame count comes from the data bytes actually present, so the
  // buffer is bounded by the file.
  const auto samples = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(std::max(info.channels, 0));
  sf_count_t got = 0;
  // Integer PCM, 8-bit included, goes into `ints`, and everything else, including a format without
  // a known subtype, into `doubles`; only one of the two is filled.
  if (wave.subtype && wave.subtype->rfind("PCM_", 0) == 0) {
    wave.ints.resize(samples);
    got = sf_readf_int(file, wave.ints.data(), info.frames);
    wave.ints.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * static_cast<std::size_t>(info.channels));
  } else {
    wave.doubles.resize(samples);
    got = sf_readf_double(file, wave.doubles.data(), info.frames);
    wave.doubles.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
                        static_cast<std::size_t>(info.channels));
  }
  // Checked after the read, so an error in mid-stream discards the partial wave and does not
  // return it as a shorter one.
  if (sf_error(file) != SF_ERR_NO_ERROR) throw WaveDecodeError(sf_strerror(file));
  wave.frames = std::max<sf_count_t>(got, 0);
  return wave;
}

}  // namespace qm::formats::gig
