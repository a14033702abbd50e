/*
 * Walks the chunks of a FORM/YTWV stream and hands out its format, markers and sample bytes. Each
 * chunk body is wrapped in a reader that checks bounds, so a damaged length ends in a PpfError and
 * not in a read outside the data. The format and sample chunks may come in either order and are
 * compared only once the walk is over. Decoding is a separate step that checks bit depth and size
 * again, so parsing alone accepts waves that the 16-bit decode refuses.
 */
#include "formats/ppf/ppf_ytwv.hpp"

#include <cmath>

#include "common/hash.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"

namespace qm::formats::ppf {

namespace {

[[noreturn]] void malformed(const std::string& what) { throw PpfError("malformed YTWV wave: " + what); }

// Checked big-endian reads inside one chunk body.
class Body {
 public:
  Body(std::string_view bytes, std::string_view tag) : b_(bytes), tag_(tag) {}
  std::uint64_t be(std::size_t at, int width, std::string_view field) const {
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end.
    if (at > b_.size() || b_.size() - at < static_cast<std::size_t>(width))
      malformed(std::string(tag_) + " " + std::string(field) + " at " + std::to_string(at) + " runs past the " +
                std::to_string(b_.size()) + "-byte chunk body");
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b_[at + static_cast<std::size_t>(i)]);
    return v;
  }
  std::int64_t s16(std::size_t at, std::string_view field) const {
    // The cast through 16 bits restores the sign: bytes FF FE read as 65534 and come out as -2.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(be(at, 2, field)));
  }
  std::size_t size() const { return b_.size(); }
  std::string_view bytes() const { return b_; }

 private:
  std::string_view b_, tag_;
};

// The rate is an 80-bit extended float: a 16-bit exponent biased by 16383 and a mantissa whose top
// bit stands for 1, hence the division by 2^63. For 44100 the exponent is 16398, so the power is
// 15, and the mantissa is about 1.345825; 1.345825 x 32768 gives 44100. A set sign bit adds 32768
// to the exponent and is refused as out of range.
std::int64_t decode_rate(std::uint64_t exponent, std::uint64_t mantissa) {
  if (mantissa == 0) return 0;
  const std::int64_t power = static_cast<std::int64_t>(exponent) - 16383;
  if (power >= 1024) malformed("sample rate out of range");
  const double rate = std::ldexp(static_cast<double>(mantissa) / 9223372036854775808.0, static_cast<int>(power));
  // A rate that is not finite or does not fit a signed 32-bit integer would
  // make every size worked out from it meaningless.
  if (!std::isfinite(rate)) malformed("sample rate out of range");
  const double rounded = qm::round_half_even(rate);
  if (rounded > 2147483647.0) malformed("sample rate out of range");
  // 0 is a wave that states no rate; any other outside what a sound file
  // may carry is damage, and its conversions would ask for gigabytes.
  if (rounded != 0.0 && !qm::readable_sample_rate(rounded)) malformed(qm::unreadable_rate_text(rounded));
  return static_cast<std::int64_t>(rounded);
}

// The first 18 bytes are the fixed AIFF layout: channels, frames, bits and the ten-byte rate. What
// follows is optional and may name a compression.
YtwvFormat read_comm(const Body& body) {
  if (body.size() < 18) throw PpfError("YTWV COMM is too short");
  YtwvFormat f{};
  f.channels = body.s16(0, "channel count");
  f.frames = static_cast<std::int64_t>(body.be(2, 4, "frame count"));
  f.bits = body.s16(6, "bit depth");
  f.sample_rate = decode_rate(body.be(8, 2, "rate exponent"), body.be(10, 8, "rate mantissa"));
  if (body.size() > 18) {
    const std::string_view type = body.bytes().substr(18, 4);
    // The explicit length is needed, as a plain literal would end at its first zero byte. A type
    // cut short to one to three bytes matches neither accepted form and is refused.
    if (!type.empty() && type != "NONE" && type != std::string_view("\0\0\0\0", 4))
      throw PpfError("unsupported YTWV compression " + bytes_literal(type));
  }
  if (f.channels < 1) malformed("COMM declares " + std::to_string(f.channels) + " channel(s)");
  return f;
}

void read_marks(const Body& body, std::vector<YtwvMarker>& marks) {
  const auto count = static_cast<std::size_t>(body.be(0, 2, "marker count"));
  // Every entry needs at least 7 bytes: the count is checked before any is read.
  if (2 + 7 * count > body.size())
    malformed("MARK declares " + std::to_string(count) + " markers in a " + std::to_string(body.size()) +
              "-byte chunk body");
  std::size_t at = 2;
  for (std::size_t k = 0; k < count; ++k) {
    YtwvMarker m;
    m.id = body.s16(at, "marker id");
    m.position = static_cast<std::int64_t>(body.be(at + 2, 4, "marker position"));
    const auto n = static_cast<std::size_t>(body.be(at + 6, 1, "marker name length"));
    // substr cuts a name that runs past the body instead of failing. The next entry would then
    // start beyond the end, where its first read is refused.
    const std::string_view raw = body.bytes().substr(std::min(at + 7, body.size()), n);
    // Bytes outside ASCII have no known encoding here, so each becomes one U+FFFD and the name
    // stays valid UTF-8.
    for (char c : raw) m.name += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xEF\xBF\xBD";
    marks.push_back(std::move(m));
    // Entries are padded to an even length: a 4-byte name takes 7 + 4 + 1 = 12 bytes, a 5-byte
    // name exactly 12.
    at += 7 + n + ((7 + n) % 2);
  }
}

}  // namespace

