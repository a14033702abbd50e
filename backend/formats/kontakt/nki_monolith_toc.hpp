#pragma once
// The table of contents of a monolith (an instrument that carries its
// samples): entry names and offsets, the payload area's start chosen by how
// many payloads it makes recognisable, each payload's kind and length.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::string_view MONO_MTD_SIG = "/\\ NI FC MTD  /\\";
inline constexpr std::string_view MONO_TOC_SIG = "/\\ NI FC TOC  /\\";
inline constexpr std::size_t MONO_TOC_SIG_OFFSET = 288;
inline constexpr std::size_t MONO_MTD_COUNT_OFFSET = 272;
inline constexpr std::size_t MONO_MTD_PAYLOAD_OFFSET = 280;
inline constexpr std::size_t MONO_TOC_BASE = 896;
inline constexpr std::size_t MONO_TOC_RECORD = 640;
inline constexpr std::size_t MONO_NAME_OFFSET = 32;
inline constexpr std::size_t MONO_NAME_BYTES = 512;
inline constexpr std::uint64_t MONO_MAX_ENTRIES = 100000;

// {entries, data_base, payload_size}, or null when the file holds no usable
// table. Entries: {index, rel_offset, name, slot_size, abs_offset, kind,
// size}. Offsets are 64-bit and checked: a sum past 2^64 - 1 is held at
// that value, which lies outside any file.
Json read_monolith_toc(std::string_view data);
// "wav", "aiff", "ncw" or nullopt for the 12 bytes at `offset`.
std::optional<std::string> mono_audio_kind(std::string_view data, std::uint64_t offset);
// A non-empty file name without folders, unsafe characters or blanks and
// dots at its ends ("sample.wav" when nothing is left).
std::string mono_safe_name(const Json& name);

}  // namespace qm::formats::kontakt
