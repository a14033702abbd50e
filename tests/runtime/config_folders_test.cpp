// Application-data root, materialised-audio store, file digest, FX state folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include "runtime/runtime_config.hpp"
#include "common/hash.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::write_text;

// Sixty-four lower-case hex digits, the form materialization_identity accepts; the tests below
// cut, lengthen or alter it to get malformed digests.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Turns a refusal into text that can be compared. If the call returns normally, the marker at the
// end matches no expected message, so a missing throw fails with a readable difference; exceptions
// of other types pass through to the test framework.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const MaterializationError& error) {
    return error.what();
  }
  return "<no MaterializationError>";
}

// The first variable that is not blank wins, and only its outer whitespace is trimmed: " \t" in
// the first name counts as unset, so "  /data/qm  " in the second gives "/data/qm". A tilde or a
// relative path comes back as written.
TEST(ConfigAppData, UserDataOverrides) {
  const std::vector<std::pair<EnvMap, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{{"QUILLMERE_USER_DATA", "  "}, {"QM_USER_DATA", ""}}, std::nullopt},
      {{{"QUILLMERE_USER_DATA", " \t"}, {"QM_USER_DATA", "  /data/qm  "}}, "/data/qm"},
      {{{"QUILLMERE_USER_DATA", "/first"}, {"QM_USER_DATA", "/second"}}, "/first"},
      {{{"QUILLMERE_USER_DATA", "~/qm"}}, "~/qm"},
      {{{"QM_USER_DATA", "relative/qm"}}, "relative/qm"},
  };
  for (const auto& [env, root] : cases) {
    EXPECT_EQ(user_data_root(env), root);
    // Without an override app_data_root falls back to a default under the home folder, which
    // LinuxDefaultRoot checks with a fixed HOME.
    if (root) {
      EXPECT_EQ(app_data_root(env), *root);
    }
  }
}

TEST(ConfigAppData, LinuxDefaultRoot) {
  // Fixed in the process so that the expected paths do not depend on the account running the test.
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(app_data_root(EnvMap{}), "/home/tester/.local/share/Quillmere2");
  EXPECT_EQ(app_data_root(EnvMap{{"XDG_DATA_HOME", " /xdg/data "}}), "/xdg/data/Quillmere2");
  // A relative XDG_DATA_HOME is not a valid setting.
  EXPECT_EQ(app_data_root(EnvMap{{"XDG_DATA_HOME", "rel/data"}}), "/home/tester/.local/share/Quillmere2");
  // The home folder is the process's own, not the map's.
  EXPECT_EQ(app_data_root(EnvMap{{"HOME", "/elsewhere"}}), "/home/tester/.local/share/Quillmere2");
  EXPECT_EQ(materialized_audio_root(EnvMap{}), "/home/tester/.local/share/Quillmere2/materialized-audio");
  // An override is used as it stands, so a relative one gives a relative root here;
  // get_materialized_audio_dir is what makes it absolute.
  EXPECT_EQ(materialized_audio_root(EnvMap{{"QM_USER_DATA", "rel/root"}}), "rel/root/materialized-audio");
}

// The test programs keep their data in their build tree, never in the
// account's data folder, which another run on the machine may be using.
TEST(ConfigAppData, TheTestsKeepTheirDataInTheBuildTree) {
  // No map is passed, so the answer depends on the environment this process runs in and not on a
  // value set in the test.
  EXPECT_EQ(app_data_root(), std::string(QM_TEST_BUILD_DIR) + "/test-home/data/Quillmere2");
}

