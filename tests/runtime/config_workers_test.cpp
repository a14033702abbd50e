// Worker command lines, companion executables, runtime marker and worker
// environments.
#include <gtest/gtest.h>

#include "runtime/runtime_config.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::write_text;
using Cmd = std::vector<std::string>;

// Describes a program at any path, whether or not a file exists there. The program folder is the
// executable's parent, so "/opt/qm/bin/quillmere-backend" gives "/opt/qm/bin".
ProgramLayout layout_at(const fs::path& executable, bool frozen) {
  ProgramLayout layout;
  layout.frozen = frozen;
  layout.executable = executable;
  layout.program_dir = executable.parent_path();
  return layout;
}

// A command prefix that starts the x86_64 worker through arch. The trailing -u is there to be
// dropped, since the program it ends with is not a script interpreter.
const Cmd X86_TRANSLATION{"/usr/bin/arch", "-x86_64", "/opt/qm/quillmere-x86-worker/quillmere-x86-worker", "-u"};

TEST(ConfigWorkerTable, NamesModulesAndOwnership) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"plugin_host", "plugin_host_worker"}, {"fx_editor", "fx_editor_worker"},
      {"sampling", "sampling_worker"},       {"legato", "legato_worker"},
      {"preflight", "preflight_worker"},     {"hardware_capture", "hardware_capture_worker"},
      {"loop_search", "loop_search_worker"},
  };
  // The sizes must agree before the loop, which indexes both tables with one counter. The table's
  // order is part of the check.
  ASSERT_EQ(WORKER_MODULES.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(WORKER_MODULES[i].first, expected[i].first);
    EXPECT_EQ(worker_module(expected[i].first), expected[i].second);
  }
  // Lookup is exact: another case, stray blanks or the module's own name find nothing.
  for (const char* name : {"Sampling", " sampling", "sampling ", "", "sampling_worker"}) {
    EXPECT_FALSE(worker_module(name).has_value()) << name;
  }
  EXPECT_TRUE(owns_nsapp("plugin_host"));
  EXPECT_TRUE(owns_nsapp("fx_editor"));
  EXPECT_FALSE(owns_nsapp("sampling"));
  EXPECT_FALSE(owns_nsapp("Plugin_host"));
  // Alphabetical order, unlike the order of the table itself.
  EXPECT_EQ(sorted_worker_names(), (std::vector<std::string>{"fx_editor", "hardware_capture", "legato", "loop_search",
                                                             "plugin_host", "preflight", "sampling"}));
}

TEST(ConfigWorkerCmd, CommandLinesInBothBuilds) {
  const fs::path exe = "/opt/qm/bin/quillmere-backend";
  struct Case {
    const char* label;
    std::string name;
    Cmd args;
    std::optional<Cmd> interpreter;
    Cmd expected;
  };
  // Without an interpreter, the line is the executable, "--qm-worker", the name and the arguments.
  // An interpreter prefix that is not for scripts takes the executable's place, after each -u is
  // removed. A script interpreter keeps its -u and gets a script path instead of the switch and
  // name: program folder "/opt/qm/bin" and module "sampling_worker" give
  // "/opt/qm/bin/sampling_worker.py". The last row passes an argument equal to the switch, which
  // must stay as it is.
  const std::vector<Case> cases = {
      {"plain worker", "sampling", {"--shard"}, std::nullopt, {exe.string(), "--qm-worker", "sampling", "--shard"}},
      {"no arguments", "loop_search", {}, std::nullopt, {exe.string(), "--qm-worker", "loop_search"}},
      {"x86_64 translation drops -u",
       "plugin_host",
       {"--standby", "--qm-runtime=default"},
       X86_TRANSLATION,
       {"/usr/bin/arch", "-x86_64", "/opt/qm/quillmere-x86-worker/quillmere-x86-worker", "--qm-worker", "plugin_host",
        "--standby", "--qm-runtime=default"}},
      {"every -u dropped, other switches kept",
       "preflight",
       {"a"},
       Cmd{"-u", "/bin/tool", "-u", "-v", "-u"},
       {"/bin/tool", "-v", "--qm-worker", "preflight", "a"}},
      {"script interpreter gets the worker's script",
       "sampling",
       {"--shard"},
       Cmd{"/usr/bin/PYTHON3.11", "-u"},
       {"/usr/bin/PYTHON3.11", "-u", "/opt/qm/bin/sampling_worker.py", "--shard"}},
      {"arguments pass unchanged",
       "legato",
       {"", " spaced ", "--qm-worker"},
       std::nullopt,
       {exe.string(), "--qm-worker", "legato", "", " spaced ", "--qm-worker"}},
  };
  // Both builds share one expected line, so the frozen flag must not affect the command.
  for (bool frozen : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (frozen ? " (packaged)" : " (development)"));
      EXPECT_EQ(worker_cmd(c.name, c.args, c.interpreter, layout_at(exe, frozen)), c.expected);
    }
  }
}

