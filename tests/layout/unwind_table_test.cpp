// The unwind tables of the backend program and of the project's libraries it
// loads: a frame description of no length that starts where another one
// starts. The unwinder's search may take the empty
// one for an address of the other, find no frame there, and end the program
// in std::terminate for an exception that had a handler (GCC 12 gave empty
// cold parts of functions such descriptions; a client gone mid-answer then
// aborted the optimised backend). Read with readelf; skipped without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The starts shared by an empty frame description and another one, in the
// ELF object at `path`, as "object: address"; `read` counts the frame
// descriptions read (none: the listing was not what this reads).
std::vector<std::string> clashes_in(const std::string& path, std::size_t& read) {
  // Start address -> the lengths of the descriptions that start there.
  std::map<unsigned long long, std::vector<unsigned long long>> starts;
  std::istringstream lines(output_of("readelf --debug-dump=frames '" + path + "' 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" FDE ") == std::string::npos) continue;
    const auto at = line.find("pc=");
    unsigned long long from = 0, to = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "pc=%llx..%llx", &from, &to) == 2) {
      starts[from].push_back(to - from);
      ++read;
    }
  }
  std::vector<std::string> clashes;
  for (const auto& [from, lengths] : starts) {
    if (lengths.size() > 1 && std::find(lengths.begin(), lengths.end(), 0ULL) != lengths.end()) {
      char where[32];
      std::snprintf(where, sizeof where, "%#llx", from);
      clashes.push_back(path + ": " + where);
    }
  }
  return clashes;
}

TEST(UnwindTable, NoEmptyFrameDescriptionSharesItsStartWithAnother) {
  const std::string exe = QM_BACKEND_EXE;
  if (output_of("readelf --version 2>/dev/null").empty()) GTEST_SKIP() << "readelf is not installed";
  // The program, and the libraries of this build it loads (a build of
  // shared libraries keeps most of the code there).
  std::vector<std::string> objects{exe};
  const std::string build = std::filesystem::weakly_canonical(QM_TEST_BUILD_DIR).string() + "/";
  std::istringstream linked(output_of("ldd '" + exe + "' 2>/dev/null"));
  for (std::string line; std::getline(linked, line);) {
    const auto arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
    if (path.rfind(build, 0) == 0) objects.push_back(path);
  }
  std::vector<std::string> clashes;
  for (const std::string& object : objects) {
    std::size_t read = 0;
    for (std::string& clash : clashes_in(object, read)) clashes.push_back(std::move(clash));
    EXPECT_GT(read, 0u) << "no frame description read from " << object;
  }
  EXPECT_TRUE(clashes.empty()) << clashes.size() << " empty frame description(s) share a start, the first in "
                               << clashes.front();
}

}  // namespace