// An identity is the digest, trimmed and lower-cased, then "-m" and a number that is 1 unless
// given. Two spellings of one digest must therefore name the same folder.
TEST(ConfigMaterialization, Identities) {
  const std::string upper = " 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\n";
  EXPECT_EQ(materialization_identity(DIGEST), DIGEST + "-m1");
  EXPECT_EQ(materialization_identity(upper), DIGEST + "-m1");
  EXPECT_EQ(materialization_identity(DIGEST, 2), DIGEST + "-m2");
  EXPECT_EQ(materialization_identity(DIGEST, 10), DIGEST + "-m10");

  // The message quotes the input before trimming, and an absent digest reads None without quotes.
  // The first three have 63, 65 and 64 characters, the last of these with a non-hex "g". The
  // fourth trims to 62 + 2 = 64 characters, so its length passes and only the inner blank and "x"
  // give it away.
  const std::vector<std::pair<std::optional<std::string>, std::string>> refused = {
      {DIGEST.substr(1), "not a sha-256 hex digest: '" + DIGEST.substr(1) + "'"},
      {DIGEST + "0", "not a sha-256 hex digest: '" + DIGEST + "0'"},
      {"g" + DIGEST.substr(1), "not a sha-256 hex digest: 'g" + DIGEST.substr(1) + "'"},
      {" " + DIGEST.substr(2) + " x", "not a sha-256 hex digest: ' " + DIGEST.substr(2) + " x'"},
      {"", "not a sha-256 hex digest: ''"},
      {std::nullopt, "not a sha-256 hex digest: None"},
  };
  for (const auto& [digest, message] : refused) {
    EXPECT_EQ(message_of([&] { materialization_identity(digest); }), message);
  }
}

// Gives each test its own user data root through a map, leaving the process environment alone.
// store() only computes the path, so a test can check that the folder was never made.
class MaterializedStore : public ::testing::Test {
 protected:
  TempDir dir;
  // Reads dir, so it must stay declared after it: members are initialised in declaration order.
  EnvMap env{{"QUILLMERE_USER_DATA", dir.path().string()}};
  fs::path store() const { return dir / "materialized-audio"; }
};

// Creation is the default; passing false as the last argument only computes the path. The tag is
// upper-cased, so "ppf" and "Sf2" land in PPF and SF2, while the identity is only trimmed.
TEST_F(MaterializedStore, PreparesFolderUnderUpperCaseTag) {
  const std::string identity = DIGEST + "-m1";
  std::string folder = get_materialized_audio_dir("ppf", identity, env);
  EXPECT_EQ(folder, (store() / "PPF" / identity).string());
  EXPECT_TRUE(fs::is_directory(folder));
  write_text(fs::path(folder) / "take.wav", "audio");
  // Trimmed and upper-cased tag; a second call leaves the contents alone.
  EXPECT_EQ(get_materialized_audio_dir(" ppf ", " " + identity + " ", env), folder);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "take.wav"));
  // The identity keeps its case.
  EXPECT_EQ(get_materialized_audio_dir("Sf2", "MixedCase.v2", env, false), (store() / "SF2" / "MixedCase.v2").string());
}

TEST_F(MaterializedStore, WithoutCreateNothingIsMade) {
  std::string folder = get_materialized_audio_dir("exs", "fixed-store", env, false);
  EXPECT_EQ(folder, (store() / "EXS" / "fixed-store").string());
  // Checks the store itself and not just the leaf, so a parent folder made on the way would also
  // be caught.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(MaterializedStore, RelativeRootGivesAbsoluteNormalisedFolder) {
  EnvMap relative{{"QM_USER_DATA", "./rel//data/"}};
  // The root is plain joining: "./" and "//" survive. Only the folder built from it is made
  // absolute and normalised, against the current directory.
  EXPECT_EQ(materialized_audio_root(relative), "./rel//data/materialized-audio");
  // Creation is off because the relative root would otherwise leave folders in the working
  // directory.
  std::string folder = get_materialized_audio_dir("ppf", "x1", relative, false);
  EXPECT_EQ(folder, (fs::current_path() / "rel" / "data" / "materialized-audio" / "PPF" / "x1").string());
}

