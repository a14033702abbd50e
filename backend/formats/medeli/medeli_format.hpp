#pragma once
// The Medeli VOI voice and KIT drum-kit formats: every layout constant, the
// byte templates the writers start from and the two error types, defined
// once for the readers and the writers alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

namespace qm::formats::medeli {

// A malformed voice or kit file; the text names the first fault found.
class VoiError : public qm::ValueError {
 public:
  using qm::ValueError::ValueError;
};

// A refusal of either Medeli writer, with a one-line message for the user.
// Deliberately not an invalid-value error: the export routes tell the two
// apart.
class VoiExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

namespace detail {

constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// N bytes: the hexadecimal text first, zero bytes after it.
template <std::size_t N, std::size_t M>
constexpr std::array<char, N> hex_bytes(const char (&hex)[M]) {
  static_assert((M - 1) % 2 == 0 && (M - 1) / 2 <= N, "hex text longer than the field");
  std::array<char, N> out{};
  for (std::size_t i = 0; i < (M - 1) / 2; ++i)
    out[i] = static_cast<char>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  return out;
}

template <std::size_t N, std::size_t M>
constexpr std::array<char, N> text_bytes(const char (&text)[M]) {
  std::array<char, N> out{};
  for (std::size_t i = 0; i + 1 < M && i < N; ++i) out[i] = text[i];
  return out;
}

inline constexpr auto DEFAULT_HEADER_BYTES = hex_bytes<240>(
    "564f4920563031000000000000000000000000000000000000000000000000000000000000006f00000864280040404040404040404000"
    "000012015a5564404040402e012c01ffffffffffffff00ffffffffffffffffffff00024014ffffffff0000ff00ff00413553484d4544"
    "454c49");
inline constexpr auto DEFAULT_BLOCK_BYTES = hex_bytes<100>(
    "1480000000000000000000000000000000000000000000648064000000640000817fff7f817fff804000000040403c3c40400000000000"
    "0000000000ff7f00004000000000007f001e000080001f3c007f807f807f407f40000a0000201e0000007f7f7f");
inline constexpr auto DEFAULT_KIT_HEADER_BYTES = hex_bytes<102>(
    "44535420563031000000000000000000000000000000000000000000000000000000000000006e00000a640f0040404040404040404000"
    "000012015a5564404040402e012c01ffffffffffffff00ffffffffffffffffffff00024014ffffffff0000ff00ff00");
inline constexpr auto DEFAULT_KIT_BLOCK_BYTES = hex_bytes<100>(
    "14800000000000000000000000000000000000000000007f807f006400640000817fff7f817fff80400000004040001e40000000000000"
    "0000000000ff7f00004000000000007f001e000080001f3c007f807f803c7f007f007f0000201e0000007f7f7f");
inline constexpr auto SECTION_PREFIX_BYTES = text_bytes<138>("A5SHMEDELI");

}  // namespace detail

// ---- VOI layout ----
inline constexpr std::string_view MAGIC{"VOI V01\0", 8};
inline constexpr std::int64_t HEADER_SIZE = 240;
inline constexpr std::int64_t RECORD_SIZE = 156;
inline constexpr std::string_view MAP_TAG{"A5PP", 4};
inline constexpr std::int64_t ENTRY_SIZE = 8;
inline constexpr std::int64_t BLOCK_SIZE = 100;
inline constexpr std::int64_t WAVE_ENTRY = 16;
inline constexpr std::size_t RECORD_LAYER = 153;
inline constexpr std::size_t RIGHT_LEVEL = 44;
inline constexpr std::size_t LEFT_LEVEL = 45;
inline constexpr std::size_t FINE_TUNE = 54;
inline constexpr std::size_t AEG_SWITCH_OFFSET = 71;
inline constexpr int AEG_SWITCH_ON = 0x80;
inline constexpr std::size_t AEG_FROM_END = 20;
inline constexpr int RELEASE_FLAG = 0x80;
inline constexpr std::int64_t ONE_SHOT_LOOP_FRAMES = 32;
inline constexpr std::int64_t SAMPLE_RATE = 44100;
inline constexpr int LAST_ZONE_FLAG = 0x80;
inline constexpr int PAN_UNITY = 64;

// ---- envelope and levels ----
inline constexpr int AEG_TIME_ZERO = 128;
inline constexpr int UNITY_LEVEL = 100;
// The time curve: seconds = AEG_A * (e^(AEG_B * byte) - 1).
inline constexpr double AEG_A = 0.6829963114191209;
inline constexpr double AEG_B = 0.025683156426839514;

// ---- KIT layout ----
inline constexpr std::string_view KIT_MAGIC{"DST V01\0", 8};
inline constexpr std::int64_t KEYS_OFFSET = 102;
inline constexpr std::string_view SECTION_PREFIX{detail::SECTION_PREFIX_BYTES.data(), 138};
// The rates a newly written kit wave keeps; every other rate becomes SAMPLE_RATE.
inline constexpr std::array<std::int64_t, 2> KIT_RATES{44100, 48000};

// ---- templates ----
// The voice header every written voice starts from ("A5SHMEDELI" at 102-111,
// zero at 32-35 and 112-239).
inline constexpr std::string_view DEFAULT_HEADER{detail::DEFAULT_HEADER_BYTES.data(), 240};
// The zone block every newly encoded voice zone starts from.
inline constexpr std::string_view DEFAULT_BLOCK{detail::DEFAULT_BLOCK_BYTES.data(), 100};
// The kit header and zone block the kit writer starts from; the kit reader
// measures header differences and default envelopes against them.
inline constexpr std::string_view DEFAULT_KIT_HEADER{detail::DEFAULT_KIT_HEADER_BYTES.data(), 102};
inline constexpr std::string_view DEFAULT_KIT_BLOCK{detail::DEFAULT_KIT_BLOCK_BYTES.data(), 100};

// ---- writer constants ----
// A looping wave ends with this many frames that repeat the loop from its start.
inline constexpr std::int64_t GUARD_FRAMES = 38;
// A wave that plays once gets 2 * ONE_SHOT_TAIL silent frames, looped over the first ONE_SHOT_TAIL.
inline constexpr std::int64_t ONE_SHOT_TAIL = 3;
// Loop modes (lower-cased, not trimmed) that mean a region plays once.
inline constexpr std::array<std::string_view, 7> NOT_LOOPING{"",        "none",     "off",    "loop_off",
                                                             "no_loop", "one_shot", "oneshot"};
// The application's default envelope, in the order of the fingerprint's envelope item.
inline constexpr std::array<std::pair<std::string_view, double>, 4> APP_DEFAULT_ADSR{{
    {"ampeg_attack", 0.0},
    {"ampeg_decay", 0.08},
    {"ampeg_sustain", 100.0},
    {"ampeg_release", 0.2},
}};

}  // namespace qm::formats::medeli
