// The launcher that writes the checksum Clang's precompiled headers are cached
// by: two clones at different paths with the same files get the same checksum,
// a change to any file the header read gives another, and a failed compile
// or an ordinary object writes none. A fake compiler stands in for Clang; it
// writes the output and a depfile naming the files, as Clang does.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kSum = fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "cmake" / "pch" / "pch_sum.sh";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A clone: a source tree with a header, a build tree inside it, and a fake
// compiler that names the header (by a path relative to the build tree, as
// the compiler cache hands it over) and a system header in its depfile.
struct Clone {
  fs::path src, bin;

  Clone(const fs::path& root, const std::string& header, const std::string& system_header)
      : src(root), bin(root / "build") {
    write(src / "cmake/pch/library.hpp", header);
    write(src / "system/vector", system_header);
    write(
        bin / "cc",
        "#!/bin/sh\n"
        "out=; dep=; prev=\n"
        "for a; do case \"$prev\" in -o) out=$a;; -MF) dep=$a;; esac; prev=$a; done\n"
        "[ \"$QM_FAKE_FAIL\" = 1 ] && exit 3\n"
        "echo compiled >\"$out\"\n"
        "printf '%s: \\\\\\n  ../cmake/pch/library.hpp \\\\\\n  %s/system/vector\\n' \"$out\" \"$QM_FAKE_SYS\" >\"$dep\"\n");
    fs::permissions(bin / "cc", fs::perms::owner_all);
  }

  // Runs the launcher for one compile from the build tree; its exit status.
  int compile(const std::string& output, bool fail = false) const {
    const std::string command =
        "cd '" + bin.string() + "' && QM_FAKE_SYS='" + src.string() + "' QM_FAKE_FAIL=" + (fail ? "1" : "0") +
        " bash '" + kSum.string() + "' '" + src.string() + "' '" + bin.string() + "' ./cc -I" + src.string() +
        " -x c++-header -MD -MF " + output + ".d -o " + output + " -c " + bin.string() + "/cmake_pch.hxx.cxx";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string sum(const std::string& output) const { return read(bin / (output + ".sum")); }
};

class PchSum : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-pch-sum-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PchSum, ClonesAtDifferentPathsAgreeAndAChangedHeaderDoesNot) {
  const Clone first(root_ / "a", "#include <vector>\n", "namespace std {}\n");
  const Clone second(root_ / "elsewhere/b", "#include <vector>\n", "namespace std {}\n");
  const Clone edited(root_ / "c", "#include <vector>\n#include <map>\n", "namespace std {}\n");
  const Clone upgraded(root_ / "d", "#include <vector>\n", "namespace std { inline namespace v2 {} }\n");
  for (const Clone* clone : {&first, &second, &edited, &upgraded}) {
    ASSERT_EQ(clone->compile("h.pch"), 0) << clone->src;
  }
  const std::string sum = first.sum("h.pch");
  EXPECT_EQ(sum.size(), 65u) << sum;  // one SHA-256 in hex and a newline
  EXPECT_EQ(second.sum("h.pch"), sum) << "the clone's own paths must not reach the checksum";
  EXPECT_NE(edited.sum("h.pch"), sum) << "a project header the compiled header read changed";
  EXPECT_NE(upgraded.sum("h.pch"), sum) << "a system header the compiled header read changed";
}

TEST_F(PchSum, OnlyASuccessfulHeaderCompileWritesAChecksum) {
  const Clone clone(root_ / "a", "#include <vector>\n", "namespace std {}\n");
  EXPECT_EQ(clone.compile("h.pch", /*fail=*/true), 3) << "the compiler's failure is the launcher's";
  EXPECT_FALSE(fs::exists(clone.bin / "h.pch.sum"));
  ASSERT_EQ(clone.compile("unit.o"), 0);
  EXPECT_FALSE(fs::exists(clone.bin / "unit.o.sum")) << "an ordinary object needs no checksum";
}

}  // namespace
