/*
 * Builds the chunks and records of a KMP as byte strings and writes whole KSF files, with
 * multi-byte numbers big-endian. chunk frames a payload such as msp1's header or the joined
 * rlp1_record results; write_ksf lays out its own two chunks and hands the finished bytes to
 * atomic_write. Numbers too large for a 32-bit field throw ValueError, while names, keys and
 * tuning are cut, masked or clamped to fit.
 */
#include "formats/korg/korg_files.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"

namespace qm::formats::korg {

namespace {

void put_u32(std::string& out, std::uint64_t value, const char* what) {
  if (value > 0xFFFFFFFFull) throw ValueError(std::string(what) + " does not fit 32 bits: " + std::to_string(value));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Stops a negative before the cast, which would turn -1 into a huge number and put that in
// put_u32's message.
std::uint64_t unsigned_field(std::int64_t value, const char* what) {
  if (value < 0) throw ValueError(std::string(what) + " does not fit 32 bits: " + std::to_string(value));
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string chunk(std::string_view tag, std::string_view payload) {
  std::string out(tag);
  put_u32(out, payload.size(), "chunk size");
  out.append(payload);
  return out;
}

// Counts code points, not bytes: a two-byte "é" becomes one '?', and the result is 16 bytes
// whatever the input.
std::string name16(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  for (char32_t cp : utf8_decode(name)) {
    if (count == 16) break;
    out += cp < 0x80 ? static_cast<char>(cp) : '?';
    ++count;
  }
  out.append(16 - count, ' ');
  return out;
}

std::string msp1(std::string_view name, std::int64_t zone_count) {
  std::string out = name16(name);
  // Only the low byte is kept, so write_kmp checks the count against MAX_ZONES before calling.
  out += static_cast<char>(static_cast<std::uint64_t>(zone_count) & 0xFF);
  out += '\0';
  return out;
}

std::string rlp1_record(std::int64_t original_key, std::int64_t top_key, std::int64_t tune_cents,
                        std::string_view filename) {
  std::string out;
  out += static_cast<char>(static_cast<std::uint64_t>(original_key) & 0x7F);
  out += static_cast<char>(static_cast<std::uint64_t>(top_key) & 0x7F);
  out += static_cast<char>(static_cast<std::int8_t>(std::clamp<std::int64_t>(tune_cents, -99, 99)));
  out += '\0';
  out += '\x40';
  out += '\0';
  // A name such as MS000001.KSF fills all 12 bytes and leaves no terminating zero; shorter ones
  // are zero-padded.
  std::string name(filename.substr(0, 12));
  name.resize(12, '\0');
  return out + name;
}

void write_ksf(const std::string& path, std::span<const std::int16_t> pcm16, std::int64_t sample_rate,
               std::string_view sample_name, std::optional<std::int64_t> loop_start,
               std::optional<std::int64_t> loop_end) {
  const auto frames = static_cast<std::int64_t>(pcm16.size());
  const bool looped = loop_start && loop_end && *loop_start >= 0 && *loop_start < *loop_end && *loop_end <= frames;
  const std::int64_t start = looped ? *loop_start : 0;
  // loop_end is exclusive but the stored end is the last frame played: a loop of 100 to 500 stores
  // 100 and 499. Unlooped, it is the sample's last frame, or 0 when empty.
  const std::int64_t end_frame = looped ? *loop_end - 1 : std::max<std::int64_t>(frames - 1, 0);

  std::string smp1 = name16(sample_name);
  put_u32(smp1, 0, "");
  put_u32(smp1, 0, "");
  put_u32(smp1, unsigned_field(start, "loop start"), "loop start");
  put_u32(smp1, unsigned_field(end_frame, "end frame"), "end frame");

  // The whole file is built in one buffer, the samples converted in one
  // pass, so a long sample is held once.
  std::string bytes = chunk("SMP1", smp1);
  bytes.reserve(bytes.size() + 8 + static_cast<std::size_t>(KSF_HEADER_BYTES) + 2 * pcm16.size());
  bytes += "SMD1";
  // The size is known beforehand, so the samples go straight into this buffer without passing
  // through chunk.
  put_u32(bytes, static_cast<std::uint64_t>(KSF_HEADER_BYTES) + 2 * pcm16.size(), "SMD1 size");
  put_u32(bytes, unsigned_field(sample_rate, "sample rate"), "sample rate");
  bytes += static_cast<char>(looped ? KSF_ATTR_LOOP : KSF_ATTR_ONE_SHOT);
  bytes += '\0';
  bytes += '\x01';
  bytes += '\x10';
  put_u32(bytes, static_cast<std::uint64_t>(frames), "frame count");
  const std::size_t at = bytes.size();
  bytes.resize(at + 2 * pcm16.size());
  char* out = bytes.data() + at;
  for (const std::int16_t s : pcm16) {
    const auto u = static_cast<std::uint16_t>(s);
    *out++ = static_cast<char>(u >> 8);
    *out++ = static_cast<char>(u & 0xFF);
  }
  atomic_write(path, bytes);
}

}  // namespace qm::formats::korg
