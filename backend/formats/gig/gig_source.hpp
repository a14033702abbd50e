#pragma once
// The source side of the GIG writer: a sample file's format as the wave pool
// stores it, one span of it as wave-pool PCM (export fades, deterministic
// dither for floating-point sources), and a region's loop and span.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::gig {

// What the wave pool stores for a source file. `bits` is 16 or 24: 16-bit
// PCM and every narrower or compressed subtype are written at 16 bits,
// 24-bit PCM as itself, and 32-bit PCM and floating-point sources dithered
// to 24 bits (players and other readers of the format take 16 and 24 only).
struct AudioFormat {
  std::int64_t channels = 0;
  std::int64_t sample_rate = 0;
  std::int64_t bits = 16;
  std::int64_t frames = 0;
  std::string subtype;  // libsndfile's subtype name
};

struct PcmRecord {
  std::string pcm;  // frames x channels little-endian samples of bits / 8 bytes
  std::int64_t channels, sample_rate, bits, frames;
  std::int64_t clipped = 0;  // samples of a float source above full scale, clipped to the integer range
};

// Header only; no sample is decoded. Throws libsndfile's error.
AudioFormat audio_format(const std::filesystem::path& path);

// Frames [start, stop) (to the end when stop is absent) with the fade-in and
// fade-out lengths applied. Integer sources never pass through floating
// point, so a span without fades is copied bit for bit.
PcmRecord read_pcm(const std::string& path, std::int64_t start = 0, std::optional<std::int64_t> stop = std::nullopt,
                   std::pair<std::int64_t, std::int64_t> fades = {0, 0});

// Whether the region loops: its loop_mode, stripped and lower-cased, is none
// of the region model's no-loop spellings.
bool looping(const qm::Json& region);

// The loop type a GIG sample loop stores for the region's loop kind: 0
// forward, 1 bidirectional, 2 backward.
std::int64_t gig_loop_type(const qm::Json& region);

// The frames of the source the region's wave holds: its trim, widened to the
// whole loop when it loops.
std::pair<std::int64_t, std::int64_t> region_span(const qm::Json& region, std::int64_t frames);

// The region's loop counted from `span_start`; nullopt when the region does
// not loop or lacks a loop point. Throws ValueError for a loop point that is
// no whole number.
std::optional<std::pair<std::int64_t, std::int64_t>> rebased_loop(const qm::Json& region, std::int64_t span_start);

}  // namespace qm::formats::gig
