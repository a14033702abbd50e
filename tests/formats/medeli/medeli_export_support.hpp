#pragma once
// What the Medeli writer tests share: the independent checker script run on
// a written file, and the digest of the wave a test expects a zone to play.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "common/value.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"
#include "medeli_fixture.hpp"

namespace qm::formats::medeli::test {

// The checker's description of the file, or null (with a test failure)
// when it finds a broken rule.
inline qm::Json medeli_check(const std::string& kind, const std::filesystem::path& file) {
  const std::string script = std::string(QM_TEST_FIXTURES) + "/../tools/medeli_check.py";
  int rc = 0;
  const std::string out =
      scratch::sh("/usr/bin/python3 " + scratch::q(script) + " " + kind + " " + scratch::q(file), &rc);
  if (rc != 0) {
    ADD_FAILURE() << "medeli_check " << kind << " " << file << ": " << out;
    return nullptr;
  }
  return qm::Json::parse(out);
}

// The checker's complaint about a file it should refuse ("" when it passes).
inline std::string medeli_check_error(const std::string& kind, const std::filesystem::path& file) {
  const std::string script = std::string(QM_TEST_FIXTURES) + "/../tools/medeli_check.py";
  int rc = 0;
  const std::string out =
      scratch::sh("/usr/bin/python3 " + scratch::q(script) + " " + kind + " " + scratch::q(file), &rc);
  return rc == 0 ? std::string() : out;
}

inline std::string wave_digest(std::span<const std::int16_t> wave) {
  std::string bytes;
  bytes.reserve(2 * wave.size());
  for (std::int16_t s : wave) {
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
    bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
  }
  return qm::sha256_hex(bytes);
}

// A zone of random record and block bytes with its loop written into the
// record. `entry` draws the four entry bytes when the generator reaches
// them, so each writer's tests keep their own sequence.
template <class Entry>
EncodedZone random_zone(std::mt19937& gen, std::size_t block_size, std::pair<std::int64_t, std::int64_t> loop,
                        Entry entry) {
  EncodedZone z;
  z.record = std::string(static_cast<std::size_t>(RECORD_SIZE), '\0');
  for (auto& c : z.record) c = static_cast<char>(gen());
  z.record.replace(136, 4, u32_bytes(static_cast<std::uint32_t>(loop.first)));
  z.record.replace(140, 4, u32_bytes(static_cast<std::uint32_t>(loop.second)));
  z.entry = entry(gen);
  z.block = std::string(block_size, '\0');
  for (auto& c : z.block) c = static_cast<char>(gen());
  z.loop = loop;
  return z;
}

// A WAV file's first channel as sox reads it, through the raw file `raw`.
inline std::vector<std::int16_t> sox_samples(const std::filesystem::path& wav, const std::filesystem::path& raw) {
  scratch::sh("sox " + scratch::q(wav) + " -t raw -e signed -b 16 -L " + scratch::q(raw) + " remix 1");
  const std::string bytes = scratch::slurp(raw);
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i])) |
                                       static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  return out;
}

// `frames` samples of random 16-bit noise.
inline std::vector<std::int16_t> random_wave(std::mt19937& gen, std::size_t frames) {
  std::vector<std::int16_t> w(frames);
  for (auto& s : w) s = static_cast<std::int16_t>(gen());
  return w;
}

}  // namespace qm::formats::medeli::test
