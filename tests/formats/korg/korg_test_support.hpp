#pragma once
// Scratch folders, files and sox-made sources shared by the Korg tests, and
// Korg files built by hand.
#include "../scratch_support.hpp"

namespace qm::formats::korg::test {
using namespace qm::formats::scratch;
}  // namespace qm::formats::korg::test

#include <string_view>
#include <vector>

#include "formats/korg/korg_files.hpp"

namespace qm::formats::korg::test {

struct Record {
  std::int64_t original_key, top_key, tune;
  std::string file;
};

// A KMP file's bytes from the writer's building blocks.
inline std::string kmp_bytes(std::string_view name, const std::vector<Record>& records) {
  std::string rlp1;
  for (const auto& r : records) rlp1 += rlp1_record(r.original_key, r.top_key, r.tune, r.file);
  return chunk("MSP1", msp1(name, static_cast<std::int64_t>(records.size()))) + chunk("RLP1", rlp1);
}

inline std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A KSF by hand: SMP1 with the stored loop, SMD1 with the given header
// bytes and big-endian samples.
inline std::string ksf_bytes(const std::vector<std::int16_t>& pcm, std::uint32_t rate, std::uint8_t attribute,
                             std::uint32_t loop_start, std::uint32_t end_frame, std::uint8_t channels = 1,
                             std::uint8_t bits = 16) {
  std::string smp1 = name16("hand") + be32(0) + be32(0) + be32(loop_start) + be32(end_frame);
  std::string smd1 =
      be32(rate) + std::string{static_cast<char>(attribute), 0, static_cast<char>(channels), static_cast<char>(bits)} +
      be32(static_cast<std::uint32_t>(pcm.size()));
  for (auto s : pcm) {
    smd1 += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    smd1 += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
  }
  return chunk("SMP1", smp1) + chunk("SMD1", smd1);
}

inline std::string hex(std::string_view bytes) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out += ' ';
    out += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += HEX[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// korgdump's output, with its one accepted failure: a KMP holding
// placeholders makes korgdump 4.3.0 stop at "<stem>/SKIPPEDSAMPL" after it
// printed every region. Any other failure stays a failure.
inline std::string korgdump(const fs::path& file, bool* ok) {
  int rc = 0;
  std::string out = sh("korgdump " + q(file), &rc);
  const bool placeholder_stop = out.find("Can't open \"") != std::string::npos &&
                                out.find("/SKIPPEDSAMPL\": No such file or directory") != std::string::npos;
  *ok = rc == 0 || placeholder_stop;
  return out;
}

}  // namespace qm::formats::korg::test
