/*
 * Hands every caller the same mutex, created thread-safely on first use.
 */
#include "common/fftw_lock.hpp"

namespace qm {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace qm
