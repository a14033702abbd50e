/*
 * Builds small audio files as strings in memory and takes such files apart again. On the way out,
 * integers become bytes of fixed order, bytes become chunks with an id and a size, and the joined
 * chunks are wrapped in a RIFF or FORM header. On the way back, a file is split into (id, body)
 * pairs, and the typed readers pick fields out of one body at fixed offsets. RIFF numbers are
 * little-endian and AIFF numbers big-endian, so the two families of helpers must not be mixed.
 * Absent or too short chunks give an empty result, not an exception. Nothing is shared between
 * calls.
 */
#pragma once
// Sample files made byte by byte (WAV with its sampler, cue, LIST, bext and
// iXML chunks; AIFF with INST and MARK) and a chunk reader of our own that
// reads back what a route wrote, independent of the code under test.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test::bytes {

inline std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Shifting instead of copying memory makes the byte order independent of the host: 0x01020304 is
// written as 04 03 02 01.
inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string be16(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string be32(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// There is no bounds check in the three getters: the caller must know that all the bytes from `at`
// on exist. The cast to unsigned char matters because a plain char may be signed, and a byte such
// as 0x80 would then be sign-extended and set all the higher bits.
inline std::uint32_t get_le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
inline std::uint16_t get_be16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}
inline std::uint32_t get_be32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

// `id` must be four characters long, as it is written unchanged. The size counts the body without
// its padding byte: a body of 3 bytes is stored with size 3 and followed by one zero, so that the
// next chunk starts at an even offset.
inline std::string chunk(std::string_view id, std::string_view body) {
  std::string s(id);
  s += le32(static_cast<std::uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
// The size field covers all that follows it, hence 4 more than the chunks for the "WAVE" tag. The
// chunks must already be padded, as `chunk` leaves them.
inline std::string riff(std::string_view chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + std::string(chunks);
}

// `fmt ` of integer PCM (format 1) or IEEE float (format 3).
inline std::string fmt_chunk(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, bool is_float = false) {
  std::string b = le16(is_float ? 3 : 1) + le16(channels) + le32(rate);
  // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 24 bits give 264600 and 6.
  b += le32(rate * channels * (bits / 8)) + le16(static_cast<std::uint16_t>(channels * (bits / 8))) + le16(bits);
  return chunk("fmt ", b);
}
// `fmt ` of WAVE_FORMAT_EXTENSIBLE integer PCM: `valid` bits in a
// `container`-bit word, the speakers of `mask`.
inline std::string fmt_extensible_chunk(std::uint32_t rate, std::uint16_t channels, std::uint16_t container,
                                        std::uint16_t valid, std::uint32_t mask) {
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (container / 8));
  std::string b = le16(0xFFFE) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(container);
  // 22 is the number of bytes after this field: 2 for the valid bits, 4 for the mask and 16 for
  // the sub-format. The body is 40 bytes in all, which is the least read_wav_format asks for
  // before it reads these fields.
  b += le16(22) + le16(valid) + le32(mask);
  // The explicit length is needed because the bytes contain zeros, at the first of which a plain
  // literal would end.
  b += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  return chunk("fmt ", b);
}
// For a plain format `valid_bits` equals `bits`, while `mask` and `sub_tag` stay 0; only the
// extensible form fills them separately.
struct WavFormat {
  std::uint16_t tag = 0, channels = 0, bits = 0, valid_bits = 0;
  std::uint32_t mask = 0;
  std::uint16_t sub_tag = 0;  // the extensible sub-format's coding
};
inline std::optional<WavFormat> read_wav_format(std::string_view file);
inline std::string data_int32(const std::vector<std::int32_t>& samples) {
  std::string b;
  for (std::int32_t v : samples) b += le32(static_cast<std::uint32_t>(v));
  return chunk("data", b);
}
// The samples are copied as they lie in memory, so the chunk is little-endian only on a
// little-endian host; data_double works the same way. The integer variants go through le16 and
// le32 and do not depend on the host.
inline std::string data_float(const std::vector<float>& samples) {
  std::string b(samples.size() * 4, '\0');
  std::memcpy(b.data(), samples.data(), b.size());
  return chunk("data", b);
}
inline std::string data_double(const std::vector<double>& samples) {
  std::string b(samples.size() * 8, '\0');
  std::memcpy(b.data(), samples.data(), b.size());
  return chunk("data", b);
}
inline std::string data_int16(const std::vector<std::int16_t>& samples) {
  std::string b;
  for (std::int16_t v : samples) b += le16(static_cast<std::uint16_t>(v));
  return chunk("data", b);
}

// One `smpl` loop: type 0 forward, 1 alternating, 2 backward; `end` is the
// last frame played (inclusive), as the chunk stores it.
struct SmplLoop {
  std::uint32_t type = 0, start = 0, end = 0;
  bool operator==(const SmplLoop&) const = default;
};
struct Smpl {
  std::uint32_t root = 60;
  std::uint32_t fraction = 0;  // of a semitone above the root, in 1/2^32
  std::vector<SmplLoop> loops;
};
// The fixed part is nine 32-bit words, 36 bytes, followed by 24 bytes for each loop. The third
// word is the sample period in nanoseconds, cut to an integer: 44100 Hz gives 22675. The root note
// lands at offset 12, the fraction at 16 and the loop count at 28, where read_smpl looks for them.
inline std::string smpl_chunk(const Smpl& s, std::uint32_t rate = 44100) {
  std::string b = le32(0) + le32(0) + le32(static_cast<std::uint32_t>(1000000000.0 / rate)) + le32(s.root);
  b += le32(s.fraction) + le32(0) + le32(0) + le32(static_cast<std::uint32_t>(s.loops.size())) + le32(0);
  for (std::size_t i = 0; i < s.loops.size(); ++i)
    b += le32(static_cast<std::uint32_t>(i)) + le32(s.loops[i].type) + le32(s.loops[i].start) + le32(s.loops[i].end) +
         le32(0) + le32(0);
  return chunk("smpl", b);
}

// The chunks of a RIFF/WAVE file in order, each id with its body.
inline std::vector<std::pair<std::string, std::string>> riff_chunks(std::string_view file) {
  std::vector<std::pair<std::string, std::string>> out;
  if (file.size() < 12 || file.substr(0, 4) != "RIFF") return out;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = get_le32(file, at + 4);
    const std::size_t body = at + 8;
    if (body + size > file.size()) break;
    out.emplace_back(std::string(file.substr(at, 4)), std::string(file.substr(body, size)));
    // The stored size leaves out the padding byte, so a body of odd length is followed by one byte
    // to skip.
    at = body + size + (size % 2);
  }
  return out;
}
// When an id occurs more than once, the first chunk wins. The body is returned as a copy and does
// not depend on `file` afterwards.
inline std::optional<std::string> riff_chunk(std::string_view file, std::string_view id) {
  for (auto& [name, body] : riff_chunks(file))
    if (name == id) return body;
  return std::nullopt;
}
inline std::optional<Smpl> read_smpl(std::string_view file) {
  const auto body = riff_chunk(file, "smpl");
  if (!body || body->size() < 36) return std::nullopt;
  Smpl s;
  s.root = get_le32(*body, 12);
  s.fraction = get_le32(*body, 16);
  const std::uint32_t count = get_le32(*body, 28);
  // The loop count is not taken at its word: reading stops at the last loop that fits in the body.
  // A body of 60 bytes that claims 2 loops gives one, as 36 + 24 = 60 and the second would need
  // 84.
  for (std::uint32_t i = 0; i < count && 36 + 24 * (i + 1) <= body->size(); ++i) {
    const std::size_t at = 36 + 24 * i;
    s.loops.push_back({get_le32(*body, at + 4), get_le32(*body, at + 8), get_le32(*body, at + 12)});
  }
  return s;
}
// A body under 16 bytes gives nullopt, since the bit depth is read from offsets 14 and 15. An
// extensible tag with fewer than 40 bytes is still returned, but with its plain fields only.
inline std::optional<WavFormat> read_wav_format(std::string_view file) {
  const auto body = riff_chunk(file, "fmt ");
  if (!body || body->size() < 16) return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>((*body)[at]) |
                                      static_cast<unsigned char>((*body)[at + 1]) << 8);
  };
  WavFormat f;
  f.tag = u16(0);
  f.channels = u16(2);
  f.bits = u16(14);
  f.valid_bits = f.bits;
  if (f.tag == 0xFFFE && body->size() >= 40) {
    f.valid_bits = u16(18);
    f.mask = get_le32(*body, 20);
    f.sub_tag = u16(24);
  }
  return f;
}
// The float samples of a WAV's `data` chunk (a float file's).
inline std::vector<float> read_float_data(std::string_view file) {
  std::vector<float> out;
  if (const auto body = riff_chunk(file, "data")) {
    out.resize(body->size() / 4);
    std::memcpy(out.data(), body->data(), out.size() * 4);
  }
  return out;
}

