// A package judged from its member list alone: the refusal order and every
// limit at its boundary, the free-space rule through a stand-in for the
// volume query, and the short member names. Then the extraction of crafted
// archives: sizes and CRCs that lie, long targets, duplicates, reuse of
// unchanged files, debris of dead processes; and the output folder choice.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/project/autosave_store.hpp"
#include "api/project/package_members.hpp"
#include "app/storage/documents.hpp"
#include "common/errors.hpp"
#include "common/process.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t GIB = 1ull << 30;
// A zip made on Unix keeps the file mode in the high 16 bits of the external attributes. Octal
// 0120777 is the mode of a symbolic link, so this value marks a member as a link whatever its name
// says.
constexpr std::uint32_t LINK_ATTRIBUTES = 0120777u << 16;

// Stored as it is unless `packed` says how small it was packed.
PackageMemberInfo member(std::string name, std::uint64_t size = 1, std::uint32_t attributes = 0100644u << 16,
                         std::optional<std::uint64_t> packed = std::nullopt) {
  // A member without `packed` counts as packed to its own size, so a case about names, links or
  // totals can't trip the 200-times rule by accident.
  PackageMemberInfo m;
  m.name = std::move(name);
  m.declared_size = size;
  m.packed_size = packed.value_or(size);
  m.external_attributes = attributes;
  return m;
}

// Plenty of space unless a test says otherwise.
std::optional<std::int64_t> plenty(const std::string&) { return std::int64_t{1} << 50; }

// Each row gives a member list and the exact refusal expected, so changing the wording of a reason
// breaks this test too. Most limits come as a pair, one value that passes and the next one up that
// doesn't. Rows with two faults pin which rule speaks first.
TEST(PackageRefusal, RulesInOrderAtTheirBoundaries) {
  struct Case {
    std::string label;
    std::vector<PackageMemberInfo> members;
    // Empty means the package is accepted.
    std::optional<std::string> reason;
  };
  // The name with a NUL is built with an explicit length of 15, as a plain literal would end at
  // the NUL. Seventeen members of 4 GiB - 2 come to 68 GiB - 34 bytes, over the total while each
  // stays under the limit for one file. With 1 MiB packed the allowance is 16 + 200 = 216 MiB, so
  // 1 GiB is refused. For the huge packed size, 200 times ~0ull wraps in 64 bits to -200, which
  // would leave an allowance just below 16 MiB and wrongly refuse 4 GiB.
  const std::vector<Case> cases{
      {"50,000 members", std::vector<PackageMemberInfo>(50000, member("samples/a.wav")), std::nullopt},
      {"50,001 members", std::vector<PackageMemberInfo>(50001, member("samples/a.wav")),
       "it holds more than 50,000 files"},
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
      // 16 MiB free, then 200 times what it was packed to.
      {"16 MiB from nothing", {member("z.wav", 16 << 20, 0100644u << 16, 0)}, std::nullopt},
      {"16 MiB + 1 from nothing",
       {member("z.wav", (16 << 20) + 1, 0100644u << 16, 0)},
       "a file in it unpacks to more than 200 times its packed size"},
      {"16 MiB + 200 x 5 MiB from 5 MiB",
       {member("z.wav", (16ull << 20) + 200 * (5ull << 20), 0100644u << 16, 5 << 20)},
       std::nullopt},
      {"one byte more",
       {member("z.wav", (16ull << 20) + 200 * (5ull << 20) + 1, 0100644u << 16, 5 << 20)},
       "a file in it unpacks to more than 200 times its packed size"},
      {"1 GiB of zeros in 1 MiB",
       {member("zeros.wav", GIB, 0100644u << 16, 1 << 20)},
       "a file in it unpacks to more than 200 times its packed size"},
      {"a huge packed size", {member("z.wav", 4 * GIB, 0100644u << 16, ~0ull)}, std::nullopt},
      // The project document is parsed whole: 64 MiB at most.
      {"64 MiB document", {member("project.json", 64 << 20)}, std::nullopt},
      {"64 MiB + 1 document", {member("project.json", (64 << 20) + 1)}, "its project document is larger than 64 MB"},
      {"a larger sample", {member("samples/project.json", 100 << 20)}, std::nullopt},
      {"total loses to a later name",
       {member("x.wav", 4 * GIB), member("x.wav", 4 * GIB), member("a\x01")},
       "a file name in it contains a control character"},
  };
  for (const Case& c : cases) EXPECT_EQ(qmp_package_refusal(c.members, "/tmp/x", plenty), c.reason) << c.label;

  // A step to the parent, an absolute path, a drive prefix and a backslash must all be refused.
  // Only the refusal is checked here, not its wording.
  for (const std::string name : {"../outside.wav", "/tmp/take.wav", "C:x.wav", "a\\b.wav"})
    EXPECT_TRUE(qmp_package_refusal({member(name)}, "/tmp/x", plenty).has_value()) << name;
}

