// scripts/format-check.sh and scripts/format.sh on files of a temporary
// folder: the check fails on a difference and names the file and the fix, the
// fix makes it pass, fenced lines stay as they are, and a file that is not
// there is an error of its own, never a pass.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Most cases write small sources into a TempDir, hand their quoted paths to a script through
// run_script, and judge the run by its exit status, its merged output and the bytes left on disk.
// Within a case the order counts, since a later script run reads what an earlier one left in the
// same files. The scripts folder is found two levels up from the fixtures path: /r/tests/fixtures
// gives /r/scripts.
const fs::path kScripts = fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "scripts";

struct ScriptRun {
  int status = -1;
  std::string output;
};

// `args` goes into the shell command as it is, so callers quote paths themselves. popen reads only
// standard output, hence the 2>&1 that brings error messages into `output`. A status of -1 means
// the shell could not be started or did not exit normally.
ScriptRun run_script(const std::string& name, const std::string& args) {
  ScriptRun run;
  const std::string command = "bash \"" + (kScripts / name).string() + "\" " + args + " 2>&1";
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) run.output += buf;
    // pclose returns a wait status, not the exit code: on Linux a script's exit 1 arrives as 256,
    // which WEXITSTATUS turns back into 1.
    const int raw = ::pclose(p);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return run;
}

// A file that cannot be opened reads as an empty string, with no error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before a script
// runs.
void spit(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Keeps spaces and `$` literal for the shell; the path itself must hold no single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// kTidy must be byte for byte what format.sh makes of kMessy, so a change of the formatting style
// may need a new kTidy.
constexpr const char* kMessy = "int  twice( int x ) {return 2*x;}\n";
constexpr const char* kTidy = "int twice(int x) { return 2 * x; }\n";

TEST(FormatScripts, BothAnswerHelp) {
  for (const char* name : {"format.sh", "format-check.sh"}) {
    const ScriptRun run = run_script(name, "--help");
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_NE(run.output.find("Usage: scripts/" + std::string(name)), std::string::npos) << name << run.output;
  }
}

TEST(FormatScripts, CheckFailsOnADifferenceAndTheFixItNamesMakesItPass) {
  qm::test::TempDir dir("qm-format");
  const fs::path messy = dir.path() / "messy.cpp";
  const fs::path tidy = dir.path() / "tidy.cpp";
  spit(messy, kMessy);
  spit(tidy, kTidy);

  const ScriptRun check = run_script("format-check.sh", quoted(messy) + " " + quoted(tidy));
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("1 of 2 files differ"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find(messy.string()), std::string::npos) << check.output;
  EXPECT_EQ(check.output.find(tidy.string()), std::string::npos) << "a matching file is named:\n" << check.output;
  EXPECT_NE(check.output.find("scripts/format.sh"), std::string::npos) << "no fix named:\n" << check.output;
  EXPECT_EQ(slurp(messy), kMessy) << "the check changed the file";

  const ScriptRun fix = run_script("format.sh", quoted(messy) + " " + quoted(tidy));
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_NE(fix.output.find("reformatted 1 of 2 files"), std::string::npos) << fix.output;
  EXPECT_EQ(slurp(messy), kTidy);
  EXPECT_EQ(slurp(tidy), kTidy);

  const ScriptRun again = run_script("format-check.sh", quoted(messy) + " " + quoted(tidy));
  EXPECT_EQ(again.status, 0) << again.output;
}

TEST(FormatScripts, FencedLinesStayAsWritten) {
  qm::test::TempDir dir("qm-format");
  const fs::path table = dir.path() / "table.hpp";
  const std::string text = "// clang-format off\n"
                           "inline constexpr const char* GRID[] = {\n"
                           "    \"B1b\",\n"
                           "    \"11b\",\n"
                           "};\n"
                           "// clang-format on\n";
  spit(table, text);
  EXPECT_EQ(run_script("format-check.sh", quoted(table)).status, 0);
  EXPECT_EQ(run_script("format.sh", quoted(table)).status, 0);
  // The statuses alone would not show a rewrite, as format.sh also exits 0 after reformatting a
  // file.
  EXPECT_EQ(slurp(table), text);
}

TEST(FormatScripts, AMissingFileIsAnErrorNotAPass) {
  qm::test::TempDir dir("qm-format");
  const fs::path missing = dir.path() / "missing.cpp";
  for (const char* name : {"format.sh", "format-check.sh"}) {
    const ScriptRun run = run_script(name, quoted(missing));
    // 2 is distinct from the 1 that format-check.sh gives for a difference.
    EXPECT_EQ(run.status, 2) << name << run.output;
    EXPECT_NE(run.output.find("no such file"), std::string::npos) << name << run.output;
  }
}

}  // namespace
