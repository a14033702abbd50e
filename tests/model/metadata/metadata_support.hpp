#pragma once
// Byte builders and a scratch folder for the sample-metadata tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "common/files.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::model::testing {

namespace fs = std::filesystem;

inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string be32(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string be16(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::uint32_t read_le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
inline std::uint32_t read_be32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

// A RIFF chunk with its pad byte (pad value chosen by the caller so tests can
// see it is copied as it stands).
inline std::string riff_chunk(std::string_view id, std::string_view body, char pad = '\0') {
  std::string s(id);
  s += le32(static_cast<std::uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s.push_back(pad);
  return s;
}
inline std::string fmt_body(std::uint32_t rate, std::uint16_t channels = 1, std::uint16_t bits = 16) {
  std::string b;
  b += le16(1);
  b += le16(channels);
  b += le32(rate);
  b += le32(rate * channels * bits / 8);
  b += le16(static_cast<std::uint16_t>(channels * bits / 8));
  b += le16(bits);
  return b;
}
inline std::string riff_file(std::string_view chunks) {
  std::string s = "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE";
  s += chunks;
  return s;
}

inline std::string aiff_chunk_bytes(std::string_view id, std::string_view body) {
  std::string s(id);
  s += be32(static_cast<std::uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
// COMM for 16-bit mono at 44100 Hz (80-bit extended rate) with `frames` frames.
inline std::string comm_body(std::uint32_t frames) {
  std::string b = be16(1) + be32(frames) + be16(16);
  const unsigned char rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  b.append(reinterpret_cast<const char*>(rate), 10);
  return b;
}
inline std::string ssnd_body(std::uint32_t frames) {
  std::string b = be32(0) + be32(0);
  for (std::uint32_t i = 0; i < frames; ++i) b += be16(static_cast<std::uint16_t>(i * 37));
  return b;
}
inline std::string aiff_file(std::string_view form, std::string_view chunks) {
  std::string s = "FORM" + be32(static_cast<std::uint32_t>(chunks.size() + 4));
  s += form;
  s += chunks;
  return s;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The read system calls this process has made so far (the kernel's count in
// /proc/self/io), or -1 where it is not kept: a walk's cost counted without
// a clock.
inline long long read_calls_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// A fresh folder per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("metadata", fs::path(QM_TEST_BUILD_DIR) / "scratch");
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }
  fs::path path(std::string_view name) const { return dir_ / name; }
  // Names in the folder that end in ".tmp".
  int tmp_count() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir_))
      if (qm::is_atomic_temporary_name(e.path().filename().string())) ++n;
    return n;
  }
  std::optional<qm::test::TempDir> scratch_;
  fs::path dir_;
};

}  // namespace qm::model::testing