// The rule seen from both sides: what is unpacked must leave 1 GiB of the volume free. With 3 GiB
// free, 2 GiB passes and one byte more is refused.
TEST(PackageRefusal, FreeSpaceBoundaries) {
  // Builds a volume query that ignores the folder and gives a fixed answer. The value is captured
  // by copy because the returned lambda outlives this call's parameter.
  const auto with_free = [](std::optional<std::int64_t> free) { return [free](const std::string&) { return free; }; };
  const std::int64_t free = 3 * GIB;
  const std::uint64_t fits = static_cast<std::uint64_t>(free) - GIB;
  EXPECT_EQ(qmp_package_refusal({member("a.wav", fits)}, "/tmp/x", with_free(free)), std::nullopt);
  EXPECT_EQ(qmp_package_refusal({member("a.wav", fits + 1)}, "/tmp/x", with_free(free)),
            "there is not enough free disk space to open it");
  // Nothing to write needs no space, so the 1 GiB reserve isn't demanded even on a full volume.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 0)}, "/tmp/x", with_free(0)), std::nullopt);
  // Free space equal to the reserve leaves room for zero bytes, so a single byte is already too
  // much.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 1)}, "/tmp/x", with_free(GIB)),
            "there is not enough free disk space to open it");
  // A query that can't answer doesn't block the package: unknown space is not treated as no space.
  EXPECT_EQ(qmp_package_refusal({member("a.wav", 1 << 20)}, "/tmp/x", with_free(std::nullopt)), std::nullopt);
}

// The target folder need not exist yet, but a volume can only be queried through a path that does.
// The refusal check therefore has to climb to an existing parent before it asks.
TEST(PackageRefusal, AsksAboutTheNearestExistingFolder) {
  const fs::path base = fs::temp_directory_path() / ("qm-probe-" + std::to_string(::getpid()));
  fs::create_directories(base);
  std::string asked;
  // Passes the question on to the real query and notes the folder, so the test sees which path was
  // chosen. The real answer counts as well: the volume needs a little over 1 GiB free for the
  // package to be accepted.
  const auto record = [&asked](const std::string& folder) -> std::optional<std::int64_t> {
    asked = folder;
    return statvfs_free_bytes(folder);
  };
  EXPECT_EQ(qmp_package_refusal({member("a.wav")}, (base / "not" / "yet").string(), record), std::nullopt);
  // Neither "not" nor "not/yet" exists, so the climb stops at the base folder.
  EXPECT_EQ(asked, base.string());
  EXPECT_TRUE(statvfs_free_bytes(base.string()).has_value());
  // An empty path names no folder, so the query fails and gives no value instead of zero.
  EXPECT_FALSE(statvfs_free_bytes("").has_value());
  fs::remove_all(base);
}

// The short form keeps the first folder, drops deeper ones, and joins "~", 16 hex digits and the
// extension. The extension is cut to seven characters after the dot, so "abcdefghi" becomes
// "abcdefg". A dot that starts the file name, as in ".hidden", begins no extension.
TEST(ShortMemberName, DigestAndExtension) {
  // Digests from an independent SHA-1 (Python's hashlib).
  const std::vector<std::pair<std::string, std::string>> cases{
      {"samples/kick.wav", "samples/~c581f7c73600a609.wav"},
      {"processed/deep/name.flac", "samples/~563323773f198b4a.flac"},
      {"samples/a.abcdefghi", "samples/~6947837fa7f1b1a8.abcdefg"},
      {"samples/noext", "samples/~fe320e18bad99eaa"},
      {"samples/.hidden", "samples/~29a00084470d3592"},
  };
  for (const auto& [name, short_name] : cases) EXPECT_EQ(qmp_short_member_name(name), short_name) << name;
}

// The script writes archives from a JSON description, including ones whose sizes or CRC don't
// match their data.
const std::string kHostileZip = std::string(QM_TEST_FIXTURES) + "/../tools/make_hostile_zip.py";

