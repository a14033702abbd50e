#pragma once
// What the native FX bake tests share: a scratch folder, stand-in
// engines that log what they are sent, and small audio files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "qm_native_bake_programs.hpp"

#include "tests/common/temp_dir.hpp"

// The statement fails with an exception whose text is exactly `text`.
#define EXPECT_BAKE_FAILURE(statement, text)                             \
  do {                                                                   \
    try {                                                                \
      statement;                                                         \
      ADD_FAILURE() << "no failure from " #statement;                    \
    } catch (const std::exception& e) {                                  \
      EXPECT_EQ(std::string(e.what()), std::string(text)) << #statement; \
    }                                                                    \
  } while (0)

namespace qm::test {

namespace fs = std::filesystem;

struct BakeScratch {
  std::string path(const std::string& name) const { return (root / name).string(); }
  qm::test::TempDir scratch{"qm-bake-test"};
  fs::path root = scratch.path();
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> log_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline long count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A stand-in engine: a script that runs the fake with `options`, logging
// to `<name>.log` beside it.
struct FakeEngine {
  FakeEngine(const BakeScratch& dir, const std::string& name, const std::string& options = "--mode normal")
      : path(dir.path(name)), log(dir.path(name + ".log")) {
    write_text(path, "#!/bin/sh\nexec '" + std::string(QM_FAKE_BAKE_ENGINE) + "' --log '" + log + "' " + options +
                         " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> lines() const { return log_lines(log); }
  std::string path, log;
};

inline bool process_gone(int pid) { return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

}  // namespace qm::test