// The samples of an integer PCM WAV's `data` chunk (8 to 32 bits a
// sample, little-endian) as fractions of full scale.
inline std::vector<double> read_pcm_data(std::string_view file) {
  std::vector<double> out;
  const auto format = read_wav_format(file);
  const auto body = riff_chunk(file, "data");
  if (!format || !body || format->bits < 16) return out;
  const std::size_t width = format->bits / 8;
  for (std::size_t at = 0; at + width <= body->size(); at += width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>((*body)[at + i])) << (8 * i);
    // Moving the sample to the top of the word puts its sign bit where int32 has its own, so one
    // divisor, 2^31, serves each width. The 24-bit bytes 00 00 C0 make 0x00C00000, shifted
    // 0xC0000000, which is -0.5.
    v <<= 8 * (4 - width);
    out.push_back(static_cast<double>(static_cast<std::int32_t>(v)) / 2147483648.0);
  }
  return out;
}

// AIFF: the chunks of a FORM file in order.
inline std::vector<std::pair<std::string, std::string>> aiff_chunks(std::string_view file) {
  std::vector<std::pair<std::string, std::string>> out;
  if (file.size() < 12 || file.substr(0, 4) != "FORM") return out;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = get_be32(file, at + 4);
    const std::size_t body = at + 8;
    if (body + size > file.size()) break;
    out.emplace_back(std::string(file.substr(at, 4)), std::string(file.substr(body, size)));
    at = body + size + (size % 2);
  }
  return out;
}
inline std::optional<std::string> aiff_chunk(std::string_view file, std::string_view id) {
  for (auto& [name, body] : aiff_chunks(file))
    if (name == id) return body;
  return std::nullopt;
}