TEST_F(MaterializedStore, UnsafeTagsAndIdentities) {
  const std::string tag128(128, 'T');
  // 128 characters is the longest tag accepted; the table below has 129 refused.
  EXPECT_NO_THROW(get_materialized_audio_dir(tag128, "id", env, false));
  // Tag and identity each become one path component, so separators and dot names must be refused:
  // "a/../../x" would otherwise climb out of the tag's folder. A blank identity is empty once
  // trimmed, yet the message still shows the blank as given.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases = {
      {"", "id", "unsafe materialization format tag: ''"},
      {std::nullopt, "id", "unsafe materialization format tag: None"},
      {".ppf", "id", "unsafe materialization format tag: '.ppf'"},
      {"a/b", "id", "unsafe materialization format tag: 'a/b'"},
      {"..", "id", "unsafe materialization format tag: '..'"},
      {std::string(129, 't'), "id", "unsafe materialization format tag: '" + std::string(129, 't') + "'"},
      {"ppf", ".", "unsafe materialization identity: '.'"},
      {"ppf", "..", "unsafe materialization identity: '..'"},
      {"ppf", "a/../../x", "unsafe materialization identity: 'a/../../x'"},
      {"ppf", " ", "unsafe materialization identity: ' '"},
      {"ppf", std::nullopt, "unsafe materialization identity: None"},
      {"..", "..", "unsafe materialization format tag: '..'"},  // the tag is tested first
  };
  for (const auto& [tag, identity, message] : cases) {
    EXPECT_EQ(message_of([&] { get_materialized_audio_dir(tag, identity, env); }), message);
  }
  // The calls above had creation on, so this shows that the names are checked before any folder is
  // made.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(MaterializedStore, CreationFailureIsReportedWithCause) {
  // A regular file already holds the leaf's name, so the folder cannot be created there.
  write_text(store() / "PPF" / "taken", "a file, not a folder");
  const std::string expected_path = (store() / "PPF" / "taken").string();
  try {
    get_materialized_audio_dir("PPF", "taken", env);
    ADD_FAILURE() << "created";
  } catch (const MaterializationError& error) {
    std::string message = error.what();
    // rfind with position 0 tests for a prefix. The text after the colon is left open because it
    // describes the underlying failure; it is only printed if the check fails.
    EXPECT_EQ(message.rfind("cannot create private materialization directory " + expected_path + ": ", 0), 0u)
        << message;
    EXPECT_TRUE(error.cause());
  }
}

TEST_F(MaterializedStore, PurgeRemovesOneTagAndCountsItsEntries) {
  write_text(store() / "PPF" / "a" / "take.wav", "x");
  write_text(store() / "PPF" / "b" / "deep" / "more.wav", "x");
  write_text(store() / "PPF" / ".hidden", "x");
  write_text(store() / "SF2" / "keep" / "take.wav", "x");
  write_text(store() / "cache-of-other-part" / "f", "x");
  TempDir outside;
  write_text(outside / "precious.wav", "x");
  fs::create_directory_symlink(outside.path(), store() / "PPF" / "link-out");

  // Counts the direct entries of the tag folder: a, b, .hidden and link-out make 4. The file
  // nested under b adds nothing, and the link counts as one entry.
  EXPECT_EQ(purge_materialized_audio(" ppf ", env), 4);
  EXPECT_FALSE(fs::exists(store() / "PPF"));
  EXPECT_TRUE(fs::exists(outside / "precious.wav")) << "links inside the tree are not followed";
  EXPECT_TRUE(fs::exists(store() / "SF2" / "keep" / "take.wav"));
  EXPECT_TRUE(fs::exists(store() / "cache-of-other-part" / "f"));

  EXPECT_EQ(purge_materialized_audio("ppf", env), 0);  // gone already
  // Unlike get_materialized_audio_dir, a purge answers an empty, unsafe or absent tag with 0
  // instead of throwing. Joined to the store, ".." would name its parent, hence the check
  // afterwards that SF2 is still there.
  EXPECT_EQ(purge_materialized_audio("", env), 0);
  EXPECT_EQ(purge_materialized_audio("..", env), 0);
  EXPECT_EQ(purge_materialized_audio(std::nullopt, env), 0);
  EXPECT_TRUE(fs::exists(store() / "SF2" / "keep" / "take.wav"));
}

