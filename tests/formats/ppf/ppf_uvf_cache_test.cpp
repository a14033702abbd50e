// The voice-XML cache under a scratch application-data root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"

namespace cache = qm::formats::ppf::uvf_cache;
namespace sc = qm::formats::scratch;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so each has its own ScratchDir. The member exists
// before SetUp points the variable at it and outlives TearDown, so the variable never names a
// directory object that is already destroyed.
class PpfUvfCache : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUILLMERE_USER_DATA", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLMERE_USER_DATA"); }
  sc::ScratchDir data_{"ppf-cache"};
};

}  // namespace

TEST_F(PpfUvfCache, StoresOncePerContentAndLoadsBack) {
  EXPECT_EQ(cache::cache_dir(), data_.path() / "ppf-uvf");
  EXPECT_FALSE(fs::exists(cache::cache_dir()));  // only store creates it
  const std::string a = "<voice>a</voice>", b = "<voice>b</voice>";
  const std::string key = cache::store(a);
  EXPECT_EQ(key, qm::sha1_hex(a));
  struct stat first {};
  ASSERT_EQ(::stat((cache::cache_dir() / (key + ".uvf")).c_str(), &first), 0);
  EXPECT_EQ(cache::store(a), key);
  struct stat again {};
  ASSERT_EQ(::stat((cache::cache_dir() / (key + ".uvf")).c_str(), &again), 0);
  // An unchanged inode shows that the second store did not put a new file in place of the old one,
  // and the unchanged modification time that it did not rewrite the contents.
  EXPECT_EQ(first.st_ino, again.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, again.st_mtim.tv_nsec);
  const std::string kb = cache::store(b);
  EXPECT_EQ(cache::load(key), a);
  EXPECT_EQ(cache::load(kb), b);
  EXPECT_THROW(cache::store(""), qm::ValueError);
  // Malformed keys must read as a plain miss and not raise: an empty key, path separators, a dot,
  // a hyphen and non-ASCII letters. The forty f characters further down test a well-formed key
  // that was never stored.
  for (const std::string bad : {"", "../x", "a/b", "abc.uvf", "ab-cd", "\u00e9t\u00e9"})
    EXPECT_EQ(cache::load(bad), std::nullopt) << bad;
  EXPECT_EQ(cache::load(std::string(40, 'f')), std::nullopt);
  EXPECT_TRUE(cache::discard(key));
  EXPECT_FALSE(cache::discard(key));
  EXPECT_FALSE(cache::discard("../" + kb));
  EXPECT_EQ(cache::load(key), std::nullopt);
}

TEST_F(PpfUvfCache, OverlappingStoresOfOneContentAllSucceed) {
  const std::string xml(1 << 20, 'x');
  std::vector<std::thread> threads;
  std::vector<std::string> keys(8);
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. The
  // index is captured by value because the loop goes on changing it.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { keys[t] = cache::store(xml); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, qm::sha1_hex(xml));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache::cache_dir())) names.push_back(e.path().filename().string());
  // Exactly one name may remain, so a leftover partial file from any of the eight writers would
  // fail here.
  EXPECT_EQ(names, std::vector<std::string>{qm::sha1_hex(xml) + ".uvf"});
  EXPECT_EQ(cache::load(keys[0]), xml);
}

TEST_F(PpfUvfCache, ClearAllAtStartAndTheExitHook) {
  EXPECT_EQ(cache::clear_all(), 0);  // no folder
  fs::create_directories(cache::cache_dir());
  for (const char* name : {"a.uvf", "b.uvf", "c.uvf.123.part", "notes.txt"}) sc::spit(cache::cache_dir() / name, "x");
  // Four files were created but the count is 3, although the whole folder goes, so the result is
  // not simply the number of files in it.
  EXPECT_EQ(cache::clear_all(), 3);
  EXPECT_FALSE(fs::exists(cache::cache_dir()));

  // The first store hands the hook to the registrar, once.
  std::vector<std::function<void()>> hooks;
  cache::set_exit_hook_registrar([&](std::function<void()> hook) { hooks.push_back(std::move(hook)); });
  const std::string k1 = cache::store("<one/>");  // after clear_all: the folder comes back
  const std::string k2 = cache::store("<two/>");
  // The registrar refers to the local hooks vector, so it must be replaced before the test
  // returns.
  cache::set_exit_hook_registrar({});
  ASSERT_EQ(hooks.size(), 1u);
  // Removing one entry by hand makes the hook meet a file that is already gone; it must still
  // remove the other.
  EXPECT_TRUE(cache::discard(k1));
  hooks[0]();
  EXPECT_FALSE(fs::exists(cache::cache_dir() / (k2 + ".uvf")));
  EXPECT_FALSE(fs::exists(cache::cache_dir()));  // left empty, so removed
  hooks[0]();                                    // twice changes nothing and raises nothing
}
