// Which worker hosts a plug-in: the x86-only test of a plug-in binary
// through the real file tool on Mach-O fixtures, the architecture cache
// file, and the launch command per machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "app/storage/allowed_roots.hpp"
#include "app/app_state.hpp"
#include "app/storage/storage_paths.hpp"
#include "catalogue_support.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "plugins/catalogue/registry/arch_cache.hpp"

namespace qm::plugins {
namespace {

using test::file_bytes;
using test::put_file;
namespace fs = std::filesystem;

// Writes the low byte first, the order of a thin header's fields here: 0xFEEDFACF becomes CF FA ED
// FE.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Writes the high byte first, since the header and slice table of a universal binary are
// big-endian whatever CPUs it holds: 0xCAFEBABE becomes CA FE BA BE.
void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::uint32_t CPU_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_ARM64 = 0x0100000C;

// A 64-bit Mach-O bundle header for one CPU, with no load commands.
std::string thin_macho(std::uint32_t cpu) {
  std::string out;
  // Eight 32-bit words make exactly 32 bytes. fat_macho relies on that length, both in its slice
  // table and when it puts the header in place, so a change here must be made there too.
  for (std::uint32_t v : {0xFEEDFACFu, cpu, cpu == CPU_X86_64 ? 3u : 0u, 8u, 0u, 0u, 0u, 0u}) put_le32(out, v);
  return out;
}

// A universal binary holding one slice per CPU.
std::string fat_macho(const std::vector<std::uint32_t>& cpus) {
  std::string out;
  put_be32(out, 0xCAFEBABE);
  put_be32(out, static_cast<std::uint32_t>(cpus.size()));
  // The first slice starts at 4096 and each further one 4096 later. After the loop the offset lies
  // one step past the last slice's start and serves as the file length: two CPUs give slices at
  // 4096 and 8192 and a file of 12288 bytes.
  std::uint32_t offset = 4096;
  for (auto cpu : cpus) {
    // One table entry: CPU, subtype, offset, size and alignment as a power of two, 2^12 being the
    // 4096 step used here.
    for (std::uint32_t v : {cpu, cpu == CPU_X86_64 ? 3u : 0u, offset, 32u, 12u}) put_be32(out, v);
    offset += 4096;
  }
  // The zero padding must come before the slices are put in, because replace throws
  // std::out_of_range for a position beyond the end.
  out.resize(offset, '\0');
  // Slice i goes to 4096 * (i + 1), the offset its table entry names. It swaps 32 bytes for 32, so
  // later slices do not move.
  for (std::size_t i = 0; i < cpus.size(); ++i) out.replace(4096 * (i + 1), 32, thin_macho(cpus[i]));
  return out;
}

// Points the app's data folder and storage base into a sandbox and empties the registry's two
// architecture caches around each test. The registry outlives a single test, so answers left in it
// would otherwise leak into the next one.
class ArchCache : public testing::Test {
 protected:
  // Members are initialised in their declared order, so box_ has to stay declared before data_,
  // whose value is built from its root. The old base is read here, before SetUp replaces it.
  ArchCache() : data_("QUILLMERE_USER_DATA", (box_.root() / "appdata").string()), old_base_(app::storage_base_dir()) {}
  void SetUp() override {
    app::set_storage_base_dir((box_.root() / "base").string());
    reset();
    fs::create_directories(box_.root() / "x86");
    // The worker has only to exist as a file: the tests compare launch commands and do not run it.
    put_file(worker(), "#!/bin/sh\n");
  }
  void TearDown() override {
    app::set_storage_base_dir(old_base_);
    reset();
  }
  // Clears memory only and leaves both cache files alone. A reset followed by
  // load_arch_disk_cache() therefore stands for a new run of the program.
  static void reset() {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    reg.arch_cmd_cache = Json::object();
    reg.arch_disk_cache = Json::object();
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the lock.
  static Json disk_cache() {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    return reg.arch_disk_cache;
  }
  fs::path cache_file() const { return box_.root() / "appdata" / "plugin_arch_cache.json"; }
  fs::path legacy_file() const { return box_.root() / "base" / "plugin_arch_cache.json"; }
  fs::path worker() const { return box_.root() / "x86" / "quillmere-backend"; }
  // A plug-in bundle whose binary is `bytes`.
  std::string bundle(const std::string& name, const std::string& bytes) const {
    const fs::path dir = box_.root() / "plugins" / name;
    put_file(dir / "Contents" / "MacOS" / "binary", bytes);
    return dir.string();
  }
  // Darwin on Apple silicon, the file tool counted.
  ArchPlatform apple(int* runs) const {
    // System and machine are fixed here, so the answers do not depend on the computer that runs
    // the tests.
    ArchPlatform p{"Darwin", "arm64", worker().string(), {}};
    // The lambda keeps the bare pointer, so the counter must outlive the returned platform. A null
    // pointer means that nobody counts.
    p.describe_binary = [runs](const std::string& binary) {
      if (runs != nullptr) ++*runs;
      return describe_binary_with_file_tool(binary);
    };
    return p;
  }

  test::CatalogueSandbox box_;
  test::ScopedEnv data_;
  std::string old_base_;
};

TEST_F(ArchCache, TheFileToolTellsX86OnlyBinariesApart) {
  struct Case {
    const char* name;
    std::string bytes;
    bool x86;
  };
  const std::vector<Case> cases = {
      {"Thin.vst3", thin_macho(CPU_X86_64), true},
      {"Arm.vst3", thin_macho(CPU_ARM64), false},
      {"Universal.vst3", fat_macho({CPU_X86_64, CPU_ARM64}), false},
      {"FatX86.vst3", fat_macho({CPU_X86_64}), true},
      // The file name never reaches the answer.
      {"Synth-arm64.vst3", thin_macho(CPU_X86_64), true},
      {"x86_64 Synth.vst3", thin_macho(CPU_ARM64), false},
      {"Script.vst3", "#!/bin/sh\necho x86_64\n", false},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin_binary_is_x86_only(bundle(c.name, c.bytes), apple(&runs)), c.x86);
  }
  // Seven new paths give seven runs of the tool: nothing was answered from the cache or from the
  // name.
  EXPECT_EQ(runs, static_cast<int>(cases.size()));
  // A plain file is its own binary; a bundle without any is not x86-only.
  const fs::path dylib = box_.root() / "plugins" / "Lib.component";
  // The hidden library is ARM and the visible one x86, so the expected true can come only from
  // core.dylib.
  put_file(dylib / ".hidden.dylib", thin_macho(CPU_ARM64));
  put_file(dylib / "core.dylib", thin_macho(CPU_X86_64));
  EXPECT_TRUE(plugin_binary_is_x86_only(dylib.string(), apple(nullptr)));
  fs::create_directories(box_.root() / "plugins" / "Empty.vst3" / "Contents" / "MacOS");
  // Restarted from zero to show that a bundle without a binary neither starts the tool nor leaves
  // a cache entry.
  runs = 0;
  EXPECT_FALSE(plugin_binary_is_x86_only((box_.root() / "plugins" / "Empty.vst3").string(), apple(&runs)));
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(find_key(disk_cache(), (box_.root() / "plugins" / "Empty.vst3").string()));
}

TEST_F(ArchCache, AnswersAreKeptOnDiskWhileTheBinaryIsUnchanged) {
  const std::string plugin = bundle("Old.vst3", thin_macho(CPU_X86_64));
  // The counter runs through the whole test, so the numbers expected below are running totals.
  int runs = 0;
  EXPECT_TRUE(plugin_binary_is_x86_only(plugin, apple(&runs)));
  ASSERT_TRUE(fs::exists(cache_file()));
  EXPECT_NE(file_bytes(cache_file()).find("\n \""), std::string::npos) << "written with an indent of one";

  // A later run reads the file back: the written time must compare equal.
  reset();
  load_arch_disk_cache();
  EXPECT_TRUE(plugin_binary_is_x86_only(plugin, apple(&runs)));
  EXPECT_EQ(runs, 1) << "answered from the cache";

  // The binary replaced by a native build with another time: asked again.
  const fs::path binary = fs::path(plugin) / "Contents" / "MacOS" / "binary";
  put_file(binary, thin_macho(CPU_ARM64));
  // Moves the time on by five seconds, since a rewrite soon after the first write could carry the
  // same time on a coarse file system.
  fs::last_write_time(binary, fs::last_write_time(binary) + std::chrono::seconds(5));
  EXPECT_FALSE(plugin_binary_is_x86_only(plugin, apple(&runs)));
  EXPECT_EQ(runs, 2);
  // The new answer also reaches the file, where it replaces the earlier true under the same key.
  EXPECT_EQ(parse_json(file_bytes(cache_file()))[plugin]["x86"], false);

  // Entries of another shape are stale ones, not errors.
  for (const Json& odd : {Json(1), Json("x"), Json::array({1}), parse_json(R"({"bin": 3, "mtime": "a"})")}) {
    SCOPED_TRACE(odd.dump());
    {
      // The inner block frees the lock before disk_cache() takes it again further down.
      auto& reg = app::plugin_registry();
      std::lock_guard lock(reg.lock);
      reg.arch_disk_cache[plugin] = odd;
    }
    const int before = runs;
    EXPECT_FALSE(plugin_binary_is_x86_only(plugin, apple(&runs)));
    // Each odd entry costs exactly one more run of the tool, after which a proper object stands in
    // its place.
    EXPECT_EQ(runs, before + 1);
    EXPECT_TRUE(disk_cache()[plugin].is_object());
  }

  // A tool that fails or hangs: not x86-only, and nothing is cached.
  const std::string other = bundle("Other.vst3", thin_macho(CPU_X86_64));
  ArchPlatform failing = apple(nullptr);
  // The binary really is x86-only, so the false below comes from the empty answer and not from the
  // header.
  failing.describe_binary = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_FALSE(plugin_binary_is_x86_only(other, failing));
  EXPECT_FALSE(find_key(disk_cache(), other));
}

TEST_F(ArchCache, TheCacheLoadsFromTheCurrentFileElseTheLegacyOne) {
  const std::string entry = R"({"/p/A.vst3": {"bin": "/p/A.vst3/b", "mtime": 1.5, "x86": true}})";
  struct Case {
    const char* what;
    std::optional<std::string> current, legacy;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, Json::object()}, {"current", entry, R"({"/p/B": {}})", parse_json(entry)},
      {"current an array", "[1]", entry, parse_json(entry)},   {"current broken", "{\"a\":", entry, parse_json(entry)},
      {"both unusable", "[1]", "nope", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files go first, so that a row without one of them does not read what the row before
    // wrote.
    fs::remove(cache_file());
    fs::remove(legacy_file());
    if (c.current) put_file(cache_file(), *c.current);
    if (c.legacy) put_file(legacy_file(), *c.legacy);
    // There is no reset between rows. The last row expects an empty object right after one that
    // loaded an entry, so loading has to replace the old content, not add to it.
    load_arch_disk_cache();
    EXPECT_EQ(disk_cache(), c.expected);
  }
}

TEST_F(ArchCache, OnlyAppleSiliconWithAnX86WorkerTranslates) {
  const std::string x86 = bundle("Old.vst3", thin_macho(CPU_X86_64));
  // The native command is the running program itself, which in this test is the test binary.
  const std::string native = current_executable().string();
  const std::vector<std::string> translated{"/usr/bin/arch", "-x86_64", worker().string()};
  struct Case {
    const char* what;
    std::string system, machine;
    std::optional<std::string> worker;
    std::vector<std::string> cmd;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"linux", "Linux", "x86_64", worker().string(), {native}, false},
      {"linux on arm", "Linux", "arm64", worker().string(), {native}, false},
      {"intel mac", "Darwin", "x86_64", worker().string(), {native}, false},
      {"apple silicon without the worker", "Darwin", "arm64", std::nullopt, {native}, false},
      {"apple silicon, worker missing", "Darwin", "arm64", (box_.root() / "none").string(), {native}, false},
      {"apple silicon", "Darwin", "arm64", worker().string(), translated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one plug-in path, so a command or answer kept from one row would decide the
    // next.
    reset();
    int runs = 0;
    ArchPlatform p = apple(&runs);
    p.system_name = c.system;
    p.machine = c.machine;
    p.x86_worker = c.worker;
    EXPECT_EQ(plugin_launch_cmd_on(x86, p), c.cmd);
    // The tool runs in the last row alone; the others are settled by system, machine or worker
    // before the binary matters.
    EXPECT_EQ(runs, c.asks ? 1 : 0);
  }
  // Decided once per path: the cache file gone and the binary rebuilt
  // native change nothing until a rescan empties the command cache.
  fs::remove(cache_file());
  put_file(fs::path(x86) / "Contents" / "MacOS" / "binary", thin_macho(CPU_ARM64));
  int runs = 0;
  EXPECT_EQ(plugin_launch_cmd_on(x86, apple(&runs)), translated);
  EXPECT_EQ(runs, 0);
  {
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    // Only the command cache is emptied. The entry in arch_disk_cache still says x86, so the
    // native command below also shows that this entry was found out of date.
    reg.arch_cmd_cache = Json::object();
  }
  EXPECT_EQ(plugin_launch_cmd_on(x86, apple(&runs)), std::vector<std::string>{native});
}

}  // namespace
}  // namespace qm::plugins
