// A package judged from its member list alone: the refusal order and every
// limit at its boundary, the free-space rule through a stand-in for the
// volume query, and the short member names.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "api/package_members.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

// Unsigned 64-bit on purpose: 4 * GIB + 1 and 4 * GIB - 2 below need more than 32 bits.
constexpr std::uint64_t GIB = 1ull << 30;
// The upper 16 bits hold the Unix mode, where type 0120000 marks a symbolic link; 0777 is its
// permission bits.
constexpr std::uint32_t LINK_ATTRIBUTES = 0120777u << 16;

// Defaults describe an acceptable member, one byte long with the mode of a regular file, so a test
// states just the field its rule looks at.
PackageMemberInfo member(std::string name, std::uint64_t size = 1, std::uint32_t attributes = 0100644u << 16) {
  PackageMemberInfo m;
  m.name = std::move(name);
  m.declared_size = size;
  m.external_attributes = attributes;
  return m;
}

// Plenty of space unless a test says otherwise.
std::optional<std::int64_t> plenty(const std::string&) { return std::int64_t{1} << 50; }

// Expected reasons are compared as whole texts, so rewording a refusal means changing this table
// too.
TEST(PackageRefusal, RulesInOrderAtTheirBoundaries) {
  struct Case {
    std::string label;
    std::vector<PackageMemberInfo> members;
    std::optional<std::string> reason;
  };
  // No reason means the package is accepted. The 50,000 equal names also show that a repeated name
  // is no ground for refusal. The name with a zero byte passes its length, 15, because a plain
  // literal would end at the zero. Attributes of 0x20 leave the upper half empty, so no mode says
  // link. Seventeen members of 4 GiB - 2 each pass the single-file limit, yet add up to 68 GiB
  // less 34 bytes, so the total alone refuses them.
  const std::vector<Case> cases{
      {"50,000 members", std::vector<PackageMemberInfo>(50000, member("samples/a.wav")), std::nullopt},
      {"50,001 members", std::vector<PackageMemberInfo>(50001, member("samples/a.wav")), "it holds more than 50,000 files"},
      {"tab", {member("samples/a\tb.wav")}, "a file name in it contains a control character"},
      {"nul", {member(std::string("samples/a\0b.wav", 15))}, "a file name in it contains a control character"},
      {"del", {member("samples/a\x7f.wav")}, "a file name in it contains a control character"},
      {"non-ASCII", {member("samples/\xC3\xA9t\xC3\xA9.wav")}, std::nullopt},
      {"link", {member("samples/l.wav", 10, LINK_ATTRIBUTES)}, "it contains a symbolic link"},
      {"no Unix attributes", {member("samples/a.wav", 10, 0x20)}, std::nullopt},
      {"link before control", {member("l", 1, LINK_ATTRIBUTES), member("a\tb")}, "it contains a symbolic link"},
      {"exactly 4 GiB", {member("big.wav", 4 * GIB)}, std::nullopt},
      {"4 GiB + 1", {member("big.wav", 4 * GIB + 1)}, "a file in it is larger than 4 GB"},
      {"17 x (4 GiB - 2)", std::vector<PackageMemberInfo>(17, member("x.wav", 4 * GIB - 2)),
       "it would unpack to more than 64 GB"},
      {"total loses to a later name", {member("x.wav", 4 * GIB), member("x.wav", 4 * GIB), member("a\x01")},
       "a file name in it contains a control character"},
  };
  // With 2^50 bytes reported free, the space rule stays out of these cases.
  for (const Case& c : cases) EXPECT_EQ(qmp_package_refusal(c.members, "/tmp/x", plenty), c.reason) << c.label;

  // Each of these could land outside the target folder: by a parent step, an absolute path, a
  // drive letter or a backslash. The check is for some reason, not for its wording.
  for (const std::string name : {"../outside.wav", "/tmp/take.wav", "C:x.wav", "a\\b.wav"})
    EXPECT_TRUE(qmp_package_refusal({member(name)}, "/tmp/x", plenty).has_value()) << name;
}

TEST(PackageRefusal, FreeSpaceBoundaries) {
  // Makes a volume query that gives the same answer for whatever folder it is asked about. The
  // number is captured by value because the returned lambda outlives this parameter.
  const auto with_free = [](std::optional<std::int64_t> free) {
    return [free](const std::string&) { return free; };
  };
  const std::int64_t free = 3 * GIB;
  // One GiB must stay free after unpacking: with 3 GiB free, 2 GiB still fits and one byte more
  // does not.
  const std::uint64_t fits = static_cast<std::uint64_t>(free) - GIB;
  EXPECT_EQ(qmp_package_refusal({member("a.wav", fits)}, "/tmp/x", with_free(free)), std::nullopt);
  EXPECT_EQ(qmp_package_refusal({member("a.wav", fits + 1)}, "/tmp/x", with_free(free)),
            "there is not enough free disk space to open it");
  // An empty package passes even on a full volume, so the reserve is not demanded when nothing is
  // written.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 0)}, "/tmp/x", with_free(0)), std::nullopt);
  // Exactly the reserve is free, so a single byte is already too much.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 1)}, "/tmp/x", with_free(GIB)),
            "there is not enough free disk space to open it");
  // Unknown free space does not refuse the package.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 1 << 20)}, "/tmp/x", with_free(std::nullopt)), std::nullopt);
}

TEST(PackageRefusal, AsksAboutTheNearestExistingFolder) {
  // The process id keeps parallel runs out of each other's folder.
  const fs::path base = fs::temp_directory_path() / ("qm-probe-" + std::to_string(::getpid()));
  fs::create_directories(base);
  std::string asked;
  // Notes the folder it is asked about, then gives the real answer, so acceptance below needs a
  // temporary volume with more than 1 GiB free.
  const auto record = [&asked](const std::string& folder) -> std::optional<std::int64_t> {
    asked = folder;
    return statvfs_free_bytes(folder);
  };
  // Neither "not" nor "yet" exists, so the question has to climb two levels to base.
  EXPECT_EQ(qmp_package_refusal({member("a.wav")}, (base / "not" / "yet").string(), record), std::nullopt);
  EXPECT_EQ(asked, base.string());
  EXPECT_TRUE(statvfs_free_bytes(base.string()).has_value());
  EXPECT_FALSE(statvfs_free_bytes("").has_value());
  fs::remove_all(base);
}

TEST(ShortMemberName, DigestAndExtension) {
  // Digests from an independent SHA-1 (Python's hashlib).
  const std::vector<std::pair<std::string, std::string>> cases{
      {"samples/kick.wav", "samples/~c581f7c73600a609.wav"},
      {"processed/deep/name.flac", "samples/~563323773f198b4a.flac"},
      {"samples/a.abcdefghi", "samples/~6947837fa7f1b1a8.abcdefg"},
      {"samples/noext", "samples/~fe320e18bad99eaa"},
      {"samples/.hidden", "samples/~29a00084470d3592"},
  };
  // Whatever folder the name came from, the result lies in samples/: a tilde, sixteen hex digits
  // and the extension, cut to seven characters after the dot (abcdefghi gives abcdefg). A name
  // that merely begins with a dot, such as .hidden, counts as having no extension.
  for (const auto& [name, short_name] : cases) EXPECT_EQ(qmp_short_member_name(name), short_name) << name;
}

}  // namespace
}  // namespace qm::api
