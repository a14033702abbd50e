// The shared path resolution against the system's own `realpath -m`, which
// resolves the way the kernel opens: links before "..", dangling links
// followed, missing components kept.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/tool_output.hpp"
#include "common/real_path.hpp"
#include "../temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string system_realpath(const std::string& path) {
  std::string out = qm::test::tool_output("realpath -m -- '" + path + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(RealPath, ResolvesLikeTheKernelOpens) {
  const qm::test::TempDir scratch("qm-realpath");
  const fs::path base = scratch.path();
  fs::create_directories(base / "lib");
  fs::create_directories(base / "outside" / "deep");
  std::ofstream(base / "lib" / "x.wav") << "in";
  std::ofstream(base / "outside" / "x.wav") << "out";
  fs::create_directory_symlink(base / "outside" / "deep", base / "lib" / "link");
  fs::create_directory_symlink("../outside/deep", base / "lib" / "rel");
  fs::create_symlink(base / "nowhere" / "file.wav", base / "lib" / "dangling");
  fs::create_symlink("chain2", base / "lib" / "chain1");
  fs::create_symlink("link", base / "lib" / "chain2");
  fs::create_symlink("loop-b", base / "lib" / "loop-a");
  fs::create_symlink("loop-a", base / "lib" / "loop-b");
  const std::string b = base.string();

  struct Case {
    std::string path, expected;
  } cases[] = {
      {b + "/lib/link/../x.wav", b + "/outside/x.wav"},
      {b + "/lib/rel/../x.wav", b + "/outside/x.wav"},
      {b + "/lib/chain1/../x.wav", b + "/outside/x.wav"},
      {b + "/lib/dangling", b + "/nowhere/file.wav"},
      {b + "/lib/dangling/../other", b + "/nowhere/other"},
      {b + "/lib/missing/../x.wav", b + "/lib/x.wav"},
      {b + "//lib/./x.wav/", b + "/lib/x.wav"},
      {b + "/../../..", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::real_path(c.path), c.expected) << c.path;
    EXPECT_EQ(qm::real_path(c.path), system_realpath(c.path)) << c.path;
  }
  // A loop of links never hangs; what it answers is inside the folder.
  EXPECT_EQ(qm::real_path(b + "/lib/loop-a").rfind(b + "/lib/", 0), 0u);

  // Relative paths and the empty text start at the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(base / "lib");
  EXPECT_EQ(qm::real_path(""), b + "/lib");
  EXPECT_EQ(qm::real_path("link/../x.wav"), b + "/outside/x.wav");
  fs::current_path(before);
}

}  // namespace
