// CONTRIBUTING's "Build and run one test" as written: the program it builds
// holds cases its ctest pattern matches (ctest matches case names, not
// program names), and the ctest line fails when the pattern matches none.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "readme_text.hpp"
#include "tests/common/tool_output.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The word after `marker` on the first line of `lines` holding it, with
// the shell's single quotes taken off.
std::string word_after(const std::vector<std::string>& lines, const std::string& marker) {
  for (const std::string& line : lines) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + marker.size()));
    std::string word;
    rest >> word;
    if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
    return word;
  }
  return "";
}

TEST(Contributing, TheOneTestItRunsIsARealCaseAndANoMatchFails) {
  const std::vector<std::string> block = readme_section("## Build and run one test", "CONTRIBUTING.md");
  ASSERT_FALSE(block.empty()) << "no such section in CONTRIBUTING.md";
  const std::string program = word_after(block, "ninja -C build-test ");
  const std::string pattern = word_after(block, "ctest -R ");
  ASSERT_FALSE(program.empty());
  ASSERT_FALSE(pattern.empty());
  bool no_tests_error = false;
  for (const std::string& line : block)
    if (line.find("ctest -R ") != std::string::npos)
      no_tests_error = line.find("--no-tests=error") != std::string::npos;
  EXPECT_TRUE(no_tests_error) << "the ctest line passes when its pattern matches no case";

  const fs::path built = fs::path(QM_TEST_BUILD_DIR) / "tests" / program;
  if (!fs::exists(built)) {
    if (std::getenv("CI") != nullptr) FAIL() << built << " is not built: CONTRIBUTING names no program of the tree";
    GTEST_SKIP() << built << " is not built here";
  }
  // The program's cases, as ctest names them.
  std::istringstream listed(qm::test::tool_output("'" + built.string() + "' --gtest_list_tests"));
  std::vector<std::string> cases;
  std::string suite;
  for (std::string line; std::getline(listed, line);) {
    if (line.empty() || line.rfind("Running main", 0) == 0) continue;
    if (line[0] != ' ') {
      suite = line;
    } else {
      cases.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
  }
  const std::regex matches(pattern, std::regex::extended);
  std::size_t matched = 0;
  for (const std::string& name : cases) matched += std::regex_search(name, matches) ? 1 : 0;
  EXPECT_GT(matched, 0u) << "'" << pattern << "' matches none of " << program
                         << "'s cases: " << ::testing::PrintToString(cases);
}

}  // namespace
}  // namespace qm::testing