TEST(ConfigWorkerCmd, UnknownNameFailsFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nosuch", "unknown worker: 'nosuch'"},
      {"Sampling", "unknown worker: 'Sampling'"},
      {"", "unknown worker: ''"},
      {"sampling ", "unknown worker: 'sampling '"},
  };
  for (const auto& [name, message] : cases) {
    for (bool frozen : {true, false}) {
      try {
        // The interpreter is a valid one, so the name alone causes the error. The message quotes
        // it exactly as passed, trailing blank included.
        worker_cmd(name, {}, X86_TRANSLATION, layout_at("/x/y", frozen));
        ADD_FAILURE() << "accepted " << name;
      } catch (const RuntimeConfigError& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
    }
  }
}

TEST(ConfigWorkerCmd, ThisProcessByDefault) {
  // With arguments, interpreter and layout left out, the line has just three parts. The size is
  // asserted before indexing.
  auto cmd = worker_cmd("sampling");
  ASSERT_EQ(cmd.size(), 3u);
  // On Linux this link leads to the running binary, so the default executable is the test
  // program's own resolved path.
  EXPECT_EQ(cmd[0], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(cmd[1], "--qm-worker");
}

TEST(ConfigWorkerCmd, ScriptInterpreterTest) {
  // Entries that start with a dash are passed over, and the last one left decides: its final path
  // component must begin with "python" in any letter case. For arch, -x86_64, python3, -u that
  // entry is python3, so the answer is true. With no program at all the answer is false.
  const std::vector<std::pair<Cmd, bool>> cases = {
      {{}, false},
      {{"-u"}, false},
      {{"-u", "-x86_64"}, false},
      {{"/opt/qm/quillmere-x86-worker/quillmere-x86-worker"}, false},
      {X86_TRANSLATION, false},
      {{"/usr/bin/python3", "-u"}, true},
      {{"PyThOn"}, true},
      {{"/usr/local/bin/PYTHON3.12", "-u", "-X", "-B"}, true},
      {{"/usr/bin/arch", "-x86_64", "/usr/bin/python3", "-u"}, true},
      {{"/usr/bin/python3", "/usr/bin/arch", "-x86_64"}, false},  // the last program decides
      {{"/python/bin/ruby"}, false},                              // only the final component counts
      {{"mypython"}, false},
  };
  for (const auto& [interpreter, expected] : cases) {
    std::string label;
    for (const auto& part : interpreter) label += part + " ";
    EXPECT_EQ(is_script_interpreter(interpreter), expected) << label;
  }
}

TEST(ConfigCompanions, X86WorkerOnlyInPackagedBuildAndOnlyAsRegularFile) {
  TempDir root;
  // The worker's folder is a sibling of the executable's folder. That "app" folder is never
  // created, so the lookup must reach the parent from the path alone.
  const fs::path exe = root / "app" / "quillmere-backend";
  const fs::path worker = root / "quillmere-x86-worker" / "quillmere-x86-worker";
  EXPECT_EQ(x86_worker_binary(layout_at(exe, true)), std::nullopt);

  write_text(worker, "binary");
  EXPECT_EQ(x86_worker_binary(layout_at(exe, true)), worker.string());
  // The file is still there; just the build kind differs.
  EXPECT_EQ(x86_worker_binary(layout_at(exe, false)), std::nullopt);

  // A directory now has the worker's name, so a check for mere existence would wrongly accept it.
  fs::remove(worker);
  fs::create_directory(worker);
  EXPECT_EQ(x86_worker_binary(layout_at(exe, true)), std::nullopt);

  fs::remove(worker);
  write_text(root / "real-worker", "binary");
  // A link to a regular file is accepted, and the answer is the link's own path, not its target.
  fs::create_symlink(root / "real-worker", worker);
  EXPECT_EQ(x86_worker_binary(layout_at(exe, true)), worker.string());
}

TEST(ConfigCompanions, EngineSearchInPackagedBuild) {
  TempDir root;
  // root/a/b/c/d/bin/quillmere-backend: bin, d, c and b are searched; a is not.
  const fs::path bin = root / "a" / "b" / "c" / "d" / "bin";
  const fs::path exe = bin / "quillmere-backend";
  auto engine_in = [](const fs::path& folder) { return folder / "native-fx" / "quillmere-realtime-fx"; };
  // The path given when the search finds nothing, even though no file is there. Results are
  // compared as text, so the ".." must stay unresolved.
  const std::string fallback = (bin / ".." / "native-fx" / "quillmere-realtime-fx").string();
  // Passed to each packaged lookup below to show that the variable has no effect there.
  const EnvMap env{{"QM_NATIVE_FX_BINARY", "/ignored/in/packaged/build"}};
  fs::create_directories(bin);

  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), fallback);

  // The search tries four folders, starting with the executable's own: bin, d, c, b. This engine
  // sits in the fifth, so the fallback is still expected.
  write_text(engine_in(root / "a"), "engine");  // one level too high
  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), fallback);

  fs::create_directories(engine_in(root / "a" / "b"));  // a folder is no engine
  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), fallback);
  // The folder has to go before a file can be written under the same path.
  fs::remove(engine_in(root / "a" / "b"));

  write_text(engine_in(root / "a" / "b"), "engine");  // fourth try
  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), engine_in(root / "a" / "b").string());

  // The engine in b stays in place, so this shows that a nearer one wins. The same holds for the
  // one in bin afterwards.
  write_text(engine_in(root / "a" / "b" / "c" / "d"), "engine");
  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), engine_in(root / "a" / "b" / "c" / "d").string());

  write_text(engine_in(bin), "engine");  // the executable's own folder first
  EXPECT_EQ(native_fx_binary(env, layout_at(exe, true)), engine_in(bin).string());
}

