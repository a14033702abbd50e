#pragma once
// Packs and waves assembled byte by byte from the container's tables, never
// through the code under test, so that every edge case of the layout can be
// built: odd sizes, bad tags, overruns, missing chunks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"

namespace qm::formats::ppf::test {

inline std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// One chunk: tag, size, payload. `declared` overrides the size field.
inline std::string raw_chunk(std::string_view tag, std::string_view payload,
                             std::optional<std::uint32_t> declared = std::nullopt) {
  std::string out(tag);
  out += be32(declared.value_or(static_cast<std::uint32_t>(payload.size())));
  out += payload;
  return out;
}

// A chunk sequence with the container's 4-byte alignment, counted from the
// sequence's first byte; the padding bytes are `fill`.
inline std::string seq4(const std::vector<std::string>& chunks, char fill = '\0') {
  std::string out;
  for (const auto& c : chunks) {
    out += c;
    while (out.size() % 4 != 0) out += fill;
  }
  return out;
}

// A BLOB entry's fields, each written only when given, in this order.
struct Entry {
  std::optional<std::string> euid, title, ext, icon, fbin;
};

inline std::string blob(const Entry& e) {
  std::vector<std::string> inner;
  if (e.euid) inner.push_back(raw_chunk("EUID", *e.euid));
  if (e.title) inner.push_back(raw_chunk("ETIT", *e.title));
  if (e.ext) inner.push_back(raw_chunk("EEXT", *e.ext));
  if (e.icon) inner.push_back(raw_chunk("EICO", *e.icon));
  if (e.fbin) inner.push_back(raw_chunk("FBIN", *e.fbin));
  return raw_chunk("BLOB", seq4(inner));
}

inline std::string voice_blob(const std::string& xml, std::optional<std::string> title = std::nullopt) {
  return blob({"{00000000-0000-0000-0000-000000000000}", std::move(title), "uvf", "T010", xml});
}

// A wave entry named by the SHA-1 of its content unless `euid` says otherwise.
inline std::string wave_blob(const std::string& ytwv, std::optional<std::string> title = std::nullopt,
                             std::optional<std::string> euid = std::nullopt) {
  return blob({euid ? *euid : qm::sha1_hex(ytwv), std::move(title), "APCp", std::nullopt, ytwv});
}

// A pack: the empty header, then the given top-level chunks.
inline std::string pack(const std::vector<std::string>& top) {
  std::vector<std::string> all = {raw_chunk("XPFH", "")};
  all.insert(all.end(), top.begin(), top.end());
  return seq4(all);
}

// --- YTWV streams ---

// An AIFF-style chunk: tag, size, body, one pad byte when the size is odd.
inline std::string ychunk(std::string_view tag, std::string_view body,
                          std::optional<std::uint32_t> declared = std::nullopt, bool pad = true) {
  std::string out = raw_chunk(tag, body, declared);
  if (pad && body.size() % 2 != 0) out += '\0';
  return out;
}

// The 10 bytes of a rate as 80-bit extended precision, for whole rates.
inline std::string ext80_of(std::uint32_t rate) {
  if (rate == 0) return std::string(10, '\0');
  int top = 31;
  while (((rate >> top) & 1U) == 0) --top;
  const std::uint64_t mantissa = static_cast<std::uint64_t>(rate) << (63 - top);
  std::string out = be16(static_cast<std::uint16_t>(16383 + top));
  for (int i = 7; i >= 0; --i) out += static_cast<char>((mantissa >> (8 * i)) & 0xFF);
  return out;
}

inline std::string comm_body(std::int16_t channels, std::uint32_t frames, std::int16_t bits, std::uint32_t rate,
                             std::optional<std::string> compression = std::nullopt) {
  std::string out = be16(static_cast<std::uint16_t>(channels)) + be32(frames) + be16(static_cast<std::uint16_t>(bits)) +
                    ext80_of(rate);
  if (compression) out += *compression;
  return out;
}

inline std::string ssnd_body(std::string_view pcm_be, std::uint32_t data_offset = 0) {
  return be32(data_offset) + be32(0) + std::string(data_offset, '\x55') + std::string(pcm_be);
}

inline std::string pcm_be(const std::vector<std::int16_t>& values) {
  std::string out;
  for (auto v : values) out += be16(static_cast<std::uint16_t>(v));
  return out;
}

// "FORM", a size, "YTWV", then the chunks as given.
inline std::string ytwv(const std::vector<std::string>& chunks) {
  std::string body = "YTWV";
  for (const auto& c : chunks) body += c;
  return "FORM" + be32(static_cast<std::uint32_t>(body.size())) + body;
}

// A plain 16-bit wave of interleaved `values`.
inline std::string simple_wave(const std::vector<std::int16_t>& values, std::int16_t channels = 1,
                               std::uint32_t rate = 44100) {
  const auto frames = static_cast<std::uint32_t>(values.size() / static_cast<std::size_t>(channels));
  return ytwv({ychunk("COMM", comm_body(channels, frames, 16, rate)), ychunk("SSND", ssnd_body(pcm_be(values)))});
}

// --- Voice XML ---

// A sample reference of a keybank.
inline std::string sample_xml(const std::string& position, const std::string& wave, int start = 0, int loop_start = 0,
                              int loop_end = 0) {
  return "<sample" + (position.empty() ? std::string() : " position=\"" + position + "\"") + "><waveFile>" + wave +
         "</waveFile><startPoint>" + std::to_string(start) + "</startPoint><loopStartPoint>" +
         std::to_string(loop_start) + "</loopStartPoint><loopEndPoint>" + std::to_string(loop_end) +
         "</loopEndPoint></sample>";
}

// A keybank over lo..hi with its centre note, samples and further fields.
inline std::string keybank_xml(int number, const std::string& lo, const std::string& hi, const std::string& center,
                               const std::string& samples, const std::string& extra = "") {
  return "<keybank number=\"" + std::to_string(number) + "\"><noteLimitLo>" + lo + "</noteLimitLo><noteLimitHi>" + hi +
         "</noteLimitHi><centerNote>" + center + "</centerNote>" + extra + samples + "</keybank>";
}

// A voice: its type, name, voice elements and one waveform per body.
inline std::string voice_xml(const std::string& type, const std::string& name, const std::string& elements,
                             const std::vector<std::string>& waveforms) {
  std::string out = "<uvf><voiceType>" + type + "</voiceType><voiceName>" + name + "</voiceName><voiceCommon>" +
                    elements + "</voiceCommon>";
  for (const auto& w : waveforms) out += "<waveform>" + w + "</waveform>";
  return out + "</uvf>";
}

}  // namespace qm::formats::ppf::test
