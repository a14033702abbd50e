#pragma once
// Scratch folders, files and sox-made sources shared by the format tests.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/common/temp_dir.hpp"
#include "tests/common/tool_output.hpp"

namespace qm::formats::scratch {

namespace fs = std::filesystem;

using ScratchDir = qm::test::TempDir;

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

// See qm::test::tool_output: a failing tool fails the test, unless the
// caller takes the status.
inline std::string sh(const std::string& command, int* status = nullptr) {
  return qm::test::tool_output(command, status);
}

// A sox-made tone: `options` holds the output options before the file name
// ("-b 24 -c 2"), `frames` the length at `rate`. Repeatable (-R): sox dithers
// with the same noise on every run, so a bound a test draws around the dither
// holds on every run, not only on most.
inline void make_tone(const fs::path& p, int frames, const std::string& options = "-b 16 -c 1", int rate = 44100) {
  int rc = 0;
  const std::string out = sh("sox -R -r " + std::to_string(rate) + " -n -r " + std::to_string(rate) + " " + options +
                                 " " + q(p) + " synth " + std::to_string(frames) + "s sine 440 vol 0.5",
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
    int rc = 0;  // a file soxi cannot read gives empty fields, which the caller judges
    out += (out.empty() ? "" : "|") + trimmed(sh("(soxi " + std::string(flag) + " " + q(p) + " 2>/dev/null)", &rc));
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

}  // namespace qm::formats::scratch
