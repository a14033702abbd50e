#pragma once
// Tests that need the JACK server: without one they are skipped on a
// developer's machine but fail in CI, where a skipped JACK test would hide
// that the audio paths were never exercised.
#include <cstdlib>

namespace qm::testtools {

// Asked with a time bound: a server that stopped answering fails the test
// within a minute (a loaded machine answers in seconds) instead of holding
// it until the run's time limit.
inline bool jack_running() { return std::system("JACK_NO_START_SERVER=1 timeout 60 jack_lsp >/dev/null 2>&1") == 0; }

}  // namespace qm::testtools

// For a test body or a fixture's SetUp (GTEST_SKIP ends the function it is in).
#define REQUIRE_JACK()                                                              \
  do {                                                                              \
    if (!::qm::testtools::jack_running()) {                                         \
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs a running JACK server"; \
      GTEST_SKIP() << "no JACK server runs";                                        \
    }                                                                               \
  } while (0)
