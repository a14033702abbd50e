#pragma once
// The outermost frame of a thread the backend starts. An exception that
// leaves a thread's function ends the whole process, and under memory
// pressure even the handler of a caught one may fail to allocate (a log
// line, a reply): one failed allocation would then end every request. What
// a thread's body throws stops here, logged as far as memory allows.
#include <exception>
#include <utility>

namespace qm {

// Logs `failure` as the failure of `what` (a fixed text): through the log
// when that works, else as a fixed line written straight to stderr, which
// needs no memory. Never throws.
void note_thread_failure(const char* what, std::exception_ptr failure) noexcept;

// Runs `body`; whatever it throws is noted, never passed on.
template <typename Body>
void run_guarded(const char* what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    note_thread_failure(what, std::current_exception());
  }
}

}  // namespace qm