TEST(ConfigCompanions, EngineSearchStopsAtTheRoot) {
  // An engine installed at the root of the test machine would be found by the search and spoil the
  // fallback checks.
  ASSERT_FALSE(fs::exists("/native-fx/quillmere-realtime-fx"));
  // The parent of "/" is "/" itself, so the climb has to end there although fewer than four
  // folders were tried.
  EXPECT_EQ(native_fx_binary(EnvMap{}, layout_at("/quillmere-backend", true)), "/../native-fx/quillmere-realtime-fx");
  EXPECT_EQ(native_fx_binary(EnvMap{}, layout_at("/qm-absent-folder/quillmere-backend", true)),
            "/qm-absent-folder/../native-fx/quillmere-realtime-fx");
}

TEST(ConfigCompanions, EngineInDevelopmentRun) {
  const ProgramLayout dev = layout_at("/src/qm/quillmere-backend", false);
  // In a development run the override is trimmed and returned without checking that the file
  // exists.
  EXPECT_EQ(native_fx_binary(EnvMap{{"QM_NATIVE_FX_BINARY", "  /no/such/engine  "}}, dev), "/no/such/engine");
  // A blank override counts as unset, which leaves the engine's place below the program folder.
  EXPECT_EQ(native_fx_binary(EnvMap{{"QM_NATIVE_FX_BINARY", "   "}}, dev),
            "/src/qm/native_vst3/bin/quillmere-realtime-fx");
  EXPECT_EQ(native_fx_binary(EnvMap{}, dev), "/src/qm/native_vst3/bin/quillmere-realtime-fx");
  ScopedEnv env("QM_NATIVE_FX_BINARY", "/from/process");
  // No map is given here, so the override comes from the process environment.
  EXPECT_EQ(native_fx_binary(std::nullopt, dev), "/from/process");
}

// Hiding a console window is a matter for Windows process creation; elsewhere no flag bits may be
// set.
TEST(ConfigCompanions, NoWindowFlagsOffWindows) { EXPECT_EQ(no_window_flags(), 0u); }

TEST(ConfigRuntimeMarker, MarkerFollowsRuntimeId) {
  // The marker is the runtime id behind a fixed prefix. The id is trimmed, is "default" when
  // unset, and is refused when it contains a slash.
  EXPECT_EQ(worker_runtime_flag(EnvMap{}), "--qm-runtime=default");
  EXPECT_EQ(worker_runtime_flag(EnvMap{{"QM_RUNTIME_ID", " r-2 "}}), "--qm-runtime=r-2");
  EXPECT_THROW(worker_runtime_flag(EnvMap{{"QM_RUNTIME_ID", "a/b"}}), RuntimeConfigError);
}

