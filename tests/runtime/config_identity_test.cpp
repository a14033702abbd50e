// Application identity, packaged-build switch, runtime id and the summary line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "runtime/runtime_config.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::write_text;

// Describes a packaged program living in dir, so the package.json a test writes there is the one
// consulted. The executable is never created; only its path is given.
ProgramLayout layout_in(const TempDir& dir) {
  ProgramLayout layout;
  layout.frozen = true;
  layout.executable = dir / "quillmere-backend";
  layout.program_dir = dir.path();
  return layout;
}

struct IdentityCase {
  const char* label;
  std::optional<std::string> package_json;  // nullopt: no file at all
  EnvMap env;
  std::string name;
  std::string version;
};

// Name and version are settled separately, each from its override, then the file, then the
// fallback. A file with only a version thus gives the fallback name beside "3.4.5". Overrides are
// trimmed, file values are not.
TEST(ConfigIdentity, NameAndVersionFromOverridesPackageFileOrFallback) {
  // Null, 0, "" and empty containers count as missing, while other non-text values become text:
  // true gives "True" and 1.5 gives "1.5". A file that fails to parse is dropped whole, so the "X"
  // before the break in the malformed case is not used.
  const std::vector<IdentityCase> cases = {
      {"no file, no override", std::nullopt, {}, "Quillmere Pro", "0.0.0"},
      {"file values", R"({"productName": "Studio", "version": "3.4.5", "other": 1})", {}, "Studio", "3.4.5"},
      {"override trimmed",
       R"({"productName": "Studio", "version": "3.4.5"})",
       {{"QM_APP_VERSION", "  2.1.0  "}, {"QM_APP_NAME", "\tNamed\n"}},
       "Named",
       "2.1.0"},
      {"blank override counts as unset",
       R"({"version": "3.4.5"})",
       {{"QM_APP_VERSION", "   "}},
       "Quillmere Pro",
       "3.4.5"},
      {"empty version falls back", R"({"productName": "Studio", "version": ""})", {}, "Studio", "0.0.0"},
      {"file value keeps its blanks", R"({"productName": "  Padded  "})", {}, "  Padded  ", "0.0.0"},
      {"false values fall back", R"({"productName": null, "version": 0})", {}, "Quillmere Pro", "0.0.0"},
      {"empty containers fall back", R"({"productName": [], "version": {}})", {}, "Quillmere Pro", "0.0.0"},
      {"non-text values as text", R"({"productName": true, "version": 2})", {}, "True", "2"},
      {"float version", R"({"version": 1.5})", {}, "Quillmere Pro", "1.5"},
      {"top-level array", R"([{"productName": "X"}])", {}, "Quillmere Pro", "0.0.0"},
      {"top-level string", R"("Studio")", {}, "Quillmere Pro", "0.0.0"},
      {"malformed JSON", R"({"productName": "X",)", {}, "Quillmere Pro", "0.0.0"},
      {"not UTF-8", "{\"productName\": \"St\xff\"}", {}, "Quillmere Pro", "0.0.0"},
      {"byte-order mark", "\xEF\xBB\xBF{\"productName\": \"X\"}", {}, "Quillmere Pro", "0.0.0"},
      {"non-ASCII name", R"({"productName": "Qüillmere"})", {}, "Qüillmere", "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that a package file from an earlier one cannot answer for a
    // case that has none.
    TempDir dir;
    if (c.package_json) write_text(dir / "package.json", *c.package_json);
    EXPECT_EQ(app_name(c.env, layout_in(dir)), c.name);
    EXPECT_EQ(app_version(c.env, layout_in(dir)), c.version);
  }
}

// Guards against caching: each rewrite shows up in the next call, and removing the file brings the
// fallback back.
TEST(ConfigIdentity, PackageFileIsReadOnEveryCall) {
  TempDir dir;
  write_text(dir / "package.json", R"({"version": "1.0.0"})");
  EXPECT_EQ(app_version(EnvMap{}, layout_in(dir)), "1.0.0");
  write_text(dir / "package.json", R"({"version": "1.0.1"})");
  EXPECT_EQ(app_version(EnvMap{}, layout_in(dir)), "1.0.1");
  std::filesystem::remove(dir / "package.json");
  EXPECT_EQ(app_version(EnvMap{}, layout_in(dir)), "0.0.0");
}

// A failed read is treated like an absent file and does not throw.
TEST(ConfigIdentity, UnreadablePackageFileFallsBack) {
  TempDir dir;
  // A folder where the file should be cannot be read as one.
  std::filesystem::create_directory(dir / "package.json");
  EXPECT_EQ(app_name(EnvMap{}, layout_in(dir)), "Quillmere Pro");
}

// An empty map is a complete environment with nothing set, whereas nullopt stands for the
// process's own. Mixing them up would let the machine's settings leak into tests that pass
// EnvMap{}.
TEST(ConfigIdentity, EmptyMapIgnoresProcessEnvironment) {
  TempDir dir;
  ScopedEnv name("QM_APP_NAME", "From Process");
  EXPECT_EQ(app_name(EnvMap{}, layout_in(dir)), "Quillmere Pro");
  EXPECT_EQ(app_name(std::nullopt, layout_in(dir)), "From Process");
}

TEST(ConfigIdentity, FrozenIsTheBuildSwitchAndLayoutIsThisProcess) {
#if defined(QM_FROZEN) && QM_FROZEN
  const bool built_frozen = true;
#else
  const bool built_frozen = false;
#endif
  // The expectation is chosen by the preprocessor, so this test must be compiled with the same
  // QM_FROZEN setting as the code it checks.
  EXPECT_EQ(is_frozen(), built_frozen);
  {
    // Never taken from the environment.
    ScopedEnv env("QM_FROZEN", built_frozen ? "0" : "1");
    // The variable holds the opposite of the built value, so reading it would flip the answer.
    EXPECT_EQ(is_frozen(), built_frozen);
  }
  ProgramLayout layout = program_layout();
  EXPECT_EQ(layout.frozen, built_frozen);
  EXPECT_EQ(layout.executable, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(layout.program_dir, layout.executable.parent_path());
}

TEST(ConfigRuntimeId, AcceptedValues) {
  const std::string max64(64, 'a');
  // After trimming, an id starts with a letter or digit and goes on with letters, digits, dots,
  // underscores or hyphens, up to 64 characters. Dots inside are fine, as in "x..y". Absent or
  // blank means "default", and case is kept.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "default"},
      {"", "default"},
      {"   \t ", "default"},
      {"  alpha-2  ", "alpha-2"},
      {"A.b_c-9", "A.b_c-9"},
      {"Default", "Default"},
      {"0", "0"},
      {"x..y", "x..y"},
      {"\tid\n", "id"},
      {max64, max64},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw.value_or("<absent>"));
    EXPECT_EQ(sanitize_runtime_id(raw), expected);
    EnvMap env;
    // An absent value leaves the key out of the map, so unset and empty are both tried through
    // runtime_id.
    if (raw) env["QM_RUNTIME_ID"] = *raw;
    EXPECT_EQ(runtime_id(env), expected);
  }
}