// The size in the FORM header is not consulted: the walk runs to the end of `data`, and a tail
// shorter than a chunk header is ignored. Chunks with unknown tags are skipped. The bytes behind
// `data` must outlive the result, because its samples are not copied.
YtwvWave parse_ytwv(std::string_view data) {
  if (data.size() < 12 || data.substr(0, 4) != "FORM" || data.substr(8, 4) != "YTWV")
    throw PpfError("not a FORM/YTWV stream");
  YtwvWave w;
  std::optional<YtwvFormat> comm;
  std::optional<std::string_view> pcm;
  bool compressed = false;
  const auto len = static_cast<std::int64_t>(data.size());
  std::int64_t pos = 12;
  while (pos + 8 <= len) {
    const std::string_view tag = data.substr(static_cast<std::size_t>(pos), 4);
    const Body header(data.substr(static_cast<std::size_t>(pos + 4), 4), "chunk");
    const auto size = static_cast<std::int64_t>(header.be(0, 4, "size"));
    if (pos + 8 + size > len) throw PpfError("YTWV chunk " + bytes_literal(tag) + " overruns the stream");
    const Body body(data.substr(static_cast<std::size_t>(pos + 8), static_cast<std::size_t>(size)), tag);
    if (tag == "COMM") {
      comm = read_comm(body);
    } else if (tag == "MARK") {
      // Markers from several MARK chunks add up, whereas a repeated COMM, INST or SSND replaces
      // the one before.
      read_marks(body, w.marks);
    } else if (tag == "INST") {
      w.inst = qm::hex_lower(reinterpret_cast<const std::uint8_t*>(body.bytes().data()), body.size());
    } else if (tag == "APCp" || tag == "WXC1") {
      compressed = true;
    } else if (tag == "SSND") {
      if (size < 8) throw PpfError("YTWV SSND is too short");
      const auto offset = body.be(0, 4, "data offset");
      // The data begins after the 8-byte SSND header plus the stated offset. An offset at or past
      // the end gives an empty view, which the size comparison below refuses if COMM promises any
      // bytes.
      pcm = offset + 8 >= body.size() ? std::string_view() : body.bytes().substr(static_cast<std::size_t>(8 + offset));
    }
    // Chunks are padded to even lengths, the size field not counting the pad: a 5-byte body moves
    // on by 14. A missing pad after the last chunk just ends the loop.
    pos += 8 + size + size % 2;
  }
  if (!comm || !pcm) {
    // Compressed chunks matter only when COMM or SSND is absent; a stream that has both is read
    // normally.
    if (compressed) throw PpfError(std::string(COMPRESSED_WAVE_MESSAGE));
    throw PpfError("YTWV is missing COMM or SSND");
  }
  // The fields are at most 32, 15 and 12 bits wide here, so the product stays below 2^59 and
  // cannot overflow.
  const std::int64_t expected = comm->frames * comm->channels * qm::floor_div(comm->bits, std::int64_t{8});
  if (static_cast<std::int64_t>(pcm->size()) < expected)
    throw PpfError("YTWV SSND holds " + std::to_string(pcm->size()) + " bytes but COMM promises " +
                   std::to_string(expected));
  w.comm = *comm;
  w.pcm_be = *pcm;
  return w;
}

namespace {

// Gives the number of interleaved samples, not frames: 1000 stereo frames count as 2000. It does
// not rely on parse_ytwv having checked the wave, so the decode loop can index freely.
std::size_t pcm16_count(const YtwvWave& w) {
  if (w.comm.bits != 16) throw PpfError("unsupported YTWV bit depth " + std::to_string(w.comm.bits));
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, w.comm.frames * w.comm.channels));
  if (w.pcm_be.size() / 2 < count)
    throw PpfError("YTWV SSND holds " + std::to_string(w.pcm_be.size()) + " bytes but COMM promises " +
                   std::to_string(2 * count));
  return count;
}

}  // namespace

void _check_pcm16(const YtwvWave& w) { (void)pcm16_count(w); }

std::vector<std::int16_t> _decode_pcm(const YtwvWave& w) {
  const std::size_t count = pcm16_count(w);
  std::vector<std::int16_t> out(count);
  const auto* src = reinterpret_cast<const unsigned char*>(w.pcm_be.data());
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((src[2 * i] << 8) | src[2 * i + 1]));
  return out;
}

// A key absent from both records reads as null on both sides and is no mismatch; absent from one,
// it is reported against null. An empty result means the halves agree in all compared fields.
std::vector<std::string> _stereo_mismatches(const qm::Json& left, const qm::Json& right, const YtwvWave& lw,
                                            const YtwvWave& rw) {
  std::vector<std::string> out;
  for (const char* key : {"sampleSize", "startPoint", "loopStartPoint", "loopEndPoint", "waveType"}) {
    const qm::Json l = left.value(key, qm::Json()), r = right.value(key, qm::Json());
    if (l != r) out.push_back(std::string(key) + ": L=" + qm::value_repr(l) + " R=" + qm::value_repr(r));
  }
  const std::pair<const char*, std::int64_t YtwvFormat::*> fields[] = {{"bits", &YtwvFormat::bits},
                                                                       {"sample_rate", &YtwvFormat::sample_rate},
                                                                       {"frames", &YtwvFormat::frames},
                                                                       {"channels", &YtwvFormat::channels}};
  for (const auto& [name, member] : fields) {
    const std::int64_t l = lw.comm.*member, r = rw.comm.*member;
    if (l != r) out.push_back(std::string("COMM.") + name + ": L=" + std::to_string(l) + " R=" + std::to_string(r));
  }
  return out;
}

}  // namespace qm::formats::ppf