// Reads bytes as they are. A missing file comes back as an empty string, so comparing with
// non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Tells whether a file was written again: replacing it by a rename changes the inode, and writing
// it in place changes the time. Equal stamps therefore mean that the file was left alone.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  // A failed stat is reported without stopping the test, and the stamp returned is then all zeros.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Names directly inside the folder, not below it. They are sorted because a directory iterator
// promises no order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a private root with a "store" folder, and extracts into "ex" inside it. Staging
// folders are made beside the target, so listing the store shows any that were left behind.
class Extraction : public ::testing::Test {
 protected:
  // The target path is only named here, not created, so extraction has to make it. The removal
  // first clears what an earlier process with the same id may have left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_pkg_extract_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "store");
    dest_ = root_ / "store" / "ex";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the description to a file and hands the script "@" and its path, which keeps quotes and
  // long data off the shell's command line. Calls with the same file name overwrite the earlier
  // archive.
  fs::path make_zip(const Json& spec, const std::string& file = "p.qmp") {
    const fs::path out = root_ / file;
    const fs::path held = root_ / (file + ".json");
    // The unnamed stream is closed at the end of this statement, so the whole description is on
    // disk before the script reads it.
    std::ofstream(held) << spec.dump();
    const std::string cmd = "/usr/bin/python3 '" + kHostileZip + "' '" + out.string() + "' '@" + held.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // Returns the members that were stored under a short name, keyed by their full name. The map is
  // empty when all targets fit.
  ShortNameMap extract(const fs::path& zip) { return extract_qmp_members(PackageReader(zip), dest_.string()); }

  fs::path root_, dest_;
};

TEST_F(Extraction, WritesMembersThenLeavesUnchangedFilesAlone) {
  // The filler adds small members named filler/0 to filler/59. The name d.wav comes twice, and the
  // last member claims the mode bits of a symbolic link with a path as its data.
  const Json spec = {{"members",
                      {{{"name", "project.json"}, {"data", "{}"}},
                       {{"name", "samples/a.wav"}, {"data", "AAAA"}, {"method", "deflate"}},
                       {{"name", "samples/b.wav"}, {"data", "BBBB"}},
                       {{"name", "assets/"}, {"mode", 040755}},
                       {{"name", "samples/d.wav"}, {"data", "first"}},
                       {{"name", "samples/d.wav"}, {"data", "second"}},
                       {{"name", "samples/link.wav"}, {"data", "/etc/passwd"}, {"mode", 0100777}}}},
                     {"filler", 60}};
  const fs::path zip = make_zip(spec);
  EXPECT_TRUE(extract(zip).empty());
  EXPECT_EQ(slurp(dest_ / "samples" / "a.wav"), "AAAA");
  EXPECT_EQ(slurp(dest_ / "samples" / "d.wav"), "second");  // the later duplicate wins
  EXPECT_TRUE(fs::is_directory(dest_ / "assets"));
  // A regular file, whatever mode bits the archive claims.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "samples" / "link.wav")));
  // The archive claims 0777 for this member, but the file gets 0644: permissions don't come from
  // the archive.
  EXPECT_EQ(fs::status(dest_ / "samples" / "link.wav").permissions() & fs::perms::all, fs::perms(0644));
  // Nothing beside the folder: no staging debris.
  EXPECT_EQ(entries(root_ / "store"), std::vector<std::string>{"ex"});

  const FileStamp a = stamp_of(dest_ / "samples" / "a.wav");
  const FileStamp b = stamp_of(dest_ / "samples" / "b.wav");
  const FileStamp filler = stamp_of(dest_ / "filler" / "59");
  // The change keeps the length at four bytes, so comparing sizes alone would take the file for
  // unchanged.
  std::ofstream(dest_ / "samples" / "b.wav", std::ios::binary | std::ios::trunc) << "XXXX";  // same size
  const FileStamp tampered = stamp_of(dest_ / "samples" / "b.wav");
  extract(zip);
  EXPECT_EQ(stamp_of(dest_ / "samples" / "a.wav"), a);
  EXPECT_EQ(stamp_of(dest_ / "filler" / "59"), filler);
  EXPECT_EQ(slurp(dest_ / "samples" / "b.wav"), "BBBB");
  // Differing from the tampered stamp shows that the file was written again, and differing from
  // the first one shows that it is not the old file come back.
  EXPECT_NE(stamp_of(dest_ / "samples" / "b.wav"), tampered);
  EXPECT_NE(stamp_of(dest_ / "samples" / "b.wav"), b);
  // On a second run the file holds "second" while the first duplicate says "first". The later
  // member has to win again.
  EXPECT_EQ(slurp(dest_ / "samples" / "d.wav"), "second");
  EXPECT_EQ(entries(root_ / "store"), std::vector<std::string>{"ex"});
}

TEST_F(Extraction, ListedNamesKeepTheirControlCharacters) {
  // The first name needs its length of 15 to keep the NUL. The second literal is split because
  // "\x01d" would be read as the single character 0x1d.
  const fs::path zip = make_zip({{"members",
                                  {{{"name", std::string("samples/a\0b.wav", 15)}, {"data", "x"}},
                                   {{"name", "samples/c\x01"
                                             "d.wav"},
                                    {"data", "x"}},
                                   {{"name", "samples/\xC3\xA9.wav"}, {"data", "x"}}}}});
  const std::vector<PackageMemberInfo> infos = list_package_members(zip);
  ASSERT_EQ(infos.size(), 3u);
  // Had the listing cut the name at the NUL, the refusal check would see a harmless name and let
  // the member through.
  EXPECT_NE(infos[0].name.find('\0'), std::string::npos) << infos[0].name;
  EXPECT_NE(infos[1].name.find('\x01'), std::string::npos) << infos[1].name;
  EXPECT_EQ(infos[2].name, "samples/\xC3\xA9.wav");
  // Only the first two names are refused. The third holds UTF-8 letters, which are not control
  // characters.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(qmp_package_refusal({infos[i]}, dest_.string(), plenty),
              "a file name in it contains a control character");
}

