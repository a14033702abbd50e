#pragma once
// Scratch folders and small file helpers shared by the SFZ drum-kit tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json_text.hpp"
#include "common/value.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::formats::sfz::test {

using ScratchDir = qm::test::TempDir;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline bool tool_available(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// A JSON fixture under tests/fixtures/sfz_drumkit/.
inline Json fixture(const std::string& name) {
  return parse_json(slurp(std::filesystem::path(QM_TEST_FIXTURES) / "sfz_drumkit" / name));
}

}  // namespace qm::formats::sfz::test
