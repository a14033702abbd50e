#pragma once
// FFTW's planner keeps global state and is not re-entrant: every plan made or
// destroyed anywhere in the process, by any library, must hold this one lock.
// Executing a finished plan needs no lock. Kept here, free of FFTW itself, so
// that each library using FFTW shares the same mutex.
#include <mutex>

namespace qm {

std::mutex& fftw_planner_mutex();

}  // namespace qm
