#pragma once
// An outside tool (sox, sndfile-info, gigmerge...) run through the shell:
// what it printed on both streams. A tool that failed is a failure of the
// test that named it, with its status and what it printed, unless the test
// asks for the status to judge it itself: a tool that failed on a loaded
// machine must never read as the product having lost something.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace qm::test {

inline std::string tool_output(const std::string& command, int* status = nullptr) {
  // Grouped, so that every part of a command line ("a && b", "a; b") writes
  // its errors into the output, not only the last.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("{ " + command + "\n} 2>&1").c_str(), "r"), ::pclose);
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    ADD_FAILURE() << "could not run `" << command << "`";
    return {};
  }
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  const int rc = ::pclose(pipe.release());
  if (status != nullptr) {
    *status = rc;
  } else if (rc != 0) {
    const int code = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : rc;
    ADD_FAILURE() << "`" << command << "` failed (status " << code << ") and printed:\n" << out;
  }
  return out;
}

// The wait status of `command`, as std::system gives it, for a test that
// judges it itself; when the tool failed, what it printed goes to the test's
// log, so a check of the status against 0 says why it failed.
inline int tool_status(const std::string& command) {
  int status = 0;
  const std::string said = tool_output(command, &status);
  if (status != 0) {
    const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
    std::fprintf(stderr, "[tool] `%s` failed (status %d) and printed:\n%s\n", command.c_str(), code, said.c_str());
  }
  return status;
}

}  // namespace qm::test
