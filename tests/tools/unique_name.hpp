#pragma once
// Names that no other test process and no other call of this one uses: the
// stem, this process id, a counter.
#include <unistd.h>

#include <atomic>
#include <string>

namespace qm::testtools {

inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

}  // namespace qm::testtools
