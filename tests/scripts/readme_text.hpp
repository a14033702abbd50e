#pragma once
// The README as the tests read it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {

inline std::filesystem::path source_root() {
  return std::filesystem::path(QM_TEST_FIXTURES).parent_path().parent_path();
}

// The lines of `name` (a page of the checkout's top folder).
inline std::vector<std::string> readme_lines(const std::string& name = "README.md") {
  std::ifstream in(source_root() / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the README's (or the page `name`'s) section `heading`
// ("## ..."), up to the next section.
inline std::vector<std::string> readme_section(const std::string& heading, const std::string& name = "README.md") {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : readme_lines(name)) {
    if (line.rfind("## ", 0) == 0) {
      if (inside) break;
      inside = line == heading;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

}  // namespace qm::testing