TEST_F(Extraction, LongTargetsGoUnderShortNamesButFoldersNever) {
  // The limit applies to the full target path, so the lengths below are built from the real length
  // of the target folder and its slash.
  const std::size_t base = fs::path(dest_).string().size() + 1;  // "<dest>/"
  // Keeps the unsigned subtraction below from wrapping: at a base of 199, a total of 240 still
  // leaves 28 filler characters.
  ASSERT_LT(base, 200u);
  const auto name_of_length = [&](std::size_t total, const std::string& tail) {
    // The 8 is the length of "samples/". With a base of 60, a total of 240 and the tail "a.wav",
    // there are 240 - 60 - 8 - 5 = 167 filler characters.
    return "samples/" + std::string(total - base - 8 - tail.size(), 'x') + tail;
  };
  const std::string at_limit = name_of_length(240, "a.wav");
  const std::string over = name_of_length(241, "b.wav");
  // Ten characters over the limit, counting the closing slash, yet it must keep its name.
  const std::string folder = name_of_length(250, "/");
  const fs::path zip = make_zip({{"members",
                                  {{{"name", at_limit}, {"data", "at"}},
                                   {{"name", over}, {"data", "over"}},
                                   {{"name", folder}, {"mode", 040755}}}}});
  const ShortNameMap map = extract(zip);
  // A path of 240 characters stays as it is and 241 is shortened. The folder isn't in the map,
  // because only files are renamed.
  ASSERT_EQ(map, (ShortNameMap{{over, qmp_short_member_name(over)}}));
  EXPECT_EQ(slurp(dest_ / at_limit), "at");
  EXPECT_EQ(slurp(dest_ / map.at(over)), "over");
  EXPECT_FALSE(fs::exists(dest_ / over));
  EXPECT_TRUE(fs::is_directory(dest_ / folder));
}

TEST_F(Extraction, DamagedMemberPublishesNothing) {
  struct Case {
    std::string label;
    Json member;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"CRC mismatch", {{"name", "samples/bad.wav"}, {"data", "payload"}, {"bad_crc", true}}, "CRC"},
      {"deflate bomb",
       {{"name", "samples/bomb.wav"}, {"zeros", 100 << 20}, {"method", "deflate"}, {"declared", 1000}},
       "runs past the size it declares"},
      {"shorter than declared",
       {{"name", "samples/short.wav"}, {"data", "tiny"}, {"declared", 2000}},
       "Damaged package member samples/short.wav: "},
  };
  for (const Case& c : cases) {
    // The sound member comes first, so it has already been unpacked when the damaged one fails.
    const fs::path zip = make_zip({{"members", {{{"name", "samples/good.wav"}, {"data", "good"}}, c.member}}});
    // Only PackageError is the expected failure. Any other exception leaves the loop and fails the
    // test.
    try {
      extract(zip);
      ADD_FAILURE() << c.label << ": no failure";
    } catch (const PackageError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason)) << c.label;
    }
    // The good member before it was staged, never published.
    EXPECT_TRUE(!fs::exists(dest_) || fs::is_empty(dest_)) << c.label;
    // The store may be empty or hold "ex", but a staging folder left by the failed run would show
    // up here.
    EXPECT_THAT(entries(root_ / "store"), ::testing::IsSubsetOf(std::vector<std::string>{"ex"})) << c.label;
  }
}

