#pragma once
// The steps of a kill round: a forked child awaited within a bound (killed
// if it neither ends nor reaches its kill), and the folder a rerun left
// compared with a clean run's, name by name and byte by byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace qm::test {

// Every file of a folder (hidden ones too) by its path under the folder,
// with its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& out) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[std::filesystem::relative(e.path(), out).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// The same names as `expected`, each with the same bytes, but for the files
// named in `any_bytes` (a sidecar that names the takes by their absolute
// paths differs with its folder).
inline void expect_same_files(const std::map<std::string, std::string>& got,
                              const std::map<std::string, std::string>& expected,
                              const std::set<std::string>& any_bytes = {"autosampler.json"}) {
  std::set<std::string> expected_names, got_names;
  for (const auto& [name, bytes] : expected) expected_names.insert(name);
  for (const auto& [name, bytes] : got) got_names.insert(name);
  EXPECT_EQ(got_names, expected_names);
  for (const auto& [name, bytes] : expected) {
    const auto it = got.find(name);
    if (it == got.end() || any_bytes.count(name) != 0) continue;
    EXPECT_TRUE(it->second == bytes) << name << " differs from the clean run's";
  }
}

// The wait status of `child` once it ended, within `limit`; nullopt when it
// had to be killed and reaped here.
inline std::optional<int> wait_child(pid_t child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t reaped = ::waitpid(child, &status, WNOHANG);
    if (reaped == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace qm::test