TEST(ConfigRuntimeId, UnsafeValuesFailWithQuotedRawValue) {
  // The message shows the value untrimmed and escaped: a backslash is doubled, the control byte 1
  // becomes \x01, and text holding a single quote is put in double quotes. Non-ASCII letters are
  // refused but printed unchanged. 65 characters is one past the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "unsafe QM_RUNTIME_ID: '.'"},
      {"..", "unsafe QM_RUNTIME_ID: '..'"},
      {" .. ", "unsafe QM_RUNTIME_ID: ' .. '"},
      {"a/b", "unsafe QM_RUNTIME_ID: 'a/b'"},
      {"a\\b", "unsafe QM_RUNTIME_ID: 'a\\\\b'"},
      {" a b ", "unsafe QM_RUNTIME_ID: ' a b '"},
      {".hidden", "unsafe QM_RUNTIME_ID: '.hidden'"},
      {"_x", "unsafe QM_RUNTIME_ID: '_x'"},
      {"-x", "unsafe QM_RUNTIME_ID: '-x'"},
      {"caf\xC3\xA9", "unsafe QM_RUNTIME_ID: 'caf\xC3\xA9'"},
      {"it's", "unsafe QM_RUNTIME_ID: \"it's\""},
      {"a\x01", "unsafe QM_RUNTIME_ID: 'a\\x01'"},
      {std::string(65, 'a'), "unsafe QM_RUNTIME_ID: '" + std::string(65, 'a') + "'"},
  };
  for (const auto& [raw, message] : cases) {
    SCOPED_TRACE(raw);
    try {
      sanitize_runtime_id(raw);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeConfigError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    // The same values must also fail when they arrive through an environment map, where a caller
    // may catch them as qm::ValueError.
    EXPECT_THROW(runtime_id(EnvMap{{"QM_RUNTIME_ID", raw}}), qm::ValueError);
  }
}

TEST(ConfigRuntimeId, DefaultRuntimeIsExactAndProcessEnvironmentIsReadPerCall) {
  EXPECT_TRUE(is_default_runtime(EnvMap{}));
  EXPECT_TRUE(is_default_runtime(EnvMap{{"QM_RUNTIME_ID", "  "}}));
  EXPECT_FALSE(is_default_runtime(EnvMap{{"QM_RUNTIME_ID", "Default"}}));
  // An unsafe id is an error here too; answering false would pass it off as a valid runtime of
  // another name.
  EXPECT_THROW(is_default_runtime(EnvMap{{"QM_RUNTIME_ID", "a b"}}), RuntimeConfigError);
  {
    ScopedEnv env("QM_RUNTIME_ID", "first");
    EXPECT_EQ(runtime_id(), "first");
    ::setenv("QM_RUNTIME_ID", "second", 1);
    // Changed while the process runs, so an id remembered from the first call would still read
    // "first".
    EXPECT_EQ(runtime_id(), "second");
    EXPECT_FALSE(is_default_runtime());
  }
}

TEST(ConfigDescribe, SummaryLineAndItsErrors) {
  EXPECT_EQ(describe(EnvMap{}), "runtime=default backend=8000 frontend=5173");
  // Port text is parsed leniently: a plus sign, leading zeros and underscores between digits are
  // allowed, so "+09001" prints as 9001 and "5_174" as 5174.
  EXPECT_EQ(describe(EnvMap{{"QM_RUNTIME_ID", " r7 "}, {"QM_BACKEND_PORT", "+09001"}, {"QM_FRONTEND_PORT", "5_174"}}),
            "runtime=r7 backend=9001 frontend=5174");
  // One bad setting fails the whole line, be it the id or a port; 0 is not accepted as a port.
  EXPECT_THROW(describe(EnvMap{{"QM_RUNTIME_ID", ".."}}), RuntimeConfigError);
  EXPECT_THROW(describe(EnvMap{{"QM_FRONTEND_PORT", "0"}}), RuntimeConfigError);
}

}  // namespace
}  // namespace qm::runtime