// A 16-bit AIFF at 44100 Hz (`channels` interleaved) with the given chunks
// after its sound.
inline std::string aiff_file(const std::vector<std::int16_t>& samples, std::string_view extra_chunks,
                             std::uint16_t channels = 1) {
  const auto aiff_chunk_of = [](std::string_view id, std::string_view body) {
    std::string s(id);
    s += be32(static_cast<std::uint32_t>(body.size()));
    s += body;
    if (body.size() % 2) s.push_back('\0');
    return s;
  };
  std::string comm = be16(channels) + be32(static_cast<std::uint32_t>(samples.size() / channels)) + be16(16);
  const unsigned char rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  comm.append(reinterpret_cast<const char*>(rate), 10);
  // Two zero words, the offset and the block size, come before the first sample.
  std::string ssnd = be32(0) + be32(0);
  for (std::int16_t v : samples) ssnd += be16(static_cast<std::uint16_t>(v));
  const std::string chunks = aiff_chunk_of("COMM", comm) + aiff_chunk_of("SSND", ssnd) + std::string(extra_chunks);
  return "FORM" + be32(static_cast<std::uint32_t>(chunks.size() + 4)) + "AIFF" + chunks;
}
// AIFF MARK with markers (id, position), each named "m<id>"; INST with its
// sustain loop between markers 1 and 2 played in `play_mode` (1 forward,
// 2 forward and back).
inline std::string aiff_mark_chunk(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& markers) {
  std::string body = be16(static_cast<std::uint16_t>(markers.size()));
  for (const auto& [id, position] : markers) {
    body += be16(id) + be32(position);
    const std::string name = "m" + std::to_string(id);
    body.push_back(static_cast<char>(name.size()));
    body += name;
    // The length byte and the name together must fill an even number of bytes. "m1" takes 3 and
    // gets a zero, "m10" takes 4 and gets none. read_markers and read_aiff_inst skip by the same
    // rule, so the three must change together.
    if ((name.size() + 1) % 2) body.push_back('\0');
  }
  std::string s = "MARK" + be32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
// The sustain loop names markers 1 and 2 by id, so the file also needs a MARK chunk with those ids
// for the loop to have positions. The body is always 20 bytes, an even number that needs no
// padding.
inline std::string aiff_inst_chunk(int base_note, int detune, std::uint16_t play_mode) {
  std::string body;
  body.push_back(static_cast<char>(base_note));
  body.push_back(static_cast<char>(static_cast<signed char>(detune)));
  body += std::string{0, 127, 1, 127};          // key and velocity ranges
  body += be16(0);                              // gain
  body += be16(play_mode) + be16(1) + be16(2);  // sustain loop
  body += be16(0) + be16(0) + be16(0);          // no release loop
  return "INST" + be32(static_cast<std::uint32_t>(body.size())) + body;
}
// Every field of an INST chunk: both loops as (play mode, begin marker id,
// end marker id).
struct FullInst {
  int base_note = 60, detune = 0, low_note = 0, high_note = 127, low_velocity = 1, high_velocity = 127, gain = 0;
  int sustain_mode = 0, sustain_begin = 0, sustain_end = 0;
  int release_mode = 0, release_begin = 0, release_end = 0;
  bool operator==(const FullInst&) const = default;
};
// Six single bytes and seven 16-bit words make the 20 bytes that read_full_inst expects. Negative
// values are stored in two's complement: a detune of -50 becomes the byte 0xCE, and a gain of -3
// the bytes FF FD.
inline std::string aiff_full_inst_chunk(const FullInst& i) {
  std::string body;
  for (int v : {i.base_note, i.detune, i.low_note, i.high_note, i.low_velocity, i.high_velocity})
    body.push_back(static_cast<char>(static_cast<signed char>(v)));
  for (int v : {i.gain, i.sustain_mode, i.sustain_begin, i.sustain_end, i.release_mode, i.release_begin, i.release_end})
    body += be16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  return "INST" + be32(static_cast<std::uint32_t>(body.size())) + body;
}
inline std::optional<FullInst> read_full_inst(std::string_view file) {
  const auto b = aiff_chunk(file, "INST");
  if (!b || b->size() < 20) return std::nullopt;
  const auto s8 = [&](std::size_t at) { return static_cast<int>(static_cast<signed char>((*b)[at])); };
  const auto s16 = [&](std::size_t at) { return static_cast<int>(static_cast<std::int16_t>(get_be16(*b, at))); };
  // The values are listed in the order in which FullInst declares its members, so a member moved
  // there must be moved here as well.
  return FullInst{s8(0),  s8(1),   s8(2),   s8(3),   s8(4),   s8(5),  s16(6),
                  s16(8), s16(10), s16(12), s16(14), s16(16), s16(18)};
}
struct AiffMarker {
  int id = 0;
  std::uint32_t position = 0;
  std::string name;
  bool operator==(const AiffMarker&) const = default;
};
// AIFF MARK with the markers given, each with its own name.
inline std::string aiff_named_mark_chunk(const std::vector<AiffMarker>& markers) {
  std::string body = be16(static_cast<std::uint16_t>(markers.size()));
  for (const AiffMarker& m : markers) {
    body += be16(static_cast<std::uint16_t>(m.id)) + be32(m.position);
    body.push_back(static_cast<char>(m.name.size()));
    body += m.name;
    if ((m.name.size() + 1) % 2) body.push_back('\0');
  }
  std::string s = "MARK" + be32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
inline std::vector<AiffMarker> read_markers(std::string_view file) {
  std::vector<AiffMarker> out;
  const auto mark = aiff_chunk(file, "MARK");
  if (!mark || mark->size() < 2) return out;
  std::size_t at = 2;
  // Each marker needs 7 bytes before its name: 2 for the id, 4 for the position and 1 for the
  // length. A count larger than the chunk holds therefore ends the loop early, and substr shortens
  // a name that is cut off by the end.
  for (std::uint16_t i = 0; i < get_be16(*mark, 0) && at + 7 <= mark->size(); ++i) {
    const std::size_t name = static_cast<unsigned char>((*mark)[at + 6]);
    out.push_back(
        {static_cast<std::int16_t>(get_be16(*mark, at)), get_be32(*mark, at + 2), mark->substr(at + 7, name)});
    at += 7 + name + ((name + 1) % 2);
  }
  return out;
}

struct AiffInst {
  int base_note = 0, detune = 0, play_mode = 0;
  std::uint32_t begin = 0, end = 0;  // the sustain loop's marker positions
};
// The INST chunk and the positions of the markers its sustain loop names.
inline std::optional<AiffInst> read_aiff_inst(std::string_view file) {
  const auto inst = aiff_chunk(file, "INST");
  const auto mark = aiff_chunk(file, "MARK");
  if (!inst || inst->size() < 20) return std::nullopt;
  AiffInst out;
  out.base_note = static_cast<unsigned char>((*inst)[0]);
  out.detune = static_cast<signed char>((*inst)[1]);
  out.play_mode = get_be16(*inst, 8);
  const std::uint16_t begin_id = get_be16(*inst, 10), end_id = get_be16(*inst, 12);
  if (mark && mark->size() >= 2) {
    std::size_t at = 2;
    for (std::uint16_t i = 0; i < get_be16(*mark, 0) && at + 7 <= mark->size(); ++i) {
      const std::uint16_t id = get_be16(*mark, at);
      const std::uint32_t position = get_be32(*mark, at + 2);
      const std::size_t name = static_cast<unsigned char>((*mark)[at + 6]);
      // The step to the next marker may come before the comparisons because they use the id and
      // position already read. If an id occurs twice, the later marker's position stays.
      at += 7 + name + ((name + 1) % 2);
      if (id == begin_id) out.begin = position;
      if (id == end_id) out.end = position;
    }
  }
  return out;
}

// A file that can't be opened gives an empty string, just as an empty file does, so callers can't
// tell the two apart.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// An existing file is replaced as a whole. A failed open or write is not reported; the data is
// flushed when the stream closes on return.
inline void spit(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A mono float wave that peaks at `peak` (a DAW's render above 0 dBFS): a
// sine of `frames` frames, its period 100 frames.
inline std::vector<float> float_overs(std::size_t frames, float peak) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(peak * std::sin(6.283185307179586 * static_cast<double>(i) / 100.0));
  return out;
}

}  // namespace qm::test::bytes