// Staging folders carry the id of the process that made them, and some also its start time.
// Extraction must remove those whose owner is gone and keep those of a running one, as another
// process may still be writing there.
TEST_F(Extraction, SweepsStagingOfDeadProcessesOnly) {
  // The child ends with _exit so that it doesn't run the test program's exit handlers. Once it is
  // reaped, its id belongs to no process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // Exited but not yet reaped: it stages nothing more.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // Waits until the second child has exited, but WNOWAIT leaves it unreaped. Its id therefore
  // still exists during the extraction, and a mere check that the process exists would call it
  // alive.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const fs::path dead = root_ / "store" / (std::string(QMP_STAGING_PREFIX) + std::to_string(child) + "_AbC123");
  const fs::path undead = root_ / "store" / (std::string(QMP_STAGING_PREFIX) + std::to_string(zombie) + "_ZoM456");
  // This name has our id and no start time. With nothing to contradict the id, the folder counts
  // as ours and stays.
  const fs::path live = root_ / "store" / (std::string(QMP_STAGING_PREFIX) + std::to_string(::getpid()) + "_XyZ789");
  // Our id with another start time: a killed owner whose id we reuse.
  const ProcessStamp me = current_process_stamp();
  const fs::path reused =
      root_ / "store" / (std::string(QMP_STAGING_PREFIX) + process_stamp_tag({me.pid, me.start_ticks + 1}) + "_ReU001");
  // Id and start time both match this process, so the folder must stay.
  const fs::path stamped = root_ / "store" / (std::string(QMP_STAGING_PREFIX) + process_stamp_tag(me) + "_StA002");
  // Not built from the staging prefix, so the sweep must not touch it.
  const fs::path other = root_ / "store" / "QMP-notes";
  // Each folder gets a file in a subfolder, so a sweep that could only remove empty folders would
  // fail.
  for (const fs::path& p : {dead, undead, live, reused, stamped, other}) {
    fs::create_directories(p / "samples");
    std::ofstream(p / "samples" / "x.wav") << "x";
  }
  // The sweep has no call of its own here: it runs as part of an ordinary extraction.
  extract(make_zip({{"members", {{{"name", "samples/a.wav"}, {"data", "a"}}}}}));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(undead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(stamped));
  EXPECT_TRUE(fs::exists(other));
}

// A package in an ordinary folder is saved back beside itself. One in the autosave folder or the
// private store uses the folder saved in its project, if that is usable, and otherwise the default
// projects folder.
TEST_F(Extraction, OutputFolderChoice) {
  const fs::path data = root_ / "data";
  // Set before the folders below are asked for, so that they are worked out from the test's own
  // data folder, and removed again at the end for later tests.
  ASSERT_EQ(::setenv("QUILLMERE_USER_DATA", data.c_str(), 1), 0);
  const fs::path autosave = api::autosave_dir();
  const fs::path store = runtime::materialized_audio_root();
  const fs::path plain = root_ / "projects";
  const fs::path other = root_ / "elsewhere";
  for (const fs::path& p : {plain, other, store / "QMP" / "abc"}) fs::create_directories(p);
  fs::create_directory_symlink(autosave, root_ / "autosave-link");
  const std::string fallback = app::default_projects_root();

  struct Case {
    std::string label;
    fs::path package;
    Json project;
    std::string expected;
  };
  // A saved folder is unusable when it is no string, blank, missing on disk or inside the store.
  // The link case needs the path resolved first, since its text doesn't begin with the autosave
  // folder.
  const std::vector<Case> cases{
      {"own folder wins", plain / "a.qmp", {{"output_dir", other.string()}}, plain.string()},
      {"autosave: saved folder, white space removed",
       autosave / "s.qmp",
       {{"output_dir", "  " + other.string() + " "}},
       other.string()},
      {"through a link to the autosave folder",
       root_ / "autosave-link" / "s.qmp",
       {{"output_dir", other.string()}},
       other.string()},
      {"private store, no usable saved folder", store / "QMP" / "abc" / "p.qmp", {{"output_dir", 7}}, fallback},
      {"saved folder missing", autosave / "s.qmp", {{"output_dir", (root_ / "gone").string()}}, fallback},
      {"saved folder blank", autosave / "s.qmp", {{"output_dir", "   "}}, fallback},
      {"saved folder inside the store", autosave / "s.qmp", {{"output_dir", store.string()}}, fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(package_output_dir(c.package.string(), c.project), c.expected) << c.label;
  ::unsetenv("QUILLMERE_USER_DATA");
}

}  // namespace
}  // namespace qm::api
