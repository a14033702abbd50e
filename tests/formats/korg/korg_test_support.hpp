#pragma once
// Scratch folders, files and sox-made sources shared by the Korg tests.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qm::formats::korg::test {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    path_ = fs::temp_directory_path() /
            ("qm-korg-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string sh(const std::string& command, int* status = nullptr) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  const int rc = ::pclose(pipe.release());
  if (status != nullptr) *status = rc;
  return out;
}

// A sox-made tone: `options` holds the output options before the file name
// ("-b 24 -c 2"), `frames` the length at `rate`.
inline void make_tone(const fs::path& p, int frames, const std::string& options = "-b 16 -c 1", int rate = 44100) {
  int rc = 0;
  const std::string out = sh("sox -r " + std::to_string(rate) + " -n -r " + std::to_string(rate) + " " + options + " " + q(p) + " synth " +
                                 std::to_string(frames) + "s sine 440 vol 0.5",
                             &rc);
  if (rc != 0) throw std::runtime_error("sox failed: " + out);
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// soxi's bits, encoding, rate, channels and samples on one line.
inline std::string soxi(const fs::path& p) {
  std::string out;
  for (const char* flag : {"-b", "-e", "-r", "-c", "-s"}) {
    out += (out.empty() ? "" : "|") + trimmed(sh("(soxi " + std::string(flag) + " " + q(p) + " 2>/dev/null)"));
  }
  return out;
}

inline bool same_pcm(const fs::path& a, const fs::path& b) {
  int rc = 0;
  sh("sndfile-cmp " + q(a) + " " + q(b), &rc);
  return rc == 0;
}

inline std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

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
  std::string smd1 = be32(rate) + std::string{static_cast<char>(attribute), 0, static_cast<char>(channels),
                                              static_cast<char>(bits)} +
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
