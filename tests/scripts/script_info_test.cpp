// Every script of scripts/ asked for --help or --version: status 0, the
// usage names the script and every environment variable it reads, the
// version is the project's, and nothing is built, installed or started. With
// an argument it does not know, every script and program refuses it (a
// script with status 2 and its usage) and starts nothing, and --help or
// --version beside it still win.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "qm_programs.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(QM_TEST_FIXTURES).parent_path().parent_path();

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ScriptRun {
  int status = -1;
  std::string output;
};

ScriptRun run(const std::string& command) {
  ScriptRun r;
  if (std::FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) r.output += buf;
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return r;
}

std::string project_version() {
  std::smatch m;
  const std::string top = slurp(kRoot / "CMakeLists.txt");
  if (!std::regex_search(top, m, std::regex(R"(project\(quillmere VERSION ([0-9.]+))"))) return "";
  return m[1];
}

// The variables a script reads from its environment: those it expands with a
// default or a check (${NAME:-...}, ${NAME-...}, ${NAME:?...}).
std::set<std::string> variables_read(const std::string& text) {
  std::set<std::string> names;
  const std::regex read(R"(\$\{((?:QM|QUILLMERE)_[A-Z0-9_]+)(?::?[-?]))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), read); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Programs a script would build, install or start with, each a recorder that
// notes it was called, so an answer that started anything is seen.
fs::path recording_tools(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"cmake", "ninja", "ctest", "apt-get", "sudo", "jackd", "curl", "clang++", "clang-format",
                           "clang-format-14", "useradd", "dpkg-query"}) {
    const fs::path recorder = bin / tool;
    std::ofstream(recorder) << "#!/bin/sh\necho \"" << tool << " $*\" >> \"" << (dir / "called").string() << "\"\n";
    ::chmod(recorder.c_str(), 0755);
  }
  return bin;
}

TEST(ScriptInfo, EveryScriptAnswersHelpAndVersionWithoutStartingAnything) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  qm::test::TempDir dir("qm-script-info");
  const fs::path bin = recording_tools(dir.path());
  int scripts = 0;
  for (const auto& entry : fs::directory_iterator(kRoot / "scripts")) {
    const fs::path script = entry.path();
    const std::string name = script.filename().string();
    const bool python = script.extension() == ".py";
    if (script.extension() != ".sh" && !python) continue;
    ++scripts;
    const std::string launch = "env PATH='" + bin.string() + ":/usr/bin:/bin' " + (python ? "python3 '" : "bash '") +
                               script.string() + "' ";
    for (const char* flag : {"--help", "-h"}) {
      const ScriptRun help = run(launch + flag);
      EXPECT_EQ(help.status, 0) << name << " " << flag << ":\n" << help.output;
      EXPECT_NE(help.output.find("scripts/" + name), std::string::npos) << name << " " << flag << ":\n" << help.output;
      for (const std::string& variable : variables_read(slurp(script))) {
        EXPECT_NE(help.output.find(variable), std::string::npos)
            << name << " reads " << variable << " but its help does not say so:\n"
            << help.output;
      }
    }
    const ScriptRun answer = run(launch + "--version");
    EXPECT_EQ(answer.status, 0) << name << ":\n" << answer.output;
    EXPECT_EQ(answer.output, "quillmere " + version + "\n") << name;
  }
  EXPECT_GT(scripts, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "called")) << "started:\n" << slurp(dir.path() / "called");
}

// What a mistyped word would start in each script: a recorder in place of
// every tool (cmake among them: nothing may be configured) and a word that
// is no argument of any of them.
TEST(ScriptInfo, AnUnknownArgumentIsRefusedWithTheUsageAndBesideItAProgramAnswersNoInfo) {
  const std::string version = project_version();
  qm::test::TempDir dir("qm-script-unknown");
  const fs::path bin = recording_tools(dir.path());
  // The status of a refusal: 2 with the usage, save for the engine, whose
  // callers read its 64 for a command line that matches no mode. A script
  // answers help or the version wherever they stand; a program only on a
  // line of nothing else, and refuses a line that holds another word too.
  struct Launch {
    std::string name;
    std::string command;
    int refused = 2;
    bool info_alone = false;
  };
  std::vector<Launch> launches;
  std::vector<fs::path> scripts = {kRoot / ".ci" / "run"};
  for (const auto& entry : fs::directory_iterator(kRoot / "scripts")) {
    if (entry.path().extension() == ".sh" || entry.path().extension() == ".py") scripts.push_back(entry.path());
  }
  for (const fs::path& script : scripts) {
    const bool python = script.extension() == ".py";
    launches.push_back({fs::relative(script, kRoot).string(), "env PATH='" + bin.string() + ":/usr/bin:/bin' " +
                                                                  (python ? "python3 '" : "bash '") + script.string() +
                                                                  "' "});
  }
  for (const char* program : QM_PROGRAMS) {
    const std::string name = fs::path(program).filename().string();
    const int refused = name == "quillmere-realtime-fx" ? 64 : 2;
    launches.push_back({name, "'" + std::string(program) + "' ", refused, true});
  }
  // The word alone, after a word that may be valid, and between info flags.
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--verison", 2},           {"all --verison", 2},  {"--verison --version", 0},
      {"--version --verison", 0}, {"--bogus --help", 0},
  };
  for (const Launch& launch : launches) {
    for (const auto& c : cases) {
      SCOPED_TRACE(launch.name + " " + c.args);
      const ScriptRun r = run(launch.command + c.args + " </dev/null");
      const bool refused = c.status == 2 || launch.info_alone;
      EXPECT_EQ(r.status, refused ? launch.refused : c.status) << r.output;
      std::string lower = r.output;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (refused) {
        EXPECT_NE(lower.find("usage"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(version + "\n"), std::string::npos) << "answered the version: " << r.output;
      } else if (std::string(c.args).find("--help") != std::string::npos) {
        EXPECT_NE(lower.find("usage"), std::string::npos) << r.output;
      } else {
        EXPECT_NE(r.output.find(version), std::string::npos) << r.output;
      }
    }
  }
  // A word that is no option at all (a mistyped command) is refused by
  // every program the same way, with an input that never ends: one that
  // read it first would be stopped by the time limit instead.
  for (const Launch& launch : launches) {
    if (!launch.info_alone) continue;
    SCOPED_TRACE(launch.name + " bogus");
    const ScriptRun r = run("timeout 30 " + launch.command + "bogus </dev/zero");
    EXPECT_EQ(r.status, launch.refused) << r.output;
    std::string lower = r.output;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("usage"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "called")) << "started:\n" << slurp(dir.path() / "called");
}

// An option of the demo that names a folder, given none (last, empty, or
// followed by another option), is refused with the usage like an unknown
// word, never with the shell's own text.
TEST(ScriptInfo, AFolderOptionWithoutItsFolderIsRefusedWithTheUsage) {
  qm::test::TempDir dir("qm-script-folder");
  const fs::path bin = recording_tools(dir.path());
  const std::string demo = "env PATH='" + bin.string() + ":/usr/bin:/bin' bash '" +
                           (kRoot / "scripts" / "demo.sh").string() + "' ";
  for (const char* args : {"--out", "--out ''", "--out --quiet", "--build-dir", "--plugins-dir ''"}) {
    SCOPED_TRACE(args);
    const ScriptRun r = run(demo + args + " </dev/null");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("needs a folder"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Usage: scripts/demo.sh"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("line "), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "called")) << "started:\n" << slurp(dir.path() / "called");
}

}  // namespace