TEST_F(MaterializedStore, PurgeLeavesALinkedTagFolder) {
  TempDir elsewhere;
  write_text(elsewhere / "one", "x");
  write_text(elsewhere / "two" / "three", "x");
  // The store must exist first, since creating a symlink does not create its parent folders.
  fs::create_directories(store());
  fs::create_directory_symlink(elsewhere.path(), store() / "PPF");
  // The 2 counts the entries seen through the link, "one" and "two", although both stay in place;
  // the result is not proof that something was removed.
  EXPECT_EQ(purge_materialized_audio("ppf", env), 2);
  EXPECT_TRUE(fs::is_symlink(store() / "PPF"));
  EXPECT_TRUE(fs::exists(elsewhere / "one"));
  EXPECT_TRUE(fs::exists(elsewhere / "two" / "three"));
}

// A plain file under the tag's name has no entries to count and is not deleted.
TEST_F(MaterializedStore, PurgeOfAFileInPlaceOfTheFolder) {
  write_text(store() / "PPF", "not a folder");
  EXPECT_EQ(purge_materialized_audio("ppf", env), 0);
  EXPECT_TRUE(fs::exists(store() / "PPF"));
}

TEST(ConfigDigest, FileDigestsInChunks) {
  TempDir dir;
  write_text(dir / "empty", "");
  write_text(dir / "abc", "abc");
  std::string big;
  // Multiplying by 31, which is odd, runs through all 256 byte values before repeating, so zero
  // bytes and newlines are in the data too. The largest product is about 37 million and fits an
  // int.
  for (int i = 0; i < 1'200'000; ++i) big.push_back(static_cast<char>(i * 31 + 7));
  write_text(dir / "big", big);

  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "abc", 1), sha256_file(dir / "abc"));
  const std::string whole = qm::sha256_hex(big);
  // The chunk size must not change the digest. 1000 divides the 1,200,000 bytes evenly, 1048576
  // leaves a second part of 151,424 bytes, and 2^40 is far larger than the file.
  for (std::int64_t chunk : {std::int64_t{1000}, std::int64_t{1048576}, std::int64_t{1} << 40}) {
    EXPECT_EQ(sha256_file(dir / "big", chunk), whole) << chunk;
  }
}

TEST(ConfigDigest, ReadFailuresReachTheCaller) {
  TempDir dir;
  EXPECT_THROW(sha256_file(dir / "missing"), qm::FileNotFoundError);
  EXPECT_THROW(sha256_file(dir.path()), qm::OSError);
  write_text(dir / "f", "x");
  // A chunk of zero bytes could never advance through the file, so sizes below 1 are refused as a
  // bad argument, not as a read error.
  EXPECT_THROW(sha256_file(dir / "f", 0), qm::ValueError);
  EXPECT_THROW(sha256_file(dir / "f", -1), qm::ValueError);
}

TEST(ConfigFxState, PerRuntimeFolderInTemp) {
  TempDir tmp;
  // The temp folder comes from the process environment while the runtime id comes from the map, so
  // the TMPDIR in the map below has no effect.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  EXPECT_EQ(fx_state_dir(EnvMap{}), (tmp / "quillmere_fx_state" / "default").string());
  EXPECT_EQ(fx_state_dir(EnvMap{{"QM_RUNTIME_ID", "r2"}, {"TMPDIR", "/not/used"}}),
            (tmp / "quillmere_fx_state" / "r2").string());
  // The id becomes a folder name, so an unsafe one throws instead of falling back to "default".
  EXPECT_THROW(fx_state_dir(EnvMap{{"QM_RUNTIME_ID", "a b"}}), RuntimeConfigError);
  // fx_state_dir only names the folder; creating it is left to the caller.
  EXPECT_FALSE(fs::exists(tmp / "quillmere_fx_state"));
}

}  // namespace
}  // namespace qm::runtime
