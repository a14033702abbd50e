#pragma once
// YTWV waves of PPF packs: the big-endian AIFF-style stream read into its
// format, markers and sample bytes, the 16-bit decode, and the comparison of
// the two halves of a stereo pair.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::ppf {

struct YtwvFormat {
  std::int64_t channels, frames, bits, sample_rate;
};
struct YtwvMarker {
  std::int64_t id, position;
  std::string name;
};
struct YtwvWave {
  std::vector<YtwvMarker> marks;
  std::optional<std::string> inst;  // the last INST body as lower-case hex
  YtwvFormat comm;                  // the last COMM
  std::string_view pcm_be;          // the last SSND's sample data; points into the stream
};

// The advice given for waves the pack stores compressed.
inline constexpr std::string_view COMPRESSED_WAVE_MESSAGE =
    "this pack stores Yamaha WXC-compressed waves, which Quillmere cannot decode yet. Re-save it uncompressed "
    "(Linear PCM) in Yamaha Expansion Manager and import that copy.";

// PpfError for every refusal; a read past a chunk body or a rate out of
// range is "malformed YTWV wave: " and what failed.
YtwvWave parse_ytwv(std::string_view data);
// The first frames x channels samples, interleaved. PpfError "unsupported
// YTWV bit depth <bits>" unless the wave is 16-bit.
std::vector<std::int16_t> _decode_pcm(const YtwvWave& w);
// The refusals of _decode_pcm alone, without decoding.
void _check_pcm16(const YtwvWave& w);
// One text per differing field of the left and right sample records
// (sampleSize, startPoint, loopStartPoint, loopEndPoint, waveType), then of
// the two waves' formats (COMM.bits, COMM.sample_rate, COMM.frames,
// COMM.channels).
std::vector<std::string> _stereo_mismatches(const qm::Json& left, const qm::Json& right, const YtwvWave& lw,
                                            const YtwvWave& rw);

}  // namespace qm::formats::ppf