TEST(ConfigRuntimeMarker, WholeWordMatching) {
  const std::string marker = "--qm-runtime=default";
  // An occurrence counts when each side is an end of the text, white space or a quote, with
  // Unicode spaces included. In "--qm-runtime=defaultX --qm-runtime=default" the first one fails
  // at the X, and the search must go on to the second. An absent command line never matches.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"/app/quillmere-backend --qm-worker plugin_host --standby --qm-runtime=default", true},
      {"--qm-runtime=default", true},
      {"a --qm-runtime=default b", true},
      {"a '--qm-runtime=default'", true},
      {"a \"--qm-runtime=default\" b", true},
      {"a\t--qm-runtime=default\n", true},
      {"a\xC2\xA0--qm-runtime=default", true},      // no-break space is white space
      {"a\xE3\x80\x80--qm-runtime=default", true},  // ideographic space too
      {"a --qm-runtime=default2", false},
      {"a x--qm-runtime=default", false},
      {"a \xC3\xA9--qm-runtime=default", false},
      {"a --qm-runtime=default= b", false},
      {"a --qm-runtime=defaultX --qm-runtime=default", true},  // a later occurrence counts
      {"a --qm-runtime=other", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [cmdline, expected] : cases) {
    EXPECT_EQ(carries_runtime_flag(cmdline, marker), expected) << cmdline.value_or("<absent>");
  }
  // Characters with a meaning in patterns are taken literally.
  EXPECT_TRUE(carries_runtime_flag("w --qm-runtime=a.b", std::string("--qm-runtime=a.b")));
  // Used as a pattern, the dot would match this X.
  EXPECT_FALSE(carries_runtime_flag("w --qm-runtime=aXb", std::string("--qm-runtime=a.b")));
  EXPECT_TRUE(carries_runtime_flag("w --qm-runtime=a+(b)", std::string("--qm-runtime=a+(b)")));
}

TEST(ConfigRuntimeMarker, OwnMarkerFromProcessEnvironment) {
  ScopedEnv env("QM_RUNTIME_ID", "proc-7");
  // Without a marker argument, the one to look for is built from this process's own runtime id,
  // here "--qm-runtime=proc-7".
  EXPECT_TRUE(carries_runtime_flag("w --qm-runtime=proc-7"));
  EXPECT_FALSE(carries_runtime_flag("w --qm-runtime=default"));
  ::setenv("QM_RUNTIME_ID", "bad id", 1);
  // The id is read again on each call, so the changed variable turns the same command line into an
  // error. The guard above still restores the value from before the test.
  EXPECT_THROW(carries_runtime_flag("w --qm-runtime=proc-7"), RuntimeConfigError);
  // An explicit marker does not read the runtime id at all.
  EXPECT_TRUE(carries_runtime_flag("w --qm-runtime=proc-7", std::string("--qm-runtime=proc-7")));
}

TEST(ConfigWorkerEnv, RuntimeIdFromEnvAndSecretsWithheld) {
  // The id "x" is a decoy: the result's id must come from the first argument of worker_env, not
  // from the base map.
  const EnvMap base{{"QM_RUNTIME_ID", "x"},
                    {"PATH", "/bin"},
                    {"QM_INTERNAL_TOKEN", "secret"},
                    {"QM_DEV_NO_AUTH", "1"},
                    {"QM_BACKEND_PORT", "9000"}};
  const EnvMap base_copy = base;
  // The first map has no id, so "default" replaces "x". The token and QM_DEV_NO_AUTH are left out,
  // while ordinary variables such as the port pass through.
  EXPECT_EQ(worker_env(EnvMap{}, base),
            (EnvMap{{"PATH", "/bin"}, {"QM_BACKEND_PORT", "9000"}, {"QM_RUNTIME_ID", "default"}}));
  EXPECT_EQ(base, base_copy);
  EXPECT_EQ(worker_env(EnvMap{{"QM_RUNTIME_ID", "  r2 "}}, base).at("QM_RUNTIME_ID"), "r2");
  // An id that is not acceptable must throw, not quietly become the default.
  EXPECT_THROW(worker_env(EnvMap{{"QM_RUNTIME_ID", ".."}}, base), RuntimeConfigError);
}

TEST(ConfigWorkerEnv, ProcessEnvironmentAsBaseAndSource) {
  ScopedEnv marker("QM_CONFIG_TEST_MARKER", "present");
  ScopedEnv id("QM_RUNTIME_ID", "proc-3");
  ScopedEnv token("QM_INTERNAL_TOKEN", "secret");
  // With no arguments, the process environment supplies both the variables and the id, and the
  // token is withheld just the same.
  EnvMap env = worker_env();
  EXPECT_EQ(env.at("QM_CONFIG_TEST_MARKER"), "present");
  EXPECT_EQ(env.at("QM_RUNTIME_ID"), "proc-3");
  EXPECT_EQ(env.count("QM_INTERNAL_TOKEN"), 0u);
  // Only the source of the id is replaced by an empty map here. The base still holds "proc-3",
  // which must not show through.
  EXPECT_EQ(worker_env(EnvMap{}).at("QM_RUNTIME_ID"), "default");
}

}  // namespace
}  // namespace qm::runtime
