#pragma once
// Shared pieces of the native host client tests: a scratch folder, a failure
// text check and the programs of this build.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qm_native_host_programs.hpp"

#include "tests/common/temp_dir.hpp"

// The statement fails with an exception whose text is exactly `text`.
#define EXPECT_THROW_MESSAGE(statement, text)                            \
  do {                                                                   \
    try {                                                                \
      statement;                                                         \
      ADD_FAILURE() << "no failure from " #statement;                    \
    } catch (const std::exception& e) {                                  \
      EXPECT_EQ(std::string(e.what()), std::string(text)) << #statement; \
    }                                                                    \
  } while (0)

namespace qm::test {

struct Scratch {
  std::string path(const std::string& name) const { return (root / name).string(); }
  qm::test::TempDir scratch{"qm-native-host"};
  std::filesystem::path root = scratch.path();
};

inline int count_entries(const std::filesystem::path& folder, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qm::test
